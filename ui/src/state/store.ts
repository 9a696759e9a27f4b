// The one state store of the front end: a plain object replaced on every update, with synchronous subscribers.
import { useSyncExternalStore } from 'react';
import type { BootState, Host, PromptRequest, Settings, TransferInfo } from '../api/types';

export type TabKind = 'instance' | 'machine' | 'host';
export interface Tab {
  kind: TabKind;
  id: string;
  title: string;
  key: string;
}

/** Provider records as the API answers them; the screens read the members they need. */
export type ApiRecord = Record<string, unknown> & { id?: string | number; name?: string; status?: string };

export interface Account {
  me: ApiRecord | null;
  balance: number | null;
  instances: ApiRecord[];
  machines: ApiRecord[];
  voice: ApiRecord[];
  loaded: boolean;
  error: unknown;
}

export interface Toast {
  id: number;
  text: string;
  bad: boolean;
}

export interface Confirmation {
  title: string;
  action: string;
  text?: string;
  danger?: boolean;
  resolve: (answer: boolean) => void;
}

export interface AppState extends BootState {
  ready: boolean;
  signedIn: boolean;
  account: Account;
  tabs: Tab[];
  active: string;
  toasts: Toast[];
  prompts: PromptRequest[];
  confirm: Confirmation | null;
  transfers: TransferInfo[];
  // Jobs the user cleared or retried: their late records are dropped.
  clearedTransfers: ReadonlySet<string>;
  editing: Host | null;
}

export const defaultSettings: Settings = {
  theme: 'system',
  language: 'system',
  parallel: 3,
  fontSize: 14,
  copyOnSelect: false,
  showHidden: true,
  localDir: '',
};

export const emptyAccount: Account = {
  me: null,
  balance: null,
  instances: [],
  machines: [],
  voice: [],
  loaded: false,
  error: null,
};

export const initialState: AppState = {
  ready: false,
  settings: defaultSettings,
  hosts: [],
  snippets: [],
  tunnels: [],
  running: {},
  keys: [],
  signedIn: false,
  account: emptyAccount,
  tabs: [],
  active: 'home',
  toasts: [],
  prompts: [],
  confirm: null,
  transfers: [],
  clearedTransfers: new Set(),
  editing: null,
};

export type Change = Partial<AppState> | ((state: AppState) => Partial<AppState>);

let current: AppState = initialState;
const subscribers = new Set<() => void>();

export function appState(): AppState {
  return current;
}

/** Merges the changed fields over the state (one level deep) and tells every subscriber at once. */
export function setState(change: Change): void {
  const fields = typeof change === 'function' ? change(current) : change;
  current = { ...current, ...fields };
  for (const notify of [...subscribers]) notify();
}

export function subscribe(notify: () => void): () => void {
  subscribers.add(notify);
  return () => subscribers.delete(notify);
}

/** Draws the component again when the selected value changes (identity comparison). */
export function useAppState<T>(selector: (state: AppState) => T): T {
  return useSyncExternalStore(subscribe, () => selector(current), () => selector(current));
}

/** Back to the initial state; used by tests. */
export function resetState(): void {
  current = initialState;
}

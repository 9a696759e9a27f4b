// Pure state changes: the five events, tabs, the view cycle and toasts.
import type { EventPayloads, TransferInfo } from '../api/types';
import { emptyAccount, type AppState, type Tab, type TabKind, type Toast } from './store';

export const FIXED_VIEWS = ['home', 'tools', 'settings'] as const;

export function onSession(state: AppState, signedIn: EventPayloads['session']): Partial<AppState> {
  return signedIn ? { signedIn: true } : { signedIn: false, account: emptyAccount };
}

export function onPrompt(state: AppState, prompt: EventPayloads['prompt']): Partial<AppState> {
  return { prompts: [...state.prompts, prompt] };
}

export function onPromptGone(state: AppState, id: EventPayloads['prompt-gone']): Partial<AppState> {
  if (!state.prompts.some((p) => p.id === id)) return {};
  return { prompts: state.prompts.filter((p) => p.id !== id) };
}

export function onTunnels(_state: AppState, running: EventPayloads['tunnels']): Partial<AppState> {
  return { running: { ...running } };
}

// Whether two records of one job show the same (a row drawn again for an equal record would change nothing).
function sameRecord(a: TransferInfo, b: TransferInfo): boolean {
  return (
    a.status === b.status &&
    a.bytesDone === b.bytesDone &&
    a.bytes === b.bytes &&
    a.filesDone === b.filesDone &&
    a.files === b.files &&
    a.skipped === b.skipped &&
    a.failures.length === 0 &&
    b.failures.length === 0
  );
}

/** "transfer" events in the order they came, applied at once: a known id is replaced in its place (unless the record
 * shows nothing new), a new one goes to the front, so the list runs newest first; a cleared job's late records are
 * dropped. A batch that changes nothing leaves the list as it was. */
export function onTransfers(state: AppState, infos: Array<EventPayloads['transfer']>): Partial<AppState> {
  const at = new Map(state.transfers.map((t, i) => [t.id, i]));
  const transfers = [...state.transfers];
  const added = new Map<string, EventPayloads['transfer']>();  // keeps the order of first arrival
  let changed = false;
  for (const info of infos) {
    if (state.clearedTransfers.has(info.id)) continue;
    const i = at.get(info.id);
    if (i === undefined) added.set(info.id, info);
    else if (!sameRecord(transfers[i], info)) {
      transfers[i] = info;
      changed = true;
    }
  }
  if (added.size === 0 && !changed) return {};
  return { transfers: added.size === 0 ? transfers : [...[...added.values()].reverse(), ...transfers] };
}

/** The finished jobs leave the list for good. */
export function withFinishedCleared(state: AppState): Partial<AppState> {
  const active = (t: TransferInfo) => t.status === 'waiting' || t.status === 'running';
  const cleared = new Set(state.clearedTransfers);
  for (const t of state.transfers) if (!active(t)) cleared.add(t.id);
  return { transfers: state.transfers.filter(active), clearedTransfers: cleared };
}

/** One job leaves the list for good (a retry goes on under a new id). */
export function withTransferDropped(state: AppState, id: string): Partial<AppState> {
  return { transfers: state.transfers.filter((t) => t.id !== id), clearedTransfers: new Set(state.clearedTransfers).add(id) };
}

/** The back end's list (oldest first) after the page was loaded again: newest first, cleared ones left out. */
export function withListedTransfers(state: AppState, listed: TransferInfo[]): Partial<AppState> {
  return { transfers: listed.filter((t) => !state.clearedTransfers.has(t.id)).reverse() };
}

export function tabKey(kind: TabKind, id: string): string {
  return `${kind}:${id}`;
}

export function withTabOpened(state: AppState, tab: { kind: TabKind; id: string; title: string }): Partial<AppState> {
  const key = tabKey(tab.kind, tab.id);
  if (state.tabs.some((t) => t.key === key)) return { active: key };
  const added: Tab = { kind: tab.kind, id: tab.id, title: tab.title, key };
  return { tabs: [...state.tabs, added], active: key };
}

/** The tab leaves the list; when it was active, the tab now at its place, else the last, else "home" becomes active. */
export function withTabClosed(state: AppState, key: string): Partial<AppState> {
  const at = state.tabs.findIndex((t) => t.key === key);
  if (at < 0) return {};
  const tabs = state.tabs.filter((t) => t.key !== key);
  if (state.active !== key) return { tabs };
  const next = tabs[at] ?? tabs[tabs.length - 1];
  return { tabs, active: next ? next.key : 'home' };
}

/** The view that Ctrl+Tab (or Ctrl+Shift+Tab) goes to: the cycle "home", then the tabs; null without tabs. */
export function cycleTarget(state: AppState, backwards: boolean): string | null {
  if (state.tabs.length === 0) return null;
  const cycle = ['home', ...state.tabs.map((t) => t.key)];
  const position = cycle.indexOf(state.active);
  const next = (position + (backwards ? -1 : 1) + cycle.length) % cycle.length;
  return cycle[next];
}

/** At most four toasts: the last three and the new one. */
export function withToast(toasts: Toast[], toast: Toast): Toast[] {
  return [...toasts.slice(-3), toast];
}

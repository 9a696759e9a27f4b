// What the window-wide shortcuts do, decided from the key event and the state alone.
import { cycleTarget } from '../state/reducers';
import type { AppState } from '../state/store';

export interface KeyLike {
  key: string;
  ctrlKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
  fromTerminal?: boolean;
  /** A modal dialog is open: the views behind it are not switched or closed. */
  behindModal?: boolean;
}

export type FrameKeyAction = { kind: 'activate'; view: string } | { kind: 'close'; key: string } | null;

export function frameKeyAction(e: KeyLike, state: AppState): FrameKeyAction {
  if (!e.ctrlKey || e.altKey || e.behindModal) return null;
  if (e.key === 'Tab') {
    const view = cycleTarget(state, e.shiftKey);
    return view === null ? null : { kind: 'activate', view };
  }
  if ((e.key === 'w' || e.key === 'W') && !e.shiftKey && !e.fromTerminal) {
    return state.tabs.some((t) => t.key === state.active) ? { kind: 'close', key: state.active } : null;
  }
  return null;
}

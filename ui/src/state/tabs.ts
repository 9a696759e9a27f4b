// Opening and closing tabs; a tab with a running console or an open screen asks before it closes.
import { currentTexts } from '../texts';
import { confirmAction } from './actions';
import { withTabClosed, withTabOpened } from './reducers';
import { appState, setState, type TabKind } from './store';

/** Running consoles per tab key, and "<tab key>#screen" → 1 while a graphical screen is open. */
export const tabBusy: Record<string, number> = {};

export function openTab(tab: { kind: TabKind; id: string; title: string }): void {
  setState((s) => withTabOpened(s, tab));
}

export async function requestTabClose(key: string): Promise<void> {
  if ((tabBusy[key] ?? 0) > 0 || (tabBusy[`${key}#screen`] ?? 0) > 0) {
    const t = currentTexts();
    if (!(await confirmAction(t.closeBusy, t.closeTab))) return;
  }
  delete tabBusy[key];
  delete tabBusy[`${key}#screen`];
  if (!appState().tabs.some((t) => t.key === key)) return;
  setState((s) => withTabClosed(s, key));
}

/** Activates a fixed view or an open tab. */
export function activate(view: string): void {
  setState({ active: view });
}

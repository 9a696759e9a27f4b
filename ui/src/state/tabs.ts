// Opening and closing tabs; a tab with a running console, an open screen or unsaved text asks before it closes.
import { currentTexts } from '../texts';
import { confirmAction } from './actions';
import { withTabClosed, withTabOpened } from './reducers';
import { appState, setState, type TabKind } from './store';

/** Running consoles per tab key, and "<tab key>#screen" → 1 while a graphical screen is open. */
export const tabBusy: Record<string, number> = {};

/** Editors with unsaved text per tab key. */
const dirtyEditors: Record<string, number> = {};

/** Marks one editor of the tab as holding unsaved text; the returned function takes the mark back. */
export function holdUnsaved(key: string): () => void {
  dirtyEditors[key] = (dirtyEditors[key] ?? 0) + 1;
  return () => {
    dirtyEditors[key] -= 1;
    if (dirtyEditors[key] <= 0) delete dirtyEditors[key];
  };
}

export function openTab(tab: { kind: TabKind; id: string; title: string }): void {
  setState((s) => withTabOpened(s, tab));
}

/** Asks what closing the tab would lose; true when nothing would be lost or the user agreed. */
export async function confirmTabClose(key: string): Promise<boolean> {
  const t = currentTexts();
  if ((dirtyEditors[key] ?? 0) > 0 && !(await confirmAction(t.unsavedClose, t.close, { danger: true }))) return false;
  if ((tabBusy[key] ?? 0) > 0 || (tabBusy[`${key}#screen`] ?? 0) > 0) return confirmAction(t.closeBusy, t.closeTab);
  return true;
}

/** Closes the tab without asking. */
export function closeTab(key: string): void {
  delete tabBusy[key];
  delete tabBusy[`${key}#screen`];
  if (!appState().tabs.some((t) => t.key === key)) return;
  setState((s) => withTabClosed(s, key));
}

export async function requestTabClose(key: string): Promise<void> {
  if (await confirmTabClose(key)) closeTab(key);
}

/** Activates a fixed view or an open tab. */
export function activate(view: string): void {
  setState({ active: view });
}

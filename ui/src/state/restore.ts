// After the window's web process ended, the window loads the page again with "?restored=1": the page opens the tabs
// it had (kept in the session storage, which outlives the web process) and says it was restored.
import { currentTexts } from '../texts';
import { showToast } from './actions';
import { appState, setState, subscribe, type Tab } from './store';

const KEY = 'orbekhost.tabs';

interface KeptTabs {
  tabs: Tab[];
  active: string;
}

function storage(): Storage | null {
  try {
    return typeof sessionStorage === 'undefined' ? null : sessionStorage;
  } catch {
    return null;
  }
}

/** Keeps the open tabs and the active view in the session storage whenever they change. */
export function keepTabs(): void {
  let tabs = appState().tabs;
  let active = appState().active;
  subscribe(() => {
    const s = appState();
    if (s.tabs === tabs && s.active === active) return;
    tabs = s.tabs;
    active = s.active;
    storage()?.setItem(KEY, JSON.stringify({ tabs, active } satisfies KeptTabs));
  });
}

function keptTabs(): KeptTabs | null {
  try {
    const kept = JSON.parse(storage()?.getItem(KEY) ?? 'null') as KeptTabs | null;
    return kept && Array.isArray(kept.tabs) && typeof kept.active === 'string' ? kept : null;
  } catch {
    return null;
  }
}

/** True once, on the page the window loaded again after its web process ended; the mark leaves the address. */
export function takeRestoredMark(): boolean {
  if (typeof location === 'undefined') return false;
  const params = new URLSearchParams(location.search);
  if (params.get('restored') !== '1') return false;
  history.replaceState(null, '', location.pathname);
  return true;
}

/** Opens the tabs the ended page had and says the window was restored. */
export function restoreTabs(): void {
  const kept = keptTabs();
  if (kept) setState({ tabs: kept.tabs, active: kept.active });
  showToast(currentTexts().windowRestored);
}

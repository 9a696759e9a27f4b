import { afterEach, describe, expect, it, vi } from 'vitest';
import { frameworkModule } from './fake-framework';

vi.mock('@framework', () => frameworkModule);
const { keepTabs, restoreTabs, takeRestoredMark } = await import('../src/state/restore');
const { appState, resetState, setState } = await import('../src/state/store');

// The session storage outlives the web process; in Node a map stands in for it.
const kept = new Map<string, string>();
vi.stubGlobal('sessionStorage', {
  getItem: (key: string) => kept.get(key) ?? null,
  setItem: (key: string, value: string) => void kept.set(key, value),
});

afterEach(() => {
  resetState();
  kept.clear();
  vi.unstubAllGlobals();
  vi.stubGlobal('sessionStorage', {
    getItem: (key: string) => kept.get(key) ?? null,
    setItem: (key: string, value: string) => void kept.set(key, value),
  });
});

describe('a window loaded again after its web process ended', () => {
  it('opens the tabs the ended page had and says it was restored', () => {
    keepTabs();
    const tab = { kind: 'host' as const, id: 'h1', title: 'web-1', key: 'host:h1' };
    setState({ tabs: [tab], active: 'host:h1' });
    // The new page starts afresh (in the language of the system here: English).
    resetState();
    restoreTabs();
    expect(appState().tabs).toEqual([tab]);
    expect(appState().active).toBe('host:h1');
    expect(appState().toasts.map((t) => t.text)).toEqual(['The window had crashed and was restored.']);
  });

  it('takes the mark from the address once', () => {
    const replaced: string[] = [];
    vi.stubGlobal('location', { search: '?restored=1', pathname: '/index.html' });
    vi.stubGlobal('history', { replaceState: (_s: unknown, _t: string, url: string) => replaced.push(url) });
    expect(takeRestoredMark()).toBe(true);
    expect(replaced).toEqual(['/index.html']);
    vi.stubGlobal('location', { search: '', pathname: '/index.html' });
    expect(takeRestoredMark()).toBe(false);
  });
});

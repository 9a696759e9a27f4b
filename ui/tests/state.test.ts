import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { TransferInfo } from '../src/api/types';
import { frameworkModule } from './fake-framework';

vi.mock('@framework', () => frameworkModule);
const {
  onPrompt,
  onPromptGone,
  onSession,
  onTransfers,
  onTunnels,
  withFinishedCleared,
  withListedTransfers,
  withTabClosed,
  withTabOpened,
  withToast,
  withTransferDropped,
} = await import(
  '../src/state/reducers'
);
const { emptyAccount, initialState, appState, setState, resetState } = await import('../src/state/store');
const { frameKeyAction } = await import('../src/frame/keys');
const { holdUnsaved, requestTabClose, tabBusy, openTab } = await import('../src/state/tabs');

type State = typeof initialState;
const state = (fields: Partial<State>): State => ({ ...initialState, ...fields });
const tabs = (...ids: string[]) => ids.map((id) => ({ kind: 'host' as const, id, title: id.toUpperCase(), key: `host:${id}` }));
const transfer = (id: string, status: TransferInfo['status'] = 'running') =>
  ({ id, name: id, status, bytes: 1, bytesDone: 0 }) as TransferInfo;
const prompt = (id: string) => ({ id, kind: 'secret', what: 'password', host: 'h', user: 'u', retry: false, canRemember: true }) as const;

describe('event reducers', () => {
  it('"session" false empties the account, true only signs in', () => {
    const loaded = state({ signedIn: true, account: { ...emptyAccount, loaded: true, balance: 5 } });
    expect(onSession(loaded, false)).toEqual({ signedIn: false, account: emptyAccount });
    expect(onSession(state({}), true)).toEqual({ signedIn: true });
  });

  it('"prompt" appends, "prompt-gone" removes by id and ignores unknown ids', () => {
    const one = { ...state({}), ...onPrompt(state({}), prompt('a')) };
    const two = { ...one, ...onPrompt(one, prompt('b')) };
    expect(two.prompts.map((p) => p.id)).toEqual(['a', 'b']);
    expect(onPromptGone(two, 'a').prompts?.map((p) => p.id)).toEqual(['b']);
    expect(onPromptGone(two, 'zzz')).toEqual({});
  });

  it('"tunnels" replaces the running map whole', () => {
    const before = state({ running: { a: 1000 } });
    expect(onTunnels(before, { b: 2000 }).running).toEqual({ b: 2000 });
    expect(onTunnels(before, {}).running).toEqual({});
  });

  it('"transfer" replaces a known job in place and puts a new one first', () => {
    const before = state({ transfers: [transfer('x'), transfer('y')] });
    const replaced = onTransfers(before, [transfer('y', 'done')]).transfers!;
    expect(replaced.map((t) => [t.id, t.status])).toEqual([
      ['x', 'running'],
      ['y', 'done'],
    ]);
    expect(replaced).not.toBe(before.transfers);
    expect(onTransfers(before, [transfer('z')]).transfers!.map((t) => t.id)).toEqual(['z', 'x', 'y']);
  });

  it('"transfer" events applied together end as if applied one by one', () => {
    const before = state({ transfers: [transfer('x'), transfer('y')] });
    const events = [transfer('a', 'waiting'), transfer('y', 'done'), transfer('b', 'waiting'), transfer('a'), transfer('a', 'failed')];
    const oneByOne = events.reduce((s, e) => ({ ...s, ...onTransfers(s, [e]) }), before).transfers;
    const together = onTransfers(before, events).transfers!;
    expect(together).toEqual(oneByOne);
    expect(together.map((t) => [t.id, t.status])).toEqual([
      ['b', 'waiting'],
      ['a', 'failed'],
      ['x', 'running'],
      ['y', 'done'],
    ]);
  });

  it.each([
    ['cleared finished jobs', (s: State) => withFinishedCleared(s), ['x']],
    ['a dropped (retried) job', (s: State) => withTransferDropped(s, 'y'), ['x']],
  ])('late records of %s do not bring them back', (_name, clear, kept) => {
    const before = state({ transfers: [transfer('x'), transfer('y', 'failed')] });
    const cleared = { ...before, ...clear(before) };
    expect(cleared.transfers.map((t) => t.id)).toEqual(kept);
    const late = { ...cleared, ...onTransfers(cleared, [transfer('y', 'failed'), transfer('z')]) };
    expect(late.transfers.map((t) => t.id)).toEqual(['z', ...kept]);
  });

  it('the back end\'s list after a reload runs newest first, without cleared jobs', () => {
    const before = state({ clearedTransfers: new Set(['b']) });
    const listed = [transfer('a', 'done'), transfer('b', 'done'), transfer('c')];
    expect(withListedTransfers(before, listed).transfers!.map((t) => t.id)).toEqual(['c', 'a']);
  });

  it('toasts keep the last four', () => {
    let toasts = initialState.toasts;
    for (let id = 0; id < 5; id++) toasts = withToast(toasts, { id, text: `t${id}`, bad: false });
    expect(toasts.map((t) => t.id)).toEqual([1, 2, 3, 4]);
  });
});

describe('tabs', () => {
  it('opening appends and activates; an open tab is only activated and keeps its title', () => {
    const s1 = { ...state({}), ...withTabOpened(state({}), { kind: 'host', id: 'a', title: 'A' }) };
    expect(s1.tabs.map((t) => t.key)).toEqual(['host:a']);
    expect(s1.active).toBe('host:a');
    const s2 = { ...s1, active: 'home' };
    const s3 = { ...s2, ...withTabOpened(s2, { kind: 'host', id: 'a', title: 'changed' }) };
    expect(s3.tabs).toBe(s1.tabs);
    expect(s3.active).toBe('host:a');
  });

  it.each([
    // tabs, active, closed, tabs after, active after
    [['a', 'b', 'c'], 'host:c', 'host:c', ['a', 'b'], 'host:b'],
    [['a', 'b', 'c'], 'host:a', 'host:a', ['b', 'c'], 'host:b'],
    [['a', 'b', 'c'], 'host:b', 'host:b', ['a', 'c'], 'host:c'],
    [['a'], 'host:a', 'host:a', [], 'home'],
    [['a', 'b'], 'host:a', 'host:b', ['a'], 'host:a'],
    [['a', 'b'], 'settings', 'host:a', ['b'], 'settings'],
  ])('closing in %j with %s active: close %s', (ids, active, key, after, activeAfter) => {
    const s = state({ tabs: tabs(...ids), active });
    const next = { ...s, ...withTabClosed(s, key) };
    expect(next.tabs.map((t) => t.id)).toEqual(after);
    expect(next.active).toBe(activeAfter);
  });

  beforeEach(() => {
    resetState();
    for (const k of Object.keys(tabBusy)) delete tabBusy[k];
  });

  it('a tab with a running console or an open screen asks first and stays when declined', async () => {
    setState({ settings: { ...appState().settings, language: 'de' } });
    openTab({ kind: 'machine', id: 'm', title: 'M' });
    tabBusy['machine:m#screen'] = 1;
    const closing = requestTabClose('machine:m');
    await Promise.resolve();
    const ask = appState().confirm!;
    expect(ask.title).toBe('Hier läuft noch eine Konsole. Tab trotzdem schließen?');
    expect(ask.action).toBe('Tab schließen');
    ask.resolve(false);
    await closing;
    expect(appState().tabs).toHaveLength(1);

    tabBusy['machine:m'] = 2;
    const again = requestTabClose('machine:m');
    await Promise.resolve();
    appState().confirm!.resolve(true);
    await again;
    expect(appState().tabs).toHaveLength(0);
    expect(appState().active).toBe('home');
    expect(tabBusy).toEqual({});
  });

  it('a tab whose editor holds unsaved text asks "discard changes?" first, then for its console', async () => {
    setState({ settings: { ...appState().settings, language: 'de' } });
    openTab({ kind: 'instance', id: 'i', title: 'I' });
    const release = holdUnsaved('instance:i');
    const closing = requestTabClose('instance:i');
    await Promise.resolve();
    expect(appState().confirm).toMatchObject({ title: 'Änderungen verwerfen?', danger: true });
    appState().confirm!.resolve(false);
    await closing;
    expect(appState().tabs).toHaveLength(1);

    tabBusy['instance:i'] = 1;
    const again = requestTabClose('instance:i');
    await Promise.resolve();
    appState().confirm!.resolve(true);
    await new Promise((r) => setTimeout(r, 0));
    expect(appState().confirm?.title).toBe('Hier läuft noch eine Konsole. Tab trotzdem schließen?');
    appState().confirm!.resolve(true);
    await again;
    expect(appState().tabs).toHaveLength(0);
    release();
    openTab({ kind: 'instance', id: 'i', title: 'I' });
    await requestTabClose('instance:i');
    expect(appState().tabs).toHaveLength(0);
  });

  it('an idle tab closes without asking', async () => {
    openTab({ kind: 'host', id: 'h', title: 'H' });
    await requestTabClose('host:h');
    expect(appState().confirm).toBeNull();
    expect(appState().tabs).toHaveLength(0);
  });

  it('a second confirmation answers the first with false', async () => {
    const { confirmAction } = await import('../src/state/actions');
    const first = confirmAction('one', 'ok');
    const second = confirmAction('two', 'ok');
    expect(await first).toBe(false);
    expect(appState().confirm?.title).toBe('two');
    appState().confirm!.resolve(true);
    expect(await second).toBe(true);
    expect(appState().confirm).toBeNull();
    setState({});
  });
});

describe('shortcuts', () => {
  const key = (k: string, mods: Partial<{ ctrlKey: boolean; shiftKey: boolean; altKey: boolean; fromTerminal: boolean; behindModal: boolean }> = {}) => ({
    key: k,
    ctrlKey: true,
    shiftKey: false,
    altKey: false,
    ...mods,
  });
  const cycle = (active: string, shift: boolean, ids = ['a', 'b']) => {
    const action = frameKeyAction(key('Tab', { shiftKey: shift }), state({ tabs: tabs(...ids), active }));
    return action && action.kind === 'activate' ? action.view : null;
  };

  it.each([
    ['home', false, 'host:a'],
    ['host:a', false, 'host:b'],
    ['host:b', false, 'home'],
    ['home', true, 'host:b'],
    ['host:a', true, 'home'],
    ['settings', false, 'home'],
    ['settings', true, 'host:a'],
    ['tools', false, 'home'],
  ])('Ctrl+Tab from %s (shift %s) goes to %s', (active, shift, want) => {
    expect(cycle(active, shift)).toBe(want);
  });

  it('does nothing without tabs, with Alt, or without Ctrl', () => {
    expect(cycle('home', false, [])).toBeNull();
    expect(frameKeyAction(key('Tab', { altKey: true }), state({ tabs: tabs('a') }))).toBeNull();
    expect(frameKeyAction(key('Tab', { ctrlKey: false }), state({ tabs: tabs('a') }))).toBeNull();
  });

  it('Ctrl+W closes the active tab, but not on a fixed view, with Shift or inside a terminal', () => {
    const s = state({ tabs: tabs('a'), active: 'host:a' });
    expect(frameKeyAction(key('w'), s)).toEqual({ kind: 'close', key: 'host:a' });
    expect(frameKeyAction(key('w'), { ...s, active: 'home' })).toBeNull();
    expect(frameKeyAction(key('w', { shiftKey: true }), s)).toBeNull();
    expect(frameKeyAction(key('w', { fromTerminal: true }), s)).toBeNull();
  });

  it.each(['Tab', 'w'])('Ctrl+%s does nothing while a modal dialog is open', (k) => {
    expect(frameKeyAction(key(k, { behindModal: true }), state({ tabs: tabs('a', 'b'), active: 'host:a' }))).toBeNull();
  });
});

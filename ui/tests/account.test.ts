import { beforeEach, describe, expect, it, vi } from 'vitest';
import { answers, calls, deferred, emit, frameworkModule, reset, settle } from './fake-framework';

vi.mock('@framework', () => frameworkModule);
const { appState, resetState, setState, subscribe, emptyAccount } = await import('../src/state/store');
const { listenToLogic, refreshAccount, resetRefresh, sendPower, updateSettings, startFrontEnd } = await import('../src/state/startup');

const api = (table: Record<string, () => unknown>) =>
  answers.set('api_request', (args) => {
    const { path } = args as { path: string };
    const answer = table[path];
    if (!answer) return Promise.reject({ code: 'not_found' });
    return answer();
  });
const paths = () => calls.filter((c) => c.cmd === 'api_request').map((c) => (c.args as { path: string }).path);

beforeEach(() => {
  reset();
  resetState();
  resetRefresh();
  setState({ signedIn: true });
});

const fine = {
  '/me': () => ({ display_name: 'Ada', email: 'ada@example.org' }),
  '/credits': () => ({ balance: 1234 }),
  '/instances': () => [{ id: 1, name: 'own' }],
  '/instances/shared': () => [{ id: 2, name: 'shared' }],
  '/kvm': () => [
    { id: 3, status: 'running' },
    { id: 4, status: 'deleted' },
    { id: 5, status: 'cancelled' },
  ],
  '/teamspeak': () => [{ id: 6 }],
};

describe('account refresh', () => {
  it('fills the account from the six requests', async () => {
    api(fine);
    await refreshAccount();
    const a = appState().account;
    expect(a.me).toEqual({ display_name: 'Ada', email: 'ada@example.org' });
    expect(a.balance).toBe(1234);
    expect(a.instances.map((i) => i.id)).toEqual([1, 2]);
    expect(a.machines.map((m) => m.id)).toEqual([3]);
    expect(a.voice.map((v) => v.id)).toEqual([6]);
    expect(a).toMatchObject({ loaded: true, error: null });
    await refreshAccount();
    expect(paths().filter((p) => p === '/me')).toHaveLength(1);
  });

  it('a second refresh while one runs starts no request', async () => {
    const slow = deferred();
    api({ ...fine, '/teamspeak': () => slow.promise });
    const first = refreshAccount();
    await settle();
    const before = calls.length;
    await refreshAccount();
    expect(calls.length).toBe(before);
    slow.resolve([]);
    await first;
  });

  it('keeps the last balance and the last lists whose requests fail; an answer without a record drops it', async () => {
    api(fine);
    await refreshAccount();
    const failing = Promise.reject.bind(Promise, { code: 'timeout' });
    api({ ...fine, '/credits': failing, '/kvm': failing, '/instances/shared': failing, '/teamspeak': failing });
    await refreshAccount();
    expect(appState().account.balance).toBe(1234);
    expect(appState().account.machines.map((m) => m.id)).toEqual([3]);
    expect(appState().account.instances.map((i) => i.id)).toEqual([1, 2]);
    expect(appState().account.voice.map((v) => v.id)).toEqual([6]);
    api({ ...fine, '/kvm': () => [], '/instances/shared': () => [], '/teamspeak': () => ({}) });
    await refreshAccount();
    expect(appState().account.machines).toEqual([]);
    expect(appState().account.instances.map((i) => i.id)).toEqual([1]);
    expect(appState().account.voice).toEqual([]);
  });

  it('the refreshes after a power action send nothing once signed out', async () => {
    api({ ...fine, '/instances/9/power': () => null });
    vi.useFakeTimers();
    try {
      await sendPower('instances', '9', 'start');
      setState({ signedIn: false });
      const before = calls.length;
      await vi.advanceTimersByTimeAsync(5000);
      expect(calls.length).toBe(before);
    } finally {
      vi.clearAllTimers();
      vi.useRealTimers();
    }
  });

  it('a failing /me keeps the lists and sets the error', async () => {
    api(fine);
    await refreshAccount();
    setState((s) => ({ account: { ...s.account, me: null } }));
    api({ ...fine, '/me': () => Promise.reject({ code: 'signed_out' }) });
    await refreshAccount();
    expect(appState().account.instances).toHaveLength(2);
    expect(appState().account).toMatchObject({ loaded: true, error: { code: 'signed_out' } });
  });

  it.each([
    ['answers', (d: ReturnType<typeof deferred>) => d.resolve([{ id: 1 }])],
    ['fails', (d: ReturnType<typeof deferred>) => d.reject({ code: 'signed_out' })],
  ])('a refresh that %s after the user signed out leaves the account empty', async (_what, finish) => {
    listenToLogic();
    await settle();
    const slow = deferred();
    api({ ...fine, '/instances': () => slow.promise });
    const running = refreshAccount();
    await settle();
    emit('session', false);
    finish(slow);
    await running;
    expect(appState().signedIn).toBe(false);
    expect(appState().account).toBe(emptyAccount);
  });
});

describe('power actions', () => {
  it.each([
    ['succeeds', true, 2],
    ['is refused', false, 0],
  ])('a power command that %s: toast, then refreshes after 0.8 s and 4 s only on success', async (_what, ok, refreshes) => {
    const table: Record<string, () => unknown> = { ...fine, '/instances/9/power': () => (ok ? null : Promise.reject({ code: 'instance_busy' })) };
    api(table);
    vi.useFakeTimers();
    try {
      await sendPower('instances', '9', 'restart');
      const power = calls.find((c) => (c.args as { path: string }).path === '/instances/9/power')!;
      expect(power.args).toEqual({ method: 'POST', path: '/instances/9/power', query: null, body: { action: 'restart' } });
      expect(appState().toasts.at(-1)).toMatchObject({ bad: !ok });
      await vi.advanceTimersByTimeAsync(799);
      expect(paths().filter((p) => p === '/instances')).toHaveLength(0);
      await vi.advanceTimersByTimeAsync(4000);
      expect(paths().filter((p) => p === '/instances')).toHaveLength(refreshes);
    } finally {
      vi.clearAllTimers();
      vi.useRealTimers();
    }
  });
});

describe('start-up and settings', () => {
  it('subscribes, boots, asks the session and refreshes when signed in', async () => {
    resetState();
    const boot = {
      settings: { theme: 'dark', language: 'en', parallel: 3, fontSize: 14, copyOnSelect: false, showHidden: true, localDir: '' },
      hosts: [],
      snippets: [],
      tunnels: [],
      running: { t: 4000 },
      keys: [],
    };
    answers.set('boot', () => boot);
    answers.set('session_state', () => true);
    api(fine);
    vi.useFakeTimers();
    try {
      await startFrontEnd();
      await vi.advanceTimersByTimeAsync(0);
      expect(frameworkModule.listen.mock.calls.map((c) => c[0]).slice(-5)).toEqual(['session', 'prompt', 'prompt-gone', 'tunnels', 'transfer']);
      expect(appState()).toMatchObject({ ready: true, signedIn: true, running: { t: 4000 }, settings: boot.settings });
      expect(appState().account.loaded).toBe(true);
    } finally {
      vi.clearAllTimers();
      vi.useRealTimers();
    }
  });

  it('the account timer skips ticks while the window is hidden', async () => {
    resetState();
    answers.set('boot', () => ({ settings: appState().settings, hosts: [], snippets: [], tunnels: [], running: {}, keys: [] }));
    answers.set('session_state', () => true);
    api(fine);
    const page = globalThis as { document?: { hidden: boolean } };
    page.document = { hidden: true };
    vi.useFakeTimers();
    try {
      await startFrontEnd();
      await vi.advanceTimersByTimeAsync(0);
      const atStart = paths().length;
      await vi.advanceTimersByTimeAsync(10_000);
      expect(paths().length).toBe(atStart);
      page.document.hidden = false;
      await vi.advanceTimersByTimeAsync(10_000);
      expect(paths()).toContain('/instances');
      expect(paths().length).toBeGreaterThan(atStart);
    } finally {
      delete page.document;
      vi.clearAllTimers();
      vi.useRealTimers();
    }
  });

  it('a failed boot leaves the spinner and shows the error toast', async () => {
    resetState();
    answers.set('boot', () => Promise.reject({ code: 'io', message: 'disk' }));
    await startFrontEnd();
    expect(appState().ready).toBe(false);
    expect(appState().toasts.map((t) => [t.text, t.bad])).toEqual([['The file is not accessible. disk', true]]);
    expect(calls.some((c) => c.cmd === 'session_state')).toBe(false);
  });

  it('a settings change shows at once, is saved whole, and stays when the save fails', async () => {
    answers.set('settings_save', () => Promise.reject({ code: 'disk_full' }));
    await updateSettings({ theme: 'dark' });
    expect(appState().settings.theme).toBe('dark');
    expect((calls[0].args as { settings: unknown }).settings).toEqual(appState().settings);
    expect(appState().toasts.at(-1)?.bad).toBe(true);
  });

  it('changes merged into one failed save show one error toast', async () => {
    const first = deferred();
    let n = 0;
    answers.set('settings_save', () => (++n === 1 ? first.promise : Promise.reject({ code: 'disk_full' })));
    const saves = [updateSettings({ theme: 'dark' }), updateSettings({ fontSize: 15 }), updateSettings({ fontSize: 16 }), updateSettings({ parallel: 4 })];
    first.reject({ code: 'disk_full' });
    await Promise.all(saves);
    expect(appState().toasts.filter((t) => t.bad)).toHaveLength(2);
  });
});

describe('transfer events', () => {
  it('a flood of them is applied in one change of the state, in the order sent', async () => {
    listenToLogic();
    await settle();
    vi.useFakeTimers();
    try {
      let changes = 0;
      const stop = subscribe(() => (changes += 1));
      const job = (id: string, status: string) => ({ id, name: id, status, bytes: 1, bytesDone: 0 });
      for (let i = 0; i < 500; i++) emit('transfer', job(`j${i}`, 'waiting'));
      emit('transfer', job('j0', 'done'));
      expect(appState().transfers).toEqual([]);
      await vi.advanceTimersByTimeAsync(100);
      stop();
      expect(changes).toBe(1);
      expect(appState().transfers).toHaveLength(500);
      expect(appState().transfers[0].id).toBe('j499');
      expect(appState().transfers[499]).toMatchObject({ id: 'j0', status: 'done' });
    } finally {
      vi.useRealTimers();
    }
  });
});

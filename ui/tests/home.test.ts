import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { answers, calls, deferred, frameworkModule, reset, settle } from './fake-framework';

vi.mock('@framework', () => frameworkModule);
const { appState, resetState, setState } = await import('../src/state/store');
const { resetRefresh } = await import('../src/state/startup');
const { textsDe, textsEn } = await import('../src/texts');
const { statusLook, meterPercent, chartTop, chartPath, hoverIndex } = await import('../src/components/display');
const { hasRight, ramLimit, voiceAddress, runPower } = await import('../src/components/serviceCards');
const { greetingName } = await import('../src/screens/home/HomeScreen');
const updates = await import('../src/screens/home/updates');

const answerConfirm = (yes: boolean) => {
  appState().confirm?.resolve(yes);
};

beforeEach(() => {
  reset();
  resetState();
  resetRefresh();
  updates.resetUpdates();
});

describe('status badge', () => {
  it.each([
    ['running', 'Läuft', 'Running', 'ok'],
    ['online', 'Läuft', 'Running', 'ok'],
    ['starting', 'Startet', 'Starting', 'warn'],
    ['stopping', 'Stoppt', 'Stopping', 'warn'],
    ['installing', 'Wird eingerichtet', 'Setting up', 'warn'],
    ['provisioning', 'Wird eingerichtet', 'Setting up', 'neutral'],
    ['suspended', 'Gesperrt', 'Suspended', 'bad'],
    ['failed', 'Fehler', 'Error', 'bad'],
    ['error', 'Fehler', 'Error', 'neutral'],
    ['deleting', 'Wird gelöscht', 'Deleting', 'neutral'],
    ['expired', 'Abgelaufen', 'Expired', 'bad'],
    ['offline', 'Gestoppt', 'Stopped', 'neutral'],
    ['stopped', 'Gestoppt', 'Stopped', 'neutral'],
    ['migrating', 'migrating', 'migrating', 'neutral'],
    ['', 'Unbekannt', 'Unknown', 'neutral'],
    [undefined, 'Unbekannt', 'Unknown', 'neutral'],
  ])('%s reads "%s" / "%s" in %s', (status, de, en, tone) => {
    expect(statusLook(status, textsDe)).toEqual({ text: de, tone });
    expect(statusLook(status, textsEn)).toEqual({ text: en, tone });
  });
});

describe('meter and chart', () => {
  it.each([
    [50, 200, 25],
    [5, 0, 0],
    [5, -1, 0],
    [300, 100, 100],
    [-4, 100, 0],
  ])('value %d of %d fills %d %%', (value, max, percent) => {
    expect(meterPercent(value, max)).toBe(percent);
  });

  it('scales to the largest value with head-room only without a max', () => {
    const points = [
      { at: 0, v: 10 },
      { at: 1, v: 40 },
    ];
    expect(chartTop(points)).toBeCloseTo(46);
    expect(chartTop(points, 0)).toBeCloseTo(46);
    expect(chartTop(points, 100)).toBe(100);
    expect(chartTop(points, 20)).toBe(40);
    expect(chartTop([{ at: 0, v: 0 }, { at: 1, v: 0 }])).toBeCloseTo(1e-9 * 1.15, 20);
  });

  it('draws all-zero values flat on the baseline and maps the pointer to the nearest point', () => {
    const flat = [0, 0, 0].map((v, at) => ({ at, v }));
    expect(chartPath(flat, chartTop(flat), 200)).toBe('M0.00 128.00 L100.00 128.00 L200.00 128.00');
    expect(chartPath([{ at: 0, v: 50 }, { at: 1, v: 100 }], 100, 10)).toBe('M0.00 68.00 L10.00 8.00');
    expect(hoverIndex(0, 400, 5)).toBe(0);
    expect(hoverIndex(149, 400, 5)).toBe(1);
    expect(hoverIndex(151, 400, 5)).toBe(2);
    expect(hoverIndex(900, 400, 5)).toBe(4);
    expect(hoverIndex(-20, 400, 5)).toBe(0);
  });
});

describe('cards', () => {
  it('reads rights, RAM limits, voice addresses and the greeting', () => {
    expect(hasRight({ id: 1 }, 'power')).toBe(true);
    expect(hasRight({ id: 1, my_rights: ['console'] }, 'power')).toBe(false);
    expect(hasRight({ id: 1, my_rights: ['power'] }, 'power')).toBe(true);
    expect(ramLimit({ ram_mb: 2048, effective_ram_mb: 0 })).toBe(2048);
    expect(ramLimit({ ram_mb: 2048, effective_ram_mb: 3072 })).toBe(3072);
    expect(voiceAddress({ address: 'ts.example:9987', host: 'x', port: 1 })).toBe('ts.example:9987');
    expect(voiceAddress({ host: 'ts.example', port: 9987 })).toBe('ts.example:9987');
    expect(voiceAddress({ port: 9987 })).toBe('9987');
    expect(greetingName({ display_name: '', email: 'a@b.c' })).toBe('a@b.c');
    expect(greetingName({ display_name: 'Ada', email: 'a@b.c' })).toBe('Ada');
    expect(greetingName(null)).toBe('');
    expect(textsDe.hello(greetingName(null))).toBe('Hallo ');
  });

  it.each([
    ['start', null, 'start', false],
    ['stop', 'web wirklich stoppen?', 'stop', false],
    ['restart', 'web neu starten?', 'restart', false],
    ['kill', 'web sofort beenden? Nicht gespeicherte Daten gehen verloren.', 'kill', true],
    ['shutdown', 'web wirklich stoppen?', 'shutdown', false],
    ['hardStop', 'web sofort beenden? Nicht gespeicherte Daten gehen verloren.', 'stop', true],
  ] as const)('%s asks %s and sends "%s"', async (choice, question, action, danger) => {
    vi.useFakeTimers();
    try {
      setState({ signedIn: true, settings: { ...appState().settings, language: 'de' } });
      answers.set('api_request', () => null);
      const done = runPower('kvm', 'k1', 'web', choice);
      await settle();
      if (question !== null) {
        expect(appState().confirm).toMatchObject({ title: question, action: textsDe[choice], danger });
        answerConfirm(true);
      }
      await done;
      expect(calls.map((c) => c.args)).toEqual([
        { method: 'POST', path: '/kvm/k1/power', query: null, body: { action } },
      ]);
    } finally {
      vi.useRealTimers();
    }
  });

  it('a declined question sends nothing', async () => {
    const done = runPower('instances', 'i1', 'web', 'stop');
    await settle();
    answerConfirm(false);
    await done;
    expect(calls).toEqual([]);
  });
});

describe('updates', () => {
  const offer = { rid: '6f1c3c52-54b3-4a3e-9c49-d7b4d64b2a10', version: '1.2.0' };
  const cmds = () => calls.map((c) => c.cmd);

  it('counts progress against the announced length, never above 100, and 0 without a length', () => {
    const seen: number[] = [];
    const count = updates.progressCounter((p) => seen.push(p));
    count({ event: 'Started', data: { contentLength: 200 } });
    count({ event: 'Progress', data: { chunkLength: 84 } });
    count({ event: 'Progress', data: { chunkLength: 116 } });
    count({ event: 'Progress', data: { chunkLength: 50 } });
    count({ event: 'Finished' });
    expect(seen).toEqual([42, 100, 100]);
    const none: number[] = [];
    const unknown = updates.progressCounter((p) => none.push(p));
    unknown({ event: 'Started', data: { contentLength: null } });
    unknown({ event: 'Progress', data: { chunkLength: 10 } });
    expect(none).toEqual([]);
  });

  it('checks 3 s after the start and every 6 hours; later offers replace, "Later" keeps the banner away', async () => {
    vi.useFakeTimers();
    try {
      let next: unknown = null;
      answers.set('plugin:updater|check', () => next);
      const stop = updates.startUpdateChecks();
      await vi.advanceTimersByTimeAsync(2999);
      expect(cmds()).toEqual([]);
      await vi.advanceTimersByTimeAsync(1);
      expect(calls).toEqual([{ cmd: 'plugin:updater|check', args: { timeout: 15000 }, options: undefined }]);
      expect(updates.updateState().offer).toBeNull();
      next = offer;
      await vi.advanceTimersByTimeAsync(updates.UPDATE_PERIOD);
      expect(updates.updateState().offer).toEqual(offer);
      updates.postpone();
      next = { ...offer, version: '1.3.0' };
      await vi.advanceTimersByTimeAsync(updates.UPDATE_PERIOD);
      expect(updates.updateState()).toMatchObject({ later: true, offer: { version: '1.3.0' } });
      answers.set('plugin:updater|check', () => Promise.reject('offline'));
      await vi.advanceTimersByTimeAsync(updates.UPDATE_PERIOD);
      expect(appState().toasts).toEqual([]);
      stop();
      await vi.advanceTimersByTimeAsync(updates.UPDATE_PERIOD);
      expect(cmds()).toHaveLength(4);
    } finally {
      vi.useRealTimers();
    }
  });

  it('a manual check brings the banner back, says when nothing is newer, and when it failed', async () => {
    setState({ settings: { ...appState().settings, language: 'en' } });
    updates.postpone();
    answers.set('plugin:updater|check', () => offer);
    await updates.manualCheck();
    expect(updates.updateState()).toMatchObject({ later: false, offer });
    answers.set('plugin:updater|check', () => null);
    await updates.manualCheck();
    answers.set('plugin:updater|check', () => Promise.reject('timed out'));
    await updates.manualCheck();
    expect(appState().toasts.map((t) => [t.text, t.bad])).toEqual([
      ['You have the latest version.', false],
      ['Checking for updates did not work.', true],
    ]);
    expect(updates.updateState().offer).toEqual(offer);
  });

  it('installs at once when nothing runs, then restarts', async () => {
    answers.set('plugin:updater|check', () => offer);
    await updates.manualCheck();
    answers.set('busy', () => ({ transfers: 0, terminals: 0, tunnels: 0 }));
    answers.set('plugin:updater|download_and_install', (args) => {
      const channel = (args as { onEvent: { onmessage: (m: unknown) => void } }).onEvent;
      channel.onmessage({ event: 'Started', data: { contentLength: 10 } });
      channel.onmessage({ event: 'Progress', data: { chunkLength: 5 } });
      expect(updates.updateState().progress).toBe(50);
      return null;
    });
    answers.set('plugin:process|restart', () => null);
    await updates.installOffered();
    expect(cmds()).toEqual(['plugin:updater|check', 'busy', 'plugin:updater|download_and_install', 'plugin:process|restart']);
    expect((calls[2].args as { rid: string }).rid).toBe(offer.rid);
    expect(appState().confirm).toBeNull();
  });

  it('asks while work runs: a decline stops, a second click while asking starts nothing', async () => {
    setState({ settings: { ...appState().settings, language: 'de' } });
    answers.set('plugin:updater|check', () => offer);
    await updates.manualCheck();
    const busy = deferred();
    answers.set('busy', () => busy.promise);
    const first = updates.installOffered();
    await updates.installOffered();
    busy.resolve({ transfers: 0, terminals: 0, tunnels: 1 });
    await settle();
    expect(appState().confirm).toMatchObject({ title: textsDe.updateBusy, action: textsDe.updateInstall });
    await updates.installOffered();
    answerConfirm(false);
    await first;
    expect(cmds()).toEqual(['plugin:updater|check', 'busy']);
    expect(updates.updateState()).toMatchObject({ installing: false, progress: null, offer });
  });

  it('a failed "busy" counts as nothing running; a failed install offers the update again', async () => {
    setState({ settings: { ...appState().settings, language: 'de' } });
    answers.set('plugin:updater|check', () => offer);
    await updates.manualCheck();
    answers.set('busy', () => Promise.reject({ code: 'internal' }));
    let late: (() => void) | undefined;
    answers.set('plugin:updater|download_and_install', (args) => {
      const channel = (args as { onEvent: { onmessage: (m: unknown) => void } }).onEvent;
      channel.onmessage({ event: 'Started', data: { contentLength: 10 } });
      late = () => channel.onmessage({ event: 'Progress', data: { chunkLength: 10 } });
      return Promise.reject('signature did not verify');
    });
    await updates.installOffered();
    late?.();
    expect(cmds()).toEqual(['plugin:updater|check', 'busy', 'plugin:updater|download_and_install']);
    expect(updates.updateState()).toMatchObject({ installing: false, progress: null, offer });
    expect(appState().toasts.map((t) => t.text)).toEqual([textsDe.updateFailed]);
  });

  it('a program of the system\'s packages says where its update comes from and keeps the offer', async () => {
    setState({ settings: { ...appState().settings, language: 'en' } });
    answers.set('plugin:updater|check', () => offer);
    await updates.manualCheck();
    answers.set('busy', () => ({ transfers: 0, terminals: 0, tunnels: 0 }));
    answers.set('plugin:updater|download_and_install', () =>
      Promise.reject("installed by the system's package manager"),
    );
    await updates.installOffered();
    expect(cmds()).toEqual(['plugin:updater|check', 'busy', 'plugin:updater|download_and_install']);
    expect(updates.updateState()).toMatchObject({ installing: false, progress: null, offer });
    expect(appState().toasts.map((t) => t.text)).toEqual([textsEn.updateFromSystemPackages]);
  });
});

afterEach(() => vi.useRealTimers());

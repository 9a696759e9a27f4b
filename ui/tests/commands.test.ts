import { beforeEach, describe, expect, it, vi } from 'vitest';
import { answers, calls, deferred, frameworkModule, listeners, reset, settle } from './fake-framework';

vi.mock('@framework', () => frameworkModule);
const { commandApi, channelMessage, isAppError, listenEvent, makeChannel } = await import('../src/api/commands');

beforeEach(reset);

describe('command methods', () => {
  it.each([
    ['api GET /me', () => commandApi.api('GET', '/me'), 'api_request', { method: 'GET', path: '/me', query: null, body: null }],
    [
      'api with a query and no body',
      () => commandApi.api('GET', '/kvm/7/usage', undefined, { range: '24h' }),
      'api_request',
      { method: 'GET', path: '/kvm/7/usage', query: { range: '24h' }, body: null },
    ],
    [
      'exec without a time-out',
      () => commandApi.exec({ type: 'host', id: 'h' }, 'uptime'),
      'ssh_exec',
      { target: { type: 'host', id: 'h' }, command: 'uptime', timeout: 30 },
    ],
    ['pickFile without a folder', () => commandApi.pickFile(), 'pick_file', { directory: null }],
    ['login', () => commandApi.login('en'), 'login_open', { language: 'en' }],
    [
      'transfer',
      () => commandApi.transfer('local', '/a', 's', '/b', 'rename'),
      'transfer_start',
      { request: { fromFs: 'local', path: '/a', toFs: 's', toDir: '/b', conflict: 'rename' } },
    ],
    [
      'fsWrite',
      () => commandApi.fsWrite('s', '/f', 'x', null, false),
      'fs_write',
      { id: 's', path: '/f', text: 'x', expected: null, force: false },
    ],
  ])('%s', async (_name, call, cmd, args) => {
    answers.set(cmd, () => null);
    await call();
    expect(calls).toHaveLength(1);
    expect(calls[0].cmd).toBe(cmd);
    expect(JSON.stringify(calls[0].args)).toBe(JSON.stringify(args));
  });

  it('sends raw bytes with the socket id in a header', async () => {
    answers.set('socket_send_binary', () => null);
    const bytes = new Uint8Array([1, 2, 3]);
    await commandApi.socketSendBinary('sock-1', bytes);
    expect(calls[0]).toEqual({ cmd: 'socket_send_binary', args: bytes, options: { headers: { 'x-socket': 'sock-1' } } });
  });

  it('passes a rejection through unchanged', async () => {
    const error = { code: 'closed' };
    answers.set('fs_list', () => Promise.reject(error));
    await expect(commandApi.fsList('x', '/')).rejects.toBe(error);
  });

  it('reading the clipboard never rejects; a failed write does', async () => {
    answers.set('plugin:clipboard-manager|read_text', () => Promise.reject('no text'));
    await expect(commandApi.clipboardRead()).resolves.toBe('');
    answers.set('plugin:clipboard-manager|read_text', () => 'hello');
    await expect(commandApi.clipboardRead()).resolves.toBe('hello');
    answers.set('plugin:clipboard-manager|write_text', () => Promise.reject('denied'));
    await expect(commandApi.clipboardWrite('x')).rejects.toBe('denied');
    expect(calls.at(-1)!.args).toEqual({ label: null, text: 'x' });
  });
});

describe('channels, events and errors', () => {
  it.each([
    [[1, 2, 3], { bytes: new Uint8Array([1, 2, 3]) }],
    [new Uint8Array([9]).buffer, { bytes: new Uint8Array([9]) }],
    [new Uint8Array([4, 5]), { bytes: new Uint8Array([4, 5]) }],
    [{ exit: 0 }, { json: { exit: 0 } }],
    [{ closed: true }, { json: { closed: true } }],
    ['text', { json: 'text' }],
  ])('channel message %j', (message, want) => {
    expect(channelMessage(message)).toEqual(want);
  });

  it('a channel hands its messages to the handler in order', () => {
    const got: unknown[] = [];
    const channel = makeChannel((m) => got.push(m)) as unknown as { onmessage: (m: unknown) => void };
    channel.onmessage([7]);
    channel.onmessage({ exit: null });
    expect(got).toEqual([{ bytes: new Uint8Array([7]) }, { json: { exit: null } }]);
  });

  it('hands the payload alone to the handler', async () => {
    const got: unknown[] = [];
    listenEvent('tunnels', (p) => got.push(p));
    await settle();
    listeners.get('tunnels')!({ payload: { a: 1 } });
    expect(got).toEqual([{ a: 1 }]);
  });

  it('unsubscribing before the subscription completed leaves no handler behind', async () => {
    const pending = deferred<() => void>();
    const unlisten = vi.fn();
    frameworkModule.listen.mockImplementationOnce(() => pending.promise);
    const stop = listenEvent('session', () => {});
    stop();
    pending.resolve(unlisten);
    await settle();
    expect(unlisten).toHaveBeenCalledTimes(1);
  });

  it.each([
    [{ code: 'x' }, true],
    [{ code: undefined }, true],
    [null, false],
    ['timeout', false],
    [{ message: 'm' }, false],
  ])('isAppError(%j) = %s', (value, want) => {
    expect(isAppError(value)).toBe(want);
  });
});

describe('saves of a whole record or list', () => {
  it('keep one save per kind in flight and send the newest value after it', async () => {
    const first = deferred<null>();
    const sent: string[][] = [];
    answers.set('tunnels_save', (args) => {
      const names = (args as { tunnels: { name: string }[] }).tunnels.map((t) => t.name);
      sent.push(names);
      return sent.length === 1 ? first.promise : null;
    });
    const list = (...names: string[]) => names.map((name) => ({ name }) as never);
    const a = commandApi.saveTunnels(list('a'));
    const b = commandApi.saveTunnels(list('a', 'b'));
    const c = commandApi.saveTunnels(list('a', 'b', 'c'));
    await settle();
    expect(sent).toEqual([['a']]);
    first.resolve(null);
    await Promise.all([a, b, c]);
    expect(sent).toEqual([['a'], ['a', 'b', 'c']]);
  });

  it('do not hold back saves of another kind', async () => {
    const slow = deferred<null>();
    answers.set('snippets_save', () => slow.promise);
    answers.set('settings_save', () => null);
    const snippets = commandApi.saveSnippets([]);
    await commandApi.saveSettings({} as never);
    expect(calls.map((c) => c.cmd)).toEqual(['snippets_save', 'settings_save']);
    slow.resolve(null);
    await snippets;
  });

  it('report a failure to every caller whose value it carried, and go on afterwards', async () => {
    const first = deferred<null>();
    let n = 0;
    answers.set('settings_save', () => (++n === 1 ? first.promise : Promise.reject({ code: 'disk_full' })));
    const a = commandApi.saveSettings({ theme: 'a' } as never);
    const b = commandApi.saveSettings({ theme: 'b' } as never).catch((e) => e);
    const c = commandApi.saveSettings({ theme: 'c' } as never).catch((e) => e);
    first.resolve(null);
    await a;
    expect(await b).toEqual({ code: 'disk_full' });
    expect(await c).toEqual({ code: 'disk_full' });
    answers.set('settings_save', () => null);
    await commandApi.saveSettings({ theme: 'd' } as never);
    expect(calls.map((x) => (x.args as { settings: { theme: string } }).settings.theme)).toEqual(['a', 'c', 'd']);
  });
});

describe('the command table', () => {
  const table: Array<[string, string]> = [
    ['boot', 'boot'], ['sessionState', 'session_state'], ['login', 'login_open'], ['loginCancel', 'login_cancel'],
    ['signOut', 'sign_out'], ['api', 'api_request'], ['apiDownload', 'api_download'], ['promptAnswer', 'prompt_answer'],
    ['saveSettings', 'settings_save'], ['saveHost', 'host_save'], ['hostHasSecret', 'host_has_secret'],
    ['removeHost', 'host_remove'], ['saveSnippets', 'snippets_save'], ['saveTunnels', 'tunnels_save'],
    ['startTunnel', 'tunnel_start'], ['stopTunnel', 'tunnel_stop'], ['knownHosts', 'known_hosts'],
    ['forgetKnownHost', 'known_host_forget'], ['createKey', 'key_create'], ['importKey', 'key_import'],
    ['removeKey', 'key_remove'], ['appKey', 'key_app'], ['termOpen', 'term_open'], ['termWrite', 'term_write'],
    ['termResize', 'term_resize'], ['termAck', 'term_ack'], ['termClose', 'term_close'], ['exec', 'ssh_exec'],
    ['sample', 'monitor_sample'], ['consoleOpen', 'console_open'], ['socketSend', 'socket_send'],
    ['vncOpen', 'vnc_open'], ['socketSendBinary', 'socket_send_binary'], ['socketClose', 'socket_close'],
    ['fsOpen', 'fs_open'], ['fsClose', 'fs_close'], ['fsList', 'fs_list'], ['fsMkdir', 'fs_mkdir'],
    ['fsCreate', 'fs_create'], ['fsRename', 'fs_rename'], ['fsMove', 'fs_move'], ['fsRemove', 'fs_remove'],
    ['fsChmod', 'fs_chmod'], ['fsRead', 'fs_read'], ['fsWrite', 'fs_write'], ['transfer', 'transfer_start'],
    ['transferMany', 'transfer_start_many'], ['transfers', 'transfer_list'], ['transferCancel', 'transfer_cancel'], ['transferRetry', 'transfer_retry'],
    ['transferClear', 'transfer_clear'], ['openExternal', 'open_external'], ['reveal', 'reveal'],
    ['pickFiles', 'pick_files'], ['pickFile', 'pick_file'], ['pickFolder', 'pick_folder'], ['pickSave', 'pick_save'],
    ['busy', 'busy'], ['clipboardRead', 'plugin:clipboard-manager|read_text'],
    ['clipboardWrite', 'plugin:clipboard-manager|write_text'],
  ];

  it('has one method per command, in order, plus the clipboard', async () => {
    expect(Object.keys(commandApi)).toEqual(table.map(([method]) => method));
    expect(new Set(table.slice(0, 58).map(([, cmd]) => cmd)).size).toBe(58);
    for (const [, cmd] of table) answers.set(cmd, () => null);
    for (const [method] of table) {
      const call = (commandApi as unknown as Record<string, (...a: unknown[]) => Promise<unknown>>)[method];
      await call('x', 'y', 'z', 'w', 'v');
    }
    expect(calls.map((c) => c.cmd)).toEqual(table.map(([, cmd]) => cmd));
  });
});

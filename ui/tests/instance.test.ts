import { beforeEach, describe, expect, it, vi } from 'vitest';
import { answers, calls, deferred, frameworkModule, reset, settle } from './fake-framework';

vi.mock('@framework', () => frameworkModule);
const { consoleLive, frameLine, movedIndex, retryDelay, withCommand } = await import('../src/screens/instance/consoleLines');
const { characterCount, keysymFor, lineCount, typeText } = await import('../src/screens/instance/screenKeys');
const { backupFileName, backupReady, defaultBackupName } = await import('../src/screens/instance/backupRules');
const { historyPoints, seriesPoints } = await import('../src/screens/instance/usagePoints');
const { SOCKET_CLOSED, socketFeeder, VncSocket } = await import('../src/screens/instance/vncSocket');
const { ensureAppKeyOnInstance } = await import('../src/screens/instance/SftpAccess');
const { instanceTabs } = await import('../src/screens/instance/InstanceView');
const { machineTabs } = await import('../src/screens/instance/MachineView');
const { otherPorts } = await import('../src/screens/instance/InstanceUsage');
const { appState, resetState } = await import('../src/state/store');

const ESC = '\x1b';

describe('console frames and history', () => {
  it.each([
    ['{"line": "Done\\r\\n", "stream": "stderr"}', `${ESC}[31mDone${ESC}[0m`],
    ['{"line": "boot", "stream": "system"}', `${ESC}[35mboot${ESC}[0m`],
    ['{"line": "plain\\n", "stream": "stdout"}', 'plain'],
    ['{"line": "two\\n\\n"}', 'two\n'],
    ['{"line": null}', ''],
    ['hello', null],
  ])('%s prints %j', (frame, line) => expect(frameLine(frame)).toEqual(line));

  it('keeps one entry per command, newest first, at most 100', () => {
    let history = withCommand(withCommand([], 'say hi'), 'list');
    history = withCommand(history, 'say hi');
    expect(history).toEqual(['say hi', 'list']);
    let many: string[] = [];
    for (let i = 1; i <= 101; i++) many = withCommand(many, `c${i}`);
    expect(many).toHaveLength(100);
    expect(many[0]).toBe('c101');
    expect(many).not.toContain('c1');
  });

  it.each([
    [-1, -1, 3, -1],
    [-1, 1, 0, -1],
    [-1, 1, 3, 0],
    [2, 1, 3, 2],
    [0, -1, 3, -1],
  ] as const)('index %i moved by %i over %i entries is %i', (index, step, length, expected) =>
    expect(movedIndex(index, step, length)).toBe(expected));

  it('connects while running, starting, stopping or installing; waits 1.5 s more per retry', () => {
    expect(['running', 'starting', 'stopping', 'installing', 'offline', 'suspended', undefined].map(consoleLive)).toEqual([
      true, true, true, true, false, false, false,
    ]);
    expect([1, 2, 3, 4].map(retryDelay)).toEqual([1500, 3000, 4500, 6000]);
  });
});

describe('typing into the screen', () => {
  const typed = (text: string) => {
    const keys: number[] = [];
    typeText({ sendKey: (k, code, down) => (expect([code, down]).toEqual([null, undefined]), keys.push(k)) }, text);
    return keys;
  };

  it.each([
    ['ä', [0xe4]],
    ['€', [0x010020ac]],
    ['a\nb', [0x61, 0xff0d, 0x62]],
    ['a\r\nb', [0x61, 0xff0d, 0x62]],
    ['\t', [0xff09]],
    ['😀', [0x0100_0000 + 0x1f600]],
  ])('%j sends %j', (text, keys) => expect(typed(text)).toEqual(keys));

  it('types the first 2,000 characters, a character outside the basic plane counting once', () => {
    expect(typed('x'.repeat(3000))).toHaveLength(2000);
    expect(typed('😀'.repeat(2001))).toHaveLength(2000);
    expect(characterCount('😀'.repeat(150))).toBe(150);
    expect(keysymFor(0x0d)).toBeNull();
    expect([lineCount('a\nb\nc'), lineCount('x'.repeat(250))]).toEqual([3, 1]);
  });
});

describe('backups, usage and tabs', () => {
  it('names the download and reads the state', () => {
    expect(backupFileName('Welt 1/2: alt')).toBe('Welt 1_2_ alt.tar.gz');
    expect(backupFileName('Größe_1.0-a')).toBe('Größe_1.0-a.tar.gz');
    expect(['completed', 'ready', 'done', 'available', 'creating', 'failed', null].map(backupReady)).toEqual([
      true, true, true, true, false, false, false,
    ]);
    const day = new Date(2026, 11, 14);
    expect([defaultBackupName('de', day), defaultBackupName('en', day)]).toEqual(['Backup 14.12.2026', 'Backup 14/12/2026']);
  });

  it('sorts the usage history and reads an object as no points', () => {
    const points = historyPoints([
      { bucket_start: '2026-01-01T02:00:00Z', cpu_avg: 5, ram_avg_mb: 10 },
      { bucket_start: '2026-01-01T01:00:00Z', cpu_avg: 7 },
    ]);
    expect(points).toEqual([
      { at: Date.UTC(2026, 0, 1, 1), cpu: 7, ram: 0 },
      { at: Date.UTC(2026, 0, 1, 2), cpu: 5, ram: 10 },
    ]);
    expect(historyPoints({ items: [] })).toEqual([]);
  });

  it('reads time stamps in seconds or milliseconds and counts missing values as 0', () => {
    const series = { timestamps: [1_700_000_000, 1_700_000_000_000], cpu_pct: [12] };
    expect(seriesPoints(series, 'cpu_pct', 2)).toEqual([
      { at: 1_700_000_000_000, v: 24 },
      { at: 1_700_000_000_000, v: 0 },
    ]);
    expect(seriesPoints({}, 'cpu_pct')).toEqual([]);
    expect(seriesPoints(undefined, 'cpu_pct')).toEqual([]);
  });

  it.each([
    [{ id: 'a' }, ['console', 'files', 'usage', 'backups', 'access']],
    [{ id: 'a', my_rights: ['files'] }, ['files', 'usage']],
    [{ id: 'a', my_rights: ['console', 'backups', 'power'] }, ['console', 'usage', 'backups']],
  ])('instance %j shows %j', (instance, tabs) => expect(instanceTabs(instance)).toEqual(tabs));

  it.each([
    [{ id: 'm', ipv4_address: '1.2.3.4' }, ['info', 'console', 'files', 'server', 'screen']],
    [{ id: 'm', ipv4_address: '1.2.3.4', demo: true }, ['info']],
    [{ id: 'm' }, ['info', 'screen']],
    [{ id: 'm', ipv6_address: '::1', series: 'cloud' }, ['info', 'console', 'files', 'server']],
    [{ id: 'm', ipv4_address: '1.2.3.4', provider: 'zavivorure' }, ['info', 'console', 'files', 'server']],
  ])('machine %j shows %j', (machine, tabs) => expect(machineTabs(machine)).toEqual(tabs));

  it('lists the ports that are not the primary one', () => {
    const ports = [{ port: 25565, is_primary: true }, { port: 25575, note: 'RCON' }, { port: 8123 }];
    expect(otherPorts(ports)).toBe('25575 (RCON), 8123');
  });
});

describe('the screen socket', () => {
  beforeEach(() => reset());

  it('sends one copy at a time in order; a failed send closes it once', async () => {
    const first = deferred();
    const sent: number[][] = [];
    let n = 0;
    answers.set('socket_send_binary', (bytes) => {
      sent.push([...(bytes as Uint8Array)]);
      return n++ === 0 ? first.promise : Promise.reject({ code: 'closed' });
    });
    const socket = new VncSocket();
    socket.id = 's1';
    const closes: unknown[] = [];
    socket.onclose = (e) => closes.push(e);
    const data = new Uint8Array([1, 2, 3]);
    socket.send(data.subarray(1));
    socket.send(new Uint8Array([9]).buffer);
    data[1] = 7;
    await settle();
    expect(sent).toEqual([[2, 3]]);
    first.resolve(null);
    await settle();
    expect(sent).toEqual([[2, 3], [9]]);
    expect(calls.at(-1)?.options).toEqual({ headers: { 'x-socket': 's1' } });
    expect(closes).toEqual([{ code: 1000, reason: '' }]);
    socket.closed();
    expect(closes).toHaveLength(1);
  });

  it('drops queued sends once closed and asks the logic to close', async () => {
    const first = deferred();
    answers.set('socket_send_binary', () => first.promise);
    answers.set('socket_close', () => null);
    const socket = new VncSocket();
    socket.id = 's2';
    socket.send(new Uint8Array([1]));
    socket.send(new Uint8Array([2]));
    await settle();
    socket.close();
    first.resolve(null);
    await settle();
    expect(calls.map((c) => c.cmd)).toEqual(['socket_send_binary', 'socket_close']);
    expect(socket.readyState).toBe(3);
  });

  it('keeps the byte order while messages wait for the client, and a close behind them', () => {
    const socket = new VncSocket();
    const feeder = socketFeeder(socket);
    const seen: unknown[] = [];
    const bytes = (v: number) => new Uint8Array([v]).buffer;
    feeder.push(bytes(1));
    socket.onmessage = (e) => seen.push(new Uint8Array(e.data)[0]);
    socket.onclose = () => seen.push('closed');
    feeder.push(bytes(2));
    feeder.push(SOCKET_CLOSED);
    expect(seen).toEqual([]);
    feeder.flush();
    feeder.push(bytes(3));
    expect(seen).toEqual([1, 2, 'closed', 3]);
  });

  it('a close before the client exists closes the socket at once', () => {
    const socket = new VncSocket();
    socketFeeder(socket).push(SOCKET_CLOSED);
    expect(socket.readyState).toBe(3);
  });
});

describe('the application key on an instance', () => {
  beforeEach(() => {
    reset();
    resetState();
    answers.set('key_app', () => ({ id: 'orbekhost', fingerprint: 'SHA256:abc', publicKey: 'ssh-ed25519 AAAA app' }));
  });

  const keysAnswer = (list: unknown, post: () => unknown = () => ({})) =>
    answers.set('api_request', (args) => ((args as { method: string }).method === 'GET' ? list : post()));
  const posts = () => calls.filter((c) => c.cmd === 'api_request' && (c.args as { method: string }).method === 'POST');
  const ensure = () => ensureAppKeyOnInstance('i1', 'title', 'lead', 'go');
  const answerConfirm = async (value: boolean) => {
    await settle();
    appState().confirm?.resolve(value);
  };

  it('answers true without asking when the key is listed', async () => {
    keysAnswer([{ fingerprint: 'SHA256:abc' }]);
    expect(await ensure()).toBe(true);
    expect(posts()).toEqual([]);
  });

  it('adds the key once accepted; declined keeps it out', async () => {
    keysAnswer([]);
    const declined = ensure();
    await answerConfirm(false);
    expect(await declined).toBe(false);
    const accepted = ensure();
    await answerConfirm(true);
    expect(await accepted).toBe(true);
    expect(posts().map((c) => c.args)).toEqual([
      { method: 'POST', path: '/instances/i1/ssh-keys', query: null, body: { name: 'Orbekhost Manager', public_key: 'ssh-ed25519 AAAA app' } },
    ]);
  });

  it('counts "conflict" as done and shows any other failure', async () => {
    keysAnswer([], () => Promise.reject({ code: 'conflict' }));
    const conflict = ensure();
    await answerConfirm(true);
    expect(await conflict).toBe(true);
    keysAnswer([], () => Promise.reject({ code: 'limit_ssh_keys_reached' }));
    const limited = ensure();
    await answerConfirm(true);
    expect(await limited).toBe(false);
    expect(appState().toasts.map((t) => t.bad)).toEqual([true]);
  });
});

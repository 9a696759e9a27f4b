import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { Host, MonitorSample } from '../src/api/types';
import { answers, calls, deferred, frameworkModule, reset, settle } from './fake-framework';

vi.mock('@framework', () => frameworkModule);
const { appState, resetState, setState } = await import('../src/state/store');
const { newHostDefaults } = await import('../src/state/startup');
const rules = await import('../src/screens/connections/hostRules');
const server = await import('../src/screens/shared/server/serverRules');
const { fileSources } = await import('../src/screens/shared/files/sources');
const { errorSentence } = await import('../src/errors');
const tools = await import('../src/screens/connections/tools/toolsRules');
const lists = await import('../src/screens/connections/tools/lists');
const { answerPrompt, promptAddress } = await import('../src/frame/prompts');

const host = (fields: Partial<Host>): Host => ({ ...newHostDefaults(), ...fields });

describe('host editor rules', () => {
  it('a new SSH host switched to FTP gets port 21, no user and password sign-in; back to SSH gives 22', () => {
    const ftp = rules.withProtocol(host({ auth: { type: 'agent' } }), 'ftp');
    expect([ftp.port, ftp.user, ftp.auth]).toEqual([21, '', { type: 'password' }]);
    const back = rules.withProtocol(ftp, 'ssh');
    expect([back.port, back.user]).toEqual([22, '']);
  });

  it.each([
    ['ssh', 2222, 'explicit', 2222],
    ['ftp', 2222, 'explicit', 2222],
    ['ftp', 22, 'implicit', 990],
    ['ssh', 990, 'implicit', 22],
  ] as const)('protocol %s from port %i with TLS %s gives port %i', (protocol, port, tls, expected) => {
    expect(rules.withProtocol(host({ port, tls }), protocol).port).toBe(expected);
  });

  it.each([
    [21, 'implicit', 990],
    [990, 'explicit', 21],
    [990, 'none', 21],
    [2121, 'implicit', 2121],
  ] as const)('port %i with encryption %s becomes %i', (port, tls, expected) => {
    expect(rules.withEncryption(host({ protocol: 'ftp', port }), tls).port).toBe(expected);
  });

  it('a key from the app starts with the first key that is not the app own key', () => {
    const key = (id: string) => ({ id, name: id, algorithm: 'ssh-ed25519', fingerprint: '', publicKey: '', createdAt: 0 });
    expect(rules.authOfKind('appKey', [key('orbekhost'), key('k2')])).toEqual({ type: 'appKey', id: 'k2' });
    expect(rules.authOfKind('appKey', [key('orbekhost')])).toEqual({ type: 'appKey', id: 'orbekhost' });
    expect(rules.authOfKind('appKey', [])).toEqual({ type: 'appKey', id: '' });
    expect(rules.authOfKind('keyFile', [])).toEqual({ type: 'keyFile', path: '' });
    expect(rules.authOfKind('agent', [])).toEqual({ type: 'agent' });
  });

  it.each([
    ['70000', 65535],
    ['', 0],
    ['abc', 0],
    ['-5', 0],
    ['2222', 2222],
  ])('port text %j is stored as %i', (text, n) => expect(rules.portValue(text)).toBe(n));

  it('removing a jump host clears the jump of the hosts that used it', () => {
    const hosts = [host({ id: 'a' }), host({ id: 'b', jump: 'a' }), host({ id: 'c', jump: 'x' })];
    expect(rules.withHostRemoved(hosts, 'a').map((h) => [h.id, h.jump])).toEqual([
      ['b', null],
      ['c', 'x'],
    ]);
  });

  it('the header line names protocol, user, address, port and note', () => {
    expect(rules.hostLine(host({ host: 'web', user: 'root', note: 'prod' }))).toBe('SSH · root@web:22 · prod');
    expect(rules.hostLine(host({ protocol: 'ftp', host: 'f', user: '', port: 21, tls: 'none' }))).toBe('FTP · f:21');
    expect(rules.hostLine(host({ protocol: 'ftp', host: 'f', user: 'u', port: 990, tls: 'implicit' }))).toBe('FTPS · u@f:990');
  });

  it('file sources list instances, machines and own hosts without KVM records and without the target itself', () => {
    const sources = fileSources(
      { type: 'host', id: 'a' },
      [{ id: 5, name: 'mc' }],
      [{ id: 7, name: 'vm' }],
      [host({ id: 'a', name: 'A' }), host({ id: 'kvm:7', name: 'vm' }), host({ id: 'b', name: 'B' })],
    );
    expect(sources.map((s) => s.key)).toEqual(['i:5', 'k:7', 'h:b']);
  });

  it('only the connection settings change the connection key', () => {
    const base = host({ host: 'web' });
    expect(rules.connectionKey({ ...base, name: 'x', note: 'y', startDir: '/a', startup: 'tmux' })).toBe(rules.connectionKey(base));
    expect(rules.connectionKey({ ...base, port: 2222 })).not.toBe(rules.connectionKey(base));
  });
});

const sample = (fields: Partial<MonitorSample>): MonitorSample => ({
  hostname: 'h', os: 'Linux', kernel: '6', cores: 2, uptime: 1, load: [0.5, null, 1], cpuTotal: 1000, cpuIdle: 500,
  memTotal: 100, memAvailable: 40, swapTotal: 0, swapFree: 0, netRx: 1000, netTx: 1000, disks: [], processes: [],
  ...fields,
});

describe('server rules', () => {
  it('quotes a service name with a single quote', () => {
    expect(server.shellQuote("it's.service")).toBe(`'it'\\''s.service'`);
    expect(server.serverCommands.serviceAction('stop', "it's")).toBe(
      `systemctl stop 'it'\\''s.service' 2>&1 || sudo -n systemctl stop 'it'\\''s.service'`,
    );
  });

  it('restarts a container by its quoted ID with the sudo fall-back', () => {
    expect(server.serverCommands.containerAction('restart', '3f2a')).toBe(
      "docker restart '3f2a' 2>/dev/null || sudo -n docker restart '3f2a'",
    );
  });

  it('reads the unit list: failed first, not-found and sockets dropped; the filter ignores case', () => {
    const stdout = [
      'zeta.service loaded active running Zeta',
      '  foo.service loaded failed failed Foo daemon',
      'bar.service not-found inactive dead bar.service',
      'baz.socket loaded active running Socket',
      'alpha.service loaded active exited',
    ].join('\n');
    const rows = server.parseServices({ code: 0, stdout, stderr: '' }, 'en')!;
    expect(rows).toEqual([
      { name: 'foo', active: 'failed', sub: 'failed', text: 'Foo daemon' },
      { name: 'alpha', active: 'active', sub: 'exited', text: '' },
      { name: 'zeta', active: 'active', sub: 'running', text: 'Zeta' },
    ]);
    expect(rows.filter((r) => server.serviceMatches(r, 'DAEMON')).map((r) => r.name)).toEqual(['foo']);
    expect(server.parseServices({ code: 1, stdout: '', stderr: '' }, 'en')).toBeNull();
  });

  it('reads Docker JSON lines after a warning; a bad line fails the load', () => {
    const stdout = 'WARNING: something\n{"ID":"3f2a","Names":"web","State":"running"}\n';
    expect(server.parseContainers({ code: 0, stdout, stderr: '' })).toEqual([{ ID: '3f2a', Names: 'web', State: 'running' }]);
    expect(server.parseContainers({ code: 0, stdout: '', stderr: '' })).toEqual([]);
    expect(server.parseContainers({ code: 127, stdout: '', stderr: '' })).toBeNull();
    // The failure is the sentence of unreadable data in the user's language, never the script's English text.
    let failure: unknown = null;
    try {
      server.parseContainers({ code: 0, stdout: '{bad', stderr: '' });
    } catch (error) {
      failure = error;
    }
    expect([errorSentence(failure, 'de'), errorSentence(failure, 'en')]).toEqual([
      'Das hat nicht geklappt (invalid_data).',
      'That did not work (invalid_data).',
    ]);
  });

  it.each([
    [{ code: 0, stdout: 'x', stderr: '' }, { ok: true }],
    [{ code: 1, stdout: '', stderr: 'Failed to stop foo.service: Access denied\n' }, { ok: false, text: 'Failed to stop foo.service: Access denied' }],
    [{ code: 1, stdout: 'a\nlast out\n', stderr: '  ' }, { ok: false, text: 'last out' }],
    [{ code: 1, stdout: '', stderr: '' }, { ok: false, text: 'Code 1' }],
    [{ code: null, stdout: '', stderr: '' }, { ok: false, text: 'Code –' }],
    [{ code: null, stdout: 'partial\n', stderr: '' }, { ok: false, text: 'partial' }],
  ])('the action answer %j gives %j', (output, outcome) => {
    expect(server.actionOutcome(output)).toEqual(outcome);
  });

  it('the first sample draws no point; idle growing by the whole total gives 0 %; backwards counters give none or 0', () => {
    let h = server.withSample(server.emptyHistory, sample({}), 0);
    expect(h.points).toEqual([]);
    h = server.withSample(h, sample({ cpuTotal: 1300, cpuIdle: 800, netRx: 4000, netTx: 500 }), 3000);
    expect(h.points).toEqual([{ at: 3000, cpu: 0, mem: 60, rx: 1000, tx: 0 }]);
    h = server.withSample(h, sample({ cpuTotal: 1200, cpuIdle: 800 }), 6000);
    expect(h.points.length).toBe(1);
    h = server.withSample(h, sample({ cpuTotal: 1400, cpuIdle: 850 }), 9000);
    expect(h.points[1].cpu).toBe(75);
  });

  it('keeps the newest 100 points', () => {
    let h = server.emptyHistory;
    for (let i = 0; i <= 102; i++) h = server.withSample(h, sample({ cpuTotal: 1000 + i * 10 }), i * 1000);
    expect(h.points.length).toBe(100);
    expect(h.points[0].at).toBe(3000);
  });

  it('formats the load with two decimals in the locale and a dash for a missing value', () => {
    expect(server.formatLoad([0.52, null, 1], 'de-DE')).toBe('0,52  –  1,00');
    expect(server.formatLoad([0.5234, 2, 3], 'en-GB')).toBe('0.523  2.00  3.00');
  });
});

describe('tools rules', () => {
  it('a snippet without a name is named by the first 40 code points, never half a surrogate pair', () => {
    expect(tools.snippetName('', 'x'.repeat(60))).toBe('x'.repeat(40));
    const emoji = `${'a'.repeat(39)}😀tail`;
    const name = tools.snippetName('  ', emoji);
    expect(name).toBe(`${'a'.repeat(39)}😀`);
    expect(name.isWellFormed()).toBe(true);
    expect(tools.snippetName(' Updates ', 'apt update')).toBe('Updates');
  });

  it.each([
    [{ kind: 'local', name: ' ', remoteHost: '127.0.0.1', remotePort: 3306 }, '127.0.0.1:3306'],
    [{ kind: 'socks', name: '', remoteHost: '127.0.0.1', remotePort: 0 }, 'SOCKS5'],
    [{ kind: 'local', name: ' db ', remoteHost: 'x', remotePort: 1 }, 'db'],
  ] as const)('tunnel %j is named %s', (fields, name) => {
    expect(tools.tunnelName({ ...tools.newTunnel([]), ...fields })).toBe(name);
  });

  it('target keys: type and id split at the first colon', () => {
    expect(tools.targetKey({ type: 'host', id: 'a:b' })).toBe('host:a:b');
    expect(tools.parseTargetKey('host:a:b')).toEqual({ type: 'host', id: 'a:b' });
    expect(tools.parseTargetKey('')).toBeNull();
    expect(tools.targetKey(null)).toBe('');
    expect(tools.targetKey({ type: 'local' })).toBe('');
  });

  it('the install command quotes a key comment with a single quote', () => {
    expect(tools.keyInstallCommand("ssh-ed25519 AAA bob's key")).toBe(
      "mkdir -p ~/.ssh && chmod 700 ~/.ssh && printf '%s\\n' 'ssh-ed25519 AAA bob'\\''s key' >> ~/.ssh/authorized_keys && chmod 600 ~/.ssh/authorized_keys",
    );
    expect(tools.keyInstallCommand('ssh-ed25519 AAA')).toContain(" 'ssh-ed25519 AAA' >>");
  });

  it.each([
    ['C:\\Users\\me\\.ssh\\id_ed25519', 'id_ed25519'],
    ['/home/me/.ssh/work.ppk', 'work.ppk'],
    ['plain', 'plain'],
  ])('importing %s proposes %s', (path, name) => expect(tools.fileName(path)).toBe(name));

  it.each([
    ['ssh web.example:22', 'web.example:22'],
    ['tls ftp.example:21', 'FTPS ftp.example:21'],
  ])('known host %s reads %s', (key, title) => expect(tools.knownHostTitle(key)).toBe(title));
});

describe('lists and prompts', () => {
  beforeEach(() => {
    reset();
    resetState();
  });

  it('tunnel_start waits for the pending tunnels_save of the list', async () => {
    const saving = deferred<null>();
    answers.set('tunnels_save', () => saving.promise);
    answers.set('tunnel_start', () => 4000);
    lists.storeTunnels([{ ...tools.newTunnel([]), id: 't1' }]);
    const started = lists.startTunnel('t1');
    await settle();
    expect(calls.map((c) => c.cmd)).toEqual(['tunnels_save']);
    saving.resolve(null);
    await started;
    expect(calls.map((c) => c.cmd)).toEqual(['tunnels_save', 'tunnel_start']);
    expect(appState().tunnels.map((t) => t.id)).toEqual(['t1']);
  });

  it('answering removes the request at once and sends all three keys', async () => {
    answers.set('prompt_answer', () => {
      throw { code: 'not_found' };
    });
    const request = { id: 'p1', kind: 'interactive', host: 'h', user: 'u', title: '', text: '', fields: [] } as const;
    setState({ prompts: [request] });
    answerPrompt(request, true);
    expect(appState().prompts).toEqual([]);
    await settle();
    expect(calls[0]).toMatchObject({ cmd: 'prompt_answer', args: { id: 'p1', answer: { accept: true, values: [], remember: false } } });
  });

  it.each([
    ['hostKey', 22, 'h'],
    ['hostKey', 2222, 'h:2222'],
    ['certificate', 21, 'h'],
    ['certificate', 990, 'h:990'],
  ] as const)('a %s prompt on port %i shows %s', (kind, port, address) => {
    expect(promptAddress(kind, 'h', port)).toBe(address);
  });
});

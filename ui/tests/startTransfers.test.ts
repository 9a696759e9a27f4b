import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { Entry, FsInfo } from '../src/api/types';
import { answers, calls, frameworkModule, reset } from './fake-framework';

vi.mock('@framework', () => frameworkModule);
const { startTransfers } = await import('../src/screens/shared/files/startTransfers');
const { appState, resetState } = await import('../src/state/store');

const remote: FsInfo = { id: 'r1', home: '/', kind: 'sftp', label: 'srv', chmod: true };
const entry = (name: string): Entry => ({ name, path: `/in/${name}`, dir: false, link: false, size: 1, modified: null, mode: null, owner: null });
const pane = (fs: FsInfo | null, path: string, entries: Entry[] = []) => ({ fs, path, entries, reload: () => {} });
const starts = () =>
  calls.filter((c) => c.cmd === 'transfer_start_many').flatMap((c) => (c.args as { requests: unknown[] }).requests);

describe('startTransfers', () => {
  beforeEach(() => {
    reset();
    resetState();
    answers.set('transfer_start_many', (args) => (args as { requests: unknown[] }).requests.map(() => 'job'));
  });

  it('asks about a fresh listing of the folder, not the rows the pane still shows', async () => {
    answers.set('fs_list', () => [entry('report.txt')]);
    const ask = vi.fn(async () => 'skip' as const);
    await startTransfers('local', ['/home/u/Report.TXT', '/home/u/a.txt', '/home/u/b/'], pane(remote, '/in', []), null, ask);
    expect(calls.filter((c) => c.cmd === 'fs_list').map((c) => c.args)).toEqual([{ id: 'r1', path: '/in' }]);
    expect(ask).toHaveBeenCalledWith(1);
    expect(starts()).toEqual(
      ['/home/u/Report.TXT', '/home/u/a.txt', '/home/u/b/'].map((path) => ({ fromFs: 'local', path, toFs: 'r1', toDir: '/in', conflict: 'skip' })),
    );
  });

  it('an old row that is gone from the folder asks nothing and sends "overwrite"', async () => {
    answers.set('fs_list', () => []);
    const ask = vi.fn(async () => 'rename' as const);
    await startTransfers('local', ['/x/a.txt'], pane(remote, '/in', [entry('a.txt')]), '/other', ask);
    expect(ask).not.toHaveBeenCalled();
    expect(starts()).toEqual([{ fromFs: 'local', path: '/x/a.txt', toFs: 'r1', toDir: '/other', conflict: 'overwrite' }]);
  });

  it('closing the question starts nothing', async () => {
    answers.set('fs_list', () => [entry('a.txt')]);
    await startTransfers('local', ['/x/a.txt'], pane(remote, '/in'), null, async () => null);
    expect(starts()).toEqual([]);
  });

  it('the places list, a pane without a session and no paths start nothing', async () => {
    answers.set('fs_list', () => []);
    const local: FsInfo = { id: 'local', home: '/home/u', kind: 'local', label: '', chmod: false };
    const ask = async () => 'overwrite' as const;
    await startTransfers('r1', ['/in/a'], pane(local, ''), null, ask);
    await startTransfers('r1', ['/in/a'], pane(null, '/'), null, ask);
    await startTransfers('r1', [], pane(remote, '/in'), null, ask);
    expect(calls).toEqual([]);
  });

  it('starts all paths in one call, and a refused start shows its sentence', async () => {
    answers.set('fs_list', () => []);
    answers.set('transfer_start_many', () => {
      throw { code: 'closed' };
    });
    await startTransfers('local', ['/x/a', '/x/b'], pane(remote, '/in'), null, async () => 'overwrite');
    expect(calls.map((c) => c.cmd)).toEqual(['fs_list', 'transfer_start_many']);
    expect(starts()).toHaveLength(2);
    expect(appState().toasts.map((t) => t.text)).toEqual(['The connection is no longer open.']);
  });
});

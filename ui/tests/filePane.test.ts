// @vitest-environment jsdom
import { act, createElement } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Entry } from '../src/api/types';
import { answers, calls, deferred, frameworkModule, reset, settle } from './fake-framework';

vi.mock('@framework', () => frameworkModule);
const { FilePane } = await import('../src/screens/files/FilePane');
const { resetState, setState } = await import('../src/state/store');


const dir = (path: string): Entry => ({ name: path.split('/').pop()!, path, dir: true, link: false, size: 0, modified: null, mode: null, owner: null });

let root: Root;
let host: HTMLElement;
const rows = () => [...host.querySelectorAll<HTMLElement>('.file-row')].map((r) => r.dataset.name);
const lists = () => calls.filter((c) => c.cmd === 'fs_list').map((c) => (c.args as { path: string }).path);

function mount() {
  const props = {
    side: 'right' as const,
    target: { type: 'host' as const, id: 'h1' },
    active: true,
    drag: null,
    onDrag: () => {},
    onDropTo: () => {},
    onCopy: () => {},
    onApi: () => {},
    header: null,
  };
  act(() => root.render(createElement(FilePane, props)));
}

async function flush() {
  await act(async () => {
    vi.runOnlyPendingTimers();
    await settle();
  });
}

describe('a pane', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    reset();
    resetState();
    host = document.createElement('div');
    document.body.append(host);
    root = createRoot(host);
  });
  afterEach(() => {
    act(() => root.unmount());
    host.remove();
    vi.useRealTimers();
  });

  it('drops a listing that answers after a newer one', async () => {
    const pending = new Map<string, ReturnType<typeof deferred<Entry[]>>>();
    answers.set('fs_open', () => ({ id: 's1', home: '/a', kind: 'sftp', label: 'srv', chmod: true }));
    answers.set('fs_list', (args) => {
      const d = deferred<Entry[]>();
      pending.set((args as { path: string }).path, d);
      return d.promise;
    });
    mount();
    await flush();
    expect(lists()).toEqual(['/a']);
    pending.get('/a')!.resolve([dir('/a/old'), dir('/a/new')]);
    await flush();
    expect(rows()).toEqual(['new', 'old']);

    // Into "old", then at once into "new": "old" answers last and is dropped.
    await act(async () => host.querySelector('[data-name=old]')!.dispatchEvent(new MouseEvent('dblclick', { bubbles: true })));
    await act(async () => host.querySelector('[data-name=new]')!.dispatchEvent(new MouseEvent('dblclick', { bubbles: true })));
    expect(lists()).toEqual(['/a', '/a/old', '/a/new']);
    pending.get('/a/new')!.resolve([dir('/a/new/inside-new')]);
    await flush();
    pending.get('/a/old')!.resolve([dir('/a/old/inside-old')]);
    await flush();
    expect(rows()).toEqual(['inside-new']);
  });

  it('finished transfers into its folder refresh it one at a time, with at most one more waiting', async () => {
    const pending: Array<ReturnType<typeof deferred<Entry[]>>> = [];
    answers.set('fs_open', () => ({ id: 's1', home: '/a', kind: 'sftp', label: 'srv', chmod: true }));
    answers.set('fs_list', () => {
      const d = deferred<Entry[]>();
      pending.push(d);
      return d.promise;
    });
    mount();
    await flush();
    pending[0].resolve([]);
    await flush();
    const job = (id: string, targetDir = '/a') => ({
      id, name: id, dir: false, from: '/x', to: targetDir, direction: 'upload' as const, status: 'done' as const,
      files: 1, filesDone: 1, skipped: 0, bytes: 1, bytesDone: 1, failures: [], targetFs: 's1', targetDir,
    });
    for (let n = 1; n <= 5; n++) {
      await act(async () => setState((s) => ({ transfers: [job(`j${n}`), ...s.transfers] })));
    }
    // Another folder's job changes nothing.
    await act(async () => setState((s) => ({ transfers: [job('elsewhere', '/b'), ...s.transfers] })));
    expect(lists()).toEqual(['/a', '/a']);
    pending[1].resolve([dir('/a/one')]);
    await flush();
    expect(lists()).toEqual(['/a', '/a', '/a']);
    pending[2].resolve([dir('/a/one'), dir('/a/two')]);
    await flush();
    expect(lists()).toEqual(['/a', '/a', '/a']);
    expect(rows()).toEqual(['one', 'two']);
  });

  it('closes a session that opens after the pane has gone', async () => {
    const open = deferred<unknown>();
    answers.set('fs_open', () => open.promise);
    answers.set('fs_close', () => null);
    mount();
    await flush();
    act(() => root.unmount());
    open.resolve({ id: 's9', home: '/', kind: 'sftp', label: '', chmod: true });
    await flush();
    expect(calls.filter((c) => c.cmd === 'fs_close').map((c) => c.args)).toEqual([{ id: 's9' }]);
    expect(lists()).toEqual([]);
    root = createRoot(host);
  });
});

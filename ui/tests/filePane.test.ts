// @vitest-environment jsdom
import { act, createElement } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Entry } from '../src/api/types';
import { answers, calls, deferred, frameworkModule, reset, settle } from './fake-framework';

vi.mock('@framework', () => frameworkModule);
const { FilePane } = await import('../src/screens/shared/files/FilePane');
const { appState, resetState, setState } = await import('../src/state/store');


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
    copyBusy: false,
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

  it('a navigation outranks a quiet refresh that answers after it; a delete leaves a newer navigation\'s spinner', async () => {
    const pending: Array<[string, ReturnType<typeof deferred<Entry[]>>]> = [];
    answers.set('fs_open', () => ({ id: 's1', home: '/a', kind: 'sftp', label: 'srv', chmod: true }));
    answers.set('fs_list', (args) => {
      const d = deferred<Entry[]>();
      pending.push([(args as { path: string }).path, d]);
      return d.promise;
    });
    answers.set('fs_remove', () => null);
    const answer = async (path: string, entries: Entry[]) => {
      const at = pending.findIndex(([p]) => p === path);
      pending.splice(at, 1)[0][1].resolve(entries);
      await flush();
    };
    const spinning = () => host.querySelector('.pane-tools .spinner') !== null;
    mount();
    await flush();
    await answer('/a', [dir('/a/sub'), dir('/a/gone')]);

    // F5, then into "sub" before the refresh answers, then F5 again while "sub" loads: the refresh of "/a" answers
    // last and is dropped, and the second refresh lists "sub" once it is there.
    const list = host.querySelector('.pane-list')!;
    const f5 = () => act(async () => list.dispatchEvent(new KeyboardEvent('keydown', { key: 'F5', bubbles: true })));
    await f5();
    await act(async () => host.querySelector('[data-name=sub]')!.dispatchEvent(new MouseEvent('dblclick', { bubbles: true })));
    await f5();
    expect(pending.map(([p]) => p)).toEqual(['/a', '/a/sub']);
    await answer('/a/sub', [dir('/a/sub/inner')]);
    await answer('/a', [dir('/a/sub'), dir('/a/gone')]);
    expect(rows()).toEqual(['inner']);
    expect(pending.map(([p]) => p)).toEqual(['/a/sub']);
    await answer('/a/sub', [dir('/a/sub/inner')]);

    // A delete whose listing answers while a newer navigation runs leaves that navigation's spinner on.
    await act(async () => host.querySelector('[data-name=inner]')!.dispatchEvent(new MouseEvent('click', { bubbles: true })));
    await act(async () => list.dispatchEvent(new KeyboardEvent('keydown', { key: 'Delete', bubbles: true })));
    await act(async () => appState().confirm!.resolve(true));
    await flush();
    await act(async () => list.dispatchEvent(new KeyboardEvent('keydown', { key: 'Backspace', bubbles: true })));
    await answer('/a/sub', []);
    expect(spinning()).toBe(true);
    await answer('/a', [dir('/a/sub')]);
    expect([rows(), spinning()]).toEqual([['sub'], false]);
  });

  it('finished transfers into its folder refresh it one at a time, at least two seconds apart', async () => {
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
    const answered = () => act(async () => settle());
    const job = (id: string, targetDir = '/a') => ({
      id, name: id, dir: false, from: '/x', to: targetDir, direction: 'upload' as const, status: 'done' as const,
      files: 1, filesDone: 1, skipped: 0, bytes: 1, bytesDone: 1, failures: [], targetFs: 's1', targetDir,
    });
    const finish = (id: string, targetDir = '/a') =>
      act(async () => setState((s) => ({ transfers: [job(id, targetDir), ...s.transfers] })));
    // The first refreshes at once; those finishing meanwhile become one more, two seconds after its end.
    for (let n = 1; n <= 5; n++) await finish(`j${n}`);
    // Another folder's job changes nothing.
    await finish('elsewhere', '/b');
    expect(lists()).toEqual(['/a', '/a']);
    pending[1].resolve([dir('/a/one')]);
    await answered();
    // The rows wait for the next batch of transfer records (the next frame here), to be drawn with it in one frame.
    expect(rows()).toEqual([]);
    await act(async () => vi.advanceTimersToNextFrame());
    expect(rows()).toEqual(['one']);
    await act(async () => vi.advanceTimersByTime(1999));
    expect(lists()).toEqual(['/a', '/a']);
    await act(async () => vi.advanceTimersByTime(1));
    expect(lists()).toEqual(['/a', '/a', '/a']);
    pending[2].resolve([dir('/a/one'), dir('/a/two')]);
    await answered();
    await act(async () => vi.advanceTimersToNextFrame());
    expect(rows()).toEqual(['one', 'two']);
    // F5 does not wait.
    await act(async () => host.querySelector('.pane-list')!.dispatchEvent(new KeyboardEvent('keydown', { key: 'F5', bubbles: true })));
    expect(lists()).toEqual(['/a', '/a', '/a', '/a']);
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

// @vitest-environment jsdom
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { answers, calls, deferred, frameworkModule, reset, settle } from './fake-framework';

vi.mock('@framework', () => frameworkModule);

// The emulator is the terminal library's; here a recorder stands in for it.
const written: string[] = [];
vi.mock('../src/components/terminal/emulator', () => ({
  createTerminal: () => ({
    term: { options: {}, open() {}, dispose() {}, clear() {}, write: (data: string) => written.push(data) },
    fit: { fit() {} },
  }),
  installTerminalKeys: () => {},
}));

const { InstanceConsole } = await import('../src/screens/instance/InstanceConsole');
const { BackupList } = await import('../src/screens/instance/BackupList');
const { appState, resetState } = await import('../src/state/store');


let root: Root;
let host: HTMLDivElement;

beforeEach(() => {
  reset();
  resetState();
  written.length = 0;
  host = document.createElement('div');
  document.body.append(host);
  root = createRoot(host);
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
  vi.useRealTimers();
});

type Handler = (message: unknown) => void;
const channelOf = (call: { args: unknown }) => (call.args as { channel: { onmessage: Handler } }).channel.onmessage;
const opens = () => calls.filter((c) => c.cmd === 'console_open');

describe('the instance console', () => {
  const instance = { id: 'i1', status: 'running', kind: 'game' };

  it('stays closed when a server accepts and closes at once, whichever comes first, and stops after four retries', async () => {
    vi.useFakeTimers();
    answers.set('socket_close', () => null);
    const pending: ReturnType<typeof deferred<string>>[] = [];
    answers.set('console_open', () => {
      const answer = deferred<string>();
      pending.push(answer);
      return answer.promise;
    });
    act(() => root.render(<InstanceConsole instance={instance} active />));
    await act(async () => vi.advanceTimersByTime(0));
    for (let attempt = 0; attempt < 5; attempt++) {
      expect(opens()).toHaveLength(attempt + 1);
      // The server accepts and closes at once: the close overtakes the opener's answer, or follows it.
      await act(async () => {
        if (attempt % 2 === 0) channelOf(opens()[attempt])({ closed: true });
        pending[attempt].resolve(`s${attempt}`);
        await settle();
        if (attempt % 2 === 1) channelOf(opens()[attempt])({ closed: true });
      });
      expect(host.querySelector('.console-status span')?.textContent).toBe('Die Verbindung zur Konsole ist getrennt.');
      expect((host.querySelector('.console-command input') as HTMLInputElement).disabled).toBe(true);
      await act(async () => vi.advanceTimersByTime(1500 * (attempt + 1)));
    }
    await act(async () => vi.advanceTimersByTime(60_000));
    expect(opens()).toHaveLength(5);
  });

  it('a socket that showed output starts the retries afresh: each close waits 1.5 s again', async () => {
    vi.useFakeTimers();
    answers.set('console_open', () => `s${opens().length}`);
    act(() => root.render(<InstanceConsole instance={instance} active />));
    for (let round = 1; round <= 3; round++) {
      await act(async () => {
        vi.advanceTimersByTime(round === 1 ? 0 : 1500);
        await settle();
      });
      expect(opens()).toHaveLength(round);
      act(() => {
        channelOf(opens()[round - 1])({ text: '{"line": "up"}' });
        channelOf(opens()[round - 1])({ closed: true });
      });
    }
  });

  it('writes frames in their colours and a refused command as a red line', async () => {
    vi.useFakeTimers();
    answers.set('console_open', () => 's1');
    answers.set('socket_send', () => Promise.reject({ code: 'command_too_long' }));
    act(() => root.render(<InstanceConsole instance={instance} active />));
    await act(async () => {
      vi.advanceTimersByTime(0);
      await settle();
    });
    const channel = channelOf(opens()[0]);
    act(() => {
      channel({ text: '{"line": "Done\\r\\n", "stream": "stderr"}' });
      channel({ text: 'hello' });
      channel({ text: '{"line": null}' });
      vi.advanceTimersByTime(0);
    });
    const input = host.querySelector('.console-command input') as HTMLInputElement;
    const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
    await act(async () => {
      setValue.call(input, '  say hi  ');
      input.dispatchEvent(new Event('input', { bubbles: true }));
    });
    await act(async () => {
      host.querySelector('form')!.dispatchEvent(new Event('submit', { bubbles: true, cancelable: true }));
      await settle();
      vi.advanceTimersByTime(0);
    });
    expect(calls.find((c) => c.cmd === 'socket_send')?.args).toEqual({ id: 's1', text: 'say hi' });
    // Frames of one turn are written at once, each as one line.
    expect(written).toEqual(['\x1b[31mDone\x1b[0m\r\n\r\n', '\x1b[31mDer Befehl ist zu lang (höchstens 2048 Zeichen).\x1b[0m\r\n']);
  });
});

describe('the backup list', () => {
  it('keeps each row busy until its own action ends', async () => {
    const restores = new Map<string, ReturnType<typeof deferred>>();
    answers.set('api_request', (args) => {
      const { method, path } = args as { method: string; path: string };
      if (method === 'GET')
        return ['a', 'b'].map((id) => ({ id, name: `Backup ${id}`, status: 'completed', created_at: '2026-01-01T00:00:00Z' }));
      const answer = deferred();
      restores.set(path, answer);
      return answer.promise;
    });
    act(() => root.render(<BackupList id="i1" active />));
    await act(settle);
    const restore = async (row: string) => {
      const button = host.querySelector(`[data-backup="${row}"] button[aria-label="Wiederherstellen"]`) as HTMLButtonElement;
      await act(async () => {
        button.click();
        await settle();
      });
      await act(async () => {
        appState().confirm!.resolve(true);
        await settle();
      });
    };
    await restore('a');
    await restore('b');
    const buttons = (row: string) => host.querySelectorAll(`[data-backup="${row}"] button`).length;
    expect([buttons('a'), buttons('b')]).toEqual([0, 0]);
    await act(async () => {
      restores.get('/instances/i1/backups/a/restore')!.resolve({});
      await settle();
    });
    expect([buttons('a'), buttons('b')]).toEqual([3, 0]);
    expect((host.querySelector('.panel-toolbar button') as HTMLButtonElement).disabled).toBe(true);
    await act(async () => {
      restores.get('/instances/i1/backups/b/restore')!.resolve({});
      await settle();
    });
    expect([buttons('a'), buttons('b')]).toEqual([3, 3]);
  });
});

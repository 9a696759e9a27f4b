import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ChannelMessage } from '../src/api/types';
import { deferred, frameworkModule } from './fake-framework';

vi.mock('@framework', () => frameworkModule);
const { ShellSession, afterNextFrame, pasteLineCount, snippetKeys, FRAME_FALLBACK } = await import(
  '../src/components/terminal/session'
);
const { chipForKey, withConsoleAdded, withConsoleClosed, firstConsoles } = await import('../src/components/terminal/ConsolePanel');

type State = { kind: string; code?: number | null; error?: unknown };

function harness() {
  const opened = deferred<string>();
  let handler: (m: ChannelMessage) => void = () => {};
  const log: string[] = [];
  const pendingDraws: Array<() => void> = [];
  const frames: Array<() => void> = [];
  const states: State[] = [];
  const writes: Array<() => void> = [];
  const calls = {
    open: vi.fn((_t, cols: number, rows: number, h: (m: ChannelMessage) => void) => {
      handler = h;
      log.push(`open ${cols}x${rows}`);
      return opened.promise;
    }),
    write: vi.fn((id: string, data: string) => {
      log.push(`write ${id} ${JSON.stringify(data)}`);
      return new Promise<void>((resolve) => writes.push(resolve));
    }),
    resize: vi.fn(async (id: string, c: number, r: number) => void log.push(`resize ${id} ${c}x${r}`)),
    ack: vi.fn(async (id: string, n: number) => void log.push(`ack ${id} ${n}`)),
    close: vi.fn(async (id: string) => void log.push(`close ${id}`)),
  };
  const screen = {
    write: (_b: Uint8Array, processed: () => void) => pendingDraws.push(processed),
    nextFrame: (drawn: () => void) => {
      frames.push(drawn);
      return () => frames.splice(frames.indexOf(drawn) >>> 0, 1);
    },
    size: () => ({ cols: 80, rows: 24 }),
    fit: () => {},
    focus: () => {},
  };
  const session = new ShellSession({ type: 'host', id: 'h' }, screen, calls, (s) => states.push(s as State));
  const send = (m: ChannelMessage) => handler(m);
  const drawAll = () => pendingDraws.splice(0).forEach((d) => d());
  const frame = () => frames.splice(0).forEach((f) => f());
  const answerWrite = () => writes.shift()?.();
  return { session, opened, send, drawAll, frame, answerWrite, frames, log, states };
}

const settle = async () => {
  for (let i = 0; i < 5; i++) await Promise.resolve();
};

describe('ShellSession', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('acknowledges 200000 processed bytes at once, more than a window per frame with the next frame, 1000 bytes 60 ms later', async () => {
    const h = harness();
    h.session.connect();
    h.opened.resolve('t1');
    await settle();
    expect(h.states.map((s) => s.kind)).toEqual(['connecting', 'open']);
    h.send({ bytes: new Uint8Array(200000) });
    expect(h.log).not.toContain('ack t1 200000');
    h.drawAll();
    expect(h.log).toContain('ack t1 200000');
    h.send({ bytes: new Uint8Array(900000) });
    h.drawAll();
    expect(h.log).not.toContain('ack t1 900000');
    h.frame();
    expect(h.log).toContain('ack t1 900000');
    h.send({ bytes: new Uint8Array(600) });
    h.send({ bytes: new Uint8Array(400) });
    h.drawAll();
    vi.advanceTimersByTime(59);
    expect(h.log.filter((l) => l.startsWith('ack'))).toEqual(['ack t1 200000', 'ack t1 900000']);
    vi.advanceTimersByTime(1);
    expect(h.log.filter((l) => l.startsWith('ack'))).toEqual(['ack t1 200000', 'ack t1 900000', 'ack t1 1000']);
  });

  it('sends keys typed while a term_write is on its way after its answer, in order and together', async () => {
    const h = harness();
    h.session.connect();
    h.opened.resolve('t1');
    await settle();
    for (const key of ['e', 'c', 'h', 'o']) h.session.send(key);
    expect(h.log.filter((l) => l.startsWith('write'))).toEqual(['write t1 "e"']);
    h.answerWrite();
    await settle();
    h.session.send(' 1');
    expect(h.log.filter((l) => l.startsWith('write'))).toEqual(['write t1 "e"', 'write t1 "cho"']);
    h.answerWrite();
    await settle();
    expect(h.log.filter((l) => l.startsWith('write'))).toEqual(['write t1 "e"', 'write t1 "cho"', 'write t1 " 1"']);
  });

  it('acknowledges bytes drawn before the id was known once term_open answers, then resizes', async () => {
    const h = harness();
    h.session.connect();
    h.send({ bytes: new Uint8Array(10) });
    h.drawAll();
    vi.advanceTimersByTime(100);
    h.opened.resolve('t1');
    await settle();
    expect(h.log).toEqual(['open 80x24', 'ack t1 10', 'resize t1 80x24']);
  });

  it('an exit that comes before the term_open answer keeps the terminal ended, never open', async () => {
    const h = harness();
    h.session.connect();
    h.send({ json: { exit: 3 } });
    h.opened.resolve('t1');
    await settle();
    expect(h.states).toEqual([{ kind: 'connecting' }, { kind: 'ended', code: 3 }]);
    expect(h.session.open).toBe(false);
    h.session.send('ls\r');
    expect(h.log).toEqual(['open 80x24', 'close t1']);
  });

  it.each([
    [{ exit: 0 }, 0],
    [{ exit: null }, null],
    [{}, null],
  ])('the exit message %j ends with code %s', async (json, code) => {
    const h = harness();
    h.session.connect();
    h.opened.resolve('t1');
    await settle();
    h.send({ json });
    expect(h.states.at(-1)).toEqual({ kind: 'ended', code });
    h.session.send('x');
    expect(h.log.some((l) => l.startsWith('write'))).toBe(false);
  });

  it('a late term_open answer after dispose is closed at once and old messages are dropped', async () => {
    const h = harness();
    h.session.connect();
    h.session.dispose();
    h.send({ json: { exit: 1 } });
    h.opened.resolve('t9');
    await settle();
    expect(h.states).toEqual([{ kind: 'connecting' }]);
    expect(h.log).toEqual(['open 80x24', 'close t9']);
  });

  it('a failed term_open becomes the failed state', async () => {
    const h = harness();
    h.session.connect();
    h.opened.reject({ code: 'cancelled' });
    await settle();
    expect(h.states.at(-1)).toEqual({ kind: 'failed', error: { code: 'cancelled' } });
  });
});

describe('afterNextFrame', () => {
  // A page that draws every 16 ms.
  beforeEach(() => {
    vi.useFakeTimers();
    vi.stubGlobal('requestAnimationFrame', (f: () => void) => setTimeout(f, 16));
    vi.stubGlobal('cancelAnimationFrame', (id: ReturnType<typeof setTimeout>) => clearTimeout(id));
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  it('calls back once with the next frame', () => {
    const drawn = vi.fn();
    afterNextFrame(drawn);
    vi.advanceTimersByTime(20);
    expect(drawn).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(FRAME_FALLBACK);
    expect(drawn).toHaveBeenCalledTimes(1);
  });

  it('calls back after the fall-back delay when the page draws no frame, and not when cancelled', () => {
    vi.stubGlobal('requestAnimationFrame', () => 0);
    vi.stubGlobal('cancelAnimationFrame', () => {});
    const drawn = vi.fn();
    afterNextFrame(drawn);
    afterNextFrame(drawn)();
    vi.advanceTimersByTime(FRAME_FALLBACK - 1);
    expect(drawn).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(drawn).toHaveBeenCalledTimes(1);
  });
});

describe('paste and snippets', () => {
  it.each([
    ['ls -l\n', 1],
    ['a\nb\nc', 3],
    ['a\nb\nc\n\n  ', 3],
    ['', 1],
  ])('%j counts %i lines', (text, n) => expect(pasteLineCount(text)).toBe(n));

  it('a snippet of two CR LF lines is sent as typed lines, each followed by CR', () => {
    expect(snippetKeys('apt update\r\napt upgrade')).toBe('apt update\rapt upgrade\r');
    expect(snippetKeys('a\nb')).toBe('a\rb\r');
  });
});

describe('console chips by keyboard', () => {
  it.each([
    ['ArrowRight', 2, 3],
    ['ArrowRight', 3, 1],
    ['ArrowLeft', 1, 3],
    ['ArrowLeft', 3, 2],
    ['Home', 3, 1],
    ['End', 1, 3],
    ['a', 1, null],
  ])('%s from console %s goes to %s', (key, from, to) => {
    expect(chipForKey([1, 2, 3], from, key)).toBe(to);
  });
});

describe('console numbers', () => {
  it('closing the only console opens number 2', () => {
    expect(withConsoleClosed(firstConsoles, 1)).toEqual({ numbers: [2], active: 2, next: 3 });
  });
  it('closing the active console 3 of 1, 2, 3 makes 2 active and the next new one is 4', () => {
    const three = withConsoleAdded(withConsoleAdded(firstConsoles));
    expect(three).toEqual({ numbers: [1, 2, 3], active: 3, next: 4 });
    const closed = withConsoleClosed(three, 3);
    expect(closed).toEqual({ numbers: [1, 2], active: 2, next: 4 });
    expect(withConsoleAdded(closed).active).toBe(4);
  });
});

describe('automation', () => {
  it.each([
    [false, 'undefined'],
    [true, 'function'],
  ])('with navigator.webdriver %s the page lines function is %s', async (webdriver, kind) => {
    vi.resetModules();
    vi.stubGlobal('navigator', { webdriver });
    delete (window as { __terminalLines?: unknown }).__terminalLines;
    await import('../src/components/terminal/automation');
    expect(typeof (window as { __terminalLines?: unknown }).__terminalLines).toBe(kind);
    vi.unstubAllGlobals();
  });
});

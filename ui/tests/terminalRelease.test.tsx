// @vitest-environment jsdom
// A closed console gives back its terminal: the shell is closed, the emulator disposed and its WebGL context lost at
// once instead of waiting for the garbage collector, and nothing is left that keeps them.
import v8 from 'node:v8';
import vm from 'node:vm';
import { act, createElement } from 'react';
import { createRoot } from 'react-dom/client';
import { describe, expect, it, vi } from 'vitest';
import { answers, calls, frameworkModule, settle } from './fake-framework';

vi.mock('@framework', () => frameworkModule);
// jsdom draws nothing; the emulator only asks for a canvas to measure colours.
HTMLCanvasElement.prototype.getContext = () => null;
window.matchMedia ??= () => ({ matches: false, addEventListener() {}, removeEventListener() {}, addListener() {}, removeListener() {} }) as unknown as MediaQueryList;

v8.setFlagsFromString('--expose-gc');
const collectGarbage = vm.runInNewContext('gc') as () => void;

const disposed: unknown[] = [];
const made: WeakRef<object>[] = [];
vi.mock('../src/components/terminal/emulator', async (actual) => {
  const real = await actual<typeof import('../src/components/terminal/emulator')>();
  return {
    ...real,
    createTerminal: (fontSize: number) => {
      const emulator = real.createTerminal(fontSize);
      made.push(new WeakRef(emulator.term));
      return emulator;
    },
    disposeTerminal: (term: Parameters<typeof real.disposeTerminal>[0]) => {
      disposed.push(term);
      real.disposeTerminal(term);
    },
  };
});

const { createTerminal, disposeTerminal } = await import('../src/components/terminal/emulator');
const { TerminalView } = await import('../src/components/terminal/TerminalView');
const { TextContext, textsDe } = await import('../src/texts');

describe('a closed console', () => {
  it('stops its blinking, loses the WebGL context of its renderer and empties its canvas', () => {
    const { term } = createTerminal(14);
    const host = document.createElement('div');
    term.open(host);
    const loseContext = vi.fn();
    const canvas = document.createElement('canvas');
    canvas.width = 800;
    canvas.height = 600;
    const context = { getExtension: (name: string) => (name === 'WEBGL_lose_context' ? { loseContext } : null) };
    canvas.getContext = ((kind: string) => (kind === 'webgl2' ? context : null)) as typeof canvas.getContext;
    term.element!.append(canvas);

    disposeTerminal(term);
    expect(term.options.cursorBlink).toBe(false);
    expect(loseContext).toHaveBeenCalledOnce();
    expect([canvas.width, canvas.height]).toEqual([0, 0]);
    expect(term.element?.isConnected ?? false).toBe(false);
  });

  // An open console in a root of its own; the function it answers closes it.
  async function openConsole() {
    answers.set('term_open', () => 't1');
    answers.set('term_resize', () => null);
    answers.set('term_ack', () => null);
    answers.set('term_close', () => null);
    const box = document.createElement('div');
    document.body.append(box);
    const root = createRoot(box);
    const view = createElement(TerminalView, { target: { type: 'host', id: 'h' }, label: 'h', active: true, onBusy: () => {} });
    await act(async () => root.render(createElement(TextContext.Provider, { value: { t: textsDe, lang: 'de' } }, view)));
    await act(async () => {
      await settle();
      await new Promise((r) => setTimeout(r, 5));
      await settle();
    });
    expect(box.querySelector('.terminal-view')?.getAttribute('data-terminal')).toBe('open');
    expect(box.querySelector('.xterm')).not.toBeNull();
    return async () => {
      await act(async () => root.unmount());
      box.remove();
    };
  }

  it('closes its shell and disposes its terminal when the view goes', async () => {
    disposed.length = 0;
    const close = await openConsole();
    await close();
    expect(disposed).toHaveLength(1);
    expect(calls.filter((c) => c.cmd === 'term_close').map((c) => c.args)).toEqual([{ id: 't1' }]);
  });

  // Nothing is drawn after the close here, as in a window left alone once a tab was closed.
  it('leaves nothing that keeps its terminal once the view is gone', async () => {
    disposed.length = 0;
    const close = await openConsole();
    await close();
    expect(disposed).toHaveLength(1);
    disposed.length = 0;
    // The recorded calls hold the shell's channel; a real bridge lets it go when the shell ends.
    calls.length = 0;
    frameworkModule.invoke.mockClear();
    await new Promise((r) => setTimeout(r, 0));
    collectGarbage();
    expect(made.filter((ref) => ref.deref() !== undefined)).toHaveLength(0);
  });
});

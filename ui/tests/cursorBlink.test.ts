// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { frameworkModule } from './fake-framework';

vi.mock('@framework', () => frameworkModule);
// jsdom draws nothing; the emulator only asks for a canvas to measure colours.
HTMLCanvasElement.prototype.getContext = () => null;
const { createTerminal, CURSOR_BLINK_MS } = await import('../src/components/terminal/emulator');

describe('the cursor', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('blinks after a key or output for a while, then stays lit; a console without input never blinks', async () => {
    const { term } = createTerminal(14);
    expect(term.options.cursorBlink).toBe(true);
    vi.advanceTimersByTime(CURSOR_BLINK_MS);
    expect(term.options.cursorBlink).toBe(false);

    term.input('x', true);
    expect(term.options.cursorBlink).toBe(true);
    vi.advanceTimersByTime(CURSOR_BLINK_MS - 1);
    expect(term.options.cursorBlink).toBe(true);
    vi.advanceTimersByTime(1);
    expect(term.options.cursorBlink).toBe(false);

    term.write('output');
    await vi.advanceTimersByTimeAsync(1);
    expect(term.options.cursorBlink).toBe(true);

    term.options.disableStdin = true;
    term.options.cursorBlink = false;
    term.write('more');
    await vi.advanceTimersByTimeAsync(1);
    expect(term.options.cursorBlink).toBe(false);
    term.dispose();
    expect(vi.getTimerCount()).toBe(0);
  });
});

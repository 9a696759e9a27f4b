// @vitest-environment jsdom
import { act, createElement } from 'react';
import { createRoot } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred, frameworkModule } from './fake-framework';

vi.mock('@framework', () => frameworkModule);
const { usePolling } = await import('../src/state/polling');
type Polling = ReturnType<typeof usePolling<number>>;


let seen: Polling;
function Probe(props: { loader: () => Promise<number>; dep: unknown; every?: number; active?: boolean }) {
  seen = usePolling(props.loader, [props.dep], { every: props.every, active: props.active });
  return null;
}

let root: ReturnType<typeof createRoot>;
const render = (props: Parameters<typeof Probe>[0]) => act(() => root.render(createElement(Probe, props)));
const hidden = (value: boolean) => Object.defineProperty(document, 'hidden', { configurable: true, get: () => value });

beforeEach(() => {
  vi.useFakeTimers();
  root = createRoot(document.createElement('div'));
  hidden(false);
});
afterEach(async () => {
  await act(() => root.unmount());
  vi.useRealTimers();
});

describe('usePolling', () => {
  it('loads at once and every period, skipping ticks while the window is hidden', async () => {
    let n = 0;
    const loader = vi.fn(async () => ++n);
    await render({ loader, dep: 'a', every: 3000 });
    expect(seen.data).toBe(1);
    hidden(true);
    await act(() => vi.advanceTimersByTimeAsync(3000));
    expect(loader).toHaveBeenCalledTimes(1);
    hidden(false);
    await act(() => vi.advanceTimersByTimeAsync(3000));
    expect(seen).toMatchObject({ data: 2, error: null, loading: false });
  });

  it('a failure keeps the old data; only the latest run counts', async () => {
    const first = deferred<number>();
    const second = deferred<number>();
    const answers = [() => first.promise, () => second.promise, () => Promise.reject({ code: 'timeout' })];
    const loader = () => answers.shift()!();
    await render({ loader, dep: 'a' });
    await act(async () => seen.reload());
    await act(async () => second.resolve(2));
    await act(async () => first.resolve(1));
    expect(seen.data).toBe(2);
    await act(async () => seen.reload());
    expect(seen).toMatchObject({ data: 2, error: { code: 'timeout' }, loading: false });
  });

  it('runs again when a dependency changes, and not while inactive', async () => {
    const loader = vi.fn(async () => 7);
    await render({ loader, dep: 'a', every: 1000, active: false });
    await act(() => vi.advanceTimersByTimeAsync(5000));
    expect(loader).not.toHaveBeenCalled();
    await render({ loader, dep: 'a', every: 1000 });
    await render({ loader, dep: 'b', every: 1000 });
    expect(loader).toHaveBeenCalledTimes(2);
    expect(seen.data).toBe(7);
  });

  it.each([
    ['once', undefined],
    ['periodic', 1000],
  ])('a %s load still on its way when the screen is left is dropped', async (_kind, every) => {
    const slow = deferred<number>();
    await render({ loader: () => slow.promise, dep: 'a', every });
    await render({ loader: () => slow.promise, dep: 'a', every, active: false });
    await act(async () => slow.resolve(3));
    expect(seen.data).toBeUndefined();
  });

  it('a period change makes the run on its way stale', async () => {
    const slow = deferred<number>();
    const answers = [slow.promise, Promise.resolve(5)];
    const loader = () => answers.shift()!;
    await render({ loader, dep: 'a', every: 1000 });
    await render({ loader, dep: 'a', every: 2000 });
    await act(async () => slow.resolve(1));
    expect(seen.data).toBe(5);
  });
});

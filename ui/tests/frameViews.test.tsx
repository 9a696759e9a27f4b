// @vitest-environment jsdom
// The frame's fixed views: a start draws only the first one; each other mounts when first shown and then stays.
import { act, createElement } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { frameworkModule, reset, settle } from './fake-framework';

vi.mock('@framework', () => frameworkModule);
const { resetState, setState } = await import('../src/state/store');
const { TextContext, textsDe } = await import('../src/texts');
const { AppFrame } = await import('../src/frame/AppFrame');
const { activate } = await import('../src/state/tabs');
// The tools view's chunk is loaded here, outside the test's time limit: on a busy machine its first transform alone
// can take longer than that.
await import('../src/screens/connections');

let root: Root;
let box: HTMLDivElement;

beforeEach(async () => {
  reset();
  resetState();
  setState({ ready: true });
  box = document.createElement('div');
  document.body.append(box);
  root = createRoot(box);
  await act(async () =>
    root.render(createElement(TextContext.Provider, { value: { t: textsDe, lang: 'de' } }, createElement(AppFrame))),
  );
  await act(settle);
});
afterEach(async () => {
  await act(async () => root.unmount());
  box.remove();
});

// Which of the panes (home, tools, settings) hold a drawn view.
const mounted = () => [...box.querySelectorAll('.view-area > .view-pane')].map((pane) => pane.childElementCount > 0);

describe('the fixed views', () => {
  it('mount when first shown and stay mounted', async () => {
    expect(mounted()).toEqual([true, false, false]);
    await act(async () => {
      activate('tools');
      await import('../src/screens/connections');
      await settle();
    });
    await act(async () => activate('home'));
    expect(mounted()).toEqual([true, true, false]);
    expect(box.querySelector('.tools-screen')).not.toBeNull();
    await act(async () => activate('settings'));
    expect(mounted()).toEqual([true, true, true]);
  });
});

// @vitest-environment jsdom
// The screens' safety nets: a failing view, the prompt without fields, copying, the toast layer, the memory meter,
// and a machine's screen closed early.
import { act, createElement, type ReactElement } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { answers, calls, deferred, frameworkModule, reset, settle } from './fake-framework';

vi.mock('@framework', () => frameworkModule);
// The VNC library arrives when the test lets it.
const library = deferred<void>();
vi.mock('@novnc/novnc', async () => {
  await library.promise;
  return { default: class {} };
});

const { appState, resetState, setState } = await import('../src/state/store');
const { TextContext, textsDe, textsEn } = await import('../src/texts');
const { ViewBoundary } = await import('../src/components/ViewBoundary');
const { InteractiveDialog } = await import('../src/frame/PromptDialogs');
const { ToastStack } = await import('../src/components/ToastStack');
const { copyText, showToast } = await import('../src/state/actions');
const { InstanceUsage } = await import('../src/screens/instance/InstanceUsage');
const { VncScreen } = await import('../src/screens/instance/VncScreen');
const { tabBusy } = await import('../src/state/tabs');
const { FormDialog } = await import('../src/components/Dialog');

// jsdom has neither modal dialogs nor popovers; these stand-ins record what the components ask for.
const shown: string[] = [];
HTMLDialogElement.prototype.showModal = function () {
  this.setAttribute('open', '');
};
HTMLDialogElement.prototype.close = function () {
  this.removeAttribute('open');
};
HTMLElement.prototype.showPopover = function () {
  shown.push('show');
};
HTMLElement.prototype.hidePopover = function () {};

let root: Root;
let box: HTMLDivElement;
const english = { t: textsEn, lang: 'en' as const };
const german = { t: textsDe, lang: 'de' as const };

async function show(element: ReactElement, texts: { t: typeof textsDe; lang: 'de' | 'en' } = german) {
  await act(async () => root.render(createElement(TextContext.Provider, { value: texts }, element)));
}
const text = (css: string) => [...box.querySelectorAll(css)].map((e) => e.textContent);

beforeEach(() => {
  reset();
  resetState();
  shown.length = 0;
  box = document.createElement('div');
  document.body.append(box);
  root = createRoot(box);
});
afterEach(async () => {
  await act(async () => root.unmount());
  box.remove();
});

describe('a view that throws while drawing', () => {
  it.each([
    [german, 'Diese Ansicht konnte nicht gezeigt werden.', 'Neu laden'],
    [english, 'This view could not be shown.', 'Reload'],
  ])('shows its sentence and a reload that draws it afresh (%#)', async (texts, sentence, reload) => {
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    let fail = true;
    const Fragile = () => {
      if (fail) throw new Error('broken');
      return createElement('p', { className: 'drawn' }, 'fine');
    };
    await show(createElement('main', null, createElement(ViewBoundary, null, createElement(Fragile)), createElement('aside', null, 'beside')), texts);
    expect(text('.view-failure .empty-text')).toEqual([sentence]);
    expect(text('aside')).toEqual(['beside']);
    expect(logged.mock.calls.some((c) => String(c[0]).includes('view failed'))).toBe(true);
    fail = false;
    const button = [...box.querySelectorAll('button')].find((b) => b.textContent === reload)!;
    await act(async () => button.click());
    expect(text('.drawn')).toEqual(['fine']);
    logged.mockRestore();
  });
});

describe('a form dialog whose call runs', () => {
  it.each([
    [false, 1],
    [true, 0],
  ])('busy %s: cancel, the close button and Escape close it %s times', async (busy, closes) => {
    const onClose = vi.fn();
    await show(createElement(FormDialog, { title: 'Import', action: 'Import', busy, onClose, onSubmit: () => {} }));
    const buttons = [...box.querySelectorAll('button')];
    const cancel = buttons.find((b) => b.textContent === 'Abbrechen')!;
    const cross = buttons.find((b) => b.getAttribute('aria-label') === 'Schließen')!;
    expect([cancel.disabled, cross.disabled]).toEqual([busy, busy]);
    await act(async () => box.querySelector('dialog')!.dispatchEvent(new Event('cancel', { cancelable: true })));
    expect(onClose).toHaveBeenCalledTimes(closes);
  });
});

describe('a keyboard-interactive prompt', () => {
  it.each([
    [[], 'BUTTON'],
    [[{ label: 'Code', echo: true }], 'INPUT'],
  ])('with fields %j starts with the focus on %s, so that Enter answers "connect"', async (fields, tag) => {
    const request = { kind: 'interactive' as const, id: 'p1', user: 'root', host: 'srv', title: 'Check', text: 'Go on?', fields };
    await show(createElement(InteractiveDialog, { request }));
    const focused = document.activeElement as HTMLElement;
    expect(focused.tagName).toBe(tag);
    if (tag === 'BUTTON') expect([focused.textContent, (focused as HTMLButtonElement).type]).toEqual(['Verbinden', 'submit']);
  });
});

describe('copying', () => {
  it.each([
    ['taken', () => null, ['Kopiert', false]],
    ['refused', () => Promise.reject({ code: 'io', message: 'no clipboard' }), ['Die Datei ist nicht zugänglich. no clipboard', true]],
  ])('a clipboard that %s shows the matching toast', async (_what, answer, toast) => {
    setState({ settings: { ...appState().settings, language: 'de' } });
    answers.set('plugin:clipboard-manager|write_text', answer);
    await copyText('x');
    expect(appState().toasts.map((t) => [t.text, t.bad])).toEqual([toast]);
  });
});

describe('the toast stack', () => {
  it('comes to the top for every new toast, also when four are already shown', async () => {
    vi.useFakeTimers();
    try {
      await show(createElement(ToastStack));
      for (let i = 0; i < 6; i++) await act(async () => showToast(`t${i}`));
      expect(appState().toasts).toHaveLength(4);
      expect(shown).toHaveLength(6);
    } finally {
      vi.clearAllTimers();
      vi.useRealTimers();
    }
  });
});

describe('the usage meters', () => {
  it.each([
    [{ ram_mb: 4096 }, ['CPU', 'Arbeitsspeicher', 'Speicherplatz']],
    [{ ram_mb: 0, effective_ram_mb: 0 }, ['CPU', 'Speicherplatz']],
    [{}, ['CPU', 'Speicherplatz']],
  ])('an instance with %j shows the meters %j', async (limits, meters) => {
    answers.set('api_request', () => []);
    const instance = { id: 'i1', cpu_percent: 100, disk_mb: 1024, usage: { cpu_percent: 5, ram_mb: 100, disk_mb: 10 }, ...limits };
    await show(createElement(InstanceUsage, { instance, active: true }));
    expect([...box.querySelectorAll('[role=meter]')].map((m) => m.getAttribute('aria-label'))).toEqual(meters);
  });
});

describe('a machine screen', () => {
  it('closed while its library loads opens no socket and leaves no busy mark', async () => {
    await show(createElement(VncScreen, { machineId: 'kvm-1', tabKey: 'machine:kvm-1', active: true }));
    const connect = [...box.querySelectorAll('button')].find((b) => b.textContent?.includes('Bildschirm verbinden'))!;
    await act(async () => connect.click());
    await act(async () => root.unmount());
    library.resolve();
    await settle();
    expect(calls.filter((c) => c.cmd === 'vnc_open')).toEqual([]);
    expect(Object.keys(tabBusy)).toEqual([]);
    root = createRoot(box);
  });
});

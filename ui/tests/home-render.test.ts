// @vitest-environment jsdom
import { createElement } from 'react';
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { answers, calls, deferred, frameworkModule, reset, settle } from './fake-framework';

vi.mock('@framework', () => frameworkModule);
const { appState, resetState, setState } = await import('../src/state/store');
const { TextContext, textsDe } = await import('../src/texts');
const { LineChart, Meter } = await import('../src/components/display');
const { InstanceCard, VoiceCard } = await import('../src/components/serviceCards');
const { HomeScreen } = await import('../src/screens/home/HomeScreen');


let root: Root;
let box: HTMLDivElement;

async function show(element: ReturnType<typeof createElement>) {
  await act(async () => root.render(createElement(TextContext.Provider, { value: { t: textsDe, lang: 'de' } }, element)));
}
const text = (css: string) => [...box.querySelectorAll(css)].map((e) => e.textContent);

beforeEach(() => {
  reset();
  resetState();
  setState({ settings: { ...appState().settings, language: 'de' } });
  box = document.createElement('div');
  document.body.append(box);
  root = createRoot(box);
});
afterEach(async () => {
  await act(async () => root.unmount());
  box.remove();
});

describe('display pieces', () => {
  it('a meter names itself and reports the rounded share; a chart of one point shows no chart', async () => {
    await show(
      createElement('div', null, [
        createElement(Meter, { key: 'm', label: 'RAM', value: 1, max: 3, text: '1 / 3' }),
        createElement(LineChart, {
          key: 'c',
          title: 'CPU',
          points: [{ at: 0, v: 5 }],
          format: (v: number) => `${v} %`,
          formatTime: () => '12:00',
        }),
      ]),
    );
    const meter = box.querySelector('[role=meter]')!;
    expect([meter.getAttribute('aria-label'), meter.getAttribute('aria-valuenow')]).toEqual(['RAM', '33']);
    expect(text('.chart-empty')).toEqual(['Noch keine Messwerte.']);
    expect(text('.chart-head .tnum')).toEqual(['5 %']);
    expect(box.querySelector('svg path.chart-line')).toBeNull();
  });

  it('cards show a menu only with the power right; a voice server always has one', async () => {
    const shared = { id: 'i', name: 'friends', status: 'offline', my_rights: ['console'], egg: { name: 'Valheim' } };
    await show(
      createElement('div', null, [
        createElement(InstanceCard, { key: 'a', instance: shared }),
        createElement(InstanceCard, { key: 'b', instance: { ...shared, id: 'j', name: 'own', my_rights: undefined } }),
        createElement(VoiceCard, { key: 'c', server: { id: 't', name: 'clan', status: 'online', port: 9987 } }),
      ]),
    );
    expect(box.querySelectorAll('article')).toHaveLength(3);
    const menus = [...box.querySelectorAll('article')].map((a) => !!a.querySelector('button[aria-label=Mehr]'));
    expect(menus).toEqual([false, true, true]);
    expect(text('.service-line')).toEqual(['Valheim', 'Valheim', '9987']);
  });
});

describe('welcome', () => {
  it('waits while the login window is open and cancels without a toast', async () => {
    const login = deferred();
    answers.set('login_open', () => login.promise);
    answers.set('login_cancel', () => {
      login.reject({ code: 'cancelled' });
      return null;
    });
    await show(createElement(HomeScreen));
    const buttons = () => [...box.querySelectorAll('.welcome-actions button')] as HTMLButtonElement[];
    expect(buttons().map((b) => [b.textContent, b.disabled])).toEqual([
      ['Anmelden', false],
      ['Neue Verbindung', false],
    ]);
    await act(async () => buttons()[0].click());
    expect(buttons().map((b) => [b.textContent, b.disabled])).toEqual([
      ['Anmeldefenster ist offen …', true],
      ['Abbrechen', false],
    ]);
    expect(calls[0]).toMatchObject({ cmd: 'login_open', args: { language: 'de' } });
    await act(async () => {
      buttons()[1].click();
      await settle();
    });
    expect(buttons().map((b) => b.textContent)).toEqual(['Anmelden', 'Neue Verbindung']);
    expect(appState().toasts).toEqual([]);
  });

  it('"New connection" opens the host editor with the defaults', async () => {
    await show(createElement(HomeScreen));
    await act(async () => (box.querySelectorAll('.welcome-actions button')[1] as HTMLButtonElement).click());
    expect(appState().editing).toMatchObject({ id: '', protocol: 'ssh', port: 22, user: 'root' });
  });
});

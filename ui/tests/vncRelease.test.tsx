// @vitest-environment jsdom
// A machine's screen gives back what its client held once it is closed: the channel reaches the client no more and
// the client's canvases (its hidden one too) drop their pixels, however the screen ended.
import { act, createElement } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { answers, frameworkModule, reset, settle } from './fake-framework';

vi.mock('@framework', () => frameworkModule);

// The client draws into a canvas of its target and ends when told or when its socket closes.
interface FakeSocket {
  onclose: ((e: unknown) => void) | null;
  onmessage: ((e: unknown) => void) | null;
  close(): void;
}
const clients: FakeClient[] = [];
class FakeClient extends EventTarget {
  canvas = document.createElement('canvas');
  // The library's display keeps a hidden canvas of the remote screen's size.
  _display = { _backbuffer: document.createElement('canvas') };
  received = 0;
  constructor(
    target: HTMLElement,
    readonly socket: FakeSocket,
  ) {
    super();
    for (const c of [this.canvas, this._display._backbuffer]) {
      c.width = 1920;
      c.height = 1200;
    }
    target.append(this.canvas);
    socket.onmessage = () => void (this.received += 1);
    socket.onclose = () => this.ended();
    clients.push(this);
    setTimeout(() => this.dispatchEvent(new Event('connect')), 0);
  }
  focus() {}
  disconnect() {
    this.socket.close();
  }
  private ended() {
    this.canvas.remove();
    this.dispatchEvent(new Event('disconnect'));
  }
}
vi.mock('@novnc/novnc', () => ({ default: FakeClient }));

const { TextContext, textsDe } = await import('../src/texts');
const { VncScreen } = await import('../src/screens/instance/VncScreen');

let root: Root;
let box: HTMLDivElement;
let channel: (m: unknown) => void;

beforeEach(() => {
  reset();
  clients.length = 0;
  answers.set('vnc_open', (args) => {
    channel = (args as { channel: { onmessage: (m: unknown) => void } }).channel.onmessage;
    return { id: 's1', password: null };
  });
  answers.set('socket_close', () => null);
  box = document.createElement('div');
  document.body.append(box);
  root = createRoot(box);
});
afterEach(() => box.remove());

async function openScreen(): Promise<FakeClient> {
  const element = createElement(VncScreen, { machineId: 'kvm-1', tabKey: 'machine:kvm-1', active: true });
  await act(async () => root.render(createElement(TextContext.Provider, { value: { t: textsDe, lang: 'de' } }, element)));
  const connect = [...box.querySelectorAll('button')].find((b) => b.textContent?.includes('Bildschirm verbinden'))!;
  await act(async () => connect.click());
  await act(async () => {
    await settle();
    await new Promise((r) => setTimeout(r, 5));
  });
  expect(box.querySelector('.vnc-toolbar')).not.toBeNull();
  return clients[0];
}

describe('a closed machine screen', () => {
  it.each([
    ['the tab closed', async () => act(async () => root.unmount())],
    ['"Trennen" pressed', async () => {
      const leave = [...box.querySelectorAll('.vnc-toolbar button')].at(-1) as HTMLButtonElement;
      await act(async () => leave.click());
    }],
    ['the remote end gone', async () => act(async () => channel({ closed: true }))],
  ])('releases its client after %s', async (_, close) => {
    const client = await openScreen();
    channel(new Uint8Array([1, 2, 3]));
    expect(client.received).toBe(1);
    const canvas = client.canvas;
    await close();
    for (const c of [canvas, client._display._backbuffer]) expect([c.width, c.height]).toEqual([0, 0]);
    expect(client.socket.onmessage).toBeNull();
    expect(client.socket.onclose).toBeNull();
    channel(new Uint8Array([4]));
    expect(client.received).toBe(1);
  });
});

// The page-side script interface of the desktop framework: invoke, Channel and listen.
import { FRAME_BYTES, FrameDecoder } from './frames';

type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

export type InvokeArgs = Record<string, unknown> | ArrayBuffer | Uint8Array;
export interface InvokeOptions {
  headers?: Record<string, string>;
}

// What the native side injects before any page script runs.
interface NativeBridge {
  key: string;
  origin: string;
}

declare global {
  interface Window {
    __frameworkNative?: NativeBridge;
    __frameworkEmit?: (events: Array<[string, unknown]>) => void;
    __frameworkDragDrop?: (event: DragDropEvent) => void;
    __framework?: FrameworkApi;
    webkit?: { messageHandlers?: Record<string, { postMessage(message: unknown): Promise<unknown> }> };
  }
}

const CHANNEL_PREFIX = '__CHANNEL__:';

function bridge(): NativeBridge {
  const native = window.__frameworkNative;
  if (!native) throw new Error('the framework bridge is not available in this window');
  return native;
}

function isBytes(args: unknown): args is ArrayBuffer | Uint8Array {
  return args instanceof ArrayBuffer || args instanceof Uint8Array;
}

// Calls a command. JSON arguments travel as a script message; a byte body goes as a POST on the app scheme.
export async function invoke<T = unknown>(cmd: string, args: InvokeArgs = {}, options: InvokeOptions = {}): Promise<T> {
  const native = bridge();
  if (isBytes(args)) {
    const headers: Record<string, string> = { ...(options.headers ?? {}), 'x-fw-key': native.key };
    const response = await fetch(`${native.origin}__fw/ipc/${encodeURIComponent(cmd)}`, {
      method: 'POST',
      body: args instanceof Uint8Array ? new Uint8Array(args) : args,
      headers,
    });
    const text = await response.text();
    const value = text === '' ? null : JSON.parse(text);
    if (!response.ok) throw value;
    return value as T;
  }
  const handler = window.webkit?.messageHandlers?.framework;
  if (!handler) throw new Error('the framework bridge is not available in this window');
  // The reply is "ok:" or "err:" followed by JSON text: an answer, or an AppError object or a plain string.
  const reply = String(
    await handler.postMessage({
      cmd,
      args: JSON.stringify(args),
      key: native.key,
      headers: JSON.stringify(options.headers ?? {}),
    }),
  );
  const ok = reply.startsWith('ok:');
  const value = JSON.parse(reply.slice(ok ? 3 : 4));
  if (!ok) throw value;
  return value as T;
}

export type ChannelMessage = ArrayBuffer | Json;

// A data channel: the logic sends ordered JSON and binary messages through it after a command received it.
export class Channel<T = ChannelMessage> {
  readonly id: string = crypto.randomUUID();
  onmessage: (message: T) => void = () => {};
  private readonly done: Promise<void>;

  constructor(onmessage?: (message: T) => void) {
    if (onmessage) this.onmessage = onmessage;
    this.done = this.read();
  }

  toJSON(): string {
    return CHANNEL_PREFIX + this.id;
  }

  // Resolves when the sending side has gone and every message was handed over.
  closed(): Promise<void> {
    return this.done;
  }

  private deliver(message: T): void {
    try {
      this.onmessage(message);
    } catch (error) {
      console.error(error);
    }
  }

  private async read(): Promise<void> {
    const native = bridge();
    const response = await fetch(`${native.origin}__fw/channel/${this.id}`, {
      method: 'POST',
      headers: { 'x-fw-key': native.key },
    });
    if (!response.ok || !response.body) return;
    const reader = response.body.getReader();
    const decoder = new FrameDecoder();
    for (;;) {
      const { done, value } = await reader.read();
      if (done) return;
      for (const frame of decoder.push(value)) {
        this.deliver((frame.kind === FRAME_BYTES ? frame.bytes : JSON.parse(frame.text)) as T);
      }
    }
  }
}

export interface Event<T> {
  event: string;
  id: number;
  payload: T;
}
export type UnlistenFn = () => void;

const listeners = new Map<string, Map<number, (event: Event<unknown>) => void>>();

// The logic hands over the events that came since its last delivery, in the order they were sent.
window.__frameworkEmit = (events: Array<[string, unknown]>) => {
  for (const [event, payload] of events) {
    for (const [id, handler] of [...(listeners.get(event) ?? [])]) {
      try {
        handler({ event, id, payload });
      } catch (error) {
        console.error(error);
      }
    }
  }
};

// Subscribes to a named event of the logic; the answer is the function that ends the subscription.
export async function listen<T>(event: string, handler: (event: Event<T>) => void): Promise<UnlistenFn> {
  const id = await invoke<number>('plugin:event|listen', { event });
  let handlers = listeners.get(event);
  if (!handlers) listeners.set(event, (handlers = new Map()));
  handlers.set(id, handler as (event: Event<unknown>) => void);
  return () => {
    handlers.delete(id);
    void invoke('plugin:event|unlisten', { event, eventId: id }).catch(() => {});
  };
}

// Files dragged from the desktop over the window: local paths and the pointer in CSS pixels of the page.
export interface DragDropEvent {
  type: 'enter' | 'over' | 'drop' | 'leave';
  paths: string[];
  position: { x: number; y: number };
}

const dragDropHandlers = new Set<(event: DragDropEvent) => void>();

window.__frameworkDragDrop = (event: DragDropEvent) => {
  for (const handler of [...dragDropHandlers]) {
    try {
      handler(event);
    } catch (error) {
      console.error(error);
    }
  }
};

// Follows desktop drags over the window; the answer ends it.
export function onDragDrop(handler: (event: DragDropEvent) => void): UnlistenFn {
  dragDropHandlers.add(handler);
  return () => void dragDropHandlers.delete(handler);
}

export interface FrameworkApi {
  invoke: typeof invoke;
  listen: typeof listen;
  Channel: typeof Channel;
  onDragDrop: typeof onDragDrop;
}

export const framework: FrameworkApi = { invoke, listen, Channel, onDragDrop };
window.__framework = framework;

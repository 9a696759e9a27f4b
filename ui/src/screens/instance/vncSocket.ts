// The socket object the VNC client gets in place of a WebSocket: its bytes travel through the logic's socket.
import { commandApi } from '../../api/commands';
import type { ChannelMessage } from '../../api/types';

export interface SocketMessage {
  data: ArrayBuffer;
}

export class VncSocket {
  binaryType = 'arraybuffer';
  protocol = '';
  readyState = 1;
  onopen: ((e?: unknown) => void) | null = null;
  onmessage: ((e: SocketMessage) => void) | null = null;
  onclose: ((e: { code: number; reason: string }) => void) | null = null;
  onerror: ((e?: unknown) => void) | null = null;
  id = '';
  private sending: Promise<void> = Promise.resolve();

  /** Sends a copy of the bytes once every earlier send has finished; a failed send closes the socket. */
  send(data: ArrayBuffer | ArrayBufferView): void {
    const copy =
      data instanceof ArrayBuffer
        ? new Uint8Array(data.slice(0))
        : new Uint8Array(data.buffer.slice(data.byteOffset, data.byteOffset + data.byteLength));
    this.sending = this.sending.then(async () => {
      // A closed socket drops what is still queued: nothing more goes out after "Trennen".
      if (this.readyState === 3) return;
      try {
        await commandApi.socketSendBinary(this.id, copy);
      } catch {
        this.closed();
      }
    });
  }

  close(): void {
    if (this.readyState !== 1) return;
    this.readyState = 2;
    if (this.id) void commandApi.socketClose(this.id).catch(() => {});
    this.closed();
  }

  closed(): void {
    if (this.readyState === 3) return;
    this.readyState = 3;
    this.onclose?.({ code: 1000, reason: '' });
  }
}

export const SOCKET_CLOSED: unique symbol = Symbol('closed');

/**
 * Hands channel messages to the socket in arrival order: straight through only while nothing waits, else behind
 * the waiting ones; `flush` hands over everything that waited, once the client has set its handler.
 */
export function socketFeeder(socket: VncSocket) {
  const waiting: (ArrayBuffer | typeof SOCKET_CLOSED)[] = [];
  const deliver = (item: ArrayBuffer | typeof SOCKET_CLOSED) => {
    if (item === SOCKET_CLOSED) socket.closed();
    else socket.onmessage?.({ data: item });
  };
  return {
    push(item: ArrayBuffer | typeof SOCKET_CLOSED) {
      const direct = waiting.length === 0 && (item === SOCKET_CLOSED || socket.onmessage !== null);
      if (direct) deliver(item);
      else waiting.push(item);
    },
    flush() {
      for (const item of waiting.splice(0)) deliver(item);
    },
  };
}

/**
 * The channel's messages for the feeder until `cut`. The channel may outlive the screen; its handler is made here, away
 * from the screen's own closures, so that a cut channel holds nothing of the client.
 */
export function channelInput(feeder: ReturnType<typeof socketFeeder>) {
  let to: ReturnType<typeof socketFeeder> | null = feeder;
  return {
    handler(message: ChannelMessage) {
      if (!to) return;
      if ('bytes' in message) {
        const b = message.bytes;
        to.push(b.buffer.slice(b.byteOffset, b.byteOffset + b.byteLength) as ArrayBuffer);
      } else if ((message.json as { closed?: unknown } | null)?.closed === true) {
        to.push(SOCKET_CLOSED);
      }
    },
    cut() {
      to = null;
    },
  };
}

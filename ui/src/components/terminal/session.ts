// One connection attempt after another of a terminal to its remote shell: the generation settles late answers,
// received output is acknowledged in batches after it was drawn, typed keys reach the shell in order, and an exit
// is final for its attempt.
import type { ChannelMessage, Target } from '../../api/types';

export const ACK_AT = 131072;
export const ACK_DELAY = 60;
// At most this much is acknowledged between two frames (the logic's window): a flood then leaves the page idle long
// enough to draw, since otherwise arriving output and parsing always come before drawing.
export const FRAME_BUDGET = 0x100000;
// A page that draws no frames (a hidden window) still goes on, this long after the output was processed.
export const FRAME_FALLBACK = 250;

export type ConnectionState =
  | { kind: 'connecting' }
  | { kind: 'open' }
  | { kind: 'ended'; code: number | null }
  | { kind: 'failed'; error: unknown };

/** What the session needs of the emulator. */
export interface Screen {
  write(bytes: Uint8Array, processed: () => void): void;
  /** Calls back once the page has drawn a frame since; the answer cancels. */
  nextFrame(drawn: () => void): () => void;
  size(): { cols: number; rows: number };
  fit(): void;
  focus(): void;
}

/** The terminal commands of the logic. */
export interface ShellCalls {
  open(target: Target, cols: number, rows: number, handler: (m: ChannelMessage) => void): Promise<string>;
  write(id: string, data: string): Promise<unknown>;
  resize(id: string, cols: number, rows: number): Promise<unknown>;
  ack(id: string, bytes: number): Promise<unknown>;
  close(id: string): Promise<unknown>;
}

const ignore = () => {};

function exitCode(message: unknown): number | null {
  const exit = (message as { exit?: unknown } | null)?.exit;
  return typeof exit === 'number' ? exit : null;
}

export class ShellSession {
  private generation = 0;
  // The generation whose shell has already sent its exit; an answer of "term_open" arriving later adopts nothing.
  private endedGeneration = -1;
  private id: string | null = null;
  private unacked = 0;
  private ackTimer: ReturnType<typeof setTimeout> | null = null;
  private cancelFrame: (() => void) | null = null;
  private sinceFrame = 0; // bytes acknowledged since the last frame
  // Keys typed while a "term_write" is on its way wait for its answer: concurrent calls may reach the shell in any order.
  private typed = '';
  private writing = false;

  constructor(
    private readonly target: Target,
    private readonly screen: Screen,
    private readonly calls: ShellCalls,
    private readonly onState: (state: ConnectionState) => void,
  ) {}

  get open(): boolean {
    return this.id !== null;
  }

  connect(): void {
    const g = ++this.generation;
    this.onState({ kind: 'connecting' });
    this.screen.fit();
    this.unacked = 0;
    this.stopAckTimer();
    this.typed = '';
    const { cols, rows } = this.screen.size();
    this.calls.open(this.target, cols, rows, (message) => this.receive(g, message)).then(
      (id) => this.opened(g, id),
      (error) => {
        if (g === this.generation) this.onState({ kind: 'failed', error });
      },
    );
  }

  send(data: string): void {
    if (this.id === null) return;
    this.typed += data;
    if (!this.writing) this.writeTyped();
  }

  resize(cols: number, rows: number): void {
    if (this.id !== null) this.calls.resize(this.id, cols, rows).catch(ignore);
  }

  /** Ends the session for good: late messages are dropped, a late shell is closed. */
  dispose(): void {
    this.generation += 1;
    this.stopAckTimer();
    if (this.id !== null) this.calls.close(this.id).catch(ignore);
    this.id = null;
  }

  private writeTyped(): void {
    const id = this.id;
    const data = this.typed;
    this.writing = id !== null && data !== '';
    if (id === null || data === '') return;
    this.typed = '';
    this.calls
      .write(id, data)
      .catch(ignore)
      .finally(() => this.writeTyped());
  }

  private receive(g: number, message: ChannelMessage): void {
    if (g !== this.generation) return;
    if ('bytes' in message) {
      const n = message.bytes.length;
      this.screen.write(message.bytes, () => this.processed(g, n));
      return;
    }
    this.id = null;
    this.endedGeneration = g;
    this.stopAckTimer();
    this.onState({ kind: 'ended', code: exitCode(message.json) });
  }

  private processed(g: number, n: number): void {
    if (g !== this.generation) return;
    this.unacked += n;
    if (this.unacked < ACK_AT) {
      if (this.ackTimer === null) this.ackTimer = setTimeout(() => this.acknowledge(), ACK_DELAY);
      return;
    }
    this.cancelFrame ??= this.screen.nextFrame(() => {
      this.cancelFrame = null;
      this.sinceFrame = 0;
      this.acknowledge();
    });
    if (this.sinceFrame + this.unacked <= FRAME_BUDGET) this.acknowledge();
  }

  private opened(g: number, id: string): void {
    if (g !== this.generation || g === this.endedGeneration) {
      this.calls.close(id).catch(ignore);
      return;
    }
    this.id = id;
    this.acknowledge();
    this.onState({ kind: 'open' });
    this.screen.focus();
    const { cols, rows } = this.screen.size();
    this.calls.resize(id, cols, rows).catch(ignore);
  }

  private acknowledge(): void {
    if (this.ackTimer !== null) clearTimeout(this.ackTimer);
    this.ackTimer = null;
    if (this.id === null || this.unacked <= 0) return;
    this.calls.ack(this.id, this.unacked).catch(ignore);
    this.sinceFrame += this.unacked;
    this.unacked = 0;
  }

  private stopAckTimer(): void {
    if (this.ackTimer !== null) clearTimeout(this.ackTimer);
    this.ackTimer = null;
    this.cancelFrame?.();
    this.cancelFrame = null;
    this.sinceFrame = 0;
  }
}

/** Calls drawn after the page's next frame, or after FRAME_FALLBACK ms when it draws none; the answer cancels. */
export function afterNextFrame(drawn: () => void): () => void {
  const cancel = () => {
    cancelAnimationFrame(frame);
    clearTimeout(timer);
  };
  const fire = () => {
    cancel();
    drawn();
  };
  const frame = requestAnimationFrame(fire);
  const timer = setTimeout(fire, FRAME_FALLBACK);
  return cancel;
}

/** Lines of a paste: trailing white space removed, then split at line feeds. */
export function pasteLineCount(text: string): number {
  return text.trimEnd().split('\n').length;
}

/** A snippet as typed keys: CR LF and LF become CR, and a final CR enters the last line. */
export function snippetKeys(command: string): string {
  return `${command.replace(/\r\n/g, '\n').replace(/\n/g, '\r')}\r`;
}

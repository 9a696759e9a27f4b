// A stand-in for the framework's script interface that records every call and answers from a table.
import { vi } from 'vitest';

export interface Call {
  cmd: string;
  args: unknown;
  options?: unknown;
}

export const calls: Call[] = [];
type Responder = (args: unknown) => unknown;
export const answers = new Map<string, Responder>();
export const listeners = new Map<string, (e: { payload: unknown }) => void>();

export function reset(): void {
  calls.length = 0;
  answers.clear();
  listeners.clear();
}

/** A promise with its settle functions, for answers that arrive when the test says so. */
export function deferred<T = unknown>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((a, b) => {
    resolve = a;
    reject = b;
  });
  return { promise, resolve, reject };
}

export const frameworkModule = {
  invoke: vi.fn(async (cmd: string, args: unknown = {}, options?: unknown) => {
    calls.push({ cmd, args, options });
    const answer = answers.get(cmd);
    if (!answer) throw new Error(`no answer for ${cmd}`);
    return answer(args);
  }),
  listen: vi.fn(async (event: string, handler: (e: { payload: unknown }) => void) => {
    listeners.set(event, handler);
    return () => listeners.delete(event);
  }),
  onDragDrop: vi.fn(() => () => {}),
  Channel: class {
    onmessage: (m: unknown) => void;
    constructor(onmessage: (m: unknown) => void) {
      this.onmessage = onmessage;
    }
  },
};

/** Sends an event of the logic to whoever listens. */
export function emit(event: string, payload: unknown): void {
  listeners.get(event)?.({ payload });
}

/** Lets pending promise callbacks run. */
export async function settle(): Promise<void> {
  for (let i = 0; i < 10; i++) await Promise.resolve();
}

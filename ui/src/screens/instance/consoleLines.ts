// The instance console's pure rules: when it may connect, how a frame becomes a line, the command history.

const LIVE = new Set(['running', 'starting', 'stopping', 'installing']);
export const HISTORY_LIMIT = 100;
export const INPUT_LIMIT = 2000;
export const RETRY_LIMIT = 4;
export const RETRY_STEP_MS = 1500;

export function consoleLive(status: unknown): boolean {
  return typeof status === 'string' && LIVE.has(status);
}

const ESC = '\x1b';
const COLOURS: Record<string, string> = { stderr: '31', system: '35' };

export function coloured(line: string, colour: string): string {
  return `${ESC}[${colour}m${line}${ESC}[0m`;
}

/** The line a console frame prints, in its stream's colour; null for a text that is not JSON. */
export function frameLine(text: string): string | null {
  let frame: unknown;
  try {
    frame = JSON.parse(text);
  } catch {
    return null;
  }
  const fields = typeof frame === 'object' && frame !== null ? (frame as { line?: unknown; stream?: unknown }) : {};
  const raw = typeof fields.line === 'string' ? fields.line : '';
  const line = raw.endsWith('\r\n') ? raw.slice(0, -2) : raw.endsWith('\n') ? raw.slice(0, -1) : raw;
  const colour = typeof fields.stream === 'string' ? COLOURS[fields.stream] : undefined;
  return colour ? coloured(line, colour) : line;
}

/** The history after sending a command: newest first, no duplicates, at most 100 entries. */
export function withCommand(history: string[], command: string): string[] {
  return [command, ...history.filter((h) => h !== command)].slice(0, HISTORY_LIMIT);
}

/** The history index after Arrow Up (+1) or Arrow Down (−1), kept within −1 .. length − 1. */
export function movedIndex(index: number, step: 1 | -1, length: number): number {
  return Math.max(-1, Math.min(length - 1, index + step));
}

/** The wait before automatic reconnect number n (1-based). */
export function retryDelay(attempt: number): number {
  return RETRY_STEP_MS * attempt;
}

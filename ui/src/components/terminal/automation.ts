// Under automation only, tests read the active terminal's lines through window.__terminalLines() (the last n with n).
import type { Terminal } from '@xterm/xterm';

declare global {
  interface Window {
    __terminalLines?: (last?: number) => string[];
  }
}

const automated = typeof navigator !== 'undefined' && navigator.webdriver === true;
let shown: Terminal | null = null;

if (automated) window.__terminalLines = (last?: number) => (shown ? terminalLines(shown, last) : []);

export function terminalShown(term: Terminal): void {
  if (automated) shown = term;
}

export function terminalGone(term: Terminal): void {
  if (shown === term) shown = null;
}

/** The lines of the screen and its scrollback (only the last ones when given a count), trailing blanks and empty last lines removed. */
export function terminalLines(term: Terminal, last = Infinity): string[] {
  const buffer = term.buffer.active;
  const text = (i: number) => buffer.getLine(i)?.translateToString(true) ?? '';
  let end = buffer.length;
  while (end > 0 && text(end - 1) === '') end--;
  const lines: string[] = [];
  for (let i = Math.max(0, end - last); i < end; i++) lines.push(text(i));
  return lines;
}

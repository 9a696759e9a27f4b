// Under automation only, tests read the active terminal's lines through window.__terminalLines() (the last n with n).
import type { Terminal } from '@xterm/xterm';
import { terminalLines } from './emulator';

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

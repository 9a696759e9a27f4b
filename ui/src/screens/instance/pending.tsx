// Stand-ins for shared pieces that other screens provide (the terminal factory, the file manager, consoles and
// server tools). Each keeps the interface of the real piece, so that wiring the real one is a change of imports
// only; remove this file once all of them are there.
import { FitAddon } from '@xterm/addon-fit';
import { Terminal } from '@xterm/xterm';
import '@xterm/xterm/css/xterm.css';
import { commandApi } from '../../api/commands';
import type { Target } from '../../api/types';
import { EmptyState } from '../../components/bits';

export function createTerminal(fontSize: number): { term: Terminal; fit: FitAddon } {
  const term = new Terminal({
    fontFamily: "'Geist Mono', Consolas, monospace",
    fontSize,
    lineHeight: 1.25,
    scrollback: 10000,
    allowProposedApi: true,
    theme: { background: '#16110f', foreground: '#ece6e2', red: '#ff6b7d', magenta: '#ff7aa8' },
  });
  const fit = new FitAddon();
  term.loadAddon(fit);
  return { term, fit };
}

/** Of the Ctrl keys only copying a selection is caught here; paste and find are the caller's. */
export function installTerminalKeys(term: Terminal, actions: { paste: () => void; find: () => void }): void {
  term.attachCustomKeyEventHandler((e) => {
    if (e.type !== 'keydown' || !e.ctrlKey || e.altKey) return true;
    const key = e.key.toLowerCase();
    if (key === 'c' && (e.shiftKey || term.hasSelection())) {
      void commandApi.clipboardWrite(term.getSelection());
      term.clearSelection();
      return false;
    }
    if (key === 'v') {
      actions.paste();
      return false;
    }
    if (key === 'f' && e.shiftKey) {
      actions.find();
      return false;
    }
    return true;
  });
}

/** The tabs whose screens are still on their way: the file manager, SSH consoles and server tools. */
export function PendingPanel(_props: { target: Target; label?: string }) {
  return <EmptyState />;
}

// The terminal emulator as every console uses it: colours, font, add-ons, and the keys that never reach the shell.
import { FitAddon } from '@xterm/addon-fit';
import { SearchAddon } from '@xterm/addon-search';
import { WebLinksAddon } from '@xterm/addon-web-links';
import { WebglAddon } from '@xterm/addon-webgl';
import { Terminal, type ITheme } from '@xterm/xterm';
import '@xterm/xterm/css/xterm.css';
import { commandApi } from '../../api/commands';
import { showError } from '../../state/actions';

export const TERMINAL_FONT = "'Geist Mono', 'DejaVu Sans Mono', monospace";

export const TERMINAL_THEME: ITheme = {
  background: '#16110f',
  foreground: '#ece6e2',
  cursor: '#ff4d82',
  cursorAccent: '#16110f',
  selectionBackground: '#5b4a44',
  black: '#2a2320',
  brightBlack: '#8f827c',
  red: '#ff6b7d',
  brightRed: '#ff8a98',
  green: '#6fd49a',
  brightGreen: '#8ee3b1',
  yellow: '#f2c66d',
  brightYellow: '#f7d892',
  blue: '#7aa7ff',
  brightBlue: '#9bbcff',
  magenta: '#ff7aa8',
  brightMagenta: '#ff9cc0',
  cyan: '#6bd3d6',
  brightCyan: '#8fe3e5',
  white: '#ece6e2',
  brightWhite: '#ffffff',
};

export interface Emulator {
  term: Terminal;
  fit: FitAddon;
  search: SearchAddon;
}

/** A terminal with fit, search and web links; links open only with Ctrl held during the click. */
export function createTerminal(fontSize: number): Emulator {
  const term = new Terminal({
    theme: TERMINAL_THEME,
    fontFamily: TERMINAL_FONT,
    fontSize,
    lineHeight: 1.25,
    scrollback: 10000,
    cursorBlink: true,
    allowProposedApi: true,
  });
  const fit = new FitAddon();
  const search = new SearchAddon();
  term.loadAddon(fit);
  term.loadAddon(search);
  term.loadAddon(
    new WebLinksAddon((event, uri) => {
      if (event.ctrlKey) commandApi.openExternal(uri).catch(showError);
    }),
  );
  blinkWhileActive(term);
  return { term, fit, search };
}

// As the desktop's own terminals do, the cursor blinks for a while after the last key or output, then stays lit: each
// blink repaints the terminal, which an idle window should not pay for (without a graphics card, a good part of a core).
export const CURSOR_BLINK_MS = 10_000;

function blinkWhileActive(term: Terminal): void {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const wake = () => {
    // A console that takes no input never blinks.
    if (term.options.disableStdin) return;
    if (!term.options.cursorBlink) term.options.cursorBlink = true;
    clearTimeout(timer);
    timer = setTimeout(() => {
      term.options.cursorBlink = false;
    }, CURSOR_BLINK_MS);
  };
  term.onData(wake);
  term.onWriteParsed(wake);
  // Add-ons are disposed with the terminal: the timer goes with it.
  term.loadAddon({ activate: wake, dispose: () => clearTimeout(timer) });
}

/** After the terminal opened: the WebGL renderer when the page can give it a context, else the default one stays. */
export function tryWebgl(term: Terminal): void {
  try {
    const webgl = new WebglAddon();
    // A page has only a few contexts; a lost one falls back to the default renderer.
    webgl.onContextLoss(() => webgl.dispose());
    term.loadAddon(webgl);
  } catch {
    // No WebGL here (no GPU, or no context left).
  }
}

/**
 * Disposes the terminal and hands its WebGL context back at once: the renderer leaves the context to the garbage
 * collector, which may keep a closed console's drawing buffers and glyph textures for good on an idle page. The
 * blinking stops first: the WebGL renderer does not dispose its blink timer, whose interval would keep the terminal
 * and its shell for good.
 */
export function disposeTerminal(term: Terminal): void {
  const canvases = [...(term.element?.querySelectorAll('canvas') ?? [])];
  term.options.cursorBlink = false;
  term.dispose();
  for (const canvas of canvases) {
    const context = canvas.getContext('webgl2');
    context?.getExtension('WEBGL_lose_context')?.loseContext();
    canvas.width = 0;
    canvas.height = 0;
  }
}

export interface TerminalKeyActions {
  copy: () => void;
  paste: () => void;
  find: () => void;
}

/**
 * Copy, paste and find on Ctrl (never with Alt, so AltGr reaches the shell). Ctrl+Tab and Ctrl+K stay the window's
 * (the tab cycle and the search field); every other key is the shell's, Ctrl+W included.
 */
export function installTerminalKeys(term: Terminal, actions: TerminalKeyActions): void {
  term.attachCustomKeyEventHandler((e) => {
    if (!e.ctrlKey || e.altKey) return true;
    const key = e.key.toLowerCase();
    if (key === 'tab' || key === 'k') return false;
    if (e.type !== 'keydown') return true;
    let action: (() => void) | null = null;
    if (key === 'c' && (e.shiftKey || term.hasSelection())) action = actions.copy;
    else if (key === 'v') action = actions.paste;
    else if (key === 'f' && e.shiftKey) action = actions.find;
    if (!action) return true;
    e.preventDefault();
    action();
    return false;
  });
}

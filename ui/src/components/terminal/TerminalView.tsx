// One terminal bound to one remote shell: drawing, keys, paste, find, snippets and the connection's state.
import { LoaderCircle, Search, X, Zap } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { commandApi, isAppError } from '../../api/commands';
import type { Target } from '../../api/types';
import { confirmAction, showError } from '../../state/actions';
import { activate } from '../../state/tabs';
import { appState, useAppState } from '../../state/store';
import { currentTexts, useTexts } from '../../texts';
import { errorSentence } from '../../errors';
import { MenuButton, type MenuEntry } from '../ContextMenu';
import { terminalGone, terminalShown } from './automation';
import type { Emulator } from './emulator';
import { afterNextFrame, pasteLineCount, ShellSession, snippetKeys, type ConnectionState, type ShellCalls } from './session';
import './terminal.css';

export const RESIZE_DELAY = 80;

const shellCalls: ShellCalls = {
  open: commandApi.termOpen,
  write: commandApi.termWrite,
  resize: commandApi.termResize,
  ack: commandApi.termAck,
  close: commandApi.termClose,
};

export interface TerminalViewProps {
  target: Target;
  label: string;
  /** The console is the visible one of a visible panel. */
  active: boolean;
  onBusy: (open: boolean) => void;
}

function copySelection(emulator: Emulator): void {
  const text = emulator.term.getSelection();
  if (text) void commandApi.clipboardWrite(text).catch(showError);
  emulator.term.clearSelection();
}

async function pasteClipboard(emulator: Emulator): Promise<void> {
  const text = await commandApi.clipboardRead();
  if (!text) return;
  const lines = pasteLineCount(text);
  if (lines > 1 && !emulator.term.modes.bracketedPasteMode) {
    const t = currentTexts();
    if (!(await confirmAction(t.pasteMultiline(lines), t.paste))) return;
  }
  emulator.term.paste(text);
  emulator.term.focus();
}

function fitWhenShown(host: HTMLElement | null, emulator: Emulator | null): void {
  if (!host || !emulator || host.clientWidth === 0 || host.clientHeight === 0) return;
  try {
    emulator.fit.fit();
  } catch {
    // A terminal being disposed has nothing to fit.
  }
}

function StatusBar({ state, onReconnect }: { state: ConnectionState; onReconnect: () => void }) {
  const { t, lang } = useTexts();
  if (state.kind !== 'ended' && state.kind !== 'failed') return null;
  let text: string;
  if (state.kind === 'ended') text = t.ended(state.code);
  else if (isAppError(state.error) && state.error.code === 'cancelled') text = t.ended(null);
  else text = errorSentence(state.error, lang);
  return (
    <div className="terminal-status" role="status">
      <span className="selectable">{text}</span>
      <button type="button" className="btn btn-primary" onClick={onReconnect} autoFocus>
        {t.reconnect}
      </button>
    </div>
  );
}

function FindBar(props: { emulator: Emulator; text: string; onText: (text: string) => void; onClose: () => void }) {
  const { t } = useTexts();
  const { search, term } = props.emulator;
  return (
    <div className="terminal-find">
      <input
        className="terminal-find-input"
        autoFocus
        spellCheck={false}
        placeholder={t.findInTerminal}
        aria-label={t.findInTerminal}
        value={props.text}
        onChange={(e) => {
          props.onText(e.target.value);
          term.clearSelection();
          if (e.target.value) search.findPrevious(e.target.value);
          else search.clearDecorations();
        }}
        onKeyDown={(e) => {
          if (e.key === 'Enter') {
            e.preventDefault();
            if (props.text) search.findPrevious(props.text);
          } else if (e.key === 'Escape') {
            e.preventDefault();
            e.stopPropagation();
            props.onClose();
          }
        }}
      />
      <button type="button" className="terminal-tool" title={t.close} aria-label={t.close} onClick={props.onClose}>
        <X size={15} />
      </button>
    </div>
  );
}

export function TerminalView(props: TerminalViewProps) {
  const { t } = useTexts();
  const host = useRef<HTMLDivElement>(null);
  const emulator = useRef<Emulator | null>(null);
  const [made, setMade] = useState<Emulator | null>(null);
  const session = useRef<ShellSession | null>(null);
  const [state, setConnection] = useState<ConnectionState>({ kind: 'connecting' });
  const [find, setFind] = useState<string | null>(null);
  const onBusy = useRef(props.onBusy);
  onBusy.current = props.onBusy;
  const snippets = useAppState((s) => s.snippets);
  const fontSize = useAppState((s) => s.settings.fontSize);
  const targetText = JSON.stringify(props.target);

  // The emulator's code comes with the first console; until it is there the view shows its connecting line.
  useEffect(() => {
    const begin = ({ createTerminal, disposeTerminal, installTerminalKeys, tryWebgl }: typeof import('./emulator')) => {
      const element = host.current!;
      const target = JSON.parse(targetText);
      const em = createTerminal(appState().settings.fontSize);
      const { term } = em;
      term.open(element);
      tryWebgl(term);
      emulator.current = em;
      let open = false;
      const shell = new ShellSession(
        target,
        {
          write: (bytes, processed) => term.write(bytes, processed),
          nextFrame: afterNextFrame,
          size: () => ({ cols: term.cols, rows: term.rows }),
          fit: () => fitWhenShown(element, em),
          focus: () => term.focus(),
        },
        shellCalls,
        (next) => {
          setConnection(next);
          if ((next.kind === 'open') !== open) {
            open = next.kind === 'open';
            onBusy.current(open);
          }
        },
      );
      session.current = shell;
      term.onData((data) => shell.send(data));
      term.onBinary((data) => shell.send(data));
      let resizeTimer: ReturnType<typeof setTimeout> | undefined;
      term.onResize(({ cols, rows }) => {
        clearTimeout(resizeTimer);
        resizeTimer = setTimeout(() => shell.resize(cols, rows), RESIZE_DELAY);
      });
      term.onSelectionChange(() => {
        if (appState().settings.copyOnSelect && term.hasSelection()) void commandApi.clipboardWrite(term.getSelection()).catch(showError);
      });
      installTerminalKeys(term, {
        copy: () => copySelection(em),
        paste: () => void pasteClipboard(em),
        find: () => setFind(''),
      });
      const observer = new ResizeObserver(() => fitWhenShown(element, em));
      observer.observe(element);
      const start = setTimeout(() => shell.connect(), 0);
      setMade(em);
      return () => {
        clearTimeout(start);
        clearTimeout(resizeTimer);
        observer.disconnect();
        shell.dispose();
        if (open) onBusy.current(false);
        terminalGone(term);
        disposeTerminal(term);
        emulator.current = null;
        session.current = null;
        // No state is set here: React keeps an update of a view that is going until its next drawing, and with it this
        // terminal and its shell. The effects below act only on the emulator that is still current.
      };
    };
    let gone = false;
    let stop: (() => void) | undefined;
    import('./emulator').then((code) => {
      if (!gone) stop = begin(code);
    }, showError);
    return () => {
      gone = true;
      stop?.();
    };
  }, [targetText]);

  useEffect(() => {
    if (!props.active || !made || made !== emulator.current) return;
    fitWhenShown(host.current, made);
    made.term.focus();
    terminalShown(made.term);
  }, [props.active, made]);

  useEffect(() => {
    if (!made || made !== emulator.current || made.term.options.fontSize === fontSize) return;
    made.term.options.fontSize = fontSize;
    fitWhenShown(host.current, made);
  }, [fontSize, made]);

  const runSnippet = (command: string) => {
    session.current?.send(snippetKeys(command));
    emulator.current?.term.focus();
  };
  const snippetItems: MenuEntry[] = [
    ...(snippets.length === 0
      ? [{ label: t.noSnippets, disabled: true, onClick: () => {} }]
      : snippets.map((s) => ({ label: s.name, onClick: () => runSnippet(s.command) }))),
    null,
    { label: t.manageSnippets, onClick: () => activate('tools') },
  ];

  const closeFind = () => {
    setFind(null);
    emulator.current?.search.clearDecorations();
    emulator.current?.term.focus();
  };

  return (
    <div className="terminal-view" data-terminal={state.kind}>
      <div
        ref={host}
        className="terminal-host"
        onContextMenu={(e) => {
          e.preventDefault();
          const em = emulator.current;
          if (!em) return;
          if (em.term.hasSelection()) copySelection(em);
          else void pasteClipboard(em);
        }}
      />
      <div className="terminal-tools">
        <MenuButton className="terminal-tool" label={t.snippets} icon={<Zap size={15} />} items={snippetItems} />
        <button
          type="button"
          className="terminal-tool"
          title={t.findInTerminal}
          aria-label={t.findInTerminal}
          aria-pressed={find !== null}
          onClick={() => (find === null ? setFind('') : closeFind())}
        >
          <Search size={15} />
        </button>
      </div>
      {find !== null && emulator.current && (
        <FindBar emulator={emulator.current} text={find} onText={setFind} onClose={closeFind} />
      )}
      {state.kind === 'connecting' && (
        <div className="terminal-connecting">
          <LoaderCircle size={18} className="spin" aria-hidden="true" />
          <span>{t.connecting(props.label)}</span>
        </div>
      )}
      <StatusBar state={state} onReconnect={() => session.current?.connect()} />
    </div>
  );
}

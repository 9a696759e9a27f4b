// The live console of a game server or bot: read-only output, one command line, automatic reconnects.
import { LoaderCircle } from 'lucide-react';
import { useCallback, useEffect, useRef, useState, type FormEvent, type KeyboardEvent } from 'react';
import { commandApi } from '../../api/commands';
import type { ChannelMessage } from '../../api/types';
import { errorSentence } from '../../errors';
import { appState, type ApiRecord } from '../../state/store';
import { showError } from '../../state/actions';
import { useTexts } from '../../texts';
import { consoleLive, coloured, frameLine, INPUT_LIMIT, movedIndex, retryDelay, RETRY_LIMIT, withCommand } from './consoleLines';
import type { Emulator } from '../../components/terminal/emulator';

type ConsoleState = 'connecting' | 'open' | 'closed';

// Lays the emulator out to its area, unless the area is hidden.
function fitShown(emulator: Emulator | null, area: HTMLElement | null): void {
  if (emulator && area && area.offsetParent !== null) emulator.fit.fit();
}

export function InstanceConsole({ instance, active }: { instance: ApiRecord; active: boolean }) {
  const { t, lang } = useTexts();
  const id = String(instance.id);
  const live = consoleLive(instance.status);
  const game = instance.kind === 'game';

  const [state, setConsoleState] = useState<ConsoleState>('connecting');
  const [error, setError] = useState<unknown>(null);
  const [input, setInput] = useState('');
  const [history, setHistory] = useState<string[]>([]);
  const [index, setIndex] = useState(-1);

  const area = useRef<HTMLDivElement>(null);
  const emulator = useRef<Emulator | null>(null);
  const [made, setMade] = useState(false);
  const socket = useRef<string | null>(null);
  const generation = useRef(0);
  const retries = useRef(0);
  const retryTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const langRef = useRef(lang);
  langRef.current = lang;
  // Lines wait here for one write per turn of the event loop: a flood of frames costs one emulator write, not thousands.
  // Before the emulator's code has come they wait for it.
  const waiting = useRef<string[]>([]);
  const writeTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const writeWaiting = useCallback(() => {
    writeTimer.current = undefined;
    const term = emulator.current?.term;
    if (!term || waiting.current.length === 0) return;
    term.write(waiting.current.splice(0).join('\r\n') + '\r\n');
  }, []);
  const writeLine = useCallback((line: string) => {
    waiting.current.push(line);
    if (writeTimer.current === undefined) writeTimer.current = setTimeout(writeWaiting, 0);
  }, [writeWaiting]);

  const connect = useCallback(() => {
    const mine = ++generation.current;
    clearTimeout(retryTimer.current);
    if (socket.current) void commandApi.socketClose(socket.current).catch(() => {});
    socket.current = null;
    setConsoleState('connecting');
    setError(null);
    // A close that comes before the opener's answer is remembered, so the answer never reopens a dead socket.
    let closedEarly = false;
    // The retries start afresh only once the socket has shown output: a server that accepts and closes at once,
    // whichever of the answer and the close comes first, ends the retries after four attempts.
    let alive = false;
    const onMessage = (message: ChannelMessage) => {
      if (mine !== generation.current || !('json' in message)) return;
      const json = message.json as { closed?: unknown; text?: unknown } | null;
      if (json?.closed === true) {
        closedEarly = true;
        socket.current = null;
        setConsoleState('closed');
        if (retries.current < RETRY_LIMIT) {
          retries.current += 1;
          retryTimer.current = setTimeout(() => {
            if (mine === generation.current) connect();
          }, retryDelay(retries.current));
        }
      } else if (typeof json?.text === 'string') {
        if (!alive) retries.current = 0;
        alive = true;
        const line = frameLine(json.text);
        if (line !== null) writeLine(line);
      }
    };
    commandApi.consoleOpen(id, onMessage).then(
      (socketId) => {
        if (mine !== generation.current) {
          void commandApi.socketClose(socketId).catch(() => {});
          return;
        }
        if (closedEarly) return;
        socket.current = socketId;
        setConsoleState('open');
      },
      (failure) => {
        if (mine !== generation.current) return;
        setConsoleState('closed');
        setError(failure);
      },
    );
  }, [id, writeLine]);

  // The emulator lives as long as the panel shows this instance; its code comes with the first console.
  useEffect(() => {
    let gone = false;
    let observer: ResizeObserver | undefined;
    import('../../components/terminal/emulator').then(({ createTerminal, installTerminalKeys }) => {
      if (gone) return;
      const em = createTerminal(appState().settings.fontSize);
      em.term.options.disableStdin = true;
      em.term.options.cursorBlink = false;
      em.term.options.convertEol = true;
      em.term.options.cursorInactiveStyle = 'none';
      em.term.open(area.current!);
      // Of the Ctrl keys only copying a selection works here: the console takes no typed input.
      installTerminalKeys(em.term, {
        copy: () => {
          void commandApi.clipboardWrite(em.term.getSelection()).catch(showError);
          em.term.clearSelection();
        },
        paste: () => {},
        find: () => {},
      });
      emulator.current = em;
      observer = new ResizeObserver(() => fitShown(em, area.current));
      observer.observe(area.current!);
      writeWaiting();
      setMade(true);
    }, showError);
    return () => {
      gone = true;
      generation.current += 1;
      clearTimeout(retryTimer.current);
      clearTimeout(writeTimer.current);
      writeTimer.current = undefined;
      waiting.current = [];
      observer?.disconnect();
      if (socket.current) void commandApi.socketClose(socket.current).catch(() => {});
      socket.current = null;
      retries.current = 0;
      emulator.current?.term.dispose();
      emulator.current = null;
      setMade(false);
    };
  }, [id, writeWaiting]);

  // Connects after the current drawing whenever the server turns live.
  useEffect(() => {
    if (!live) return;
    const timer = setTimeout(connect, 0);
    return () => clearTimeout(timer);
  }, [live, connect]);

  useEffect(() => {
    if (active && made) fitShown(emulator.current, area.current);
  }, [active, state, made]);

  const canType = game && state === 'open';

  const submit = (e: FormEvent) => {
    e.preventDefault();
    const command = input.trim();
    const target = socket.current;
    if (!command || !target) return;
    setHistory((h) => withCommand(h, command));
    setIndex(-1);
    setInput('');
    commandApi.socketSend(target, command).catch((failure) => {
      writeLine(coloured(errorSentence(failure, langRef.current), '31'));
    });
  };

  const browse = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key !== 'ArrowUp' && e.key !== 'ArrowDown') return;
    e.preventDefault();
    const next = movedIndex(index, e.key === 'ArrowUp' ? 1 : -1, history.length);
    setIndex(next);
    setInput(next < 0 ? '' : history[next]);
  };

  return (
    <div className="instance-console">
      <div className="console-output">
        <div className="console-terminal" ref={area} data-terminal />
        {!live && <div className="console-offline">{t.consoleOffline}</div>}
        {live && state === 'connecting' && (
          <div className="console-pill text-label" role="status">
            <LoaderCircle size={13} className="spin" aria-hidden="true" />
            {t.consoleConnecting}
          </div>
        )}
      </div>
      {live && state === 'closed' && (
        <div className="console-status" role="status">
          <span>{error ? errorSentence(error, lang) : t.consoleClosed}</span>
          <button type="button" className="btn btn-secondary" onClick={connect}>
            {t.reconnect}
          </button>
        </div>
      )}
      <form className="console-command" onSubmit={submit}>
        <span className="console-prompt mono" aria-hidden="true">
          ›
        </span>
        <input
          className="input mono"
          aria-label={t.consoleInput}
          placeholder={game ? t.consoleInput : t.consoleReadOnly}
          disabled={!canType}
          spellCheck={false}
          autoComplete="off"
          maxLength={INPUT_LIMIT}
          value={input}
          onChange={(e) => setInput(e.target.value)}
          onKeyDown={browse}
        />
        <button type="submit" className="btn btn-primary" disabled={!canType || input.trim() === ''}>
          {t.send}
        </button>
        <button type="button" className="btn btn-secondary" onClick={() => emulator.current?.term.clear()}>
          {t.clear}
        </button>
      </form>
    </div>
  );
}

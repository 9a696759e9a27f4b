// The machine's graphical screen: the VNC client library over the logic's socket, with a small toolbar.
import type RFB from '@novnc/novnc';
import { Keyboard, LogOut, Maximize, Monitor, ClipboardType } from 'lucide-react';
import { useCallback, useEffect, useRef, useState } from 'react';
import { commandApi } from '../../api/commands';
import { EmptyState, ErrorBanner, Spinner } from '../../components/bits';
import { confirmAction } from '../../state/actions';
import { tabBusy } from '../../state/tabs';
import { useTexts } from '../../texts';
import { ASK_FROM, characterCount, lineCount, typeText } from './screenKeys';
import { channelInput, socketFeeder, VncSocket } from './vncSocket';

type ScreenState = { kind: 'idle' | 'connecting' | 'open' | 'ended' } | { kind: 'failed'; error: unknown };

const UNAVAILABLE = { code: 'kvm_console_unavailable' };
export function VncScreen({ machineId, tabKey, active }: { machineId: string; tabKey: string; active: boolean }) {
  const { t } = useTexts();
  const [state, setScreen] = useState<ScreenState>({ kind: 'idle' });
  const area = useRef<HTMLDivElement>(null);
  const frame = useRef<HTMLDivElement>(null);
  const generation = useRef(0);
  const client = useRef<RFB | null>(null);
  const release = useRef<(() => void) | null>(null);

  const disconnectScreen = useCallback(() => {
    generation.current += 1;
    const c = client.current;
    client.current = null;
    c?.disconnect();
    release.current?.();
    release.current = null;
  }, []);

  const connectScreen = useCallback(async () => {
    disconnectScreen();
    const mine = generation.current;
    const current = () => mine === generation.current;
    setScreen({ kind: 'connecting' });
    try {
      const { default: Client } = await import('@novnc/novnc');
      // Closed (or reconnected) while the library loaded: no socket is opened for it.
      if (!current()) return;
      const socket = new VncSocket();
      const feeder = socketFeeder(socket);
      const input = channelInput(feeder);
      let canvases: HTMLCanvasElement[] = [];
      // The client's canvases are each as large as the remote screen: they give their pixels back at once.
      release.current = () => {
        input.cut();
        socket.onmessage = socket.onclose = socket.onopen = socket.onerror = null;
        for (const canvas of canvases) {
          canvas.width = 0;
          canvas.height = 0;
        }
      };
      const opened = await commandApi.vncOpen(machineId, input.handler);
      socket.id = opened.id;
      if (!current() || !area.current) {
        void commandApi.socketClose(opened.id).catch(() => {});
        return;
      }
      // A socket that closed before the client exists would only give the library's own error.
      if (socket.readyState === 3) {
        setScreen({ kind: 'failed', error: UNAVAILABLE });
        return;
      }
      const rfb = new Client(area.current, socket, { credentials: { password: opened.password ?? '' }, shared: true });
      // Its display draws into a hidden canvas of the same size first, which no query of the page finds.
      const hidden = (rfb as unknown as { _display?: { _backbuffer?: unknown } })._display?._backbuffer;
      canvases = [...area.current.querySelectorAll('canvas')];
      if (hidden instanceof HTMLCanvasElement) canvases.push(hidden);
      rfb.scaleViewport = true;
      rfb.background = '#16110f';
      client.current = rfb;
      let connected = false;
      rfb.addEventListener('connect', () => {
        connected = true;
        if (!current()) return;
        setScreen({ kind: 'open' });
        rfb.focus();
      });
      rfb.addEventListener('disconnect', () => {
        if (!current()) return;
        client.current = null;
        release.current?.();
        release.current = null;
        setScreen(connected ? { kind: 'ended' } : { kind: 'failed', error: UNAVAILABLE });
      });
      setTimeout(feeder.flush, 0);
    } catch (error) {
      if (current()) setScreen({ kind: 'failed', error });
    }
  }, [machineId, disconnectScreen]);

  useEffect(() => disconnectScreen, [disconnectScreen]);

  const open = state.kind === 'open';
  useEffect(() => {
    tabBusy[`${tabKey}#screen`] = open ? 1 : 0;
  }, [open, tabKey]);
  useEffect(() => () => void delete tabBusy[`${tabKey}#screen`], [tabKey]);

  useEffect(() => {
    if (active && open) client.current?.focus();
  }, [active, open]);

  const typeClipboard = async () => {
    const text = await commandApi.clipboardRead();
    const c = client.current;
    if (text && c) {
      const ask = characterCount(text) >= ASK_FROM;
      if (!ask || (await confirmAction(t.pasteMultiline(lineCount(text)), t.paste))) {
        // The client may have gone while the question was open.
        if (client.current === c) typeText(c, text);
      }
    }
    client.current?.focus();
  };

  const fullscreen = () => {
    if (document.fullscreenElement) void document.exitFullscreen().catch(() => {});
    else void frame.current?.requestFullscreen().catch(() => {});
  };

  return (
    <div className="vnc-screen" ref={frame}>
      {state.kind === 'failed' && <ErrorBanner error={state.error} />}
      {open && (
        <div className="vnc-toolbar">
          <button type="button" className="btn btn-ghost" onClick={() => client.current?.sendCtrlAltDel()}>
            <Keyboard size={14} />
            {t.sendCad}
          </button>
          <button type="button" className="btn btn-ghost" onClick={() => void typeClipboard()}>
            <ClipboardType size={14} />
            {t.typeClipboard}
          </button>
          <button type="button" className="btn btn-ghost" onClick={fullscreen}>
            <Maximize size={14} />
            {t.fullscreen}
          </button>
          <span className="chip-gap" />
          <button
            type="button"
            className="btn btn-ghost"
            onClick={() => {
              disconnectScreen();
              setScreen({ kind: 'ended' });
            }}
          >
            <LogOut size={14} />
            {t.disconnect}
          </button>
        </div>
      )}
      <div className="vnc-area">
        <div className="vnc-canvas" ref={area} />
        {!open && (
          <div className="vnc-layer">
            <EmptyState
              icon={state.kind === 'connecting' ? <Spinner size={28} /> : <Monitor size={32} />}
              action={
                state.kind !== 'connecting' && (
                  <button type="button" className="btn btn-primary" onClick={() => void connectScreen()}>
                    {state.kind === 'idle' ? t.screenConnect : t.reconnect}
                  </button>
                )
              }
            >
              {state.kind === 'connecting' ? t.screenConnecting : state.kind === 'ended' ? t.screenEnded : t.screenLead}
            </EmptyState>
          </div>
        )}
      </div>
    </div>
  );
}

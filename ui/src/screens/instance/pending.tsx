// Stand-ins for shared pieces that other screens provide (display components, the terminal factory, the file
// manager, consoles and server tools). Each keeps the interface of the real piece, so that wiring the real one
// is a change of imports only; remove this file once all of them are there.
import { FitAddon } from '@xterm/addon-fit';
import { Terminal } from '@xterm/xterm';
import '@xterm/xterm/css/xterm.css';
import { useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { commandApi } from '../../api/commands';
import type { Target } from '../../api/types';
import { EmptyState } from '../../components/bits';
import { classNames } from '../../components/classNames';
import type { ApiRecord } from '../../state/store';
import { useTexts, type TextKey } from '../../texts';
import type { Point } from './usagePoints';

export function hasRight(instance: ApiRecord, right: string): boolean {
  const rights = instance.my_rights;
  return !Array.isArray(rights) || rights.includes(right);
}

const STATUS: Record<string, [TextKey, string]> = {
  running: ['running', 'good'],
  online: ['running', 'good'],
  starting: ['starting', 'warning'],
  stopping: ['stopping', 'warning'],
  installing: ['installing', 'warning'],
  provisioning: ['installing', 'neutral'],
  suspended: ['suspended', 'bad'],
  failed: ['failed', 'bad'],
  error: ['failed', 'neutral'],
  deleting: ['deleting', 'neutral'],
  expired: ['expired', 'bad'],
  offline: ['stopped', 'neutral'],
  stopped: ['stopped', 'neutral'],
};

export function StatusBadge({ status }: { status: unknown }) {
  const { t } = useTexts();
  const known = typeof status === 'string' ? STATUS[status] : undefined;
  const text = known ? (t[known[0]] as string) : typeof status === 'string' && status ? status : t.unknown;
  return (
    <span className={classNames('status-badge', `tone-${known?.[1] ?? 'neutral'}`)}>
      <span className="status-dot" />
      {text}
    </span>
  );
}

export function Meter({ label, value, max, text }: { label: string; value: number; max: number; text: string }) {
  const percent = max > 0 ? Math.max(0, Math.min(100, (value / max) * 100)) : 0;
  return (
    <div className="meter">
      <div className="meter-head">
        <span className="muted">{label}</span>
        <span className="tnum">{text}</span>
      </div>
      <div
        className={classNames('meter-bar', percent >= 90 && 'high')}
        role="meter"
        aria-label={label}
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={Math.round(percent)}
      >
        <span style={{ width: `${percent}%` }} />
      </div>
    </div>
  );
}

export function LineChart(props: {
  title: string;
  points: Point[];
  max?: number;
  format: (v: number) => string;
  formatTime: (at: number) => string;
}) {
  const { t } = useTexts();
  const box = useRef<HTMLDivElement>(null);
  const [width, setWidth] = useState(400);
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const observer = new ResizeObserver(() => el.clientWidth > 0 && setWidth(el.clientWidth));
    observer.observe(el);
    return () => observer.disconnect();
  }, []);
  const { points } = props;
  const last = points[points.length - 1];
  const top = Math.max(props.max ?? 0, ...points.map((p) => p.v), 1e-9) * (props.max ? 1 : 1.15);
  const y = (v: number) => 128 - (Math.max(0, v) / top) * 120;
  const x = (i: number) => (points.length > 1 ? (i / (points.length - 1)) * width : 0);
  const line = points.map((p, i) => `${i ? 'L' : 'M'}${x(i).toFixed(1)},${y(p.v).toFixed(1)}`).join(' ');
  return (
    <div className="line-chart" ref={box}>
      <div className="chart-head">
        <span className="muted">{props.title}</span>
        <span className="tnum">{last ? props.format(last.v) : '–'}</span>
      </div>
      {points.length < 2 ? (
        <div className="chart-empty muted">{t.noData}</div>
      ) : (
        <>
          <svg width={width} height={132} role="img" aria-label={props.title}>
            {[0.25, 0.5, 0.75].map((f) => (
              <line key={f} className="chart-guide" x1={0} x2={width} y1={y(top * f)} y2={y(top * f)} />
            ))}
            <line className="chart-guide" x1={0} x2={width} y1={128} y2={128} />
            <path className="chart-area" d={`${line} L${width},128 L0,128 Z`} />
            <path className="chart-line" d={line} />
          </svg>
          <div className="chart-foot muted text-label">
            <span>{props.formatTime(points[0].at)}</span>
            <span>{props.formatTime(last.at)}</span>
          </div>
        </>
      )}
    </div>
  );
}

export function InfoRow({ label, value }: { label: ReactNode; value: ReactNode }) {
  return (
    <div className="info-row">
      <dt className="muted">{label}</dt>
      <dd className="selectable">{value}</dd>
    </div>
  );
}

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

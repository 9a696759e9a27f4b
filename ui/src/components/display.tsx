// Display pieces every account screen shares: status badge, expiry label, meter bar, line chart, label/value row.
import { useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { daysUntil } from '../texts/format';
import { useTexts, type Texts } from '../texts';
import { classNames } from './classNames';
import './display.css';

export type Tone = 'ok' | 'warn' | 'bad' | 'neutral';

const STATUS_LOOKS: Record<string, [keyof Texts, Tone]> = {
  running: ['running', 'ok'],
  online: ['running', 'ok'],
  starting: ['starting', 'warn'],
  stopping: ['stopping', 'warn'],
  installing: ['installing', 'warn'],
  provisioning: ['installing', 'neutral'],
  suspended: ['suspended', 'bad'],
  failed: ['failed', 'bad'],
  error: ['failed', 'neutral'],
  deleting: ['deleting', 'neutral'],
  expired: ['expired', 'bad'],
  offline: ['stopped', 'neutral'],
  stopped: ['stopped', 'neutral'],
};

/** The badge's text and colour for a status value; an unknown value is shown as it is. */
export function statusLook(status: unknown, t: Texts): { text: string; tone: Tone } {
  const value = typeof status === 'string' ? status : '';
  if (value === '') return { text: t.unknown, tone: 'neutral' };
  const look = STATUS_LOOKS[value];
  if (!look) return { text: value, tone: 'neutral' };
  return { text: t[look[0]] as string, tone: look[1] };
}

export function StatusBadge({ status }: { status: unknown }) {
  const { t } = useTexts();
  const { text, tone } = statusLook(status, t);
  return (
    <span className={classNames('status-badge', tone)} data-status={String(status ?? '')}>
      <span className={classNames('status-dot', tone)} aria-hidden="true" />
      {text}
    </span>
  );
}

/** Days left until the date, in the warning colour from 7 days on; nothing without a date. */
export function ExpiryLabel({ date }: { date: unknown }) {
  const { t } = useTexts();
  const days = daysUntil(date);
  if (Number.isNaN(days)) return null;
  return <span className={classNames('expiry-label text-label', days <= 7 ? 'warn' : 'muted')}>{t.expiresIn(days)}</span>;
}

/** The filled share of a meter in percent: 0..100, and 0 when max is not above 0. */
export function meterPercent(value: number, max: number): number {
  if (!(max > 0) || !Number.isFinite(value)) return 0;
  return Math.min(100, Math.max(0, (value / max) * 100));
}

export function Meter({ label, value, max, text }: { label: string; value: number; max: number; text: string }) {
  const percent = meterPercent(value, max);
  return (
    <div className="meter">
      <div className="meter-head text-label">
        <span className="muted">{label}</span>
        <span className="tnum">{text}</span>
      </div>
      <div
        className="meter-bar"
        role="meter"
        aria-label={label}
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={Math.round(percent)}
      >
        <div className={classNames('meter-fill', percent >= 90 && 'bad')} style={{ width: `${percent}%` }} />
      </div>
    </div>
  );
}

export interface ChartPoint {
  at: number;
  v: number;
}

const CHART_HEIGHT = 132;
const CHART_BASE = 128;
const CHART_SPAN = 120;

/** The value that maps to the top of the chart. */
export function chartTop(points: ChartPoint[], max?: number): number {
  const top = Math.max(max ?? 0, 1e-9, ...points.map((p) => p.v));
  return max ? top : top * 1.15;
}

/** The chart's line through the points as SVG path data, for a chart of the given width. */
export function chartPath(points: ChartPoint[], top: number, width: number): string {
  const n = points.length;
  return points
    .map((p, i) => {
      const x = (i / (n - 1)) * width;
      const y = CHART_BASE - (Math.max(0, p.v) / top) * CHART_SPAN;
      return `${i === 0 ? 'M' : 'L'}${x.toFixed(2)} ${y.toFixed(2)}`;
    })
    .join(' ');
}

/** Index of the point under the pointer at x in a chart of the given width. */
export function hoverIndex(x: number, width: number, n: number): number {
  return Math.min(n - 1, Math.max(0, Math.round((x / width) * (n - 1))));
}

let gradientCounter = 0;

export function LineChart(props: {
  title: string;
  points: ChartPoint[];
  max?: number;
  format: (v: number) => string;
  formatTime: (at: number) => string;
}) {
  const { t } = useTexts();
  const { points, format, formatTime } = props;
  const box = useRef<HTMLDivElement>(null);
  const [width, setWidth] = useState(400);
  const [hover, setHover] = useState<number | null>(null);
  const [gradient] = useState(() => `chart-fill-${++gradientCounter}`);

  useLayoutEffect(() => {
    const element = box.current;
    if (!element) return;
    const measure = () => {
      if (element.clientWidth > 0) setWidth(element.clientWidth);
    };
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(element);
    return () => observer.disconnect();
  }, []);

  const n = points.length;
  const last = n > 0 ? points[n - 1] : null;
  const shown = hover !== null && hover < n ? points[hover] : null;
  const top = chartTop(points, props.max);
  const yOf = (v: number) => CHART_BASE - (Math.max(0, v) / top) * CHART_SPAN;
  const line = n >= 2 ? chartPath(points, top, width) : '';

  return (
    <div className="line-chart">
      <div className="chart-head">
        <span className="text-label muted">{props.title}</span>
        <span className="text-label tnum">
          {shown ? `${formatTime(shown.at)} · ${format(shown.v)}` : last ? format(last.v) : '–'}
        </span>
      </div>
      <div ref={box} className="chart-box">
        {n < 2 ? (
          <div className="chart-empty text-label muted" style={{ height: CHART_HEIGHT }}>
            {t.noData}
          </div>
        ) : (
          <svg
            width={width}
            height={CHART_HEIGHT}
            onMouseMove={(e) => setHover(hoverIndex(e.clientX - e.currentTarget.getBoundingClientRect().left, width, n))}
            onMouseLeave={() => setHover(null)}
          >
            <defs>
              <linearGradient id={gradient} x1="0" x2="0" y1="0" y2="1">
                <stop offset="0%" stopColor="var(--cherry)" stopOpacity={0.2} />
                <stop offset="100%" stopColor="var(--cherry)" stopOpacity={0} />
              </linearGradient>
            </defs>
            {[0.25, 0.5, 0.75].map((share) => (
              <line key={share} className="chart-guide" x1={0} x2={width} y1={yOf(top * share)} y2={yOf(top * share)} />
            ))}
            <line className="chart-base" x1={0} x2={width} y1={CHART_BASE} y2={CHART_BASE} />
            <path d={`${line} L${width} ${CHART_BASE} L0 ${CHART_BASE} Z`} fill={`url(#${gradient})`} />
            <path d={line} className="chart-line" />
            {shown && hover !== null && (
              <>
                <line className="chart-mark" x1={(hover / (n - 1)) * width} x2={(hover / (n - 1)) * width} y1={0} y2={CHART_BASE} />
                <circle className="chart-dot" cx={(hover / (n - 1)) * width} cy={yOf(shown.v)} r={4} />
              </>
            )}
          </svg>
        )}
      </div>
      {n >= 2 && (
        <div className="chart-foot text-micro muted">
          <span>{formatTime(points[0].at)}</span>
          <span>{formatTime(points[n - 1].at)}</span>
        </div>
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

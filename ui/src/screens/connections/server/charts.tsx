// A meter bar and a line chart of timed values for the monitor.
import { useLayoutEffect, useRef, useState } from 'react';
import { classNames } from '../../../components/classNames';
import { useTexts } from '../../../texts';

export function Meter({ label, value, max, text }: { label: string; value: number; max: number; text: string }) {
  const percent = max > 0 ? Math.max(0, Math.min(100, (value / max) * 100)) : 0;
  return (
    <div className="meter">
      <div className="meter-head">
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

const HEIGHT = 132;
const BASE = 128;
const RANGE = 120;

export interface ChartPoint {
  at: number;
  v: number;
}

export function LineChart(props: {
  title: string;
  points: ChartPoint[];
  max?: number;
  format: (v: number) => string;
  formatTime: (at: number) => string;
}) {
  const { t } = useTexts();
  const box = useRef<HTMLDivElement>(null);
  const [width, setWidth] = useState(400);
  const [hover, setHover] = useState<number | null>(null);

  useLayoutEffect(() => {
    const element = box.current;
    if (!element) return;
    const observer = new ResizeObserver(() => {
      if (element.clientWidth > 0) setWidth(element.clientWidth);
    });
    observer.observe(element);
    return () => observer.disconnect();
  }, []);

  const { points } = props;
  const n = points.length;
  let top = Math.max(props.max ?? 0, ...points.map((p) => p.v), 1e-9);
  if (!props.max) top *= 1.15;
  const x = (i: number) => (n > 1 ? (i / (n - 1)) * width : 0);
  const y = (v: number) => BASE - (Math.max(0, v) / top) * RANGE;
  const line = points.map((p, i) => `${x(i).toFixed(1)},${y(p.v).toFixed(1)}`).join(' ');
  const shown = hover !== null && hover < n ? points[hover] : points[n - 1];

  return (
    <div className="card chart">
      <div className="chart-head">
        <span className="chart-title">{props.title}</span>
        {shown && (
          <span className="chart-value tnum muted">
            {props.format(shown.v)} · {props.formatTime(shown.at)}
          </span>
        )}
      </div>
      <div ref={box} className="chart-box">
        {n < 2 ? (
          <div className="chart-empty muted" style={{ height: HEIGHT }}>
            {t.noData}
          </div>
        ) : (
          <svg
            width={width}
            height={HEIGHT}
            role="img"
            aria-label={props.title}
            onMouseMove={(e) => {
              const left = e.currentTarget.getBoundingClientRect().left;
              setHover(Math.round(((e.clientX - left) / width) * (n - 1)));
            }}
            onMouseLeave={() => setHover(null)}
          >
            <polygon className="chart-area" points={`0,${BASE} ${line} ${width},${BASE}`} />
            <polyline className="chart-line" points={line} />
          </svg>
        )}
      </div>
    </div>
  );
}

// Chart points from the provider's usage answers.

export interface Point {
  at: number;
  v: number;
}

export interface HistoryPoint {
  at: number;
  cpu: number;
  ram: number;
}

const MILLIS_FROM = 1_000_000_000_000;

function num(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) ? value : 0;
}

/** The instance's usage history, oldest first; an answer that is not an array gives no points. */
export function historyPoints(answer: unknown): HistoryPoint[] {
  if (!Array.isArray(answer)) return [];
  return answer
    .map((entry) => {
      const e = (entry ?? {}) as { bucket_start?: unknown; cpu_avg?: unknown; ram_avg_mb?: unknown };
      return { at: new Date(String(e.bucket_start)).getTime(), cpu: num(e.cpu_avg), ram: num(e.ram_avg_mb) };
    })
    .filter((p) => Number.isFinite(p.at))
    .sort((a, b) => a.at - b.at);
}

/** Unix milliseconds from a time stamp that is in seconds below 1,000,000,000,000. */
export function stampMillis(stamp: number): number {
  return stamp < MILLIS_FROM ? stamp * 1000 : stamp;
}

/** One series of a machine's usage as points; a missing value counts as 0. */
export function seriesPoints(series: unknown, key: string, factor = 1): Point[] {
  if (typeof series !== 'object' || series === null) return [];
  const s = series as Record<string, unknown>;
  if (!Array.isArray(s.timestamps)) return [];
  const values = Array.isArray(s[key]) ? (s[key] as unknown[]) : [];
  return s.timestamps.map((t, i) => ({ at: stampMillis(num(t)), v: num(values[i]) * factor }));
}

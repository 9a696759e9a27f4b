// The server tools' fixed command lines, how their output is read, and the monitor's history of points.
import type { ExecOutput, MonitorSample } from '../../../api/types';

/** Single quotes around the text; a quote inside becomes '\'' . */
export function shellQuote(text: string): string {
  return `'${text.replace(/'/g, `'\\''`)}'`;
}

export type Action = 'start' | 'stop' | 'restart';

const unit = (name: string) => shellQuote(`${name}.service`);

export const serverCommands = {
  listServices: 'LC_ALL=C systemctl list-units --type=service --all --no-legend --no-pager --plain 2>&1',
  serviceAction: (action: Action, name: string) =>
    `systemctl ${action} ${unit(name)} 2>&1 || sudo -n systemctl ${action} ${unit(name)}`,
  serviceLog: (name: string) => `journalctl -u ${unit(name)} -n 300 --no-pager 2>&1`,
  listContainers: "docker ps -a --format '{{json .}}' 2>/dev/null || sudo -n docker ps -a --format '{{json .}}'",
  containerAction: (action: Action, id: string) =>
    `docker ${action} ${shellQuote(id)} 2>/dev/null || sudo -n docker ${action} ${shellQuote(id)}`,
  containerLog: (id: string) =>
    `docker logs --tail 300 ${shellQuote(id)} 2>&1 || sudo -n docker logs --tail 300 ${shellQuote(id)} 2>&1`,
  kill: (pid: number) => `kill ${pid}`,
};

export interface ServiceRow {
  name: string;
  active: string;
  sub: string;
  text: string;
}

const failedFirst = (s: ServiceRow) => (s.active === 'failed' || s.sub === 'failed' ? 0 : 1);

/** The unit list's service rows, failed ones first, then by name; null when systemd is not there. */
export function parseServices(output: ExecOutput, lang: string): ServiceRow[] | null {
  if (output.code !== 0) return null;
  const rows: ServiceRow[] = [];
  for (const line of output.stdout.split('\n')) {
    const fields = line.trim().split(/\s+/);
    if (fields.length < 4 || !fields[0].endsWith('.service') || fields[1] === 'not-found') continue;
    rows.push({ name: fields[0].slice(0, -'.service'.length), active: fields[2], sub: fields[3], text: fields.slice(4).join(' ') });
  }
  return rows.sort((a, b) => failedFirst(a) - failedFirst(b) || a.name.localeCompare(b.name, lang));
}

export function serviceMatches(row: ServiceRow, filter: string): boolean {
  return `${row.name} ${row.text}`.toLowerCase().includes(filter.toLowerCase());
}

export type ContainerRow = Record<string, unknown> & { ID?: string; Names?: string; Image?: string; Status?: string; Ports?: string; State?: string };

/** Docker's JSON lines, in order; null when Docker is not reachable. A line that does not parse fails the load. */
export function parseContainers(output: ExecOutput): ContainerRow[] | null {
  if (output.code !== 0) return null;
  return output.stdout
    .split('\n')
    .filter((line) => line.startsWith('{'))
    .map((line) => {
      try {
        return JSON.parse(line) as ContainerRow;
      } catch {
        // The script error's text is English only; the user reads the sentence of unreadable data.
        throw { code: 'invalid_data' };
      }
    });
}

/** The toast after an action: done, or the failure with the last line the command printed. */
export function actionOutcome(output: ExecOutput): { ok: true } | { ok: false; text: string } {
  if (output.code === 0) return { ok: true };
  const stream = output.stderr.trim() !== '' ? output.stderr : output.stdout;
  const lines = stream.trim().split('\n');
  const last = lines[lines.length - 1].trim();
  // A command that ended without an exit status did not finish: it is reported, never "done".
  return { ok: false, text: last !== '' ? last : `Code ${output.code ?? '–'}` };
}

export interface Point {
  at: number;
  cpu: number;
  mem: number;
  rx: number;
  tx: number;
}

export interface History {
  points: Point[];
  previous: { sample: MonitorSample; at: number } | null;
}

export const emptyHistory: History = { points: [], previous: null };
export const HISTORY_POINTS = 100;

/** A new sample becomes the reference; with a reference whose CPU counter it passed, it also adds a point. */
export function withSample(history: History, sample: MonitorSample, now: number): History {
  const before = history.previous;
  const previous = { sample, at: now };
  if (!before || !(sample.cpuTotal > before.sample.cpuTotal)) return { points: history.points, previous };
  const dt = (now - before.at) / 1000;
  const busy = 1 - (sample.cpuIdle - before.sample.cpuIdle) / (sample.cpuTotal - before.sample.cpuTotal);
  const rate = (now: number, then: number) => (dt > 0 ? Math.max(0, now - then) / dt : 0);
  const point: Point = {
    at: now,
    cpu: Math.max(0, Math.min(100, busy * 100)),
    mem: sample.memTotal - sample.memAvailable,
    rx: rate(sample.netRx, before.sample.netRx),
    tx: rate(sample.netTx, before.sample.netTx),
  };
  return { points: [...history.points, point].slice(-HISTORY_POINTS), previous };
}

/** The three load values with at least two decimals in the locale, "–" for a missing one, two spaces apart. */
export function formatLoad(load: MonitorSample['load'], locale: string): string {
  const format = new Intl.NumberFormat(locale, { minimumFractionDigits: 2 });
  return load.map((v) => (typeof v === 'number' ? format.format(v) : '–')).join('  ');
}

// The transfers in the page: records applied in batches, each job's speed and open failure list kept by job (whether
// its row is drawn or not), cleared jobs kept cleared, and the back end's list taken in again after a reload.
import { commandApi } from '../api/commands';
import type { TransferInfo } from '../api/types';
import { isActiveTransfer, nextRate, type RateState } from '../screens/shared/files/transferModel';
import { onTransfers, withFinishedCleared, withListedTransfers, withTransferDropped } from './reducers';
import { setState } from './store';

const rates = new Map<string, RateState>();
const failuresShown = new Set<string>();

function measure(info: TransferInfo, now: number): void {
  const rate = rates.get(info.id);
  rates.set(info.id, rate ? nextRate(rate, info.bytesDone, now) : { at: now, bytes: info.bytesDone, speed: 0 });
}

// Transfers report in floods (a thousand small files at once): their records are applied together, at most twice a
// second (each time the panel and the panes redraw and the window repaints, which costs a software-drawn window far
// more than the copy costs the app), in the next frame or after a tenth of a second where no frames are drawn (a
// hidden window). Changes that follow from the records (a folder listed again because copies
// finished into it) wait for the next batch, so that both are drawn in one frame. A failure, and the end of the last
// job still running once the page has started all it meant to, go in the next frame whatever the gap: the user waits
// for exactly those.
export const TRANSFER_APPLY_GAP_MS = 500;
let queued: TransferInfo[] = [];
let changes: Array<() => void> = [];
let frame = 0;
let timer: ReturnType<typeof setTimeout> | undefined;
let applied = -Infinity;
// The jobs waiting or running as far as the records received so far tell, applied or not.
const active = new Set<string>();
let starting = 0;
const allEnded = () => active.size === 0 && starting === 0;

function applyQueued(): void {
  cancelAnimationFrame(frame);
  clearTimeout(timer);
  frame = 0;
  timer = undefined;
  const infos = queued;
  const alongside = changes;
  queued = [];
  changes = [];
  if (infos.length === 0 && alongside.length === 0) return;
  const now = performance.now();
  applied = now;
  for (const info of infos) measure(info, now);
  for (const change of alongside) change();
  if (infos.length > 0) setState((s) => onTransfers(s, infos));
}

function scheduleApply(urgent = false): void {
  if (frame !== 0) return;
  if (timer !== undefined && !urgent) return;
  clearTimeout(timer);
  const wait = urgent ? 0 : applied + TRANSFER_APPLY_GAP_MS - performance.now();
  if (wait > 0) {
    timer = setTimeout(applyQueued, wait);
    return;
  }
  frame = requestAnimationFrame(applyQueued);
  timer = setTimeout(applyQueued, 100);
}

export function queueTransferRecord(info: TransferInfo): void {
  queued.push(info);
  const running = isActiveTransfer(info);
  if (running) active.add(info.id);
  else active.delete(info.id);
  scheduleApply(info.status === 'failed' || (!running && allEnded()));
}

/** Starts a copy's jobs; while it runs, a job ending is not the end of all. */
export async function startingTransfers(start: () => Promise<void>): Promise<void> {
  starting += 1;
  try {
    await start();
  } finally {
    starting -= 1;
    if (allEnded() && queued.length > 0) scheduleApply(true);
  }
}

/** Runs the change with the next batch of records (at the latest when the next batch would be due). */
export function withNextTransferBatch(change: () => void): void {
  changes.push(change);
  scheduleApply();
}

/** The job's smoothed speed in bytes per second (0 before two records far enough apart). */
export function transferSpeed(id: string): number {
  return rates.get(id)?.speed ?? 0;
}

export function failuresOpen(id: string): boolean {
  return failuresShown.has(id);
}

export function setFailuresOpen(id: string, open: boolean): void {
  if (open) failuresShown.add(id);
  else failuresShown.delete(id);
}

function forget(ids: Iterable<string>): void {
  for (const id of ids) {
    active.delete(id);
    rates.delete(id);
    failuresShown.delete(id);
  }
}

export function clearFinishedTransfers(): void {
  // Records still waiting for the next frame are taken in first: a job they finish goes with the others.
  applyQueued();
  void commandApi.transferClear().catch(() => {});
  setState((s) => {
    const change = withFinishedCleared(s);
    forget([...change.clearedTransfers!].filter((id) => !s.clearedTransfers.has(id)));
    return change;
  });
}

export function dropTransfer(id: string): void {
  forget([id]);
  setState((s) => withTransferDropped(s, id));
}

/** Takes in what the back end still holds: after the page was loaded again, its jobs with their progress. */
export async function attachTransfers(): Promise<void> {
  const listed = await commandApi.transfers();
  const now = performance.now();
  for (const info of listed) {
    measure(info, now);
    if (isActiveTransfer(info)) active.add(info.id);
  }
  setState((s) => withListedTransfers(s, listed));
}

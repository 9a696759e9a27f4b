// The transfer rows' figures: progress, smoothed speed, the details line and the panel summary.
import type { Lang, TransferInfo } from '../../../api/types';
import { errorSentence } from '../../../errors';
import type { Texts } from '../../../texts';
import { formatBytes, formatDuration } from '../../../texts/format';
import { baseName } from './model';

export const isActiveTransfer = (t: TransferInfo): boolean => t.status === 'waiting' || t.status === 'running';

export function transferPercent(t: TransferInfo): number {
  if (t.bytes > 0) return Math.min(100, (t.bytesDone / t.bytes) * 100);
  return t.status === 'done' ? 100 : 0;
}

export interface RateState {
  at: number;
  bytes: number;
  speed: number;
}

/** One step of the smoothed speed; records closer than 0.4 s to the reference leave it as it was. */
export function nextRate(state: RateState, bytesDone: number, now: number): RateState {
  const dt = (now - state.at) / 1000;
  if (dt < 0.4) return state;
  const rate = Math.max(0, bytesDone - state.bytes) / dt;
  return { at: now, bytes: bytesDone, speed: state.speed === 0 ? rate : 0.7 * state.speed + 0.3 * rate };
}

export function transferDetails(t: TransferInfo, speed: number, texts: Texts, lang: Lang): string {
  const parts: string[] = [];
  if (t.status === 'running') {
    parts.push(`${formatBytes(t.bytesDone, lang)} / ${formatBytes(t.bytes, lang)}`);
    if (t.dir) parts.push(texts.filesOf(t.filesDone, t.files));
    if (speed > 0) parts.push(`${formatBytes(speed, lang)}/s`);
    const remaining = speed > 0 ? (t.bytes - t.bytesDone) / speed : 0;
    if (remaining > 1) parts.push(texts.remaining(formatDuration(remaining, lang)));
  } else {
    const word = { waiting: texts.waiting, done: texts.transferDone, failed: texts.transferFailed, cancelled: texts.transferCancelled };
    parts.push(word[t.status]);
    if (t.status === 'done') parts.push(formatBytes(t.bytesDone, lang));
    if (t.dir) parts.push(texts.filesOf(t.filesDone, t.files));
    if (t.skipped > 0) parts.push(texts.skippedCount(t.skipped));
  }
  return parts.filter((p) => p !== '').join(' · ');
}

/** The header's summary: active count and bytes while any run, else how many are listed. */
export function transferSummary(list: TransferInfo[], lang: Lang): string {
  const active = list.filter(isActiveTransfer);
  if (active.length === 0) return String(list.length);
  const done = active.reduce((sum, t) => sum + t.bytesDone, 0);
  const total = active.reduce((sum, t) => sum + t.bytes, 0);
  return `${active.length} · ${formatBytes(done, lang)} / ${formatBytes(total, lang)}`;
}

/** The first failure's sentence, with the number of further failures. */
export function failureHeadline(t: TransferInfo, lang: Lang): string {
  const [first, ...rest] = t.failures;
  if (!first) return '';
  const sentence = errorSentence(first.error, lang);
  return rest.length > 0 ? `${sentence} (+${rest.length})` : sentence;
}

/** How many of the paths meet an existing name of the target folder (names compared without case). */
export function conflictCount(paths: string[], existingNames: string[]): number {
  const existing = new Set(existingNames.map((n) => n.toLowerCase()));
  return paths.filter((p) => existing.has(baseName(p).toLowerCase())).length;
}

/** Finished jobs that landed in the given folder of the given session. */
export function finishedInto(list: TransferInfo[], fsId: string | undefined, dir: string): number {
  if (!fsId) return 0;
  let n = 0;
  for (const t of list) if (t.targetFs === fsId && t.targetDir === dir && !isActiveTransfer(t)) n += 1;
  return n;
}

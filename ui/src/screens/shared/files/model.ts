// The file panes' rules that need no screen: paths, sorting, filtering, selection steps and modes.
import type { Entry } from '../../../api/types';

export type Side = 'left' | 'right';
export type SortKey = 'name' | 'size' | 'modified';
export interface Sort {
  key: SortKey;
  desc: boolean;
}

/** A larger file opens as a copy to the other pane, not in the editor. */
export const EDITABLE_MAX_BYTES = 4 * 1024 * 1024;
export const NON_TEXT_NAME_PATTERN =
  /\.(jar|zip|gz|tgz|xz|bz2|7z|rar|png|jpe?g|gif|webp|ico|mp[34]|ogg|wav|mkv|avi|exe|dll|so|class|dat|mca|db|sqlite3?|pdf|woff2?|ttf|iso|bin)$/i;
export const DRAG_THRESHOLD = 6;
export const PAGE_STEP = 15;
export const TYPE_AHEAD_GAP = 900;
export const ROW_HEIGHT = 30;

export const otherSide = (side: Side): Side => (side === 'left' ? 'right' : 'left');

/** The top of a pane: the places list locally, "/" elsewhere. */
export const topPath = (isLocal: boolean): string => (isLocal ? '' : '/');

/** The parent folder; locally the parent of "/" is the places list (the empty path). */
export function parentPath(path: string, isLocal: boolean): string {
  if (isLocal && (path === '' || /^\/+$/.test(path))) return '';
  const trimmed = path.replace(/\/+$/, '');
  const cut = trimmed.lastIndexOf('/');
  return cut <= 0 ? '/' : trimmed.slice(0, cut);
}

export interface Crumb {
  label: string;
  path: string;
}

/** The path bar: "/" first, then one crumb per folder. The places list has no crumbs. */
export function pathCrumbs(path: string): Crumb[] {
  if (path === '') return [];
  const parts = path.split('/').filter((p) => p !== '');
  return [{ label: '/', path: '/' }, ...parts.map((label, i) => ({ label, path: '/' + parts.slice(0, i + 1).join('/') }))];
}

/** The last name of a path: trailing separators dropped, then the text after the last "/" or "\". */
export function baseName(path: string): string {
  const trimmed = path.replace(/[/\\]+$/, '');
  return trimmed.slice(Math.max(trimmed.lastIndexOf('/'), trimmed.lastIndexOf('\\')) + 1);
}

// Natural order ignoring case and accents, as one text per name that compares by plain code units: each run of digits
// becomes a mark (below every character of a name), its length and the digits without leading zeros, so numbers
// compare by value and a shorter text part comes first. A loop rather than a replace with a callback: a folder of
// ten thousand names spends most of its ordering here.
export function nameKey(name: string): string {
  // Most names are plain ASCII, which has no accents to strip.
  const bare = /[\u0080-\uffff]/.test(name) ? name.normalize('NFD').replace(/[\u0300-\u036f]/g, '') : name;
  const low = bare.toLowerCase();
  let key = '';
  let taken = 0;
  for (let i = 0; i < low.length; i++) {
    if (!isDigit(low.charCodeAt(i))) continue;
    let end = i + 1;
    while (end < low.length && isDigit(low.charCodeAt(end))) end++;
    let from = i;
    while (from < end - 1 && low.charCodeAt(from) === ZERO) from++;
    key += low.slice(taken, i) + '\u0000' + String.fromCharCode(end - from) + low.slice(from, end);
    taken = end;
    i = end;
  }
  return taken === 0 ? low : key + low.slice(taken);
}

const ZERO = 48;
const isDigit = (code: number): boolean => code >= ZERO && code <= ZERO + 9;
const compareKeys = (a: string, b: string): number => (a < b ? -1 : a > b ? 1 : 0);

/** Each entry's place in natural name order (names that compare equal share one); worked out once per listing, so
 * that sorting compares numbers only. */
export function nameRanks(entries: Entry[]): Int32Array {
  const n = entries.length;
  const keys = new Array<string>(n);
  const order = new Array<number>(n);
  for (let i = 0; i < n; i++) {
    keys[i] = nameKey(entries[i].name);
    order[i] = i;
  }
  order.sort((a, b) => compareKeys(keys[a], keys[b]));
  const ranks = new Int32Array(n);
  for (let i = 1, rank = 0; i < n; i++) {
    if (keys[order[i]] !== keys[order[i - 1]]) rank += 1;
    ranks[order[i]] = rank;
  }
  return ranks;
}

const sortValue = (entry: Entry, key: SortKey): number =>
  key === 'size' ? entry.size : key === 'modified' ? (entry.modified ?? 0) : 0;

/** Folders first in both directions; then by the key, ties and "name" by the name in natural order. */
export function compareEntries(a: Entry, b: Entry, sort: Sort): number {
  if (a.dir !== b.dir) return a.dir ? -1 : 1;
  const order = sortValue(a, sort.key) - sortValue(b, sort.key) || compareKeys(nameKey(a.name), nameKey(b.name));
  return sort.desc ? -order : order;
}

/** The shown entries in sort order; `ranks` are the listing's `nameRanks`. */
export function visibleEntries(entries: Entry[], showHidden: boolean, sort: Sort, ranks = nameRanks(entries)): Entry[] {
  const shown: number[] = [];
  const values = new Float64Array(entries.length);
  entries.forEach((e, i) => {
    if (!showHidden && e.name.startsWith('.')) return;
    shown.push(i);
    values[i] = sortValue(e, sort.key);
  });
  const sign = sort.desc ? -1 : 1;
  shown.sort((a, b) => {
    const x = entries[a].dir;
    if (x !== entries[b].dir) return x ? -1 : 1;
    return sign * (values[a] - values[b] || ranks[a] - ranks[b]);
  });
  return shown.map((i) => entries[i]);
}

/** Clicking a header: a new column sorts ascending, the sort column turns around. */
export function nextSort(sort: Sort, key: SortKey): Sort {
  return sort.key === key ? { key, desc: !sort.desc } : { key, desc: false };
}

/** The row a moving key reaches, from the anchor (or from just before the first row). */
export function stepRow(count: number, anchorIndex: number, step: number): number {
  const from = anchorIndex < 0 ? -1 : anchorIndex;
  return Math.min(count - 1, Math.max(0, from + step));
}

export interface TypeAhead {
  text: string;
  at: number;
}

/** Adds a typed character to the search text (or starts anew after the gap) and finds the first match. */
export function typeAheadFind(view: Entry[], previous: TypeAhead, char: string, now: number): { state: TypeAhead; index: number } {
  const text = (now - previous.at > TYPE_AHEAD_GAP ? '' : previous.text) + char.toLowerCase();
  const index = view.findIndex((e) => e.name.toLowerCase().startsWith(text));
  return { state: { text, at: now }, index };
}

/** The paths from the anchor's row to the entry's row, both included. */
export function rangeSelection(view: Entry[], anchor: string, to: string): Set<string> {
  const a = view.findIndex((e) => e.path === anchor);
  const b = view.findIndex((e) => e.path === to);
  if (a < 0 || b < 0) return new Set([to]);
  const [lo, hi] = a < b ? [a, b] : [b, a];
  return new Set(view.slice(lo, hi + 1).map((e) => e.path));
}

/** Double click: folders open, large or non-text files are copied across, the rest goes to the editor. */
export function openAction(entry: Entry): 'navigate' | 'copy' | 'edit' {
  if (entry.dir) return 'navigate';
  if (entry.size > EDITABLE_MAX_BYTES || NON_TEXT_NAME_PATTERN.test(entry.name)) return 'copy';
  return 'edit';
}

// Modes: the dialog shows and edits the nine permission bits; setuid, setgid and sticky stay as each entry had them.
export const PERMISSION_BITS = 0o777;
export const SPECIAL_BITS = 0o7000;

export function startMode(entries: Entry[]): number {
  const mode = entries[0]?.mode;
  return mode === null || mode === undefined ? 0o644 : mode & PERMISSION_BITS;
}

/** Only the digits 0 to 7, of them the last three; an empty field is 0. */
export function parseOctalField(text: string): number {
  const digits = text.replace(/[^0-7]/g, '').slice(-3);
  return digits === '' ? 0 : parseInt(digits, 8);
}

export const octalText = (mode: number): string => (mode & PERMISSION_BITS).toString(8).padStart(3, '0');

/** The chmod calls for one chosen mode: entries grouped by the special bits they keep. */
export function chmodGroups(entries: Entry[], mode: number): Array<{ mode: number; paths: string[] }> {
  const groups = new Map<number, string[]>();
  for (const e of entries) {
    const full = ((e.mode ?? 0) & SPECIAL_BITS) | (mode & PERMISSION_BITS);
    groups.set(full, [...(groups.get(full) ?? []), e.path]);
  }
  return [...groups].map(([m, paths]) => ({ mode: m, paths }));
}

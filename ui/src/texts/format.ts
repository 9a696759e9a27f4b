// Shared formatters for sizes, percentages, dates, durations, money and file modes, in the current language.
import type { Lang } from '../api/types';

const DASH = '–';
const UNITS = ['B', 'KB', 'MB', 'GB', 'TB', 'PB'];

export function localeFor(lang: string): string {
  return lang === 'de' ? 'de-DE' : 'en-GB';
}

// Building a formatter costs far more than using one (a file list formats thousands of values), so each locale and
// option set is built once.
const formatters = new Map<string, Intl.NumberFormat | Intl.DateTimeFormat>();

function reused<T extends Intl.NumberFormat | Intl.DateTimeFormat>(kind: string, lang: string, make: (locale: string) => T): T {
  const locale = localeFor(lang);
  const key = `${kind}\n${locale}`;
  let made = formatters.get(key) as T | undefined;
  if (!made) formatters.set(key, (made = make(locale)));
  return made;
}

const numberFormat = (lang: string, digits: number) =>
  reused(`n${digits}`, lang, (locale) => new Intl.NumberFormat(locale, { maximumFractionDigits: digits }));

export function formatBytes(value: unknown, lang: Lang | string): string {
  if (typeof value !== 'number' || !Number.isFinite(value) || value < 0) return DASH;
  let v = value;
  let unit = 0;
  while (v >= 1000 && unit < UNITS.length - 1) {
    v /= 1024;
    unit += 1;
  }
  const digits = unit === 0 || v >= 100 ? 0 : 1;
  const text = numberFormat(lang, digits).format(v);
  return `${text} ${UNITS[unit]}`;
}

export function formatPercent(value: number, lang: Lang | string): string {
  const digits = value < 10 ? 1 : 0;
  return `${numberFormat(lang, digits).format(value)} %`;
}

function toDate(value: unknown): Date | null {
  if (value === null || value === undefined || value === '') return null;
  if (typeof value !== 'string' && typeof value !== 'number' && !(value instanceof Date)) return null;
  const date = new Date(value);
  return Number.isNaN(date.getTime()) ? null : date;
}

export function formatDateTime(value: unknown, lang: Lang | string): string {
  const date = toDate(value);
  if (!date) return DASH;
  return reused('dateTime', lang, (locale) =>
    new Intl.DateTimeFormat(locale, { day: '2-digit', month: '2-digit', year: 'numeric', hour: '2-digit', minute: '2-digit' }),
  ).format(date);
}

export function formatDate(value: unknown, lang: Lang | string): string {
  const date = toDate(value);
  if (!date) return DASH;
  return reused('date', lang, (locale) => new Intl.DateTimeFormat(locale, { day: '2-digit', month: '2-digit', year: 'numeric' })).format(date);
}

export function formatTime(value: unknown, lang: Lang | string): string {
  const date = toDate(value);
  if (!date) return DASH;
  return reused('time', lang, (locale) => new Intl.DateTimeFormat(locale, { hour: '2-digit', minute: '2-digit' })).format(date);
}

const DURATION_UNITS: Record<Lang, [string, string, string, string]> = {
  de: ['Tg', 'Std', 'Min', 'Sek'],
  en: ['d', 'h', 'min', 's'],
};

export function formatDuration(seconds: number, lang: Lang | string): string {
  const total = Math.max(0, Math.floor(Number.isFinite(seconds) ? seconds : 0));
  const [ud, uh, um, us] = DURATION_UNITS[lang === 'de' ? 'de' : 'en'];
  const d = Math.floor(total / 86400);
  const h = Math.floor((total % 86400) / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  if (d > 0) return `${d} ${ud} ${h} ${uh}`;
  if (h > 0) return `${h} ${uh} ${m} ${um}`;
  if (m > 0) return `${m} ${um}`;
  return `${s} ${us}`;
}

export function formatMoney(cents: number, lang: Lang | string): string {
  return reused('money', lang, (locale) => new Intl.NumberFormat(locale, { style: 'currency', currency: 'EUR' })).format(cents / 100);
}

export function daysUntil(value: unknown, now: number = Date.now()): number {
  const date = toDate(value);
  if (!date) return NaN;
  return Math.ceil((date.getTime() - now) / 86_400_000);
}

const TRIPLETS = ['---', '--x', '-w-', '-wx', 'r--', 'r-x', 'rw-', 'rwx'];

export function formatMode(bits: number): string {
  return TRIPLETS[(bits >> 6) & 7] + TRIPLETS[(bits >> 3) & 7] + TRIPLETS[bits & 7];
}

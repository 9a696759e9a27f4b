import { describe, expect, it, vi } from 'vitest';
import { daysUntil, formatBytes, formatDate, formatDateTime, formatDuration, formatMode, formatMoney, formatPercent, formatTime } from '../src/texts/format';

const nb = (s: string) => s.replace(/\u00a0|\u202f/g, ' ');

describe('formatters', () => {
  it.each([
    [-1, 'de', '–'],
    ['12', 'de', '–'],
    [NaN, 'en', '–'],
    [Infinity, 'en', '–'],
    [0, 'de', '0 B'],
    [999, 'en', '999 B'],
    [1000, 'en', '1 KB'],
    [1023, 'de', '1 KB'],
    [1536, 'de', '1,5 KB'],
    [1536, 'en', '1.5 KB'],
    [4194304, 'de', '4 MB'],
    [150 * 1024, 'en', '150 KB'],
    [1024 ** 6 * 2, 'en', '2,048 PB'],
  ])('formatBytes(%s, %s) = %s', (value, lang, want) => {
    expect(formatBytes(value, lang)).toBe(want);
  });

  it.each([
    [5.25, 'de', '5,3 %'],
    [5.25, 'en', '5.3 %'],
    [12.6, 'de', '13 %'],
    [0, 'en', '0 %'],
  ])('formatPercent(%s, %s) = %s', (value, lang, want) => {
    expect(formatPercent(value, lang)).toBe(want);
  });

  it.each([
    [59.9, 'de', '59 Sek'],
    [59.9, 'en', '59 s'],
    [3600, 'de', '1 Std 0 Min'],
    [3600, 'en', '1 h 0 min'],
    [90000, 'de', '1 Tg 1 Std'],
    [90000, 'en', '1 d 1 h'],
    [180, 'de', '3 Min'],
    [-5, 'en', '0 s'],
    [2 * 86400 + 5 * 3600 + 17, 'en', '2 d 5 h'],
  ])('formatDuration(%s, %s) = %s', (value, lang, want) => {
    expect(formatDuration(value, lang)).toBe(want);
  });

  it('dates follow the locale, missing ones show a dash', () => {
    const at = new Date(2026, 11, 14, 20, 17).getTime();
    expect(formatDateTime(at, 'de')).toBe('14.12.2026, 20:17');
    expect(formatDateTime(at, 'en')).toBe('14/12/2026, 20:17');
    expect(formatDateTime('', 'de')).toBe('–');
    expect(formatDateTime(undefined, 'de')).toBe('–');
    expect(formatDateTime('not a date', 'en')).toBe('–');
    expect(formatDate(at, 'de')).toBe('14.12.2026');
    expect(formatDate(null, 'en')).toBe('–');
    expect(formatTime(at, 'en')).toBe('20:17');
  });

  it('money is euro in the locale', () => {
    expect(nb(formatMoney(1234, 'de'))).toBe('12,34 €');
    expect(formatMoney(1234, 'en')).toBe('€12.34');
    expect(nb(formatMoney(0, 'de'))).toBe('0,00 €');
  });

  it('days until a date round up', () => {
    const now = Date.UTC(2026, 0, 1, 12);
    expect(daysUntil(new Date(now + 3 * 86_400_000).toISOString(), now)).toBe(3);
    expect(daysUntil(new Date(now + 1).toISOString(), now)).toBe(1);
    expect(daysUntil(new Date(now - 3 * 86_400_000).toISOString(), now)).toBe(-3);
  });

  it.each([
    [0o755, 'rwxr-xr-x'],
    [0, '---------'],
    [0o644, 'rw-r--r--'],
    [0o1777, 'rwxrwxrwx'],
  ])('formatMode(%o) = %s', (bits, want) => {
    expect(formatMode(bits)).toBe(want);
  });
});

describe('reused formatters', () => {
  it('are built once per language and kind, however many values they format', () => {
    const numbers = vi.spyOn(Intl, 'NumberFormat');
    const dates = vi.spyOn(Intl, 'DateTimeFormat');
    try {
      for (let i = 0; i < 50; i++) {
        formatBytes(i * 1500, 'de');
        formatDateTime(i * 1000, 'de');
      }
      expect(numbers.mock.calls.length).toBeLessThanOrEqual(2);
      expect(dates.mock.calls.length).toBeLessThanOrEqual(1);
      expect(formatBytes(1500, 'de')).toBe('1,5 KB');
    } finally {
      numbers.mockRestore();
      dates.mockRestore();
    }
  });
});

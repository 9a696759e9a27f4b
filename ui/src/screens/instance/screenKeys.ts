// Typing text into the graphical screen as X11 key symbols, one code point at a time.

export const TYPE_LIMIT = 2000;
export const ASK_FROM = 200;
const RETURN = 0xff0d;
const TAB = 0xff09;

export interface KeyTarget {
  sendKey(keysym: number, code: string | null, down?: boolean): void;
}

/** The key symbol of one code point (the X11 convention that RFB key events use); null for one that is skipped. */
export function keysymFor(codePoint: number): number | null {
  if (codePoint === 0x0d) return null;
  if (codePoint === 0x0a) return RETURN;
  if (codePoint === 0x09) return TAB;
  return codePoint < 0x100 ? codePoint : 0x01000000 + codePoint;
}

/** The code points of a text; a character outside the basic plane is one, not two halves. */
export function codePoints(text: string): number[] {
  return Array.from(text, (c) => c.codePointAt(0)!);
}

/** The number of characters as the limits count them: code points. */
export function characterCount(text: string): number {
  return codePoints(text).length;
}

export function lineCount(text: string): number {
  return text.split('\n').length;
}

/** Types the first 2,000 characters, each as one key press and release without a key code. */
export function typeText(client: KeyTarget, text: string): void {
  for (const point of codePoints(text).slice(0, TYPE_LIMIT)) {
    const keysym = keysymFor(point);
    if (keysym !== null) client.sendKey(keysym, null);
  }
}

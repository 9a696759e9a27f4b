// Decoding of a channel's byte stream: frames of one kind byte, a little-endian u32 length and the body.

export const FRAME_JSON = 0;
export const FRAME_BYTES = 1;

export type Frame = { kind: typeof FRAME_JSON; text: string } | { kind: typeof FRAME_BYTES; bytes: ArrayBuffer };

// Collects chunks as they arrive and hands out every complete frame, in order. The stream comes in small chunks
// while frames are large, so chunks are kept as they are and each body is copied once, when it is complete.
export class FrameDecoder {
  private chunks: Uint8Array[] = [];
  private offset = 0; // read position in chunks[0]
  private length = 0; // bytes held past offset
  private readonly text = new TextDecoder();

  push(chunk: Uint8Array): Frame[] {
    if (chunk.length > 0) {
      this.chunks.push(chunk);
      this.length += chunk.length;
    }
    const frames: Frame[] = [];
    while (this.length >= 5) {
      const header = this.peek(5);
      const kind = header[0];
      const length = new DataView(header.buffer, header.byteOffset).getUint32(1, true);
      if (this.length - 5 < length) break;
      this.take(5);
      const body = this.take(length);
      if (kind === FRAME_BYTES) frames.push({ kind, bytes: body.buffer as ArrayBuffer });
      else if (kind === FRAME_JSON) frames.push({ kind, text: this.text.decode(body) });
    }
    return frames;
  }

  // The next n held bytes without consuming them (n <= length).
  private peek(n: number): Uint8Array {
    if (n === 0) return new Uint8Array(0);
    const first = this.chunks[0];
    if (first.length - this.offset >= n) return first.subarray(this.offset, this.offset + n);
    const out = new Uint8Array(n);
    let filled = 0;
    for (let i = 0, from = this.offset; filled < n; i++, from = 0) {
      const part = this.chunks[i].subarray(from, from + n - filled);
      out.set(part, filled);
      filled += part.length;
    }
    return out;
  }

  // Consumes the next n held bytes (n <= length) into a buffer of their own.
  private take(n: number): Uint8Array {
    const out = this.peek(n);
    const copy = n > 0 && out.buffer === this.chunks[0].buffer ? out.slice() : out;
    this.length -= n;
    let left = n;
    while (left > 0) {
      const rest = this.chunks[0].length - this.offset;
      if (rest > left) {
        this.offset += left;
        break;
      }
      left -= rest;
      this.chunks.shift();
      this.offset = 0;
    }
    return copy;
  }
}

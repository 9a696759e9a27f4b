// Decoding of a channel's byte stream: frames of one kind byte, a little-endian u32 length and the body.

export const FRAME_JSON = 0;
export const FRAME_BYTES = 1;

export type Frame = { kind: typeof FRAME_JSON; text: string } | { kind: typeof FRAME_BYTES; bytes: ArrayBuffer };

// Collects chunks as they arrive and hands out every complete frame, in order.
export class FrameDecoder {
  private buffer: Uint8Array = new Uint8Array(0);
  private readonly text = new TextDecoder();

  push(chunk: Uint8Array): Frame[] {
    this.buffer = concat(this.buffer, chunk);
    const frames: Frame[] = [];
    let offset = 0;
    while (this.buffer.length - offset >= 5) {
      const view = new DataView(this.buffer.buffer, this.buffer.byteOffset + offset);
      const kind = view.getUint8(0);
      const length = view.getUint32(1, true);
      if (this.buffer.length - offset - 5 < length) break;
      const body = this.buffer.slice(offset + 5, offset + 5 + length);
      offset += 5 + length;
      if (kind === FRAME_BYTES) frames.push({ kind, bytes: body.buffer });
      else if (kind === FRAME_JSON) frames.push({ kind, text: this.text.decode(body) });
    }
    this.buffer = this.buffer.slice(offset);
    return frames;
  }
}

function concat(a: Uint8Array, b: Uint8Array): Uint8Array {
  if (a.length === 0) return b;
  const out = new Uint8Array(a.length + b.length);
  out.set(a, 0);
  out.set(b, a.length);
  return out;
}

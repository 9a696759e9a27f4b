// The channel frame decoder against chunks cut at every possible place.
import { FRAME_BYTES, FRAME_JSON, FrameDecoder } from './frames';

function frame(kind: number, body: Uint8Array): Uint8Array {
  const out = new Uint8Array(5 + body.length);
  out[0] = kind;
  new DataView(out.buffer).setUint32(1, body.length, true);
  out.set(body, 5);
  return out;
}

const stream = (() => {
  const parts = [
    frame(FRAME_JSON, new TextEncoder().encode('{"exit":0,"t":"ä"}')),
    frame(FRAME_BYTES, new Uint8Array([1, 2, 3])),
    frame(FRAME_BYTES, new Uint8Array([])),
    frame(FRAME_JSON, new TextEncoder().encode('"x"')),
  ];
  const all = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    all.set(p, at);
    at += p.length;
  }
  return all;
})();

describe('FrameDecoder', () => {
  it('gives every frame in order wherever the stream is cut', () => {
    for (let cut = 0; cut <= stream.length; cut++) {
      const decoder = new FrameDecoder();
      const frames = [...decoder.push(stream.slice(0, cut)), ...decoder.push(stream.slice(cut))];
      expect(frames.map((f) => (f.kind === FRAME_JSON ? JSON.parse(f.text) : [...new Uint8Array(f.bytes)]))).toEqual([
        { exit: 0, t: 'ä' },
        [1, 2, 3],
        [],
        'x',
      ]);
    }
  });

  it('keeps a partial frame until its end arrives', () => {
    const decoder = new FrameDecoder();
    expect(decoder.push(stream.slice(0, 7))).toEqual([]);
    expect(decoder.push(stream.slice(7, 8))).toEqual([]);
  });

  it('assembles a large frame from many small chunks into a buffer of its own', () => {
    const body = new Uint8Array(300000).map((_, i) => i % 251);
    const big = frame(FRAME_BYTES, body), small = frame(FRAME_JSON, new TextEncoder().encode('1'));
    // Joined without spreading 300,000 numbers: that alone could outlast the test's time limit on a busy machine.
    const all = new Uint8Array(big.length + small.length);
    all.set(big);
    all.set(small, big.length);
    const decoder = new FrameDecoder();
    const frames = [];
    for (let at = 0; at < all.length; at += 8192) frames.push(...decoder.push(all.slice(at, at + 8192)));
    expect(frames).toHaveLength(2);
    const first = frames[0];
    expect(first.kind === FRAME_BYTES && first.bytes.byteLength).toBe(300000);
    // The first byte that differs (-1: none); a deep comparison of 300,000 elements takes seconds.
    const got = first.kind === FRAME_BYTES ? new Uint8Array(first.bytes) : new Uint8Array();
    expect(got.findIndex((b, i) => b !== body[i])).toBe(-1);
    expect(frames[1]).toEqual({ kind: FRAME_JSON, text: '1' });
  });
});

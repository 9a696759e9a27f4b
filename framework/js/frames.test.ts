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
});

#!/usr/bin/env python3
# A scripted SFTP v3 server on stdin/stdout: small announced limits, short reads, odd names, no home; "/small" is
# answered in full, its size told by FSTAT, and its READs counted in <out>/small-reads.
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from sftp_packets import Reader, read_exact, s  # noqa: E402

MAX_PACKET, MAX_READ, MAX_WRITE, MAX_HANDLES = 70000, 40000, 5000, 1
CONTENT = bytes(i % 251 for i in range(200000))
SMALL = b"a small file's bytes" * 200
out_dir = sys.argv[1]
inp, out = sys.stdin.buffer, sys.stdout.buffer
handles = {}
uploads = {}


def send(kind, body):
    out.write(struct.pack(">IB", len(body) + 1, kind) + body)
    out.flush()


def status(rid, code, text=b""):
    send(101, struct.pack(">II", rid, code) + s(text) + s(b""))


def attrs(mode, size, mtime=1700000000, uid=1000):
    return struct.pack(">IQIIIII", 0xF, size, uid, uid, mode, mtime, mtime)


while True:
    length = struct.unpack(">I", read_exact(inp, 4))[0]
    packet = read_exact(inp, length)
    kind, r = packet[0], Reader(packet[1:])
    if kind == 1:
        send(2, struct.pack(">I", 3) + s(b"limits@openssh.com") + s(b"1"))
        continue
    rid = r.u32()
    if length > MAX_PACKET:
        status(rid, 5, b"packet too long")
    elif kind == 200:
        send(201, struct.pack(">IQQQQ", rid, MAX_PACKET, MAX_READ, MAX_WRITE, MAX_HANDLES))
    elif kind in (3, 11):
        path = r.str()
        if len(handles) >= MAX_HANDLES:
            status(rid, 4, b"too many handles")
            continue
        h = b"h" + str(rid).encode()
        handles[h] = [path, 0]
        if path == b"/upload":
            uploads[h] = bytearray()
        send(102, struct.pack(">I", rid) + s(h))
    elif kind == 4:
        h = r.str()
        if h in uploads:
            with open(os.path.join(out_dir, "upload"), "wb") as f:
                f.write(uploads.pop(h))
        handles.pop(h, None)
        status(rid, 0)
    elif kind == 8:
        if handles.get(r.str(), [None])[0] == b"/small":
            send(105, struct.pack(">I", rid) + attrs(0o100644, len(SMALL)))
        else:
            status(rid, 8)
    elif kind == 5:
        h, off, n = r.str(), r.u64(), r.u32()
        if handles.get(h, [None])[0] == b"/small":
            with open(os.path.join(out_dir, "small-reads"), "a") as f:
                f.write("%d\n" % off)
            if off >= len(SMALL):
                status(rid, 1)
            else:
                send(103, struct.pack(">I", rid) + s(SMALL[off:off + n]))
        elif n > MAX_READ:
            status(rid, 4, b"read too long")
        elif off >= len(CONTENT):
            status(rid, 1)
        else:
            short = min(n, 1 + (off * 7919) % 3000)  # always short, never the same
            send(103, struct.pack(">I", rid) + s(CONTENT[off:off + short]))
    elif kind == 6:
        h, off, data = r.str(), r.u64(), r.str()
        if len(data) > MAX_WRITE:
            status(rid, 4, b"write too long")
            continue
        buf = uploads[h]
        if len(buf) < off + len(data):
            buf.extend(b"\0" * (off + len(data) - len(buf)))
        buf[off:off + len(data)] = data
        status(rid, 0)
    elif kind == 12:
        h = r.str()
        if handles[h][1]:
            status(rid, 1)
            continue
        handles[h][1] = 1
        names = [(b".", attrs(0o40755, 4096)), (b"..", attrs(0o40755, 4096)), (b"a/b", attrs(0o100644, 1)),
                 (b"sub", attrs(0o40755, 4096)), (b"file", attrs(0o100644, 10))]
        body = struct.pack(">II", rid, len(names))
        for name, a in names:
            body += s(name) + s(b"-rw-r--r-- long form") + a
        send(104, body)
    elif kind == 16:
        send(104, struct.pack(">II", rid, 0))
    elif kind == 17:
        status(rid, 2, b"no such file")
    else:
        status(rid, 8)

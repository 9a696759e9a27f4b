#!/usr/bin/env python3
# An SFTP v3 server on stdin/stdout that serves a real folder and misbehaves on request.
#
#   misbehaving_sftp.py ROOT [--delay SECONDS] [--no-posix-rename] [--hostile-names]
#
# Files misbehave by the start of their name: "short" ends early (EOF at half its size), "long" is longer than
# its attributes say, "drop" ends the session half way, "stall" stops answering half way; written files:
# "badwrite" refuses every WRITE past its first 100,000 bytes, "badclose" fails its CLOSE (the file is closed),
# "badrename" refuses to be the target of a rename.
# FSETSTAT is not offered.
# --delay answers every request that many seconds after the one before (a slow link).
# --hostile-names adds names that cannot be names to every listing.
import os
import struct
import sys
import time

from peer_paths import below
from sftp_packets import Reader, read_exact, s

args = sys.argv[1:]
root = os.path.realpath(args.pop(0))
delay = 0.0
posix_rename = True
hostile = False
while args:
    a = args.pop(0)
    if a == "--delay":
        delay = float(args.pop(0))
    elif a == "--no-posix-rename":
        posix_rename = False
    elif a == "--hostile-names":
        hostile = True

inp, out = sys.stdin.buffer, sys.stdout.buffer
handles = {}
next_handle = [0]
HOSTILE = [b"a/b", b"", b".", b"..", b"/abs", b"new\nline"]


def send(kind, body):
    if delay:
        time.sleep(delay)
    out.write(struct.pack(">IB", len(body) + 1, kind) + body)
    out.flush()


def status(rid, code, text=b""):
    send(101, struct.pack(">II", rid, code) + s(text) + s(b""))


def local(path):
    return below(root, b"/", path)


def name_of(path):
    return os.path.basename(path)


def shown_size(path, real):
    return max(real - 100, 0) if name_of(path).startswith(b"long") else real


def attrs_of(path, follow=True):
    info = os.stat(path) if follow else os.lstat(path)
    size = shown_size(path, info.st_size)
    return struct.pack(">IQIIIII", 0xF, size, info.st_uid, info.st_gid, info.st_mode, int(info.st_atime),
                       int(info.st_mtime))


def read_attrs(r):
    flags = r.u32()
    out = {}
    if flags & 1:
        out["size"] = r.u64()
    if flags & 2:
        out["uid"], out["gid"] = r.u32(), r.u32()
    if flags & 4:
        out["mode"] = r.u32()
    if flags & 8:
        out["atime"], out["mtime"] = r.u32(), r.u32()
    return out


def apply_attrs(path, a):
    if "mode" in a:
        os.chmod(path, a["mode"] & 0o7777)
    if "mtime" in a:
        os.utime(path, (a["atime"], a["mtime"]))


def errno_status(rid, e):
    code = 2 if isinstance(e, FileNotFoundError) else 3 if isinstance(e, PermissionError) else 4
    status(rid, code, str(e).encode())


def new_handle(value):
    next_handle[0] += 1
    h = b"h%d" % next_handle[0]
    handles[h] = value
    return h


def read(rid, h, off, n):
    f, path = handles[h]["file"], handles[h]["path"]
    size = os.fstat(f.fileno()).st_size
    name = name_of(path)
    half = size // 2
    if name.startswith(b"short") and off >= half:
        return status(rid, 1)
    if name.startswith(b"drop") and off >= half:
        sys.exit(0)
    if name.startswith(b"stall") and off >= half:
        return  # never answered
    if (name.startswith(b"short") or name.startswith(b"drop") or name.startswith(b"stall")) and off + n > half:
        n = half - off
    f.seek(off)
    data = f.read(n)
    if not data:
        return status(rid, 1)
    send(103, struct.pack(">I", rid) + s(data))


def serve(kind, rid, r):
    if kind == 3:  # OPEN
        path, pflags = r.str(), r.u32()
        a = read_attrs(r)
        real, _ = local(path)
        mode = os.O_RDONLY
        if pflags & 2:
            mode = os.O_RDWR if pflags & 1 else os.O_WRONLY
        if pflags & 8:
            mode |= os.O_CREAT
        if pflags & 0x10:
            mode |= os.O_TRUNC
        if pflags & 0x20:
            mode |= os.O_EXCL
        fd = os.open(real, mode, a.get("mode", 0o644) & 0o7777)
        f = os.fdopen(fd, "r+b" if pflags & 2 else "rb", buffering=0)
        send(102, struct.pack(">I", rid) + s(new_handle({"file": f, "path": real})))
    elif kind == 4:  # CLOSE
        h = handles.pop(r.str(), None)
        if h and "file" in h:
            h["file"].close()
            if name_of(h["path"]).startswith(b"badclose"):
                return status(rid, 4, b"close failed")
        status(rid, 0)
    elif kind == 5:
        read(rid, r.str(), r.u64(), r.u32())
    elif kind == 6:  # WRITE
        h, off, data = r.str(), r.u64(), r.str()
        if name_of(handles[h]["path"]).startswith(b"badwrite") and off + len(data) > 100000:
            return status(rid, 4, b"no space left")
        f = handles[h]["file"]
        f.seek(off)
        f.write(data)
        status(rid, 0)
    elif kind in (7, 17):  # LSTAT, STAT
        real, _ = local(r.str())
        send(105, struct.pack(">I", rid) + attrs_of(real, follow=kind == 17))
    elif kind == 8:  # FSTAT
        h = handles[r.str()]
        send(105, struct.pack(">I", rid) + attrs_of(h["path"]))
    elif kind == 9:  # SETSTAT
        real, _ = local(r.str())
        apply_attrs(real, read_attrs(r))
        status(rid, 0)
    elif kind == 11:  # OPENDIR
        real, _ = local(r.str())
        names = sorted(os.listdir(real))
        send(102, struct.pack(">I", rid) + s(new_handle({"dir": real, "names": names, "sent": False})))
    elif kind == 12:  # READDIR
        h = handles[r.str()]
        if h["sent"]:
            return status(rid, 1)
        h["sent"] = True
        entries = [(n, attrs_of(os.path.join(h["dir"], n), follow=False)) for n in h["names"]]
        if hostile:
            fake = struct.pack(">IQIIIII", 0xF, 5, 0, 0, 0o100644, 1700000000, 1700000000)
            entries += [(n, fake) for n in HOSTILE]
        body = struct.pack(">II", rid, len(entries))
        for n, a in entries:
            body += s(n) + s(b"-rw-r--r-- " + n) + a
        send(104, body)
    elif kind == 13:  # REMOVE
        os.unlink(local(r.str())[0])
        status(rid, 0)
    elif kind == 14:  # MKDIR
        os.mkdir(local(r.str())[0])
        status(rid, 0)
    elif kind == 15:  # RMDIR
        os.rmdir(local(r.str())[0])
        status(rid, 0)
    elif kind == 16:  # REALPATH
        _, shown = local(r.str())
        send(104, struct.pack(">II", rid, 1) + s(shown) + s(shown) + struct.pack(">I", 0))
    elif kind == 18:  # RENAME: never over an existing name
        a, b = local(r.str())[0], local(r.str())[0]
        if os.path.lexists(b):
            return status(rid, 4, b"exists")
        os.rename(a, b)
        status(rid, 0)
    elif kind == 200:  # EXTENDED
        name = r.str()
        if name == b"posix-rename@openssh.com" and posix_rename:
            a, b = local(r.str())[0], local(r.str())[0]
            if name_of(b).startswith(b"badrename"):
                return status(rid, 4, b"rename refused")
            os.rename(a, b)
            return status(rid, 0)
        status(rid, 8)
    else:
        status(rid, 8)


while True:
    length = struct.unpack(">I", read_exact(inp, 4))[0]
    packet = read_exact(inp, length)
    kind, r = packet[0], Reader(packet[1:])
    if kind == 1:
        ext = s(b"posix-rename@openssh.com") + s(b"1") if posix_rename else b""
        send(2, struct.pack(">I", 3) + ext)
        continue
    rid = r.u32()
    try:
        serve(kind, rid, r)
    except OSError as e:
        errno_status(rid, e)

# Paths of the misbehaving peers: what a client names is always a place below the served folder.
import os


def below(root, cwd, arg):
    """The real path below root and the path as the client sees it; ".." never leaves root."""
    path = arg if arg.startswith(b"/") else cwd.rstrip(b"/") + b"/" + arg
    parts = []
    for p in path.split(b"/"):
        if p in (b"", b"."):
            continue
        if p == b"..":
            if parts:
                parts.pop()
            continue
        parts.append(p)
    shown = b"/" + b"/".join(parts)
    return (os.path.join(root.encode(), *parts) if parts else root.encode()), shown

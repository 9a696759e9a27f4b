# SFTP packet pieces shared by the scripted SFTP servers of the tests.
import struct
import sys


def read_exact(stream, n):
    """n bytes from the client; the session is over when it has gone."""
    data = b""
    while len(data) < n:
        chunk = stream.read(n - len(data))
        if not chunk:
            sys.exit(0)
        data += chunk
    return data


def s(b):
    """An SFTP string: its length, then its bytes."""
    return struct.pack(">I", len(b)) + b


class Reader:
    """Reads the fields of one request body in order."""

    def __init__(self, body):
        self.b, self.p = body, 0

    def u32(self):
        self.p += 4
        return struct.unpack(">I", self.b[self.p - 4:self.p])[0]

    def u64(self):
        self.p += 8
        return struct.unpack(">Q", self.b[self.p - 8:self.p])[0]

    def str(self):
        n = self.u32()
        self.p += n
        return self.b[self.p - n:self.p]

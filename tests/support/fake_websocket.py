"""WebSocket console endpoints for the fake provider: a small RFC 6455 server on top of its HTTP handler.

Behaviours, chosen by path (the last segment for test paths under /ws-test/):
  echo     every text or binary message is sent back as it came; a Close frame is answered and ends it
  reject   the upgrade is answered with 403
  silent   the request is read and never answered
  close    after the upgrade: the text "bye", then a Close frame, then the connection ends
  stall    after the upgrade nothing is read for the seconds in the query ("seconds", default 3); then it ends
  mute     echo, but a Close frame is never answered
Console paths of the provider's API (instances, KVM machines) and /vnc/ paths echo. The first offered
sub-protocol is accepted.
"""

import base64
import hashlib
import socket
import struct
import time
from urllib.parse import parse_qs

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def wants_upgrade(handler):
    return handler.headers.get("Upgrade", "").lower() == "websocket"


def behaviour(path):
    if path.startswith("/ws-test/"):
        return path[len("/ws-test/"):]
    return "echo"


def read_exact(rfile, n):
    data = rfile.read(n)
    if data is None or len(data) < n:
        raise EOFError
    return data


def read_frame(rfile):
    b1, b2 = read_exact(rfile, 2)
    opcode, length = b1 & 0x0F, b2 & 0x7F
    if length == 126:
        length = struct.unpack(">H", read_exact(rfile, 2))[0]
    elif length == 127:
        length = struct.unpack(">Q", read_exact(rfile, 8))[0]
    mask = read_exact(rfile, 4) if b2 & 0x80 else b"\0\0\0\0"
    data = bytearray(read_exact(rfile, length))
    for i in range(len(data)):
        data[i] ^= mask[i % 4]
    return bool(b1 & 0x80), opcode, bytes(data)


def send_frame(wfile, opcode, data=b""):
    n = len(data)
    if n < 126:
        head = struct.pack(">BB", 0x80 | opcode, n)
    elif n < 65536:
        head = struct.pack(">BBH", 0x80 | opcode, 126, n)
    else:
        head = struct.pack(">BBQ", 0x80 | opcode, 127, n)
    wfile.write(head + data)
    wfile.flush()


def accept(handler):
    key = handler.headers.get("Sec-WebSocket-Key", "")
    digest = base64.b64encode(hashlib.sha1((key + GUID).encode()).digest()).decode()
    lines = ["HTTP/1.1 101 Switching Protocols", "Upgrade: websocket", "Connection: Upgrade",
             "Sec-WebSocket-Accept: " + digest]
    offered = handler.headers.get("Sec-WebSocket-Protocol")
    if offered:
        lines.append("Sec-WebSocket-Protocol: " + offered.split(",")[0].strip())
    handler.wfile.write(("\r\n".join(lines) + "\r\n\r\n").encode())
    handler.wfile.flush()


def echo(handler, answer_close=True):
    message, kind = b"", None
    while True:
        fin, opcode, data = read_frame(handler.rfile)
        if opcode == 0x8:
            if answer_close:
                send_frame(handler.wfile, 0x8, data)
                return
            time.sleep(30)
            return
        if opcode == 0x9:
            send_frame(handler.wfile, 0xA, data)
            continue
        if opcode == 0xA:
            continue
        if opcode in (0x1, 0x2):
            message, kind = data, opcode
        else:
            message += data
        if fin:
            send_frame(handler.wfile, kind, message)


def serve(handler, path, query):
    """Answers one upgrade request on the handler's connection; the connection ends afterwards."""
    handler.close_connection = True
    mode = behaviour(path)
    try:
        if mode == "reject":
            handler.send_response(403)
            handler.send_header("Content-Length", "0")
            handler.end_headers()
            handler.wfile.flush()
            return
        if mode == "silent":
            time.sleep(60)
            return
        accept(handler)
        if mode == "close":
            send_frame(handler.wfile, 0x1, b"bye")
            send_frame(handler.wfile, 0x8)
        elif mode == "stall":
            # A small receive buffer, so that a writer fills it soon.
            handler.connection.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            time.sleep(float(parse_qs(query).get("seconds", ["3"])[0]))
        else:
            echo(handler, answer_close=(mode != "mute"))
    except (EOFError, OSError, ValueError):
        pass

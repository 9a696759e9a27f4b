"""Instance and KVM resources of the fake provider, for the screens' tests: console sockets that send frames on
demand (and, like the plain echo socket, send back and record what they get), backups, usage history, instance SSH
keys, KVM usage and console descriptions, and a ticketed VNC socket that is bridged to a real VNC server once
"vnc_port" is set (until then the machine console echoes).

Hooked into fake_provider.py by its ROUTES (searched before the built-in table; an answer of None leaves a path to
it), serve_socket() for WebSocket upgrades and control() for the /__fake/ names it knows (handles_control()).

Control endpoints (JSON bodies):
  POST /__fake/servers   {"sftp": {"host", "port", "username"}, "authorized_keys": path, "vnc_port": n,
                          "vnc_password": text, "backup_delay": seconds}   settings; missing members stay
  POST /__fake/console   {"instance": id, "frames": [frame...]}    sends each frame (any JSON value, or a text that
                          is sent unchanged) to every open console socket of the instance; answers the number reached
  POST /__fake/console   {"instance": id, "flood": {"lines": n, "rate": per second}}   sends numbered lines
  POST /__fake/console   {"instance": id, "close": true}            closes the instance's console sockets
  POST /__fake/console   {"instance": id, "mode": "normal"|"drop"}  "drop": accept, then close at once
  GET  /__fake/consoles  {"open": {id: count}, "commands": {id: [text...]}, "opened": {id: count}}
  GET  /__fake/backups   the backups per instance, restore counts and the SHA-256 of each backup's bytes
"""

import base64
import hashlib
import json
import re
import socket
import threading
import time
import uuid
from datetime import datetime, timedelta, timezone
from urllib.parse import parse_qs

import fake_websocket

ID = r"([A-Za-z0-9_-]+)"


def error_body(code, message):
    return {"error": {"code": code, "message": message}}


class Servers:
    def __init__(self):
        self.lock = threading.Lock()
        self.reset()

    def reset(self):
        with getattr(self, "lock", threading.Lock()):
            self.sftp = None
            self.authorized_keys = None
            self.vnc_port = None
            self.vnc_password = None
            self.backup_delay = 1.0
            self.backups = {}  # instance -> [record]
            self.backup_data = {}  # backup id -> bytes
            self.restores = {}  # backup id -> count
            self.ssh_keys = {}  # instance -> [record]
            self.consoles = {}  # instance -> [Console]
            self.opened = {}  # instance -> count of accepted console sockets
            self.commands = {}  # instance -> [text]
            self.console_mode = {}  # instance -> "normal" | "drop"


SERVERS = Servers()
TICKETS = None  # the provider's ticket table and its lock, set by attach()


def attach(state):
    global TICKETS
    TICKETS = state


def now_iso(offset=timedelta()):
    return (datetime.now(timezone.utc) + offset).strftime("%Y-%m-%dT%H:%M:%SZ")


# The bytes of a backup: a fixed pseudo-random stream, so a download can be checked against its digest.
def backup_bytes(backup_id, size=300_000):
    out = bytearray()
    block = backup_id.encode()
    while len(out) < size:
        block = hashlib.sha256(block).digest()
        out += block
    return bytes(out[:size])


def usage_history(_instance):
    start = datetime.now(timezone.utc).replace(minute=0, second=0, microsecond=0) - timedelta(hours=23)
    return [{"bucket_start": (start + timedelta(hours=i)).strftime("%Y-%m-%dT%H:%M:%SZ"),
             "cpu_avg": round(20 + 15 * ((i * 7) % 5) + i % 3, 1), "ram_avg_mb": 900 + 40 * ((i * 5) % 7)}
            for i in range(24)]


def kvm_usage(_machine):
    base = int(time.time()) - 24 * 3600
    stamps = [base + i * 3600 for i in range(24)]
    return {"traffic": {"limit_bytes": 2 * 1024 ** 4, "used_bytes": 412 * 1024 ** 3, "rx_bytes": 300 * 1024 ** 3,
                        "tx_bytes": 112 * 1024 ** 3},
            "metrics": {"series": {"timestamps": stamps,
                                   "cpu_pct": [10 + (i * 13) % 50 for i in range(24)],
                                   "ram_used_mb": [0 if i < 2 else 1500 + (i * 97) % 900 for i in range(24)],
                                   "net_rx_bps": [200_000 + (i * 37_000) % 400_000 for i in range(24)],
                                   "net_tx_bps": [80_000 + (i * 23_000) % 200_000 for i in range(24)]}}}


def list_backups(instance, body):
    with SERVERS.lock:
        return 200, list(SERVERS.backups.get(instance, []))


def create_backup(instance, body):
    name = body_fields(body).get("name")
    record = {"id": "b-" + uuid.uuid4().hex[:8], "name": name, "created_at": now_iso(), "size_bytes": 0,
              "status": "creating", "error": None}
    with SERVERS.lock:
        SERVERS.backups.setdefault(instance, []).insert(0, record)
        delay = SERVERS.backup_delay

    def finish():
        data = backup_bytes(record["id"])
        with SERVERS.lock:
            SERVERS.backup_data[record["id"]] = data
            record.update(status="completed", size_bytes=len(data))

    threading.Timer(delay, finish).start()
    return 201, record


def find_backup(instance, backup_id):
    return next((b for b in SERVERS.backups.get(instance, []) if b["id"] == backup_id), None)


def restore_backup(instance, backup_id, body):
    with SERVERS.lock:
        if not find_backup(instance, backup_id):
            return 404, error_body("not_found", "no such backup")
        SERVERS.restores[backup_id] = SERVERS.restores.get(backup_id, 0) + 1
    return 202, {"ok": True}


def delete_backup(instance, backup_id, body):
    with SERVERS.lock:
        backup = find_backup(instance, backup_id)
        if not backup:
            return 404, error_body("not_found", "no such backup")
        SERVERS.backups[instance].remove(backup)
    return 204, None


def download_backup(instance, backup_id, body):
    with SERVERS.lock:
        data = SERVERS.backup_data.get(backup_id) if find_backup(instance, backup_id) else None
    return (200, data) if data is not None else (404, error_body("not_found", "backup not ready"))


def sftp_access(instance, body):
    with SERVERS.lock:
        sftp = SERVERS.sftp
    if sftp is None:
        return None
    return 200, dict(sftp, available=True)


def list_keys(instance, body):
    with SERVERS.lock:
        return 200, list(SERVERS.ssh_keys.get(instance, []))


def add_key(instance, body):
    public_key = body_fields(body).get("public_key")
    if not isinstance(public_key, str) or not public_key.strip():
        return 422, error_body("validation_failed", "public_key required")
    fingerprint = openssh_fingerprint(public_key)
    with SERVERS.lock:
        keys = SERVERS.ssh_keys.setdefault(instance, [])
        if any(k["fingerprint"] == fingerprint for k in keys):
            return 409, error_body("conflict", "key exists")
        keys.append({"id": len(keys) + 1, "name": body_fields(body).get("name"), "fingerprint": fingerprint})
        path = SERVERS.authorized_keys
    if path:
        with open(path, "a") as f:
            f.write(public_key.strip() + "\n")
    return 201, keys[-1]


def openssh_fingerprint(public_key):
    parts = public_key.split()
    blob = base64.b64decode(parts[1]) if len(parts) > 1 else public_key.encode()
    return "SHA256:" + base64.b64encode(hashlib.sha256(blob).digest()).decode().rstrip("=")


def kvm_console(machine, body):
    with SERVERS.lock:
        password = SERVERS.vnc_password
    return 200, {"backend": "proxmox", "password": password}


# (method, path below /api/v1 as a regular expression, answer(match, body) -> (status, JSON or bytes) or None)
ROUTES = [
    ("GET", rf"/instances/{ID}/usage/history", lambda m, b: (200, usage_history(m[1]))),
    ("GET", rf"/instances/{ID}/backups", lambda m, b: list_backups(m[1], b)),
    ("POST", rf"/instances/{ID}/backups", lambda m, b: create_backup(m[1], b)),
    ("POST", rf"/instances/{ID}/backups/{ID}/restore", lambda m, b: restore_backup(m[1], m[2], b)),
    ("DELETE", rf"/instances/{ID}/backups/{ID}", lambda m, b: delete_backup(m[1], m[2], b)),
    ("GET", rf"/instances/{ID}/backups/{ID}/download", lambda m, b: download_backup(m[1], m[2], b)),
    ("GET", rf"/instances/{ID}/sftp", lambda m, b: sftp_access(m[1], b)),
    ("GET", rf"/instances/{ID}/ssh-keys", lambda m, b: list_keys(m[1], b)),
    ("POST", rf"/instances/{ID}/ssh-keys", lambda m, b: add_key(m[1], b)),
    ("GET", rf"/kvm/{ID}/usage", lambda m, b: (200, kvm_usage(m[1]))),
    ("POST", rf"/kvm/{ID}/console", lambda m, b: kvm_console(m[1], b)),
]


def body_fields(body):
    """The members of a JSON object body; none for any other body."""
    try:
        value = json.loads(body)
    except ValueError:
        return {}
    return value if isinstance(value, dict) else {}


# Console and VNC sockets.

class Console:
    """One accepted console socket; frames are written under its own lock from any thread."""

    def __init__(self, handler):
        self.handler = handler
        self.lock = threading.Lock()
        self.closed = False

    def send(self, opcode, data):
        with self.lock:
            if self.closed:
                return False
            try:
                fake_websocket.send_frame(self.handler.wfile, opcode, data)
                return True
            except OSError:
                self.closed = True
                return False

    def send_text(self, text):
        return self.send(0x1, text.encode())

    def close(self):
        with self.lock:
            if self.closed:
                return
            self.closed = True
            try:
                fake_websocket.send_frame(self.handler.wfile, 0x8)
                self.handler.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def valid_ticket(query, scope, wanted):
    ticket = parse_qs(query).get("ticket", [""])[0]
    with TICKETS.lock:
        issued = TICKETS.tickets.get(ticket)
    return issued is not None and issued["scope"] == scope and issued["instance_id"] == wanted


def refuse(handler, status):
    handler.send_response(status)
    handler.send_header("Content-Length", "0")
    handler.end_headers()
    handler.wfile.flush()


def serve_socket(handler, path, query):
    """Serves the console and VNC socket paths; False for any other path."""
    console = re.fullmatch(rf"/api/v1/ws/instances/{ID}/console", path)
    vnc = re.fullmatch(rf"/api/v1/ws/kvm/{ID}/console", path)
    with SERVERS.lock:
        bridged = SERVERS.vnc_port is not None
    # Without a VNC server to bridge to, the machine's console echoes like every other socket path.
    if not console and not (vnc and bridged):
        return False
    handler.close_connection = True
    target = (console or vnc)[1]
    if not valid_ticket(query, "console" if console else "kvmconsole", target):
        refuse(handler, 403)
        return True
    try:
        if console:
            serve_console(handler, target)
        else:
            serve_vnc(handler, target)
    except (EOFError, OSError, ValueError):
        pass
    return True


def serve_console(handler, instance):
    with SERVERS.lock:
        mode = SERVERS.console_mode.get(instance, "normal")
        SERVERS.opened[instance] = SERVERS.opened.get(instance, 0) + 1
    fake_websocket.accept(handler)
    entry = Console(handler)
    if mode == "drop":
        entry.close()
        return
    with SERVERS.lock:
        SERVERS.consoles.setdefault(instance, []).append(entry)
    # Every message is recorded (texts as commands) and echoed, as the plain echo socket does.
    try:
        while True:
            _, opcode, data = fake_websocket.read_frame(handler.rfile)
            if opcode == 0x8:
                entry.close()
                return
            if opcode == 0x9:
                entry.send(0xA, data)
            elif opcode in (0x1, 0x2):
                if opcode == 0x1:
                    with SERVERS.lock:
                        SERVERS.commands.setdefault(instance, []).append(data.decode("utf-8", "replace"))
                entry.send(opcode, data)
    finally:
        entry.closed = True
        with SERVERS.lock:
            if entry in SERVERS.consoles.get(instance, []):
                SERVERS.consoles[instance].remove(entry)


def serve_vnc(handler, machine):
    with SERVERS.lock:
        port = SERVERS.vnc_port
    upstream = socket.create_connection(("127.0.0.1", port))
    fake_websocket.accept(handler)
    lock = threading.Lock()

    def downstream():
        try:
            while True:
                data = upstream.recv(65536)
                if not data:
                    break
                with lock:
                    fake_websocket.send_frame(handler.wfile, 0x2, data)
        except OSError:
            pass
        try:
            with lock:
                fake_websocket.send_frame(handler.wfile, 0x8)
            handler.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    threading.Thread(target=downstream, daemon=True).start()
    try:
        while True:
            _, opcode, data = fake_websocket.read_frame(handler.rfile)
            if opcode == 0x8:
                break
            if opcode in (0x0, 0x1, 0x2):
                upstream.sendall(data)
    finally:
        upstream.close()


def open_consoles(instance):
    with SERVERS.lock:
        return list(SERVERS.consoles.get(instance, []))


def flood(instance, lines, rate):
    """Sends numbered lines at the given rate from a thread of its own; bounded by the count."""
    targets = open_consoles(instance)

    def run():
        start = time.monotonic()
        for i in range(lines):
            due = start + i / rate
            pause = due - time.monotonic()
            if pause > 0:
                time.sleep(pause)
            text = json.dumps({"line": "line %d of the flood" % (i + 1), "stream": "stdout" if i % 5 else "stderr"})
            for c in targets:
                c.send_text(text)

    threading.Thread(target=run, daemon=True).start()
    return len(targets)


CONTROLS = ("servers", "console", "consoles", "backups")


def handles_control(what):
    return what in CONTROLS


def control(what, fields):
    if what == "servers":
        with SERVERS.lock:
            for name in ("sftp", "authorized_keys", "vnc_port", "vnc_password", "backup_delay"):
                if name in fields:
                    setattr(SERVERS, name, fields[name])
        return None
    if what == "console":
        instance = fields["instance"]
        if "mode" in fields:
            with SERVERS.lock:
                SERVERS.console_mode[instance] = fields["mode"]
        if "flood" in fields:
            return flood(instance, int(fields["flood"]["lines"]), float(fields["flood"]["rate"]))
        reached = open_consoles(instance)
        for frame in fields.get("frames", []):
            text = frame if isinstance(frame, str) else json.dumps(frame)
            for c in reached:
                c.send_text(text)
        if fields.get("close"):
            for c in reached:
                c.close()
        return len(reached)
    with SERVERS.lock:
        if what == "consoles":
            return {"open": {k: len(v) for k, v in SERVERS.consoles.items()}, "commands": SERVERS.commands,
                    "opened": SERVERS.opened}
        return {"backups": SERVERS.backups, "restores": SERVERS.restores,
                "digests": {k: hashlib.sha256(v).hexdigest() for k, v in SERVERS.backup_data.items()}}

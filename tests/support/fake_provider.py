#!/usr/bin/python3
"""A fake of the provider's REST API for tests: HTTP and HTTPS on free loopback ports, every request recorded,
scriptable answers. Controlled over plain HTTP under /__fake/ (never recorded).

Start: fake_provider.py --dir DIR. It writes a test CA and a server certificate (localhost, 127.0.0.1) into DIR
and prints one JSON line: {"http": port, "https": port, "rogue": port, "ca": "DIR/ca.pem"}. "rogue" serves HTTPS
with a self-signed certificate for the same names, which a client trusting only the test CA must refuse.
Stop it by its pid.

Control endpoints (JSON bodies and answers):
  POST /__fake/reset                 forget requests, scripts, tokens; default settings
  POST /__fake/script   {...}        queue a scripted answer (see Script)
  POST /__fake/session  {"refresh_token": t}   make t a valid refresh token
  POST /__fake/config   {"access_ttl": s}      lifetime of issued access tokens
  GET  /__fake/requests              every recorded request, oldest first
  GET  /__fake/state                 valid refresh and access tokens, issued tickets

Built-in answers (when no script matches): /api/v1/auth/refresh rotates refresh tokens and issues JWT access
tokens; /api/v1/auth/logout revokes; every other /api/v1 path checks the bearer token ("token_invalid",
"token_expired") and is answered from ROUTES. To grow the fake (WebSocket consoles, files, the login page), add
routes to ROUTES or another table beside it, and state to State. WebSocket upgrades are answered by
fake_websocket.py (console endpoints), the login page by fake_login.py.
"""

import argparse
import base64
import json
import os
import re
import socket
import ssl
import subprocess
import sys
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

import fake_login
import fake_servers
import fake_websocket

API = "/api/v1"


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def make_jwt(exp):
    head = b64url(json.dumps({"alg": "none", "typ": "JWT"}).encode())
    body = b64url(json.dumps({"sub": "kunde", "exp": exp, "jti": uuid.uuid4().hex}).encode())
    return head + "." + body + ".sig"


def error_body(code, message):
    return {"error": {"code": code, "message": message}}


class Script:
    """One scripted answer, matched by method ("*" for any) and path (without query), oldest first.

    Fields: method, path, times (default 1; -1 = forever), status (200), headers {name: value},
    body (text, or any JSON value which is sent as JSON), delay (seconds before the status line),
    content_length (announced length instead of the true one), cut_after (send only this many body bytes,
    then close the connection), auth (true: only with a valid bearer token; otherwise the built-in answer, a 401, comes instead),
    first (true: answers before the scripts given earlier, for one bad answer among lasting ones)."""

    def __init__(self, fields):
        self.method = fields.get("method", "*")
        self.path = fields["path"]
        self.times = fields.get("times", 1)
        self.status = fields.get("status", 200)
        self.headers = fields.get("headers", {})
        self.body = fields.get("body", "")
        self.delay = fields.get("delay", 0)
        self.content_length = fields.get("content_length")
        self.cut_after = fields.get("cut_after")
        self.auth = fields.get("auth", False)

    def matches(self, method, path):
        return (self.method == "*" or self.method == method) and self.path == path


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.reset()

    def reset(self):
        with self.lock:
            self.requests = []
            self.scripts = []
            self.refresh_tokens = set()
            self.access_tokens = {}
            self.access_ttl = 3600
            self.tickets = {}  # ticket -> {"instance_id", "scope"}, for the console endpoints
            self.files = {}  # instance id -> {path without outer slashes: bytes, or None for a directory}

    def take_script(self, method, path, authorized):
        with self.lock:
            for s in self.scripts:
                if s.matches(method, path) and (authorized or not s.auth):
                    if s.times > 0:
                        s.times -= 1
                        if s.times == 0:
                            self.scripts.remove(s)
                    return s
        return None


STATE = State()
fake_servers.attach(STATE)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "FakeProvider/1"

    def log_message(self, *args):
        pass

    # Every method name, whatever its case, lands in dispatch.
    def __getattr__(self, name):
        if name.startswith("do_"):
            return self.dispatch
        raise AttributeError(name)

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            out = b""
            while True:
                size = int(self.rfile.readline().strip().split(b";")[0], 16)
                if size == 0:
                    self.rfile.readline()
                    return out
                out += self.rfile.read(size)
                self.rfile.readline()
        n = int(self.headers.get("Content-Length", "0") or 0)
        return self.rfile.read(n) if n else b""

    def send(self, status, body=b"", headers=None, content_length=None, cut_after=None):
        if not isinstance(body, (bytes, str)):
            body = json.dumps(body)
            headers = dict(headers or {}, **{"Content-Type": "application/json"})
        if isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body) if content_length is None else content_length))
        self.end_headers()
        if cut_after is not None:
            body = body[:cut_after]
        self.wfile.write(body)
        self.wfile.flush()
        if cut_after is not None or (content_length is not None and content_length != len(body)):
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)

    def dispatch(self):
        url = urlsplit(self.path)
        body = self.read_body()
        if url.path.startswith("/__fake/"):
            return self.control(url.path[len("/__fake/"):], body)
        record = {
            "method": self.command,
            "path": url.path,
            "query": url.query,
            "target": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("utf-8", "replace"),
            "body_size": len(body),
            "tls": isinstance(self.connection, ssl.SSLSocket),
        }
        with STATE.lock:
            STATE.requests.append(record)
        if fake_websocket.wants_upgrade(self):
            if fake_servers.serve_socket(self, url.path, url.query):
                return None
            return fake_websocket.serve(self, url.path, url.query)
        if fake_login.handles(url.path):
            return fake_login.serve(self, self.command, url.path, STATE)
        # A script behind the bearer check stays queued while the token is refused.
        script = STATE.take_script(self.command, url.path, self.bearer_refusal() is None)
        try:
            if script:
                if script.delay:
                    time.sleep(script.delay)
                return self.send(script.status, script.body, script.headers, script.content_length, script.cut_after)
            status, answer = self.provider(self.command, url.path, body)
            self.send(status, answer if answer is not None else b"")
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            self.close_connection = True

    # The built-in provider: rotating refresh tokens, bearer checks, a few account resources.
    def provider(self, method, path, body):
        if not path.startswith(API + "/"):
            return 404, error_body("not_found", "no such path")
        path = path[len(API):]
        if method == "POST" and path == "/auth/refresh":
            token = json_member(body, "refresh_token")
            with STATE.lock:
                if token not in STATE.refresh_tokens:
                    return 401, error_body("token_invalid", "refresh token invalid")
                STATE.refresh_tokens.discard(token)
                fresh = "r-" + uuid.uuid4().hex
                STATE.refresh_tokens.add(fresh)
                exp = int(time.time()) + STATE.access_ttl
                access = make_jwt(exp)
                STATE.access_tokens[access] = exp
            return 200, {"access_token": access, "refresh_token": fresh, "token_type": "Bearer"}
        if method == "POST" and path == "/auth/logout":
            with STATE.lock:
                STATE.refresh_tokens.discard(json_member(body, "refresh_token"))
            return 204, None
        refusal = self.bearer_refusal()
        if refusal:
            return refusal
        query = parse_qs(urlsplit(self.path).query)
        for route_method, pattern, answer in FILE_ROUTES:
            m = re.fullmatch(pattern, path)
            if m and route_method == method:
                return answer(m.group(1), query.get("path", [""])[0], body)
        for route_method, pattern, answer in fake_servers.ROUTES + ROUTES:
            m = re.fullmatch(pattern, path)
            if m and route_method == method:
                result = answer(m, body)
                if result is not None:  # None leaves the path to a later route
                    return result
        return 404, error_body("not_found", "no such resource")

    def bearer_refusal(self):
        auth = self.headers.get("Authorization", "")
        token = auth[len("Bearer "):] if auth.startswith("Bearer ") else None
        with STATE.lock:
            exp = STATE.access_tokens.get(token)
        if exp is None:
            return 401, error_body("token_invalid", "access token invalid")
        if exp <= time.time():
            return 401, error_body("token_expired", "access token expired")
        return None

    def control(self, what, body):
        fields = json.loads(body) if body else {}
        answer = None
        if what == "reset":
            STATE.reset()
            fake_servers.SERVERS.reset()
        elif what == "script":
            with STATE.lock:
                if fields.get("first"):
                    STATE.scripts.insert(0, Script(fields))
                else:
                    STATE.scripts.append(Script(fields))
        elif what == "unscript":
            with STATE.lock:
                STATE.scripts = [s for s in STATE.scripts if s.path != fields["path"]]
        elif what == "session":
            with STATE.lock:
                STATE.refresh_tokens.add(fields["refresh_token"])
        elif what == "config":
            with STATE.lock:
                STATE.access_ttl = fields.get("access_ttl", STATE.access_ttl)
        elif what == "requests":
            with STATE.lock:
                answer = list(STATE.requests)
        elif what == "state":
            with STATE.lock:
                answer = {"refresh_tokens": sorted(STATE.refresh_tokens), "access_tokens": sorted(STATE.access_tokens),
                          "tickets": STATE.tickets}
        elif fake_servers.handles_control(what):
            answer = fake_servers.control(what, fields)
        elif what in ("login", "logins"):
            answer = fake_login.control(what, fields, STATE)
        else:
            return self.send(404, {"error": "unknown control " + what})
        self.send(200, answer)


def json_member(body, name):
    try:
        value = json.loads(body)
        return value.get(name) if isinstance(value, dict) else None
    except ValueError:
        return None


INSTANCES = [{"id": "inst-1", "name": "web", "status": "running"}]
KVMS = [{"id": "kvm-1", "name": "vm", "status": "running", "ipv4_address": "127.0.0.1", "ipv6_address": None}]


def find(records, wanted, what):
    return next(((200, r) for r in records if r["id"] == wanted), (404, error_body("not_found", "no " + what)))


def ticket(body):
    try:
        request = json.loads(body)
    except ValueError:
        request = None
    if not isinstance(request, dict) or not isinstance(request.get("instance_id"), str) \
            or not isinstance(request.get("scope"), str):
        return 422, error_body("validation_failed", "instance_id and scope required")
    issued = uuid.uuid4().hex
    with STATE.lock:
        STATE.tickets[issued] = {"instance_id": request["instance_id"], "scope": request["scope"]}
    return 200, {"ticket": issued}


# (method, path below /api/v1 as a regular expression, answer(match, body) -> (status, JSON or None))
ROUTES = [
    ("GET", r"/account", lambda m, b: (200, {"email": "kunde@example.com", "credits": 12.5})),
    ("GET", r"/instances", lambda m, b: (200, INSTANCES)),
    ("GET", r"/instances/([A-Za-z0-9_-]+)", lambda m, b: find(INSTANCES, m.group(1), "instance")),
    ("GET", r"/instances/([A-Za-z0-9_-]+)/sftp", lambda m, b: (200, {
        "host": "127.0.0.1", "port": 22, "username": m.group(1), "available": True})),
    ("GET", r"/kvm", lambda m, b: (200, KVMS)),
    ("GET", r"/kvm/([A-Za-z0-9_-]+)", lambda m, b: find(KVMS, m.group(1), "machine")),
    ("GET", r"/kvm/([A-Za-z0-9_-]+)/credentials", lambda m, b: (200, {"user": "root", "password": "kvm-secret"})),
    ("POST", r"/ws/ticket", lambda m, b: ticket(b)),
]


# The instance file API: one in-memory tree per instance, paths without their outer slashes ("" is the root).
def file_tree(instance):
    return STATE.files.setdefault(instance, {})


def parent_of(path):
    return path.rpartition("/")[0]


def file_list(instance, path, body):
    with STATE.lock:
        tree = file_tree(instance)
        if path and tree.get(path, b"") is not None:
            return 404, error_body("not_found", "no such directory")
        return 200, [{"name": k.rpartition("/")[2], "is_dir": v is None, "size": 0 if v is None else len(v),
                      "mod_time": "2026-01-02T03:04:05Z", "symlink": False}
                     for k, v in sorted(tree.items()) if k and parent_of(k) == path]


def file_directory(instance, _, body):
    path = json_member(body, "path")
    with STATE.lock:
        tree = file_tree(instance)
        if not isinstance(path, str) or not path:
            return 422, error_body("validation_failed", "path required")
        if path in tree:
            return 409, error_body("already_exists", "exists")
        if parent_of(path) and tree.get(parent_of(path), b"") is not None:
            return 404, error_body("not_found", "no parent")
        tree[path] = None
    return 201, {"ok": True}


def file_rename(instance, _, body):
    source, target = json_member(body, "from"), json_member(body, "to")
    with STATE.lock:
        tree = file_tree(instance)
        if source not in tree or not isinstance(target, str) or not target:
            return 404, error_body("not_found", "no such entry")
        for k in [k for k in tree if k == source or k.startswith(source + "/")]:
            tree[target + k[len(source):]] = tree.pop(k)
    return 200, {"ok": True}


def file_delete(instance, path, body):
    with STATE.lock:
        tree = file_tree(instance)
        if path not in tree:
            return 404, error_body("not_found", "no such entry")
        for k in [k for k in tree if k == path or k.startswith(path + "/")]:
            del tree[k]
    return 204, None


def file_download(instance, path, body):
    with STATE.lock:
        data = file_tree(instance).get(path)
    return (200, data) if data is not None else (404, error_body("file_not_found", "no such file"))


def file_upload(instance, path, body):
    with STATE.lock:
        tree = file_tree(instance)
        if not path or (parent_of(path) and tree.get(parent_of(path), b"") is not None):
            return 404, error_body("not_found", "no parent")
        tree[path] = body
    return 200, {"size": len(body)}


# (method, path below /api/v1, answer(instance id, "path" query value, body) -> (status, JSON, bytes or None))
FILE_ROUTES = [
    ("GET", r"/instances/([A-Za-z0-9_-]+)/files", file_list),
    ("POST", r"/instances/([A-Za-z0-9_-]+)/files/directory", file_directory),
    ("POST", r"/instances/([A-Za-z0-9_-]+)/files/rename", file_rename),
    ("DELETE", r"/instances/([A-Za-z0-9_-]+)/files", file_delete),
    ("GET", r"/instances/([A-Za-z0-9_-]+)/files/download", file_download),
    ("POST", r"/instances/([A-Za-z0-9_-]+)/files/upload", file_upload),
]


def make_certificates(directory):
    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    ca_key, ca = os.path.join(directory, "ca.key"), os.path.join(directory, "ca.pem")
    key, csr, cert = (os.path.join(directory, n) for n in ("server.key", "server.csr", "server.pem"))
    ext = os.path.join(directory, "server.ext")
    if not os.path.exists(ca):
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", ca_key, "-out", ca, "-days", "2", "-subj", "/CN=Fake Provider Test CA",
                "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    if not os.path.exists(cert):
        with open(ext, "w") as f:
            f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                    "extendedKeyUsage=serverAuth\n")
        openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", key, "-out", csr, "-subj", "/CN=localhost")
        openssl("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", cert,
                "-days", "2", "-extfile", ext)
    rogue_key, rogue = os.path.join(directory, "rogue.key"), os.path.join(directory, "rogue.pem")
    if not os.path.exists(rogue):
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", rogue_key, "-out", rogue, "-days", "2", "-subj", "/CN=localhost",
                "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1")
    return ca, (cert, key), (rogue, rogue_key)


class TlsServer(ThreadingHTTPServer):
    def __init__(self, address, handler, context):
        self.context = context
        super().__init__(address, handler)

    # The handshake happens in the request's own thread, so one slow client never blocks the accept loop.
    def finish_request(self, request, client_address):
        try:
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        try:
            super().finish_request(tls, client_address)
        finally:
            tls.close()


def die_with_parent():
    # A test process that is killed never stops its fake: leave with it instead of lingering as an orphan.
    try:
        import ctypes
        ctypes.CDLL(None).prctl(1, 15)  # PR_SET_PDEATHSIG, SIGTERM
    except (OSError, AttributeError):
        pass
    parent = os.getppid()

    def watch():
        while os.getppid() == parent:
            time.sleep(0.5)
        os._exit(0)

    threading.Thread(target=watch, daemon=True).start()


def main():
    die_with_parent()
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    args = parser.parse_args()
    ca, pair, rogue_pair = make_certificates(args.dir)
    contexts = []
    for cert, key in (pair, rogue_pair):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        contexts.append(context)
    ThreadingHTTPServer.daemon_threads = True
    plain = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    secure = TlsServer(("127.0.0.1", 0), Handler, contexts[0])
    rogue = TlsServer(("127.0.0.1", 0), Handler, contexts[1])
    for server in (plain, secure, rogue):
        threading.Thread(target=server.serve_forever, daemon=True).start()
    ports = {"http": plain.server_address[1], "https": secure.server_address[1], "rogue": rogue.server_address[1]}
    print(json.dumps(dict(ports, ca=ca)), flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    sys.exit(main())

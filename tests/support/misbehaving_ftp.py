#!/usr/bin/env python3
# An FTP server on 127.0.0.1 that serves a real folder to anyone and misbehaves on request.
#
#   misbehaving_ftp.py ROOT [--tls DIR] [--max-logins N] [--odd-mlsd] [--hostile-names] [--bare-227] [--home NAME]
#
# Its first line on standard output is its port, once it listens. Files misbehave by the start of their name on RETR: "short"
# sends half and ends with 226, "drop" sends half and closes the control connection, "stall" sends half and then
# nothing, "hush" sends all and never sends the final reply, "mute" accepts the data connection and never answers
# (no handshake, no reply); on STOR "mute" does the same and "deaf" answers 150 and never reads. --max-logins greets every connection past N open ones with 421. --odd-mlsd lists times with a fraction
# of a second and owners that are no numbers; --hostile-names adds names that cannot be names (and one that is not
# UTF-8 and does not exist); --bare-227 answers PASV with "227" alone; --drop-idle closes the connection instead of
# answering NOOP, as a server does that has forgotten an idle connection;
# --home answers PWD with that name (bytes given as \xNN escapes are sent as they are); --no-passive answers PASV
# with 502; --count-sessions FILE keeps the number of control connections served so far in FILE. STOR to a
# name that starts with "refuse" closes the passive port and is answered 553; RETR or STOR without a passive
# port is answered 425.
# --tls offers explicit TLS (AUTH TLS, PROT P) with a self-signed certificate it writes into DIR.
import os
import socket
import ssl
import subprocess
import sys
import threading
import time

from peer_paths import below

args = sys.argv[1:]
root = os.path.realpath(args.pop(0))
max_logins = 0
odd_mlsd = hostile = bare_227 = drop_idle = no_passive = False
count_file = None
home = b"/"
tls = None
while args:
    a = args.pop(0)
    if a == "--max-logins":
        max_logins = int(args.pop(0))
    elif a == "--odd-mlsd":
        odd_mlsd = True
    elif a == "--hostile-names":
        hostile = True
    elif a == "--bare-227":
        bare_227 = True
    elif a == "--drop-idle":
        drop_idle = True
    elif a == "--no-passive":
        no_passive = True
    elif a == "--count-sessions":
        count_file = args.pop(0)
    elif a == "--tls":
        directory = args.pop(0)
        cert, key = os.path.join(directory, "cert.pem"), os.path.join(directory, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(cert, key)
    elif a == "--home":
        home = args.pop(0).encode().decode("unicode_escape").encode("latin-1")

lock = threading.Lock()
open_sessions = [0]
served = [0]
HOSTILE = [b"a/b", b".", b"..", b"/abs", b"caf\xe9.txt"]


def untelnet(line):
    # IAC IAC is a 0xFF byte; IAC and any other byte is a Telnet command, which is dropped.
    out, i = bytearray(), 0
    while i < len(line):
        if line[i] == 0xFF:
            if i + 1 < len(line) and line[i + 1] == 0xFF:
                out.append(0xFF)
            i += 2
            continue
        out.append(line[i])
        i += 1
    return bytes(out)


def local(cwd, arg):
    return below(root, cwd, arg)


def fact_line(real, name):
    st = os.stat(real)
    kind = b"dir" if os.path.isdir(real) else b"file"
    when = time.strftime("%Y%m%d%H%M%S", time.gmtime(st.st_mtime)).encode()
    if odd_mlsd:
        # A fraction of a second and an owner that is no number, as some servers send them.
        return b"type=%s;size=%d;modify=%s.123;unix.uid=nobody; %s" % (kind, st.st_size, when, name)
    return b"type=%s;size=%d;modify=%s;unix.mode=%o; %s" % (kind, st.st_size, when, st.st_mode & 0o777, name)


class Session:
    def __init__(self, conn):
        self.c = conn
        self.cwd = b"/"
        self.listener = None
        self.rename_from = None
        self.f = conn.makefile("rb")
        self.protected = False

    def reply(self, text):
        self.c.sendall(text + b"\r\n")

    def data(self):
        conn, _ = self.listener.accept()
        self.listener.close()
        self.listener = None
        # The client starts its handshake right after the command, before it reads the answer.
        return tls.wrap_socket(conn, server_side=True) if self.protected else conn

    def end_data(self, conn):
        # A clean end of a protected transfer is a close_notify each way.
        if self.protected:
            conn = conn.unwrap()
        conn.close()

    def line(self, f):
        raw = f.readline()
        if not raw:
            return None
        return raw.rstrip(b"\r\n")

    def run(self):
        self.reply(b"220 ready")
        while True:
            line = self.line(self.f)
            if line is None:
                return
            line = untelnet(line)
            cmd, _, arg = line.partition(b" ")
            cmd = cmd.upper()
            handler = getattr(self, "do_" + cmd.decode(errors="replace"), None)
            if handler is None:
                self.reply(b"502 not here")
                continue
            try:
                if handler(arg) == "quit":
                    return
            except OSError as e:
                self.reply(b"550 " + str(e).encode())

    def do_AUTH(self, arg):
        if not tls:
            return self.reply(b"502 not here")
        self.reply(b"234 go ahead")
        self.c = tls.wrap_socket(self.c, server_side=True)
        self.f = self.c.makefile("rb")

    def do_PBSZ(self, arg):
        self.reply(b"200 ok")

    def do_PROT(self, arg):
        self.protected = arg.upper() == b"P"
        self.reply(b"200 ok")

    def do_USER(self, arg):
        self.reply(b"331 password")

    def do_PASS(self, arg):
        self.reply(b"230 in")

    def do_TYPE(self, arg):
        self.reply(b"200 ok")

    def do_OPTS(self, arg):
        self.reply(b"200 ok")

    def do_NOOP(self, arg):
        if drop_idle:
            return "quit"
        self.reply(b"200 ok")

    def do_FEAT(self, arg):
        self.c.sendall(b"211-Features\r\n MLSD\r\n UTF8\r\n211 End\r\n")

    def do_PWD(self, arg):
        self.reply(b'257 "' + home.replace(b'"', b'""') + b'"')

    def do_CWD(self, arg):
        real, shown = local(self.cwd, arg)
        if not os.path.isdir(real):
            return self.reply(b"550 no such folder")
        self.cwd = shown
        self.reply(b"250 ok")

    def do_PASV(self, arg):
        if no_passive:
            return self.reply(b"502 no passive mode here")
        if bare_227:
            return self.reply(b"227")
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        p = self.listener.getsockname()[1]
        self.reply(b"227 Entering Passive Mode (127,0,0,1,%d,%d)" % (p // 256, p % 256))

    def do_MLSD(self, arg):
        real, _ = local(self.cwd, arg)
        conn = self.data()
        self.reply(b"150 here it comes")
        lines = [fact_line(os.path.join(real, n), n) for n in sorted(os.listdir(real))]
        if hostile:
            lines += [b"type=file;size=5;modify=20240102030405; " + n for n in HOSTILE]
        conn.sendall(b"".join(l + b"\r\n" for l in lines))
        self.end_data(conn)
        self.reply(b"226 done")

    def mute(self, arg):
        # The data connection is taken and then nothing happens on either connection.
        if not os.path.basename(local(self.cwd, arg)[0]).startswith(b"mute"):
            return False
        self.listener.accept()
        time.sleep(3600)
        return True

    def without_port(self):
        if self.listener is None:
            self.reply(b"425 Use PASV first")
            return True
        return False

    def do_RETR(self, arg):
        if self.without_port() or self.mute(arg):
            return
        real, _ = local(self.cwd, arg)
        with open(real, "rb") as fh:
            content = fh.read()
        conn = self.data()
        self.reply(b"150 sending")
        name = os.path.basename(real)
        half = content[: len(content) // 2]
        if name.startswith(b"short"):
            conn.sendall(half)
            self.end_data(conn)
            return self.reply(b"226 done")
        if name.startswith(b"drop"):
            conn.sendall(half)
            conn.close()
            self.c.close()
            return "quit"
        if name.startswith(b"stall"):
            conn.sendall(half)
            time.sleep(3600)
        conn.sendall(content)
        self.end_data(conn)
        if name.startswith(b"hush"):
            time.sleep(3600)
        self.reply(b"226 done")

    def do_STOR(self, arg):
        if self.without_port() or self.mute(arg):
            return
        real, _ = local(self.cwd, arg)
        if os.path.basename(real).startswith(b"refuse"):
            # The passive port goes first, as some servers close it: a connect that comes later is refused.
            self.listener.close()
            self.listener = None
            return self.reply(b"553 Could not create file")
        conn = self.data()
        self.reply(b"150 send it")
        if os.path.basename(real).startswith(b"deaf"):
            time.sleep(3600)
        with open(real, "wb") as fh:
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                fh.write(chunk)
        self.end_data(conn)
        self.reply(b"226 stored")

    def do_MKD(self, arg):
        real, shown = local(self.cwd, arg)
        os.mkdir(real)
        self.reply(b'257 "' + shown + b'" created')

    def do_DELE(self, arg):
        os.unlink(local(self.cwd, arg)[0])
        self.reply(b"250 gone")

    def do_RMD(self, arg):
        os.rmdir(local(self.cwd, arg)[0])
        self.reply(b"250 gone")

    def do_RNFR(self, arg):
        self.rename_from = local(self.cwd, arg)[0]
        self.reply(b"350 go on")

    def do_RNTO(self, arg):
        os.rename(self.rename_from, local(self.cwd, arg)[0])
        self.reply(b"250 renamed")

    def do_QUIT(self, arg):
        self.reply(b"221 bye")
        return "quit"


def serve(conn):
    with lock:
        refused = max_logins and open_sessions[0] >= max_logins
        if not refused:
            open_sessions[0] += 1
            served[0] += 1
            if count_file:
                with open(count_file, "w") as fh:
                    fh.write(str(served[0]))
    try:
        if refused:
            conn.sendall(b"421 Too many connections\r\n")
            return
        Session(conn).run()
    except OSError:
        pass
    finally:
        conn.close()
        if not refused:
            with lock:
                open_sessions[0] -= 1


server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", 0))
server.listen(64)
print(server.getsockname()[1], flush=True)
while True:
    c, _ = server.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()

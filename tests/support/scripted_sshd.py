#!/usr/bin/python3
# An SSH server that misbehaves on purpose, for one test connection at a time: prints its port, then serves.
#   --kbdint-rounds N   keyboard-interactive only: N information requests without questions, then acceptance
#   --forward-on-cue    direct-tcpip: connects to the destination, confirms the channel only once the destination
#                       has sent a byte, and closes the destination connection when the channel ends
#   --exit-status-flood N  exec: N exit-status requests before the exec is answered, then "served" and a close
#   --freeze-first-login MARK  the first connection never answers an authentication request (its transport stops);
#                       the file MARK is made once it has stopped; later connections are served as usual
import argparse
import socket
import sys
import threading

import paramiko

args = argparse.ArgumentParser()
args.add_argument("--host-key", required=True)
args.add_argument("--kbdint-rounds", type=int, default=0)
args.add_argument("--forward-on-cue", action="store_true")
args.add_argument("--exit-status-flood", type=int, default=0)
args.add_argument("--freeze-first-login")
options = args.parse_args()
host_key = paramiko.Ed25519Key.from_private_key_file(options.host_key)
connections = 0


class Server(paramiko.ServerInterface):
    def __init__(self, frozen):
        self.rounds = 0
        self.destinations = {}
        self.frozen = frozen

    def freeze_if_told(self):
        # Runs on the transport's thread: nothing more is read or sent on this connection.
        if self.frozen:
            open(options.freeze_first_login, "w").close()
            threading.Event().wait()

    def get_allowed_auths(self, username):
        return "keyboard-interactive"

    def check_auth_none(self, username):
        self.freeze_if_told()
        return paramiko.AUTH_FAILED

    def check_auth_interactive(self, username, submethods):
        self.freeze_if_told()
        return self.next_round()

    def check_auth_interactive_response(self, responses):
        return self.next_round()

    def next_round(self):
        if self.rounds >= options.kbdint_rounds:
            return paramiko.AUTH_SUCCESSFUL
        self.rounds += 1
        return paramiko.InteractiveQuery("round %d" % self.rounds, "", )

    def check_channel_request(self, kind, chanid):
        return paramiko.OPEN_SUCCEEDED if kind == "session" else paramiko.OPEN_FAILED_ADMINISTRATIVELY_PROHIBITED

    def check_channel_direct_tcpip_request(self, chanid, origin, destination):
        if not options.forward_on_cue:
            return paramiko.OPEN_FAILED_ADMINISTRATIVELY_PROHIBITED
        # Runs on the transport's thread: nothing else is served until the cue.
        sock = socket.create_connection(destination)
        sock.recv(1)
        self.destinations[chanid] = sock
        return paramiko.OPEN_SUCCEEDED

    def check_channel_exec_request(self, channel, command):
        # On the transport's thread too: the whole flood goes out before the exec's answer.
        for _ in range(options.exit_status_flood):
            channel.send_exit_status(7)

        def answer():
            channel.sendall(b"served\n")
            channel.send_exit_status(0)
            channel.close()
        threading.Thread(target=answer, daemon=True).start()
        return True


def close_with(channel, sock):
    while channel.recv(4096):
        pass
    sock.close()


def serve(conn, frozen):
    transport = paramiko.Transport(conn)
    transport.add_server_key(host_key)
    server = Server(frozen)
    transport.start_server(server=server)
    while transport.is_active():
        channel = transport.accept(1)
        if channel is None:
            continue
        sock = server.destinations.pop(channel.get_id(), None)
        if sock is not None:
            threading.Thread(target=close_with, args=(channel, sock), daemon=True).start()


listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(8)
print(listener.getsockname()[1], flush=True)
while True:
    conn, _ = listener.accept()
    connections += 1
    frozen = options.freeze_first_login is not None and connections == 1
    threading.Thread(target=serve, args=(conn, frozen), daemon=True).start()

#!/usr/bin/python3
# An SSH server that misbehaves on purpose, for one test connection at a time: prints its port, then serves.
#   --kbdint-rounds N   keyboard-interactive only: N information requests without questions, then acceptance
import argparse
import socket
import sys
import threading

import paramiko

args = argparse.ArgumentParser()
args.add_argument("--host-key", required=True)
args.add_argument("--kbdint-rounds", type=int, default=0)
options = args.parse_args()
host_key = paramiko.Ed25519Key.from_private_key_file(options.host_key)


class Server(paramiko.ServerInterface):
    def __init__(self):
        self.rounds = 0

    def get_allowed_auths(self, username):
        return "keyboard-interactive"

    def check_auth_interactive(self, username, submethods):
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

    def check_channel_exec_request(self, channel, command):
        def answer():
            channel.sendall(b"served\n")
            channel.send_exit_status(0)
            channel.close()
        threading.Thread(target=answer, daemon=True).start()
        return True


def serve(conn):
    transport = paramiko.Transport(conn)
    transport.add_server_key(host_key)
    transport.start_server(server=Server())
    while transport.is_active():
        channel = transport.accept(1)
        if channel is None:
            continue


listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(8)
print(listener.getsockname()[1], flush=True)
while True:
    conn, _ = listener.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()

#!/usr/bin/env python3
"""A store server that speaks the Redis protocol (RESP) and misbehaves on
command, for the tests of the filter's store client under a hostile or
broken server. It answers the connection's own steps (AUTH, SELECT,
SCRIPT LOAD) as a real server does, unless the behaviour says otherwise,
and answers the work (EVALSHA, EVAL, ZREM, PING) as the behaviour says.

    fake_store.py --port PORT --behaviour NAME [--log FILE]

Writes "ready" on standard output once it listens, and one line "conn" to
the log for every connection it accepts, so that a test can count how
often the client connects. Only loopback addresses are listened on."""

import argparse
import hashlib
import socket
import socketserver
import sys
import threading
import time

CRLF = b"\r\n"

# The work commands a behaviour answers; the rest are the connection's steps.
WORK = {b"EVALSHA", b"EVAL", b"ZREM", b"PING"}


def resp_error(text):
    return b"-" + text + CRLF


def drip(sock, data, pause):
    """Sends `data` one byte at a time, `pause` seconds apart."""
    for i in range(len(data)):
        sock.sendall(data[i:i + 1])
        time.sleep(pause)


def stream(sock, chunk, pause, limit=None):
    """Sends `chunk` again and again until the client goes (or `limit`
    bytes are out)."""
    sent = 0
    while limit is None or sent < limit:
        sock.sendall(chunk)
        sent += len(chunk)
        if pause:
            time.sleep(pause)


RESP3_REPLIES = [
    b"%1\r\n+admitted\r\n:1\r\n",     # a map
    b"#t\r\n",                         # a boolean
    b",1.0\r\n",                       # a double
    b">2\r\n+message\r\n+hello\r\n",   # a push
    b"_\r\n",                          # a null
    b"~1\r\n:1\r\n",                   # a set
    b"=8\r\ntxt:1234\r\n",             # a verbatim string
    b"(1\r\n",                         # a big number
]


class Behaviours:
    """Each behaviour answers one work command on `sock`; `n` counts the
    work commands of the connection."""

    def __init__(self, name):
        self.name = name
        self.counter = 0
        self.lock = threading.Lock()

    def next_index(self):
        with self.lock:
            self.counter += 1
            return self.counter

    def answer(self, sock, command):
        name = self.name
        if command[0].upper() == b"PING":
            sock.sendall(b"+PONG\r\n")
            return
        if name == "normal":
            sock.sendall(b":1\r\n")
        elif name in ("huge-array", "connect-huge-array"):
            sock.sendall(b"*2147483647\r\n")
            # The elements, slowly: a client that waits for them all waits
            # for ever.
            stream(sock, b":1\r\n", 0.01)
        elif name == "huge-bulk":
            sock.sendall(b"$2000000000\r\n")
            stream(sock, b"x" * 65536, 0.005)
        elif name == "error":
            sock.sendall(resp_error(b"ERR unknown command"))
        elif name == "readonly":
            sock.sendall(resp_error(b"READONLY You can't write against a read only replica."))
        elif name == "noscript":
            if command[0].upper() == b"EVALSHA":
                sock.sendall(resp_error(b"NOSCRIPT No matching script. Please use EVAL."))
            else:
                sock.sendall(b":1\r\n")
        elif name == "slow":
            time.sleep(0.2)
            sock.sendall(b":1\r\n")
        elif name == "silent":
            pass
        elif name == "drip":
            drip(sock, b":1\r\n", 0.03)
        elif name == "drip-endless":
            # An error line that never ends, a byte every few milliseconds.
            sock.sendall(b"-ERR ")
            stream(sock, b"x", 0.002)
        elif name == "garbage":
            sock.sendall(b"\x00\xff garbage !@#\r\n")
        elif name == "resp3":
            sock.sendall(RESP3_REPLIES[self.next_index() % len(RESP3_REPLIES)])
        elif name == "extra":
            sock.sendall(b":1\r\n:0\r\n:1\r\n")
        elif name == "deep":
            stream(sock, b"*1\r\n" * 4096, 0, limit=16 * 1024 * 1024)
        elif name == "long-error":
            sock.sendall(b"-ERR " + b"e" * (1024 * 1024) + CRLF)
        elif name == "long-status":
            sock.sendall(b"+" + b"s" * 100000 + CRLF)
        elif name == "bad-integer":
            sock.sendall(b":7\r\n")
        elif name == "integer-overflow":
            sock.sendall(b":99999999999999999999999\r\n")
        elif name == "close":
            raise ConnectionAbortedError
        else:
            raise SystemExit("unknown behaviour " + name)

    def connect_step(self, sock, command):
        """The connection's own steps; True when answered."""
        verb = command[0].upper()
        name = self.name
        if name == "connect-silent":
            return True
        if name == "connect-huge-array":
            self.answer(sock, [b"EVAL"])
            return True
        if verb in (b"AUTH", b"SELECT"):
            sock.sendall(b"+OK\r\n")
            return True
        if verb == b"SCRIPT" and len(command) >= 3 and command[1].upper() == b"LOAD":
            if name == "connect-bad-sha":
                sock.sendall(b"$40\r\n" + b"z" * 40 + CRLF)
            else:
                sha = hashlib.sha1(command[2]).hexdigest().encode()
                sock.sendall(b"$40\r\n" + sha + CRLF)
            return True
        return False


def read_command(f):
    """One command as the client sends it (an array of bulk strings), or
    None at the end of the connection."""
    line = f.readline()
    if not line:
        return None
    if not line.startswith(b"*"):
        raise ValueError("not a command: %r" % line[:40])
    args = []
    for _ in range(int(line[1:].strip())):
        head = f.readline()
        if not head.startswith(b"$"):
            raise ValueError("not a bulk string: %r" % head[:40])
        size = int(head[1:].strip())
        data = f.read(size + 2)
        args.append(data[:size])
    return args


def serve(port, behaviour, log_path):
    behaviours = Behaviours(behaviour)
    log_lock = threading.Lock()

    class Handler(socketserver.BaseRequestHandler):
        def handle(self):
            if log_path:
                with log_lock, open(log_path, "a") as log:
                    log.write("conn\n")
            sock = self.request
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            f = sock.makefile("rb")
            try:
                while True:
                    command = read_command(f)
                    if command is None:
                        return
                    if not command:
                        continue
                    if command[0].upper() in WORK:
                        behaviours.answer(sock, command)
                    elif not behaviours.connect_step(sock, command):
                        sock.sendall(resp_error(b"ERR unknown command"))
            except (OSError, ValueError):
                return

    class Server(socketserver.ThreadingTCPServer):
        daemon_threads = True
        allow_reuse_address = True

    with Server(("127.0.0.1", port), Handler) as server:
        print("ready", flush=True)
        server.serve_forever()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--behaviour", required=True)
    parser.add_argument("--log")
    args = parser.parse_args()
    try:
        serve(args.port, args.behaviour, args.log)
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""A scripted SOCKS5 server for tests of SOCKS5 clients.

It listens on 127.0.0.1 (port chosen by the system), prints "PORT n" and
serves connections one after another. Connection i follows the i-th --conn
script (the last one repeats; without any, the defaults below), a list of
key=value pairs separated by commas:

  version=5   version byte of the greeting reply
  method=0    method chosen in the greeting reply (255: none acceptable)
  auth=0      status of the username/password reply
  reply=0     reply code of the connect reply
  atyp=1      type of the bound address reported (1, 3, 4; others: only the
              four header bytes are sent)
  silent=0    1: accept and never answer

After a successful connect it echoes whatever arrives.

Before each reply it writes everything the client has sent on the current
connection, as lower-case hex, to the --record file (written whole and
renamed into place), so a test that has seen the reply can read it.
"""

import argparse
import os
import socket
import sys

BOUND = {
    1: bytes([127, 0, 0, 1]),
    4: bytes(15) + b"\x01",
    3: bytes([len(b"bound.example")]) + b"bound.example",
}


def record(path, data):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(data.hex())
    os.replace(tmp, path)


class Conn:
    def __init__(self, sock, path):
        self.sock = sock
        self.path = path
        self.seen = b""

    def read(self, n):
        out = b""
        while len(out) < n:
            chunk = self.sock.recv(n - len(out))
            if not chunk:
                raise EOFError
            out += chunk
        self.seen += out
        return out

    def reply(self, data):
        record(self.path, self.seen)
        self.sock.sendall(data)


DEFAULTS = {"version": 5, "method": 0, "auth": 0, "reply": 0, "atyp": 1, "silent": 0}


class Script:
    def __init__(self, text):
        values = dict(DEFAULTS)
        for item in filter(None, text.split(",")):
            key, value = item.split("=", 1)
            if key not in values:
                raise SystemExit("unknown script key " + key)
            values[key] = int(value)
        self.version = values["version"]
        self.method = values["method"]
        self.auth_status = values["auth"]
        self.reply = values["reply"]
        self.atyp = values["atyp"]
        self.silent = bool(values["silent"])


def serve(conn, script):
    if script.silent:
        while conn.sock.recv(4096):
            pass
        return
    _, nmethods = conn.read(2)
    conn.read(nmethods)
    conn.reply(bytes([script.version, script.method]))
    if script.method == 0xFF or script.version != 5:
        return
    if script.method == 2:
        conn.read(1)
        conn.read(conn.read(1)[0])
        conn.read(conn.read(1)[0])
        conn.reply(bytes([1, script.auth_status]))
        if script.auth_status != 0:
            return
    _, _, _, atyp = conn.read(4)
    if atyp == 1:
        conn.read(4)
    elif atyp == 4:
        conn.read(16)
    elif atyp == 3:
        conn.read(conn.read(1)[0])
    conn.read(2)
    bound = BOUND.get(script.atyp)
    if bound is None:
        conn.reply(bytes([5, script.reply, 0, script.atyp]))
        return
    conn.reply(bytes([5, script.reply, 0, script.atyp]) + bound + b"\x1f\x90")
    if script.reply != 0:
        return
    while True:
        data = conn.sock.recv(4096)
        if not data:
            return
        conn.sock.sendall(data)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--record", required=True)
    p.add_argument("--conn", action="append", default=[], help="script of one connection")
    args = p.parse_args()
    scripts = [Script(text) for text in args.conn] or [Script("")]

    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(16)
    print("PORT %d" % srv.getsockname()[1], flush=True)
    served = 0
    while True:
        sock, _ = srv.accept()
        script = scripts[min(served, len(scripts) - 1)]
        served += 1
        try:
            serve(Conn(sock, args.record), script)
        except (EOFError, OSError):
            pass
        finally:
            sock.close()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)

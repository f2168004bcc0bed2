#!/usr/bin/env python3
"""HTTP peer: a small HTTP/1.1 server on 127.0.0.1 that HTTP and TLS tests
talk to, with one fixed behaviour per run.

    http_peer.py --port 0 [--tls CERT KEY] [--mode MODE] [--body-size N] [--log FILE]
                 [--count FILE]

Standard output starts with one line "PORT <n>" as soon as the socket listens.
Every connection is served on its own thread and kept alive between requests
(every answer carries Content-Length). Connections are numbered from 1 in the
order they are accepted; "conn" below is that number. SIGTERM and SIGINT end
the peer with exit status 0.

Modes (every answer carries X-Conn-Id, X-Seen-Method and X-Seen-Path):
  ok           200, a text body of N bytes (--body-size, default 16)
  echo         200, a JSON body: {"method", "path", "conn", "headers",
               "body_size", "body", "body_b64"}; "headers" maps each header
               name as the client spelled it to its value (a repeated header
               joined with ", "); "body" is the request body as text, or null
               when it is not UTF-8
  status:CODE  that status with a small JSON body {"status", "path"}
               (no body for 204 and 304)
  silent       reads the request, never answers; the connection stays open
               until the client closes it
  trickle      200 with Content-Length 100000, then one body byte every 100 ms
  redirect     302 to /elsewhere; /elsewhere itself answers as "ok"

With --log FILE, one JSON line per request is appended to FILE once the
request has been read, before it is answered:
  {"method", "path", "conn", "headers", "body_size"}

With --count FILE, FILE holds the number of TCP connections accepted so far,
as decimal text, replaced whole at each accept before the connection is
served. It counts connections whose TLS handshake fails or that never send a
request too, which connection numbers do not: they are given once the
handshake is done. Once a client has an answer on a connection, FILE counts
that connection and every one accepted before it.

Standard library only, and independent of the agent's own HTTP code.
"""

import argparse
import base64
import http.server
import itertools
import json
import os
import signal
import ssl
import sys
import threading
import time

TRICKLE_LENGTH = 100000
TRICKLE_PERIOD = 0.1


class Peer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, port, mode, body_size, log_path, count_path):
        super().__init__(("127.0.0.1", port), Handler)
        self.mode = mode
        self.body_size = body_size
        self.log_path = log_path
        self.count_path = count_path
        self.accepted = 0
        self.log_lock = threading.Lock()
        self.conn_ids = itertools.count(1)
        self.conn_lock = threading.Lock()

    def next_conn_id(self):
        with self.conn_lock:
            return next(self.conn_ids)

    def process_request(self, request, client_address):
        # On the accepting thread, before the connection's own thread starts.
        self.accepted += 1
        if self.count_path:
            tmp = self.count_path + ".tmp"
            with open(tmp, "w", encoding="ascii") as f:
                f.write(str(self.accepted))
            os.replace(tmp, self.count_path)
        super().process_request(request, client_address)

    def log_request_line(self, entry):
        if not self.log_path:
            return
        with self.log_lock, open(self.log_path, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")
            f.flush()

    def handle_error(self, request, client_address):
        # Clients that hang up, time out or refuse the certificate are part of
        # the tests; one short line is enough.
        err = sys.exc_info()[1]
        print(f"http_peer: {client_address}: {type(err).__name__}: {err}",
              file=sys.stderr, flush=True)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Answers go out in two writes (head, body): without this, Nagle and the
    # client's delayed acknowledgement hold the body back on kept-alive
    # connections.
    disable_nagle_algorithm = True
    server_version = "http_peer"
    sys_version = ""

    def setup(self):
        if isinstance(self.request, ssl.SSLSocket):
            self.request.do_handshake()
        super().setup()
        self.conn_id = self.server.next_conn_id()

    def log_message(self, format, *args):  # noqa: A002 (the base class's name)
        pass

    def read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            body = bytearray()
            while True:
                size_line = self.rfile.readline()
                if not size_line:
                    raise ConnectionError("connection closed inside a chunked body")
                size = int(size_line.split(b";", 1)[0].strip(), 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass  # trailers
                    return bytes(body)
                body += self.rfile.read(size)
                self.rfile.readline()  # CRLF after the chunk
        length = int(self.headers.get("Content-Length", "0") or "0")
        return self.rfile.read(length) if length > 0 else b""

    def headers_dict(self):
        """Header names as the client spelled them; a repeated header (in any
        case) is joined with ", " under its first spelling."""
        out, spelling = {}, {}
        for name, value in self.headers.items():
            key = spelling.setdefault(name.lower(), name)
            out[key] = out[key] + ", " + value if key in out else value
        return out

    def answer(self, code, body, content_type="text/plain", extra=()):
        self.send_response(code)
        self.send_header("X-Conn-Id", str(self.conn_id))
        self.send_header("X-Seen-Method", self.command)
        self.send_header("X-Seen-Path", self.path)
        for name, value in extra:
            self.send_header(name, value)
        if code not in (204, 304):
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD" and code not in (204, 304):
            self.wfile.write(body)
        self.wfile.flush()

    def serve(self):
        body = self.read_body()
        headers = self.headers_dict()
        self.server.log_request_line({
            "method": self.command, "path": self.path, "conn": self.conn_id,
            "headers": headers, "body_size": len(body)})
        mode = self.server.mode
        if mode == "ok" or (mode == "redirect" and self.path == "/elsewhere"):
            self.answer(200, b"x" * self.server.body_size)
        elif mode == "echo":
            try:
                text = body.decode("utf-8")
            except UnicodeDecodeError:
                text = None
            self.answer(200, json.dumps({
                "method": self.command, "path": self.path, "conn": self.conn_id,
                "headers": headers, "body_size": len(body), "body": text,
                "body_b64": base64.b64encode(body).decode("ascii"),
            }).encode(), "application/json")
        elif mode.startswith("status:"):
            code = int(mode.split(":", 1)[1])
            self.answer(code, json.dumps({"status": code, "path": self.path}).encode(),
                        "application/json")
        elif mode == "silent":
            while self.rfile.read(1):
                pass
            self.close_connection = True
        elif mode == "trickle":
            self.send_response(200)
            self.send_header("X-Conn-Id", str(self.conn_id))
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(TRICKLE_LENGTH))
            self.end_headers()
            self.wfile.flush()
            for _ in range(TRICKLE_LENGTH):
                self.wfile.write(b"x")
                self.wfile.flush()
                time.sleep(TRICKLE_PERIOD)
        elif mode == "redirect":
            self.answer(302, b"see /elsewhere\n", extra=[("Location", "/elsewhere")])

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = serve


def valid_mode(text):
    if text in ("ok", "echo", "silent", "trickle", "redirect"):
        return text
    if text.startswith("status:") and text[7:].isdigit() and 100 <= int(text[7:]) <= 999:
        return text
    raise argparse.ArgumentTypeError(f"unknown mode {text!r}")


def main():
    parser = argparse.ArgumentParser(description="HTTP/1.1 test peer")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    parser.add_argument("--mode", type=valid_mode, default="ok")
    parser.add_argument("--body-size", type=int, default=16)
    parser.add_argument("--log")
    parser.add_argument("--count")
    args = parser.parse_args()

    server = Peer(args.port, args.mode, args.body_size, args.log, args.count)
    if args.tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.tls[0], args.tls[1])
        ctx.set_alpn_protocols(["http/1.1"])
        # The handshake happens on the connection's own thread (in setup), so
        # a client that never completes one holds up nobody else.
        server.socket = ctx.wrap_socket(server.socket, server_side=True,
                                        do_handshake_on_connect=False)

    def stop(signum, frame):
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    print(f"PORT {server.server_address[1]}", flush=True)
    server.serve_forever(poll_interval=0.05)
    server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Fake search node: an HTTP/1.1 server on 127.0.0.1 answering the version
probe and the local node statistics, for the agent's node tests.

    fake_es.py --port 0 [--stats FILE|DIR] [--version-number TEXT]
               [--cluster-name NAME] [--user U --password P] [--tls CERT KEY]
               [--script FILE] [--record FILE] [--count FILE] [--cycle]

Standard output gets one line "PORT <n>" once the socket listens (--port 0:
a port chosen by the system). Every connection is served on its own thread
and kept alive between requests (every answer carries Content-Length).
SIGTERM and SIGINT end the peer with exit status 0; so does the loss of the
reader when standard output is a pipe.

Paths (GET; any other method gets 405, any other path 404):
  /                     {"name": "fake-node", "cluster_name": NAME,
                        "version": {"number": TEXT}}  (default "8.8.0")
  /_nodes/_local/stats  the bytes of --stats FILE as they are; with --stats
                        DIR the regular files of DIR in name order, one per
                        request, the last one repeating (with --cycle:
                        starting over after the last). Without --stats a
                        small document {"cluster_name": NAME, "nodes":
                        {"fake-node-id": {"name": "fake-node"}}}.

With --user and --password, a request whose Authorization header is not
exactly "Basic base64(U:P)" gets 401 with WWW-Authenticate: Basic realm="fake".

Requests are numbered from 1 across all connections, in the order they are
read. Connections are numbered from 1 in the order their handshake is done
("conn"). With --record FILE one JSON line per request is appended to FILE
once the request is read, before anything else happens:
  {"n": N, "method": M, "path": P, "authorization": header or null, "conn": C}
With --count FILE, FILE holds the number of TCP connections accepted so far,
as decimal text, replaced whole at each accept.

Script (--script FILE): a JSON object, read again at every request (a missing
file means no script; one that cannot be parsed is reported on standard
error and ignored for that request):
  {"requests": {"<request number>": ACTION, ...},
   "paths":    {"<path>": ACTION, ...}}
The request-number entry wins over the path entry. An ACTION holds any of:
  "delay_ms": N     wait N ms first (then do the rest)
  "drop": true      close the connection without answering
  "status": CODE    answer with this status (the body stays what it would be)
  "broken": true    the body that would be sent, cut to its first half
                    (truncated JSON, Content-Length of the cut body)
  "oversized": N    a body of exactly N bytes (a JSON object with one long
                    text when N >= 16, else N "x")
  "body_file": PATH the bytes of PATH as the body
Order: delay, then drop; then, with --user, the basic-auth check (401) unless
the ACTION has a "status"; then the answer. A stats file from --stats DIR is
used up only by an answer that sends it (whole or broken).

Standard library only, and independent of the agent's own code.
"""

import argparse
import base64
import http.server
import itertools
import json
import os
import select
import signal
import ssl
import sys
import threading
import time

STATS_PATH = "/_nodes/_local/stats"


def reader_gone():
    """True when standard output is a pipe whose reading end is closed."""
    poller = select.poll()
    poller.register(sys.stdout.fileno(), 0)  # POLLERR and POLLHUP are always reported
    return any(ev & (select.POLLERR | select.POLLHUP) for _, ev in poller.poll(0))


def oversized_body(size):
    if size < 16:
        return b"x" * size
    return b'{"padding":"' + b"x" * (size - 14) + b'"}'


class FakeNode(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, args):
        super().__init__(("127.0.0.1", args.port), Handler)
        self.args = args
        if args.stats and os.path.isdir(args.stats):
            names = sorted(n for n in os.listdir(args.stats)
                           if os.path.isfile(os.path.join(args.stats, n)))
            self.stats_files = [os.path.join(args.stats, n) for n in names]
            if not self.stats_files:
                raise SystemExit(f"fake_es: no files in {args.stats}")
        else:
            self.stats_files = [args.stats] if args.stats else []
        self.stats_turn = 0
        self.auth = None
        if args.user is not None:
            token = base64.b64encode(f"{args.user}:{args.password}".encode()).decode()
            self.auth = "Basic " + token
        self.lock = threading.Lock()
        self.accepted = 0
        self.conn_ids = itertools.count(1)
        self.request_ids = itertools.count(1)

    def process_request(self, request, client_address):
        # On the accepting thread, before the connection's own thread starts.
        self.accepted += 1
        if self.args.count:
            tmp = self.args.count + ".tmp"
            with open(tmp, "w", encoding="ascii") as f:
                f.write(str(self.accepted))
            os.replace(tmp, self.args.count)
        super().process_request(request, client_address)

    def next_id(self, counter):
        with self.lock:
            return next(counter)

    def record(self, entry):
        if self.args.record:
            with self.lock, open(self.args.record, "a", encoding="utf-8") as f:
                f.write(json.dumps(entry) + "\n")

    def script_action(self, number, path):
        if not self.args.script:
            return {}
        try:
            with open(self.args.script, encoding="utf-8") as f:
                script = json.load(f)
        except FileNotFoundError:
            return {}
        except (OSError, ValueError) as err:
            print(f"fake_es: script {self.args.script}: {err}", file=sys.stderr, flush=True)
            return {}
        action = (script.get("requests") or {}).get(str(number))
        if action is None:
            action = (script.get("paths") or {}).get(path)
        return action or {}

    def next_stats(self):
        if not self.stats_files:
            return json.dumps({"cluster_name": self.args.cluster_name,
                               "nodes": {"fake-node-id": {"name": "fake-node"}}}).encode()
        with self.lock:
            n = len(self.stats_files)
            turn = self.stats_turn % n if self.args.cycle else min(self.stats_turn, n - 1)
            path = self.stats_files[turn]
            self.stats_turn += 1
        with open(path, "rb") as f:
            return f.read()

    def handle_error(self, request, client_address):
        # Clients that hang up or refuse the certificate are part of the
        # tests; one short line is enough.
        err = sys.exc_info()[1]
        print(f"fake_es: {client_address}: {type(err).__name__}: {err}",
              file=sys.stderr, flush=True)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Head and body go out in two writes: without this, Nagle and the
    # client's delayed acknowledgement hold the body back.
    disable_nagle_algorithm = True
    server_version = "fake_es"
    sys_version = ""

    def setup(self):
        if isinstance(self.request, ssl.SSLSocket):
            self.request.do_handshake()
        super().setup()
        self.conn_id = self.server.next_id(self.server.conn_ids)

    def log_message(self, format, *args):  # noqa: A002 (the base class's name)
        pass

    def send(self, status, body, extra=()):
        self.send_response(status)
        self.send_header("Content-Type", "application/json; charset=UTF-8")
        self.send_header("Content-Length", str(len(body)))
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)
        self.wfile.flush()

    def default_answer(self):
        """Status and body of the unscripted answer; the body is a callable so
        that a stats file is used up only when it is sent."""
        if self.command not in ("GET", "HEAD"):
            return 405, lambda: b'{"error":"method not allowed","status":405}'
        if self.path == "/":
            args = self.server.args
            return 200, lambda: json.dumps({
                "name": "fake-node", "cluster_name": args.cluster_name,
                "version": {"number": args.version_number}}).encode()
        if self.path == STATS_PATH:
            return 200, self.server.next_stats
        return 404, lambda: b'{"error":"no such path","status":404}'

    def serve(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        if length > 0:
            self.rfile.read(length)
        number = self.server.next_id(self.server.request_ids)
        self.server.record({"n": number, "method": self.command, "path": self.path,
                            "authorization": self.headers.get("Authorization"),
                            "conn": self.conn_id})
        action = self.server.script_action(number, self.path)
        if action.get("delay_ms"):
            time.sleep(float(action["delay_ms"]) / 1000.0)
        if action.get("drop"):
            self.close_connection = True
            return
        if ("status" not in action and self.server.auth is not None
                and self.headers.get("Authorization") != self.server.auth):
            self.send(401, b'{"error":"authentication required","status":401}',
                      [("WWW-Authenticate", 'Basic realm="fake"')])
            return
        status, body = self.default_answer()
        status = int(action.get("status", status))
        if "oversized" in action:
            payload = oversized_body(int(action["oversized"]))
        elif "body_file" in action:
            with open(action["body_file"], "rb") as f:
                payload = f.read()
        else:
            payload = body()
            if action.get("broken"):
                payload = payload[:len(payload) // 2]
        self.send(status, payload)

    do_GET = do_HEAD = do_POST = do_PUT = do_DELETE = serve


def main():
    parser = argparse.ArgumentParser(description="fake search node for tests")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--stats", help="a stats file, or a directory of them")
    parser.add_argument("--version-number", default="8.8.0")
    parser.add_argument("--cluster-name", default="fake-cluster")
    parser.add_argument("--user")
    parser.add_argument("--password")
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    parser.add_argument("--script")
    parser.add_argument("--record")
    parser.add_argument("--count")
    parser.add_argument("--cycle", action="store_true")
    args = parser.parse_args()
    if (args.user is None) != (args.password is None):
        parser.error("--user and --password go together")

    server = FakeNode(args)
    if args.tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.tls[0], args.tls[1])
        ctx.set_alpn_protocols(["http/1.1"])
        # The handshake happens on the connection's own thread (in setup).
        server.socket = ctx.wrap_socket(server.socket, server_side=True,
                                        do_handshake_on_connect=False)

    def stop(*_):
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    try:
        print(f"PORT {server.server_address[1]}", flush=True)
    except BrokenPipeError:
        server.server_close()
        return 0
    serving = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05})
    serving.start()
    while serving.is_alive():
        if reader_gone():
            server.shutdown()
        serving.join(0.05)
    server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())

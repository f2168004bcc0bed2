#!/usr/bin/env python3
"""Stand-in service API for the fleet benchmark: one HTTP/1.1 server on
127.0.0.1 shared by many agents, recording when each request arrived and
answering the few routes an agent needs, with a scripted outage first.

    fleet_api.py --port 0 --record FILE [--down-s S] [--outage refuse|503]

The socket is bound at once and standard output gets "PORT <n>". For the
first S seconds (default 0) the API is down:
  refuse  the socket is bound but does not listen, so every connection
          attempt is refused (RST), as when nothing listens on the port
  503     it listens and answers every request 503
Then it answers normally until SIGTERM or SIGINT (exit status 0), and prints
"UP <wall ms>" when that starts.

Answers: PUT /api/v2/hosts/<id>/cluster gets {"cluster": 7}; GET
/api/v2/hosts/<id>/credentials gets 404 (the agent then reads its
credentials file); any other GET 200 with the body {} (an empty stored
configuration); anything else 200 with an empty body.

Record: one JSON line per request, written once its head has been read:
  {"t": wall clock in ms (float), "m": method, "r": path without the query,
   "h": the host id in the path or null, "s": the status answered,
   "c": connection number}
Every connection is served on its own thread and kept alive.

Standard library only.
"""

import argparse
import http.server
import itertools
import json
import re
import signal
import sys
import threading
import time

HOST_IN_PATH = re.compile(r"/hosts/(\d+)(?:/|$)")


class FleetApi(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 256

    def __init__(self, port, record_path):
        super().__init__(("127.0.0.1", port), Handler, bind_and_activate=False)
        self.server_bind()
        self.record_file = open(record_path, "a", encoding="utf-8")
        self.lock = threading.Lock()
        self.conns = itertools.count(1)
        self.failing = False

    def record(self, entry):
        line = json.dumps(entry, separators=(",", ":")) + "\n"
        with self.lock:
            self.record_file.write(line)
            self.record_file.flush()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True
    server_version = "fleet_api"
    sys_version = ""

    def setup(self):
        super().setup()
        with self.server.lock:
            self.conn_id = next(self.server.conns)

    def log_message(self, format, *args):  # noqa: A002 (the base class's name)
        pass

    def serve(self):
        arrived = time.time() * 1000.0
        length = int(self.headers.get("Content-Length", "0") or "0")
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            while True:
                size = int(self.rfile.readline().split(b";", 1)[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    break
                self.rfile.read(size)
                self.rfile.readline()
        elif length > 0:
            self.rfile.read(length)
        route = self.path.split("?", 1)[0]
        host = HOST_IN_PATH.search(route)
        if self.server.failing:
            status, body = 503, b"unavailable"
        elif self.command == "PUT" and route.endswith("/cluster"):
            status, body = 200, b'{"cluster": 7}'
        elif route.endswith("/credentials"):
            status, body = 404, b""
        elif self.command == "GET":
            status, body = 200, b"{}"
        else:
            status, body = 200, b""
        self.server.record({"t": round(arrived, 3), "m": self.command, "r": route,
                            "h": host.group(1) if host else None, "s": status,
                            "c": self.conn_id})
        self.send_response(status)
        self.send_header("Content-Type", "application/json" if status != 503 else "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)
        self.wfile.flush()

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = serve


def main():
    parser = argparse.ArgumentParser(description="stand-in service API for the fleet benchmark")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--record", required=True)
    parser.add_argument("--down-s", type=float, default=0.0)
    parser.add_argument("--outage", choices=("refuse", "503"), default="refuse")
    args = parser.parse_args()

    server = FleetApi(args.port, args.record)
    stopping = threading.Event()

    def stop(signum, frame):
        stopping.set()
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    print(f"PORT {server.server_address[1]}", flush=True)
    # Served from the start when it answers 503, after the outage when it
    # refuses connections.
    serving = None
    if args.outage == "503" and args.down_s > 0:
        server.failing = True
        server.server_activate()
        serving = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05})
        serving.start()
    if not stopping.wait(args.down_s):
        if serving is None:
            server.server_activate()
        server.failing = False
        print(f"UP {time.time() * 1000.0:.3f}", flush=True)
        if serving is None:
            server.serve_forever(poll_interval=0.05)
    if serving is not None:
        stopping.wait()
        serving.join()
    server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Fake service API: an HTTP/1.1 server on 127.0.0.1 that records every request
it gets and answers from a script, for the API client and gateway tests.

    fake_api.py --port 0 [--tls CERT KEY] --record FILE [--script FILE]

Standard output starts with one line "PORT <n>" as soon as the socket listens.
Every connection is served on its own thread and kept alive between requests
(unless an answer says otherwise, see "content_length"). SIGTERM and SIGINT
end the peer with exit status 0.

Record: for every request one JSON line is appended to FILE and flushed once
the request has been read, before it is answered:
  "at"          when it was read, in seconds since the epoch
  "method"      the request method
  "path"        path and query exactly as received
  "query"       the query parsed: name -> value (a name given more than once
                maps to the list of its values, in order)
  "headers"     header name as the client spelled it -> value (a repeated
                header is joined with ", " under its first spelling)
  "conn"        number of the connection, from 1 in the order of acceptance
  "body_bytes"  length of the raw body as received (compressed, if it was)
  "gzip"        true when Content-Encoding is gzip
  "body"        the body (gunzipped when "gzip") parsed as JSON; null when the
                body is empty or is not JSON
  "body_text"   the (gunzipped) body as text when it is not empty and not
                JSON, else null
  "error"       what went wrong in gunzipping or JSON parsing, else null

Script: a JSON file holding a list of rules (or an object {"rules": [...]}).
For each request the rules are tried in order; the first that matches answers.
  "method"        optional; matches the request method, any case
  "path"          optional; matches the path-with-query exactly
  "path_prefix"   optional; the path-with-query starts with it
  "times"         optional; the rule answers this many requests, then is
                  skipped
  "status"        default 200 (301 with "redirect")
  "reason"        optional status text
  "headers"       {name: value}; a list value sends the header once per item
  "body"          any JSON value, written as JSON (Content-Type
                  application/json unless "headers" sets one)
  "body_raw"      a text, written as is (Content-Type text/plain)
  "oversized"     N: a JSON body of exactly N bytes (an object with one long
                  text when N >= 16, else N "x"), made once and kept
                  Without "body", "body_raw" and "oversized" the answer body
                  is empty.
  "gzip"          true: the body is gzip-compressed, with Content-Encoding gzip
  "content_length"  optional: a number sent as Content-Length whatever the
                  body's length (the connection is closed after the answer
                  when it differs), "none" for no Content-Length at all (the
                  body ends when the connection closes), or "chunked" for
                  Transfer-Encoding chunked
  "delay_ms"      optional; waits this long before answering
  "redirect"      optional location: sends a Location header, status 301
                  unless "status" says otherwise
  "close"         true: the connection is closed after the answer
When no rule matches the answer is 200 with the JSON body {}. Without
--script every request gets that answer.

The script is read again whenever its modification time, size or inode
changes; a test that switches answers mid-run should write a new file and
rename it over the old one. A script that cannot be read or parsed is reported
on standard error and the rules in force stay. Reading it anew starts the
"times" counts afresh.

Standard library only, and independent of the agent's own code.
"""

import argparse
import functools
import gzip
import http.server
import itertools
import json
import os
import signal
import ssl
import sys
import threading
import time
import urllib.parse

NO_BODY_STATUSES = (204, 304)


class Script:
    """The rules of the script file, read again when the file changes."""

    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        self.rules = []
        self.uses = []
        self.stamp = None

    def _refresh(self):
        try:
            st = os.stat(self.path)
        except FileNotFoundError:
            stamp = "missing"
        else:
            stamp = (st.st_mtime_ns, st.st_size, st.st_ino)
        if stamp == self.stamp:
            return
        if stamp == "missing":
            rules = []
        else:
            try:
                with open(self.path, encoding="utf-8") as f:
                    rules = json.load(f)
                if isinstance(rules, dict):
                    rules = rules.get("rules")
                if not isinstance(rules, list) or not all(isinstance(r, dict) for r in rules):
                    raise ValueError("the script must be a list of rule objects")
            except (OSError, ValueError) as err:
                # Maybe caught in the middle of a write: keep the old rules and
                # look again at the next request.
                print(f"fake_api: script {self.path}: {err}", file=sys.stderr, flush=True)
                return
        self.rules, self.uses, self.stamp = rules, [0] * len(rules), stamp

    def pick(self, method, path):
        """The first rule matching the request, counted as used; None if none."""
        if self.path is None:
            return None
        with self.lock:
            self._refresh()
            for i, rule in enumerate(self.rules):
                if "method" in rule and str(rule["method"]).upper() != method.upper():
                    continue
                if "path" in rule and rule["path"] != path:
                    continue
                if "path_prefix" in rule and not path.startswith(rule["path_prefix"]):
                    continue
                if "times" in rule and self.uses[i] >= int(rule["times"]):
                    continue
                self.uses[i] += 1
                return rule
        return None


class FakeApi(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, port, record_path, script_path):
        super().__init__(("127.0.0.1", port), Handler)
        self.record_path = record_path
        self.record_lock = threading.Lock()
        self.script = Script(script_path)
        self.conn_ids = itertools.count(1)
        self.conn_lock = threading.Lock()

    def next_conn_id(self):
        with self.conn_lock:
            return next(self.conn_ids)

    def record(self, entry):
        line = json.dumps(entry) + "\n"
        with self.record_lock, open(self.record_path, "a", encoding="utf-8") as f:
            f.write(line)
            f.flush()

    def handle_error(self, request, client_address):
        # Clients that hang up or refuse the certificate are part of the
        # tests; one short line is enough.
        err = sys.exc_info()[1]
        print(f"fake_api: {client_address}: {type(err).__name__}: {err}",
              file=sys.stderr, flush=True)


@functools.lru_cache(maxsize=1)
def oversized_body(size):
    if size < 16:
        return b"x" * size
    return b'{"padding":"' + b"x" * (size - 14) + b'"}'


def decode_body(raw, gzipped):
    """The "body", "body_text" and "error" fields of a record line."""
    data, error = raw, None
    if gzipped and raw:
        try:
            data = gzip.decompress(raw)
        except (OSError, EOFError, ValueError) as err:
            return None, None, f"gunzip: {err}"
    if not data:
        return None, None, None
    try:
        return json.loads(data.decode("utf-8")), None, None
    except (UnicodeDecodeError, ValueError) as err:
        error = f"json: {err}"
    return None, data.decode("utf-8", errors="replace"), error


def parse_query(path):
    query = {}
    for name, value in urllib.parse.parse_qsl(urllib.parse.urlsplit(path).query,
                                              keep_blank_values=True):
        if name not in query:
            query[name] = value
        elif isinstance(query[name], list):
            query[name].append(value)
        else:
            query[name] = [query[name], value]
    return query


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Answers go out in several writes: without this, Nagle and the client's
    # delayed acknowledgement hold the body back on kept-alive connections.
    disable_nagle_algorithm = True
    server_version = "fake_api"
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
                line = self.rfile.readline()
                if not line:
                    raise ConnectionError("connection closed inside a chunked body")
                size = int(line.split(b";", 1)[0].strip(), 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass  # trailers
                    return bytes(body)
                body += self.rfile.read(size)
                self.rfile.readline()  # the CRLF after the chunk
        length = int(self.headers.get("Content-Length", "0") or "0")
        return self.rfile.read(length) if length > 0 else b""

    def headers_dict(self):
        out, spelling = {}, {}
        for name, value in self.headers.items():
            key = spelling.setdefault(name.lower(), name)
            out[key] = out[key] + ", " + value if key in out else value
        return out

    def serve(self):
        raw = self.read_body()
        gzipped = self.headers.get("Content-Encoding", "").strip().lower() == "gzip"
        body, body_text, error = decode_body(raw, gzipped)
        self.server.record({
            "at": time.time(),  # the request's arrival, in seconds since the epoch
            "method": self.command, "path": self.path, "query": parse_query(self.path),
            "headers": self.headers_dict(), "conn": self.conn_id,
            "body_bytes": len(raw), "gzip": gzipped,
            "body": body, "body_text": body_text, "error": error,
        })
        rule = self.server.script.pick(self.command, self.path)
        self.answer(rule if rule is not None else {"body": {}})

    def answer(self, rule):
        if rule.get("delay_ms"):
            time.sleep(float(rule["delay_ms"]) / 1000.0)
        status = int(rule.get("status", 301 if "redirect" in rule else 200))
        headers = []
        for name, value in (rule.get("headers") or {}).items():
            for item in value if isinstance(value, list) else [value]:
                headers.append((name, str(item)))
        named = {name.lower() for name, _ in headers}
        if "redirect" in rule:
            headers.append(("Location", str(rule["redirect"])))
        if "body" in rule:
            payload = json.dumps(rule["body"]).encode("utf-8")
            content_type = "application/json"
        elif "body_raw" in rule:
            payload = str(rule["body_raw"]).encode("utf-8")
            content_type = "text/plain; charset=utf-8"
        elif "oversized" in rule:
            payload = oversized_body(int(rule["oversized"]))
            content_type = "application/json"
        else:
            payload, content_type = b"", None
        if content_type and "content-type" not in named:
            headers.append(("Content-Type", content_type))
        if rule.get("gzip") and payload:
            payload = gzip.compress(payload)
            headers.append(("Content-Encoding", "gzip"))

        framing = rule.get("content_length")
        close = bool(rule.get("close"))
        with_body = status not in NO_BODY_STATUSES and status >= 200
        if not with_body:
            payload, framing = b"", "omit"
        elif framing == "none":
            close = True
        elif framing == "chunked":
            headers.append(("Transfer-Encoding", "chunked"))
        elif framing is not None:
            headers.append(("Content-Length", str(int(framing))))
            close = close or int(framing) != len(payload)
        else:
            headers.append(("Content-Length", str(len(payload))))
        if close:
            headers.append(("Connection", "close"))
            self.close_connection = True

        if "reason" in rule:
            self.send_response(status, str(rule["reason"]))
        else:
            self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD" and payload:
            if framing == "chunked":
                self.wfile.write(b"%x\r\n%s\r\n0\r\n\r\n" % (len(payload), payload))
            else:
                self.wfile.write(payload)
        elif self.command != "HEAD" and framing == "chunked":
            self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = serve


def main():
    parser = argparse.ArgumentParser(description="fake service API for tests")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    parser.add_argument("--record", required=True)
    parser.add_argument("--script")
    args = parser.parse_args()

    server = FakeApi(args.port, args.record, args.script)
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

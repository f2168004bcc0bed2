#!/usr/bin/env python3
"""Self-test of the fake service API: runs it as a process, talks to it with
http.client (plain and TLS) and checks the record lines and the scripted
answers."""

import gzip
import http.client
import json
import os
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
FAKE_API = os.path.join(HERE, "fake_api.py")
MAKE_CERTS = os.path.join(HERE, "make_test_certs.sh")


class FakeApi:
    """The fake API as a child process, stopped with SIGTERM on exit."""

    def __init__(self, record, *args):
        self.record = record
        self.proc = subprocess.Popen(
            [sys.executable, FAKE_API, "--port", "0", "--record", record, *args],
            stdout=subprocess.PIPE, text=True)
        first = self.proc.stdout.readline()
        if not first.startswith("PORT "):
            self.proc.kill()
            raise AssertionError(f"first line {first!r}")
        self.port = int(first.split()[1])

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        return self.proc.returncode

    def lines(self):
        if not os.path.exists(self.record):
            return []
        with open(self.record, encoding="utf-8") as f:
            return [json.loads(line) for line in f]


def send(conn, method, path, body=None, headers=None, gzip_json=True):
    """One request; a dict body goes out as gzip-compressed JSON."""
    headers = dict(headers or {})
    if isinstance(body, (dict, list)):
        body = json.dumps(body).encode()
        headers["Content-Type"] = "application/json"
        if gzip_json:
            body = gzip.compress(body)
            headers["Content-Encoding"] = "gzip"
    conn.request(method, path, body=body, headers=headers)
    resp = conn.getresponse()
    return resp, resp.read()


class FakeApiTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.certs_tmp = tempfile.TemporaryDirectory()
        cls.certs = os.path.join(cls.certs_tmp.name, "certs")
        subprocess.run([MAKE_CERTS, cls.certs], check=True)

    @classmethod
    def tearDownClass(cls):
        cls.certs_tmp.cleanup()

    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name
        self.record = os.path.join(self.dir, "record.jsonl")
        self.script = os.path.join(self.dir, "script.json")

    def write_script(self, rules):
        # A new file renamed over the old one, as a test switching answers
        # mid-run would do.
        tmp = self.script + ".new"
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(rules, f)
        os.replace(tmp, self.script)

    def start(self, rules=None, tls=False):
        args = []
        if rules is not None:
            self.write_script(rules)
            args += ["--script", self.script]
        if tls:
            args += ["--tls", os.path.join(self.certs, "server.pem"),
                     os.path.join(self.certs, "server.key")]
        api = FakeApi(self.record, *args)
        self.addCleanup(api.stop)
        return api

    def connect(self, api, tls=False):
        if tls:
            ctx = ssl.create_default_context(cafile=os.path.join(self.certs, "ca.pem"))
            conn = http.client.HTTPSConnection("localhost", api.port, timeout=5, context=ctx)
        else:
            conn = http.client.HTTPConnection("127.0.0.1", api.port, timeout=5)
        self.addCleanup(conn.close)
        return conn

    def test_records_requests_plain_and_tls(self):
        payload = {"host_uuid": "h-1", "items": [1, 2], "nested": {"a": None}}
        for tls in (False, True):
            with self.subTest(tls=tls):
                if os.path.exists(self.record):
                    os.remove(self.record)
                api = self.start(tls=tls)
                conn = self.connect(api, tls=tls)
                resp, body = send(conn, "POST", "/v2/hosts/h-1/checkin?limit=5&a=x&a=y&e=",
                                  payload, {"Authorization": "Bearer tok", "X-Custom": "v"})
                self.assertEqual((resp.status, json.loads(body)), (200, {}))
                # The line is on disk before the answer arrives.
                [line] = api.lines()
                self.assertEqual(line["method"], "POST")
                self.assertEqual(line["path"], "/v2/hosts/h-1/checkin?limit=5&a=x&a=y&e=")
                self.assertEqual(line["query"], {"limit": "5", "a": ["x", "y"], "e": ""})
                self.assertEqual(line["headers"]["Authorization"], "Bearer tok")
                self.assertEqual(line["headers"]["X-Custom"], "v")
                self.assertEqual(line["headers"]["Content-Encoding"], "gzip")
                self.assertTrue(line["gzip"])
                self.assertEqual(line["body_bytes"], int(line["headers"]["Content-Length"]))
                self.assertNotEqual(line["body_bytes"], len(json.dumps(payload)))
                self.assertEqual(line["body"], payload)
                self.assertIsNone(line["body_text"])
                self.assertIsNone(line["error"])
                self.assertEqual(api.stop(), 0)

    def test_records_odd_bodies(self):
        api = self.start()
        conn = self.connect(api)
        send(conn, "GET", "/v2/features")
        send(conn, "POST", "/plain", {"k": "v"}, gzip_json=False)
        send(conn, "POST", "/text", gzip.compress(b"not json"), {"Content-Encoding": "gzip"})
        send(conn, "POST", "/broken", b"\x1f\x8bgarbage", {"Content-Encoding": "gzip"})
        send(conn, "POST", "/empty-gzip", gzip.compress(b""), {"Content-Encoding": "gzip"})
        conn.request("POST", "/chunked", body=iter([gzip.compress(b'{"c": 1}')]),
                     headers={"Content-Encoding": "gzip"}, encode_chunked=True)
        conn.getresponse().read()
        lines = {line["path"]: line for line in api.lines()}
        self.assertEqual([l["path"] for l in api.lines()],
                         ["/v2/features", "/plain", "/text", "/broken", "/empty-gzip", "/chunked"])

        get = lines["/v2/features"]
        self.assertEqual((get["body_bytes"], get["gzip"], get["body"], get["query"]),
                         (0, False, None, {}))
        self.assertIsNone(get["error"])
        plain = lines["/plain"]
        self.assertEqual((plain["gzip"], plain["body"], plain["body_bytes"]),
                         (False, {"k": "v"}, len(b'{"k": "v"}')))
        text = lines["/text"]
        self.assertEqual((text["body"], text["body_text"]), (None, "not json"))
        self.assertRegex(text["error"], "^json")
        broken = lines["/broken"]
        self.assertEqual((broken["body"], broken["body_text"], broken["body_bytes"]),
                         (None, None, 9))
        self.assertRegex(broken["error"], "^gunzip")
        empty = lines["/empty-gzip"]
        self.assertEqual((empty["body"], empty["error"]), (None, None))
        self.assertGreater(empty["body_bytes"], 0)
        self.assertEqual(lines["/chunked"]["body"], {"c": 1})
        # All on one kept-alive connection.
        self.assertEqual({l["conn"] for l in api.lines()}, {1})

    def test_scripted_answers(self):
        api = self.start([
            {"method": "GET", "path": "/v2/credentials?db=main", "status": 200,
             "headers": {"X-Hx-Meta-Credential-Type": "vault", "X-Multi": ["a", "b"]},
             "body": {"user": "u", "password": "p"}},
            {"path_prefix": "/v2/missing", "status": 404, "reason": "Gone Fishing",
             "body": {"message": "not found"}},
            {"path": "/once", "times": 1, "status": 500, "body_raw": "boom"},
            {"path": "/typed", "headers": {"Content-Type": "application/x-thing"},
             "body_raw": "raw text"},
            {"path": "/zipped", "gzip": True, "body": {"z": 1}},
            {"path": "/gone", "status": 410, "close": True},
            {"path": "/big", "oversized": 100000},
        ])
        conn = self.connect(api)

        resp, body = send(conn, "GET", "/v2/credentials?db=main", {})
        self.assertEqual(resp.status, 200)
        self.assertEqual(resp.getheader("X-Hx-Meta-Credential-Type"), "vault")
        self.assertEqual(resp.msg.get_all("X-Multi"), ["a", "b"])
        self.assertEqual(resp.getheader("Content-Type"), "application/json")
        self.assertEqual(json.loads(body), {"user": "u", "password": "p"})

        # Method and exact path-with-query both have to match.
        for method, path in (("POST", "/v2/credentials?db=main"), ("GET", "/v2/credentials"),
                             ("GET", "/v2/credentials?db=main&x=1")):
            resp, body = send(conn, method, path, {})
            self.assertEqual((resp.status, body), (200, b"{}"), (method, path))
            self.assertIsNone(resp.getheader("X-Hx-Meta-Credential-Type"))

        resp, body = send(conn, "PUT", "/v2/missing/thing?q=1", {})
        self.assertEqual((resp.status, resp.reason), (404, "Gone Fishing"))
        self.assertEqual(json.loads(body), {"message": "not found"})

        resp, body = send(conn, "GET", "/once")
        self.assertEqual((resp.status, body, resp.getheader("Content-Type")),
                         (500, b"boom", "text/plain; charset=utf-8"))
        resp, body = send(conn, "GET", "/once")
        self.assertEqual((resp.status, body), (200, b"{}"))

        resp, body = send(conn, "GET", "/typed")
        self.assertEqual(resp.msg.get_all("Content-Type"), ["application/x-thing"])
        self.assertEqual(body, b"raw text")

        resp, body = send(conn, "GET", "/zipped")
        self.assertEqual(resp.getheader("Content-Encoding"), "gzip")
        self.assertEqual(json.loads(gzip.decompress(body)), {"z": 1})
        self.assertEqual({l["conn"] for l in api.lines()}, {1})

        resp, body = send(conn, "GET", "/big")
        self.assertEqual((len(body), resp.getheader("Content-Length")), (100000, "100000"))
        self.assertEqual(len(json.loads(body)["padding"]), 100000 - 14)

        resp, body = send(conn, "GET", "/gone")
        self.assertEqual((resp.status, body, resp.getheader("Content-Length")), (410, b"", "0"))
        self.assertEqual(resp.getheader("Connection"), "close")
        send(conn, "GET", "/after")  # http.client opens a new connection
        self.assertEqual(api.lines()[-1]["conn"], 2)

    def test_framing_and_redirect(self):
        api = self.start([
            {"path": "/empty", "status": 200},
            {"path": "/no-length", "content_length": "none", "body": {"streamed": True}},
            {"path": "/chunked", "content_length": "chunked", "body": [1, 2, 3]},
            {"path": "/short", "content_length": 3, "body_raw": "abcdef"},
            {"path": "/moved", "redirect": "https://elsewhere.example/v2/x"},
            {"path": "/found", "redirect": "/there", "status": 302},
            {"path": "/nothing", "status": 204, "body": {"ignored": 1}},
        ])
        conn = self.connect(api)

        resp, body = send(conn, "POST", "/empty", {"x": 1})
        self.assertEqual((resp.status, body, resp.getheader("Content-Length")), (200, b"", "0"))
        self.assertIsNone(resp.getheader("Content-Type"))

        resp, body = send(conn, "GET", "/chunked")
        self.assertEqual(resp.getheader("Transfer-Encoding"), "chunked")
        self.assertIsNone(resp.getheader("Content-Length"))
        self.assertEqual(json.loads(body), [1, 2, 3])

        resp, body = send(conn, "GET", "/moved")
        self.assertEqual((resp.status, resp.getheader("Location")),
                         (301, "https://elsewhere.example/v2/x"))
        resp, _ = send(conn, "GET", "/found")
        self.assertEqual((resp.status, resp.getheader("Location")), (302, "/there"))

        resp, body = send(conn, "DELETE", "/nothing")
        self.assertEqual((resp.status, body), (204, b""))
        self.assertIsNone(resp.getheader("Content-Length"))
        # Everything so far kept one connection alive.
        self.assertEqual({l["conn"] for l in api.lines()}, {1})

        resp, body = send(conn, "GET", "/no-length")
        self.assertIsNone(resp.getheader("Content-Length"))
        self.assertIsNone(resp.getheader("Transfer-Encoding"))
        self.assertEqual(json.loads(body), {"streamed": True})

        # A wrong length: the stated bytes, then the connection is closed.
        raw = socket.create_connection(("127.0.0.1", api.port), timeout=5)
        self.addCleanup(raw.close)
        raw.sendall(b"GET /short HTTP/1.1\r\nHost: x\r\n\r\n")
        data = b""
        while chunk := raw.recv(4096):
            data += chunk
        head, _, rest = data.partition(b"\r\n\r\n")
        self.assertIn(b"Content-Length: 3\r\n", head)
        self.assertEqual(rest, b"abcdef")

    def test_delayed_answer(self):
        api = self.start([{"path": "/slow", "delay_ms": 300, "body": {"ok": 1}}])
        conn = self.connect(api)
        send(conn, "GET", "/fast")  # connection made before timing
        started = time.monotonic()
        resp, body = send(conn, "GET", "/slow")
        slow = time.monotonic() - started
        started = time.monotonic()
        send(conn, "GET", "/fast")
        fast = time.monotonic() - started
        self.assertEqual(json.loads(body), {"ok": 1})
        self.assertGreaterEqual(slow, 0.3)
        self.assertLess(fast, 0.3)

    def test_script_changes_take_effect(self):
        api = self.start([{"path": "/v2/config", "body": {"version": 1},
                           "times": 1}])
        conn = self.connect(api)
        self.assertEqual(json.loads(send(conn, "GET", "/v2/config")[1]), {"version": 1})
        self.assertEqual(json.loads(send(conn, "GET", "/v2/config")[1]), {})

        self.write_script([{"path": "/v2/config", "status": 503, "body": {"version": 2},
                            "times": 1}])
        resp, body = send(conn, "GET", "/v2/config")
        self.assertEqual((resp.status, json.loads(body)), (503, {"version": 2}))

        # A broken script leaves the rules in force (their counts included).
        with open(self.script, "w", encoding="utf-8") as f:
            f.write("[{")
        resp, body = send(conn, "GET", "/v2/config")
        self.assertEqual((resp.status, body), (200, b"{}"))

        self.write_script([{"path_prefix": "/v2/", "status": 401}])
        self.assertEqual(send(conn, "GET", "/v2/config")[0].status, 401)

        os.remove(self.script)
        self.assertEqual(send(conn, "GET", "/v2/config")[0].status, 200)


if __name__ == "__main__":
    unittest.main()

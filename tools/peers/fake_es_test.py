#!/usr/bin/env python3
"""Self-test of the fake search node: runs it as a process and talks to it
with http.client (plain and TLS), checking answers, the record and the count."""

import base64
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
FAKE_ES = os.path.join(HERE, "fake_es.py")
MAKE_CERTS = os.path.join(HERE, "make_test_certs.sh")
STATS = "/_nodes/_local/stats"


def basic(user, password):
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


class FakeEsTest(unittest.TestCase):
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

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, data):
        path = self.path(name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        tmp = path + ".new"
        with open(tmp, "wb") as f:
            f.write(data if isinstance(data, bytes) else json.dumps(data).encode())
        os.replace(tmp, path)
        return path

    def start(self, *args):
        proc = subprocess.Popen([sys.executable, FAKE_ES, "--port", "0", *args],
                                stdout=subprocess.PIPE, text=True)
        first = proc.stdout.readline()
        if not first.startswith("PORT "):
            proc.kill()
            proc.wait()
            self.fail(f"first line {first!r}")
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        self.addCleanup(proc.stdout.close)
        return proc, int(first.split()[1])

    def connect(self, port, **kw):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5, **kw)
        self.addCleanup(conn.close)
        return conn

    def get(self, conn, path, headers=None):
        conn.request("GET", path, headers=headers or {})
        resp = conn.getresponse()
        return resp, resp.read()

    def records(self, name="record.jsonl"):
        with open(self.path(name), encoding="utf-8") as f:
            return [json.loads(line) for line in f]

    def test_probe_stats_and_keep_alive_on_one_connection(self):
        count = self.path("count")
        _, port = self.start("--version-number", "5.5.0", "--cluster-name", "c1",
                             "--count", count, "--record", self.path("record.jsonl"))
        conn = self.connect(port)
        resp, body = self.get(conn, "/")
        self.assertEqual(resp.status, 200)
        root = json.loads(body)
        self.assertEqual((root["version"]["number"], root["cluster_name"]), ("5.5.0", "c1"))
        for _ in range(3):
            resp, body = self.get(conn, STATS)
            self.assertEqual(resp.status, 200)
            self.assertEqual(json.loads(body)["cluster_name"], "c1")
        self.assertEqual(self.get(conn, "/_cat/nodes")[0].status, 404)
        with open(count) as f:
            self.assertEqual(f.read(), "1")
        other = self.connect(port)
        self.get(other, "/")
        with open(count) as f:
            self.assertEqual(f.read(), "2")
        self.assertEqual([r["conn"] for r in self.records()], [1, 1, 1, 1, 1, 2])

    def test_stats_from_a_file_or_a_directory_in_turn(self):
        single = self.write("one.json", b'{"nodes": {"a": 1}}')
        _, port = self.start("--stats", single)
        conn = self.connect(port)
        for _ in range(2):
            self.assertEqual(self.get(conn, STATS)[1], b'{"nodes": {"a": 1}}')

        for name in ("b.json", "a.json", "c.json"):  # served in name order
            self.write(os.path.join("dir", name), {"file": name})
        _, port = self.start("--stats", self.path("dir"))
        conn = self.connect(port)
        self.get(conn, "/")  # the probe takes no turn
        got = [json.loads(self.get(conn, STATS)[1])["file"] for _ in range(5)]
        self.assertEqual(got, ["a.json", "b.json", "c.json", "c.json", "c.json"])

        _, port = self.start("--stats", self.path("dir"), "--cycle")
        conn = self.connect(port)
        got = [json.loads(self.get(conn, STATS)[1])["file"] for _ in range(5)]
        self.assertEqual(got, ["a.json", "b.json", "c.json", "a.json", "b.json"])

    def test_basic_auth(self):
        _, port = self.start("--user", "elastic", "--password", "s3cret",
                             "--record", self.path("record.jsonl"))
        conn = self.connect(port)
        for headers in ({}, {"Authorization": basic("elastic", "wrong")},
                        {"Authorization": basic("other", "s3cret")},
                        {"Authorization": basic("elastic", "s3cret") + " "}):
            with self.subTest(headers=headers):
                resp, _ = self.get(conn, STATS, headers)
                self.assertEqual(resp.status, 401)
                self.assertEqual(resp.getheader("WWW-Authenticate"), 'Basic realm="fake"')
        good = {"Authorization": basic("elastic", "s3cret")}
        self.assertEqual(self.get(conn, "/", good)[0].status, 200)
        self.assertEqual(self.get(conn, STATS, good)[0].status, 200)
        records = self.records()
        self.assertIsNone(records[0]["authorization"])
        self.assertEqual(records[-1]["authorization"], good["Authorization"])
        self.assertEqual({r["conn"] for r in records}, {1})  # 401 keeps the connection

    def test_tls_with_the_self_signed_certificate(self):
        cert = [os.path.join(self.certs, "selfsigned." + e) for e in ("pem", "key")]
        _, port = self.start("--tls", *cert, "--count", self.path("count"))
        trusting = ssl.create_default_context(cafile=cert[0])
        conn = http.client.HTTPSConnection("localhost", port, timeout=5, context=trusting)
        self.addCleanup(conn.close)
        self.assertEqual(json.loads(self.get(conn, "/")[1])["version"]["number"], "8.8.0")
        self.assertEqual(self.get(conn, STATS)[0].status, 200)
        with open(self.path("count")) as f:
            self.assertEqual(f.read(), "1")
        # Not signed by the test CA: a verifying client refuses it; one that
        # does not verify (as the agent toward its node) gets through.
        strict = ssl.create_default_context(cafile=os.path.join(self.certs, "ca.pem"))
        with self.assertRaisesRegex(ssl.SSLCertVerificationError, "self-signed"):
            self.get(http.client.HTTPSConnection("localhost", port, timeout=5,
                                                 context=strict), "/")
        lax = ssl._create_unverified_context()
        lax_conn = http.client.HTTPSConnection("127.0.0.1", port, timeout=5, context=lax)
        self.addCleanup(lax_conn.close)
        self.assertEqual(self.get(lax_conn, STATS)[0].status, 200)
        # Plain HTTP to the TLS port gets no answer.
        with self.assertRaises((ConnectionError, http.client.HTTPException, socket.timeout)):
            self.get(self.connect(port), "/")

    def test_scripted_behaviour(self):
        for name in ("1.json", "2.json"):
            self.write(os.path.join("dir", name), {"cluster_name": "c", "file": name})
        other = self.write("other.json", b'{"other": true}')
        script = self.write("script.json", {
            "requests": {"2": {"status": 503}, "3": {"broken": True}, "4": {"drop": True},
                         "6": {"oversized": 100000}, "7": {"body_file": other},
                         "8": {"delay_ms": 300}},
            "paths": {"/": {"status": 500}, "/_cluster/health": {"oversized": 10}},
        })
        _, port = self.start("--stats", self.path("dir"), "--script", script,
                             "--user", "u", "--password", "p",
                             "--record", self.path("record.jsonl"))
        conn = self.connect(port)
        auth = {"Authorization": basic("u", "p")}

        resp, _ = self.get(conn, "/", auth)                   # 1: path entry
        self.assertEqual(resp.status, 500)
        resp, body = self.get(conn, "/")                      # 2: number wins, no auth asked
        self.assertEqual(resp.status, 503)
        self.assertEqual(json.loads(body)["version"]["number"], "8.8.0")
        resp, body = self.get(conn, STATS, auth)              # 3: half of 1.json
        whole = json.dumps({"cluster_name": "c", "file": "1.json"}).encode()
        self.assertEqual((resp.status, body), (200, whole[:len(whole) // 2]))
        with self.assertRaises(ValueError):
            json.loads(body)
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionError)):
            self.get(conn, STATS, auth)                       # 4: dropped
        conn.close()
        resp, body = self.get(conn, STATS, auth)              # 5: 2.json (drop took no turn)
        self.assertEqual(json.loads(body)["file"], "2.json")
        resp, body = self.get(conn, STATS, auth)              # 6
        self.assertEqual((resp.status, len(body)), (200, 100000))
        self.assertEqual(len(json.loads(body)["padding"]), 100000 - 14)
        self.assertEqual(self.get(conn, STATS, auth)[1], b'{"other": true}')  # 7
        started = time.monotonic()
        resp, body = self.get(conn, STATS, auth)              # 8: delayed, 2.json repeats
        self.assertGreaterEqual(time.monotonic() - started, 0.3)
        self.assertEqual(json.loads(body)["file"], "2.json")
        started = time.monotonic()
        self.assertEqual(self.get(conn, "/_cluster/health", auth)[1], b"x" * 10)  # 9
        self.assertLess(time.monotonic() - started, 0.3)

        # Read again at every request: a new script, then a broken one.
        self.write("script.json", {"paths": {STATS: {"status": 429}}})
        self.assertEqual(self.get(conn, STATS, auth)[0].status, 429)        # 10
        self.write("script.json", b"{not json")
        self.assertEqual(self.get(conn, STATS, auth)[0].status, 200)        # 11
        self.assertEqual(self.get(conn, STATS)[0].status, 401)              # 12

        records = self.records()
        self.assertEqual([r["n"] for r in records], list(range(1, 13)))
        self.assertEqual(records[3], {"n": 4, "method": "GET", "path": STATS,
                                      "authorization": auth["Authorization"], "conn": 1})
        self.assertEqual([r["conn"] for r in records], [1] * 4 + [2] * 8)
        self.assertIsNone(records[1]["authorization"])

    def test_stops_on_a_signal_or_a_gone_reader(self):
        for how in (signal.SIGTERM, signal.SIGINT, "reader gone"):
            with self.subTest(how=how):
                proc, port = self.start()
                conn = self.connect(port)
                self.get(conn, "/")  # an open kept-alive connection does not hold it up
                if how == "reader gone":
                    proc.stdout.close()
                else:
                    proc.send_signal(how)
                self.assertEqual(proc.wait(timeout=10), 0)
                with self.assertRaises(ConnectionRefusedError):
                    socket.create_connection(("127.0.0.1", port), timeout=5).close()


if __name__ == "__main__":
    unittest.main()

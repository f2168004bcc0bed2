#!/usr/bin/env python3
"""Self-test of the HTTP peer and of the test certificates: runs the peer as
a process in each mode and talks to it with http.client and ssl."""

import http.client
import json
import os
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
PEER = os.path.join(HERE, "http_peer.py")
MAKE_CERTS = os.path.join(HERE, "make_test_certs.sh")


class Peer:
    """The peer as a child process, stopped with SIGTERM on exit."""

    def __init__(self, *args):
        self.proc = subprocess.Popen([sys.executable, PEER, "--port", "0", *args],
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


class HttpPeerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.certs = os.path.join(cls.tmp.name, "certs")
        subprocess.run([MAKE_CERTS, cls.certs], check=True)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def cert(self, name):
        return [os.path.join(self.certs, name + ".pem"), os.path.join(self.certs, name + ".key")]

    def get(self, conn, path, method="GET", body=None, headers=None, chunked=False):
        conn.request(method, path, body=body, headers=headers or {}, encode_chunked=chunked)
        resp = conn.getresponse()
        return resp, resp.read()

    def test_ok_reuses_one_connection_and_numbers_connections(self):
        with Peer("--body-size", "5") as peer:
            first = http.client.HTTPConnection("127.0.0.1", peer.port, timeout=5)
            r1, b1 = self.get(first, "/a?x=1")
            r2, b2 = self.get(first, "/b", method="POST", body=b"payload")
            second = http.client.HTTPConnection("127.0.0.1", peer.port, timeout=5)
            r3, _ = self.get(second, "/c")
            first.close()
            second.close()
            self.assertEqual(peer.stop(), 0)
        self.assertEqual((r1.status, b1), (200, b"xxxxx"))
        self.assertEqual(r1.getheader("X-Seen-Method"), "GET")
        self.assertEqual(r1.getheader("X-Seen-Path"), "/a?x=1")
        self.assertEqual(r2.getheader("X-Seen-Method"), "POST")
        self.assertEqual(len(b2), 5)
        self.assertEqual(r1.getheader("X-Conn-Id"), r2.getheader("X-Conn-Id"))
        self.assertNotEqual(r1.getheader("X-Conn-Id"), r3.getheader("X-Conn-Id"))

    def tls_status(self, port, trusted="ca", host="localhost"):
        ctx = ssl.create_default_context(cafile=os.path.join(self.certs, trusted + ".pem"))
        conn = http.client.HTTPSConnection(host, port, timeout=5, context=ctx)
        try:
            return self.get(conn, "/secure")[0].status
        finally:
            conn.close()

    def test_tls_certificates(self):
        with Peer("--tls", *self.cert("server")) as peer:
            self.assertEqual(self.tls_status(peer.port), 200)
            self.assertEqual(self.tls_status(peer.port, host="127.0.0.1"), 200)
            with self.assertRaises(ssl.SSLCertVerificationError):
                self.tls_status(peer.port, trusted="selfsigned")
        with Peer("--tls", *self.cert("selfsigned")) as peer:
            # Trusted only by itself.
            self.assertEqual(self.tls_status(peer.port, trusted="selfsigned"), 200)
            with self.assertRaisesRegex(ssl.SSLCertVerificationError, "self-signed"):
                self.tls_status(peer.port)
        with Peer("--tls", *self.cert("wrong")) as peer:
            with self.assertRaisesRegex(ssl.SSLCertVerificationError, "mismatch"):
                self.tls_status(peer.port)

    def test_count_is_of_accepted_connections(self):
        count = os.path.join(self.tmp.name, "plain.count")
        with Peer("--count", count) as peer:
            # Accepted in the order they connect: once the last connection
            # has its answer, the file counts them all.
            bare = socket.create_connection(("127.0.0.1", peer.port), timeout=5)
            first = http.client.HTTPConnection("127.0.0.1", peer.port, timeout=5)
            self.get(first, "/a")
            self.get(first, "/b")
            second = http.client.HTTPConnection("127.0.0.1", peer.port, timeout=5)
            self.get(second, "/c")
            with open(count) as f:
                self.assertEqual(f.read(), "3")
            for c in (bare, first, second):
                c.close()
        count = os.path.join(self.tmp.name, "tls.count")
        with Peer("--tls", *self.cert("server"), "--count", count) as peer:
            with self.assertRaises(ssl.SSLCertVerificationError):
                self.tls_status(peer.port, trusted="selfsigned")
            self.assertEqual(self.tls_status(peer.port), 200)
            with open(count) as f:
                self.assertEqual(f.read(), "2")

    def test_make_test_certs_keeps_a_complete_set(self):
        before = {n: os.stat(os.path.join(self.certs, n)).st_mtime_ns
                  for n in os.listdir(self.certs)}
        subprocess.run([MAKE_CERTS, self.certs], check=True)
        after = {n: os.stat(os.path.join(self.certs, n)).st_mtime_ns
                 for n in os.listdir(self.certs)}
        self.assertEqual(before, after)
        self.assertEqual(sorted(after), sorted(
            f"{n}.{e}" for n in ("ca", "server", "selfsigned", "wrong") for e in ("key", "pem")))

    def test_echo_and_log(self):
        log = os.path.join(self.tmp.name, "echo.jsonl")
        with Peer("--mode", "echo", "--log", log) as peer:
            conn = http.client.HTTPConnection("127.0.0.1", peer.port, timeout=5)
            resp, body = self.get(conn, "/v2/x", method="PUT", body=b'{"a":1}',
                                  headers={"X-Token": "t1", "Content-Type": "application/json"})
            conn.putrequest("GET", "/twice")
            conn.putheader("X-Dup", "a")
            conn.putheader("x-dup", "b")
            conn.endheaders()
            twice = json.loads(conn.getresponse().read())
            _, binary = self.get(conn, "/bin", method="POST", body=b"\xff\x00")
            conn.close()
        self.assertEqual(resp.status, 200)
        echo = json.loads(body)
        self.assertEqual(echo["method"], "PUT")
        self.assertEqual(echo["path"], "/v2/x")
        self.assertEqual(echo["headers"]["X-Token"], "t1")
        self.assertEqual(echo["headers"]["Content-Type"], "application/json")
        self.assertEqual(twice["headers"]["X-Dup"], "a, b")
        self.assertEqual((echo["body"], echo["body_size"]), ('{"a":1}', 7))
        binary = json.loads(binary)
        self.assertEqual((binary["body"], binary["body_b64"]), (None, "/wA="))
        with open(log, encoding="utf-8") as f:
            lines = [json.loads(line) for line in f]
        self.assertEqual([(x["method"], x["path"], x["body_size"]) for x in lines],
                         [("PUT", "/v2/x", 7), ("GET", "/twice", 0), ("POST", "/bin", 2)])
        self.assertEqual(lines[0]["conn"], lines[2]["conn"])
        self.assertEqual(lines[0]["headers"]["X-Token"], "t1")

    def test_echo_reads_a_chunked_body(self):
        with Peer("--mode", "echo") as peer:
            conn = http.client.HTTPConnection("127.0.0.1", peer.port, timeout=5)
            _, body = self.get(conn, "/c", method="POST", body=iter([b"ab", b"cde"]),
                               headers={"Transfer-Encoding": "chunked"}, chunked=True)
            resp, _ = self.get(conn, "/after")  # the connection is still usable
            conn.close()
        self.assertEqual(json.loads(body)["body"], "abcde")
        self.assertEqual(resp.status, 200)

    def test_status_and_redirect(self):
        with Peer("--mode", "status:503") as peer:
            conn = http.client.HTTPConnection("127.0.0.1", peer.port, timeout=5)
            resp, body = self.get(conn, "/p")
            conn.close()
        self.assertEqual(resp.status, 503)
        self.assertEqual(json.loads(body), {"status": 503, "path": "/p"})
        with Peer("--mode", "redirect") as peer:
            conn = http.client.HTTPConnection("127.0.0.1", peer.port, timeout=5)
            resp, _ = self.get(conn, "/start")
            there, _ = self.get(conn, "/elsewhere")
            conn.close()
        self.assertEqual((resp.status, resp.getheader("Location")), (302, "/elsewhere"))
        self.assertEqual(there.status, 200)

    def test_silent_never_answers(self):
        log = os.path.join(self.tmp.name, "silent.jsonl")
        with Peer("--mode", "silent", "--log", log) as peer:
            conn = http.client.HTTPConnection("127.0.0.1", peer.port, timeout=0.3)
            with self.assertRaises(socket.timeout):
                self.get(conn, "/quiet")
            conn.close()
            self.assertEqual(peer.stop(), 0)
        with open(log, encoding="utf-8") as f:
            self.assertEqual(json.loads(f.readline())["path"], "/quiet")

    def test_trickle_sends_headers_then_slow_bytes(self):
        with Peer("--mode", "trickle") as peer:
            conn = http.client.HTTPConnection("127.0.0.1", peer.port, timeout=0.5)
            conn.request("GET", "/slow")
            resp = conn.getresponse()
            self.assertEqual((resp.status, resp.getheader("Content-Length")), (200, "100000"))
            self.assertEqual(resp.read(2), b"xx")
            conn.sock.settimeout(0.05)  # well under the 100 ms between bytes
            with self.assertRaises(socket.timeout):
                resp.read(100)
            conn.close()


if __name__ == "__main__":
    unittest.main()

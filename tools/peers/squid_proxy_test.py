#!/usr/bin/env python3
"""Self-test of the HTTPS proxy launcher: curl through squid to the HTTP peer
over TLS and in plain, the proxy's certificate checked with the test CA, and
the launcher's start-up failures and stopping."""

import glob
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
LAUNCHER = os.path.join(HERE, "squid_proxy.py")
HTTP_PEER = os.path.join(HERE, "http_peer.py")
MAKE_CERTS = os.path.join(HERE, "make_test_certs.sh")


class Child:
    """A peer process whose first line is "PORT n", stopped with SIGTERM."""

    def __init__(self, argv):
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True)
        first = self.proc.stdout.readline()
        self.port = int(first.split()[1]) if first.startswith("PORT ") else 0

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()
        return self.proc.returncode


def listening(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=2).close()
        return True
    except OSError:
        return False


class SquidProxyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.certs = os.path.join(cls.tmp.name, "certs")
        subprocess.run([MAKE_CERTS, cls.certs], check=True)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def path(self, *names):
        return os.path.join(self.tmp.name, *names)

    def cert(self, name):
        return [os.path.join(self.certs, name + ".pem"), os.path.join(self.certs, name + ".key")]

    def proxy(self, scratch, *extra):
        return Child([sys.executable, LAUNCHER, "--dir", self.path(scratch),
                      "--tls", *self.cert("server"), *extra])

    def require_port(self, child):
        if child.port == 0:
            child.proc.wait(timeout=60)
            self.fail("no PORT line: " + child.proc.stderr.read())

    def curl(self, *args):
        r = subprocess.run(["curl", "-sS", "--max-time", "20", *args],
                           capture_output=True, text=True)
        return r.returncode, r.stdout

    def test_curl_through_the_proxy(self):
        ca = os.path.join(self.certs, "ca.pem")
        with self.proxy("curl") as proxy, \
                Child([sys.executable, HTTP_PEER, "--port", "0", "--tls", *self.cert("server"),
                       "--log", self.path("tls.jsonl")]) as tls, \
                Child([sys.executable, HTTP_PEER, "--port", "0", "--mode", "echo"]) as plain:
            self.require_port(proxy)
            via = f"https://127.0.0.1:{proxy.port}"
            target = f"https://127.0.0.1:{tls.port}/tunnel"
            self.assertEqual(self.curl("--proxy", via, "--proxy-cacert", ca,
                                       "--cacert", ca, target), (0, "x" * 16))
            # The proxy's certificate is checked: not trusted without the CA.
            self.assertEqual(self.curl("--proxy", via, "--cacert", ca, target)[0], 60)
            self.assertEqual(self.curl("--proxy", via, "--proxy-insecure",
                                       "--cacert", ca, target), (0, "x" * 16))
            # Names are resolved by the proxy from /etc/hosts.
            self.assertEqual(self.curl("--proxy", f"https://localhost:{proxy.port}",
                                       "--proxy-cacert", ca, "--cacert", ca,
                                       f"https://localhost:{tls.port}/name")[0], 0)
            # A plain request is forwarded by the proxy, which marks it.
            code, body = self.curl("--proxy", via, "--proxy-cacert", ca,
                                   f"http://127.0.0.1:{plain.port}/plain?q=1")
            self.assertEqual(code, 0)
            echo = json.loads(body)
            self.assertEqual(echo["path"], "/plain?q=1")
            self.assertIn("Via", echo["headers"])
        with open(self.path("tls.jsonl")) as f:
            tunnelled = [json.loads(line) for line in f]
        self.assertEqual([x["path"] for x in tunnelled], ["/tunnel", "/tunnel", "/name"])
        self.assertNotIn("Via", tunnelled[0]["headers"])  # end to end, unseen by the proxy
        with open(self.path("curl", "access.log")) as f:
            access = f.read()
        self.assertEqual(access.count("TCP_TUNNEL/200"), 3, access)
        self.assertIn(f"CONNECT localhost:{tls.port}", access)
        self.assertIn(f"GET http://127.0.0.1:{plain.port}/plain?q=1", access)

    def test_stops_cleanly_on_a_signal_or_a_gone_reader(self):
        for how in (signal.SIGTERM, signal.SIGINT, "reader gone"):
            with self.subTest(how=how):
                proxy = self.proxy("stop")
                self.require_port(proxy)
                with open(self.path("stop", "squid.pid")) as f:
                    squid_pid = int(f.read())
                shm = f"/dev/shm/hxsquid{proxy.proc.pid}-*"
                self.assertTrue(glob.glob(shm))
                started = time.monotonic()
                if how == "reader gone":
                    proxy.proc.stdout.close()
                    self.assertEqual(proxy.proc.wait(timeout=30), 0)
                else:
                    self.assertEqual(proxy.stop(how), 0)
                self.assertLess(time.monotonic() - started, 15)
                self.assertFalse(listening(proxy.port))
                with self.assertRaises(ProcessLookupError):
                    os.kill(squid_pid, 0)
                self.assertFalse(os.path.exists(self.path("stop", "squid.pid")))
                self.assertEqual(glob.glob(shm), [])
                proxy.stop()

    def test_a_taken_port_is_reported(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            with self.proxy("taken", "--port", str(port)) as proxy:
                self.assertEqual(proxy.port, 0)
                self.assertEqual(proxy.proc.wait(timeout=30), 1)
                self.assertIn("Unable to open HTTPS Socket", proxy.proc.stderr.read())
                self.assertEqual(glob.glob(f"/dev/shm/hxsquid{proxy.proc.pid}-*"), [])


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""Self-test of the TLS 1.0 peer: openssl s_client completes a TLS 1.0
handshake and a request only when it allows TLS 1.0 at security level 0."""

import os
import signal
import socket
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
PEER = os.path.join(HERE, "tls10_peer.py")
MAKE_CERTS = os.path.join(HERE, "make_test_certs.sh")


class Tls10PeerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.certs = os.path.join(cls.tmp.name, "certs")
        subprocess.run([MAKE_CERTS, cls.certs], check=True)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def start(self):
        proc = subprocess.Popen([sys.executable, PEER, "--tls",
                                 os.path.join(self.certs, "server.pem"),
                                 os.path.join(self.certs, "server.key")],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        first = proc.stdout.readline()
        if not first.startswith("PORT "):
            proc.kill()
            proc.wait()
            self.fail(f"first line {first!r}")
        self.addCleanup(lambda: proc.poll() is None and (proc.terminate(), proc.wait()))
        self.addCleanup(proc.stdout.close)
        return proc, int(first.split()[1])

    def s_client(self, port, *options):
        return subprocess.run(
            ["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-servername", "localhost",
             "-CAfile", os.path.join(self.certs, "ca.pem"), "-ign_eof", *options],
            input="GET / HTTP/1.0\r\n\r\n", capture_output=True, text=True, timeout=30)

    def test_only_a_tls10_client_at_level_0_gets_through(self):
        _, port = self.start()
        old = self.s_client(port, "-tls1", "-cipher", "DEFAULT:@SECLEVEL=0")
        self.assertEqual(old.returncode, 0, old.stderr)
        self.assertIn("Protocol  : TLSv1\n", old.stdout)
        self.assertIn("Verify return code: 0 (ok)", old.stdout)
        self.assertIn("HTTP/1.0 200 ok", old.stdout)
        for options in ([], ["-tls1"], ["-tls1_2", "-cipher", "DEFAULT:@SECLEVEL=0"]):
            with self.subTest(options=options):
                refused = self.s_client(port, *options)
                self.assertNotEqual(refused.returncode, 0)
                self.assertIn("Cipher is (NONE)", refused.stdout)
                self.assertNotIn("HTTP/1.0 200 ok", refused.stdout)

    def test_stops_on_a_signal_or_a_gone_reader(self):
        for how in (signal.SIGTERM, signal.SIGINT, "reader gone"):
            with self.subTest(how=how):
                proc, port = self.start()
                if how == "reader gone":
                    proc.stdout.close()
                else:
                    proc.send_signal(how)
                self.assertEqual(proc.wait(timeout=30), 0)
                with self.assertRaises(ConnectionRefusedError):
                    socket.create_connection(("127.0.0.1", port), timeout=5).close()


if __name__ == "__main__":
    unittest.main()

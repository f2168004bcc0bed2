#!/usr/bin/env python3
"""Self-test of the aggregator sink: runs it as a process, sends hand-built
datagrams of both encodings and checks the JSON lines it writes."""

import json
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import unittest

SINK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "aggregator_sink.py")

# One observation: name "a", value 1.0, type "g", host 1, timestamp 2 (27 bytes).
EXAMPLE_PACKET = bytes.fromhex(
    "001b" "0001" "0000000000000001" "00000002" "3ff0000000000000" "67" "01" "61")


def packet(host, ts, obs):
    """Binary packet from (value, type, name) triples."""
    body = b"".join(struct.pack(">dcB", v, t.encode(), len(n)) + n.encode()
                    for v, t, n in obs)
    return struct.pack(">HHQI", 16 + len(body), len(obs), host, ts) + body


def run_sink(datagrams, sig=signal.SIGTERM, use_out=False):
    """Starts the sink, sends the datagrams, stops it with sig and returns the
    decoded JSON lines grouped by datagram number."""
    with tempfile.TemporaryDirectory() as tmp:
        out_file = os.path.join(tmp, "out.jsonl")
        cmd = [sys.executable, SINK, "--port", "0"] + (["--out", out_file] if use_out else [])
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True)
        try:
            first = proc.stdout.readline()
            assert first.startswith("PORT "), first
            port = int(first.split()[1])
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                for d in datagrams:
                    s.sendto(d, ("127.0.0.1", port))
            proc.send_signal(sig)
            rest, _ = proc.communicate(timeout=5)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        if use_out:
            assert rest == "", rest  # with --out nothing follows the PORT line
            with open(out_file, encoding="utf-8") as f:
                rest = f.read()
    by_dgram = {}
    for line in rest.splitlines():
        obj = json.loads(line)
        by_dgram.setdefault(obj["dgram"], []).append(obj)
    return proc.returncode, by_dgram


class AggregatorSinkTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        big_text = b"1000000000000000000000"
        # A text datagram whose first two bytes ("12" = 0x3132) equal its
        # length, so only the "decodes exactly to its end" rule keeps it text.
        line = b"12 x 1 c\n"
        lines = line * (0x3132 // len(line))
        cls.lookalike = b"12 " + b"x" * (0x3132 - len(lines)) + lines[3:]
        assert len(cls.lookalike) == 0x3132
        cls.datagrams = [
            EXAMPLE_PACKET,                                                   # 0
            b"7 agents.x.metrics_sent.count 3 c\nagents.y 1.5us t",          # 1
            b"",                                                              # 2
            b"\x00\x01garbage\xff",                                           # 3
            packet(2**64 - 1, 2**32 - 1, [(2.5, "c", "p.q"),
                                          (float("inf"), "d", "r" * 255)]),  # 4
            b"m " + big_text + b" g\n18446744073709551615 n 0.5 d\n",         # 5
            cls.lookalike,                                                    # 6
            EXAMPLE_PACKET,                                                   # 7
        ]
        cls.rc, cls.got = run_sink(cls.datagrams)

    def test_exits_cleanly_and_numbers_every_datagram(self):
        self.assertEqual(self.rc, 0)
        self.assertEqual(sorted(self.got), list(range(len(self.datagrams))))
        for n, objs in self.got.items():
            for o in objs:
                self.assertEqual(o["size"], len(self.datagrams[n]))

    def test_example_binary_packet(self):
        self.assertEqual(len(EXAMPLE_PACKET), 27)
        expected = {"host": 1, "ts": 2, "name": "a", "value": 1.0, "type": "g",
                    "enc": "bin", "dgram": 0, "size": 27}
        self.assertEqual(self.got[0], [expected])
        self.assertEqual(self.got[7], [dict(expected, dgram=7)])

    def test_binary_packet_with_several_observations(self):
        self.assertEqual(
            [(o["host"], o["ts"], o["name"], o["value"], o["type"], o["enc"]) for o in self.got[4]],
            [(2**64 - 1, 2**32 - 1, "p.q", 2.5, "c", "bin"),
             (2**64 - 1, 2**32 - 1, "r" * 255, "inf", "d", "bin")])

    def test_text_datagrams(self):
        keys = ("host", "ts", "name", "value", "type", "enc", "text")
        rows = [tuple(o[k] for k in keys) for n in (1, 5) for o in self.got[n]]
        self.assertEqual(rows, [
            (7, None, "agents.x.metrics_sent.count", 3, "c", "text", "3"),
            (0, None, "agents.y", 1500.0, "t", "text", "1.5us"),
            (0, None, "m", 1e21, "g", "text", "1000000000000000000000"),
            (2**64 - 1, None, "n", 0.5, "d", "text", "0.5"),
        ])

    def test_length_lookalike_text_stays_text(self):
        objs = self.got[6]
        self.assertEqual(len(objs), self.lookalike.count(b"\n"))
        self.assertTrue(all(o["enc"] == "text" and o["host"] == 12 for o in objs))

    def test_probe_and_garbage(self):
        self.assertEqual(self.got[2], [{"probe": True, "dgram": 2, "size": 0}])
        [err] = self.got[3]
        self.assertEqual(err["hex"], self.datagrams[3].hex())
        self.assertEqual((err["dgram"], err["size"]), (3, 10))
        self.assertIn("not binary", err["error"])

    def test_malformed_datagrams_are_errors(self):
        truncated = bytes([0, 26]) + EXAMPLE_PACKET[2:26]
        cases = {
            "binary cut short": truncated,
            "binary with a trailing byte": bytes([0, 28]) + EXAMPLE_PACKET[2:] + b"a",
            "binary with zero observations": packet(1, 2, [])[:16],
            "too few fields": b"a 1",
            "too many fields": b"1 a 1 c x",
            "t without us": b"a 1 t",
            "us on a counter": b"a 1us c",
            "host not decimal": b"x a 1 c",
            "explicit host 0": b"0 a 1 c",
            "host above u64": b"18446744073709551616 a 1 c",
            "value not a number": b"a one c",
            "digit separator": b"a 1_0 c",
            "two-letter type": b"a 1 cc",
            "empty line inside": b"a 1 c\n\nb 2 c\n",
            "one bad line spoils all": b"a 1 c\nb x c",
            "not UTF-8": b"\xff 1 c",
        }
        rc, got = run_sink(list(cases.values()) + [EXAMPLE_PACKET], signal.SIGINT)
        self.assertEqual(rc, 0)
        for n, (what, data) in enumerate(cases.items()):
            with self.subTest(what):
                [err] = got[n]
                self.assertIn("error", err)
                self.assertEqual(err["hex"], data[:64].hex())
        # The sink carries on after errors.
        self.assertEqual(got[len(cases)][0]["name"], "a")

    def test_out_file(self):
        rc, got = run_sink([b"a 2 c", b""], use_out=True)
        self.assertEqual(rc, 0)
        self.assertEqual(got[0][0]["value"], 2)
        self.assertTrue(got[1][0]["probe"])


if __name__ == "__main__":
    unittest.main()

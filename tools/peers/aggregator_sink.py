#!/usr/bin/env python3
"""Aggregator sink: a stand-in for the aggregator that the agent feeds.

Listens on a UDP port, decodes every datagram in either wire encoding (text
lines or binary packets) and prints one JSON object per observation, so that
integration tests can check exactly what the agent put on the wire.

    aggregator_sink.py --port 0 [--host 127.0.0.1] [--out FILE]

Standard output starts with one line "PORT <n>" as soon as the socket is
bound. Then, per datagram, flushed after each datagram (to FILE or, without
--out, to standard output):

  observation  {"host", "ts", "name", "value", "type", "enc", "dgram", "size"}
               text lines add "text" (the value exactly as received, e.g.
               "1.5us"); "ts" is null for text, "host" 0 when the line has none;
               for type "t" the value is the number before "us" times 1000
  probe        {"probe": true, "dgram": n, "size": 0}   (zero-byte datagram)
  error        {"error": "...", "dgram": n, "size": s, "hex": first 64 bytes}

A datagram decodes as a whole or not at all: one bad line makes it an error.
Non-finite binary values are written as the strings "nan", "inf", "-inf" so
that the output stays strict JSON. SIGTERM and SIGINT end the sink with exit
status 0 after decoding whatever datagrams are already queued on the socket.

Deliberately self-contained (standard library only) and independent of the
agent's own encoder, so that a shared mistake cannot hide itself.
"""

import argparse
import json
import math
import os
import re
import select
import signal
import socket
import struct
import sys

HEADER = struct.Struct(">HHQI")  # total length, count, host, timestamp
OBS_FIXED = struct.Struct(">dBB")  # value bits, type byte, name length
HOST_RE = re.compile(r"[1-9][0-9]*")  # host 0 is never written, so no "0"
U64_MAX = 2**64 - 1


class DecodeError(Exception):
    pass


def json_number(v):
    return v if math.isfinite(v) else repr(v)  # nan, inf, -inf


def decode_binary(data):
    """Returns the observations of a binary packet or raises DecodeError."""
    size = len(data)
    if size < HEADER.size:
        raise DecodeError("shorter than the 16-byte header")
    total, count, host, ts = HEADER.unpack_from(data)
    if total != size:
        raise DecodeError(f"length field {total} != datagram size {size}")
    if count == 0:
        raise DecodeError("observation count is 0")
    obs, pos = [], HEADER.size
    for i in range(count):
        if pos + OBS_FIXED.size > size:
            raise DecodeError(f"observation {i} of {count} runs past the end")
        value, type_byte, name_len = OBS_FIXED.unpack_from(data, pos)
        pos += OBS_FIXED.size
        if name_len == 0 or pos + name_len > size:
            raise DecodeError(f"observation {i}: bad name length {name_len}")
        try:
            name = data[pos:pos + name_len].decode("utf-8")
        except UnicodeDecodeError:
            raise DecodeError(f"observation {i}: name is not UTF-8") from None
        pos += name_len
        obs.append({"host": host, "ts": ts, "name": name,
                     "value": json_number(value), "type": chr(type_byte),
                     "enc": "bin"})
    if pos != size:
        raise DecodeError(f"{size - pos} bytes left after {count} observations")
    return obs


def parse_value(text, type_letter):
    """Text value to float; "t" carries microseconds with the suffix "us"."""
    number = text
    if type_letter == "t":
        if not text.endswith("us"):
            raise DecodeError(f"type t value {text!r} lacks the us suffix")
        number = text[:-2]
    # float() also takes blanks and digit separators, which are no wire form.
    if not number or "_" in number or any(c.isspace() for c in number):
        raise DecodeError(f"bad value {text!r}")
    try:
        value = float(number)
    except ValueError:
        raise DecodeError(f"bad value {text!r}") from None
    return value * 1000 if type_letter == "t" else value


def decode_text(data):
    """Returns the observations of a text datagram or raises DecodeError."""
    try:
        body = data.decode("utf-8")
    except UnicodeDecodeError:
        raise DecodeError("not UTF-8") from None
    lines = body.split("\n")
    if lines[-1] == "":
        lines.pop()  # the last line may end with "\n"
    obs = []
    for i, line in enumerate(lines):
        fields = line.split(" ")
        host = 0
        if len(fields) == 4:
            if not HOST_RE.fullmatch(fields[0]) or int(fields[0]) > U64_MAX:
                raise DecodeError(f"line {i}: bad host {fields[0]!r}")
            host = int(fields.pop(0))
        if len(fields) != 3:
            raise DecodeError(f"line {i}: {line[:80]!r} is not "
                              "'[host ]name value type'")
        name, value_text, type_letter = fields
        if not name or len(type_letter) != 1:
            raise DecodeError(f"line {i}: bad name or type in {line[:80]!r}")
        try:
            value = parse_value(value_text, type_letter)
        except DecodeError as e:
            raise DecodeError(f"line {i}: {e}") from None
        obs.append({"host": host, "ts": None, "name": name,
                    "value": json_number(value), "type": type_letter,
                    "enc": "text", "text": value_text})
    return obs


def decode(data, n):
    """The JSON objects for datagram number n."""
    size = len(data)
    if size == 0:
        return [{"probe": True, "dgram": n, "size": 0}]
    try:
        obs = decode_binary(data)
    except DecodeError as bin_err:
        try:
            obs = decode_text(data)
        except DecodeError as text_err:
            return [{"error": f"not binary ({bin_err}); not text ({text_err})",
                     "dgram": n, "size": size, "hex": data[:64].hex()}]
    for o in obs:
        o["dgram"], o["size"] = n, size
        if "text" in o:
            o["text"] = o.pop("text")  # keep it last, after the common keys
    return obs


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--port", type=int, required=True, help="0 = any free port")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--out", help="write JSON lines here instead of stdout")
    args = ap.parse_args()

    family = socket.AF_INET6 if ":" in args.host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_DGRAM)
    sock.bind((args.host, args.port))
    sock.setblocking(False)
    out = open(args.out, "w", encoding="utf-8") if args.out else sys.stdout

    # Signals only set a flag; the wakeup pipe makes select() return so that
    # a datagram is never cut off halfway through being written out.
    stop = []
    wake_r, wake_w = os.pipe()
    os.set_blocking(wake_w, False)
    signal.set_wakeup_fd(wake_w)
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.append(True))
    # Announced only now: a test may signal the sink as soon as it knows the port.
    print(f"PORT {sock.getsockname()[1]}", flush=True)

    n = 0
    while True:
        if not stop:
            select.select([sock, wake_r], [], [])
        # Drain what is queued; after a stop this also picks up datagrams
        # that arrived before the signal.
        while True:
            try:
                data = sock.recv(65536)
            except BlockingIOError:
                break
            for obj in decode(data, n):
                out.write(json.dumps(obj) + "\n")
            out.flush()
            n += 1
        if stop:
            break
    if out is not sys.stdout:
        out.close()
    sock.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())

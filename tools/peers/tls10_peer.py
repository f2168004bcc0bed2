#!/usr/bin/env python3
"""TLS 1.0 peer: a server that speaks only TLS 1.0, for tests of clients that
must refuse old protocol versions.

    tls10_peer.py --tls CERT KEY [--port N]

It runs
    openssl s_server -accept 127.0.0.1:N -tls1 -cipher DEFAULT:@SECLEVEL=0
                     -cert CERT -key KEY -www
OpenSSL 3 allows TLS 1.0 only at security level 0; at the default level the
server cannot even answer a TLS 1.0 hello. With -www every request that gets
through the handshake is answered with "HTTP/1.0 200 ok" and an HTML page
about the session. Connections are served one after another.

Standard output gets one line "PORT <n>" once the server listens (--port 0,
the default: a port chosen by the system). s_server's own output goes to
standard error. SIGTERM and SIGINT stop the server, with exit status 0; so
does the loss of the reader when standard output is a pipe. s_server also
ends when the launcher is killed.

A client completes the handshake only when it allows TLS 1.0 and security
level 0 itself, e.g.
    openssl s_client -connect 127.0.0.1:N -tls1 -cipher 'DEFAULT:@SECLEVEL=0'
"""

import argparse
import ctypes
import select
import shutil
import signal
import subprocess
import sys
import threading
import time


def reader_gone():
    """True when standard output is a pipe whose reading end is closed."""
    poller = select.poll()
    poller.register(sys.stdout.fileno(), 0)  # POLLERR and POLLHUP are always reported
    return any(ev & (select.POLLERR | select.POLLHUP) for _, ev in poller.poll(0))


def die_with_parent():
    """In the child: SIGTERM when the launcher ends, even by SIGKILL."""
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def main():
    parser = argparse.ArgumentParser(description="a server that speaks only TLS 1.0")
    parser.add_argument("--tls", nargs=2, required=True, metavar=("CERT", "KEY"))
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()

    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(True))
    signal.signal(signal.SIGINT, lambda *_: stopping.append(True))

    server = subprocess.Popen(
        ["openssl", "s_server", "-accept", f"127.0.0.1:{args.port}", "-tls1",
         "-cipher", "DEFAULT:@SECLEVEL=0", "-cert", args.tls[0], "-key", args.tls[1], "-www"],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True,
        preexec_fn=die_with_parent)
    # s_server says "ACCEPT 127.0.0.1:<port>" once it listens.
    port = 0
    for line in server.stdout:
        sys.stderr.write(line)
        if line.startswith("ACCEPT "):
            port = int(line.rsplit(":", 1)[1])
            break
    if not port:
        server.wait()
        print(f"tls10_peer.py: s_server did not start (status {server.returncode})",
              file=sys.stderr, flush=True)
        return 1

    def relay():  # keeps s_server from blocking on a full pipe
        shutil.copyfileobj(server.stdout, sys.stderr)

    threading.Thread(target=relay, daemon=True).start()
    try:
        print(f"PORT {port}", flush=True)
    except BrokenPipeError:
        stopping.append(True)
    while not stopping and server.poll() is None and not reader_gone():
        time.sleep(0.05)
    if server.poll() is not None and not stopping:
        print(f"tls10_peer.py: s_server ended by itself (status {server.returncode})",
              file=sys.stderr, flush=True)
        return 1
    server.terminate()
    server.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())

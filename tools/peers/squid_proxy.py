#!/usr/bin/env python3
"""HTTPS proxy peer: Debian's squid as a forward proxy that clients reach
over TLS, for tests of clients that talk TLS to their proxy.

    squid_proxy.py --dir DIR --tls CERT KEY [--port N]

Squid listens on 127.0.0.1:N only (https_port: TLS from the client to the
proxy, with CERT and KEY). It forwards plain requests (GET http://...) and
tunnels CONNECT to any port, for loopback destinations (127.0.0.0/8, ::1)
only, from loopback clients only. Nothing is cached, so every request reaches
the destination. With --port 0 (the default) a free port is chosen.

Standard output gets one line "PORT <n>" once squid accepts connections; when
squid cannot start, nothing is printed there, the reason goes to standard
error and the exit status is 1. SIGTERM and SIGINT stop squid (about two
seconds, squid's own shutdown steps) and end the launcher with status 0.
When standard output is a pipe whose reader has gone, squid is stopped too.

In DIR (made when missing; files from an earlier run are replaced):
  squid.conf   the configuration written for this run
  cache.log    squid's own messages (its standard error, debug level 1)
  access.log   one line per request in squid's native format, e.g.
               "... TCP_TUNNEL/200 4321 CONNECT 127.0.0.1:40001 - HIER_DIRECT/127.0.0.1 -"
  squid.pid    while squid runs

Run as root, squid refuses to keep root and serves as the user "proxy"
(nobody when that user is missing); the launcher opens the log files itself
and hands them over as open descriptors, so DIR may sit inside a directory
that user cannot enter. Each run has its own service name, so several proxies
can run at once; their shared-memory segments are removed when squid ends.
"""

import argparse
import glob
import os
import pwd
import select
import signal
import socket
import subprocess
import sys
import time

SQUID = "squid"
READY = "Accepting HTTPS Socket connections at"
BIND_FAILED = "Unable to open HTTPS Socket"
START_TIMEOUT = 60  # seconds; a loaded machine can be slow
STOP_TIMEOUT = 20
AUTO_PORT_TRIES = 5

CONF = """\
# Written by squid_proxy.py for one test run.
https_port 127.0.0.1:{port} tls-cert={cert} tls-key={key}
visible_hostname localhost

acl from_loopback src 127.0.0.0/8 ::1
acl to_loopback dst 127.0.0.0/8 ::1
http_access deny !from_loopback
http_access allow to_loopback
http_access deny all

cache deny all
# squid's messages arrive on its standard error, which is {dir}/cache.log.
cache_log /dev/null
# Descriptor {access_fd} is {dir}/access.log, opened by the launcher.
access_log stdio:/dev/fd/{access_fd}
strip_query_terms off
pid_filename {dir}/squid.pid
coredump_dir none
netdb_filename none
pinger_enable off
shutdown_lifetime 0 seconds
# Names that /etc/hosts does not know are asked of a resolver on loopback,
# where none listens: they fail at once and no query leaves the host.
dns_nameservers 127.0.0.1
udp_incoming_address 127.0.0.1
{user}"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def service_user():
    """The user squid serves as when started by root, or None."""
    if os.geteuid() != 0:
        return None
    for name in ("proxy", "nobody"):
        try:
            return pwd.getpwnam(name)
        except KeyError:
            pass
    raise SystemExit("squid_proxy.py: neither user proxy nor nobody exists")


class Squid:
    """One squid run on one port."""

    def __init__(self, args, port, user):
        self.dir = args.dir
        self.port = port
        self.name = f"hxsquid{os.getpid()}"
        self.cache_log = os.path.join(self.dir, "cache.log")
        log = open(self.cache_log, "wb")
        access = open(os.path.join(self.dir, "access.log"), "wb")
        if user:
            # squid opens /dev/fd/N anew after giving up root.
            os.fchown(access.fileno(), user.pw_uid, user.pw_gid)
        conf = os.path.join(self.dir, "squid.conf")
        with open(conf, "w", encoding="utf-8") as f:
            f.write(CONF.format(port=port, cert=args.tls[0], key=args.tls[1], dir=self.dir,
                                access_fd=access.fileno(),
                                user=f"cache_effective_user {user.pw_name}\n" if user else ""))
        try:
            self.proc = subprocess.Popen(
                [SQUID, "-N", "-d1", "-n", self.name, "-f", conf],
                stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                pass_fds=(access.fileno(),), cwd=self.dir)
        finally:
            log.close()
            access.close()

    def log_text(self):
        with open(self.cache_log, encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait_ready(self):
        """True once squid listens, False when it ended first."""
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if READY in self.log_text():
                return True
            if self.proc.poll() is not None:
                return False
            time.sleep(0.02)
        self.stop()
        return False

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.cleanup()
        return self.proc.returncode

    def cleanup(self):
        # squid leaves these behind when it fails to start.
        for path in glob.glob(f"/dev/shm/{self.name}-*"):
            try:
                os.unlink(path)
            except OSError:
                pass


def start(args):
    user = service_user()
    tries = AUTO_PORT_TRIES if args.port == 0 else 1
    for _ in range(tries):
        squid = Squid(args, args.port or free_port(), user)
        if squid.wait_ready():
            return squid
        squid.stop()
        text = squid.log_text()
        if args.port != 0 or BIND_FAILED not in text:
            break  # only a lost race for a chosen port is worth another try
    fatal = [line for line in text.splitlines() if "FATAL" in line or "ERROR" in line]
    print("squid_proxy.py: squid did not start:\n" + "\n".join(fatal or text.splitlines()[-10:]),
          file=sys.stderr, flush=True)
    return None


def reader_gone():
    """True when standard output is a pipe whose reading end is closed."""
    poller = select.poll()
    poller.register(sys.stdout.fileno(), 0)  # POLLERR and POLLHUP are always reported
    return any(ev & (select.POLLERR | select.POLLHUP) for _, ev in poller.poll(0))


def main():
    parser = argparse.ArgumentParser(description="squid as an HTTPS-listening forward proxy")
    parser.add_argument("--dir", required=True, help="scratch directory")
    parser.add_argument("--tls", nargs=2, required=True, metavar=("CERT", "KEY"))
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    args.dir = os.path.abspath(args.dir)
    args.tls = [os.path.abspath(p) for p in args.tls]
    for path in args.tls:
        if not os.path.isfile(path):
            print(f"squid_proxy.py: no such file: {path}", file=sys.stderr)
            return 1
    os.makedirs(args.dir, exist_ok=True)

    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(True))
    signal.signal(signal.SIGINT, lambda *_: stopping.append(True))

    squid = start(args)
    if squid is None:
        return 1
    if stopping:
        squid.stop()
        return 0
    try:
        print(f"PORT {squid.port}", flush=True)
    except BrokenPipeError:
        stopping.append(True)
    while not stopping and squid.proc.poll() is None and not reader_gone():
        time.sleep(0.05)
    if squid.proc.poll() is not None and not stopping:
        squid.cleanup()
        print(f"squid_proxy.py: squid ended by itself (status {squid.proc.returncode}); "
              f"see {squid.cache_log}", file=sys.stderr, flush=True)
        return 1
    squid.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""scripts/demo leaves no process behind, however it ends.

    demo_test.py BUILD_DIR [SCRIPT]

Runs the demo briefly on the agent and sniffer peer already built in BUILD_DIR
(HX_DEMO_PREBUILT, so nothing is installed or built), with its work directory
under a temporary directory of its own and a marker in its environment. After
each run no process may be left whose environment holds the marker or whose
command line names that directory. The runs: to the end; stopped by SIGINT,
SIGTERM or SIGHUP (to the demo's process alone, as "kill" sends them) while
the agent runs; killed outright (SIGKILL), where the peers must follow within
a few seconds; and a failure after the peers are up (an agent that exits at
once, so that no metrics arrive and the demo ends with an error). SCRIPT
defaults to the repository's scripts/demo.
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import uuid

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def processes_of(marker, tmp):
    """Pids of live processes (not zombies) whose environment holds the marker
    or whose command line names tmp."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == os.getpid():
            continue
        try:
            with open(f"/proc/{pid}/stat", "rb") as f:
                if f.read().rsplit(b")", 1)[1].split()[0] == b"Z":
                    continue
            with open(f"/proc/{pid}/environ", "rb") as f:
                env = f.read()
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                cmdline = f.read()
        except (OSError, IndexError):
            continue
        if marker.encode() in env or tmp.encode() in cmdline:
            found.append((int(pid), cmdline.replace(b"\0", b" ").decode(errors="replace")))
    return found


class Run:
    def __init__(self, build, script, seconds):
        self.tmp = tempfile.mkdtemp(prefix="hx-demo-test.")
        self.marker = "HX_DEMO_TEST_MARK=" + uuid.uuid4().hex
        env = dict(os.environ, HX_DEMO_PREBUILT="1", HX_DEMO_BUILD=build, TMPDIR=self.tmp)
        env["HX_DEMO_TEST_MARK"] = self.marker.split("=", 1)[1]
        env.pop("KEEP", None)
        self.out_path = os.path.join(self.tmp, "demo.out")
        with open(self.out_path, "wb") as out:
            self.proc = subprocess.Popen([script, str(seconds)], env=env, stdout=out,
                                         stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                         start_new_session=True)

    def output(self):
        with open(self.out_path, errors="replace") as f:
            return f.read()

    def agent_running(self):
        return any("du-ze-reraror" in cmd and "--host-id=42" in cmd
                   for _, cmd in processes_of(self.marker, self.tmp))

    def left(self, grace=0.0):
        """What is still running once the demo has ended, after up to grace s."""
        until = time.monotonic() + grace
        while True:
            found = [p for p in processes_of(self.marker, self.tmp) if p[0] != self.proc.pid]
            if not found or time.monotonic() >= until:
                return found
            time.sleep(0.1)

    def close(self):
        for pid, _ in processes_of(self.marker, self.tmp):  # never leave them to the next test
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        shutil.rmtree(self.tmp, ignore_errors=True)


def fake_build(tmp, build):
    """A build directory whose agent exits at once with status 3."""
    fake = os.path.join(tmp, "fake-build")
    os.makedirs(os.path.join(fake, "src/agent"))
    os.makedirs(os.path.join(fake, "tools"))
    agent = os.path.join(fake, "src/agent/du-ze-reraror")
    with open(agent, "w") as f:
        f.write("#!/bin/sh\nexit 3\n")
    os.chmod(agent, 0o755)
    os.symlink(os.path.join(os.path.abspath(build), "tools/sniffer"), os.path.join(fake, "tools/sniffer"))
    return fake


def main():
    build = os.path.abspath(sys.argv[1])
    script = sys.argv[2] if len(sys.argv) > 2 else os.path.join(ROOT, "scripts/demo")
    failures = []

    # (name, signal sent while the agent runs or None, seconds to run, grace for leftovers)
    cases = [("to the end", None, 3, 0.0),
             ("SIGINT", signal.SIGINT, 30, 0.0),
             ("SIGTERM", signal.SIGTERM, 30, 0.0),
             ("SIGHUP", signal.SIGHUP, 30, 0.0),
             ("SIGKILL", signal.SIGKILL, 30, 5.0),
             ("failing agent", None, 3, 0.0)]
    for name, sig, seconds, grace in cases:
        fake_dir = tempfile.mkdtemp(prefix="hx-demo-fake.") if name == "failing agent" else None
        started = time.monotonic()
        run = Run(fake_build(fake_dir, build) if fake_dir else build, script, seconds)
        try:
            if sig is not None:
                until = time.monotonic() + 30
                while not run.agent_running() and time.monotonic() < until and run.proc.poll() is None:
                    time.sleep(0.1)
                if not run.agent_running():
                    failures.append(f"{name}: the agent never ran\n{run.output()}")
                    continue
                time.sleep(1)  # the sniffer peer connected, samples on their way
                run.proc.send_signal(sig)
            try:
                status = run.proc.wait(timeout=seconds + 60)
            except subprocess.TimeoutExpired:
                failures.append(f"{name}: the demo did not end\n{run.output()}")
                os.killpg(run.proc.pid, signal.SIGKILL)
                run.proc.wait()
                continue
            left = run.left(grace)
            if left:
                failures.append(f"{name}: exit status {status}, left running:\n" +
                                "\n".join(f"  {pid} {cmd}" for pid, cmd in left))
            out = run.output()
            if name == "to the end":
                lines = out.splitlines()
                if status != 0 or not lines or not lines[0].startswith("$ ") or "du-ze-reraror" not in lines[0]:
                    failures.append(f"{name}: exit status {status}, want 0 and the agent's command line first\n{out}")
            elif name == "failing agent":
                if status == 0 or "no node metrics arrived" not in out:
                    failures.append(f"{name}: exit status {status}, want an error for the missing metrics\n{out}")
            elif sig != signal.SIGKILL and status == 0:
                failures.append(f"{name}: exit status 0 after a {name}")
            if sig != signal.SIGKILL:
                work = [d for d in os.listdir(run.tmp) if d.startswith("hx-demo.")]
                if work:
                    failures.append(f"{name}: work directory left: {work}")
            print(f"{name}: exit status {status}, {len(left)} processes left, "
                  f"{time.monotonic() - started:.1f} s")
        finally:
            run.close()
            if fake_dir:
                shutil.rmtree(fake_dir, ignore_errors=True)

    for f in failures:
        print("FAIL " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

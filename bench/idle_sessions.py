#!/usr/bin/env python3
"""What callers who do nothing cost: N sessions logged in with
`nodehost login --user`, each on a pseudo-terminal of its own, all waiting at
the main menu with no key pressed. Reports the cores they keep busy (the
nanoseconds of CPU in /proc/PID/task/TID/schedstat, every thread of every
nodehost process) and how often each session wakes up (voluntary context
switches of all its threads) per second. bench/fleet.py measures the same
and more in one run; this is the quick look at idle sessions alone.

    python3 bench/idle_sessions.py --sessions 250 [--seconds 30]

It builds its system in a temporary directory, waits until every session has
drawn its menu, measures, and ends every process it started, whatever happens.
"""

import argparse
import fcntl
import os
import pty
import selectors
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time

RECORD = 1024
ANSI = 2
MENU_MARK = b"Goodbye"  # the last entry of the menu init writes


def user_record(name):
    rec = bytearray(RECORD)
    rec[4:4 + len(name)] = name.encode()
    rec[76:76 + 9] = b"Somewhere"
    struct.pack_into("<I", rec, 608, ANSI)
    return bytes(rec)


def caller_name(i):
    return "Caller %05d" % i


def build_system(nodehost, base, sessions):
    system = os.path.join(base, "bbs")
    subprocess.run([nodehost, "init", system, "--nodes", str(sessions), "--sysop", "Sam Sysop"],
                   check=True, stdout=subprocess.DEVNULL)
    with open(os.path.join(system, "USERS.DAT"), "ab") as out:  # after the sysop's own record
        out.write(b"".join(user_record(caller_name(i)) for i in range(1, sessions + 1)))
    return system


def threads_of(pid):
    try:
        return [int(t) for t in os.listdir("/proc/%d/task" % pid)]
    except OSError:
        return []


def cpu_ns(pid):
    """CPU time of every live thread, in ns: clock ticks would round an idle
    session's few milliseconds a second down to nothing."""
    total = 0
    for tid in threads_of(pid):
        try:
            with open("/proc/%d/task/%d/schedstat" % (pid, tid)) as f:
                total += int(f.read().split()[0])
        except (OSError, IndexError, ValueError):
            pass
    return total


def wake_ups(pid):
    total = 0
    for tid in threads_of(pid):
        try:
            with open("/proc/%d/task/%d/status" % (pid, tid)) as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sessions", type=int, default=250)
    parser.add_argument("--seconds", type=float, default=30.0, help="measured time (default 30)")
    parser.add_argument("--start-limit", type=float, default=120.0, help="longest wait for every menu (default 120)")
    parser.add_argument("--nodehost", default=os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                           "..", "build", "bin", "nodehost"))
    args = parser.parse_args()

    limit = int(args.start_limit + args.seconds + 120)
    signal.signal(signal.SIGALRM, lambda *_: (_ for _ in ()).throw(TimeoutError("idle_sessions.py: hard time limit")))
    signal.alarm(limit)

    base = tempfile.mkdtemp(prefix="nodelink-idle-")
    sessions, masters = [], []
    selector = selectors.DefaultSelector()
    try:
        system = build_system(os.path.abspath(args.nodehost), base, args.sessions)
        seen = {}
        for i in range(1, args.sessions + 1):
            master, slave = pty.openpty()
            fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
            session = subprocess.Popen(
                [args.nodehost, "login", system, "--user", caller_name(i), "--charset", "cp437"],
                stdin=slave, stdout=slave, stderr=subprocess.DEVNULL, start_new_session=True, close_fds=True)
            os.close(slave)
            sessions.append(session)
            masters.append(master)
            seen[master] = b""
            selector.register(master, selectors.EVENT_READ)

        # Every session at its menu, then a moment for the last notices to settle.
        until = time.monotonic() + args.start_limit
        at_menu = set()
        while len(at_menu) < len(masters) and time.monotonic() < until:
            for key, _ in selector.select(timeout=0.5):
                try:
                    data = os.read(key.fd, 65536)
                except OSError:
                    data = b""
                if not data:
                    selector.unregister(key.fd)
                    continue
                seen[key.fd] = (seen[key.fd] + data)[-4096:]
                if MENU_MARK in seen[key.fd]:
                    at_menu.add(key.fd)
        time.sleep(3)

        pids = [s.pid for s in sessions if s.poll() is None]
        start_cpu = {p: cpu_ns(p) for p in pids}
        start_wakes = {p: wake_ups(p) for p in pids}
        threads = sum(len(threads_of(p)) for p in pids)
        start = time.monotonic()
        # Whatever they write meanwhile is read, so nobody blocks on a full terminal.
        while time.monotonic() - start < args.seconds:
            for key, _ in selector.select(timeout=0.5):
                try:
                    os.read(key.fd, 65536)
                except OSError:
                    selector.unregister(key.fd)
        elapsed = time.monotonic() - start
        cpu = sum(cpu_ns(p) - start_cpu[p] for p in pids)
        wakes = sum(wake_ups(p) - start_wakes[p] for p in pids)
        cores = cpu / 1e9 / elapsed
        print("sessions %d (%d at the menu, %d running), %d threads in all, measured %.1f s, load average %.2f"
              % (args.sessions, len(at_menu), len(pids), threads, elapsed, os.getloadavg()[0]))
        print("cores busy: %.4f in all; wake-ups per second per session: %.2f"
              % (cores, wakes / elapsed / max(1, len(pids))))
    finally:
        signal.alarm(0)
        for master in masters:  # the callers hang up
            try:
                selector.unregister(master)
            except (KeyError, ValueError):
                pass
            os.close(master)
        deadline = time.monotonic() + 20
        for session in sessions:
            try:
                session.wait(timeout=max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                pass
        for session in sessions:
            if session.poll() is None:
                try:
                    os.killpg(session.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                session.wait()
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

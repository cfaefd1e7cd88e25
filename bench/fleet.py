#!/usr/bin/env python3
"""A fleet of who's-online viewers: N callers, each on a node of its own,
each running who_online through `nodehost run` on a pseudo-terminal of its
own, every node occupied, refreshing every few seconds. Reports the cores the
whole fleet keeps busy (per 100 viewers too) and the memory of each process
(RSS and PSS of nodehost and of the module).

    python3 bench/fleet.py --viewers 250 --users 32767 [--seconds 30]

It builds its system in a temporary directory, stops by itself after the
warm-up and the measured time (with a hard limit on top), and ends every
process it started, whatever happens.
"""

import argparse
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
import fcntl
import time

RECORD = 1024
ANSI = 2


def user_record(name, alias, location="Somewhere"):
    rec = bytearray(RECORD)
    rec[4:4 + len(name)] = name.encode()
    rec[40:40 + len(alias)] = alias.encode()
    rec[76:76 + len(location)] = location.encode()
    struct.pack_into("<I", rec, 608, ANSI)
    return bytes(rec)


def online_record(name, location="Somewhere", status=-2):
    rec = bytearray(64)
    rec[0:len(name)] = name.encode()
    rec[36:36 + len(location)] = location.encode()
    struct.pack_into("<h", rec, 54, status)
    return bytes(rec)


def caller_name(i):
    return "Caller %05d" % i


def build_system(nodehost, base, viewers, users):
    system = os.path.join(base, "bbs")
    subprocess.run([nodehost, "init", system, "--nodes", str(viewers), "--sysop", "Sam Sysop"],
                   check=True, stdout=subprocess.DEVNULL)
    users_path = os.path.join(system, "USERS.DAT")
    with open(users_path, "ab") as out:  # after the sysop's own record
        out.write(b"".join(user_record(caller_name(i), "Handle %05d" % i) for i in range(1, users)))
    # The callers online are the base's last users: a scan meets them last.
    names = [caller_name(users - viewers + n) for n in range(viewers)]
    with open(os.path.join(system, "ONLINE.PRO"), "wb") as out:
        out.write(b"".join(online_record(name) for name in names))
    for node in range(1, viewers + 1):
        with open(os.path.join(system, "USERDOES.%d" % node), "w") as out:
            out.write("Reading mail")
    return system, names


def process_tree(pid):
    """pid and every descendant, from /proc."""
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        try:
            with open("/proc/%d/task/%d/children" % (p, p)) as f:
                todo.extend(int(c) for c in f.read().split())
        except OSError:
            pass
    return found


def cpu_ticks(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])  # utime + stime
    except (OSError, IndexError, ValueError):
        return 0


def command_of(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return "?"


def memory_kb(pid):
    out = {}
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                key, _, rest = line.partition(":")
                if key in ("Rss", "Pss"):
                    out[key] = int(rest.split()[0])
    except OSError:
        pass
    return out


def drain(selector, seconds):
    until = time.monotonic() + seconds
    while True:
        left = until - time.monotonic()
        if left <= 0:
            return
        for key, _ in selector.select(timeout=min(left, 0.5)):
            try:
                os.read(key.fd, 65536)
            except OSError:
                selector.unregister(key.fd)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--viewers", type=int, default=250)
    parser.add_argument("--users", type=int, default=32767)
    parser.add_argument("--seconds", type=float, default=30.0, help="measured time (default 30)")
    parser.add_argument("--warm-up", type=float, default=8.0, help="time for every viewer to start (default 8)")
    parser.add_argument("--refresh", type=int, default=5, help="the viewers' refresh in seconds (default 5)")
    parser.add_argument("--rows", type=int, default=0,
                        help="the callers' screen height; 0 (the default) for one tall enough for every node's "
                             "line, up to the 500 rows the host takes")
    parser.add_argument("--nodehost", default=os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                           "..", "build-bench", "bin", "nodehost"))
    args = parser.parse_args()
    if args.viewers < 1 or args.users < args.viewers + 1:
        sys.exit("fleet.py: need at least one viewer and more users than viewers")

    # A hard limit, whatever hangs: the alarm ends the run through the cleanup below.
    limit = int(args.warm_up + args.seconds + 120)
    signal.signal(signal.SIGALRM, lambda *_: (_ for _ in ()).throw(TimeoutError("fleet.py: hard time limit")))
    signal.alarm(limit)

    base = tempfile.mkdtemp(prefix="nodelink-fleet-")
    viewers, masters, trees = [], [], {}
    selector = selectors.DefaultSelector()
    try:
        system, names = build_system(os.path.abspath(args.nodehost), base, args.viewers, args.users)
        load_before = os.getloadavg()
        # 0: every node's line on screen at once, as far as the host's 500 rows go
        rows = args.rows if args.rows > 0 else min(args.viewers + 20, 500)
        for node, name in enumerate(names, start=1):
            master, slave = pty.openpty()
            fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, 80, 0, 0))
            viewer = subprocess.Popen(
                [args.nodehost, "run", system, "--node", str(node), "--user", name, "--charset", "cp437",
                 "--", "who_online", str(args.refresh)],
                stdin=slave, stdout=slave, stderr=subprocess.DEVNULL, start_new_session=True, close_fds=True)
            os.close(slave)
            viewers.append(viewer)
            masters.append(master)
            selector.register(master, selectors.EVENT_READ)

        drain(selector, args.warm_up)
        running = sum(1 for v in viewers if v.poll() is None)
        trees = {v.pid: process_tree(v.pid) for v in viewers}
        pids = [p for tree in trees.values() for p in tree]
        start_ticks = {p: cpu_ticks(p) for p in pids}
        start = time.monotonic()
        drain(selector, args.seconds)
        elapsed = time.monotonic() - start
        busy = {}  # ticks by command
        for p in pids:
            busy[command_of(p)] = busy.get(command_of(p), 0) + cpu_ticks(p) - start_ticks[p]
        load_after = os.getloadavg()

        memory = {}
        for tree in trees.values():
            for p in tree:
                m = memory_kb(p)
                if m:
                    memory.setdefault(command_of(p), []).append(m)

        per_tick = 1 / os.sysconf("SC_CLK_TCK") / elapsed
        cores = sum(busy.values()) * per_tick
        print("viewers %d (%d running after the warm-up), users %d, screens 80x%d, refresh %d s, measured %.1f s"
              % (args.viewers, running, args.users, rows, args.refresh, elapsed))
        print("load average before %.2f %.2f %.2f, after %.2f %.2f %.2f" % (load_before + load_after))
        print("cores busy: %.3f in all, %.3f per 100 viewers (%s)" % (
            cores, cores * 100 / args.viewers,
            ", ".join("%s %.3f" % (c, t * per_tick) for c, t in sorted(busy.items()))))
        for command, samples in sorted(memory.items()):
            rss = sorted(s.get("Rss", 0) for s in samples)
            pss = sorted(s.get("Pss", 0) for s in samples)
            print("%-12s %4d processes  RSS median %6.2f MB max %6.2f MB  PSS median %6.2f MB max %6.2f MB"
                  % (command, len(samples), rss[len(rss) // 2] / 1024, rss[-1] / 1024,
                     pss[len(pss) // 2] / 1024, pss[-1] / 1024))
    finally:
        signal.alarm(0)
        for master in masters:  # the callers hang up
            try:
                selector.unregister(master)
            except (KeyError, ValueError):
                pass
            os.close(master)
        deadline = time.monotonic() + 10
        for viewer in viewers:
            try:
                viewer.wait(timeout=max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                pass
        for viewer in viewers:
            if viewer.poll() is None:
                for sig in (signal.SIGTERM, signal.SIGKILL):
                    try:
                        os.killpg(viewer.pid, sig)
                    except ProcessLookupError:
                        break
                    try:
                        viewer.wait(timeout=2)
                        break
                    except subprocess.TimeoutExpired:
                        pass
        # Anything of ours still there (a module whose host went first) is ended too.
        for tree in trees.values():
            for p in tree:
                if command_of(p) in ("nodehost", "who_online"):
                    try:
                        os.kill(p, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()

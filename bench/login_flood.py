#!/usr/bin/env python3
"""Logins under load, in three ways.

flood (the default): a real caller's login while a flood of callers
connect, type a name and a wrong password, and hang up at once, LOOPS of
them over and over. Reports how long the real login took (from connecting
to its menu), the flood's tries, and the most nodehost processes alive at
once.

    python3 bench/login_flood.py --nodehost build/bin/nodehost [--loops 20]
        [--warm-up 10] [--addresses one|many] [--limit 150]

Each connection is a `nodehost login` process on pipes, with the address
socat would give it in SOCAT_PEERADDR: all from 127.0.0.1 (one address, as
over loopback), or each from an address of its own (many). The real caller
is on a pseudo-terminal, from an address of its own.

rush: LOGINS sysop logins (`nodehost login --user`, so no password is
checked), each as a user of its own, started evenly within WITHIN seconds on
a board of NODES nodes, every one staying at its menu. Reports how many
reached the menu and how many were turned away (and with what words), the
time each took from its start to its menu (p50, p99, max), the log's lines
about lock waits, and the CPU time of all the nodehost processes (not the
modules they run), exact from /proc/PID/task/*/schedstat, read once every
login is at its menu.

    python3 bench/login_flood.py --nodehost build/bin/nodehost --mode rush
        [--logins 400] [--within 2] [--nodes 999]

steady: the same at a steady RATE logins a second (999 at 10 a second
unless told otherwise).

    python3 bench/login_flood.py --nodehost build/bin/nodehost --mode steady
        [--logins 999] [--rate 10] [--nodes 999] [--users 32767]

With --users the user base holds that many records (the sysop's first,
every user with an alias, the callers last); without it, the sysop and the
callers alone.

The system lives in a temporary directory; every process started is ended
at the close.
"""

import argparse
import os
import pty
import random
import select
import selectors
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from idle_sessions import cpu_ns  # every thread's schedstat, in ns

PASSWORD = "correct horse battery"


def run(nodehost, *args, stdin=None):
    subprocess.run([nodehost, *args], input=stdin, check=True, capture_output=True, text=True)


def make_system(nodehost, root):
    system = os.path.join(root, "bbs")
    run(nodehost, "init", system, "--nodes", "8", "--sysop", "Sys Op")
    run(nodehost, "user", "add", system, "--name", "Ann Smith")
    run(nodehost, "user", "passwd", system, "Ann Smith", "--password-stdin", stdin=PASSWORD + "\n")
    return system


class Flood:
    def __init__(self, nodehost, system, loops, addresses):
        self.nodehost, self.system, self.loops, self.addresses = nodehost, system, loops, addresses
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.children = []
        self.tries = 0
        self.most_alive = 0

    def address(self):
        if self.addresses == "one":
            return "127.0.0.1"
        return "10.%d.%d.%d" % (random.randrange(256), random.randrange(256), random.randrange(1, 255))

    def loop(self):
        while not self.stop.is_set():
            env = dict(os.environ, SOCAT_PEERADDR=self.address())
            for name in ("SSH_CLIENT", "SSH_CONNECTION", "REMOTE_ADDR"):
                env.pop(name, None)
            child = subprocess.Popen([self.nodehost, "login", self.system], stdin=subprocess.PIPE,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
            try:
                child.stdin.write(b"Ann Smith\rnot the password\r")
                child.stdin.close()
            except BrokenPipeError:
                pass
            with self.lock:
                self.tries += 1
                self.children.append(child)

    def reap(self):
        while not self.stop.is_set():
            with self.lock:
                self.children = [c for c in self.children if c.poll() is None]
                self.most_alive = max(self.most_alive, len(self.children))
            time.sleep(0.2)

    def start(self):
        self.threads = [threading.Thread(target=self.loop) for _ in range(self.loops)]
        self.threads.append(threading.Thread(target=self.reap))
        for thread in self.threads:
            thread.start()

    def end(self):
        self.stop.set()
        for thread in self.threads:
            thread.join()
        with self.lock:
            for child in self.children:
                if child.poll() is None:
                    child.kill()
            for child in self.children:
                child.wait()


def real_login(nodehost, system, limit):
    """Seconds from connecting to the menu, or None past limit."""
    env = dict(os.environ, SOCAT_PEERADDR="198.51.100.77")
    for name in ("SSH_CLIENT", "SSH_CONNECTION", "REMOTE_ADDR"):
        env.pop(name, None)
    start = time.monotonic()
    pid, master = pty.fork()
    if pid == 0:
        os.execve(nodehost, [nodehost, "login", system], env)
    seen = b""
    steps = [(b"Name: ", b"Ann Smith\r"), (b"Password: ", PASSWORD.encode() + b"\r"), (b"Your choice: ", b"g")]
    took = None
    try:
        while steps and time.monotonic() - start < limit:
            ready, _, _ = select.select([master], [], [], 0.5)
            if not ready:
                continue
            try:
                seen += os.read(master, 4096)
            except OSError:
                break
            want, answer = steps[0]
            at = seen.find(want)
            if at >= 0:
                seen = seen[at + len(want):]
                if want == b"Your choice: ":
                    took = time.monotonic() - start
                os.write(master, answer)
                steps.pop(0)
    finally:
        try:
            os.kill(pid, 9)
        except ProcessLookupError:
            pass
        os.waitpid(pid, 0)
        os.close(master)
    return took, seen


USER_RECORD = 1024
MENU_PROMPT = b"Your choice: "


def caller_name(i):
    return "Rush Caller %04d" % i


def user_record(name, alias=""):
    rec = bytearray(USER_RECORD)
    rec[4:4 + len(name)] = name.encode()
    rec[40:40 + len(alias)] = alias.encode()
    rec[76:76 + len("Somewhere")] = b"Somewhere"
    return bytes(rec)


def make_rush_system(nodehost, root, nodes, logins, users):
    """The sysop's record, then others up to users records in all (each with
    an alias), the callers who log in last: a look-up that stops at its
    name still reads nearly the whole base."""
    system = os.path.join(root, "bbs")
    run(nodehost, "init", system, "--nodes", str(nodes), "--sysop", "Sys Op")
    others = max(0, users - 1 - logins)
    with open(os.path.join(system, "USERS.DAT"), "ab") as out:  # after the sysop's own record
        out.write(b"".join(user_record("Other User %05d" % i, "Other %05d" % i) for i in range(1, others + 1)))
        out.write(b"".join(user_record(caller_name(i), "Handle %04d" % i if users > logins + 1 else "")
                           for i in range(1, logins + 1)))
    return system


class Login:
    def __init__(self, nodehost, system, name):
        env = dict(os.environ)
        for var in ("SSH_CLIENT", "SSH_CONNECTION", "REMOTE_ADDR", "SOCAT_PEERADDR"):
            env.pop(var, None)
        self.start = time.monotonic()
        self.child = subprocess.Popen([nodehost, "login", system, "--user", name, "--ansi", "no", "--charset", "utf8"],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
        os.set_blocking(self.child.stdout.fileno(), False)
        self.seen = b""
        self.at_menu = None  # seconds from its start to its menu
        self.cpu_to_menu = None  # its CPU time then, in nanoseconds
        self.ended = False
        self.cpu = 0

    def take_output(self):
        """False once the login's output has ended."""
        try:
            got = os.read(self.child.stdout.fileno(), 65536)
        except BlockingIOError:
            return True
        if got:
            self.seen = (self.seen + got)[-4096:]
            if self.at_menu is None and MENU_PROMPT in self.seen:
                self.at_menu = time.monotonic() - self.start
                self.cpu_to_menu = cpu_ns(self.child.pid)
            return True
        self.cpu = cpu_ns(self.child.pid)  # a zombie until polled: its time is still there
        self.ended = True
        return False


def percentile(sorted_values, p):
    if not sorted_values:
        return float("nan")
    return sorted_values[min(len(sorted_values) - 1, int(round(p / 100 * (len(sorted_values) - 1))))]


def login_run(nodehost, nodes, logins, interval, limit, users):
    """Starts logins, one every interval seconds; waits until each is at its
    menu or gone (at most limit seconds after the last start); reports."""
    root = tempfile.mkdtemp(prefix="login-rush-")
    load_before = open("/proc/loadavg").read().split()[:3]
    started = []
    try:
        system = make_rush_system(nodehost, root, nodes, logins, users)
        selector = selectors.DefaultSelector()
        first = time.monotonic()
        next_name = 1
        while True:
            now = time.monotonic()
            while next_name <= logins and now >= first + (next_name - 1) * interval:
                login = Login(nodehost, system, caller_name(next_name))
                started.append(login)
                selector.register(login.child.stdout.fileno(), selectors.EVENT_READ, login)
                next_name += 1
                now = time.monotonic()
            waiting = [l for l in started if l.at_menu is None and not l.ended]
            if next_name > logins and (not waiting or now > first + (logins - 1) * interval + limit):
                break
            wait = 0.2 if next_name > logins else max(0.0, first + (next_name - 1) * interval - now)
            for key, _ in selector.select(timeout=wait):
                if not key.data.take_output():
                    selector.unregister(key.fd)
        spread = started[-1].start - started[0].start
        cpu = sum(l.cpu if l.ended else cpu_ns(l.child.pid) for l in started)
        load_after = open("/proc/loadavg").read().split()[:3]
        times = sorted(l.at_menu for l in started if l.at_menu is not None)
        turned_away = [l for l in started if l.at_menu is None]
        print("%d logins started within %.2f s on a board of %d nodes, %d users" %
              (logins, spread, nodes, max(users, logins + 1)))
        print("at their menu: %d; turned away or stuck: %d" % (len(times), len(turned_away)))
        words = {}
        for l in turned_away:
            text = l.seen.decode("utf-8", "replace").strip().splitlines()
            last = text[-1] if text else "(nothing shown)"
            words[last] = words.get(last, 0) + 1
        for text, count in sorted(words.items(), key=lambda item: -item[1]):
            print("  %4d: %s" % (count, text))
        print("start to menu: p50 %.3f s, p99 %.3f s, max %.3f s" %
              (percentile(times, 50), percentile(times, 99), times[-1] if times else float("nan")))
        to_menu = [l.cpu_to_menu for l in started if l.cpu_to_menu is not None]
        print("nodehost CPU, all %d processes, start to the last menu: %.2f s (%.1f ms a login)" %
              (len(started), cpu / 1e9, cpu / 1e6 / max(1, len(started))))
        print("  of it each login's own, from its start to its menu: %.2f s (%.1f ms a login); the rest at the menu" %
              (sum(to_menu) / 1e9, sum(to_menu) / 1e6 / max(1, len(to_menu))))
        try:
            with open(os.path.join(system, "nodehost.log"), errors="replace") as log:
                lines = log.read().splitlines()
        except FileNotFoundError:
            lines = []
        locks = [line for line in lines if "lock" in line or "busy" in line or "error" in line]
        print("log: %d logins, %d lines about locks, busy or errors%s" %
              (sum(": login on node " in line for line in lines), len(locks),
               "".join("\n  " + line for line in locks[:5])))
        print("load average before / after: %s -> %s" % (" / ".join(load_before), " / ".join(load_after)))
    finally:
        for login in started:
            if login.child.poll() is None:
                login.child.kill()
        for login in started:
            login.child.wait()
            login.child.stdin.close()
            login.child.stdout.close()
        shutil.rmtree(root, ignore_errors=True)
    return 0


def flood_run(args, nodehost):
    root = tempfile.mkdtemp(prefix="login-flood-")
    load_before = open("/proc/loadavg").read().split()[:3]
    try:
        system = make_system(nodehost, root)
        quiet, _ = real_login(nodehost, system, args.limit)
        flood = Flood(nodehost, system, args.loops, args.addresses)
        flood.start()
        try:
            time.sleep(args.warm_up)
            took, seen = real_login(nodehost, system, args.limit)
        finally:
            flood.end()
        shown = "%.2f s" % took if took is not None else "more than %g s (%r)" % (args.limit, seen[-200:])
        print("real login, no flood: %.2f s" % quiet)
        print("real login under %d loops (%s address%s): %s" %
              (args.loops, args.addresses, "" if args.addresses == "one" else "es", shown))
        print("flood: %d tries in %.0f s, at most %d nodehost processes at once" %
              (flood.tries, args.warm_up + (took or args.limit), flood.most_alive))
        try:
            with open(os.path.join(system, "nodehost.log"), errors="replace") as log:
                text = log.read()
        except FileNotFoundError:
            text = ""
        print("load average before / after: %s -> %s" % (" / ".join(load_before),
                                                          " / ".join(open("/proc/loadavg").read().split()[:3])))
        print("log: %d failed logins (checks run), %d refused connections" %
              (text.count(": failed login from "), text.count(": refused connection from ")))
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return 0



def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--nodehost", required=True)
    parser.add_argument("--mode", choices=("flood", "rush", "steady"), default="flood")
    parser.add_argument("--loops", type=int, default=20, help="flood: callers trying at once")
    parser.add_argument("--warm-up", type=float, default=10, help="flood: seconds before the real login")
    parser.add_argument("--addresses", choices=("one", "many"), default="one", help="flood: where callers come from")
    parser.add_argument("--limit", type=float,
                        help="longest wait in seconds for a login (flood: the real one, 150; rush, steady: the "
                             "last one, 60, after it started)")
    parser.add_argument("--logins", type=int, help="rush, steady: how many (400, 999)")
    parser.add_argument("--within", type=float, default=2, help="rush: seconds in which all start")
    parser.add_argument("--rate", type=float, default=10, help="steady: logins started a second")
    parser.add_argument("--nodes", type=int, default=999, help="rush, steady: the board's nodes")
    parser.add_argument("--users", type=int, default=0,
                        help="rush, steady: the user base's records, the sysop's included, every one with an alias "
                             "(default: the sysop and the callers only, without aliases)")
    args = parser.parse_args()
    nodehost = os.path.abspath(args.nodehost)
    if args.mode == "flood":
        args.limit = args.limit or 150
        return flood_run(args, nodehost)
    logins = args.logins or (400 if args.mode == "rush" else 999)
    if logins > args.nodes:
        parser.error("more logins than nodes")
    interval = args.within / max(1, logins - 1) if args.mode == "rush" else 1 / args.rate
    if args.users > 32767:
        parser.error("the user base holds at most 32767 users")
    return login_run(nodehost, args.nodes, logins, interval, args.limit or 60, args.users)

if __name__ == "__main__":
    sys.exit(main())

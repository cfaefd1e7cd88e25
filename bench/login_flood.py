#!/usr/bin/env python3
"""A real caller's login while a flood of callers connect, type a name and a
wrong password, and hang up at once, LOOPS of them over and over. Reports
how long the real login took (from connecting to its menu), the flood's
tries, and the most nodehost processes alive at once.

    python3 bench/login_flood.py --nodehost build/bin/nodehost [--loops 20]
        [--warm-up 10] [--addresses one|many] [--limit 150]

Each connection is a `nodehost login` process on pipes, with the address
socat would give it in SOCAT_PEERADDR: all from 127.0.0.1 (one address, as
over loopback), or each from an address of its own (many). The real caller
is on a pseudo-terminal, from an address of its own. The system lives in a
temporary directory; every process started is ended at the close.
"""

import argparse
import os
import pty
import random
import select
import shutil
import subprocess
import sys
import tempfile
import threading
import time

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


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--nodehost", required=True)
    parser.add_argument("--loops", type=int, default=20)
    parser.add_argument("--warm-up", type=float, default=10)
    parser.add_argument("--addresses", choices=("one", "many"), default="one")
    parser.add_argument("--limit", type=float, default=150, help="longest wait for the real login")
    args = parser.parse_args()
    nodehost = os.path.abspath(args.nodehost)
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


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Real nodehost login sessions on two machines sharing one system directory.

Each machine is a mount namespace with its own mount of the shared volume
and a pid namespace of its own; commands reach it through nsenter. Usage:
board_on_two_machines.py NODEHOST DIR PID_A PID_B, where DIR is the system
directory as both machines mount it and PID_x is the first process of
machine x. Machine B is killed part way. Every wait has a deadline.
"""
import json
import os
import pty
import re
import select
import signal
import subprocess
import sys
import time

NODEHOST, DIR, PID_A, PID_B = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
GUARD = 60  # seconds: far beyond any wait that works
NODES = 6
MENU = "Your choice: "
failures = []


def on(pid, *argv):
    return ["nsenter", "-t", str(pid), "-m", "-p", "--", *argv]


def run(pid, *args):
    done = subprocess.run(on(pid, NODEHOST, *args), capture_output=True, text=True, timeout=GUARD)
    return done.returncode, done.stdout, done.stderr


STARTED = time.monotonic()


def check(ok, what):
    print(f"{time.monotonic() - STARTED:6.1f} s  " + ("ok      " if ok else "FAILED  ") + what, flush=True)
    if not ok:
        failures.append(what)


class Session:
    """nodehost login --user NAME on a machine, on a pseudo-terminal."""

    def __init__(self, pid, machine, name):
        self.name, self.machine, self.out = name, machine, ""
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.execvp("nsenter", on(pid, NODEHOST, "login", DIR, "--user", name))
        self.seen = 0

    def read_for(self, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            ready, _, _ = select.select([self.fd], [], [], max(0.0, min(0.2, end - time.monotonic())))
            if ready:
                try:
                    data = os.read(self.fd, 65536)
                except OSError:
                    return False
                if not data:
                    return False
                self.out += data.decode("utf-8", "replace")
        return True

    def wait_for(self, *texts, seconds=GUARD):
        """The index of the first text to show up after earlier finds; -1 when none does in time."""
        end = time.monotonic() + seconds
        while True:
            for i, text in enumerate(texts):
                at = self.out.find(text, self.seen)
                if at >= 0:
                    self.seen = at + len(text)
                    return i
            left = end - time.monotonic()
            if left <= 0:
                return -1
            if not self.read_for(min(left, 0.5)):
                time.sleep(0.1)  # the program's side closed: what it wrote is all there is

    def type(self, keys):
        os.write(self.fd, keys.encode())

    def status(self, seconds=GUARD):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            done, status = os.waitpid(self.pid, os.WNOHANG)
            if done == self.pid:
                return os.waitstatus_to_exitcode(status)
            self.read_for(0.1)
        return None


def who(pid):
    code, out, err = run(pid, "who", DIR, "--json")
    if code != 0:
        return None
    return [(n["node"], n["name"]) for n in json.loads(out) if n["occupied"]]


def main():
    load = os.getloadavg()
    print(f"load average: {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}", flush=True)
    code, _, err = run(PID_A, "init", DIR, "--nodes", str(NODES), "--sysop", "Sys Op")
    if code != 0:
        print("cannot make the system:", err)
        return 1
    users = [f"Caller {i}" for i in range(1, 9)]
    for name in users:
        code, _, err = run(PID_A, "user", "add", DIR, "--name", name, "--location", "Testville")
        if code != 0:
            print("cannot add", name, err)
            return 1

    # A login race: 8 callers at once, 4 on each machine, for 6 nodes.
    sessions = [Session(PID_A if i % 2 == 0 else PID_B, "A" if i % 2 == 0 else "B", name)
                for i, name in enumerate(users)]
    results = {}
    for s in sessions:
        results[s.name] = s.wait_for(MENU, "All nodes are busy.")
    inside = [s for s in sessions if results[s.name] == 0]
    busy = [s for s in sessions if results[s.name] == 1]
    check(len(inside) == NODES and len(busy) == 2,
          f"login race: {len(inside)} of 8 got a node, {len(busy)} were told all nodes are busy")
    table_a, table_b = who(PID_A), who(PID_B)
    nodes = [n for n, _ in table_a or []]
    check(table_a is not None and len(set(nodes)) == NODES and
          sorted(name for _, name in table_a) == sorted(s.name for s in inside),
          "no node is shared: each caller inside is on a node of their own")
    check(table_a == table_b, f"who agrees on both machines ({len(table_a or [])} callers)")
    for s in busy:
        s.status()

    a_side = [s for s in inside if s.machine == "A"]
    b_side = [s for s in inside if s.machine == "B"]
    where = {name: node for node, name in table_a or []}

    # The sysop on machine A messages a caller on machine B.
    target = b_side[0]
    code, _, err = run(PID_A, "send", DIR, "--node", str(where[target.name]), "across the machines")
    got = target.wait_for("across the machines", seconds=30)
    check(code == 0 and got == 0, f"a message from machine A reaches {target.name} on machine B")
    target.type("\r")
    target.wait_for(MENU, seconds=30)

    # One caller on B leaves as usual; then machine B dies with the rest.
    leaver = b_side[-1]
    leaver.type("g")
    check(leaver.wait_for("Goodbye.", seconds=30) == 0 and leaver.status() == 0, f"{leaver.name} logs off on B")
    dead = [s for s in b_side if s is not leaver]
    killed_at = time.monotonic()
    os.kill(PID_B, signal.SIGKILL)
    freed = None
    end = time.monotonic() + GUARD
    while time.monotonic() < end:
        now = who(PID_A)
        if now is not None and sorted(name for _, name in now) == sorted(s.name for s in a_side):
            freed = time.monotonic() - killed_at
            break
        time.sleep(0.1)
    check(freed is not None, f"machine B killed: its {len(dead)} nodes free on A after "
          + (f"{freed:.2f} s" if freed is not None else "never"))
    time.sleep(3)  # any extra notice would have come by now
    for s in a_side:
        for _ in range(4):
            s.type("\r")
            s.read_for(0.5)
        counts = {x.name: len(re.findall(re.escape(x.name) + r" has logged off node", s.out)) for x in b_side}
        check(all(c == 1 for c in counts.values()),
              f"{s.name} on A heard of each departure from B once: {counts}")
    log = subprocess.run(on(PID_A, "cat", os.path.join(DIR, "nodehost.log")), capture_output=True, text=True,
                         timeout=GUARD).stdout
    swept = re.findall(r"dead session swept.*", log)
    swept_names = sorted(x.name for x in dead)
    check(len(swept) == len(dead) and all(any(n in line for line in swept) for n in swept_names)
          and not any(leaver.name in line for line in swept),
          f"{len(swept)} 'dead session swept' lines, one per killed session, none for {leaver.name}")
    check(who(PID_A) is not None, "who still works on A")

    # A notice's "press Enter" may stand between a caller and the menu.
    ended = 0
    for s in a_side:
        for _ in range(10):
            s.read_for(1.0)
            if s.out.rstrip().endswith("Your choice:"):
                break
            s.type("\r")
        s.type("g")
        s.wait_for("Goodbye.", seconds=20)
        status = s.status(seconds=20)
        ended += status == 0
        if status != 0:
            print(f"{s.name} (status {status}) last showed: {s.out[-400:]!r}", flush=True)
            if os.environ.get("NODELINK_GLUSTER_DEBUG"):
                subprocess.run(["bash", "-c", f"for p in $(pgrep -P {s.pid}) $(pgrep -P $(pgrep -P {s.pid})); do "
                                "echo == $p; cat /proc/$p/cmdline | tr '\\0' ' '; echo; "
                                "for t in /proc/$p/task/*; do echo $t $(cat $t/wchan) $(cat $t/syscall | cut -d' ' -f1); done; done"])
    check(ended == len(a_side), f"{ended} of {len(a_side)} callers on A log off as usual")
    print(f"{len(failures)} failed" if failures else "all passed", flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

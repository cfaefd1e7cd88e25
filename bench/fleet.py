#!/usr/bin/env python3
"""A full board measured in one run: real logged-in sessions idle at the main
menu, what one change costs them, how often the board sweeps, how soon a
dead session's node is free, how soon a notice reaches an idle menu, the
logins that filled the board, a fleet of who's-online viewers on a large
user base, and key echo; optionally the login rush of bench/login_flood.py.
Prints a table of goal, measured and pass/fail with the machine's load
average and core count, and writes it as markdown on request.

    python3 bench/fleet.py                      # 999 sessions, 250 viewers on 32,767 users
    python3 bench/fleet.py --sessions 50 --viewers 20 --seconds 10   # a quick look
    python3 bench/fleet.py --login-rush --markdown /tmp/fleet.md

Run it as root for a full board and for exact figures: the sessions then
run as the owner of the temporary system directory (root); the script
raises its own soft limit of open files as far as it needs. Every process
it starts is in a process group of its own and is ended, and its temporary
directories and cgroups removed, whatever happens (a hard time limit on
top; should the script itself be killed, its sessions' terminals hang up).

How each figure is measured (docs/benchmarks.md says more):
- CPU: all that a session or viewer ran, modules that ended and were
  reaped included, from a cgroup (v2) of its own per session: cpu.stat's
  usage_usec. Its nodehost processes' part is sum_exec_runtime from
  /proc/PID/task/TID/schedstat (every thread) and, for those that ended,
  their exit records; the rest is its modules'.
- Ended tasks: the kernel's exit records (taskstats, generic netlink) for
  every task that ends, each counted for the session it was under (its
  parent chain): its name and wake-ups. Their own CPU figure misses the
  task's last time slice, so it is used only where no cgroup can be made;
  where neither can be had (not root, no CONFIG_TASKSTATS, a container),
  reaped children count through their parents' cutime and cstime, in
  clock ticks. A note line under the table says which.
- Wake-ups: voluntary_ctxt_switches from /proc/PID/task/TID/status, summed
  the same way, and the ended tasks' from their exit records. Each one is
  a sleep the thread went into by itself and woke from; schedstat's run
  count would add every preemption, which on a busy machine says more
  about the other processes than about ours.
- Sweeps: the whole-table reads of ONLINE.PRO (each session's rchar in
  /proc/PID/io, in units of the table's size, and of /proc/locks's on a
  board of 400 callers or more, whose sweeps read that too); where a sweep also moves
  ONLINE.LCK's time on, those marks too (inotify IN_MODIFY or IN_ATTRIB on
  ONLINE.LCK, an instance of the script's own).
- The cost of one change: counters of every session read just before it and
  a window after it, minus a quiet window of the same length just before
  (so the board's own ticks cancel out), less what the sweeps that one
  window held more than the other cost; median of the repeats. One sweep's
  cost is measured first: the same way, anchored to the marks, or without
  marks fitted over short windows by their sweeps.
"""

import argparse
import ctypes
import ctypes.util
import fcntl
import os
import pty
import re
import resource
import selectors
import shlex
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import termios
import time

from cpu_groups import CpuGroups, usage_ns
from task_exits import Share, TaskExits

HERE = os.path.dirname(os.path.abspath(__file__))
RECORD = 1024  # USERS.DAT
# nodehost reads /proc/locks in its sweeps from this many callers on (node_claim.cpp).
CENSUS_FROM = 400
ONLINE_RECORD = 64  # ONLINE.PRO
ANSI = 2
MENU_MARK = b"Goodbye"  # the last entry of the menu init writes
REFUSALS = (b"not available", b"busy", b"no free node", b"No node")
CLK_TCK = os.sysconf("SC_CLK_TCK")
LIBC = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
PR_SET_CHILD_SUBREAPER = 36


# ---------------------------------------------------------------- /proc

def threads_of(pid):
    try:
        return os.listdir("/proc/%d/task" % pid)
    except OSError:
        return []


def read_text(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def process_counters(pid, skip_ended=False):
    """(cpu ns, wake-ups, rchar) of one process, every live thread summed;
    skip_ended: without the threads that have already ended (a zombie, or
    on its way to one), whose figures come from their exit records."""
    cpu = wakes = 0
    for tid in threads_of(pid):
        base = "/proc/%d/task/%s/" % (pid, tid)
        # schedstat before status: a thread that ends between the two reads
        # shows as ended, and its exit record holds all of it.
        stat = read_text(base + "schedstat").split()
        thread_wakes = None
        for line in read_text(base + "status").splitlines():
            if line.startswith("State:") and skip_ended and line.split()[1:2] in (["Z"], ["X"]):
                break
            if line.startswith("voluntary_ctxt_switches:"):
                thread_wakes = int(line.split()[1])
                break
        if thread_wakes is None:
            continue
        wakes += thread_wakes
        if stat:
            cpu += int(stat[0])
    rchar = 0
    for line in read_text("/proc/%d/io" % pid).splitlines():
        if line.startswith("rchar:"):
            rchar = int(line.split()[1])
            break
    return cpu, wakes, rchar


def reaped_children_ns(pid):
    """cutime + cstime of a process (its children already waited for), in ns."""
    text = read_text("/proc/%d/stat" % pid)
    try:
        fields = text.rsplit(")", 1)[1].split()
        return (int(fields[13]) + int(fields[14])) * 1_000_000_000 // CLK_TCK
    except (IndexError, ValueError):
        return 0


def process_tree(pid):
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        for tid in threads_of(p):
            todo.extend(int(c) for c in read_text("/proc/%d/task/%s/children" % (p, tid)).split())
    return found


def command_of(pid):
    return read_text("/proc/%d/comm" % pid).strip() or "?"


def pss_kb(pid):
    for line in read_text("/proc/%d/smaps_rollup" % pid).splitlines():
        if line.startswith("Pss:"):
            return int(line.split()[1])
    return None


def median_pss(pids):
    """The median PSS of pids in MB, None when none could be read."""
    values = [v for v in (pss_kb(p) for p in pids) if v is not None]
    return median(values) / 1024 if values else None


def has_inotify(pid):
    try:
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                if os.readlink("/proc/%d/fd/%s" % (pid, fd)) == "anon_inode:inotify":
                    return True
            except OSError:
                pass
    except OSError:
        pass
    return False


class Reading:
    """One session's counters at one moment: CPU of all it ran (ns), of
    which its nodehost processes' (the rest is its modules'), wake-ups,
    bytes its nodehost processes read, its ended tasks by name
    (task_exits.Share) and the names of its other processes running."""
    __slots__ = ("cpu", "nodehost", "wakes", "rchar", "ended", "running")

    def __init__(self, cpu, nodehost, wakes, rchar, ended, running):
        self.cpu, self.nodehost, self.wakes, self.rchar, self.ended = cpu, nodehost, wakes, rchar, ended
        self.running = running

    @property
    def modules(self):
        return self.cpu - self.nodehost


class Accounting:
    """Where the CPU of what a session runs comes from, best first: a cgroup
    of its own (exact, ended and reaped tasks included); the kernel's exit
    records (each ended task as it ended, short of its last time slice,
    up to a scheduler tick); its live processes' cutime + cstime (what the
    reaped children used, in clock ticks). The exit records also give the
    ended tasks' names and wake-ups, where they can be had."""

    def __init__(self):
        self.exits, self.why_no_exits = TaskExits.open()
        self.groups, self.why_no_groups = CpuGroups.open()
        self.group_of = {}
        self.before_start = {}  # what each session's waiting shell ran, ns

    def group_for(self, key):
        """A new cgroup for key's session, made before it starts (making
        one takes milliseconds, in which the session would run on without
        it); None without."""
        if self.groups is None:
            return None
        return self.groups.new("s%d" % len(self.groups.groups))

    def start(self, key, pid, group):
        """key's session is pid, a shell waiting to run its program: into its
        cgroup, and what the shell ran until then (from its schedstat) is
        taken off all its figures."""
        if group is not None:
            try:
                with open(os.path.join(group, "cgroup.procs"), "w") as f:
                    f.write(str(pid))
                self.group_of[key] = group
            except OSError:
                pass  # gone already: counted as the others are without a group
        self.before_start[key] = process_counters(pid)
        if self.exits is not None:
            self.exits.claim(pid, key)

    def watch(self, terminals):
        if self.exits is not None:
            terminals.watch(self.exits.fd, self.exits.drain)

    def drain(self):
        if self.exits is not None:
            self.exits.drain()

    def reading(self, key, pids):
        """key's Reading, pids its processes now (the first one its own)."""
        cpu = wakes = rchar = host = 0
        running = []
        for p in pids:
            c, w, r = process_counters(p, skip_ended=self.exits is not None)
            cpu, wakes = cpu + c, wakes + w
            command = "nodehost" if p == pids[0] else command_of(p)
            if command == "nodehost":
                host += c
                rchar += r  # the sweeps' table reads are nodehost's; a module reads what it likes
            else:
                running.append(command)
        # The first process was the shell that waited for the cgroup; what
        # it ran is no session's (in the cgroup only its last few steps are).
        shell_cpu, shell_wakes, shell_rchar = self.before_start.get(key, (0, 0, 0))
        cpu, host, wakes, rchar = cpu - shell_cpu, host - shell_cpu, wakes - shell_wakes, rchar - shell_rchar
        ended = self.exits.share(key).copy() if self.exits is not None else Share()
        host += ended.by_comm.get("nodehost", (0, 0))[0]
        group = self.group_of.get(key)
        total = usage_ns(group) if group is not None else None
        if total is None:
            if self.exits is not None:
                total = cpu + ended.cpu_ns
            else:
                total = cpu + sum(reaped_children_ns(p) for p in pids)
        return Reading(total, min(host, total), wakes + ended.wakes, rchar, ended, running)

    def describe(self):
        """Note lines on how the CPU of ended tasks was counted."""
        out = []
        if self.groups is not None:
            out.append("CPU: exact for all that each session or viewer ran, ended tasks included "
                       "(a cgroup of its own each, cpu.stat usage_usec)")
        elif self.exits is not None:
            out.append("CPU of ended tasks (modules, helpers) from the kernel's exit records, each short of its "
                       "last time slice (up to a scheduler tick), not exact: %s" % self.why_no_groups)
        else:
            out.append("CPU of ended tasks (modules, helpers) in clock ticks of 10 ms (their parents' cutime + "
                       "cstime), not exact: %s; %s" % (self.why_no_groups, self.why_no_exits))
        if self.exits is None:
            out.append("wake-ups of ended tasks not counted, nor their names (no exit records)")
        else:
            out.append("ended tasks' names and wake-ups from the kernel's exit records (taskstats): %d of ours" %
                       self.exits.counted)
            if self.exits.lost:
                out.append("the kernel dropped exit records %d times (its socket was full): the ended tasks' "
                           "wake-ups and names may be short" % self.exits.lost)
        return out

    def close(self):
        if self.exits is not None:
            self.exits.close()
        if self.groups is not None:
            self.groups.close()


class Snapshot:
    """Counters of a set of sessions (each a list of pids, its own first) at one moment."""

    def __init__(self, trees, accounting):
        accounting.drain()  # every exit before self.at, none after
        self.at = time.monotonic()
        self.per = {}
        self.readings = {}
        for key, pids in trees.items():
            reading = accounting.reading(key, pids)
            self.readings[key] = reading
            self.per[key] = (reading.cpu, reading.wakes, reading.rchar)

    def minus(self, earlier):
        """(seconds, cpu ns, wake-ups, {key: rchar delta}) since earlier."""
        cpu = wakes = 0
        reads = {}
        for key, (c, w, r) in self.per.items():
            c0, w0, r0 = earlier.per.get(key, (c, w, r))
            cpu += c - c0
            wakes += w - w0
            reads[key] = r - r0
        return self.at - earlier.at, cpu, wakes, reads


# ---------------------------------------------------------------- inotify

class LockFileMarks:
    """Times at which ONLINE.LCK's modification time moved: a sweep's mark.
    A time set alone comes as IN_MODIFY, with the access time as IN_ATTRIB;
    nobody writes to the file (it stays empty), so either is a mark."""
    IN_MODIFY, IN_ATTRIB, IN_CLOSE_WRITE = 0x2, 0x4, 0x8

    def __init__(self, path):
        self.fd = LIBC.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1 for the sweep's marks")
        # The close is watched too, though not counted: between two sweeps'
        # marks it keeps the kernel from merging them into one event.
        mask = self.IN_MODIFY | self.IN_ATTRIB | self.IN_CLOSE_WRITE
        if LIBC.inotify_add_watch(self.fd, path.encode(), mask) < 0:
            os.close(self.fd)
            raise OSError(ctypes.get_errno(), "inotify_add_watch " + path)
        self.times = []

    def read(self):
        now = time.monotonic()
        try:
            data = os.read(self.fd, 65536)
        except BlockingIOError:
            return
        at = 0
        while at + 16 <= len(data):
            _, mask, _, length = struct.unpack_from("iIII", data, at)
            if mask & (self.IN_MODIFY | self.IN_ATTRIB):
                self.times.append(now)
            at += 16 + length

    def between(self, start, end):
        return sum(1 for t in self.times if start <= t < end)

    def close(self):
        os.close(self.fd)


# ---------------------------------------------------------------- the board

def user_record(name, alias, location="Somewhere"):
    rec = bytearray(RECORD)
    rec[4:4 + len(name)] = name.encode()
    rec[40:40 + len(alias)] = alias.encode()
    rec[76:76 + len(location)] = location.encode()
    struct.pack_into("<I", rec, 608, ANSI)
    return bytes(rec)


def online_record(name, location="Somewhere", status=-2):
    rec = bytearray(ONLINE_RECORD)
    rec[0:len(name)] = name.encode()
    rec[36:36 + len(location)] = location.encode()
    struct.pack_into("<h", rec, 54, status)
    return bytes(rec)


def caller_name(i):
    return "Caller %05d" % i


def make_board(nodehost, base, name, nodes, users):
    """A system of nodes nodes whose user base holds users users (the sysop's
    record first); the callers are named caller_name(1..users-1)."""
    system = os.path.join(base, name)
    subprocess.run([nodehost, "init", system, "--nodes", str(nodes), "--sysop", "Sam Sysop"],
                   check=True, stdout=subprocess.DEVNULL)
    with open(os.path.join(system, "USERS.DAT"), "ab") as out:
        out.write(b"".join(user_record(caller_name(i), "Handle %05d" % i) for i in range(1, users)))
    return system


def node_names(system, nodes):
    """{name: node} of the occupied nodes in ONLINE.PRO."""
    out = {}
    try:
        with open(os.path.join(system, "ONLINE.PRO"), "rb") as f:
            data = f.read()
    except OSError:
        return out
    for node in range(1, nodes + 1):
        rec = data[(node - 1) * ONLINE_RECORD:node * ONLINE_RECORD]
        name = rec[:36].split(b"\0", 1)[0].decode(errors="replace")
        if name:
            out[name] = node
    return out


def node_free(system, node):
    try:
        with open(os.path.join(system, "ONLINE.PRO"), "rb") as f:
            f.seek((node - 1) * ONLINE_RECORD)
            return f.read(1) in (b"", b"\0")
    except OSError:
        return False


def write_activity(system, node, text):
    """What notify_check does: USERDOES.n written whole under a dot name beside
    it, then renamed over it."""
    final = os.path.join(system, "USERDOES.%d" % node)
    fd, temporary = tempfile.mkstemp(prefix=".USERDOES.%d." % node, dir=system)
    try:
        os.fchmod(fd, 0o600)
        os.write(fd, text.encode())
    finally:
        os.close(fd)
    os.rename(temporary, final)


# ---------------------------------------------------------------- terminals

class Spawned:
    """A process started by posix_spawn, with what the script uses of Popen's ways."""

    def __init__(self, pid):
        self.pid, self.returncode = pid, None

    def poll(self):
        if self.returncode is None:
            try:
                pid, status = os.waitpid(self.pid, os.WNOHANG)
            except ChildProcessError:
                self.returncode = 0  # reaped already, with the orphans
                return self.returncode
            if pid:
                self.returncode = os.waitstatus_to_exitcode(status)
        return self.returncode

    def wait(self, timeout=None):
        deadline = None if timeout is None else time.monotonic() + timeout
        while self.poll() is None:
            if deadline is not None and time.monotonic() >= deadline:
                raise subprocess.TimeoutExpired(str(self.pid), timeout)
            time.sleep(0.01)
        return self.returncode


# The caller's program waits in a shell until it is in its cgroup, then
# takes the shell's place: the shell reads a line from descriptor 3.
WAIT_FOR_GROUP = 'read go <&3; exec 3<&-; exec "$@"'


class Caller:
    """One process on a pseudo-terminal of its own, in a session of its own.

    Started by posix_spawn (no copy of this script's memory in the child:
    a fork, as Popen's preexec_fn needs, cost the child 1 to 14 ms before
    its exec, growing with the script's heap, all of which counted as
    nodehost's own), in a shell that waits until this script has moved it
    into its cgroup (a move takes milliseconds) and then runs the program in
    its place; the shell's CPU until then, from its schedstat, is not the
    program's. Should the script be SIGKILLed, its sessions' terminals hang
    up (it holds their other ends) and they end."""

    def __init__(self, argv, accounting, rows=24, cols=80, env=None):
        master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
        group = accounting.group_for(self)
        go_read, go_write = os.pipe()
        try:
            pid = os.posix_spawn("/bin/sh", ["sh", "-c", WAIT_FOR_GROUP, "sh"] + list(argv),
                                 os.environ if env is None else env, setsid=True,
                                 file_actions=[(os.POSIX_SPAWN_DUP2, slave, 0), (os.POSIX_SPAWN_DUP2, slave, 1),
                                               (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0),
                                               (os.POSIX_SPAWN_DUP2, go_read, 3)])
        finally:
            os.close(slave)
            os.close(go_read)
        try:
            accounting.start(self, pid, group)
            os.write(go_write, b"\n")
        finally:
            os.close(go_write)
        self.proc = Spawned(pid)
        accounting.start(self, pid, group)
        self.master = master
        self.started = time.monotonic()
        self.seen = b""
        self.menu_at = None
        self.refused = None
        self.waiting_for = None  # bytes whose arrival is timed
        self.arrived_at = None
        self.pids = [pid]

    def took(self, data):
        self.seen = (self.seen + data)[-8192:]
        now = time.monotonic()
        if self.menu_at is None and MENU_MARK in self.seen:
            self.menu_at = now
        if self.menu_at is None and self.refused is None:
            for text in REFUSALS:
                if text in self.seen:
                    self.refused = self.seen[-200:]
        if self.waiting_for is not None and self.arrived_at is None and self.waiting_for in self.seen:
            self.arrived_at = now

    def end(self):
        """The caller hangs up."""
        if self.master is not None:
            os.close(self.master)
            self.master = None


class Terminals:
    """Reads every caller's screen as it comes, so nobody blocks on a full
    terminal, and the sweep's marks as they come."""

    def __init__(self, accounting):
        self.selector = selectors.DefaultSelector()
        self.callers = []
        accounting.watch(self)

    def add(self, caller):
        self.callers.append(caller)
        self.selector.register(caller.master, selectors.EVENT_READ, caller)

    def watch_marks(self, marks):
        self.watch(marks.fd, marks.read)

    def watch(self, fd, read):
        """read() whenever fd has something while pumping."""
        self.selector.register(fd, selectors.EVENT_READ, read)

    def drop(self, caller):
        if caller.master is not None:
            try:
                self.selector.unregister(caller.master)
            except (KeyError, ValueError):
                pass
        caller.end()

    def pump(self, seconds, until=None):
        """Reads for seconds, or until until() is true."""
        deadline = time.monotonic() + seconds
        while True:
            if until is not None and until():
                return True
            left = deadline - time.monotonic()
            if left <= 0:
                return until is None
            for key, _ in self.selector.select(timeout=min(left, 0.05)):
                if callable(key.data):
                    key.data()
                    continue
                caller = key.data
                try:
                    data = os.read(key.fd, 65536)
                except OSError:
                    data = b""
                if data:
                    caller.took(data)
                else:
                    self.selector.unregister(key.fd)

    def end_all(self, grace=15.0, kill=False):
        """Hangs up on everyone (kill: SIGKILLs every group first, so that
        a full board is not kept busy telling itself of a thousand logoffs)."""
        if kill:
            for caller in self.callers:
                try:
                    os.killpg(caller.proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        for caller in self.callers:
            self.drop(caller)
        deadline = time.monotonic() + grace
        for caller in self.callers:
            try:
                caller.proc.wait(timeout=max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                pass
        for caller in self.callers:
            if caller.proc.poll() is None:
                for sig in (signal.SIGTERM, signal.SIGKILL):
                    try:
                        os.killpg(caller.proc.pid, sig)
                    except ProcessLookupError:
                        break
                    try:
                        caller.proc.wait(timeout=2)
                        break
                    except subprocess.TimeoutExpired:
                        pass
        self.callers = []


def end_strays(pids):
    """Anything of ours still there (a module whose host went first)."""
    for p in pids:
        if command_of(p) in ("nodehost", "who_online", "notify_check", "logoff_notice"):
            try:
                os.kill(p, signal.SIGKILL)
            except ProcessLookupError:
                pass


def reap_orphans():
    """As the children's subreaper, wait for whatever was left to us."""
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def become_subreaper():
    """Orphans of our sessions (a module whose host went first) come to us, not to init."""
    LIBC.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


# ---------------------------------------------------------------- figures

class Row:
    def __init__(self, what, goal, measured, ok=None):
        self.what, self.goal, self.measured, self.ok = what, goal, measured, ok

    def verdict(self):
        if self.ok is None:
            return ""
        if self.ok == "noise":
            return "noise"
        return "pass" if self.ok else "FAIL"


def judged(cpu_ms, wakes, noise_ms, noise_wakes):
    """At most 10 wake-ups (whom it concerns, not the board) and 2 ms: pass;
    over, but by less than a window with no change can show: noise."""
    if wakes <= 10 and cpu_ms <= 2.0:
        return True
    if wakes <= 10 + noise_wakes and cpu_ms <= 2.0 + noise_ms:
        return "noise"
    return False


def ms(ns):
    return ns / 1e6


def runs_of(runs, per=None):
    """The ended tasks by name, as " (notify_check 999 runs)"; with per, a repeat's share."""
    if not runs:
        return ""
    if per:
        return " (%s)" % ", ".join("%s %g a time" % (comm, count / per) for comm, count in sorted(runs.items()))
    return " (%s)" % ", ".join("%s %d runs" % (comm, count) for comm, count in sorted(runs.items()))


def median(values):
    return statistics.median(values) if values else float("nan")


def load_average():
    return " / ".join(read_text("/proc/loadavg").split()[:3])


class Board:
    """The board of real sessions, one per node, and what is measured on it."""

    def __init__(self, args, nodehost, base, accounting, notes):
        self.args, self.nodehost, self.accounting, self.notes = args, nodehost, accounting, notes
        self.system = make_board(nodehost, base, "board", args.nodes, args.users)
        self.table_bytes = args.nodes * ONLINE_RECORD
        self.terminals = Terminals(accounting)
        self.marks = None
        try:
            self.marks = LockFileMarks(os.path.join(self.system, "ONLINE.LCK"))
            self.terminals.watch_marks(self.marks)
        except OSError as error:
            notes.append("sweep marks not watched (%s): sweeps counted from table reads alone" % error)
        self.at_menu, self.trees, self.node_of = [], {}, {}
        self.idle_figures = None

    def close(self):
        pids = [p for c in self.terminals.callers for p in process_tree(c.proc.pid)]
        self.terminals.end_all(kill=True)
        end_strays(pids)
        if self.marks is not None:
            self.marks.close()

    def snapshot(self):
        """The sessions' counters now, each with the processes under it now:
        a module a window started (and still running, as notify_check
        showing a notice until Enter) is counted too."""
        return Snapshot({c: process_tree(c.proc.pid) for c in self.trees}, self.accounting)

    def sweeps_in(self, reads):
        """Whole-table reads of ONLINE.PRO in a window: its sweeps. On a board
        of CENSUS_FROM callers or more a sweep also reads the kernel's list of
        locks (/proc/locks) once, so a sweep's bytes are the table's and the
        list's as long as it is now."""
        per_sweep = self.table_bytes
        if len(self.at_menu) >= CENSUS_FROM:
            per_sweep += len(read_text("/proc/locks"))
        return sum(round(r / per_sweep) for r in reads.values())

    def log_in(self):
        """Every session logged in, paced; the callers are the base's last users."""
        args, terminals = self.args, self.terminals
        names = [caller_name(args.users - args.sessions + i) for i in range(args.sessions)]
        reaped_before = resource.getrusage(resource.RUSAGE_CHILDREN)
        first = time.monotonic()
        callers = []
        for i, name in enumerate(names):
            if args.login_rate > 0:
                terminals.pump(max(0.0, first + i / args.login_rate - time.monotonic()))
            caller = Caller([self.nodehost, "login", self.system, "--user", name, "--charset", "cp437"],
                            self.accounting)
            caller.name = name
            terminals.add(caller)
            callers.append(caller)

        def all_in():
            return all(c.menu_at is not None or c.refused is not None or c.proc.poll() is not None for c in callers)

        terminals.pump(args.login_limit, all_in)
        self.at_menu = [c for c in callers if c.menu_at is not None and c.proc.poll() is None]
        failed = [c for c in callers if c not in self.at_menu]
        # Every session's CPU since it started, its nodehost processes' and
        # its modules'. With neither cgroups nor exit records, sessions that
        # ended early count through our own children's usage (modules and
        # all, as nodehost's).
        self.accounting.drain()
        counted_ended = self.accounting.exits is not None or self.accounting.groups is not None
        readings = [self.accounting.reading(c, process_tree(c.proc.pid))
                    for c in (callers if counted_ended else self.at_menu)]
        own_ns = sum(r.nodehost for r in readings)
        modules_ns = sum(r.modules for r in readings)
        runs = {}
        for r in readings:
            for comm, (_, count) in r.ended.by_comm.items():
                if comm != "nodehost":
                    runs[comm] = runs.get(comm, 0) + count
        ended_ns = 0
        if not counted_ended:
            reaped_after = resource.getrusage(resource.RUSAGE_CHILDREN)
            ended_ns = int(((reaped_after.ru_utime + reaped_after.ru_stime) -
                            (reaped_before.ru_utime + reaped_before.ru_stime)) * 1e9)
        times = sorted(c.menu_at - c.started for c in self.at_menu)
        for c in failed[:5]:
            self.notes.append("a login that did not reach the menu: %r" % (c.refused or c.seen[-160:]))
        return {
            "ok": len(self.at_menu), "failed": len(failed),
            "span": max((c.menu_at for c in self.at_menu), default=first) - first,
            "own_s": (own_ns + ended_ns) / 1e9, "modules_s": modules_ns / 1e9, "runs": runs,
            "p50": median(times), "max": times[-1] if times else float("nan"),
        }

    def idle(self):
        """The sessions left alone at the menu; who swept most meanwhile."""
        self.terminals.pump(self.args.settle)
        self.trees = {c: process_tree(c.proc.pid) for c in self.at_menu}
        names = node_names(self.system, self.args.nodes)
        self.node_of = {c: names.get(c.name) for c in self.at_menu}
        before = self.snapshot()
        self.terminals.pump(self.args.seconds)
        after = self.snapshot()
        seconds, cpu, wakes, reads = after.minus(before)
        mark_times = [t for t in (self.marks.times if self.marks else []) if before.at <= t < after.at]
        table_reads = self.sweeps_in(reads)
        if len(mark_times) >= 2:
            sweep_rate = (len(mark_times) - 1) / (mark_times[-1] - mark_times[0])
        else:
            sweep_rate = table_reads / seconds
        self.sweeper = max(self.at_menu, key=lambda c: reads.get(c, 0))
        self.idle_figures = (seconds, cpu, wakes, sweep_rate)
        self.idle_per = {c: (after.per[c][0] - before.per[c][0], after.per[c][1] - before.per[c][1])
                         for c in self.at_menu if c in after.per and c in before.per}
        modules_ns = sum(after.readings[c].modules - before.readings[c].modules for c in self.idle_per)
        ended = sum(sum(n for _, n in after.readings[c].ended.minus(before.readings[c].ended).by_comm.values())
                    for c in self.idle_per)
        return {
            "modules_ms": ms(modules_ns), "ended": ended,
            "seconds": seconds, "cores": cpu / 1e9 / seconds, "wakes": wakes / seconds / len(self.at_menu),
            "sweep_rate": sweep_rate, "marks": len(mark_times), "table_reads": table_reads,
            "threads": sum(len(threads_of(p)) for pids in self.trees.values() for p in pids),
            "inotify": sum(1 for c in self.at_menu if has_inotify(c.proc.pid)),
            "pss": median_pss([c.proc.pid for c in self.at_menu]),
        }

    def sweep_cost(self):
        """(cpu ns, wake-ups, how) of one sweep: a window that holds a sweep
        against a quiet window just before it, anchored to the marks so that
        with one sweep a second the quiet one holds none; the board's own
        ticks cancel out, and what is left is shared out among the window's
        extra sweeps."""
        marks, pump = self.marks, self.terminals.pump
        costs = []
        for _ in range(self.args.repeats * 2 if marks is not None else 0):
            if len(costs) >= self.args.repeats:
                break
            seen = len(marks.times)
            if not pump(3.0, lambda: len(marks.times) > seen):
                break
            pump(max(0.0, marks.times[-1] + 0.15 - time.monotonic()))
            q0 = self.snapshot()
            pump(0.25)
            q1 = self.snapshot()
            seen = len(marks.times)
            if not pump(3.0, lambda: len(marks.times) > seen):
                break
            pump(0.25)
            w1 = self.snapshot()
            qs, qcpu, qwakes, qreads = q1.minus(q0)
            ws, wcpu, wwakes, wreads = w1.minus(q1)
            scale = ws / qs
            extra = self.sweeps_in(wreads) - self.sweeps_in(qreads) * scale
            if extra >= 0.5:
                costs.append(((wcpu - qcpu * scale) / extra, (wwakes - qwakes * scale) / extra))
        if costs:
            return median([c for c, _ in costs]), median([w for _, w in costs]), "median of %d" % len(costs)
        by_sweeper = self.sweep_cost_by_sweeper()
        if by_sweeper is not None:
            return by_sweeper
        fitted = self.sweep_cost_by_windows()
        if fitted is not None:
            return fitted
        seconds, cpu, wakes, rate = self.idle_figures
        per = max(rate, 1e-9)
        return cpu / seconds / per, wakes / seconds / per, "the idle cost shared out among its sweeps"

    def sweep_cost_by_sweeper(self):
        """One sweep's cost where one session sweeps every round and leaves
        no mark: what the sweeper spent in the idle time beyond the median
        session, and the wake-ups of all beyond each session's median, per
        sweep. (Short windows cannot part one sweep from a thousand
        sessions' own rounds around it.)"""
        per = getattr(self, "idle_per", {})
        if len(per) < 3 or self.sweeper not in per:
            return None
        seconds, _, wakes, rate = self.idle_figures
        sweeps = rate * seconds
        if sweeps < 1:
            return None
        cpu_median = median([c for c, _ in per.values()])
        wakes_median = median([w for _, w in per.values()])
        extra_cpu = per[self.sweeper][0] - cpu_median
        extra_wakes = wakes - wakes_median * len(per)
        return extra_cpu / sweeps, extra_wakes / sweeps, "the sweeper beyond the median session, over the idle time"

    def sweep_cost_by_windows(self, windows=30, length=0.5):
        """One sweep's cost without its marks: short windows one after
        another, each with its cost and its sweeps (table reads), and the
        least-squares fit of cost = rate x length + per sweep x sweeps."""
        samples = []
        earlier = self.snapshot()
        for _ in range(windows):
            self.terminals.pump(length)
            later = self.snapshot()
            seconds, cpu, wakes, reads = later.minus(earlier)
            samples.append((seconds, self.sweeps_in(reads), cpu, wakes))
            earlier = later
        tt = sum(t * t for t, _, _, _ in samples)
        tk = sum(t * k for t, k, _, _ in samples)
        kk = sum(k * k for _, k, _, _ in samples)
        det = tt * kk - tk * tk
        if kk == 0 or abs(det) < 1e-9 * tt * kk:
            return None

        def per_sweep(index):
            ty = sum(sample[0] * sample[index] for sample in samples)
            ky = sum(sample[1] * sample[index] for sample in samples)
            return (tt * ky - tk * ty) / det

        return per_sweep(2), per_sweep(3), "fitted over %d windows of %g s" % (windows, length)

    def change_cost(self, trigger, sweep, concerned=None):
        """(cpu ns, wake-ups) that trigger() costs the sessions: a window
        after it minus a quiet window of the same length just before, less
        the cost of the sweeps one window held more than the other; then
        the same for the one session concerned alone (no sweeps taken off),
        and of that the part of its modules (all but its nodehost processes)
        with the names of the tasks that ended in the window."""
        q0 = self.snapshot()
        self.terminals.pump(self.args.window)
        q1 = self.snapshot()
        trigger()
        self.terminals.pump(self.args.window)
        w1 = self.snapshot()
        qs, qcpu, qwakes, qreads = q1.minus(q0)
        ws, wcpu, wwakes, wreads = w1.minus(q1)
        scale = ws / qs
        extra = self.sweeps_in(wreads) - self.sweeps_in(qreads) * scale
        own = (0.0, 0.0, 0.0, {})
        if concerned in w1.per:
            (c0, k0, _), (c1, k1, _), (c2, k2, _) = q0.per[concerned], q1.per[concerned], w1.per[concerned]
            m0, m1, m2 = (s.readings[concerned].modules for s in (q0, q1, w1))
            names = {comm: count for comm, (_, count) in
                     w1.readings[concerned].ended.minus(q1.readings[concerned].ended).by_comm.items()}
            for comm in set(w1.readings[concerned].running) - set(q1.readings[concerned].running):
                names[comm + " (still running)"] = names.get(comm + " (still running)", 0) + 1
            own = (c2 - c1 - (c1 - c0) * scale, k2 - k1 - (k1 - k0) * scale, m2 - m1 - (m1 - m0) * scale, names)
        return (wcpu - qcpu * scale - extra * sweep[0], wwakes - qwakes * scale - extra * sweep[1]) + own

    def changes(self, sweep):
        """Activity changes on other nodes and notices to one node: their
        costs, the sending tool's, and each notice's way to the screen."""
        out = {"activity": [], "notice": [], "notice_tool": [], "reach": [], "nothing": []}
        for rep in range(self.args.repeats):
            # The same windows with no change at all: what the method cannot tell from nothing.
            out["nothing"].append(self.change_cost(lambda: None, sweep))
            writer = self.at_menu[(rep * 37) % len(self.at_menu)]
            node = self.node_of.get(writer) or 1
            out["activity"].append(self.change_cost(
                lambda: write_activity(self.system, node, "Reading mail %d" % rep), sweep))
            target = self.at_menu[(rep * 53 + 11) % len(self.at_menu)]
            text = "Fleet notice %d" % rep
            target.waiting_for, target.arrived_at = text.encode(), None
            sent = {}

            def send():
                used = resource.getrusage(resource.RUSAGE_CHILDREN)
                sent["at"] = time.monotonic()
                subprocess.run([self.nodehost, "send", self.system, "--node", str(self.node_of.get(target) or 1),
                                text], check=True, stdout=subprocess.DEVNULL)
                done = resource.getrusage(resource.RUSAGE_CHILDREN)
                sent["tool_ns"] = ((done.ru_utime + done.ru_stime) - (used.ru_utime + used.ru_stime)) * 1e9

            out["notice"].append(self.change_cost(send, sweep, target))
            out["notice_tool"].append(sent["tool_ns"])
            self.terminals.pump(self.args.reach_limit, lambda: target.arrived_at is not None)
            out["reach"].append(target.arrived_at - sent["at"] if target.arrived_at is not None else float("inf"))
            target.waiting_for = None
        return out

    def dead_sessions(self):
        """Seconds from SIGKILL to a free node: the board's sweeper, then others."""
        dead = []
        victims = [self.sweeper] + [c for c in self.at_menu[len(self.at_menu) // 2:] if c is not self.sweeper]
        for victim in victims[:self.args.kills]:
            node = self.node_of.get(victim)
            if node is None or victim.proc.poll() is not None:
                continue
            killed = time.monotonic()
            os.killpg(victim.proc.pid, signal.SIGKILL)
            freed = self.terminals.pump(self.args.dead_limit, lambda: node_free(self.system, node))
            dead.append(time.monotonic() - killed if freed else float("inf"))
            victim.proc.wait()
            self.terminals.drop(victim)
            self.trees.pop(victim, None)
            self.terminals.pump(1.5)  # the others hear of the logoff
        return dead


def phase_sessions(args, nodehost, base, accounting, notes):
    """The board of real sessions: logins, idle, one change's cost, sweeps,
    key echo beside them, dead sessions last."""
    board = Board(args, nodehost, base, accounting, notes)
    try:
        result = {"login": board.log_in(), "sessions": len(board.at_menu)}
        if not board.at_menu:
            notes.append("no session reached the menu: nothing more to measure on the board")
            return result
        result["idle"] = board.idle()
        result["sweep"] = board.sweep_cost()
        result.update(board.changes(result["sweep"]))
        result["echo"] = run_key_echo(args, notes)
        result["dead"] = board.dead_sessions()
        return result
    finally:
        board.close()


def phase_viewers(args, nodehost, base, accounting, notes):
    """who_online viewers through `nodehost run`, every node occupied."""
    system = make_board(nodehost, base, "viewers", args.viewers, args.users)
    names = [caller_name(args.users - args.viewers + n) for n in range(args.viewers)]
    with open(os.path.join(system, "ONLINE.PRO"), "wb") as out:
        out.write(b"".join(online_record(name) for name in names))
    for node in range(1, args.viewers + 1):
        with open(os.path.join(system, "USERDOES.%d" % node), "w") as out:
            out.write("Reading mail")
    # 0: every node's line on screen at once, as far as the host's 500 rows go
    rows = args.rows if args.rows > 0 else min(args.viewers + 20, 500)
    terminals = Terminals(accounting)
    try:
        for node, name in enumerate(names, start=1):
            terminals.add(Caller([nodehost, "run", system, "--node", str(node), "--user", name, "--charset",
                                  "cp437", "--", "who_online", str(args.refresh)], accounting, rows=rows))
        terminals.pump(args.warm_up)
        running = sum(1 for c in terminals.callers if c.proc.poll() is None)
        trees = {c: process_tree(c.proc.pid) for c in terminals.callers}
        by_command = {}
        for c, pids in trees.items():
            for p in pids:
                by_command.setdefault(command_of(p), []).append(p)
        skip = accounting.exits is not None

        def modules_live():
            return {cmd: sum(process_counters(p, skip)[0] for p in pids)
                    for cmd, pids in by_command.items() if cmd != "nodehost"}

        before, live_before = Snapshot(trees, accounting), modules_live()
        terminals.pump(args.seconds)
        after, live_after = Snapshot(trees, accounting), modules_live()
        seconds = after.at - before.at
        total = sum(after.per[c][0] - before.per[c][0] for c in trees)
        host = sum(after.readings[c].nodehost - before.readings[c].nodehost for c in trees)
        # nodehost's processes, ended ones too; each live module as itself;
        # what is left of the modules' part is theirs that ended meanwhile.
        cores = {"nodehost": host / 1e9 / seconds}
        for cmd in live_after:
            cores[cmd] = (live_after[cmd] - live_before.get(cmd, 0)) / 1e9 / seconds
        left = total / 1e9 / seconds - sum(cores.values())
        if abs(left) >= 0.0005:
            cores["modules that ended"] = left
        pss = {cmd: median_pss(pids) for cmd, pids in by_command.items()}
        if running < args.viewers:
            notes.append("%d of %d viewers were running after the warm-up" % (running, args.viewers))
        return {"cores": total / 1e9 / seconds, "by_command": cores, "rows": rows, "running": running, "pss": pss}
    finally:
        pids = [p for c in terminals.callers for p in process_tree(c.proc.pid)]
        terminals.end_all()
        end_strays(pids)


def run_key_echo(args, notes):
    if args.no_key_echo:
        return None
    if not os.access(args.key_echo, os.X_OK):
        notes.append("key echo not measured: %s not built (cmake --preset bench)" % args.key_echo)
        return None
    try:
        out = subprocess.run([args.key_echo, "--sessions", "5", "--keys", "200"], capture_output=True, text=True,
                             timeout=300).stdout
    except subprocess.TimeoutExpired:
        notes.append("key echo: no answer within 300 s")
        return None
    for line in out.splitlines():
        if line.startswith("nodehost on the TCP socket"):
            try:
                return float(line[36:].split()[0])
            except (IndexError, ValueError):
                pass
    notes.append("key echo: no figure in its output: %r" % out[-300:])
    return None


def run_login_rush(args, nodehost, notes):
    script = os.path.join(HERE, "login_flood.py")
    if not os.path.exists(script):
        notes.append("login rush not run: bench/login_flood.py is not there")
        return None
    argv = [sys.executable, script, "--nodehost", nodehost] + shlex.split(args.rush_args)
    try:
        done = subprocess.run(argv, capture_output=True, text=True, timeout=args.rush_limit, start_new_session=True)
    except subprocess.TimeoutExpired as error:
        return "login_flood.py did not finish within %g s\n%s" % (args.rush_limit, error.stdout or "")
    return "$ %s\n%s%s" % (" ".join(shlex.quote(a) for a in argv[1:]), done.stdout,
                           "" if done.returncode == 0 else "(exit status %d) %s" % (done.returncode, done.stderr[-500:]))


def table(args, result, viewers, rush):
    rows = []
    n = result["sessions"] if result else 0
    if result:
        login = result["login"]
        rows.append(Row("%d logins at %s (sysop logins on a %d-node board)" % (
            args.sessions, "%g a second" % args.login_rate if args.login_rate > 0 else "once", args.nodes),
            "every one at the menu; at most 10 CPU-s beyond the modules",
            "%d at the menu, %d not; nodehost %.1f CPU-s (%.0f ms a login), modules %.2f CPU-s%s; %.1f logins/s; "
            "to the menu p50 %.2f s, max %.2f s" % (login["ok"], login["failed"], login["own_s"],
                                                   1000 * login["own_s"] / max(1, login["ok"] + login["failed"]),
                                                   login["modules_s"], runs_of(login["runs"]),
                            login["ok"] / login["span"] if login["span"] > 0 else float("nan"),
                            login["p50"], login["max"]),
            login["failed"] == 0 and login["own_s"] <= 10))
    if result and n:
        idle = result["idle"]
        rows.append(Row("%d sessions idle at the menu: cores in all" % n, "at most 0.05",
                        "%.4f (%d threads; %d of %d with an inotify watch; modules and helpers %.1f ms, %d ended)" % (
                            idle["cores"], idle["threads"], idle["inotify"], n,
                            round(idle["modules_ms"], 1) + 0.0, idle["ended"]),  # no "-0.0"
                        idle["cores"] <= 0.05))
        # A window of T seconds holds T or T + 1 of a session's once-a-second ticks.
        rows.append(Row("... wake-ups per second per session", "at most 1", "%.3f" % idle["wakes"],
                        idle["wakes"] <= 1.0 + 1.0 / idle["seconds"]))
        if idle["pss"] is not None:
            rows.append(Row("... memory of a session at the menu (PSS, median)", "", "%.2f MB" % idle["pss"]))
        rows.append(Row("sweeps per second, board-wide", "at most 1",
                        "%.2f (%d marks, %d table reads in %.0f s)" % (idle["sweep_rate"], idle["marks"],
                                                                      idle["table_reads"], idle["seconds"]),
                        # as with the ticks: T seconds hold T or T + 1 rounds of the sweeper
                        idle["sweep_rate"] <= 1.0 + 1.0 / idle["seconds"]))
        nothing = result["nothing"]
        noise_ms = max(abs(ms(c[0])) for c in nothing)
        noise_wakes = max(abs(c[1]) for c in nothing)
        rows.append(Row("a window with no change (the method's noise)", "",
                        "up to %.0f wake-ups, %.2f ms CPU either way (%d windows; wake-ups %s)" % (
                            noise_wakes, noise_ms, len(nothing), ", ".join("%d" % round(c[1]) for c in nothing))))
        notices = result["notice"]
        notice_runs = {}
        for c in notices:
            for comm, count in c[5].items():
                notice_runs[comm] = notice_runs.get(comm, 0) + count
        notice_own = "; its node's session %.0f wake-ups, %.2f ms, of which its modules %.2f ms%s" % (
            median([c[3] for c in notices]), median([ms(c[2]) for c in notices]), median([ms(c[4]) for c in notices]),
            runs_of(notice_runs, len(notices)))
        for what, costs, note in (("one activity change (another node's USERDOES)", result["activity"], ""),
                                  ("one notice to one node (nodehost send)", notices,
                                   "%s; the sending tool itself %.1f ms" % (notice_own,
                                                                            ms(median(result["notice_tool"]))))):
            cpu, wakes = median([c[0] for c in costs]), median([c[1] for c in costs])
            rows.append(Row(what, "wakes only whom it concerns; at most 2 ms CPU in all",
                            "%.0f wake-ups, %.2f ms CPU (median of %d; wake-ups %s)%s" % (
                                wakes, ms(cpu), len(costs), ", ".join("%d" % round(c[1]) for c in costs), note),
                            judged(ms(cpu), wakes, noise_ms, noise_wakes)))
        cpu, wakes, how = result["sweep"]
        rows.append(Row("one sweep", "wakes only whom it concerns; at most 2 ms CPU in all",
                        "%.0f wake-ups, %.2f ms CPU (%s)" % (wakes, ms(cpu), how),
                        judged(ms(cpu), wakes, noise_ms, noise_wakes)))
        dead = result["dead"]
        rows.append(Row("a SIGKILLed session's node free (the sweeper first)", "within 2 s",
                        ", ".join("%.2f s" % d if d != float("inf") else "not free after %g s" % args.dead_limit
                                  for d in dead) or "not measured",
                        bool(dead) and max(dead) <= 2.0))
        reach = result["reach"]
        rows.append(Row("a notice on an idle menu's screen, from nodehost send", "within 2 s",
                        ("median %.3f s, max %.3f s" % (median(reach), max(reach))).replace("inf s", "never")
                        if reach else "not measured",
                        bool(reach) and max(reach) <= 2.0))
        if result["echo"] is not None:
            rows.append(Row("key echo p50, nodehost on the TCP socket (board full)", "under 1 ms",
                            "%.3f ms" % result["echo"], result["echo"] < 1.0))
    if viewers:
        rows.append(Row("%d viewers (nodehost run who_online %d) on %d users, 80x%d" % (
            args.viewers, args.refresh, args.users, viewers["rows"]), "at most 0.5 cores",
            "%.3f (%s)" % (viewers["cores"], ", ".join("%s %.3f" % kv for kv in sorted(viewers["by_command"].items()))),
            viewers["cores"] <= 0.5))
        shown = ["%s %.2f MB" % (cmd, v) for cmd, v in sorted(viewers["pss"].items()) if v is not None]
        if shown:
            rows.append(Row("... memory of a viewer's processes (PSS, median)", "", ", ".join(shown)))
    if rush is not None:
        # Its own figures, as it words them; every one at the menu is the goal.
        lines = [line.strip() for line in rush.splitlines()
                 if line.startswith(("logins started", "at their menu", "start to menu", "nodehost CPU"))]
        away = re.search(r"turned away or stuck: (\d+)", rush)
        rows.append(Row("login rush (bench/login_flood.py %s)" % args.rush_args,
                        "400 within 2 s on 999 nodes: every one a node, none told \"not available\"",
                        "; ".join(lines) or "see its output below", int(away.group(1)) == 0 if away else None))
    return rows


def render(rows, header, notes, rush, markdown):
    out = [header, ""]
    if markdown:
        out += ["| figure | goal | measured | |", "|---|---|---|---|"]
        out += ["| %s | %s | %s | %s |" % (r.what, r.goal, r.measured, r.verdict()) for r in rows]
    else:
        for r in rows:
            out += ["%-4s %s" % (r.verdict(), r.what)] + (["       goal: %s" % r.goal] if r.goal else [])
            out += ["       measured: %s" % r.measured]
    if notes:
        out += [""] + ["- " + n for n in notes]
    if rush:
        out += ["", "```" if markdown else "login rush:", rush.rstrip()] + (["```"] if markdown else [])
    return "\n".join(out) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--nodes", type=int, default=999, help="the board's nodes (default 999)")
    parser.add_argument("--sessions", type=int, default=0, help="sessions logged in (default: every node)")
    parser.add_argument("--users", type=int, default=32767, help="the user base, the sysop included (default 32767)")
    parser.add_argument("--login-rate", type=float, default=10, help="logins started a second; 0 for all at once")
    parser.add_argument("--login-limit", type=float, default=300, help="longest wait for every menu (s)")
    parser.add_argument("--settle", type=float, default=5, help="quiet time after the logins (s)")
    parser.add_argument("--seconds", type=float, default=30, help="measured idle time and viewer time (s)")
    parser.add_argument("--window", type=float, default=1.0, help="window after one change (s)")
    parser.add_argument("--repeats", type=int, default=5, help="repeats of each change (median)")
    parser.add_argument("--reach-limit", type=float, default=10, help="longest wait for a notice on screen (s)")
    parser.add_argument("--kills", type=int, default=2, help="sessions SIGKILLed, the board's sweeper first")
    parser.add_argument("--dead-limit", type=float, default=60, help="longest wait for a dead session's node (s)")
    parser.add_argument("--viewers", type=int, default=250, help="who_online viewers; 0 for none")
    parser.add_argument("--refresh", type=int, default=5, help="the viewers' refresh (s)")
    parser.add_argument("--rows", type=int, default=0,
                        help="the viewers' screen height; 0 (the default) for one tall enough for every node")
    parser.add_argument("--warm-up", type=float, default=10, help="time for every viewer to start (s)")
    parser.add_argument("--no-key-echo", action="store_true", help="leave out key_echo_bench")
    parser.add_argument("--login-rush", action="store_true", help="run bench/login_flood.py too, after the rest")
    parser.add_argument("--rush-args", default="--mode rush --logins 400 --within 2 --nodes 999",
                        help="its arguments beyond --nodehost, as one string (default: %(default)s)")
    parser.add_argument("--rush-limit", type=float, default=900, help="its time limit (s)")
    parser.add_argument("--markdown", metavar="FILE", help="write the table as markdown to FILE too")
    parser.add_argument("--nodehost", default=os.path.join(HERE, "..", "build-bench", "bin", "nodehost"))
    parser.add_argument("--key-echo", default=os.path.join(HERE, "..", "build-bench", "bin", "key_echo_bench"))
    args = parser.parse_args()
    args.sessions = args.sessions or args.nodes
    if not 1 <= args.sessions <= args.nodes or args.users <= max(args.sessions, args.viewers):
        sys.exit("fleet.py: need 1 to --nodes sessions and a user base larger than the sessions and the viewers")
    nodehost = os.path.abspath(args.nodehost)
    if not os.access(nodehost, os.X_OK):
        sys.exit("fleet.py: %s: not built (cmake --preset bench && cmake --build --preset bench)" % nodehost)
    args.key_echo = os.path.abspath(args.key_echo)

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = 4 * (args.sessions + args.viewers) + 256
    if soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(wanted, soft)), hard))
    pty_room = int(read_text("/proc/sys/kernel/pty/max") or 0) - int(read_text("/proc/sys/kernel/pty/nr") or 0)
    if pty_room and pty_room < args.sessions + args.viewers + 16:
        sys.exit("fleet.py: only %d pseudo-terminals left (kernel.pty.max)" % pty_room)
    notes = []
    instances = int(read_text("/proc/sys/fs/inotify/max_user_instances") or 0)
    if instances and instances < args.sessions + 1:
        notes.append("fs.inotify.max_user_instances is %d, fewer than the %d sessions and this script" % (
            instances, args.sessions))

    def stop(signum, _frame):
        raise KeyboardInterrupt("signal %d" % signum)

    limit = int(args.sessions / (args.login_rate or 50) + args.login_limit + 6 * args.seconds + 60 * args.repeats +
                args.warm_up + 600 + (args.rush_limit if args.login_rush else 0))
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGHUP, stop)
    signal.signal(signal.SIGALRM, lambda *_: (_ for _ in ()).throw(TimeoutError("fleet.py: hard time limit")))
    signal.alarm(limit)
    become_subreaper()

    base = tempfile.mkdtemp(prefix="nodelink-fleet-")
    load_before = load_average()
    started = time.monotonic()
    result = viewers = rush = None
    accounting = Accounting()
    try:
        result = phase_sessions(args, nodehost, base, accounting, notes)
        if args.viewers > 0:
            viewers = phase_viewers(args, nodehost, base, accounting, notes)
        if args.login_rush:
            rush = run_login_rush(args, nodehost, notes)
    finally:
        signal.alarm(0)
        reap_orphans()
        accounting.close()
        shutil.rmtree(base, ignore_errors=True)
    notes[:0] = accounting.describe()

    header = ("fleet: %d nodes, %d sessions, %d users; %d cores (nproc); load average %s before, %s after; "
              "%.0f s in all; %s" % (args.nodes, args.sessions, args.users, os.cpu_count(), load_before,
                                    load_average(), time.monotonic() - started, nodehost))
    rows = table(args, result, viewers, rush)
    sys.stdout.write(render(rows, header, notes, rush, False))
    if args.markdown:
        with open(args.markdown, "w") as out:
            out.write(render(rows, header, notes, rush, True))
    return 0


if __name__ == "__main__":
    sys.exit(main())

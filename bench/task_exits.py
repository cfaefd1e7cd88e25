"""Exact CPU time of the processes and threads that end while the fleet
measures, from the kernel's taskstats (generic netlink, family "TASKSTATS").

A process that a session has already reaped (a module run and ended)
is gone from /proc; all that is left of it there is its parent's cutime and
cstime, in clock ticks of 10 ms. A listener registered for every CPU gets a
TASKSTATS_CMD_NEW message from the kernel for every task that exits on this
machine, sent from the exiting task itself before its parent can reap it,
with the task's sum_exec_runtime in nanoseconds. Needs CAP_NET_ADMIN and the
first network namespace; TaskExits.open() says why when it cannot be had.

The messages are read in the caller's own loop (fd, drain()), not in a
thread: an exit is queued on the socket before its parent learns of it, so
what drain() has read when a measurement starts is exactly every exit
before that moment, whatever the reading lagged behind.
"""

import errno
import os
import select
import socket
import struct
import subprocess
import time

# <linux/netlink.h>, <linux/genetlink.h>
NETLINK_GENERIC = 16
NLM_F_REQUEST, NLM_F_ACK = 0x1, 0x4
NLMSG_ERROR = 2
GENL_ID_CTRL = 0x10
CTRL_CMD_GETFAMILY = 3
CTRL_ATTR_FAMILY_ID, CTRL_ATTR_FAMILY_NAME = 1, 2
SO_RCVBUFFORCE = 33
NLMSG_HEADER = struct.Struct("=IHHII")  # length, type, flags, sequence, port
GENL_HEADER = struct.Struct("=BBH")  # command, version, reserved
NLA_HEADER = struct.Struct("=HH")  # length, type

# <linux/taskstats.h>
TASKSTATS_GENL_NAME = b"TASKSTATS"
TASKSTATS_CMD_GET, TASKSTATS_CMD_NEW = 1, 2
TASKSTATS_CMD_ATTR_REGISTER_CPUMASK, TASKSTATS_CMD_ATTR_DEREGISTER_CPUMASK = 3, 4
TASKSTATS_TYPE_PID, TASKSTATS_TYPE_STATS, TASKSTATS_TYPE_AGGR_PID = 1, 3, 4
# Offsets in struct taskstats; the kernel only ever appends to it.
TS_CPU_COUNT = 16  # times it was given a CPU; 0 where delay accounting is off
TS_CPU_RUN_VIRTUAL_TOTAL = 72  # se.sum_exec_runtime, ns (version 1 on)
TS_COMM, TS_COMM_LEN = 80, 32
TS_PID, TS_PPID = 128, 132  # ac_pid is the thread's id, ac_ppid its group's parent
TS_NVCSW = 272  # voluntary context switches
TS_TGID = 368  # version 12 on
TS_VERSION_TGID = 12


def netlink_attr(kind, payload):
    length = NLA_HEADER.size + len(payload)
    return NLA_HEADER.pack(length, kind) + payload + b"\0" * (-length % 4)


def attrs_of(data, at, end):
    """(type, payload) of each netlink attribute in data[at:end]."""
    while at + NLA_HEADER.size <= end:
        length, kind = NLA_HEADER.unpack_from(data, at)
        if length < NLA_HEADER.size or at + length > end:
            return
        yield kind & 0x3FFF, data[at + NLA_HEADER.size:at + length]  # without the nested/byte-order bits
        at += (length + 3) & ~3


class Exit:
    """One task that ended: its thread id, process (thread group), parent
    process, name, CPU in ns, voluntary context switches, when it was read."""
    __slots__ = ("tid", "tgid", "ppid", "comm", "cpu_ns", "wakes", "at", "counted")

    def __init__(self, stats, at):
        version = struct.unpack_from("=H", stats, 0)[0]
        self.tid, self.ppid = struct.unpack_from("=II", stats, TS_PID)
        self.tgid = (struct.unpack_from("=I", stats, TS_TGID)[0]
                     if version >= TS_VERSION_TGID and len(stats) >= TS_TGID + 4 else self.tid)
        self.comm = stats[TS_COMM:TS_COMM + TS_COMM_LEN].split(b"\0", 1)[0].decode(errors="replace")
        # cpu_run_real_total is utime + stime, sampled by the tick on a
        # kernel without full CPU-time accounting: 0 for a short task.
        # cpu_run_virtual_total is the scheduler's own sum_exec_runtime, as
        # of the last time it was brought up to date (the last tick or
        # switch): the task's last time slice is not in it.
        self.cpu_ns = struct.unpack_from("=Q", stats, TS_CPU_RUN_VIRTUAL_TOTAL)[0]
        self.counted = struct.unpack_from("=Q", stats, TS_CPU_COUNT)[0] > 0
        self.wakes = struct.unpack_from("=Q", stats, TS_NVCSW)[0] if len(stats) >= TS_NVCSW + 8 else 0
        self.at = at


class Share:
    """What the ended tasks of one session used: CPU ns, voluntary context
    switches, and by task name (cpu ns, how many)."""
    __slots__ = ("cpu_ns", "wakes", "by_comm")

    def __init__(self):
        self.cpu_ns = self.wakes = 0
        self.by_comm = {}

    def add(self, record):
        self.cpu_ns += record.cpu_ns
        self.wakes += record.wakes
        cpu, count = self.by_comm.get(record.comm, (0, 0))
        self.by_comm[record.comm] = (cpu + record.cpu_ns, count + 1)

    def copy(self):
        other = Share()
        other.cpu_ns, other.wakes, other.by_comm = self.cpu_ns, self.wakes, dict(self.by_comm)
        return other

    def minus(self, earlier):
        """What was added since earlier, a copy of this one then."""
        other = Share()
        other.cpu_ns, other.wakes = self.cpu_ns - earlier.cpu_ns, self.wakes - earlier.wakes
        for comm, (cpu, count) in self.by_comm.items():
            cpu0, count0 = earlier.by_comm.get(comm, (0, 0))
            if count != count0:
                other.by_comm[comm] = (cpu - cpu0, count - count0)
        return other

    def plus(self, other):
        total = self.copy()
        total.cpu_ns += other.cpu_ns
        total.wakes += other.wakes
        for comm, (cpu, count) in other.by_comm.items():
            cpu0, count0 = total.by_comm.get(comm, (0, 0))
            total.by_comm[comm] = (cpu0 + cpu, count0 + count)
        return total


def live_parent(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (OSError, IndexError, ValueError):
        return None


class TaskExits:
    """Every exit on the machine, each one that belongs to a claimed session
    (the session's first process or anything under it, through the parent
    chain) added to that session's Share."""

    def __init__(self, sock, family, cpus):
        self.sock, self.family, self.cpus = sock, family, cpus
        self.fd = sock.fileno()
        self.own_pid = os.getpid()
        # pid -> session key, or None for a process known not to be ours;
        # an entry goes when its process's exit is read, before the pid can
        # be given to anyone else (pid_max may be as low as 32768).
        self.owner = {}
        self.shares = {}
        self.lost = 0  # times the kernel found the socket full and dropped messages
        self.counted = 0
        self.checked = None  # the check's record: whether it had scheduler figures

    @classmethod
    def open(cls):
        """(TaskExits, None), or (None, why not) where the kernel will not
        tell this process of exits."""
        if os.path.exists("/proc/self/status"):
            with open("/proc/self/status") as f:
                for line in f:
                    if line.startswith("NSpid:") and len(line.split()) > 2:
                        return None, ("this process is in a PID namespace of its own "
                                      "(taskstats gives the first one's ids)")
        try:
            sock = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, NETLINK_GENERIC)
        except OSError as error:
            return None, "no generic netlink socket: %s" % error.strerror
        try:
            sock.bind((0, 0))
            try:  # room for a burst of exits while the fleet reads /proc or waits for a tool
                sock.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 32 << 20)
            except OSError:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 32 << 20)
            family = cls._family_id(sock)
            if family is None:
                sock.close()
                return None, ("the kernel has no TASKSTATS family here (no CONFIG_TASKSTATS, "
                              "or a network namespace other than the first)")
            with open("/sys/devices/system/cpu/possible") as f:
                cpus = f.read().strip()
            exits = cls(sock, family, cpus)
            error = exits._request(TASKSTATS_CMD_ATTR_REGISTER_CPUMASK)
            if error:
                sock.close()
                why = "it needs CAP_NET_ADMIN (run as root)" if error == errno.EPERM else os.strerror(error)
                return None, "registering for the kernel's exit records failed: " + why
            sock.setblocking(False)
            why = exits._check()
            if why:
                exits.close()
                return None, why
            return exits, None
        except OSError as error:
            sock.close()
            return None, "taskstats: %s" % (error.strerror or error)

    @staticmethod
    def _family_id(sock):
        body = GENL_HEADER.pack(CTRL_CMD_GETFAMILY, 1, 0) + netlink_attr(CTRL_ATTR_FAMILY_NAME,
                                                                         TASKSTATS_GENL_NAME + b"\0")
        sock.send(NLMSG_HEADER.pack(NLMSG_HEADER.size + len(body), GENL_ID_CTRL, NLM_F_REQUEST, 1, 0) + body)
        data = sock.recv(65536)
        length, kind = NLMSG_HEADER.unpack_from(data, 0)[:2]
        if kind != GENL_ID_CTRL:
            return None  # an NLMSG_ERROR: ENOENT where the family is not there
        for attr, payload in attrs_of(data, NLMSG_HEADER.size + GENL_HEADER.size, min(length, len(data))):
            if attr == CTRL_ATTR_FAMILY_ID:
                return struct.unpack_from("=H", payload)[0]
        return None

    def _request(self, which):
        """Registers or deregisters for every CPU's exits; the errno of the
        kernel's answer, 0 for success. Exit messages may come before it."""
        body = GENL_HEADER.pack(TASKSTATS_CMD_GET, 1, 0) + netlink_attr(which, self.cpus.encode() + b"\0")
        seq = 2 + which
        self.sock.send(NLMSG_HEADER.pack(NLMSG_HEADER.size + len(body), self.family, NLM_F_REQUEST | NLM_F_ACK,
                                         seq, 0) + body)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            if not select.select([self.fd], [], [], max(0.0, deadline - time.monotonic()))[0]:
                break
            try:
                data = self.sock.recv(1 << 16, socket.MSG_DONTWAIT)
            except BlockingIOError:
                continue
            except OSError as error:
                if error.errno == errno.ENOBUFS:
                    continue
                raise
            at = 0
            while at + NLMSG_HEADER.size <= len(data):
                length, kind, _, answer_to, _ = NLMSG_HEADER.unpack_from(data, at)
                if length < NLMSG_HEADER.size:
                    break
                if kind == NLMSG_ERROR and answer_to == seq:
                    return -struct.unpack_from("=i", data, at + NLMSG_HEADER.size)[0]
                at += (length + 3) & ~3
        return errno.ETIMEDOUT

    def _check(self):
        """None if the exit of a child of ours comes with its scheduler
        figures; else why not."""
        child = subprocess.Popen(["true"])
        child.wait()
        self.claim(child.pid, "check")
        deadline = time.monotonic() + 5
        try:
            while time.monotonic() < deadline:
                select.select([self.fd], [], [], 0.1)
                self.drain()
                if self.checked is not None:
                    return None if self.checked else ("the kernel's exit records carry no scheduler figures "
                                                      "(delay accounting off: sysctl kernel.task_delayacct=1)")
            return "no exit record came from the kernel within 5 s"
        finally:
            self.shares.pop("check", None)
            self.counted = 0
            self.checked = None

    def claim(self, pid, key):
        """pid (the first process of a session) and everything under it is key's."""
        self.owner[pid] = key
        self.shares.setdefault(key, Share())

    def share(self, key):
        """What key's ended tasks have used so far, as of the last drain()."""
        return self.shares.get(key) or Share()

    def drain(self):
        """Reads every exit the kernel has queued; call before any figure is taken."""
        now = time.monotonic()
        batch = []
        while True:
            try:
                data = self.sock.recv(1 << 16)  # one exit a datagram, well under 1 KiB
            except BlockingIOError:
                break
            except OSError as error:
                if error.errno == errno.ENOBUFS:
                    self.lost += 1
                    continue
                raise
            self._parse(data, now, batch)
        if not batch:
            return
        # The parents of processes that ended in this batch: their exits are
        # read together, the parent's often after the child's.
        parent_of = {r.tgid: r.ppid for r in batch if r.tid == r.tgid}
        for record in batch:
            key = self._owner_of(record.tgid, parent_of)
            if key == "check":
                self.checked = record.counted
            elif key is not None:
                self.shares[key].add(record)
                self.counted += 1
        for record in batch:
            if record.tid == record.tgid:
                self.owner.pop(record.tgid, None)

    def _parse(self, data, now, batch):
        at = 0
        while at + NLMSG_HEADER.size + GENL_HEADER.size <= len(data):
            length, kind = NLMSG_HEADER.unpack_from(data, at)[:2]
            if length < NLMSG_HEADER.size or at + length > len(data):
                return
            if kind == self.family and data[at + NLMSG_HEADER.size] == TASKSTATS_CMD_NEW:
                for attr, payload in attrs_of(data, at + NLMSG_HEADER.size + GENL_HEADER.size, at + length):
                    # Each thread's exit comes as an AGGR_PID of its own; the
                    # last thread of a multi-threaded process brings an
                    # AGGR_TGID too, the sum of the same threads' figures.
                    # Summing the AGGR_PIDs alone counts every thread once,
                    # and a thread that ends before its process as it ends.
                    if attr != TASKSTATS_TYPE_AGGR_PID:
                        continue
                    for inner, stats in attrs_of(payload, 0, len(payload)):
                        if inner == TASKSTATS_TYPE_STATS and len(stats) >= TS_PPID + 4:
                            batch.append(Exit(stats, now))
            at += (length + 3) & ~3

    def _owner_of(self, pid, parent_of):
        """The session key pid belongs to (up its parent chain), or None."""
        chain = []
        key = None
        for _ in range(64):
            if pid in self.owner:
                key = self.owner[pid]
                break
            if pid <= 1 or pid == self.own_pid:
                break  # init, or this script: a session's first process is claimed before that
            parent = parent_of.get(pid)
            if parent is None:
                parent = live_parent(pid)
            if parent is None:
                return None  # gone, and its exit not read yet: nothing to cache
            chain.append(pid)
            pid = parent
        for p in chain:
            self.owner[p] = key
        return key

    def close(self):
        try:
            self._request(TASKSTATS_CMD_ATTR_DEREGISTER_CPUMASK)
        except OSError:
            pass
        self.sock.close()

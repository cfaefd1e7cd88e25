"""A cgroup (v2) of its own for each session the fleet starts: its cpu.stat
usage_usec is the CPU time of every process that was ever in it, ended and
reaped or not, charged by the scheduler as it runs (the last time slice
before an exit too, which the kernel's exit records leave out). No
controller is enabled, so the groups change nothing about how the sessions
run; they only count.
"""

import os
import subprocess
import time


def cgroup2_mount():
    """Where the cgroup2 file system is mounted, or None."""
    try:
        with open("/proc/self/mountinfo") as f:
            for line in f:
                left, _, right = line.partition(" - ")
                if right.split()[:1] == ["cgroup2"]:
                    return left.split()[4]
    except OSError:
        pass
    return None


def own_cgroup():
    try:
        with open("/proc/self/cgroup") as f:
            for line in f:
                if line.startswith("0::"):
                    return line[3:].strip()
    except OSError:
        pass
    return None


def usage_ns(group):
    """The group's CPU time in ns (microseconds in the file), None if unreadable."""
    try:
        with open(os.path.join(group, "cpu.stat")) as f:
            for line in f:
                if line.startswith("usage_usec "):
                    return int(line.split()[1]) * 1000
    except (OSError, ValueError):
        pass
    return None


class CpuGroups:
    """The fleet's cgroups, one per session, under one of the script's own."""

    def __init__(self, base):
        self.base = base
        self.groups = []

    @classmethod
    def open(cls):
        """(CpuGroups, None), or (None, why not)."""
        mount, own = cgroup2_mount(), own_cgroup()
        if mount is None or own is None:
            return None, "no cgroup2 file system mounted"
        base = os.path.join(mount, own.lstrip("/"), "nodelink-fleet-%d" % os.getpid())
        try:
            os.mkdir(base)
        except OSError as error:
            return None, "cannot create a cgroup under %s: %s" % (os.path.dirname(base), error.strerror)
        groups = cls(base)
        probe = groups.new("probe")
        if probe is None or usage_ns(probe) is None:
            groups.close()
            return None, "the cgroups under %s give no cpu.stat" % os.path.dirname(base)
        try:
            subprocess.run(["true"], check=True, preexec_fn=lambda: cls.join(probe))
        except (OSError, subprocess.SubprocessError) as error:
            groups.close()
            return None, "a process cannot be moved into a cgroup under %s: %s" % (os.path.dirname(base), error)
        return groups, None

    def new(self, name):
        """A new, empty group; None if it cannot be made."""
        path = os.path.join(self.base, name)
        try:
            os.mkdir(path)
        except OSError:
            return None
        self.groups.append(path)
        return path

    @staticmethod
    def join(group):
        """In a child before exec (preexec_fn): moves it into group."""
        with open(os.path.join(group, "cgroup.procs"), "w") as f:
            f.write("0")

    def close(self, wait=10.0):
        """Removes every group, waiting a little for the last processes to go
        (a group with a process in it cannot be removed)."""
        deadline = time.monotonic() + wait
        for path in self.groups + [self.base]:
            while True:
                try:
                    os.rmdir(path)
                    break
                except FileNotFoundError:
                    break
                except OSError:
                    if time.monotonic() > deadline:
                        break
                    time.sleep(0.05)
        self.groups = []

#!/bin/bash
# One board on two "machines" sharing its system directory on GlusterFS:
# glusterd and one volume in a network namespace of its own, on loopback;
# each machine a mount namespace with its own FUSE mount of the volume and
# a pid namespace of its own. Real nodehost login sessions on both
# (board_on_two_machines.py). Everything is made under a scratch directory
# and goes with the namespaces when the test ends, however it ends.
#
# Usage: gluster.sh NODEHOST. Exit status 0 passed, 1 failed, 77 skipped
# (with the reason): not root, no FUSE, no namespaces, no GlusterFS
# (apt-get install glusterfs-server glusterfs-client).
set -u
here=$(cd "$(dirname "$0")" && pwd)
nodehost=$(realpath "${1:?usage: gluster.sh NODEHOST}")
skip() { echo "skipped: $*"; exit 77; }

if [ "${NODELINK_GLUSTER_INSIDE:-}" != 1 ]; then
  [ "$(id -u)" = 0 ] || skip "needs root for namespaces and FUSE mounts"
  command -v glusterd >/dev/null && command -v glusterfs >/dev/null && command -v gluster >/dev/null ||
    skip "GlusterFS is not installed (apt-get install glusterfs-server glusterfs-client)"
  [ -c /dev/fuse ] || skip "no /dev/fuse"
  for tool in unshare nsenter ip python3; do command -v $tool >/dev/null || skip "no $tool"; done
  unshare --net --mount --pid --fork true 2>/dev/null || skip "namespaces are refused here"
  work=$(mktemp -d /tmp/nodelink-gluster.XXXXXX)
  # The whole test in namespaces of its own: when its first process ends,
  # every process in it (glusterd, bricks, clients, sessions) ends too.
  NODELINK_GLUSTER_INSIDE=1 NODELINK_GLUSTER_WORK=$work timeout --kill-after=10 600 \
    unshare --net --mount --pid --fork --kill-child --mount-proc --propagation private "$0" "$nodehost"
  status=$?
  # The brick and the mount points: the mounts went with the namespace.
  rm -rf "$work"
  [ $status = 124 ] && echo "FAILED: timed out"
  exit $status
fi

set -e
w=$NODELINK_GLUSTER_WORK
mkdir -p "$w/glusterd" "$w/log" "$w/run" "$w/brick" "$w/board"
# glusterd's own state, kept in the scratch directory: the host's stays as it is.
cp -a /var/lib/glusterd/. "$w/glusterd/"
mount --bind "$w/glusterd" /var/lib/glusterd
mkdir -p /var/log/glusterfs /run/gluster
mount --bind "$w/log" /var/log/glusterfs
mount --bind "$w/run" /run/gluster
ip link set lo up
# glusterd refuses 127.0.0.1 for a brick; another address on loopback serves.
ip addr add 10.77.0.1/32 dev lo
host=10.77.0.1
glusterd -p "$w/glusterd.pid"
ready=0
for _ in $(seq 100); do
  if gluster --mode=script volume list >/dev/null 2>&1; then ready=1; break; fi
  sleep 0.2
done
[ $ready = 1 ] || { echo "FAILED: glusterd did not answer"; exit 1; }
g() { timeout 60 gluster --mode=script "$@" >/dev/null; }
g volume create board "$host:$w/brick" force
# What makes a lock make reads current: no caching on the volume...
g volume set board group db-workload
g volume set board performance.open-behind off
g volume set board performance.flush-behind off
g volume start board
echo "volume: group db-workload, performance.open-behind off, performance.flush-behind off"

# ... nor in the clients. Each machine mounts the volume at the same path in
# a mount namespace and pid namespace of its own, then waits to be killed.
mount_opts="--entry-timeout=0 --attribute-timeout=0 --negative-timeout=0 --fopen-keep-cache=false"
echo "mounts: $mount_opts"
machine() {
  unshare --mount --pid --fork --kill-child --mount-proc --propagation private bash -c \
    "glusterfs --volfile-server=$host --volfile-id=board $mount_opts '$w/board' && \
     for i in \$(seq 100); do mountpoint -q '$w/board' && break; sleep 0.1; done && exec sleep infinity" \
    >>"$w/machines.log" 2>&1 &
  echo $!
}
pid_a=$(machine)
pid_b=$(machine)
# The machines' first processes, as nsenter needs them: the children of unshare.
first() {
  for _ in $(seq 100); do
    local child
    child=$(cat /proc/$1/task/$1/children 2>/dev/null | awk '{print $1}')
    if [ -n "$child" ] && nsenter -t "$child" -m mountpoint -q "$w/board" 2>/dev/null &&
       [ "$(nsenter -t "$child" -m -p readlink /proc/1/exe 2>/dev/null)" != "" ]; then
      echo "$child"; return 0
    fi
    sleep 0.1
  done
  return 1
}
a=$(first $pid_a) || { echo "FAILED: machine A did not mount the volume"; exit 1; }
b=$(first $pid_b) || { echo "FAILED: machine B did not mount the volume"; exit 1; }
set +e
echo "set up in ${SECONDS} s"
python3 "$here/board_on_two_machines.py" "$nodehost" "$w/board/bbs" "$a" "$b"
status=$?
nsenter -t "$a" -m umount "$w/board" 2>/dev/null
g volume stop board
echo "done in ${SECONDS} s"
exit $status

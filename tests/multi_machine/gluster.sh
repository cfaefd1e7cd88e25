#!/bin/bash
# One board on several "machines" sharing its system directory on
# GlusterFS: glusterd and one volume in a network namespace of its own;
# each machine a mount namespace with its own FUSE mount of the volume, a
# pid namespace and a network namespace of its own, wired to glusterd's by
# a veth pair. Real nodehost login sessions on them
# (board_on_two_machines.py): two machines share the board, one of them is
# killed; a third is cut off by a firewall rule and let back. Everything is made under a scratch directory
# and goes with the namespaces when the test ends, however it ends.
#
# Usage: gluster.sh NODEHOST. NODELINK_GLUSTER_LEASE sets the file server's
# lease in seconds (20 by default). Exit status 0 passed, 1 failed, 77 skipped
# (with the reason): not root, no FUSE, no namespaces, or GlusterFS or
# nftables missing and not to be installed with apt-get.
set -u
here=$(cd "$(dirname "$0")" && pwd)
nodehost=$(realpath "${1:?usage: gluster.sh NODEHOST}")
skip() { echo "skipped: $*"; exit 77; }

# Debian's packages for what is missing: GlusterFS's server and client, and
# nftables for the partition. Their services are not started (policy-rc.d,
# as invoke-rc.d(8) and deb-systemd-invoke honour it): this test runs its
# own glusterd in a namespace of its own.
install_missing() {
  local packages=() log
  log=$(mktemp /tmp/nodelink-gluster-apt.XXXXXX)
  command -v glusterd >/dev/null && command -v gluster >/dev/null || packages+=(glusterfs-server)
  command -v glusterfs >/dev/null || packages+=(glusterfs-client)
  command -v nft >/dev/null || packages+=(nftables)
  [ ${#packages[@]} = 0 ] && return 0
  command -v apt-get >/dev/null || skip "${packages[*]} not installed, and no apt-get to install them with"
  echo "installing ${packages[*]}"
  local policy=/usr/sbin/policy-rc.d made=0
  if [ ! -e $policy ]; then
    printf '#!/bin/sh\nexit 101\n' >$policy && chmod 755 $policy && made=1
  fi
  local status=0
  export DEBIAN_FRONTEND=noninteractive
  # An old package list is brought up to date once, when the install fails.
  apt-get install -y -q --no-install-recommends "${packages[@]}" >"$log" 2>&1 ||
    { apt-get update -q >>"$log" 2>&1 && apt-get install -y -q --no-install-recommends "${packages[@]}" >>"$log" 2>&1; } ||
    status=$?
  [ $made = 1 ] && rm -f $policy
  [ $status = 0 ] || tail -5 "$log"
  rm -f "$log"
  [ $status = 0 ] || skip "could not install ${packages[*]} (apt-get failed)"
}

if [ "${NODELINK_GLUSTER_INSIDE:-}" != 1 ]; then
  [ "$(id -u)" = 0 ] || skip "needs root for namespaces and FUSE mounts"
  [ -c /dev/fuse ] || skip "no /dev/fuse"
  command -v unshare >/dev/null || skip "no unshare"
  unshare --net --mount --pid --fork true 2>/dev/null || skip "namespaces are refused here"
  install_missing
  for tool in glusterd glusterfs gluster unshare nsenter ip nft python3; do
    command -v $tool >/dev/null || skip "no $tool"
  done
  work=$(mktemp -d /tmp/nodelink-gluster.XXXXXX)
  # The whole test in namespaces of its own: when its first process ends,
  # every process in it (glusterd, bricks, clients, sessions) ends too.
  NODELINK_GLUSTER_INSIDE=1 NODELINK_GLUSTER_WORK=$work NODELINK_GLUSTER_LEASE=${NODELINK_GLUSTER_LEASE:-20} timeout --kill-after=10 600 \
    unshare --net --mount --pid --fork --kill-child --mount-proc --propagation private "$0" "$nodehost"
  status=$?
  # The brick and the mount points: the mounts went with the namespace.
  # NODELINK_GLUSTER_KEEP=1 keeps them, and GlusterFS's logs, to be looked at.
  if [ "${NODELINK_GLUSTER_KEEP:-}" = 1 ]; then echo "kept: $work"; else rm -rf "$work"; fi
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
# How long a machine cut off keeps its locks (its lease): the brick drops a
# client's locks when it gives up on the client's connection, after the TCP
# user time-out (server.tcp-user-timeout, 42 s by default) of keepalive
# probes unanswered. The client gives up on the brick after the ping
# time-out (network.ping-timeout, 42 s by default, measured from its first
# unanswered ping, a few seconds after the cut) and fails every call from
# then on. Its time-out is kept well under the lease, so that its sessions
# know before the brick gives their nodes away; with strict locks a
# descriptor that held locks stays failed after a reconnect instead of
# being reopened without them.
lease=${NODELINK_GLUSTER_LEASE:-20}
ping=$((lease * 2 / 5))
g volume set board server.tcp-user-timeout "$lease"
g volume set board server.keepalive-time 5
g volume set board server.keepalive-interval 2
g volume set board network.ping-timeout "$ping"
g volume set board client.strict-locks on
g volume start board
echo "volume: group db-workload, performance.open-behind off, performance.flush-behind off"
echo "lease: server.tcp-user-timeout $lease, server.keepalive-time 5, server.keepalive-interval 2," \
     "network.ping-timeout $ping, client.strict-locks on"

# ... nor in the clients. Each machine mounts the volume at the same path in
# a mount, pid and network namespace of its own, then waits to be killed.
# Its network is a veth pair to glusterd's namespace, so that a firewall
# rule there can cut that one machine off the volume.
mount_opts="--entry-timeout=0 --attribute-timeout=0 --negative-timeout=0 --fopen-keep-cache=false"
echo "mounts: $mount_opts"
machine() {
  unshare --mount --pid --net --fork --kill-child --mount-proc --propagation private bash -c \
    "for i in \$(seq 100); do ip route show | grep -q default && break; sleep 0.1; done && \
     glusterfs --volfile-server=$host --volfile-id=board $mount_opts '$w/board' && \
     for i in \$(seq 100); do mountpoint -q '$w/board' && break; sleep 0.1; done && exec sleep infinity" \
    >>"$w/machines.log" 2>&1 &
  echo $!
}
# The machine's first process, as nsenter needs it: the child of unshare.
first() {
  for _ in $(seq 100); do
    local child
    child=$(cat /proc/$1/task/$1/children 2>/dev/null | awk '{print $1}')
    [ -n "$child" ] && { echo "$child"; return 0; }
    sleep 0.1
  done
  return 1
}
# Machine number n: 10.77.n.2 on its side of veth-mn, 10.77.n.1 on glusterd's.
wire() {
  ip link add "veth-m$2" type veth peer name eth0 netns "$1"
  ip addr add "10.77.$2.1/24" dev "veth-m$2"
  ip link set "veth-m$2" up
  nsenter -t "$1" -n sh -c "ip link set lo up && ip addr add 10.77.$2.2/24 dev eth0 && ip link set eth0 up &&
    ip route add default via 10.77.$2.1"
}
mounted() {
  for _ in $(seq 100); do
    nsenter -t "$1" -m mountpoint -q "$w/board" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
machines=()
for n in 1 2 3; do
  pid=$(machine)
  child=$(first "$pid") || { echo "FAILED: machine $n did not start"; exit 1; }
  wire "$child" $n
  machines+=("$child")
done
for n in 0 1 2; do
  mounted "${machines[$n]}" || { echo "FAILED: machine $((n + 1)) did not mount the volume"; cat "$w/machines.log"; exit 1; }
done
a=${machines[0]} b=${machines[1]} c=${machines[2]}
set +e
echo "set up in ${SECONDS} s"
python3 "$here/board_on_two_machines.py" "$nodehost" "$w/board/bbs" "$a" "$b" "$c" veth-m3
status=$?
nsenter -t "$a" -m umount "$w/board" 2>/dev/null
g volume stop board
echo "done in ${SECONDS} s"
exit $status

#!/usr/bin/env bash
# Installs what nodelink needs to build and test, where it is missing.
# Debian 12; runs apt-get as root, or through sudo.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libcli11-dev libtomlplusplus-dev libsodium-dev libtelnet-dev libvterm-dev
  nlohmann-json3-dev
  socat telnet tmux iproute2 ansilove strace python3
  scdoc man-db dpkg-dev file systemd
  bubblewrap
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# fail2ban's own fail2ban-regex checks the shipped filter against real log
# lines. Unpacked, not installed: installing would start a banning daemon.
fail2ban_dir=/opt/nodelink/fail2ban
need_fail2ban=0
[ -x /usr/bin/fail2ban-regex ] || [ -x "$fail2ban_dir/usr/bin/fail2ban-regex" ] || need_fail2ban=1
[ ${#missing[@]} -eq 0 ] && [ $need_fail2ban -eq 0 ] && exit 0

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "setup: need root or sudo to install: ${missing[*]} fail2ban" >&2; exit 1; }
  sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
if [ ${#missing[@]} -ne 0 ]; then
  echo "setup: installing ${missing[*]}" >&2
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
if [ $need_fail2ban -eq 1 ]; then
  echo "setup: unpacking fail2ban into $fail2ban_dir" >&2
  download=$(mktemp -d)
  trap 'rm -rf "$download"' EXIT
  chmod 777 "$download"  # apt's download user writes here
  (cd "$download" && apt-get download -qq fail2ban 2>/dev/null)
  "${sudo[@]}" mkdir -p "$fail2ban_dir"
  "${sudo[@]}" dpkg-deb -x "$download"/fail2ban_*.deb "$fail2ban_dir"
fi

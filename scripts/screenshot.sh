#!/usr/bin/env bash
# Regenerates docs/who_online.png: the who's-online screen of the demo board
# exactly as nodehost sends it to a CP437 ANSI caller, rendered by ansilove
# the way the BBS scene shows ANSI screens.
#
# The demo board is made with its simulated callers placed once (each on its
# node with its first activity), so the picture is the same on every run.
set -euo pipefail
cd "$(dirname "$0")/.."

# The build to use: build/ (the default preset), or the one named in BUILD_DIR.
command -v ansilove >/dev/null || bash scripts/setup.sh
if [ -n "${BUILD_DIR:-}" ]; then
  build=$BUILD_DIR
else
  build=build
  [ -f build/build.ninja ] || cmake --preset default >/dev/null
fi
cmake --build "$build" --target nodehost who_online >/dev/null

work=$(mktemp -d /tmp/nodelink-shot-XXXXXX)
viewer=
cleanup() {
  [ -n "$viewer" ] && kill "$viewer" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$build/bin/nodehost" demo "$work/board" --snapshot >"$work/made.txt"
caller=$(sed -n 's/^Demo caller: //p' "$work/made.txt")
[ -n "$caller" ] || { echo "screenshot: no node was left for the demo caller" >&2; exit 1; }
user=${caller% on node *}
node=${caller##* on node }

# One key once the screen is drawn (its footer has arrived) ends the viewer;
# with a refresh time of 0 it draws the screen once and waits.
mkfifo "$work/keys"
"$build/bin/nodehost" run "$work/board" --node "$node" --user "$user" --charset cp437 -- who_online 0 \
  <"$work/keys" >"$work/who_online.ans" &
viewer=$!
exec 3>"$work/keys"
for _ in $(seq 100); do
  grep -q "= quit" "$work/who_online.ans" && break
  sleep 0.1
done
grep -q "= quit" "$work/who_online.ans" || { echo "screenshot: the viewer drew no screen" >&2; exit 1; }
printf 'q' >&3
exec 3>&-
wait "$viewer"
viewer=

ansilove -o docs/who_online.png "$work/who_online.ans" >/dev/null
echo "wrote docs/who_online.png (node $node, as $user)"

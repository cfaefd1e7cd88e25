#!/bin/bash
# The whole fleet in one command: builds the bench preset (Release), then
# runs bench/fleet.py with whatever arguments are given (a full 999-node
# board by default) and keeps its table as markdown in build-bench/fleet.md.
#
#   bash bench/fleet.sh                    # the full board, as root
#   bash bench/fleet.sh --login-rush --rush-args "..."
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset bench >/dev/null
cmake --build --preset bench -j4 >/dev/null
exec python3 bench/fleet.py --markdown build-bench/fleet.md "$@"

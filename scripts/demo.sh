#!/usr/bin/env bash
# Sets everything up and starts the demo: a live system with simulated
# callers, and you logged in on a free node. Builds only what the demo runs
# (nodehost and the modules); scripts/test.sh builds the rest in the same
# build directory. Extra arguments go to `nodehost demo` (e.g. a directory
# to keep the demo system in).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target demo
exec build/bin/nodehost demo "$@"

#!/usr/bin/env bash
# Sets everything up and starts the demo: a live system with simulated
# callers, and you logged in on a free node. Extra arguments go to
# `nodehost demo` (e.g. a directory to keep the demo system in).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default
exec build/bin/nodehost demo "$@"

#!/usr/bin/env bash
# Copies the page's xterm.js files from the versions web/package-lock.json
# pins into web/vendor/xterm, after a change of version there.
set -euo pipefail
cd "$(dirname "$0")"
npm ci --no-audit --no-fund --loglevel=error
cp node_modules/@xterm/xterm/lib/xterm.js node_modules/@xterm/xterm/css/xterm.css \
   node_modules/@xterm/addon-fit/lib/addon-fit.js node_modules/@xterm/xterm/LICENSE vendor/xterm/
echo "web/vendor/xterm: refreshed; update the versions in vendor/xterm/README.md"

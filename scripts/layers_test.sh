#!/usr/bin/env bash
# layers.sh against a copy of the tree: it passes as the tree is, and fails,
# naming the file and the include, once an include goes upward or a new
# folder appears outside its table.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
copy=$(mktemp -d)
trap 'rm -rf "$copy"' EXIT
(cd "$here" && find host common who_online notify_check logoff_notice nodehost tests fuzz bench packaging scripts \
   \( -name '*.cpp' -o -name '*.h' -o -name layers.sh \) -print0 | tar -c --null -T - -f -) | tar -x -C "$copy"

fail() { echo "FAIL: $*" >&2; exit 1; }

bash "$copy/scripts/layers.sh" "$copy" >/dev/null || fail "the tree as it is does not pass"

expect_refusal() {  # file include what-the-message-must-say
  local file=$1 include=$2 says=$3 out
  cp "$copy/$file" "$copy/$file.orig"
  printf '#include "%s"\n' "$include" >>"$copy/$file"
  if out=$(bash "$copy/scripts/layers.sh" "$copy" 2>&1); then fail "$file including $include passed"; fi
  grep -qF "$file: #include \"$include\": $says" <<<"$out" || fail "no line naming $file and $include in: $out"
  mv "$copy/$file.orig" "$copy/$file"
}
# The node layer knows no caller dialogue; the host uses no module's code; a
# module knows nothing of the host; two folders never include each other.
expect_refusal nodehost/nodes/node_table.cpp nodehost/session/node_session.h "nodehost/nodes may not include nodehost/session"
expect_refusal nodehost/nodes/node_sweep.cpp logoff_notice/logoff_notice.h "nodehost/nodes may not include logoff_notice"
expect_refusal who_online/node_list.cpp nodehost/system/event_log.h "who_online may not include nodehost/system"
expect_refusal nodehost/line/caller_line.cpp nodehost/system/system_config.h "nodehost/line may not include nodehost/system"
expect_refusal host/file_io.cpp common/node_files.h "host may not include common"
# Only tests may use the test helpers.
expect_refusal nodehost/line/charset.cpp tests/support/system_dir.h "nodehost/line may not include tests/support"

mkdir "$copy/nodehost/stray"
echo '#include "nodehost/line/charset.h"' >"$copy/nodehost/stray/stray.cpp"
out=$(bash "$copy/scripts/layers.sh" "$copy" 2>&1) && fail "a folder outside the table passed"
grep -qF "nodehost/stray/stray.cpp: folder nodehost/stray is not in the layer table" <<<"$out" || fail "unnamed stray: $out"
echo "layers_test: passed"

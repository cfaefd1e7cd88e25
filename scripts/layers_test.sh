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

# Every planted fault at once, in files of their own, so that one run of the
# check must name each: file, include and the rule it breaks.
planted=(
  # The node layer knows no caller dialogue; the host uses no module's code;
  # a module knows nothing of the host; two folders never include each other.
  "nodehost/nodes/node_table.cpp|nodehost/session/node_session.h|nodehost/nodes may not include nodehost/session"
  "nodehost/nodes/node_sweep.cpp|logoff_notice/logoff_notice.h|nodehost/nodes may not include logoff_notice"
  "who_online/node_list.cpp|nodehost/system/event_log.h|who_online may not include nodehost/system"
  "nodehost/line/caller_line.cpp|nodehost/system/system_config.h|nodehost/line may not include nodehost/system"
  "host/file_io.cpp|common/node_files.h|host may not include common"
  # Only tests may use the test helpers.
  "nodehost/line/charset.cpp|tests/support/system_dir.h|nodehost/line may not include tests/support"
)
for entry in "${planted[@]}"; do
  IFS='|' read -r file include _ <<<"$entry"
  printf '#include "%s"\n' "$include" >>"$copy/$file"
done
mkdir "$copy/nodehost/stray"
echo '#include "nodehost/line/charset.h"' >"$copy/nodehost/stray/stray.cpp"

out=$(bash "$copy/scripts/layers.sh" "$copy" 2>&1) && fail "the planted includes passed"
for entry in "${planted[@]}"; do
  IFS='|' read -r file include says <<<"$entry"
  grep -qF "$file: #include \"$include\": $says" <<<"$out" || fail "no line naming $file and $include in: $out"
done
grep -qF "nodehost/stray/stray.cpp: folder nodehost/stray is not in the layer table" <<<"$out" || fail "unnamed stray: $out"
[ "$(grep -c . <<<"$out")" -eq $((${#planted[@]} + 1)) ] || fail "more refused than was planted: $out"
echo "layers_test: passed"

#!/usr/bin/env bash
# Builds the fuzz preset (clang's libFuzzer under ASan and UBSan) and runs
# every fuzz target for SECONDS each, then prints executions and coverage per
# target. Usage: scripts/fuzz.sh SECONDS [TARGET...]
#
# Targets run FUZZ_JOBS at a time (default 6), each on a copy of its seed
# corpus from fuzz/corpus/, so the tree's corpora stay as they are. Logs and
# any crashing inputs land in build-fuzz/fuzz-runs/. With FUZZ_MERGE=1 the
# new inputs that add coverage are merged back into fuzz/corpus/ (look them
# over and keep them small before committing).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-}
[[ "$seconds" =~ ^[0-9]+$ ]] || { echo "usage: scripts/fuzz.sh SECONDS [TARGET...]" >&2; exit 2; }
shift
jobs=${FUZZ_JOBS:-6}

if ! command -v clang++ >/dev/null; then
  sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "fuzz: need root or sudo to install clang" >&2; exit 1; }
    sudo=(sudo)
  fi
  echo "fuzz: installing clang" >&2
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends clang >/dev/null
fi
bash scripts/setup.sh

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "${FUZZ_BUILD_JOBS:-4}"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for dir in fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi
for target in "${targets[@]}"; do
  [ -x "build-fuzz/bin/fuzz_$target" ] || { echo "fuzz: no target $target" >&2; exit 2; }
done

runs=build-fuzz/fuzz-runs
rm -rf "$runs"
mkdir -p "$runs"

run_one() {
  local target=$1 seconds=$2 runs=$3
  local work="$runs/$target.corpus"
  mkdir -p "$work"
  cp fuzz/corpus/"$target"/* "$work"/
  local status=0
  "build-fuzz/bin/fuzz_$target" "$work" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$runs/$target-" >"$runs/$target.log" 2>&1 || status=$?
  echo "$status" >"$runs/$target.status"
  if [ "${FUZZ_MERGE:-0}" = 1 ] && [ "$status" -eq 0 ]; then
    "build-fuzz/bin/fuzz_$target" -merge=1 "fuzz/corpus/$target" "$work" >>"$runs/$target.log" 2>&1 || true
  fi
}
export -f run_one

echo "fuzz: ${#targets[@]} targets, $seconds s each, $jobs at a time" >&2
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {} "$seconds" "$runs"

failed=0
printf '%-14s %12s %8s %8s  %s\n' target executions cov ft result
for target in "${targets[@]}"; do
  log="$runs/$target.log"
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  last=$(grep -aE '^#[0-9]+' "$log" | grep -a ' cov: ' | tail -1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  result=ok
  if [ "$(cat "$runs/$target.status")" != 0 ]; then
    result="FAILED (see $log)"
    failed=1
  fi
  printf '%-14s %12s %8s %8s  %s\n' "$target" "${execs:-?}" "${cov:-?}" "${ft:-?}" "$result"
done
exit $failed

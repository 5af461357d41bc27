#!/usr/bin/env bash
# Runs one libFuzzer target on its seed corpus for a while and prints one line of what it ran; a crash fails it.
#   run.sh BINARY NAME SECONDS WORK_DIR [libFuzzer flags...]
# ZELK_FUZZ_SECONDS overrides SECONDS. The inputs found go to WORK_DIR/corpus/NAME, emptied first unless
# ZELK_FUZZ_KEEP=1 (so `make fuzz` builds on its earlier runs while the test suite starts from the seeds).
set -euo pipefail
binary=$1 name=$2 seconds=${ZELK_FUZZ_SECONDS:-$3} work=$4
shift 4
here=$(cd "$(dirname "$0")" && pwd)
seeds=$here/corpus/$name
corpus=$work/corpus/$name
artifacts=$work/artifacts/$name
log=$work/$name.log
if [ "${ZELK_FUZZ_KEEP:-0}" != 1 ]; then rm -rf "$corpus"; fi
mkdir -p "$corpus" "$artifacts"

flags=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -use_value_profile=1 -print_final_stats=1
       -artifact_prefix="$artifacts/")
if [ -f "$here/dict/$name.dict" ]; then flags+=(-dict="$here/dict/$name.dict"); fi

status=0
"$binary" "${flags[@]}" "$@" "$corpus" "$seeds" >"$log" 2>&1 || status=$?

runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
took=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -1)
last=$(grep -E '^#[0-9]+' "$log" | tail -1 || true)
cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
corp=$(sed -n 's/.* corp: \([0-9]*\).*/\1/p' <<<"$last")
if [ "$status" -eq 0 ]; then
  echo "fuzz $name: ${runs:-?} executions in ${took:-$seconds} s, coverage ${cov:-?}, corpus ${corp:-?} inputs: no finding" |
    tee "$work/$name.summary"
  exit 0
fi
echo "fuzz $name: FINDING after ${runs:-?} executions (exit $status); log $log" | tee "$work/$name.summary"
tail -n 80 "$log"
found=$(ls -t "$artifacts" 2>/dev/null | head -1 || true)
if [ -n "$found" ]; then
  echo "reproducer: $artifacts/$found"
  echo "once fixed, keep it as a regression case: cp '$artifacts/$found' '$seeds/regression-<what>'"
fi
exit 1

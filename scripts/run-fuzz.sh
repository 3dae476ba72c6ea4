#!/usr/bin/env bash
# run-fuzz.sh BUILD_DIR RUNS [SECONDS]: runs every fuzz_* target of the build for RUNS inputs
# or SECONDS (default 60) of fuzzing, whichever ends first, seeded from fuzz/corpus/<target>/
# when that folder exists, with the dictionary fuzz/<target>.dict if any. Targets run in
# parallel, MARZEL_FUZZ_JOBS at a time (default: the core count); when there are too many
# targets for MARZEL_FUZZ_BUDGET seconds (default 600) of wall time, each gets less time.
# Everything a run writes (new inputs, crash-*/slow-unit-* artefacts, logs) stays below
# BUILD_DIR/fuzz-run/. Prints the stage's wall time; exits non-zero if any target failed: it
# ended with an error (a crash, a broken oracle, a hang) or its log holds a throw site's line.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$(pwd)
dir=$(cd "$1" && pwd); runs=$2; seconds=${3:-60}
jobs=${MARZEL_FUZZ_JOBS:-$(nproc)}
budget=${MARZEL_FUZZ_BUDGET:-600}
shopt -s nullglob

targets=()
for target in "$dir"/fuzz/fuzz_*; do
  [ -f "$target" ] && [ -x "$target" ] && targets+=("$target")
done
[ ${#targets[@]} -gt 0 ] || { echo "run-fuzz: no fuzz targets in $dir/fuzz"; exit 1; }

# Rounds of $jobs targets must fit the budget: the per-target time shrinks if they would not.
rounds=$(( (${#targets[@]} + jobs - 1) / jobs ))
per_target=$(( budget / rounds ))
[ "$per_target" -lt "$seconds" ] && seconds=$per_target
[ "$seconds" -ge 1 ] || seconds=1

# The fuzz tree is built with recoverable undefined-behaviour checks, which only print; a
# report must still fail its target.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

out="$dir/fuzz-run"
rm -rf "$out"
mkdir -p "$out"
echo "-- ${#targets[@]} targets, $jobs at a time, each $runs runs or at most ${seconds}s"

# One target in its own folder below the build tree (libFuzzer also writes into the working
# folder). An input that runs over 60 s is a hang (libFuzzer keeps it as timeout-*); a hard
# time-out catches a target that hangs outside libFuzzer's own limits.
run_target() {
  local target=$1 name work seeds=() dict=() status=0
  name=$(basename "$target")
  work="$out/$name"
  mkdir -p "$work/corpus" "$work/artifacts"
  [ -d "$source_dir/fuzz/corpus/$name" ] && seeds=("$source_dir/fuzz/corpus/$name")
  [ -f "$source_dir/fuzz/$name.dict" ] && dict=("-dict=$source_dir/fuzz/$name.dict")
  (cd "$work" && timeout --kill-after=10 $((seconds + 120)) "$target" "${dict[@]}" -runs="$runs" \
      -max_total_time="$seconds" -timeout=60 -max_len=65536 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$work/artifacts/" corpus "${seeds[@]}") >"$work/log" 2>&1 || status=$?
  local executed rate
  executed=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$work/log" | tail -n 1)
  # libFuzzer divides by whole seconds: a run shorter than one reports 0 per second.
  local speed="${rate:-?}/s"
  [ "$rate" = 0 ] && speed="in under a second"
  # Raising writes nothing in a fuzz target: a line of a throw site or of an engine exception
  # in the log would come once per refused input (a gigabyte in minutes), so a target whose
  # log holds one fails.
  local throw_lines=' thrown at |^0x[0-9a-f]+ +Exception: ' throws log_kb why=""
  throws=$(grep -c -E "$throw_lines" "$work/log" || true)
  log_kb=$(( $(stat -c %s "$work/log") / 1024 ))
  [ "$status" -eq 0 ] || why="status $status"
  [ "${throws:-0}" -eq 0 ] || why="${why:+$why, }$throws throw lines in its log"
  if [ -z "$why" ]; then
    echo "-- $name: ok, ${executed:-?} inputs, $speed, log ${log_kb} KiB"
    rm -rf "$work/corpus" "$work/log"
    for artefact in "$work"/artifacts/*; do
      echo "-- $name: artefact $artefact"  # slow inputs do not fail the run, but are kept
    done
    return 0
  fi
  {
    echo "-- $name: FAILED ($why)"
    [ "${throws:-0}" -eq 0 ] || { echo "-- $name: the first throw lines:"; grep -m 10 -E "$throw_lines" "$work/log"; }
    tail -n 40 "$work/log"
    for artefact in "$work"/artifacts/* "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-* "$work"/slow-unit-*; do
      echo "-- $name: artefact $artefact"
    done
    echo "-- $name: full log $work/log"
  } >"$work/report"
  cat "$work/report"
  return 1
}

start=$(date +%s)
failed=0
running=0
for target in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
  run_target "$target" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
echo "== fuzz stage: ${#targets[@]} targets in $(( $(date +%s) - start ))s of wall time"
[ "$failed" -eq 0 ] || { echo "run-fuzz: some targets failed; their folders are below $out"; exit 1; }

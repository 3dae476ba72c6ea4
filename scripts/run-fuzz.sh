#!/usr/bin/env bash
# run-fuzz.sh BUILD_DIR RUNS [SECONDS]: runs every fuzz_* target for RUNS inputs or SECONDS
# (default 60) of fuzzing, whichever ends first, seeded from fuzz/corpus/<target>/ when that
# folder exists, with the dictionary fuzz/<target>.dict if any.
set -euo pipefail
dir=$1; runs=$2; seconds=${3:-60}
shopt -s nullglob
for target in "$dir"/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  work=$(mktemp -d)
  seeds=()
  [ -d "fuzz/corpus/$name" ] && seeds=("fuzz/corpus/$name")
  dict=()
  [ -f "fuzz/$name.dict" ] && dict=("-dict=fuzz/$name.dict")
  echo "-- $name ($runs runs, at most ${seconds}s)"
  "$target" "${dict[@]}" -runs="$runs" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=2048 -print_final_stats=0 "$work" "${seeds[@]}" >"$work.log" 2>&1 \
    || { tail -n 40 "$work.log"; rm -rf "$work" "$work.log"; exit 1; }
  rm -rf "$work" "$work.log"
done

#!/usr/bin/env bash
# reconfigure_check.sh SOURCE_DIR SCRATCH_DIR [cmake options...]: configures a scratch tree of
# SOURCE_DIR, then configures it again as scripts/build.sh does an existing tree at every run
# of ./run.sh and ./test.sh, and fails when that second configure rewrote a file of the tree's
# generated/ folder: each file there is an input of the compile steps that include it, so a
# rewritten one is compiled again at every run, though nothing changed.
set -euo pipefail
source_dir=$1 dir=$2
shift 2
rm -rf "$dir"
mkdir -p "$dir"
if ! cmake -S "$source_dir" -B "$dir/tree" -G Ninja "$@" >"$dir/configure.log" 2>&1; then
  tail -20 "$dir/configure.log"
  echo "FAILED: the first configure (log: $dir/configure.log)"
  exit 1
fi
[ -d "$dir/tree/generated" ] || { echo "FAILED: the configure made no generated/ folder"; exit 1; }
# A file rewritten within the same second as the stamp would look unchanged to -newer.
sleep 1.1
touch "$dir/stamp"
sleep 1.1
if ! cmake "$dir/tree" "$@" >"$dir/reconfigure.log" 2>&1; then
  tail -20 "$dir/reconfigure.log"
  echo "FAILED: the second configure (log: $dir/reconfigure.log)"
  exit 1
fi
rewritten=$(find "$dir/tree/generated" -type f -newer "$dir/stamp")
if [ -n "$rewritten" ]; then
  echo "FAILED: configuring the tree again rewrote, unchanged or not:"
  echo "$rewritten"
  exit 1
fi
echo "configuring the tree again rewrote none of its $(find "$dir/tree/generated" -type f | wc -l) generated files"
rm -rf "$dir/tree"

#!/usr/bin/env bash
# run-gui-tests.sh BUILD_DIR: runs the GUI tests (ctest label gui) of a build tree on a
# virtual display (Xvfb) with the twm window manager, which the framework's windows need:
# first through ctest, then each GUI test program whole in shuffled order.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# A display that twm cannot open is no fault of the tests (seen with other runs of xvfb-run on
# the machine at the same time: the display xvfb-run -a chose was gone, or another's, when twm
# started): exit status 75 inside, and the run starts again on a new display, three times at most.
lost_display=75
if [ "${1:-}" != "--inside" ]; then
  dir=$(cd "$1" && pwd)
  # Each run writes its logs in a folder of its own, so that two runs on one tree (a developer's
  # beside the test script's) each read their own: removed when the run passes, kept when it fails.
  mkdir -p "$dir/tests/gui-runs"
  logs=$(mktemp -d "$dir/tests/gui-runs/run.XXXXXX")
  for _ in 1 2 3; do
    status=0
    xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" "$here/run-gui-tests.sh" --inside "$dir" "$logs" || status=$?
    [ "$status" -eq "$lost_display" ] || break
  done
  if [ "$status" -eq 0 ]; then
    rm -rf "$logs"
    exit 0
  fi
  [ "$status" -eq "$lost_display" ] && echo "FAILED: no virtual display that twm could open, three times (log: $logs/twm.log)"
  echo "the logs of this run: $logs"
  exit 1
fi
dir=$2
logs=$3

twm -f "$here/gui-twmrc" >"$logs/twm.log" 2>&1 &
twm_pid=$!
trap 'kill "$twm_pid" 2>/dev/null || true' EXIT
# twm has taken the display once windows of its own are on the root (it reads its configuration
# and loads its fonts first, and exits when they fail); a busy machine may take a while, so it
# is looked for again until then, for a minute at most. xdotool lists the root and its children.
twm_windows() { xdotool search --maxdepth 1 --name '' 2>/dev/null | wc -l; }
for _ in $(seq 600); do
  kill -0 "$twm_pid" 2>/dev/null || break
  [ "$(twm_windows)" -gt 1 ] && break
  sleep 0.1
done
if ! kill -0 "$twm_pid" 2>/dev/null; then
  cat "$logs/twm.log"
  grep -q 'unable to open display' "$logs/twm.log" && exit "$lost_display"
  echo "FAILED: the window manager twm did not start"
  exit 1
fi
if [ "$(twm_windows)" -le 1 ]; then
  echo "FAILED: the window manager twm put no window on the display within a minute (log: $logs/twm.log)"
  exit 1
fi

# One at a time: the tests share the display and its keyboard focus. A GUI test skips only
# without a display, so here a skipped one is one that never ran: that fails too.
ctest --test-dir "$dir" -L gui --output-on-failure -j1 | tee "$logs/gui-ctest.log"
if grep -q '(Skipped)' "$logs/gui-ctest.log"; then
  grep '(Skipped)' "$logs/gui-ctest.log"
  echo "FAILED: GUI tests were skipped on the virtual display (log: $logs/gui-ctest.log)"
  exit 1
fi

for program in "$dir"/tests/test_instance_gui; do
  [ -x "$program" ] || continue
  name=${program##*/}
  if ! (cd "$dir/tests" && MARZEL_TEST_AREA=${name#test_} "./$name" --gtest_shuffle >"$logs/$name.whole.log" 2>&1); then
    grep -E '^\[  FAILED  \]|Failure' "$logs/$name.whole.log" | head -40
    echo "FAILED: $name run whole with --gtest_shuffle (log: $logs/$name.whole.log)"
    exit 1
  fi
  if grep -q '^\[  SKIPPED \]' "$logs/$name.whole.log"; then
    grep '^\[  SKIPPED \]' "$logs/$name.whole.log" | head -40
    echo "FAILED: $name skipped tests on the virtual display (log: $logs/$name.whole.log)"
    exit 1
  fi
done

#!/usr/bin/env bash
# gui_runs_check.sh SOURCE_DIR SCRATCH_DIR: two runs of scripts/run-gui-tests.sh on one build
# tree at the same time, each on its own virtual display, must each report from their own logs.
# The tree is a stand-in: one ctest test labelled gui, named after the run, and a
# test_instance_gui program that fails in run A and passes in run B, the two programs side by
# side (each waits until the other has started). Run A must name its own failure and keep each
# of its logs (twm's, ctest's and the program's) with its own results; run B must pass.
set -euo pipefail
source_dir=$1 dir=$2
rm -rf "$dir"
mkdir -p "$dir/tree/tests" "$dir/meet"
cat >"$dir/tree/CTestTestfile.cmake" <<'EOF'
add_test(StandInGuiOfRun$ENV{GUI_RUNS_CHECK_RUN} "/bin/sh" "-c" "echo the gui test of a run")
set_tests_properties(StandInGuiOfRun$ENV{GUI_RUNS_CHECK_RUN} PROPERTIES LABELS gui)
EOF
cat >"$dir/tree/tests/test_instance_gui" <<'EOF'
#!/usr/bin/env bash
# Stands in for the GUI test program: meets the other run's, then writes its results.
meet=$GUI_RUNS_CHECK_MEET run=$GUI_RUNS_CHECK_RUN other=$GUI_RUNS_CHECK_OTHER
# Waits for a mark, two minutes at most (a run whose twm came up late); a wait that ends
# without it is written down, and fails the check.
await() {
  for _ in $(seq 1200); do [ -e "$meet/$1" ] && return 0; sleep 0.1; done
  echo "run $run waited in vain for $1" | tee -a "$meet/missed"
}
touch "$meet/$run.started"
await "$other.started"
if [ "$run" = A ]; then
  echo "[  FAILED  ] StandIn.RunA"
  touch "$meet/A.written"
  await B.written
  exit 1
fi
await A.written
echo "[       OK ] StandIn.RunB, a line longer than the other run's failure"
touch "$meet/B.written"
EOF
chmod +x "$dir/tree/tests/test_instance_gui"

run() {
  GUI_RUNS_CHECK_MEET=$dir/meet GUI_RUNS_CHECK_RUN=$1 GUI_RUNS_CHECK_OTHER=$2 \
    "$source_dir/scripts/run-gui-tests.sh" "$dir/tree" >"$dir/run-$1.log" 2>&1
}
status_a=0 status_b=0
run A B &
pid_a=$!
run B A &
pid_b=$!
wait "$pid_a" || status_a=$?
wait "$pid_b" || status_b=$?

failed=0
fail() { echo "FAILED: $*"; failed=1; }
if [ -e "$dir/meet/missed" ] || ! [ -e "$dir/meet/A.written" ] || ! [ -e "$dir/meet/B.written" ]; then
  fail "the two runs' programs did not meet: $(cat "$dir/meet/missed" 2>/dev/null)"
fi
[ "$status_a" -ne 0 ] || fail "run A passed, though its program failed"
[ "$status_b" -eq 0 ] || fail "run B failed with exit status $status_b"
grep -q '^\[  FAILED  \] StandIn.RunA' "$dir/run-A.log" || fail "run A does not name its own failure"
grep -q 'RunB' "$dir/run-A.log" && fail "run A reports run B's results"
kept=$(sed -n 's/^FAILED: test_instance_gui run whole with --gtest_shuffle (log: \(.*\))$/\1/p' "$dir/run-A.log")
[ -n "$kept" ] && grep -q 'StandIn.RunA' "$kept" || fail "run A's log was not kept with its own results"
# Each of run A's logs is in the folder the run names as its own, with none of run B's results.
logs=$(sed -n 's/^the logs of this run: //p' "$dir/run-A.log")
for log in twm.log gui-ctest.log test_instance_gui.whole.log; do
  if [ -z "$logs" ] || ! [ -f "$logs/$log" ]; then
    fail "run A's $log is not in its own folder of logs (${logs:-none named})"
  elif grep -q 'RunB' "$logs/$log"; then
    fail "run A's $log holds run B's results"
  fi
done
[ -n "$logs" ] && grep -q 'StandInGuiOfRunA' "$logs/gui-ctest.log" 2>/dev/null ||
  fail "run A's gui-ctest.log does not hold its own ctest run"
if [ "$failed" -ne 0 ]; then
  for r in A B; do echo "--- run $r:"; cat "$dir/run-$r.log"; done
  exit 1
fi
rm -rf "$dir"
echo "two runs on one tree each kept their own logs"

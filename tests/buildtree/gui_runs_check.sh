#!/usr/bin/env bash
# gui_runs_check.sh SOURCE_DIR SCRATCH_DIR: two runs of scripts/run-gui-tests.sh on one build
# tree at the same time, each on its own virtual display, must each report from their own logs.
# The tree is a stand-in: one ctest test labelled gui and a test_instance_gui program that
# fails in run A and passes in run B, the two programs side by side (each waits until the
# other has started). Run A must name its own failure and keep its log; run B must pass.
set -euo pipefail
source_dir=$1 dir=$2
rm -rf "$dir"
mkdir -p "$dir/tree/tests" "$dir/meet"
cat >"$dir/tree/CTestTestfile.cmake" <<'EOF'
add_test(StandInGui "/bin/sh" "-c" "echo the gui test of run $GUI_RUNS_CHECK_RUN")
set_tests_properties(StandInGui PROPERTIES LABELS gui)
EOF
cat >"$dir/tree/tests/test_instance_gui" <<'EOF'
#!/usr/bin/env bash
# Stands in for the GUI test program: meets the other run's, then writes its results.
meet=$GUI_RUNS_CHECK_MEET run=$GUI_RUNS_CHECK_RUN other=$GUI_RUNS_CHECK_OTHER
touch "$meet/$run.started"
# Waits on the other program's mark, for two minutes at most (a run whose twm came up late).
for _ in $(seq 1200); do [ -e "$meet/$other.started" ] && break; sleep 0.1; done
[ -e "$meet/$other.started" ] || echo "the other run's program never started"
if [ "$run" = A ]; then
  echo "[  FAILED  ] StandIn.RunA"
  touch "$meet/A.written"
  for _ in $(seq 1200); do [ -e "$meet/B.written" ] && break; sleep 0.1; done
  exit 1
fi
for _ in $(seq 1200); do [ -e "$meet/A.written" ] && break; sleep 0.1; done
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
[ -e "$dir/meet/A.written" ] && [ -e "$dir/meet/B.written" ] || fail "the two runs' programs did not meet"
[ "$status_a" -ne 0 ] || fail "run A passed, though its program failed"
[ "$status_b" -eq 0 ] || fail "run B failed with exit status $status_b"
grep -q '^\[  FAILED  \] StandIn.RunA' "$dir/run-A.log" || fail "run A does not name its own failure"
grep -q 'RunB' "$dir/run-A.log" && fail "run A reports run B's results"
kept=$(sed -n 's/^FAILED: test_instance_gui run whole with --gtest_shuffle (log: \(.*\))$/\1/p' "$dir/run-A.log")
[ -n "$kept" ] && grep -q 'StandIn.RunA' "$kept" || fail "run A's log was not kept with its own results"
if [ "$failed" -ne 0 ]; then
  for r in A B; do echo "--- run $r:"; cat "$dir/run-$r.log"; done
  exit 1
fi
rm -rf "$dir"
echo "two runs on one tree each kept their own logs"

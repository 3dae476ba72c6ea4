#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite: the normal build,
# an AddressSanitizer+UBSan build, a ThreadSanitizer build of the threaded tests and,
# with clang, every fuzz target for a bounded number of inputs. The GUI tests (label gui) run
# on a virtual display with a window manager (scripts/run-gui-tests.sh); the normal build also
# checks the plug-in bundles in real hosts. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup.sh
jobs=$(nproc)

# Every tree below makes our own sources' warnings errors (with GCC 12 and Clang 14, which
# Debian 12 ships; cmake/MarzelWarnings.cmake), so that none slips in unseen, and a run after
# a failed one fails again until the warning is mended.
werror=-DMARZEL_WARNINGS_AS_ERRORS=ON

echo "== release build (the preset a user builds), with no compiler warning"
# In a tree of its own: build-release/ stays the user's. Optimised as Release is, GCC inlines
# more and warns of things that the test trees, at -O2 and below, never show.
scripts/build.sh build-release-check --preset release "$werror"

echo "== build (RelWithDebInfo)"
# The benchmarks compile in the AddressSanitizer tree, unoptimised, in under half the time.
scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMARZEL_DEBUG_LINES_ONLY=ON -DMARZEL_BUILD_BENCH=OFF "$werror"
ctest --test-dir build --output-on-failure -j"$jobs" -LE gui

echo "== each test program whole, in shuffled order (tests must not depend on each other)"
# The programs run side by side, as many at a time as there are cores; a failed one leaves
# its mark beside its log.
run_whole() {
  local name=$1
  if ! (cd build/tests && MARZEL_TEST_AREA=${name#test_} "./$name" --gtest_shuffle >"$name.whole.log" 2>&1); then
    touch "build/tests/$name.whole.failed"
  fi
}
rm -f build/tests/*.whole.failed
for program in build/tests/test_*; do
  [ -f "$program" ] && [ -x "$program" ] || continue
  name=${program##*/}
  [ "$name" = test_instance_gui ] && continue  # run by the GUI stage, on a display
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run_whole "$name" &
done
wait
for mark in build/tests/*.whole.failed; do
  [ -e "$mark" ] || continue
  name=$(basename "$mark" .whole.failed)
  grep -E '^\[  FAILED  \]|Failure' "build/tests/$name.whole.log" | head -40
  echo "FAILED: $name run whole with --gtest_shuffle (log: build/tests/$name.whole.log)"
  whole_failed=1
done
[ "${whole_failed:-0}" -eq 0 ] || exit 1

echo "== GUI tests on a virtual display"
scripts/run-gui-tests.sh build

echo "== build with AddressSanitizer + UndefinedBehaviorSanitizer"
# With clang where it is installed (the fuzz stage needs it too): its use-after-scope checks
# find more, and it compiles about a quarter faster than gcc. The tree also compiles the
# benchmarks (not run), so that none of them stops building unnoticed.
asan_compilers=()
command -v clang++-14 >/dev/null 2>&1 && asan_compilers=(CC=clang-14 CXX=clang++-14)
env "${asan_compilers[@]}" scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DMARZEL_DEBUG_LINES_ONLY=ON -DMARZEL_SANITIZE=address -DMARZEL_BUILD_BENCH=ON "$werror"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs" -LE gui
echo "== GUI tests with AddressSanitizer + UndefinedBehaviorSanitizer on a virtual display"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 scripts/run-gui-tests.sh build-asan

echo "== build with ThreadSanitizer (threaded tests)"
# The tree holds only the files with threaded tests; it must find every one the normal tree has.
scripts/build.sh build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMARZEL_DEBUG_LINES_ONLY=ON -DMARZEL_SANITIZE=thread -DMARZEL_BUILD_BENCH=OFF \
  -DMARZEL_THREADED_TESTS_ONLY=ON "$werror"
threaded_tests() { ctest --test-dir "$1" -N -R 'Stress|Concurrent' | sed -n 's/^Total Tests: //p'; }
if [ "$(threaded_tests build-tsan)" != "$(threaded_tests build)" ]; then
  echo "FAILED: the ThreadSanitizer tree has $(threaded_tests build-tsan) threaded tests, the normal tree $(threaded_tests build)"
  exit 1
fi
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build-tsan --output-on-failure -j"$jobs" -R 'Stress|Concurrent'

if command -v clang++-14 >/dev/null 2>&1; then
  echo "== fuzz targets"
  CC=clang-14 CXX=clang++-14 scripts/build.sh build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMARZEL_DEBUG_LINES_ONLY=ON \
    -DMARZEL_FUZZ=ON -DMARZEL_BUILD_TESTS=OFF -DMARZEL_BUILD_BENCH=OFF "$werror"
  scripts/run-fuzz.sh build-fuzz "${MARZEL_FUZZ_RUNS:-20000}" "${MARZEL_FUZZ_SECONDS:-60}"
fi
echo "== all tests passed"

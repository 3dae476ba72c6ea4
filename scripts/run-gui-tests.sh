#!/usr/bin/env bash
# run-gui-tests.sh BUILD_DIR: runs the build's tests labelled gui on a virtual X display
# (Xvfb, 1280x800, no TCP) with the twm window manager, which JUCE windows need. twm gets a
# small configuration that uses only the server's built-in "fixed" font (its default fonts
# are not installed on a bare Xvfb, and it would exit at once) and places windows itself.
set -euo pipefail
dir=$(cd "$1" && pwd)
for tool in xvfb-run twm; do
  command -v "$tool" >/dev/null || { echo "run-gui-tests: $tool is missing (scripts/setup.sh installs it)"; exit 1; }
done
work="$dir/gui-run"
mkdir -p "$work"
cat >"$work/twmrc" <<'TWM'
TitleFont "fixed"
ResizeFont "fixed"
MenuFont "fixed"
IconFont "fixed"
IconManagerFont "fixed"
UsePPosition "on"
RandomPlacement
TWM
xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" bash -c '
  twm -f "$1" >"$2/twm.log" 2>&1 &
  wm=$!
  sleep 0.5
  if ! kill -0 "$wm" 2>/dev/null; then
    echo "run-gui-tests: twm did not stay up:"; cat "$2/twm.log"; exit 1
  fi
  status=0
  ctest --test-dir "$3" --output-on-failure -L gui || status=$?
  kill "$wm" 2>/dev/null || true
  exit "$status"' gui "$work/twmrc" "$work" "$dir"

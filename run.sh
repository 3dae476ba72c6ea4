#!/usr/bin/env bash
# Installs what is missing, builds the render tool and what it needs, then renders a demo
# through the plug-in with it: a two-second stereo WAV made with sox goes through Halverd at its
# defaults, and the input and output levels and the latency are printed.
# The build tree is build-dev/, the development tree, apart from ./test.sh's build/: the two are
# configured with other options (full debugging information and optimised benchmarks here), and
# one tree shared by both would be rebuilt whole by each command after the other. Only the
# demo's part of it is built here; `cmake --build build-dev` builds the rest (the plug-in
# bundles, the tests and the benchmarks).
# The rendered file is left in build-dev/demo/ (demo-in.wav, demo-out.wav).
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup.sh
MARZEL_TARGETS=halverd-render scripts/build.sh build-dev -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMARZEL_DEBUG_LINES_ONLY=OFF \
  -DMARZEL_BUILD_BENCH=ON

demo=build-dev/demo
mkdir -p "$demo"
sox -n -r 48000 -c 2 -b 16 "$demo/demo-in.wav" synth 2 sine 100 sine 5000 gain -9 fade 0.05 2 0.05
echo "== rendering $demo/demo-in.wav through Halverd"
build-dev/render/halverd-render --in "$demo/demo-in.wav" --out "$demo/demo-out.wav" 2>"$demo/render.log"
echo "== written $demo/demo-out.wav (messages: $demo/render.log)"
echo "== to install the plug-ins and the render tool, build the release and install that:"
echo "   cmake --preset release && cmake --build --preset release && sudo cmake --install build-release"
echo "   (README: Installing; build-dev/ holds the render tool and what it needs: cmake --build build-dev builds the rest)"

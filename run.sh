#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the main job. Until the plug-in
# and its render tool exist, the main job is the quick test subset of the engine.
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup.sh
scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
ctest --test-dir build --output-on-failure -j"$(nproc)"

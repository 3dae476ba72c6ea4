#!/usr/bin/env bash
# build.sh DIR [cmake options...]: configures one build tree (an existing one takes the
# options given again) and builds it (MARZEL_JOBS compile jobs at once, the core count unless set):
# all of it, or only the targets MARZEL_TARGETS names (separated by spaces) and what they need.
set -euo pipefail
dir=$1; shift
# pch_defines and time_macros let the cache serve files compiled with a precompiled header.
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
# A clang precompiled header is hashed by the sum beside it, which names no clone's folder
# (scripts/pch-compile.sh).
export CCACHE_PCH_EXTSUM=${CCACHE_PCH_EXTSUM:-1}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(pwd)}
# With -g ccache also hashes the working folder; without this a clone in another folder
# (CI's) hits nothing that this one built.
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
# Four trees (normal, ASan, TSan, fuzz) do not fit ccache's default 5 GB.
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-20G}
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
elif [ $# -gt 0 ]; then
  cmake "$dir" "$@" >/dev/null  # an existing tree takes the options it is given now
fi
targets=()
for target in ${MARZEL_TARGETS:-}; do targets+=(--target "$target"); done
cmake --build "$dir" "${targets[@]}" -- -j"${MARZEL_JOBS:-$(nproc)}"

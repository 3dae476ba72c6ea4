#!/usr/bin/env bash
# pch-compile.sh SOURCE_DIR BUILD_DIR LAUNCHER COMPILER ARGS...: the compiler launcher of the
# targets that build clang's precompiled headers (cmake/MarzelPrecompiled.cmake).
#
# clang's precompiled header records the folders it was built in, so its bytes differ in every
# clone, and so would the compiler cache's key of every file compiled with it. The cache hashes
# a file named HEADER.sum instead where one lies beside the header (CCACHE_PCH_EXTSUM, set by
# build.sh). This writes one, from all that decides the header but the clone's folders: the
# compiler, its arguments and every file the header read, each with those folders named alike.
#
# The header itself is always compiled here, never taken from the cache: one from another clone
# would name that clone's files. Any other compilation goes to LAUNCHER (the cache, or "none").
set -euo pipefail
source_dir=$1 build_dir=$2 launcher=$3
shift 3

output='' depfile='' emits_header=0
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  case ${args[i]} in
    -o) output=${args[i + 1]:-} ;;
    -MF) depfile=${args[i + 1]:-} ;;
    -emit-pch) emits_header=1 ;;
  esac
done
if [ "$emits_header" -eq 0 ] || [ -z "$output" ]; then
  if [ "$launcher" != none ]; then exec "$launcher" "$@"; fi
  exec "$@"
fi

sum="$output.sum"
rm -f "$sum"  # first: a header that fails to build must not keep the last one's sum
"$@"
# Without a list of what the header read, or with a path this can't read back (a space in
# it), there is no sum, and the cache hashes the header itself: slower to share, never wrong.
[ -n "$depfile" ] && [ -f "$depfile" ] || exit 0
! grep -q '\\ ' "$depfile" || exit 0

folders() {  # the build folder first: it may lie inside the source folder
  local text=$1
  text=${text//"$build_dir"/@BUILD@}
  printf '%s\n' "${text//"$source_dir"/@SOURCE@}"
}
compiler=$(command -v "$1")
if ! {
  echo "compiler $(realpath "$compiler") $(stat -L -c '%s %Y' "$compiler")"
  for arg in "$@"; do folders "arg $arg"; done
  # The list names the output, a colon, then the files read, with line continuations.
  sed -e '1s/^[^:]*://' -e 's/\\$//' "$depfile" | tr -s ' \t' '\n\n' | sed '/^$/d' |
    while IFS= read -r file; do
      hash=$(sha256sum <"$file") || exit 1
      folders "file $file ${hash%% *}"
    done
} | sha256sum >"$sum.tmp"; then
  rm -f "$sum.tmp"  # the header stands; only the sharing is lost
  exit 0
fi
mv "$sum.tmp" "$sum"

#!/usr/bin/env bash
# compile-times.sh [-t N] BUILD_DIR...: where a build tree's time went, from its .ninja_log
# (the last record of each output, so a rebuilt file counts once). For each tree: seconds of
# compiling summed per kind (tests, JUCE's modules, engine, plug-in clients, tools, bench,
# fuzz, precompiled headers) and everything else (linking, generated sources, copies), then per target, then the N slowest files (default
# 15). Times are each job's own wall time: with several jobs at once they sum to more than
# the build's wall time, and a compiler-cache hit counts only its look-up (read a cold build).
set -euo pipefail
top=15
if [ "${1:-}" = "-t" ]; then top=$2; shift 2; fi
[ $# -gt 0 ] || { echo "usage: $0 [-t N] BUILD_DIR..." >&2; exit 2; }

for dir in "$@"; do
  log=$dir/.ninja_log
  [ -f "$log" ] || { echo "compile-times: no $log" >&2; exit 1; }
  echo "== $dir"
  awk -F'\t' -v top="$top" '
    function kind(target, output) {
      if (output ~ /\.(gch|pch)$/ || output ~ /cmake_pch\.hxx/) return "pch"
      if (target ~ /^(test_|marzel_test)/ || target == "midi_check_tool") return "tests"
      if (target ~ /^BM_|^marzel_bench/) return "bench"
      if (target ~ /juce/) return "juce"
      if (target ~ /^marzel_(platform|audio|gfx|engine)$/) return "engine"
      if (target ~ /^Halverd_/) return "plugin"
      if (target ~ /^fuzz_/) return "fuzz"
      return "tools"
    }
    /^#/ { next }
    { seconds[$4] = ($2 - $1) / 1000 }  # a later record of the same output replaces it
    END {
      for (output in seconds) {
        s = seconds[output]
        if (output !~ /\.o$/ && output !~ /\.(gch|pch)$/) {
          other += s  # linking, code generators, copies
          continue
        }
        target = output
        if (match(output, /CMakeFiles\/[^\/]+\.dir\//)) {
          target = substr(output, RSTART + 11, RLENGTH - 16)
        }
        k = kind(target, output)
        byKind[k] += s; total += s; files[k]++
        byTarget[target] += s; targetFiles[target]++
        if (s > 0) slow[output] = s
      }
      printf "%-8s %9s %6s\n", "kind", "seconds", "files"
      n = split("tests juce engine plugin tools bench fuzz pch", order, " ")
      for (i = 1; i <= n; i++) if (order[i] in byKind) printf "%-8s %9.1f %6d\n", order[i], byKind[order[i]], files[order[i]]
      printf "%-8s %9.1f\n", "compile", total
      printf "%-8s %9.1f\n", "other", other
      print ""
      printf "%-28s %9s %6s\n", "target", "seconds", "files"
      cmd = "sort -k2,2nr"
      for (t in byTarget) printf "%-28s %9.1f %6d\n", t, byTarget[t], targetFiles[t] | cmd
      close(cmd)
      print ""
      printf "slowest files\n"
      cmd = "sort -k1,1nr | head -n " top
      for (o in slow) printf "%9.1f %s\n", slow[o], o | cmd
      close(cmd)
    }' "$log"
done

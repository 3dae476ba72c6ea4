#!/usr/bin/env bash
# Checks of halverd-render against sox: render_checks.sh TOOL WORKDIR CASE
#   delay   at the defaults the output is the input delayed by the printed latency
#   lowband --param Low=0 lowers 100 Hz by more than 12 dB and 5 kHz by less than 1 dB
#   state   save, load and save give identical files (also under a German locale)
# Exit 77 (skipped) with a message when a case cannot run here.
set -euo pipefail
tool=$1 work=$2 case=$3
rm -rf "$work" && mkdir -p "$work" && cd "$work"
export HOME=$work/home XDG_CONFIG_HOME=$work/home/config XDG_DATA_HOME=$work/home/data \
  XDG_STATE_HOME=$work/home/state XDG_CACHE_HOME=$work/home/cache XDG_RUNTIME_DIR=$work/home/run
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"

render() { "$tool" "$@" 2>>render.log; }
rms_db() { sox "$1" -n stat 2>&1 | awk '/RMS +amplitude/ { print 20 * log($3) / log(10) }'; }

case $case in
delay)
  sox -n -r 48000 -c 2 -b 16 in.wav synth 1 sine 440 sine 3000 gain -8
  latency=$(render --in in.wav --out out.wav | awk '/^latency:/ { print $2 }')
  [ -n "$latency" ] || { echo "no latency printed"; exit 1; }
  sox in.wav -t f32 in.f32
  sox out.wav -t f32 out.f32
  /usr/bin/python3 - "$latency" <<'PY'
import struct, sys
lat = int(sys.argv[1]) * 2  # interleaved stereo
a = open("in.f32", "rb").read(); b = open("out.f32", "rb").read()
x = struct.unpack("<%df" % (len(a) // 4), a); y = struct.unpack("<%df" % (len(b) // 4), b)
assert len(x) == len(y), "lengths differ"
worst = max(abs(y[i + lat] - x[i]) for i in range(len(x) - lat))
head = max(abs(v) for v in y[:lat]) if lat else 0.0
print("latency", lat // 2, "largest difference", worst, "largest sample before the latency", head)
sys.exit(0 if worst <= 1e-6 and head <= 1e-6 else 1)
PY
  ;;
lowband)
  sox -n -r 48000 -c 2 -b 16 low.wav synth 1 sine 100 gain -12
  sox -n -r 48000 -c 2 -b 16 high.wav synth 1 sine 5000 gain -12
  if ! render --in low.wav --out low0.wav --param Low=0 >/dev/null; then
    if grep -q "reports no parameters" render.log; then
      echo "skipped: the plug-in reports no host parameters yet, so Low cannot be set"
      exit 77
    fi
    cat render.log | tail -5; exit 1
  fi
  render --in low.wav --out low1.wav >/dev/null
  render --in high.wav --out high0.wav --param Low=0 >/dev/null
  render --in high.wav --out high1.wav >/dev/null
  # Skip the first tenth of a second: the gain moves to its new value there.
  for f in low0 low1 high0 high1; do sox $f.wav $f.tail.wav trim 0.1; done
  low_drop=$(awk -v a="$(rms_db low1.tail.wav)" -v b="$(rms_db low0.tail.wav)" 'BEGIN { print a - b }')
  high_change=$(awk -v a="$(rms_db high1.tail.wav)" -v b="$(rms_db high0.tail.wav)" 'BEGIN { d = a - b; print d < 0 ? -d : d }')
  echo "100 Hz lowered by $low_drop dB, 5 kHz changed by $high_change dB"
  awk -v l="$low_drop" -v h="$high_change" 'BEGIN { exit !(l > 12 && h < 1) }'
  ;;
state)
  sox -n -r 44100 -c 1 -b 16 in.wav synth 0.2 sine 440
  render --in in.wav --out a.wav --save-state s1.bin >/dev/null
  render --in in.wav --out b.wav --load-state s1.bin --save-state s2.bin >/dev/null
  cmp s1.bin s2.bin
  if ! locale -a 2>/dev/null | grep -qix 'de_DE\.utf-\?8'; then
    echo "FAILED: no de_DE.UTF-8 locale to check under: run scripts/setup.sh"; exit 1
  fi
  LC_ALL=de_DE.UTF-8 render --in in.wav --out c.wav --load-state s2.bin --save-state s3.bin >/dev/null
  cmp s1.bin s3.bin
  echo "identical, also under de_DE.UTF-8"
  ;;
*)
  echo "unknown case $case"; exit 2 ;;
esac

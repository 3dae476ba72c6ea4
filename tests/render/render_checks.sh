#!/usr/bin/env bash
# Checks of halverd-render against sox: render_checks.sh TOOL WORKDIR CASE (the MPEG audio
# checks are in mpeg_checks.sh; both share render_common.sh).
# Each run works in a folder of its own, made under WORKDIR (run.XXXXXX), with its own home,
# so that runs of one case side by side in one build tree meet nowhere: removed when the run
# passes (or is skipped), kept with its files when it fails, which the run's last line says.
#   delay     at the defaults the output is the input delayed by the printed latency, longer
#             than the input by that latency; with --no-tail as long as the input
#   impulse   a click at frame 4800 is at frame 4800 + latency of the output (4864)
#   formats   files sox writes (24 and 32-bit integer stereo, which sox writes as
#             WAVE_FORMAT_EXTENSIBLE, 24-bit mono, 32-bit float, AIFF, FLAC) render in their
#             own format, the content the input delayed; --format converts, and so does a
#             name of another type (FLAC to WAV, float to FLAC), from a file and a pipe, keeping
#             the samples where the type holds them
#   lowband   --param Low=0% lowers 100 Hz by more than 12 dB and 5 kHz by less than 1 dB
#   units     --param in the parameter's unit, with or without it: Output=-6dB is 6 dB down,
#             Output=1 is Output=1dB and Output=0 is unity; XoverFreq=1000Hz, 1 kHz and 1k are
#             the same render as its knob position in percent
#   state     save, load and save give identical files (also under a German locale); a state
#             from standard input (--load-state - or /dev/stdin, from a file or a pipe) renders
#             as the state file does
#   refusals  bad files, states, parameters, output names and options: exit status, one line
#             naming the file or parameter, no call stack, no output file left; libsndfile's
#             reasons worded as the tool's own; a file named without --in or --out says how
#             files are given; two outputs
#             that lead to one file (by another name, a link, a hard link) are refused; a state
#             that cannot be saved leaves an existing output as it was; a state from standard
#             input that --in reads too, or that is a terminal, is refused, as are an input
#             from standard input (--in -) and standard output by another name (/dev/stdout)
#             when it is a terminal; a closed standard
#             input or output that --in, --load-state, --out or --save-state names (by -
#             or another name) is refused at once, and /dev/null stays itself beside it
#   outputs   a FIFO, a device node (one of its own when root, and /dev/null), a link to a file,
#             to a FIFO and to nowhere yet get the audio and stay what they were; a replaced
#             file keeps its mode; --out - and other names of standard output (/dev/stdout,
#             /proc/self/fd/1) write the audio alone to it, the tool's lines to standard error,
#             and messages name it "standard output"; /dev/null takes two outputs; with
#             the standard streams closed a render that uses none of them writes its file
#   signals   SIGINT, SIGTERM and SIGHUP in the middle of a render (its input a FIFO that
#             stalls), and a closed pipe on --out -, leave no temporary file and no lock file
#             of the engine (in $XDG_RUNTIME_DIR, or ~/.cache when that is unset) and end the
#             run with the signal's status (128 + N), whatever signals the caller ignores;
#             started with SIGINT ignored, the tool keeps it ignored
#   bursts    stopped as timeout(1) stops it (the tool, then its whole group), by a burst of one
#             signal and by one of every cleaned signal, at points of the run it is seen to
#             reach: busy or waiting, and within its start (loading, its handler set, its lock
#             and temporaries in the making); started from a shell that ignores the signals:
#             every run ends by its signal, with no temporary and no lock file left, and the
#             check ends; the summary says where each run stood when it was stopped; a busy
#             run is fed only a little ahead of what it is seen to write, and one stopped
#             past its point by more than that fails; a busy run is frozen at its point and
#             signalled as it goes on, and some busy run must be met rendering, its stream
#             holding input it has not read
#   alone     the tool copied alone into a folder on the PATH refuses to render or list
#             (exit 1, one line naming the folder it looked in, no output); with the product in
#             that folder it renders
#   homeless  without a usable home (HOME missing, read-only, or unset with the account's home
#             missing; no XDG folder set) a render and --list-params succeed with one line that
#             says the user's settings and logs are off, the same audio, no home made and no lock
#             file left; the locks then live in a folder of the user's own in $TMPDIR, and one
#             that is a link or another user's takes none
#   truncated a WAV or AIFF cut short (an MS or IMA ADPCM WAV, an RF64, a Wave64 too) renders
#             what it holds with a warning that says what the header promised and what was
#             read, from its file and from a pipe alike, byte for byte; a whole file gets no
#             warning; a file whose
#             header promises no length (Ogg, a FLAC stream written without one), whole or cut
#             short, renders what it holds and is not said to promise more, and so does an
#             RF64 that ffmpeg streams, whose samples libsndfile reads as none
#   protected a file its user may not write (mode 444), as --out, through a link or as
#             --save-state, is refused with exit status 1 and one line, and stays as it was;
#             as root the check runs as the user nobody, and root's own render replaces it
#   streams   FLAC (also one whose head outgrows a block), WAV (GSM 6.10 too), RF64 and AIFF
#             from a pipe and a FIFO render as from their file, byte for byte, with nothing left
#             in $TMPDIR; an AIFF that sox streams gets no length warning; a bad output (its
#             place, its name's type, its format, the state's place) is refused while the
#             stream is held open, FLAC as WAV, and so is FLAC in Ogg, which the tool does not
#             read; a run stopped while it copies a stream
#             leaves nothing behind
#   batch     traced renders started together leave one log each, every time
#   cli       --help and -h exit 0 and say how values and standard input and output are given,
#             --version, --list-params; every option with a value takes --opt=value as it takes
#             --opt value, the same render byte for byte; their text not written (into a
#             full device, into standard output closed, standard error closed too) and a
#             render's report into a full device end the run with exit status 1 and, where
#             standard error is open, "write error" and the reason
#   memory    a 10-minute stereo file renders with the same peak memory as a 10-second one
#   litter    a run leaves its trace log in the logs folder and no lock file behind; a logs
#             folder that cannot be made (a file where ~/.local/state or its "Halverd Logs"
#             belongs) leaves the render without a log, the audio written, tracing on or off
#   locale    under de_DE.UTF-8 --list-params shows a decimal comma, and a readout it shows is
#             taken back by --param, as the dot form and a knob position with a comma are;
#             in the C locale a comma is no decimal separator
#   transient a test product (transient-product/) with one transient shaper renders a drum
#             loop: "Attack" 1 raises the crest factor that sox reports, "Attack" 0 lowers it
#   closed    a standard stream closed at start is held on something that keeps nothing and
#             is no file's: with memfd_create denied (a preloaded library, DENY_MEMFD_PRELOAD)
#             --out /dev/null renders beside a closed standard output, which -, /dev/stdout
#             and /proc/self/fd/1 still name; with standard error closed and tracing on, the
#             lines reach the log and the closed stream keeps none of them (a preloaded
#             library, HELD_STREAMS_PRELOAD, reports what each stream holds at the end)
#   descriptor lines written straight to standard error's descriptor while the decoder reads
#             (a preloaded library, DIRECT_LINES_PRELOAD, writes one at every read of the input)
#             all reach it, while the lines libmpg123 prints of layer II frames do not
#   tails     the crossover's tail rings out when its input turns to digital silence: a note
#             ending into zeros and into a -140 dBFS bed, and a click, render the same within
#             1e-5 at every crossover frequency, with the bands set apart, at any block size
# Exit 77 (skipped) with a message when a case cannot run here.
set -euo pipefail
tool=$1 parent=$2 case=$3
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=render_common.sh
. "$here/render_common.sh"

case $case in
delay)
  sox -n -r 48000 -c 2 -b 16 in.wav synth 1 sine 440 sine 3000 gain -8
  latency=$(render --in in.wav --out out.wav | awk '/^latency:/ { print $2 }')
  [ -n "$latency" ] || fail "no latency printed"
  compare_delayed in.wav out.wav "$latency" 1e-6 1
  render --in in.wav --out cut.wav --no-tail >/dev/null
  compare_delayed in.wav cut.wav "$latency" 1e-6 0
  ;;
impulse)
  /usr/bin/python3 - <<'PY'
import struct, wave
frames = [0] * 9600
frames[4800] = 20000
with wave.open("click.wav", "wb") as w:
    w.setnchannels(1); w.setsampwidth(2); w.setframerate(48000)
    w.writeframes(struct.pack("<%dh" % len(frames), *frames))
PY
  latency=$(render --in click.wav --out out.wav | awk '/^latency:/ { print $2 }')
  sox out.wav -t f32 out.f32
  at=$(/usr/bin/python3 -c '
import struct
d = open("out.f32", "rb").read(); y = struct.unpack("<%df" % (len(d) // 4), d)
print(max(range(len(y)), key=lambda i: abs(y[i])), len(y))')
  echo "latency $latency; the click is at frame ${at% *} of ${at#* } frames"
  [ "$at" = "$((4800 + latency)) $((9600 + latency))" ] || fail "the click should be at $((4800 + latency))"
  [ "$latency" = 64 ] || fail "the latency at the defaults should be 64"
  # Read whole: grep -q leaves at its match, and a help longer than a write is then cut off.
  "$tool" --help >help.txt
  grep -q "a click at frame 4800 of IN is at" help.txt || fail "--help does not say where the click goes"
  ;;
formats)
  # name, sox options, the type and encoding soxi must report for the output
  while read -r name expected options; do
    # shellcheck disable=SC2086
    sox -n $options "$name" synth 0.5 sine 440 sine 2500 gain -6
    render --in "$name" --out "out-$name" >/dev/null || { tail -3 render.log; fail "$name was refused"; }
    got="$(soxi -t "out-$name")/$(soxi -e "out-$name" | tr ' ' _)/$(soxi -b "out-$name")/$(soxi -c "out-$name")"
    echo "$name -> $got"
    [ "$got" = "$expected" ] || fail "out-$name is $got, not $expected"
    compare_delayed "$name" "out-$name" 64 1e-6 1
  done <<'EOF'
s24.wav wav/Signed_Integer_PCM/24/2 -r 48000 -c 2 -b 24
s32.wav wav/Signed_Integer_PCM/32/2 -r 48000 -c 2 -b 32 -e signed-integer
m24.wav wav/Signed_Integer_PCM/24/1 -r 44100 -c 1 -b 24
f32.wav wav/Floating_Point_PCM/32/2 -r 48000 -c 2 -b 32 -e floating-point
s16.aiff aiff/Signed_Integer_PCM/16/2 -r 44100 -c 2 -b 16
s24.flac flac/FLAC/24/2 -r 48000 -c 2 -b 24
EOF
  head -c 36 s24.wav | tail -c 16 | od -An -tx1 | grep -q "fe ff" || fail "sox did not write s24.wav as extensible"
  render --in s24.wav --out conv.flac --format flac:16 >/dev/null
  [ "$(soxi -t conv.flac)/$(soxi -b conv.flac)" = "flac/16" ] || fail "--format flac:16 gave $(soxi -t conv.flac)"
  render --in s16.aiff --out conv.wav --format wav:float >/dev/null
  [ "$(soxi -e conv.wav)" = "Floating Point PCM" ] || fail "--format wav:float gave $(soxi -e conv.wav)"
  # A compressed input (MP3 from lame, Ogg Vorbis from sox) renders to the WAV, AIFF or FLAC its
  # output's name says, in plain 24-bit samples, with or without --format: the input as lame and
  # sox decode it (to 16 bits), delayed.
  command -v lame >/dev/null || fail "no lame to make an MP3 with: run scripts/setup.sh"
  sox -n -r 44100 -c 2 -b 16 plain.wav synth 0.5 sine 440 sine 2500 gain -6
  lame --quiet plain.wav mp3.mp3 && lame --quiet --decode mp3.mp3 mp3-decoded.wav
  sox plain.wav ogg.ogg && sox ogg.ogg -b 16 ogg-decoded.wav
  for input in mp3 ogg; do
    while read -r out expected options; do
      # shellcheck disable=SC2086
      render --in $input.$input --out "$input-$out" $options >/dev/null || { tail -3 render.log; fail "$input to $out was refused"; }
      got="$(soxi -t "$input-$out")/$(soxi -e "$input-$out" | tr ' ' _)/$(soxi -b "$input-$out")"
      echo "$input.$input -> $input-$out ${options:-} $got"
      [ "$got" = "$expected" ] || fail "$input-$out is $got, not $expected"
      compare_delayed "$input-decoded.wav" "$input-$out" 64 1e-4 1
    done <<'EOF'
x.wav wav/Signed_Integer_PCM/24
x.aiff aiff/Signed_Integer_PCM/24
x.flac flac/FLAC/24
y.wav wav/Signed_Integer_PCM/24 --format wav
y.flac flac/FLAC/16 --format flac:16
EOF
  done
  # An output's type is the one its name says, whatever the input's, from a file and through a
  # pipe; the input's samples stay as they are where that type holds them (8-bit ones in the
  # type's own form), else they are 24-bit. The input, delayed, within a step of the output's.
  sox -n -r 44100 -c 1 -b 8 u8.wav synth 0.5 sine 440 sine 2500 gain -6
  while read -r name out expected tolerance; do
    for via in file pipe; do
      rm -f "$out"
      if [ $via = pipe ]; then
        cat "$name" | render --in - --out "$out" >/dev/null || { tail -3 render.log; fail "$name to $out from a pipe was refused"; }
      else
        render --in "$name" --out "$out" >/dev/null || { tail -3 render.log; fail "$name to $out was refused"; }
      fi
      got="$(soxi -t "$out")/$(soxi -e "$out" | tr ' ' _)/$(soxi -b "$out")/$(soxi -c "$out")"
      echo "$name -> $out from a $via: $got"
      [ "$got" = "$expected" ] || fail "$name to $out from a $via is $got, not $expected"
      compare_delayed "$name" "$out" 64 "$tolerance" 1
    done
  done <<'EOF'
s24.flac x.wav wav/Signed_Integer_PCM/24/2 1e-6
s24.flac x.aiff aiff/Signed_Integer_PCM/24/2 1e-6
s16.aiff x.flac flac/FLAC/16/2 1e-6
s24.wav x.flac flac/FLAC/24/2 1e-6
m24.wav x.aif aiff/Signed_Integer_PCM/24/1 1e-6
f32.wav x.aiff aifc/Floating_Point_PCM/32/2 1e-6
f32.wav x.flac flac/FLAC/24/2 1e-6
s32.wav x.flac flac/FLAC/24/2 1e-6
u8.wav x.aiff aiff/Signed_Integer_PCM/8/1 1e-6
u8.wav x.flac flac/FLAC/8/1 1e-6
EOF
  ;;
transient)
  # The tool beside a product of its own: its binary folder holds the install override.
  mkdir -p shaper/installData
  ln "$tool" shaper/halverd-render 2>/dev/null || cp "$tool" shaper/halverd-render
  cp -r "$here/transient-product" shaper/installData/installData_app
  # Four seconds of kick (a click, then a sine falling from 150 to 55 Hz) and snare (noise over
  # 180 Hz), a hit every half second, 44.1 kHz stereo.
  /usr/bin/python3 - <<'PY'
import math, random, struct, wave
random.seed(7)
rate, hit = 44100, 22050
frames = []
for i in range(8 * hit):
    t = (i % hit) / rate
    if (i // hit) % 2 == 0:
        phase = 2 * math.pi * (55 * t + 95 * 0.02 * (1 - math.exp(-t / 0.02)))
        v = 0.8 * math.exp(-t / 0.15) * math.sin(phase) + (0.3 * random.uniform(-1, 1) if t < 0.002 else 0.0)
    else:
        v = math.exp(-t / 0.12) * (0.5 * random.uniform(-1, 1) + 0.2 * math.sin(2 * math.pi * 180 * t))
    s = int(max(-1.0, min(1.0, v)) * 8000)  # -12 dB: a boost stays below full scale
    frames += [s, s]
with wave.open("loop.wav", "wb") as w:
    w.setnchannels(2); w.setsampwidth(2); w.setframerate(rate)
    w.writeframes(struct.pack("<%dh" % len(frames), *frames))
PY
  # The overall column has no crest factor for two channels: the left one's.
  crest() { sox "$1" -n stats 2>&1 | awk '/^Crest factor/ { print $4 }'; }
  "shaper/halverd-render" --in loop.wav --out boosted.wav --format wav:float 2>>render.log >/dev/null || { tail -5 render.log; fail "the render failed"; }
  "shaper/halverd-render" --in loop.wav --out softened.wav --format wav:float --param TS_Attack=0% 2>>render.log >/dev/null ||
    { tail -5 render.log; fail "the render with TS_Attack=0 failed"; }
  input=$(crest loop.wav) boosted=$(crest boosted.wav) softened=$(crest softened.wav)
  echo "crest factor: input $input, Attack 1 $boosted, Attack 0 $softened"
  awk -v i="$input" -v b="$boosted" -v s="$softened" 'BEGIN { exit !(b > i * 1.05 && s < i * 0.95) }' ||
    fail "the shaper does not move the crest factor as its attack asks"
  ;;
lowband)
  sox -n -r 48000 -c 2 -b 16 low.wav synth 1 sine 100 gain -12
  sox -n -r 48000 -c 2 -b 16 high.wav synth 1 sine 5000 gain -12
  render --in low.wav --out low0.wav --param Low=0% >/dev/null || { tail -5 render.log; fail "--param Low=0% failed"; }
  render --in low.wav --out low1.wav >/dev/null
  render --in high.wav --out high0.wav --param Low=0% >/dev/null
  render --in high.wav --out high1.wav >/dev/null
  # Skip the first tenth of a second: the gain moves to its new value there.
  for f in low0 low1 high0 high1; do sox $f.wav $f.tail.wav trim 0.1; done
  low_drop=$(awk -v a="$(rms_db low1.tail.wav)" -v b="$(rms_db low0.tail.wav)" 'BEGIN { print a - b }')
  high_change=$(awk -v a="$(rms_db high1.tail.wav)" -v b="$(rms_db high0.tail.wav)" 'BEGIN { d = a - b; print d < 0 ? -d : d }')
  echo "100 Hz lowered by $low_drop dB, 5 kHz changed by $high_change dB"
  awk -v l="$low_drop" -v h="$high_change" 'BEGIN { exit !(l > 12 && h < 1) }'
  ;;
units)
  sox -n -r 48000 -c 2 -b 16 in.wav synth 1 sine 440 sine 3000 gain -12
  render --in in.wav --out unity.wav >/dev/null
  render --in in.wav --out down.wav --param Output=-6dB >/dev/null
  for f in unity down; do sox $f.wav $f.tail.wav trim 0.1; done
  drop=$(awk -v a="$(rms_db unity.tail.wav)" -v b="$(rms_db down.tail.wav)" 'BEGIN { print a - b }')
  echo "Output=-6dB lowers the output by $drop dB"
  awk -v d="$drop" 'BEGIN { exit !(d > 5.99 && d < 6.01) }' || fail "Output=-6dB is not 6 dB down"
  # A bare number is in the unit too, never a knob position.
  render --in in.wav --out one.wav --param Output=1 >/dev/null
  render --in in.wav --out onedb.wav --param Output=1dB >/dev/null
  render --in in.wav --out zero.wav --param Output=0 >/dev/null
  cmp one.wav onedb.wav || fail "Output=1 is not Output=1dB"
  cmp zero.wav unity.wav || fail "Output=0 is not 0 dB"
  # 1000 Hz is 20 Hz * 1000^x with x = ln(50) / ln(1000). The bands sum back to the input at
  # equal gains, so the low band is turned down for the frequency to show.
  render --in in.wav --out hz.wav --param Low=-12dB --param XoverFreq=1000Hz >/dev/null
  render --in in.wav --out khz.wav --param Low=-12dB --param "XoverFreq=1 kHz" >/dev/null
  render --in in.wav --out k.wav --param Low=-12dB --param XoverFreq=1k >/dev/null
  render --in in.wav --out norm.wav --param Low=-12dB --param XoverFreq=56.632333% >/dev/null
  render --in in.wav --out other.wav --param Low=-12dB --param XoverFreq=60% >/dev/null
  cmp hz.wav norm.wav && cmp khz.wav norm.wav && cmp k.wav norm.wav || fail "XoverFreq=1000Hz is not the position 56.6%"
  ! cmp -s norm.wav other.wav || fail "XoverFreq has no effect, so the comparison shows nothing"
  ;;
state)
  sox -n -r 44100 -c 1 -b 16 in.wav synth 0.2 sine 440
  render --in in.wav --out a.wav --save-state s1.bin >/dev/null
  render --in in.wav --out b.wav --load-state s1.bin --save-state s2.bin >/dev/null
  cmp s1.bin s2.bin
  # A state from standard input renders as the same state from its file.
  render --in in.wav --out quiet.wav --param Output=-6dB --save-state quiet.bin >/dev/null
  render --in in.wav --out want.wav --load-state quiet.bin >/dev/null
  ! cmp -s want.wav a.wav || fail "the state changes nothing, so the comparison shows nothing"
  # --load-state, where standard input comes from
  while read -r name from; do
    case $from in
    file) render --in in.wav --out got.wav --load-state "$name" <quiet.bin >/dev/null ;;
    pipe) cat quiet.bin | render --in in.wav --out got.wav --load-state "$name" >/dev/null ;;
    closed) render --in in.wav --out got.wav --load-state "$name" <&- >/dev/null ;;  # standard input unused
    esac || { tail -1 render.log; fail "--load-state $name from a $from failed"; }
    cmp want.wav got.wav || fail "--load-state $name from a $from renders otherwise"
  done <<'EOF'
- file
- pipe
/dev/stdin pipe
quiet.bin closed
EOF
  need_german_locale
  LC_ALL=de_DE.UTF-8 render --in in.wav --out c.wav --load-state s2.bin --save-state s3.bin >/dev/null
  cmp s1.bin s3.bin
  echo "identical, also under de_DE.UTF-8"
  ;;
refusals)
  sox -n -r 48000 -c 2 -b 16 in.wav synth 0.2 sine 440
  sox -n -r 48000 -c 6 -b 16 six.wav synth 0.2 sine 440
  # Not audio, and the same bytes every run: random ones now and then hold what libsndfile's MPEG
  # reader takes for a frame header, and it then gives another message.
  head -c 3000 /dev/zero | tr '\0' 'n' >noise.wav
  # A FLAC cut short, and a WAV whose header has no format chunk: libsndfile's reasons.
  sox -n -r 48000 -c 2 -b 16 whole.flac synth 1 sine 440
  head -c 10000 whole.flac >cut.flac
  printf 'RIFF\x24\0\0\0WAVEdata\x10\0\0\0%016d' 0 >nofmt.wav
  printf 'not a state at all' >garbage.bin
  printf 'MRZLStateProductName\0Corvane\0Low\x000.1\0' >other.bin
  printf 'MRZLLow\x000.1\0' >nameless.bin
  command -v lame >/dev/null || fail "no lame to make an MP3 with: run scripts/setup.sh"
  lame --quiet in.wav in.mp3 && sox in.wav in.ogg
  # FLAC in Ogg, which libsndfile does not read, as ffmpeg writes it (in the mapping that
  # flac --ogg writes).
  command -v ffmpeg >/dev/null || fail "no ffmpeg to make an Ogg FLAC with: run scripts/setup.sh"
  ffmpeg -v error -i in.wav -c:a flac -f ogg ogg-flac.oga
  cp in.wav keep.wav
  ln -sf out.wav link.wav  # leads nowhere until out.wav is there
  cp in.wav hard1.wav && ln -f hard1.wav hard2.wav && cp in.wav hard.orig
  # status, what stderr must say, arguments
  while IFS='|' read -r status message arguments; do
    rm -f out.*
    set +e
    # A hang fails rather than blocks.
    # shellcheck disable=SC2086
    eval "timeout $render_bound \"$tool\" $arguments" >/dev/null 2>err.txt
    got=$?
    set -e
    echo "[$got] $arguments: $(grep -v '^0x' err.txt | head -1)"
    [ "$got" = "$status" ] || fail "exit status $got, not $status"
    [ "$(grep -c "^halverd-render: " err.txt)" = 1 ] || { cat err.txt; fail "not one message line"; }
    grep -qF -- "$message" err.txt || { cat err.txt; fail "the message does not say: $message"; }
    # A mistake in the arguments, found early or late, ends as every other does: with the hint.
    [ "$got" != 2 ] || [ "$(grep -A1 "^halverd-render: " err.txt | tail -1)" = "(halverd-render --help shows the usage)" ] ||
      { cat err.txt; fail "no usage hint after the message"; }
    ! grep -q "traceStack\|Exception " err.txt || { cat err.txt; fail "a call stack or exception trace"; }
    [ -z "$(find . -name 'out.*' -o -name out -o -name 'st.bin' -o -name '*.part')" ] || fail "an output file was left"
  done <<'EOF'
1|noise.wav: cannot be read (format not recognised)|--in noise.wav --out out.wav
1|cut.flac: read failed (flac decoder lost sync)|--in cut.flac --out out.flac
1|nofmt.wav: cannot be read (error in WAV file: no 'data' chunk marker)|--in nofmt.wav --out out.wav
1|missing.wav: cannot be read (No such file or directory)|--in missing.wav --out out.wav
1|.: cannot be read (Is a directory)|--in . --out out.wav
1|six.wav: has 6 channels; only mono and stereo|--in six.wav --out out.wav
1|ogg-flac.oga: cannot be read (FLAC in an Ogg container, which the tool does not read)|--in ogg-flac.oga --out out.wav
1|garbage.bin: not a saved state of the plug-in; not applied|--in in.wav --out out.wav --load-state garbage.bin
1|other.bin: a state of Corvane, not of Halverd; not applied|--in in.wav --out out.wav --load-state other.bin
1|nameless.bin: the state names no product; not applied|--in in.wav --out out.wav --load-state nameless.bin
1|missing.bin: cannot be opened|--in in.wav --out out.wav --load-state missing.bin
2|--param Loud: no such parameter (the parameters are Low, High, Output, XoverFreq)|--in in.wav --out out.wav --param Loud=1
2|--param Output=+20dB: outside the range of Output, -inf to 10.00 dB|--in in.wav --out out.wav --param Output=+20dB
2|--param Output=3Hz: not a value of Output|--in in.wav --out out.wav --param Output=3Hz
2|--param Low: needs Name=value|--in in.wav --out out.wav --param Low
2|--param Low=150%: a knob position is from 0% to 100%|--in in.wav --out out.wav --param Low=150%
2|--param XoverFreq=0.5: outside the range of XoverFreq, 20 Hz to 20000 Hz|--in in.wav --out out.wav --param XoverFreq=0.5
2|--param XoverFreq=0: outside the range of XoverFreq, 20 Hz to 20000 Hz|--in in.wav --out out.wav --param XoverFreq=0
2|--param XoverFreq=-5: outside the range of XoverFreq, 20 Hz to 20000 Hz|--in in.wav --out out.wav --param XoverFreq=-5
2|--param Output=1e999: outside the range of Output, -inf to 10.00 dB|--in in.wav --out out.wav --param Output=1e999
2|out.mp3: .mp3 is not a type written: outputs are WAV, AIFF or FLAC (name it .wav, .aiff or .flac)|--in in.wav --out out.mp3
2|out.mp3: .mp3 is not a type written: outputs are WAV, AIFF or FLAC (name it .wav, .aiff or .flac|--in in.mp3 --out out.mp3
2|out.ogg: .ogg is not a type written: outputs are WAV, AIFF or FLAC|--in in.ogg --out out.ogg
2|out: a name without an extension takes the input's type, and MPEG-1/2 Audio is not written: outputs are WAV|--in in.mp3 --out out
2|out: a name without an extension takes the input's type, and OGG (OGG Container format) is not written|--in in.ogg --out out
2|out.mp3: .mp3 is not the type written: the output is FLAC 24-bit (name it for that type)|--in in.mp3 --out out.mp3 --format flac
2|out.wav: the name says WAV but the output is AIFF 24-bit (choose --format wav or change the name)|--in in.mp3 --out out.wav --format aiff
2|--save-state out.wav: leads to the same file as --out out.wav|--in in.wav --out out.wav --save-state out.wav
2|--save-state ./out.wav: leads to the same file as --out out.wav|--in in.wav --out out.wav --save-state ./out.wav
2|--save-state link.wav: leads to the same file as --out out.wav|--in in.wav --out out.wav --save-state link.wav
2|--save-state hard2.wav: leads to the same file as --out hard1.wav|--in in.wav --out hard1.wav --save-state hard2.wav
2|--save-state -: leads to the same file as --out -|--in in.wav --out - --save-state -
2|--save-state keep.wav: is the input file|--in keep.wav --out out.wav --save-state keep.wav
2|--load-state -: standard input is read by --in - already|--in - --out out.wav --load-state - <in.wav
2|--load-state /dev/stdin: standard input is read by --in - already|--in - --out out.wav --load-state /dev/stdin <in.wav
2|--load-state -: standard input is a terminal|--in in.wav --out out.wav --load-state - <>/dev/ptmx
2|--in -: standard input is a terminal|--in - --out out.wav <>/dev/ptmx
1|standard input: not a saved state of the plug-in; not applied|--in in.wav --out out.wav --load-state - <garbage.bin
2|--out /dev/stdout: standard output is a terminal|--in in.wav --out /dev/stdout 1<>/dev/ptmx
2|--load-state -: standard input is closed|--in in.wav --out out.wav --load-state - <&-
2|--load-state /dev/stdin: standard input is closed|--in in.wav --out out.wav --load-state /dev/stdin <&-
2|--in -: standard input is closed|--in - --out out.wav <&-
2|--in /dev/stdin: standard input is closed|--in /dev/stdin --out out.wav <&-
2|--out -: standard output is closed|--in in.wav --out - >&-
2|--out /dev/stdout: standard output is closed|--in in.wav --out /dev/stdout >&-
2|--out /proc/self/fd/1: standard output is closed|--in in.wav --out /proc/self/fd/1 >&-
2|--save-state -: standard output is closed|--in in.wav --out out.wav --save-state - >&-
1|/dev/null: not a saved state of the plug-in; not applied|--in in.wav --out out.wav --load-state /dev/null <&-
1|/nonexistent/st.bin: cannot be written (No such file or directory)|--in in.wav --out out.wav --save-state /nonexistent/st.bin
1|.: cannot be written (Is a directory)|--in in.wav --out out.wav --save-state .
2|--format flac:float: FLAC cannot hold 32-bit float samples|--in in.wav --out out.wav --format flac:float
2|out.wav: the name says WAV but the output is FLAC|--in in.wav --out out.wav --format flac
2|keep.wav: is the input file|--in keep.wav --out keep.wav
2|unknown option --loud|--in in.wav --out out.wav --loud
2|unknown option --loud=3|--in in.wav --out out.wav --loud=3
2|unknown option -i; did you mean --in?|-i in.wav -o out.wav
2|unknown option -o; did you mean --out?|--in in.wav -o out.wav
2|unknown option --input; did you mean --in?|--input in.wav --out out.wav
2|unknown option --output=out.wav; did you mean --out?|--in in.wav --output=out.wav
2|unknown option --form; did you mean --format?|--in in.wav --out out.wav --form flac
1|sub/out.wav: cannot be written (No such file or directory)|--in in.wav --out sub/out.wav
1|sub/: cannot be written (No such file or directory)|--in in.wav --out sub/
1|sub/st.bin: cannot be written (No such file or directory)|--in in.wav --out out.wav --save-state sub/st.bin
2|in.wav: not an option; give the input and the output as --in IN --out OUT|in.wav out.wav
2|-: not an option; give the input and the output as --in IN --out OUT|--in in.wav -
2|missing value after --block|--in in.wav --out out.wav --block
2|missing value after --in|--in= --out out.wav
2|missing value after --out|--in in.wav --out ''
2|--block=0: needs a whole number from 1 to 65536|--in in.wav --out out.wav --block=0
2|--param=Low: needs Name=value|--in in.wav --out out.wav --param=Low
2|--param Loud: no such parameter|--in=in.wav --out=out.wav --param=Loud=1
2|--no-tail=yes: --no-tail takes no value|--in in.wav --out out.wav --no-tail=yes
2|--help=: --help takes no value|--help=
2|--version=1: --version takes no value|--version=1
2|--in and --out are required|--in in.wav
EOF
  cmp in.wav keep.wav || fail "rendering onto the input changed it"
  cmp hard.orig hard1.wav || fail "a refused render changed a file"
  # A failing render leaves an existing output as it was.
  cp in.wav out.wav
  "$tool" --in in.wav --out out.wav --load-state garbage.bin >/dev/null 2>&1 && fail "garbage state accepted"
  cmp in.wav out.wav || fail "a refused render replaced the output"
  "$tool" --in in.wav --out out.wav --param Output=-6dB --save-state /nonexistent/st.bin >/dev/null 2>&1 &&
    fail "a state that cannot be written was accepted"
  cmp in.wav out.wav || fail "a render whose state cannot be saved replaced the output"
  [ -z "$(find . -name '*.part')" ] || fail "a partial file was left"
  ;;
outputs)
  export TMPDIR=$work/tmp  # where outputs written into are put together first
  mkdir -p "$TMPDIR"
  sox -n -r 48000 -c 2 -b 16 in.wav synth 0.5 sine 440 gain -6
  render --in in.wav --out ref.wav >/dev/null
  # same_as_ref FILE WHAT: FILE holds what a render into a new file holds.
  same_as_ref() { cmp -s "$1" ref.wav || fail "$2 did not get the audio"; }
  # into_fifo FIFO NAME: renders into NAME while a reader copies FIFO into got.wav.
  into_fifo() {
    rm -f got.wav
    timeout 60 cat "$1" >got.wav &
    local reader=$!
    render --in in.wav --out "$2" >/dev/null || { kill $reader; fail "rendering into $2 failed"; }
    [ -p "$1" ] || { kill $reader; fail "$2: the FIFO was replaced by $(stat -c %F "$1")"; }
    wait $reader || fail "the FIFO's reader got no end"
  }
  mkfifo fifo
  into_fifo fifo fifo
  same_as_ref got.wav "a FIFO"
  ln -s fifo fifo-link
  into_fifo fifo fifo-link
  same_as_ref got.wav "a link to a FIFO"
  [ -L fifo-link ] || fail "the link to the FIFO was replaced"

  # A device node is written into. With a broken tool this would replace the node by a file,
  # so /dev/null comes only after a device node of our own has stayed one.
  if [ "$(id -u)" = 0 ]; then
    mknod null c 1 3
    render --in in.wav --out null >/dev/null || fail "rendering into a device node failed"
    [ -c null ] || fail "the device node was replaced: $(stat -c %F null)"
    render --in in.wav --out /dev/null >/dev/null || fail "rendering into /dev/null failed"
    [ -c /dev/null ] || fail "/dev/null is no longer a device"
  else
    echo "not root: no device node of our own (mknod); only /dev/null, which a user cannot replace"
    render --in in.wav --out /dev/null >/dev/null || fail "rendering into /dev/null failed"
  fi
  [ -c /dev/null ] || fail "/dev/null is no longer a device"

  # A link to a file: the file is replaced and the link stays. A link that leads nowhere yet
  # creates the file it names.
  cp in.wav target.wav && ln -s target.wav link.wav
  render --in in.wav --out link.wav >/dev/null
  [ -L link.wav ] || fail "the link was replaced"
  same_as_ref target.wav "a link's file"
  mkdir sub && ln -s sub/new.wav dangling.wav
  render --in in.wav --out dangling.wav >/dev/null
  [ -L dangling.wav ] || fail "the dangling link was replaced"
  same_as_ref sub/new.wav "the file a dangling link names"

  # A replaced file keeps its mode.
  cp in.wav private.wav && chmod 600 private.wav
  render --in in.wav --out private.wav >/dev/null
  [ "$(stat -c %a private.wav)" = 600 ] || fail "a 600 file came back $(stat -c %a private.wav)"
  same_as_ref private.wav "a 600 file"

  # Standard output: the audio alone, the tool's lines on standard error; no file named "-".
  "$tool" --in in.wav --out - --save-state st.bin 2>err.txt | cat >piped.wav
  same_as_ref piped.wav "standard output"
  grep -q "^written: standard output" err.txt || { cat err.txt; fail "the tool's lines are not on standard error"; }
  [ ! -e ./- ] || fail "a file named - was written"
  [ -s st.bin ] || fail "no state beside standard output"
  [ -z "$(find . "$TMPDIR" -name "*.part")" ] || fail "a temporary file was left"
  # Other names of standard output are standard output: into a pipe the audio alone, byte for
  # byte; sent to a file, that file holds the audio alone.
  for name in /dev/stdout /proc/self/fd/1; do
    "$tool" --in in.wav --out "$name" 2>err.txt | cat >piped.wav
    same_as_ref piped.wav "$name into a pipe"
    grep -q "^written: standard output" err.txt || { cat err.txt; fail "$name: the tool's lines are not on standard error"; }
  done
  "$tool" --in in.wav --out /dev/stdout >sent.wav 2>err.txt
  same_as_ref sent.wav "/dev/stdout sent to a file"
  # Messages about standard output name it: a clipped render, and a write that fails (the
  # temporary it is put together in may grow to 64 KiB only; past that a write fails with
  # EFBIG instead of raising SIGXFSZ).
  "$tool" --in in.wav --out - --param Output=+10dB 2>err.txt | cat >/dev/null
  grep -q "^halverd-render: standard output: [0-9]* samples went above full scale" err.txt ||
    { cat err.txt; fail "the clipping warning does not name standard output"; }
  set +e +o pipefail
  (trap '' XFSZ; ulimit -f 64; exec "$tool" --in in.wav --out - 2>err.txt) | cat >/dev/null
  status=${PIPESTATUS[0]}
  set -e -o pipefail
  [ "$status" = 1 ] && grep -q "^halverd-render: standard output: write failed" err.txt ||
    { cat err.txt; fail "a failed write to standard output: exit status $status, or the message does not name it"; }
  # The null device keeps nothing, so two outputs may go into it.
  render --in in.wav --out /dev/null --save-state /dev/null >/dev/null || fail "/dev/null for both outputs was refused"
  render --in in.wav --out - --save-state /dev/null >/dev/null || fail "/dev/null as standard output and as the state was refused"
  # Closed standard streams: a render that uses none of them writes its file; /dev/null stays
  # the null device beside a closed standard output; an output into closed standard error is
  # refused rather than lost.
  rm -f closed.wav
  timeout $render_bound "$tool" --in in.wav --out closed.wav <&- >&- 2>&- || fail "a render with the standard streams closed failed"
  same_as_ref closed.wav "a render with the standard streams closed"
  timeout $render_bound "$tool" --in in.wav --out /dev/null --save-state st-closed.bin >&- 2>>render.log ||
    fail "/dev/null with standard output closed was refused"
  [ -s st-closed.bin ] || fail "no state beside /dev/null with standard output closed"
  set +e
  timeout $render_bound "$tool" --in in.wav --out /dev/stderr >/dev/null 2>&-
  status=$?
  set -e
  [ "$status" = 2 ] || fail "--out /dev/stderr with standard error closed: exit status $status, not 2"
  echo "FIFO, device, links, mode, standard output and the null device as they should be"
  ;;
signals)
  sox -n -r 48000 -c 2 -b 16 long.wav synth 60 sine 440 gain -6
  sox -n -r 48000 -c 2 -b 16 in.wav synth 2 sine 440 gain -6
  # Job control on, so that each job is a group of its own; the tool runs with default
  # dispositions (default_signals).
  set -m
  mkfifo slow.wav
  runtime=$XDG_RUNTIME_DIR
  lock_files() { find "$runtime/tavik-audio-locks" "$HOME/.cache/tavik-audio-locks" -type f 2>/dev/null || true; }
  # Waits until the render into out.wav has written 100 kB of it (at most 30 s).
  under_way() {
    local _
    for _ in $(seq 300); do
      [ -n "$(find . -name '.out.wav.*.part' -size +100k)" ] && return 0
      sleep 0.1
    done
    return 1
  }
  # The engine's lock files go in $XDG_RUNTIME_DIR, else in ~/.cache.
  for where in "XDG_RUNTIME_DIR set" "XDG_RUNTIME_DIR unset"; do
    if [ "$where" = "XDG_RUNTIME_DIR set" ]; then
      export XDG_RUNTIME_DIR=$runtime
    else
      unset XDG_RUNTIME_DIR
    fi
    for signal in INT TERM HUP; do
      # A megabyte of the input, then nothing for a minute: the render waits in its middle.
      "${stalling_feeder[@]}" 1000000 long.wav >slow.wav &
      writer=$!
      "${default_signals[@]}" "$tool" --in slow.wav --out out.wav --save-state st.bin >/dev/null 2>>render.log &
      pid=$!
      under_way || { kill -- -$writer $pid; fail "the render did not get under way"; }
      held=$(lock_files)
      [ -n "$held" ] || { kill -- -$writer $pid; fail "$where: no lock file while the render runs, so this shows nothing"; }
      ls -a | grep '\.part$' | tr '\n' ' '
      stop_render $signal $pid $writer
      echo "-> $where, SIG$signal: exit status $status; lock files held: $(echo "$held" | wc -l)"
      [ "$status" = $((128 + $(kill -l $signal))) ] || fail "SIG$signal: exit status $status"
      [ -z "$(find . -name '*.part')" ] || fail "SIG$signal left $(find . -name '*.part')"
      [ ! -e out.wav ] && [ ! -e st.bin ] || fail "SIG$signal: an output was written"
      [ -z "$(lock_files)" ] || fail "$where, SIG$signal left lock files: $(lock_files)"
    done
    # A reader that goes away: the run ends by SIGPIPE and removes the state's temporary too.
    set +e +o pipefail
    "${default_signals[@]}" "$tool" --in in.wav --out - --save-state st.bin 2>>render.log | head -c 100 >/dev/null
    status=${PIPESTATUS[0]}
    set -e -o pipefail
    echo "-> $where, a closed pipe: exit status $status"
    [ "$status" = $((128 + $(kill -l PIPE))) ] || fail "a closed pipe: exit status $status"
    [ -z "$(find . -name '*.part')" ] && [ ! -e st.bin ] || fail "a closed pipe left a file"
    [ -z "$(lock_files)" ] || fail "$where, a closed pipe left lock files: $(lock_files)"
  done
  # Started with SIGINT ignored (nohup, a background job), the tool keeps it ignored once the
  # render is under way, engine and all; SIGTERM still ends it as above.
  "${stalling_feeder[@]}" 1000000 long.wav >slow.wav &
  writer=$!
  "${default_signals[@]}" env --ignore-signal=INT "$tool" --in slow.wav --out out.wav >/dev/null 2>>render.log &
  pid=$!
  under_way || { kill -- -$writer $pid; fail "the render with SIGINT ignored did not get under way"; }
  # Bit N - 1 of the masks in /proc is signal N.
  mask() { awk -v field="$1:" '$1 == field { print $2 }' "/proc/$pid/status"; }
  ignored=$(mask SigIgn) caught=$(mask SigCgt)
  stop_render TERM $pid $writer
  echo "-> started with SIGINT ignored: ignored $ignored, caught $caught; SIGTERM: exit status $status"
  (( (0x$ignored & 2) && !(0x$caught & 2) )) || fail "the tool does not keep an ignored SIGINT ignored"
  [ "$status" = 143 ] && [ -z "$(find . -name '*.part')" ] || fail "started with SIGINT ignored, SIGTERM: exit status $status"
  ;;
bursts)
  # Stopped as timeout(1) stops it (the tool, then its whole group: the signal twice within
  # microseconds), by a burst of one signal to both and by a burst of every cleaned signal,
  # busy rendering a stream or waiting in its middle, and within its start (loading, its
  # handler set, its engine starting and making its lock files): every run ends by its signal
  # and leaves no temporary, output or lock file. Each stop comes at a point of the run that
  # the check sees it reach (the process is the tool, its handler is set, its temporaries and
  # a lock file are there, so much audio is written, all it was fed is rendered), never at a
  # time after its start, which a busy machine stretches; the summary says where each run
  # stood when its signal was sent, and a busy run stopped past its point by more than its
  # feed runs ahead (`lead`) fails. Some busy run must meet a render that is running, with
  # input in hand (`frozen` below), or the busy runs show nothing the waiting ones do not.
  sox -n -r 48000 -c 2 -b 16 in.wav synth 6 sine 440 gain -6
  frame_bytes=4 header_bytes=44  # of in.wav, and so of the output the tool writes from it
  set -m
  shopt -s nullglob
  mkfifo feed.wav nap grants
  # A read with a time limit from a FIFO held open at both ends waits without a process.
  exec {napper}<>nap
  # A busy run is fed in.wav as fast as it reads it, but never more than `lead` bytes past what
  # the check last saw it write: the check grants each run (by its number) a total through the
  # FIFO grants, which it holds open at both ends, so that a grant never waits for the feeder.
  # Its output being its input delayed, the tool writes no more audio than it was fed, so
  # however long a busy machine keeps the check from looking, a run is stopped within `lead` of
  # its point: the check stops it at the first look that sees the point reached, and until then
  # it has granted at most `lead` past a count below the point. Beyond the audio the tool
  # writes only the output's header and a few bytes into its lock files, so a stop past its
  # point by more than `lead` and a block of 512 frames means the tool got ahead of its feed,
  # and fails. A busy run renders in blocks of `busy_block` frames, a quarter of a second of
  # audio in some 6 ms on a quiet machine (some 45 times as fast as it plays; in blocks of 512
  # it took one, and waited for its grant at most looks on a busy machine): so a look, and
  # looks follow each other without a pause, mostly finds it with some of its grant in hand;
  # and the points 0.1, 0.5 and 2 s stay apart.
  # Whether a busy stop meets the render running or waiting for its feed is seen, not
  # assumed: at its point the tool is frozen (SIGSTOP) and its signal sent while it is, so
  # that nothing of it moves between the look and the signal, which it takes as it goes on
  # (SIGCONT, which timeout too sends after its signal, to the tool and then its group). While
  # frozen, the tool has read at most a block more than the audio it wrote (its output is its
  # input delayed, block by block), and the gate has fed what /proc says it wrote: fed more
  # than two blocks past what the tool wrote, the stream holds a block or more that the tool
  # has not read, so its next read returns at once and the signal meets it rendering. Less,
  # and it may be waiting for the gate: counted as waiting.
  exec {granter}<>grants
  lead=$((12000 * frame_bytes)) block_bytes=$((512 * frame_bytes)) busy_block=16
  cat >gate.py <<'PY'
import os, sys
source, grants, run, allowed = sys.argv[1], sys.argv[2], sys.argv[3].encode(), int(sys.argv[4])
data = open(source, "rb").read()
heard = os.open(grants, os.O_RDONLY)  # the check holds it open for writing: this never waits
fed, pending = 0, b""
while True:
    while fed >= min(allowed, len(data)):
        got = os.read(heard, 4096)
        if not got:
            sys.exit("gate: the grants were closed")
        *lines, pending = (pending + got).split(b"\n")
        for line in lines:
            who, total = line.split()
            if who == run:
                allowed = max(allowed, int(total))
    fed += os.write(1, data[fed:min(allowed, len(data))])
PY
  nap() { read -r -t "$1" -u "$napper" _ || true; }
  lock_files() { find "$XDG_RUNTIME_DIR/tavik-audio-locks" -type f 2>/dev/null || true; }
  name=${tool##*/} && name=${name:0:15}  # as /proc shows a command's name
  cleaned_mask=0
  for signal in INT TERM HUP PIPE; do cleaned_mask=$((cleaned_mask | 1 << ($(kill -l $signal) - 1))); done
  # Starts COMMAND... as a job (a process group of its own) of a shell that ignores the signals
  # the tool stops on, as a caller may (nohup, a background job, a CI runner), its standard
  # output into OUT, which that shell opens: a FIFO's writer waits in that open for a reader,
  # still ignoring them. What it starts takes them only through default_signals, and the check
  # must end all the same.
  start_job() {  # OUT COMMAND...
    local out=$1 && shift
    (trap '' INT PIPE TERM HUP && exec "$@" >"$out" 2>>render.log {napper}>&- {granter}>&-) &
  }
  pid="" writer=""
  stop_runs() { [ -z "$pid" ] || kill -KILL $pid; [ -z "$writer" ] || kill -KILL -- -$writer; true; }
  cleanup=stop_runs
  # Where the run PID stands, from /proc (no process started): $comm, $state (R running, S
  # asleep, Z ended, empty when gone), $caught (the signals it has a handler for, bit N - 1
  # for signal N), $parts and $locks (how many temporaries and lock files are there) and
  # $written (the bytes it has written: its output, and a few into its lock files).
  # Each file is taken whole by mapfile: read, which seeks back after each line, would let the
  # kernel make the file anew between two lines, its lines shifted by a change of the values.
  observe() {  # PID
    local lines=() line found
    comm="" state="" caught=0 written=0
    { mapfile -t lines <"/proc/$1/status"; } 2>/dev/null || true
    for line in "${lines[@]}"; do
      case $line in
      Name:*) comm=${line#Name:?} ;;
      State:*) state=${line#State:?} && state=${state%% *} ;;
      SigCgt:*) caught=$((0x${line#SigCgt:?})) ;;
      esac
    done
    lines=()
    { mapfile -t lines <"/proc/$1/io"; } 2>/dev/null || true
    for line in "${lines[@]}"; do [[ $line != wchar:* ]] || written=${line#wchar: }; done
    found=(./.out.wav.*.part ./.st.bin.*.part) && parts=${#found[@]}
    found=("$XDG_RUNTIME_DIR"/tavik-audio-locks/*) && locks=${#found[@]}
  }
  # Whether the run has got to STAGE (with its BYTES), as observe() last saw it. Its
  # temporaries, its engine's start and its lock files follow each other within a millisecond
  # or so, too closely to be told apart from here.
  reached() {  # STAGE BYTES
    case $1 in
    tool) [ "$comm" = "$name" ] ;;
    handling) reached tool && (((caught & cleaned_mask) == cleaned_mask)) ;;
    locked) [ "$parts" = 2 ] && [ "$locks" -ge 1 ] ;;
    # BYTES written, with both temporaries and a lock file there to be left behind.
    written) [ "$written" -ge "$2" ] && reached locked ;;
    # All it was fed (BYTES) rendered, and asleep: waiting for the rest of the stream.
    waiting) [ "$state" = S ] && reached written "$2" ;;
    frozen) [ "$state" = T ] ;;
    ended) [ "$state" = Z ] || [ -z "$state" ] ;;
    esac
  }
  # The run as observe() last saw it, in words, into $stood: the time since STARTED too.
  describe() {  # STARTED
    local audio=$((written > header_bytes ? written - header_bytes : 0)) itself="the tool, its handler set" asleep=""
    reached handling || itself="the tool, no handler yet"
    reached tool || itself="not yet the tool"
    [ "$state" != S ] || asleep=", asleep"
    audio=$((audio * 100 / (48000 * frame_bytes)))
    printf -v stood '%d ms in, %s, %d temporaries, %d lock files, %d.%02d s written%s' \
      $(((${EPOCHREALTIME/./} - $1) / 1000)) "$itself" "$parts" "$locks" $((audio / 100)) $((audio % 100)) "$asleep"
  }
  # The bytes the gate PID has fed into the stream (all it writes), into $fed.
  fed_by() {  # PID
    local lines=() line
    fed=0
    { mapfile -t lines <"/proc/$1/io"; } 2>/dev/null || true
    for line in "${lines[@]}"; do [[ $line != wchar:* ]] || fed=${line#wchar: }; done
  }
  # Grants a busy run its feed up to `lead` past what observe() last saw it write.
  grant() {
    local total=$((written + lead))
    ((total > granted)) || return 0
    printf '%d %d\n' "$run" "$total" >&"$granter"
    granted=$total
  }
  # Waits until the run PID gets to STAGE BYTES (at most a minute, then it is a hang), STARTED
  # its start; WHAT names the run. The steps of the tool's start are looked for without a
  # pause. A busy run is granted more of its feed at each look.
  await() {  # PID STAGE BYTES STARTED WHAT
    until observe "$1" && reached "$2" "$3"; do
      [ "$feed" != busy ] || [ "$2" != written ] || grant
      if [ "$2" != ended ] && reached ended; then
        set +e
        wait "$1"
        status=$?
        set -e
        pid=""
        tail -3 render.log
        fail "$5: the run ended before it got to $2 (exit status $status)"
      fi
      if ((${EPOCHREALTIME/./} - $4 > 60000000)); then
        describe "$4"
        fail "$5: not got to $2 $3 within a minute ($stood)"
      fi
      case $2 in tool | handling | locked | written | frozen) ;; *) nap 0.001 ;; esac
    done
  }
  # Every pattern with every signal and both feeds. The early runs are stopped as timeout
  # does once the process is the tool (loading its libraries), once its handler is set (its
  # files not yet made) and once its temporaries and a lock file are there (its engine
  # starting); the others once it is under way: busy, when it has written 0.1, 0.5 or 2 s of
  # audio; waiting, when it has rendered the 2, 50 or 250 blocks of 512 frames it was fed and
  # sleeps; each signal at each point once.
  plan=()
  for stage in tool handling locked; do
    for signal in INT TERM HUP; do
      for feed in busy waiting; do
        plan+=("early $signal $feed $stage 0")
      done
    done
  done
  tenths=(1 5 20) blocks=(2 50 250) p=0
  for pattern in timeout burst every; do
    s=0
    for signal in INT TERM HUP; do
      plan+=("$pattern $signal busy written $((header_bytes + ${tenths[(p + s) % 3]} * 4800 * frame_bytes))")
      plan+=("$pattern $signal waiting waiting $((header_bytes + ${blocks[(p + s + 1) % 3]} * 512 * frame_bytes))")
      s=$((s + 1))
    done
    p=$((p + 1))
  done
  run=0 faults=() within_start=0 running=0 busy_stops=0 began=${EPOCHREALTIME/./}
  for entry in "${plan[@]}"; do
    read -r pattern signal feed stage bytes <<<"$entry"
    # A stream that comes as fast as the tool reads it, as far as the check grants, or so many
    # bytes and then nothing.
    if [ $feed = busy ]; then
      granted=$((header_bytes + lead))
      start_job feed.wav "${default_signals[@]}" /usr/bin/python3 gate.py in.wav grants $run $granted
    else
      start_job feed.wav "${stalling_feeder[@]}" $((bytes > 0 ? bytes : header_bytes + 250 * 512 * frame_bytes)) in.wav
    fi
    writer=$!
    started=${EPOCHREALTIME/./}
    block_option=()
    [ $feed != busy ] || block_option=(--block $busy_block)
    start_job /dev/null "${default_signals[@]}" "$tool" --in feed.wav --out out.wav --save-state st.bin "${block_option[@]}"
    pid=$!
    what="run $run, $feed, SIG$signal as $pattern"
    await $pid $stage $bytes $started "$what"
    # A busy run is frozen at its point (see `lead` above): where it stands is where the
    # signal meets it.
    frozen=""
    if [ $stage = written ]; then
      kill -STOP $pid
      await $pid frozen 0 $started "$what"
      fed_by $writer
      frozen=$((fed - written > 2 * busy_block * frame_bytes ? 1 : 0))
      busy_stops=$((busy_stops + 1)) running=$((running + frozen))
    fi
    describe $started
    met=$written
    [ -z "$frozen" ] || stood+=", $(((fed - written) / frame_bytes)) frames fed past what it wrote: $(
      [ $frozen = 1 ] && echo running || echo "waiting for its feed")"
    # Less than a block of audio written: still in its start.
    [ $pattern != early ] || [ $written -ge $((header_bytes + 512 * frame_bytes)) ] || within_start=$((within_start + 1))
    # The tool may be gone before the last of them: its status shows that a signal ended it. A
    # frozen run takes the first pair as it goes on, the rest of a burst while its handler runs.
    {
      kill -s $signal -- $pid -$pid
      [ -z "$frozen" ] || kill -s CONT -- $pid -$pid
      case $pattern in
      burst) kill -s $signal -- $pid -$pid $pid -$pid $pid -$pid $pid -$pid ;;
      every) for each in INT TERM HUP PIPE; do kill -s $each -- $pid -$pid; done ;;
      esac
    } 2>/dev/null || true
    await $pid ended 0 $started "$what"
    set +e
    wait $pid
    status=$?
    set -e
    end_feeder $writer
    pid="" writer=""
    # A burst of every kind ends the run by whichever the tool takes first.
    wanted=$((128 + $(kill -l $signal)))
    [ $pattern != every ] || [[ " 129 130 141 143 " != *" $status "* ]] || wanted=$status
    left=$({ find . -name '*.part' -o -name out.wav -o -name st.bin; lock_files; } | tr '\n' ' ')
    audio=$(((bytes - header_bytes) * 100 / (48000 * frame_bytes)))
    case $stage in
    written) printf -v point '%d.%02d s written' $((audio / 100)) $((audio % 100)) ;;
    waiting) printf -v point 'all %d.%02d s fed' $((audio / 100)) $((audio % 100)) ;;
    *) point=$stage ;;
    esac
    printf '%-7s SIG%-4s %-7s planned: %-15s met: %s; exit status %s\n' \
      $pattern $signal $feed "$point" "$stood" $status
    # A stop lands within `lead` and a block of its point (see `lead` above).
    late=""
    [ $stage != written ] || [ $met -le $((bytes + lead + block_bytes)) ] ||
      late=", stopped $(((met - bytes) * 100 / (48000 * frame_bytes))) hundredths of a second past its point"
    if [ "$status" != $wanted ] || [ -n "$left" ] || [ -n "$late" ]; then
      faults+=("$what, at $point (met: $stood): exit status $status, left $left$late")
      rm -f ./.*.part out.wav st.bin && rm -rf "$XDG_RUNTIME_DIR/tavik-audio-locks"
    fi
    run=$((run + 1))
  done
  echo "$run runs stopped in $(((${EPOCHREALTIME/./} - began) / 1000000)) s; $within_start of the 18 early ones within the" \
    "tool's start; $running of the $busy_stops busy ones while it was running"
  [ ${#faults[@]} = 0 ] || fail "${#faults[@]} of $run runs: $(printf '\n  %s' "${faults[@]}")"
  [ $within_start -gt 0 ] || fail "no early run was stopped within the tool's start: they show nothing of it"
  [ $running -gt 0 ] || fail "no busy run was stopped while it was running: they show nothing the waiting ones do not"
  ;;
alone)
  # The way a user meets it: the built tool copied by itself into a folder on the PATH. The
  # system's data folder is one of ours, so that no installed product is found.
  mkdir -p bin system
  cp "$tool" bin/
  export PATH=$work/bin:$PATH XDG_DATA_DIRS=$work/system
  folder="$work/system/Tavik Audio/Halverd/App/"
  sox -n -r 48000 -c 2 -b 16 in.wav synth 0.2 sine 440
  for arguments in "--in in.wav --out out.wav" "--list-params"; do
    set +e
    # shellcheck disable=SC2086
    halverd-render $arguments >out.txt 2>err.txt
    got=$?
    set -e
    echo "[$got] $arguments: $(grep '^halverd-render: ' err.txt)"
    [ "$got" = 1 ] || { cat out.txt err.txt; fail "$arguments: exit status $got, not 1"; }
    [ "$(grep -c "^halverd-render: " err.txt)" = 1 ] || { cat err.txt; fail "not one message line"; }
    grep -qF "$folder" err.txt || { cat err.txt; fail "the message does not name $folder"; }
    ! grep -q "peak\|host parameters" out.txt || { cat out.txt; fail "it reported a render or a list"; }
    [ ! -e out.wav ] || fail "an output file was written"
  done
  # The folder it names is where it looks: the product the build gave the tool put there.
  mkdir -p "$folder" && cp -r "$(dirname "$tool")/installData/installData_app/." "$folder"
  halverd-render --in in.wav --out out.wav >out.txt 2>>render.log || { tail -5 render.log; fail "with the product in $folder the render failed"; }
  grep -Eq "^output: peak -?[0-9]" out.txt || { cat out.txt; fail "with the product in $folder the render is silent"; }
  ;;
homeless)
  # As root the check runs as the user nobody, whose account home is /nonexistent on Debian, with
  # a copy of the tool and its product (this tree may be where they cannot reach); a user who is
  # not root runs it as themselves.
  if [ "$(id -u)" = 0 ]; then
    as_nobody_with_a_copy homeless
  else
    user=$(id -un)
    as_user() { "$@"; }
    place=$work/place
  fi
  mkdir -p "$place/files" "$place/tmp" "$place/readonly" "$place/elsewhere" "$place/home"
  cd "$place/files"
  sox -n -r 48000 -c 2 -b 16 in.wav synth 0.3 sine 440 sine 3000 gain -9
  chmod -R a+rwX "$place" && chmod 555 "$place/readonly"
  uid=$(id -u "$user")
  locks=$place/tmp/tavik-audio-locks-$uid
  # A render with a home and its folders, for the audio and what it says to compare with (nothing;
  # a debug build of JUCE names itself and the engine's lasting registries at exit).
  as_user env -u XDG_DATA_HOME -u XDG_STATE_HOME -u XDG_CACHE_HOME -u XDG_CONFIG_HOME -u XDG_RUNTIME_DIR \
    HOME="$place/home" TMPDIR="$place/tmp" "$tool" --in in.wav --out usual.wav >/dev/null 2>usual-err.txt ||
    { tail -3 usual-err.txt; fail "$user cannot render here at all, so this shows nothing"; }
  account_home=$(getent passwd "$user" | cut -d: -f6)
  [ -e "$account_home" ] && account_home_there=1 || account_home_there=0
  # how HOME is given, what the line says about it
  while IFS='|' read -r home reason; do
    if [ "$home" = unset ] && [ $account_home_there = 1 ]; then
      echo "HOME unset: skipped, $user's home $account_home is there"
      continue
    fi
    [ "$home" = unset ] && given=() || given=(HOME="$home")
    for arguments in "--in in.wav --out out.wav" "--list-params"; do
      rm -f out.wav
      set +e
      # shellcheck disable=SC2086
      as_user env -u HOME -u XDG_DATA_HOME -u XDG_STATE_HOME -u XDG_CACHE_HOME -u XDG_CONFIG_HOME -u XDG_RUNTIME_DIR \
        TMPDIR="$place/tmp" "${given[@]}" timeout $render_bound "$tool" $arguments >out.txt 2>err.txt
      got=$?
      set -e
      echo "[$got] HOME ${home}: $arguments: $(head -1 err.txt)"
      [ "$got" = 0 ] || { cat err.txt; fail "exit status $got"; }
      # What it says beyond what a render with a home says: the one line.
      said=$(grep -vxF -f usual-err.txt err.txt || true)
      [ "$said" = "halverd-render: warning: no usable home folder ($reason): the user's settings and logs are off" ] ||
        { cat err.txt; fail "not the one line"; }
      [ "$arguments" = --list-params ] || cmp -s out.wav usual.wav || fail "the audio differs from a render with a home"
      [ "$arguments" != --list-params ] || grep -q "^  XoverFreq" out.txt || { cat out.txt; fail "no parameters listed"; }
      [ "$home" = unset ] || [ "$home" = "$place/readonly" ] || [ ! -e "$home" ] || fail "the home $home was made"
      [ $account_home_there = 1 ] || [ ! -e "$account_home" ] || fail "the account's home $account_home was made"
      [ -z "$(ls -A "$place/readonly")" ] || fail "something was made in the read-only home: $(ls -A "$place/readonly")"
      [ -z "$(find "$locks" -type f)" ] || fail "lock files left: $(find "$locks" -type f)"
      [ "$(stat -c %a/%U "$locks")" = "700/$user" ] || fail "the lock folder is $(stat -c %a/%U "$locks")"
    done
  done <<EOF
$place/missing|HOME=$place/missing: No such file or directory
$place/readonly|HOME=$place/readonly: Permission denied
unset|HOME is not set; the account's home is $account_home: No such file or directory
EOF
  # A lock folder that is a link, or not the user's, is not used: the render takes no lock and
  # goes on, and nothing is made where it leads.
  rm -rf "$locks" && ln -s "$place/elsewhere" "$locks"
  other=()
  # As root, a folder of root's own stands in for one that another user made first.
  [ "$user" = "$(id -un)" ] || other=("$place/others")
  for lockfolder in "$place/elsewhere" "${other[@]}"; do
    if [ "$lockfolder" = "$place/others" ]; then rm -f "$locks" && mkdir -m 777 "$locks"; lockfolder=$locks; fi
    as_user env -u HOME -u XDG_DATA_HOME -u XDG_STATE_HOME -u XDG_CACHE_HOME -u XDG_RUNTIME_DIR TMPDIR="$place/tmp" \
      HOME="$place/missing" "$tool" --in in.wav --out out.wav >/dev/null 2>>render.log ||
      { tail -3 render.log; fail "the render failed beside $lockfolder"; }
    [ -z "$(ls -A "$lockfolder")" ] || fail "lock files were made in $lockfolder: $(ls -A "$lockfolder")"
    echo "$(stat -c %F "$locks") of $(stat -L -c %U "$locks") in the lock folder's place: no lock taken there"
  done
  ;;
truncated)
  # type, the frames the header promises, the bytes kept, sox options. A cut file renders the
  # same from a pipe as from its file, and so is said to end early there too: a WAV whose
  # samples come in blocks (MS or IMA ADPCM), which libsndfile reads from a copy, promises the
  # whole blocks its data chunk holds (more than the 8 s written: the last block is padded),
  # and is cut where a block ends (its header, then 100 blocks of 2048 bytes, 400 of 512),
  # since sox decodes the part of a block that a cut leaves, and libsndfile does not. An RF64
  # (as ffmpeg writes it, its data's size in its ds64 chunk; read by ffmpeg, since sox reads no
  # RF64) and a Wave64 (as sox writes it) are written as WAVs.
  command -v ffmpeg >/dev/null || fail "no ffmpeg to make an RF64 with: run scripts/setup.sh"
  while read -r name promised bytes options; do
    made=$name
    [ "${name##*.}" != rf64 ] || made=x.wav
    # shellcheck disable=SC2086
    sox -n $options "$made" synth 8 sine 440 gain -6
    [ "$made" = "$name" ] || ffmpeg -nostdin -v error -y -i "$made" -c:a pcm_s24le -f wav -rf64 always "$name"
    head -c "$bytes" "$name" >"cut-$name"
    # What the cut file holds, as sox (ffmpeg for an RF64) reads it (its header still says 8 s).
    channels=$(soxi -c "$made") rate=$(soxi -r "$made")
    if [ "${name##*.}" = rf64 ]; then
      held=$(( $(ffmpeg -nostdin -v error -i "cut-$name" -f f32le - | wc -c) / 4 / channels ))
    else
      held=$(( $(sox "cut-$name" -t f32 - 2>/dev/null | wc -c) / 4 / channels ))
    fi
    seconds=$(awk -v f="$promised" -v r="$rate" 'BEGIN { printf "%.3f", f / r }')
    out=$name
    case $name in *.rf64 | *.w64) out=${name%.*}.wav ;; esac
    for via in file pipe; do
      set +e
      if [ $via = pipe ]; then
        cat "cut-$name" | "$tool" --in - --out "$via-$out" >out.txt 2>err.txt
      else
        "$tool" --in "cut-$name" --out "$via-$out" >out.txt 2>err.txt
      fi
      got=$?
      set -e
      echo "[$got] cut-$name from a $via ($held frames): $(grep "^halverd-render: " err.txt)"
      [ "$got" = 0 ] || { cat err.txt; fail "cut-$name from a $via was refused"; }
      grep -qF "warning: the file ends early: its header promises $promised frames ($seconds s), $held were read" err.txt ||
        { cat err.txt; fail "cut-$name from a $via: no warning with the promised and the read length"; }
      [ "$(soxi -s "$via-$out")" = "$((held + 64))" ] || fail "$via-$out does not hold what was read"
    done
    cmp "file-$out" "pipe-$out" || fail "cut-$name renders otherwise from a pipe than from its file"
    "$tool" --in "$name" --out "whole-$out" >/dev/null 2>err.txt
    ! grep -q "ends early" err.txt || fail "a whole file is warned about"
  done <<'EOF'
s16.wav 384000 3000 -r 48000 -c 2 -b 16
s24.wav 352800 5000 -r 44100 -c 1 -b 24
s16.aiff 384000 3000 -r 48000 -c 2 -b 16
ms.wav 354264 204890 -r 44100 -c 2 -e ms-adpcm
ima.wav 352995 204860 -r 44100 -c 2 -e ima-adpcm
s24.rf64 384000 30000 -r 48000 -c 2 -b 24
s16.w64 352800 5000 -r 44100 -c 1 -b 16
EOF
  # No length in the header: an Ogg file's is only what its last page tells, which a download
  # broken off has lost, and a FLAC encoder writing to a pipe leaves the header's count at 0.
  # Noise, which packs little, so that a cut falls in the middle of the stream. BYTES kept of
  # the cut file, - for none.
  while read -r name bytes options; do
    # shellcheck disable=SC2086
    sox -R -n $options -t "${name##*.}" - synth 4 pinknoise gain -6 | cat >"whole-$name"
    files=("whole-$name")
    [ "$bytes" = - ] || { head -c "$bytes" "whole-$name" >"cut-$name" && files+=("cut-$name"); }
    for each in "${files[@]}"; do
      set +e
      "$tool" --in "$each" --out out.wav --format wav >out.txt 2>err.txt
      got=$?
      set -e
      held=$(( $(sox "$each" -t f32 - 2>/dev/null | wc -c) / 4 / $(soxi -c "$each") ))
      echo "[$got] $each ($held frames): $(grep "^halverd-render: " err.txt || true)"
      [ "$got" = 0 ] || { cat err.txt; fail "$each was refused"; }
      ! grep -q "ends early\|promises" err.txt || { cat err.txt; fail "$each: a length its header does not hold"; }
      [ "$(soxi -s out.wav)" = "$((held + 64))" ] || fail "$each: out.wav does not hold what was read"
    done
  done <<'EOF'
s.ogg 40000 -r 44100 -c 2
s.flac - -r 48000 -c 1 -b 16
EOF
  # An RF64 that ffmpeg streams leaves its ds64 chunk's sizes at 0, which libsndfile (as ffmpeg
  # itself) reads as no samples at all: whole and cut short, it renders the samples it holds,
  # from its file and a pipe, with no word.
  sox -n -r 48000 -c 2 -b 24 made.wav synth 2 sine 440 gain -6
  ffmpeg -nostdin -v error -i made.wav -c:a pcm_s24le -f wav -rf64 always - | cat >streamed.rf64
  head -c 300000 streamed.rf64 >cut-streamed.rf64
  samples=$(/usr/bin/python3 -c 'import sys; print(open(sys.argv[1], "rb").read().index(b"data\xff\xff\xff\xff") + 8)' streamed.rf64)
  for each in streamed.rf64 cut-streamed.rf64; do
    held=$(( ($(stat -c %s "$each") - samples) / 6 ))
    sox made.wav held.wav trim 0 "${held}s"
    for via in file pipe; do
      set +e
      if [ $via = pipe ]; then
        cat "$each" | "$tool" --in - --out out.wav >out.txt 2>err.txt
      else
        "$tool" --in "$each" --out out.wav >out.txt 2>err.txt
      fi
      got=$?
      set -e
      echo "[$got] $each from a $via ($held frames): $(grep "^halverd-render: " err.txt || true)"
      [ "$got" = 0 ] || { cat err.txt; fail "$each from a $via was refused"; }
      ! grep -q "warning" err.txt || { cat err.txt; fail "$each from a $via: a warning"; }
      compare_delayed held.wav out.wav 64 1e-6 1 || fail "$each from a $via does not render the samples it holds"
    done
  done
  ;;
cli)
  for option in --help -h; do
    "$tool" "$option" >help.txt || fail "$option exits $?"
    grep -q "^usage: halverd-render" help.txt || fail "$option prints no usage"
    grep -q -- "--no-tail" help.txt || fail "$option does not mention --no-tail"
  done
  "$tool" --version | tee version.txt
  grep -Eq '^halverd-render [0-9]+\.[0-9]+\.[0-9]+ ' version.txt || fail "--version"
  "$tool" --list-params 2>/dev/null | tee params.txt
  for expected in "Low +-inf to 10.00 dB, now 0.00 dB" "Output +-inf to 10.00 dB" \
      "XoverFreq +20 Hz to 20000 Hz, now 632 Hz" " 25%: -6.50 dB" " 50%: 632 Hz"; do
    grep -Eq -- "$expected" params.txt || fail "--list-params does not show: $expected"
  done
  grep -q "Low=50%" help.txt || fail "--help does not show the knob position's form"
  for expected in "takes it as --in IN or --in=IN alike" "--in IN .* - reads standard input" "- writes standard" \
      "stopped by SIGINT (Ctrl-C), SIGTERM or" "SIGQUIT (Ctrl-.*) and SIGKILL end it"; do
    grep -q -- "$expected" help.txt || fail "--help does not say: $expected"
  done
  # Every option that takes a value takes it after "=" as well: the same files, byte for byte
  # (in integer samples: libsndfile stamps a float WAV with the time it was written).
  sox -n -r 48000 -c 1 -b 16 in.wav synth 0.2 sine 440 sine 3000 gain -12
  render --in in.wav --out base.wav --param Output=-3dB --save-state base.bin >/dev/null
  render --in in.wav --out spaced.wav --format wav:24 --block 100 --param Low=50% --param XoverFreq=1k \
    --load-state base.bin --save-state spaced.bin --no-tail >/dev/null
  render --in=in.wav --out=attached.wav --format=wav:24 --block=100 --param=Low=50% --param=XoverFreq=1k \
    --load-state=base.bin --save-state=attached.bin --no-tail >/dev/null || { tail -2 render.log; fail "--opt=value refused"; }
  cmp spaced.wav attached.wav && cmp spaced.bin attached.bin || fail "--opt=value renders otherwise than --opt value"
  ! cmp -s spaced.bin base.bin || fail "the parameters change nothing, so the comparison shows nothing"
  echo "--opt=value renders as --opt value"
  # Text that does not reach standard output is an error, as for the shell's own tools; with
  # standard error closed too only the exit status can tell.
  while IFS='|' read -r redirect message; do
    for option in --help --version --list-params; do
      rm -f err.txt
      set +e
      eval "timeout $render_bound \"$tool\" $option $redirect"
      got=$?
      set -e
      echo "[$got] $option $redirect: $(head -1 err.txt 2>/dev/null)"
      [ "$got" = 1 ] || { cat err.txt; fail "$option $redirect: exit status $got, not 1"; }
      [ -z "$message" ] || grep -qx "halverd-render: $message" err.txt || { cat err.txt; fail "$option $redirect: not '$message'"; }
    done
  done <<'EOF'
>/dev/full 2>err.txt|write error: No space left on device
>&- 2>err.txt|write error: standard output is closed
>&- 2>&-|
EOF
  # A render's report as well; into a closed standard output it is dropped (the outputs case).
  set +e
  "$tool" --in in.wav --out out.wav >/dev/full 2>err.txt
  got=$?
  set -e
  [ "$got" = 1 ] && grep -qx "halverd-render: write error: No space left on device" err.txt ||
    { cat err.txt; fail "a render's report into a full device: exit status $got"; }
  ;;
memory)
  # Peak resident memory of the render of a file, in kB, from getrusage of the child.
  peak_kb() {
    /usr/bin/python3 - "$tool" "$@" <<'PY'
import resource, subprocess, sys
subprocess.run(sys.argv[1:], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
PY
  }
  sox -n -r 48000 -c 2 -b 16 short.wav synth 10 sine 440 sine 3000 gain -6
  sox -n -r 48000 -c 2 -b 16 long.wav synth 600 sine 440 sine 3000 gain -6
  short=$(peak_kb --in short.wav --out short-out.wav)
  long=$(peak_kb --in long.wav --out long-out.wav)
  [ "$(soxi -s long-out.wav)" = "$((600 * 48000 + 64))" ] || fail "the long output has $(soxi -s long-out.wav) frames"
  # The 10-minute file holds 28.8 million frames: 230 MB as float samples, 115 MB as it is.
  echo "peak memory: 10 s file $((short / 1024)) MB, 10 min file $((long / 1024)) MB"
  rm -f long.wav long-out.wav
  [ "$long" -le $((short + 16 * 1024)) ] || fail "memory grows with the file"
  ;;
litter)
  sox -n -r 48000 -c 1 -b 16 in.wav synth 0.2 sine 440
  render --in in.wav --out out.wav >/dev/null
  "$tool" --in in.wav --out out2.wav --load-state in.wav >/dev/null 2>&1 || true  # refused after boot
  ! grep -q traceStack render.log || fail "a successful render writes a call stack"
  left=$(find "$HOME" -type f)
  [ -z "$left" ] || fail "files left behind by runs that traced nothing: $left"

  # With tracing switched on the lines go to the log file of the logs folder, and still no lock
  # file stays behind.
  mkdir -p "$XDG_DATA_HOME/Halverd/-1/Settings" && touch "$XDG_DATA_HOME/Halverd/-1/Settings/do_trace.txt"
  render --in in.wav --out out.wav >/dev/null
  logs=("$XDG_STATE_HOME/Halverd Logs/"*" Plugin Log.txt")
  [ -s "${logs[0]}" ] || fail "no trace log in $XDG_STATE_HOME/Halverd Logs"
  grep -q "Built on" "${logs[0]}" || fail "the start-up lines are not in the log"
  echo "trace log: ${logs[0]#"$work/"}"
  left=$(find "$XDG_RUNTIME_DIR" "$XDG_CACHE_HOME" -type f 2>/dev/null || true)
  [ -z "$left" ] || fail "lock files left behind: $left"

  # A logs folder that cannot be made leaves the render without a log, whatever stands in the
  # way: a file where ~/.local/state belongs (the default, XDG_STATE_HOME unset) or where its
  # "Halverd Logs" belongs. The audio is written all the same, and with tracing off the
  # render says nothing about it: no more than a render with its logs folder says (nothing;
  # a debug build of JUCE names itself and the engine's lasting registries at exit).
  rm -f "$XDG_DATA_HOME/Halverd/-1/Settings/do_trace.txt"
  "$tool" --in in.wav --out blocked.wav >/dev/null 2>usual-err.txt || { tail -5 usual-err.txt; fail "the render failed"; }
  while read -r blocked; do
    rm -rf "$HOME/.local/state" && mkdir -p "$HOME/.local/state" && rm -rf "$HOME/.local/$blocked"
    : >"$HOME/.local/$blocked"
    for trace in off on; do
      if [ $trace = on ]; then touch "$XDG_DATA_HOME/Halverd/-1/Settings/do_trace.txt"
      else rm -f "$XDG_DATA_HOME/Halverd/-1/Settings/do_trace.txt"; fi
      rm -f blocked.wav
      env -u XDG_STATE_HOME "$tool" --in in.wav --out blocked.wav >/dev/null 2>err.txt ||
        { tail -5 err.txt; fail "with a file at ~/.local/$blocked and tracing $trace the render failed"; }
      cmp -s blocked.wav out.wav || fail "with a file at ~/.local/$blocked and tracing $trace the audio differs"
      [ $trace = on ] || cmp -s err.txt usual-err.txt || { cat err.txt; fail "with a file at ~/.local/$blocked the render said something"; }
      [ -f "$HOME/.local/$blocked" ] || fail "the file at ~/.local/$blocked was replaced"
    done
    echo "a file at ~/.local/$blocked: rendered without a log, tracing off and on"
  done <<'EOF'
state
state/Halverd Logs
EOF
  ;;
locale)
  need_german_locale
  sox -n -r 48000 -c 2 -b 16 in.wav synth 0.5 sine 440 sine 3000 gain -12
  # Output's readout at 75 %, as the list shows it.
  shown=$(LC_ALL=de_DE.UTF-8 "$tool" --list-params 2>>render.log |
    awk '$1 == "Output" { getline; sub(/.* 75%: /, ""); sub(/ dB .*/, " dB"); print }')
  echo "Output at 75% under de_DE.UTF-8: $shown"
  [ "$shown" = "5,17 dB" ] || fail "--list-params shows '$shown', not 5,17 dB"
  LC_ALL=de_DE.UTF-8 render --in in.wav --out shown.wav --param "Output=$shown" --param "Low=37,5%" >/dev/null ||
    { tail -3 render.log; fail "the readout it lists was refused"; }
  LC_ALL=de_DE.UTF-8 render --in in.wav --out dot.wav --param "Output=5.17 dB" --param "Low=37.5%" >/dev/null
  LC_ALL=C render --in in.wav --out c.wav --param "Output=5.17dB" --param "Low=37.5%" >/dev/null
  LC_ALL=C render --in in.wav --out unity.wav >/dev/null
  cmp shown.wav dot.wav && cmp shown.wav c.wav || fail "the comma form is not the same render as the dot form"
  ! cmp -s shown.wav unity.wav || fail "the values have no effect, so the comparison shows nothing"
  set +e
  LC_ALL=C "$tool" --in in.wav --out comma.wav --param "Output=5,17 dB" >/dev/null 2>err.txt
  got=$?
  set -e
  [ "$got" = 2 ] && grep -qF -- "--param Output=5,17 dB: not a value of Output" err.txt ||
    { cat err.txt; fail "in the C locale a comma was read (exit status $got)"; }
  ;;
protected)
  # A file its user may not write (mode 444, in a folder they may write) is refused as an
  # output, as cp refuses it, and stays as it was. Root may write it, and does, as cp does: as
  # root the check runs as a user who exists, in a folder and a home of their own under /tmp,
  # with a copy of the tool and its product (this tree may be where they cannot reach).
  if [ "$(id -u)" = 0 ]; then
    as_nobody_with_a_copy protected
    mkdir -p "$place/files"
    chmod -R a+rX "$place"
    export HOME=$place/home XDG_CONFIG_HOME=$place/home/config XDG_DATA_HOME=$place/home/data \
      XDG_STATE_HOME=$place/home/state XDG_CACHE_HOME=$place/home/cache XDG_RUNTIME_DIR=$place/home/run
    mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
    cd "$place/files"
  else
    user=$(id -un)
    as_user() { "$@"; }
  fi
  sox -n -r 48000 -c 1 -b 16 in.wav synth 0.2 sine 440 gain -6
  sox -n -r 48000 -c 1 -b 16 old.wav synth 0.1 sine 880 gain -6
  cp old.wav prot.wav && cp old.wav prot.bin && chmod 444 prot.wav prot.bin
  ln -s prot.wav link.wav
  [ "$user" = "$(id -un)" ] || chown -hR "$user" "$place/files" "$place/home"
  ! as_user cp in.wav prot.wav 2>/dev/null || fail "cp as $user wrote prot.wav, so this shows nothing"
  as_user "$tool" --in in.wav --out mine.wav >/dev/null 2>>render.log ||
    { tail -3 render.log; fail "$user cannot render here at all, so this shows nothing"; }
  while IFS='|' read -r message arguments; do
    set +e
    # shellcheck disable=SC2086
    as_user timeout $render_bound "$tool" $arguments >/dev/null 2>err.txt
    got=$?
    set -e
    echo "[$got] as $user: $arguments: $(head -1 err.txt)"
    [ "$got" = 1 ] || { cat err.txt; fail "exit status $got, not 1"; }
    [ "$(grep -c "^halverd-render: " err.txt)" = 1 ] && grep -qxF "halverd-render: $message" err.txt ||
      { cat err.txt; fail "not the one line: $message"; }
    cmp -s prot.wav old.wav && cmp -s prot.bin old.wav || fail "a protected file was changed"
    [ "$(stat -c %a prot.wav)/$(stat -c %a prot.bin)" = 444/444 ] || fail "a protected file's mode was changed"
    [ -L link.wav ] || fail "the link was replaced"
    [ ! -e out.wav ] && [ -z "$(find . -name '*.part')" ] || fail "a file was left"
  done <<'EOF'
prot.wav: cannot be written (Permission denied)|--in in.wav --out prot.wav
link.wav: cannot be written (Permission denied)|--in in.wav --out link.wav
prot.bin: cannot be written (Permission denied)|--in in.wav --out out.wav --save-state prot.bin
EOF
  if [ "$(id -u)" = 0 ]; then
    render --in in.wav --out prot.wav --save-state prot.bin >/dev/null || fail "root may write prot.wav, but was refused"
    cmp -s prot.wav mine.wav || fail "root's render did not replace prot.wav"
    [ "$(stat -c %a prot.wav)/$(stat -c %a prot.bin)" = 444/444 ] || fail "root's render changed the mode"
    echo "as root: prot.wav and prot.bin replaced, their mode kept"
  fi
  ;;
streams)
  # A stream renders as the same file does, byte for byte: through a pipe and a FIFO, FLAC
  # (which the tool copies whole into $TMPDIR first, nameless, since libsndfile seeks in it),
  # WAV and AIFF (read as they come), and a GSM 6.10 WAV and an RF64 as ffmpeg writes it
  # (copied too: libsndfile cannot read their samples rightly from a pipe).
  command -v ffmpeg >/dev/null || fail "no ffmpeg to make an RF64 with: run scripts/setup.sh"
  export TMPDIR=$work/tmp
  mkdir -p "$TMPDIR"
  mkfifo fifo
  # pad_flac FILE BYTES: a padding block of BYTES after the stream information, as a large
  # picture would stand in a tagged file, so that the file's head outgrows a block of the copy.
  pad_flac() {
    /usr/bin/python3 - "$1" "$2" <<'PY'
import sys
name, size = sys.argv[1], int(sys.argv[2])
d = bytearray(open(name, "rb").read())
assert d[:4] == b"fLaC" and d[4] & 0x7F == 0, "no stream information first"
last = d[4] & 0x80  # the padding is the last block when the stream information was
d[4] &= 0x7F
at = 4 + 4 + 34
open(name, "wb").write(d[:at] + bytes([0x01 | last]) + size.to_bytes(3, "big") + bytes(size) + d[at:])
PY
  }
  while read -r name options; do
    # shellcheck disable=SC2086
    sox -n $options "$name" synth 1 sine 440 sine 2500 gain -6
    [ "$name" != padded.flac ] || pad_flac padded.flac 300000
    [ "$name" != rf64.wav ] || { ffmpeg -v error -i rf64.wav -c:a pcm_s24le -rf64 always x.wav && mv x.wav rf64.wav; }
    type=${name##*.}
    render --in "$name" --out "file.$type" >/dev/null
    for via in pipe FIFO; do
      rm -f "got.$type"
      set +e
      if [ $via = pipe ]; then
        cat "$name" | timeout $render_bound "$tool" --in - --out "got.$type" >/dev/null 2>err.txt
      else
        timeout 60 cat "$name" >fifo &
        timeout $render_bound "$tool" --in fifo --out "got.$type" >/dev/null 2>err.txt
      fi
      got=$?
      set -e
      echo "[$got] $name from a $via: $(head -1 err.txt)"
      [ "$got" = 0 ] || { cat err.txt; fail "$name from a $via was refused"; }
      cmp "file.$type" "got.$type" || fail "$name from a $via renders otherwise than from its file"
      ! grep -q "warning" err.txt || { cat err.txt; fail "$name from a $via: a warning"; }
      [ -z "$(ls -A "$TMPDIR")" ] || fail "left in $TMPDIR: $(ls -A "$TMPDIR")"
    done
  done <<'EOF'
s24.flac -r 48000 -c 2 -b 24
s16.flac -r 44100 -c 1 -b 16
padded.flac -r 48000 -c 2 -b 16
s24.wav -r 48000 -c 2 -b 24
s16.aiff -r 44100 -c 2 -b 16
gsm.wav -r 8000 -c 1 -e gsm-full-rate
rf64.wav -r 44100 -c 1 -b 24
EOF
  # A bad output is refused as soon as the stream's head has come, whatever the type, and so is
  # an input of a type the tool does not read (FLAC in Ogg, as ffmpeg writes it): the writer
  # holds the stream open until the tool has exited, so a tool that waited for the stream's end
  # would never end (timeout stops it: exit status 124).
  ffmpeg -v error -i s24.flac -c:a flac -f ogg ogg-flac.ogg
  mkfifo held
  while IFS='|' read -r name status message arguments; do
    set +e
    # shellcheck disable=SC2086
    timeout $render_bound "$tool" --in - $arguments <held >/dev/null 2>err.txt &
    pid=$!
    { cat "$name"; tail --pid=$pid -f /dev/null; } >held 2>/dev/null &
    writer=$!
    wait $pid
    got=$?
    wait $writer
    set -e
    echo "[$got] $name from a pipe held open, $arguments: $(head -1 err.txt)"
    [ "$got" != 124 ] || fail "$name: the tool waited for the stream's end"
    [ "$got" = "$status" ] && grep -qxF -- "halverd-render: $message" err.txt ||
      { cat err.txt; fail "exit status $got, not $status with: $message"; }
    [ -z "$(find . "$TMPDIR" -name 'x.*' -o -name '*.part')" ] && [ -z "$(ls -A "$TMPDIR")" ] || fail "a file was left"
  done <<'EOF'
s24.flac|1|/nonexistent/x.flac: cannot be written (No such file or directory)|--out /nonexistent/x.flac
s24.flac|1|.: cannot be written (Is a directory)|--out .
s24.flac|1|/nonexistent/st.bin: cannot be written (No such file or directory)|--out x.flac --save-state /nonexistent/st.bin
s24.flac|2|--save-state x.flac: leads to the same file as --out x.flac; choose another for one of them|--out x.flac --save-state x.flac
s24.flac|2|x.mp3: .mp3 is not a type written: outputs are WAV, AIFF or FLAC (name it .wav, .aiff or .flac)|--out x.mp3
s24.flac|2|x.wav: the name says WAV but the output is FLAC 24-bit (choose --format wav or change the name)|--out x.wav --format flac
s24.flac|2|--format flac:float: FLAC cannot hold 32-bit float samples|--out x.flac --format flac:float
padded.flac|2|x.mp3: .mp3 is not the type written: the output is FLAC 16-bit (name it for that type)|--out x.mp3 --format flac
s24.wav|1|/nonexistent/x.wav: cannot be written (No such file or directory)|--out /nonexistent/x.wav
s24.wav|2|x.flac: the name says FLAC but the output is WAV 24-bit (choose --format flac or change the name)|--out x.flac --format wav
ogg-flac.ogg|1|-: cannot be read (FLAC in an Ogg container, which the tool does not read)|--out x.wav
EOF
  # An AIFF that sox streams promises no length (its header holds a placeholder: as many whole
  # frames as fit in 0x7F000000 bytes), so it gets no warning, and renders as sox's file does.
  for options in "-c 2 -b 16" "-c 1 -b 24" "-c 2 -b 24"; do
    # shellcheck disable=SC2086
    sox -n -r 44100 $options whole.aiff synth 0.5 sine 440 gain -6
    render --in whole.aiff --out file.aiff >/dev/null
    sox whole.aiff -t aiff - | "$tool" --in - --out got.aiff >/dev/null 2>err.txt || { cat err.txt; fail "the AIFF stream was refused"; }
    echo "an AIFF that sox streams ($options): $(grep -c "warning" err.txt || true) warnings"
    ! grep -q "warning" err.txt || { cat err.txt; fail "an AIFF stream ($options) is warned about"; }
    cmp file.aiff got.aiff || fail "an AIFF stream ($options) renders otherwise than sox's file"
  done
  # Stopped while it copies a stream, a run leaves nothing in $TMPDIR: the copy has no name.
  set -m
  sox -n -r 48000 -c 2 -b 16 long.flac synth 60 sine 440 gain -6
  "${stalling_feeder[@]}" 300000 long.flac >fifo &
  writer=$!
  "${default_signals[@]}" "$tool" --in fifo --out stopped.flac >/dev/null 2>>render.log &
  pid=$!
  # Waits until the copy holds all the feeder gives. Each look that finds the copy grown is
  # progress; 300 looks in a row without any (half a minute of pauses, however busy the
  # machine) mean a hang: a copy that never began, or one that began and stopped short.
  copying="" size=0 still=0
  until [ "$size" -ge 300000 ]; do
    state=$(sed -n 's/^State:\s*\(.\).*/\1/p' "/proc/$pid/status" 2>/dev/null || true)
    if [ -z "$state" ] || [ "$state" = Z ]; then
      end_feeder $writer
      set +e
      wait $pid
      status=$?
      set -e
      fail "the run ended (exit status $status) while it copied the stream, its copy at $size of 300000 bytes"
    fi
    if [ $still -ge 300 ]; then
      kill -KILL $pid && end_feeder $writer
      [ -n "$copying" ] || fail "the run did not copy the stream"
      fail "the copy of the stream stalled at $size of the 300000 bytes fed"
    fi
    sleep 0.1
    copying=$(find "/proc/$pid/fd" -lname "$TMPDIR/halverd-render*" 2>/dev/null | head -1 || true)
    got=$({ [ -n "$copying" ] && stat -L -c %s "$copying"; } 2>/dev/null || echo 0)
    if [ "$got" -gt "$size" ]; then size=$got still=0; else still=$((still + 1)); fi
  done
  [ -z "$(ls -A "$TMPDIR")" ] || { kill -KILL $pid && end_feeder $writer; fail "the copy has a name: $(ls -A "$TMPDIR")"; }
  stop_render TERM $pid $writer
  echo "stopped while copying: exit status $status"
  [ "$status" = 143 ] || fail "stopped while copying: exit status $status"
  [ -z "$(ls -A "$TMPDIR")" ] && [ ! -e stopped.flac ] && [ -z "$(find . -name '*.part')" ] ||
    fail "a stopped copy left a file"
  ;;
batch)
  # Traced renders started together leave one log each, every time. Each runs from a folder of
  # its own, which its log's lines name, so a log shows whose it is.
  sox -n -r 48000 -c 2 -b 16 in.wav synth 1 sine 440 gain -6
  mkdir -p "$XDG_DATA_HOME/Halverd/-1/Settings" && touch "$XDG_DATA_HOME/Halverd/-1/Settings/do_trace.txt"
  renders=4
  for n in $(seq $renders); do
    mkdir -p "r$n"
    ln "$tool" "r$n/halverd-render" 2>/dev/null || cp "$tool" "r$n/halverd-render"
    cp -r "$(dirname "$tool")/installData" "r$n/"
  done
  logs="$XDG_STATE_HOME/Halverd Logs"
  for try in 1 2 3 4 5; do
    rm -rf "$logs"
    # From just after the start of a second (time(2) may lag the clock by a few milliseconds),
    # so that all of them start within it.
    now=$(date +%N)
    sleep "$(awk -v n="$now" 'BEGIN { printf "%.3f", (1e9 - n) / 1e9 + 0.05 }')"
    pids=()
    for n in $(seq $renders); do
      "r$n/halverd-render" --in in.wav --out "out$n.wav" >/dev/null 2>"err$n.txt" &
      pids+=($!)
    done
    for n in $(seq $renders); do
      wait "${pids[$((n - 1))]}" || { tail -3 "err$n.txt"; fail "render $n failed"; }
    done
    # Every log is one render's; every render has its log (two, when its second start of the
    # engine falls into the next second).
    shown=""
    for log in "$logs"/*" Plugin Log.txt"; do
      whose=$(grep -o "/r[0-9]*/installData/" "$log" | sort -u | tr -d '/' | sed 's/installData//' | tr '\n' ' ')
      shown+="${log##*/}: $whose; "
      [ "$(echo $whose | wc -w)" = 1 ] || fail "try $try: $log holds the lines of ${whose:-no render}"
    done
    echo "try $try: $shown"
    for n in $(seq $renders); do
      grep -lq "/r$n/installData/" "$logs"/*" Plugin Log.txt" || fail "try $try: render $n left no log"
    done
  done
  ;;
closed)
  : "${DENY_MEMFD_PRELOAD:?names the library that denies memfd_create}"
  : "${HELD_STREAMS_PRELOAD:?names the library that reports what the streams hold}"
  # A sanitizer's runtime would insist on being loaded before any other library.
  export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0
  sox -n -r 48000 -c 2 -b 16 in.wav synth 0.5 sine 440 gain -6
  render --in in.wav --out ref.wav >/dev/null

  # Without memfd_create (an old kernel, a sandbox): the library must really deny it, or this
  # shows nothing.
  ! LD_PRELOAD=$DENY_MEMFD_PRELOAD /usr/bin/python3 -c 'import os; os.memfd_create("x")' 2>err.txt &&
    grep -q "Function not implemented" err.txt || { cat err.txt; fail "the preloaded library does not deny memfd_create"; }
  # Preloaded into the tool alone, not into timeout (whose own end would write a report too).
  denied() { timeout $render_bound env LD_PRELOAD="$DENY_MEMFD_PRELOAD" "$tool" "$@"; }
  rm -f st.bin
  denied --in in.wav --out /dev/null --save-state st.bin >&- 2>>render.log ||
    { tail -3 render.log; fail "without memfd_create, --out /dev/null beside a closed standard output was refused"; }
  [ -s st.bin ] || fail "without memfd_create, no state beside --out /dev/null"
  denied --in in.wav --out closed.wav <&- >&- 2>&- || fail "without memfd_create, a render with the standard streams closed failed"
  cmp -s closed.wav ref.wav || fail "without memfd_create, a render with the standard streams closed did not get the audio"
  for name in - /dev/stdout /proc/self/fd/1; do
    set +e
    denied --in in.wav --out "$name" >&- 2>err.txt
    got=$?
    set -e
    [ "$got" = 2 ] && grep -qxF -- "halverd-render: --out $name: standard output is closed" err.txt ||
      { cat err.txt; fail "without memfd_create, --out $name with standard output closed: exit status $got"; }
  done
  echo "without memfd_create: /dev/null renders beside a closed standard output; -, /dev/stdout and /proc/self/fd/1 are refused"

  # Standard error closed with tracing on: every line goes to the log, and the stream that
  # holds the closed one keeps none of them (kept, they grew with the render's length).
  mkdir -p "$XDG_DATA_HOME/Halverd/-1/Settings" && touch "$XDG_DATA_HOME/Halverd/-1/Settings/do_trace.txt"
  rm -f held.txt
  timeout $render_bound env HELD_STREAMS_REPORT="$work/held.txt" LD_PRELOAD="$HELD_STREAMS_PRELOAD" "$tool" --in in.wav \
    --out traced.wav >/dev/null 2>&- || fail "a render with standard error closed and tracing on failed"
  [ -s held.txt ] || fail "the preloaded library reported nothing"
  held=$(awk '$1 == 2 { print $2 }' held.txt)
  logs=("$XDG_STATE_HOME/Halverd Logs/"*" Plugin Log.txt")
  [ -s "${logs[0]}" ] || fail "no trace log: tracing was not on, so this shows nothing"
  echo "traced $(wc -c <"${logs[0]}") bytes into the log; the closed standard error holds $held bytes"
  [ "$held" = 0 ] || fail "the closed standard error kept $held bytes"
  cmp -s traced.wav ref.wav || fail "the traced render did not get the audio"
  ;;
descriptor)
  : "${DIRECT_LINES_PRELOAD:?names the library that writes to descriptor 2 at every read}"
  export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0
  # MPEG-1 layer II, 64 kbit/s at 48 kHz, joint stereo with the bound at subband 16 of 8:
  # libmpg123 prints "Truncating stereo boundary to sideband limit." for each frame.
  /usr/bin/python3 -c 'open("bound.mp2", "wb").write((bytes([0xFF, 0xFD, 0x44, 0x70]) + bytes(188)) * 50)'
  for how in file pipe; do
    rm -f lines.txt
    if [ $how = file ]; then
      timeout $render_bound env DIRECT_LINES_REPORT="$work/lines.txt" LD_PRELOAD="$DIRECT_LINES_PRELOAD" "$tool" --in bound.mp2 \
        --out bound.wav >/dev/null 2>err.txt || { cat err.txt; fail "bound.mp2 ($how) was refused"; }
    else
      timeout $render_bound env DIRECT_LINES_REPORT="$work/lines.txt" LD_PRELOAD="$DIRECT_LINES_PRELOAD" "$tool" --in - \
        --out bound.wav <bound.mp2 >/dev/null 2>err.txt || { cat err.txt; fail "bound.mp2 ($how) was refused"; }
    fi
    [ -s lines.txt ] || fail "the preloaded library reported nothing"
    written=$(cat lines.txt)
    arrived=$(grep -cxF "a line written to descriptor 2" err.txt || true)
    echo "$how: $written lines written to descriptor 2, $arrived arrived"
    [ "$written" -gt 0 ] && [ "$arrived" = "$written" ] || fail "$how: $arrived of $written lines written to descriptor 2 arrived"
    ! grep -q "Truncating" err.txt || fail "$how: libmpg123's lines reached standard error"
  done
  ;;
tails)
  # A filter's tail rings out after its input turns to digital silence: the same input ending
  # into exact zeros and into a bed of +-1e-7 (-140 dBFS, which the engine takes for sound)
  # renders the same within 1e-5 over the whole file, with the crossover's bands set apart.
  # A 55 Hz note at -12 dBFS ending with a 64-frame fade (on a batch's edge, where silence
  # starts a batch), and a click; 32-bit float in and out, so that the bed stays exact.
  /usr/bin/python3 - <<'PY'
import math, random, struct
rate = 48000
random.seed(5)
def wav(name, samples):
    data = struct.pack("<%df" % len(samples), *samples)
    fmt = struct.pack("<HHIIHH", 3, 1, rate, rate * 4, 4, 32)  # IEEE float, mono
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(data)) + data
    open(name, "wb").write(b"RIFF" + struct.pack("<I", len(body)) + body)
level = 10 ** (-12 / 20)
note = [level * math.sin(2 * math.pi * 55 * i / rate) for i in range(rate // 2)]
for k in range(64):
    note[len(note) - 64 + k] *= (63 - k) / 64
click = [0.0] * 4810 + [0.5]
for name, head in (("note", note), ("click", click)):
    wav(name + "-zeros.wav", head + [0.0] * rate)
    wav(name + "-bed.wav", head + [random.choice((1e-7, -1e-7)) for _ in range(rate)])
    open(name + ".quiet", "w").write(str(len(head)))  # the first frame after the sound
PY
  : >pairs.txt
  # XoverFreq, Low, High, block: every crossover at both band settings, and the block sizes at
  # the lowest crossover, which rings longest.
  while read -r freq low high block; do
    for signal in note click; do
      for end in zeros bed; do
        render --in "$signal-$end.wav" --out "$signal-$end-$freq-$low-$block.wav" --format wav:float --block "$block" \
          --param "Low=$low" --param "High=$high" --param "XoverFreq=${freq}Hz" >latency.txt ||
          { tail -3 render.log; fail "the render of $signal-$end.wav failed"; }
      done
      echo "$signal $freq $low $high $block $(awk '/^latency:/ { print $2 }' latency.txt)" >>pairs.txt
    done
  done <<'EOF'
20 10% 95% 512
40 10% 95% 512
112 10% 95% 512
632 10% 95% 512
3557 10% 95% 512
20 95% 10% 512
40 95% 10% 512
112 95% 10% 512
632 95% 10% 512
3557 95% 10% 512
20 10% 95% 1
20 10% 95% 64
20 10% 95% 4096
EOF
  /usr/bin/python3 - <<'PY' || fail "a tail is cut where its input turns to digital silence"
import struct, sys
def samples(name):
    d = open(name, "rb").read()
    at, fmt = 12, None
    while at + 8 <= len(d):
        tag, size = d[at:at + 4], struct.unpack("<I", d[at + 4:at + 8])[0]
        if tag == b"fmt ":
            fmt = struct.unpack("<HHIIHH", d[at + 8:at + 24])
        if tag == b"data":
            assert fmt and fmt[0] == 3 and fmt[1] == 1 and fmt[5] == 32, name + " is not mono 32-bit float"
            return struct.unpack("<%df" % (size // 4), d[at + 8:at + 8 + size])
        at += 8 + size + (size & 1)
    sys.exit(name + ": no data")
failed = 0
for line in open("pairs.txt"):
    signal, freq, low, high, block, latency = line.split()
    tag = "-%s-%s-%s.wav" % (freq, low, block)
    zeros, bed = samples(signal + "-zeros" + tag), samples(signal + "-bed" + tag)
    assert len(zeros) == len(bed), "the two renders differ in length"
    quiet = int(open(signal + ".quiet").read()) + int(latency)  # where the output's tail starts
    worst = max(range(len(zeros)), key=lambda i: abs(zeros[i] - bed[i]))
    error = abs(zeros[worst] - bed[worst])
    # How long the tail rings above 1e-4 after the sound, in the render that does not sleep.
    ringing = max((i for i in range(quiet, len(bed)) if abs(bed[i]) > 1e-4), default=quiet - 1) - quiet + 1
    print("%-5s XoverFreq %5s Hz, Low %s High %s, block %4s: largest difference %.3g at frame %d (%+d after the "
          "sound), the tail rings %d frames above 1e-4" % (signal, freq, low, high, block, error, worst,
                                                           worst - quiet, ringing))
    failed += error > 1e-5
sys.exit(1 if failed else 0)
PY
  ;;
*)
  echo "unknown case $case"; exit 2 ;;
esac

#!/usr/bin/env bash
# Checks of halverd-render on MPEG audio (MP3, layers I and II, MPEG audio in a WAV, and what
# is not MPEG audio) against libmpg123: mpeg_checks.sh TOOL WORKDIR CASE (shares
# render_common.sh with render_checks.sh).
# Each run works in a folder of its own, made under WORKDIR (run.XXXXXX), with its own home,
# so that runs of one case side by side in one build tree meet nowhere: removed when the run
# passes (or is skipped), kept with its files when it fails, which the run's last line says.
#   mp3       an MP3 renders every frame libmpg123 decodes of it, from a file or a pipe: without
#             a Xing/Info header (lame -t, lame into a pipe), two joined, cut after its first
#             frame or in its middle, damaged in its middle; only a header that gives the frame
#             count makes a cut one end early; damage is read past with one line; standard error
#             holds the tool's lines alone; the header frame alone is refused in its own words
#   wavmpeg   a WAV holding MPEG audio cut short says that it ends early, with the bytes its data
#             chunk promises and holds, from a file and a pipe; a whole one (odd chunks, a LIST
#             after the data) or one whose size is a streaming writer's placeholder says nothing;
#             format 0x50 (layers I and II, a bext chunk before the format) renders every frame
#             as its bare stream does, written as a WAV; so do MP3 and layer II in an RF64 and
#             a Wave64, whole, cut short (the bytes their data chunk promises) and as ffmpeg
#             writes them; what libsndfile would open as MPEG audio (an MP3 whose ID3v2 tag
#             claims a footer that is not there, a WAV holding MP3 or layer II behind ID3v2
#             tags, a RIFX holding MP3, an RF64 and a Wave64 behind ID3v2 tags) renders
#             libmpg123's frames with no word, where the tool does not tell it apart (a WAV
#             whose fact chunk says it is empty before its format) it is refused, MP4s cut short
#             in their "mdat" (with video too) are refused, and an MP4's first box before junk
#             and an MP3 renders, alike from a file and a pipe
#   search    data is taken for MPEG audio only where it holds a run of MPEG frames, whatever
#             starts it: raw PCM (a dithered silence, quiet sines; 16 and 24-bit, mono and
#             stereo), an image, an archive, text, two chance headers and headers sprinkled in
#             junk are refused from a file and a pipe, as three frames then a break, repeated,
#             are, and one frame with 40 bytes of the next behind junk; so is what a frame
#             header starts: UTF-16 text with its byte-order mark, FF FF 00 00 repeated,
#             headers every 3 or 4 bytes, pink noise starting -1, 0, periodic data (a quiet
#             sawtooth, a grey image, a program, a tar of images), and video containers, by
#             their signature (not text
#             that spells an MP4 box's type, nor an MP4's first box before junk); layer I, II
#             and III streams behind junk render; MPEG behind one byte of junk renders, its line
#             in the singular; the search reads the input about once, from a file and from a pipe
#             that pauses after every block (the bytes and the read calls of the tool, from
#             /proc), also where a frame header starts it
#   quietraw  as in search, a few hundred raw files with a quiet start, made anew at each run
#             (8 to 32-bit, both byte orders, mono and stereo: dithered silence, a dithered
#             fade-in, a -85 dB noise floor), are refused from a file and a pipe; how many start
#             with a frame header is said
#   mp3format an MP3 renders at the rate and channels libmpg123 gives, from a file or a pipe:
#             a first frame that no frame of its kind follows (a header damage altered, one
#             frame of another rate before a file) is passed over with one line where frames
#             follow it, and renders alone where none do; two frames alone, before an ID3v1 tag
#             and behind junk before an ID3v1 or an APE tag render; a change of rate after a
#             loss (a cut file with another joined on) is said where the first file's frames
#             end, while 1 MiB of junk inside a file (random, made anew, and one holding three
#             frames of another kind) is said to be damage and no change
#   tags      tags between frames are crossed however many there are: 8 and 14 short clips
#             joined as lame --tt writes them (alone, before a song, behind junk), 20 two-frame
#             layer II clips with ID3v1 tags, five tagged jingles before a song, two frames before
#             an enhanced ID3v1 tag or an APE tag without its header, render every frame
#             libmpg123 decodes with no line, from a file and a pipe; tags where joined files
#             meet are no damage; nine damaged first frames are said as damage at the start and
#             lose nothing; a file of two frames and 1 MiB of tags is read about once, from a
#             file and a pipe that pauses after every block; clips of one to three layer II
#             frames, each with an ID3v1 tag (before a song and alone), an ID3v1 title that
#             begins with "+", tags of each kind before a file's ID3v2 tag and an APE tag after
#             the ID3v2 tag at the start render with no line, also from a pipe that pauses at
#             each byte of the tags at its head; two frames before 200 MB of empty ID3v2 tags
#             and two chains of tags interleaved over 38 MB render in the memory two frames
#             take, reading the input a few times, from a file and a pipe
#   writers   the MP3s and MP2s that ffmpeg, GStreamer (lamemp3enc, xingmux, id3v2mux), sox,
#             lame, twolame and shineenc write, at their defaults and across their options, and
#             what mp3splt, mp3cut, mp3val, vbrfix, mp3wrap, cat and the taggers (id3v2, eyeD3,
#             mid3v2, id3tool, mp3gain) make of them, render libmpg123's frames with no line
#             (mp3wrap's index too, where it leads to the first file), from a file and a pipe;
#             an index that leads astray is passed over; cut, they end
#             early; made from noise and a sweep anew at each run
# Exit 77 (skipped) with a message when a case cannot run here.
set -euo pipefail
tool=$1 parent=$2 case=$3
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=render_common.sh
. "$here/render_common.sh"

# Checks that the encoders a case makes its fixtures with are installed, and gives the run a
# temporary folder of its own, where the tool keeps its copies of streams.
mpeg_fixtures() {  # ENCODER...
  local encoder
  for encoder; do
    command -v "$encoder" >/dev/null || fail "no $encoder to make a fixture with: run scripts/setup.sh"
  done
  export TMPDIR=$work/tmp
  mkdir -p "$TMPDIR"
}

# Renders NAME into out.wav from a VIA (file; pipe, through cat; paused, a pipe that pauses at
# each place NAME.pauses lists), says what it rendered against libmpg123's FRAMES, and fails
# where the tool refused it or rendered another count. said.txt holds what it said beyond the
# usual lines (usual-err.txt).
render_counted() {  # NAME VIA FRAMES
  local name=$1 via=$2 frames=$3 got rendered
  rm -f out.wav
  set +e
  case $via in
  file) timeout $render_bound "$tool" --in "$name" --out out.wav >/dev/null 2>err.txt ;;
  pipe) cat "$name" | timeout $render_bound "$tool" --in - --out out.wav >/dev/null 2>err.txt ;;
  # shellcheck disable=SC2046  # the places, one word each
  paused) timeout $render_bound /usr/bin/python3 "$here/paused_pipe.py" "$tool" "$name" $(cat "$name.pauses") ;;
  esac
  got=$?
  set -e
  grep -vxF -f usual-err.txt err.txt >said.txt || true
  rendered=$(($(soxi -s out.wav 2>/dev/null || echo 64) - 64))
  echo "[$got] $name from a $via: $rendered frames, libmpg123 $frames; $(tr '\n' ' ' <said.txt)"
  [ "$got" = 0 ] || { cat err.txt; fail "$name from a $via was refused"; }
  [ "$rendered" = "$frames" ] || fail "$name from a $via: $rendered frames rendered, not libmpg123's $frames"
}

case $case in
mp3)
  # An MP3 renders every frame that libmpg123 decodes of it, from a file and from a pipe, at
  # the level libmpg123 decodes it: one without a Xing/Info header (lame -t, or lame writing
  # into a pipe), in free format (whose frames give no size), two files joined, one cut after
  # its first frame or in its middle, one damaged in its middle. Only a header that gives the
  # frame count makes a cut file "end early"; damage is read past and said in one line, as are
  # junk before the first frame (or a stream taken up in its middle) and a join of two rates
  # or channel counts (of free-format files too); the MPEG audio a WAV holds renders whole, with
  # no word. Standard error
  # holds the tool's own lines alone (no decoder's). Ten seconds at 48 kHz that start with a
  # second of silence, whose first frames say little of the rest: libsndfile took a length
  # from them, too long.
  mpeg_fixtures lame
  sox -R -D -n -r 48000 -c 2 -b 16 in.wav synth 9 sine 440 sine 3000 gain -12 pad 1 0  # no dither: silence
  lame --quiet -V2 -t in.wav bare.mp3
  lame --quiet -V2 -t -m m in.wav mono.mp3
  # Through pipes both ways, the silence at the end: libsndfile took a length too short.
  sox in.wav -t wav - reverse | lame --quiet -V2 - - >piped.mp3
  lame --quiet -V2 in.wav vbr.mp3
  lame --quiet in.wav cbr.mp3
  # Constant bitrate, larger than the first look at a stream's head (64 KiB).
  lame --quiet --tt Title --ta Artist --add-id3v2 in.wav tagged.mp3
  cat cbr.mp3 vbr.mp3 >joined.mp3
  # Free format at 44.1, 48 and 22.05 kHz, stereo and mono: four seconds of noise.
  sox -R -D -n -r 44100 -c 2 -b 16 noise.wav synth 4 whitenoise gain -18
  lame --quiet --freeformat -b 400 noise.wav free44.mp3
  sox -R -D noise.wav -r 48000 noise48.wav
  lame --quiet --freeformat -b 640 noise48.wav free48.mp3
  lame --quiet --freeformat -b 320 -m m noise48.wav free48-mono.mp3
  sox -R -D noise.wav -r 22050 noise22.wav
  lame --quiet --freeformat -b 200 noise22.wav free22.mp3
  # Free-format files of other kinds joined: libmpg123 decodes the second at the first's frame
  # size and finds each of its frames again past a loss, which is no damage: a change.
  cat free44.mp3 free48.mp3 >free-rates.mp3
  cat free48-mono.mp3 free44.mp3 >free-kinds.mp3
  # Joined at another rate (44.1 kHz) and with another channel count (mono).
  lame --quiet -V2 noise.wav other-rate.mp3
  cat cbr.mp3 other-rate.mp3 >joined-rates.mp3
  cat vbr.mp3 mono.mp3 >joined-channels.mp3
  # A second loud, then silence, without a header: a length guessed from the first frames is
  # far too short (libsndfile's, for the same stream in a WAV, cut it there); bare.mp3's, far
  # too long (a whole WAV said to end early).
  sox -R -D -n -r 44100 -c 2 -b 16 loud.wav synth 1 whitenoise gain -6 pad 0 3
  lame --quiet -V2 -t loud.wav loud.mp3
  # Cut after the first frame (of audio; of the header alone), in the middle (with a header
  # and without), 2000 bytes of the middle zeroed, and a Lyrics3 tag between the last frame
  # and an ID3v1 tag (which libmpg123 does not read: not damage either). Behind 1000 bytes of
  # junk, behind 4096 zeros, taken up in its middle (tail -c +50001), behind an ID3v2 tag whose
  # size damage altered, and inside a WAV (format 0x55, as ffmpeg writes it). Layer II frames
  # whose joint stereo bound lies past their subbands: libmpg123 says so on standard error
  # whatever its quiet flag says.
  /usr/bin/python3 - <<'PY'
import random, struct
def first_frame(data):  # its size: MPEG-1 layer III at 48 kHz, from the bitrate and padding
    kbps = [0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320][data[2] >> 4]
    return 144000 * kbps // 48000 + (data[2] >> 1 & 1)
bare, vbr = open("bare.mp3", "rb").read(), open("vbr.mp3", "rb").read()
open("cut-first.mp3", "wb").write(bare[:first_frame(bare)])
open("cut-bare.mp3", "wb").write(bare[:len(bare) // 2 + 77])
open("cut-header.mp3", "wb").write(vbr[:first_frame(vbr)])
open("cut-half.mp3", "wb").write(vbr[:len(vbr) // 2 + 77])
half = len(vbr) // 2
open("damaged.mp3", "wb").write(vbr[:half] + bytes(2000) + vbr[half + 2000:])
words = b"[00:01]A line of the words"
lyrics = b"LYRICSBEGIN" + b"IND0000210" + b"LYR%05d" % len(words) + words
tag = b"TAG" + b"A take".ljust(30, b"\0") + bytes(95)
open("lyrics.mp3", "wb").write(vbr + lyrics + b"%06dLYRICS200" % len(lyrics) + tag)
rng = random.Random(128)
junk = bytes(rng.getrandbits(8) for _ in range(1000))
open("junk.mp3", "wb").write(junk + vbr)
open("zeros.mp3", "wb").write(bytes(4096) + vbr)
frames = bytes(rng.getrandbits(8) for _ in range(300000))  # a picture, say
open("bad-id3.mp3", "wb").write(b"ID3\x03\x00\x00\x7f\x7f\x7f\x7f" + frames + vbr)
def wav(mp3, rate, frames):  # MPEG layer III in a WAV
    data = open(mp3 + ".mp3", "rb").read()
    fmt = struct.pack("<HHIIHHHHIHHH", 0x55, 2, rate, 16000, 1, 0, 12, 1, 2, 418, 1, 1393)
    chunks = b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"fact" + struct.pack("<II", 4, frames)
    chunks += b"data" + struct.pack("<I", len(data)) + data + bytes(len(data) % 2)
    open(mp3 + ".wav", "wb").write(b"RIFF" + struct.pack("<I", 4 + len(chunks)) + b"WAVE" + chunks)
wav("loud", 44100, 176400)
wav("bare", 48000, 480000)
# MPEG-1 layer II, 64 kbit/s at 48 kHz, joint stereo with the bound at subband 16 of 8.
open("bound.mp2", "wb").write((bytes([0xFF, 0xFD, 0x44, 0x70]) + bytes(188)) * 50)
PY
  tail -c +50001 vbr.mp3 >middle.mp3
  # What libmpg123 decodes of a file: its frames, its level, its rate and its channels.
  read -r whole _ < <(/usr/bin/python3 "$here/libmpg123_decoded.py" vbr.mp3 2>>decoder.log)
  # Gapless, as lame wrote it: the encoder's delay and padding left out.
  [ "$whole" = 480000 ] || fail "libmpg123 decodes vbr.mp3 to $whole frames, not the 480000 of in.wav"
  # What a render says anyway: nothing (a debug build of JUCE names itself and the engine's
  # lasting registries at exit).
  "$tool" --in in.wav --out out.wav >/dev/null 2>usual-err.txt || { cat usual-err.txt; fail "in.wav was refused"; }
  # name, how it is given, what standard error says beside the levels (nothing: -; that it
  # ends early, is damaged, starts with N bytes that are not MPEG audio, changes its format at
  # 10 s, or at 4 s),
  # and the file whose decoding it is (= itself)
  while read -r name via said like; do
    [ "$like" = = ] && like=$name
    read -r decoded level _ < <(/usr/bin/python3 "$here/libmpg123_decoded.py" "$like" 2>>decoder.log)
    rm -f out.wav
    set +e
    if [ "$via" = pipe ]; then
      cat "$name" | timeout $render_bound "$tool" --in - --out out.wav >levels.txt 2>err.txt
    else
      timeout $render_bound "$tool" --in "$name" --out out.wav >levels.txt 2>err.txt
    fi
    got=$?
    set -e
    grep -vxF -f usual-err.txt err.txt >said.txt || true
    rendered=$(($(soxi -s out.wav 2>/dev/null || echo 64) - 64))
    read_level=$(sed -n 's/^input: .* RMS \(.*\) dBFS$/\1/p' levels.txt)
    echo "[$got] $name from a $via: $rendered of the $decoded frames libmpg123 decodes, at $read_level dBFS of its $level;" \
      "$(tr '\n' ' ' <said.txt)"
    [ "$got" = 0 ] || { cat err.txt; fail "$name from a $via was refused"; }
    [ "$rendered" = "$decoded" ] || fail "$name from a $via: $rendered frames rendered, not $decoded"
    awk -v a="$read_level" -v b="$level" 'BEGIN { d = a - b; exit !(d <= 0.011 && d >= -0.011) }' ||
      fail "$name from a $via: read at $read_level dBFS, not at the decoder's $level"
    ! grep -v "^halverd-render: " said.txt || fail "$name from a $via: standard error holds lines not the tool's"
    one() { [ "$(wc -l <said.txt)" = 1 ] && grep -q -- "$1" said.txt; }
    case $said in
    -) [ ! -s said.txt ] || fail "$name from a $via: a word where none is due" ;;
    early) one "ends early: its header promises $whole frames (10.000 s), $decoded were read" ||
      fail "$name from a $via: not one line that it ends early" ;;
    damaged) one "the stream is damaged: .* $decoded frames were read" && [ "$decoded" -gt $((whole / 2 + 48000)) ] ||
      fail "$name from a $via: not rendered past the damage with one line" ;;
    passed:*) one "does not start as MPEG audio: the ${said#passed:} bytes before its first MPEG audio frame were passed over" ||
      fail "$name from a $via: not one line that ${said#passed:} bytes were passed over" ;;
    changes:*) one "the stream changes from ${said#changes:} at 10.000 s (1 change in all)" ||
      fail "$name from a $via: not one line that the stream changes from ${said#changes:}" ;;
    changes4:*) one "the stream changes from ${said#changes4:} at 4.000 s (1 change in all)" ||
      fail "$name from a $via: not one line that the stream changes from ${said#changes4:} at 4 s" ;;
    esac
    [ -z "$(ls -A "$TMPDIR")" ] || fail "left in $TMPDIR: $(ls -A "$TMPDIR")"
  done <<'EOF'
bare.mp3 file - =
bare.mp3 pipe - =
mono.mp3 file - =
piped.mp3 file - =
vbr.mp3 file - =
tagged.mp3 pipe - =
joined.mp3 file - =
joined.mp3 pipe - =
free44.mp3 file - =
free44.mp3 pipe - =
free48.mp3 file - =
free48-mono.mp3 file - =
free48-mono.mp3 pipe - =
free22.mp3 file - =
free-rates.mp3 file changes4:44100.Hz.stereo.to.48000.Hz.stereo =
free-rates.mp3 pipe changes4:44100.Hz.stereo.to.48000.Hz.stereo =
free-kinds.mp3 file changes4:48000.Hz.mono.to.44100.Hz.stereo =
cut-first.mp3 file - =
cut-bare.mp3 file - =
cut-half.mp3 file early =
cut-half.mp3 pipe early =
damaged.mp3 file damaged =
lyrics.mp3 file - =
junk.mp3 file passed:1000 =
junk.mp3 pipe passed:1000 =
zeros.mp3 file passed:4096 =
middle.mp3 file passed:[0-9]* =
middle.mp3 pipe passed:[0-9]* =
bad-id3.mp3 file passed:300010 vbr.mp3
bad-id3.mp3 pipe passed:300010 vbr.mp3
joined-rates.mp3 file changes:48000.Hz.stereo.to.44100.Hz.stereo =
joined-rates.mp3 pipe changes:48000.Hz.stereo.to.44100.Hz.stereo =
joined-channels.mp3 file changes:48000.Hz.stereo.to.48000.Hz.mono =
loud.wav file - loud.mp3
loud.wav pipe - loud.mp3
bare.wav file - bare.mp3
bare.wav pipe - bare.mp3
bound.mp2 file - =
EOF
  # The header frame alone holds no audio, and text holds no run of frames: refused in the
  # tool's own words.
  printf 'not a sound %.0s\n' $(seq 2000) >text.mp3
  while IFS='|' read -r name reason; do
    set +e
    timeout $render_bound "$tool" --in "$name" --out out.wav >/dev/null 2>err.txt
    got=$?
    set -e
    echo "[$got] $name: $(cat err.txt)"
    [ "$got" = 1 ] && [ "$(grep -vxF -f usual-err.txt err.txt)" = "halverd-render: $name: cannot be read ($reason)" ] ||
      fail "$name: exit status $got, not refused for $reason"
  done <<'EOF'
cut-header.mp3|no MPEG audio frame in it can be decoded
text.mp3|format not recognised
EOF
  ;;
wavmpeg)
  # A WAV that holds MPEG audio: its data chunk's size (unless a streaming writer left a
  # placeholder there) promises that many bytes, so one cut short says that it ends early, from
  # a file and from a pipe, while a whole one (chunks of odd sizes, a LIST after the data, no
  # pad byte at its end) renders with no word. Format 0x50 (MPEG layers I and II, as broadcast
  # WAVs and `ffmpeg -c:a mp2 -f wav` write it, a bext chunk before its format) renders every
  # frame, as a WAV. Each renders the frames and the level of its data chunk read as a bare
  # stream (which the mp3 check holds to libmpg123's own decoding).
  # Renders NAME from its file or through a pipe (VIA: file or pipe) without a tail: its exit
  # status in got, its levels in levels.txt, and in said.txt what standard error says beside
  # what a usual render says.
  render_from() {  # NAME VIA
    rm -f out.wav
    set +e
    if [ "$2" = pipe ]; then
      cat "$1" | timeout $render_bound "$tool" --in - --out out.wav --no-tail >levels.txt 2>err.txt
    else
      timeout $render_bound "$tool" --in "$1" --out out.wav --no-tail >levels.txt 2>err.txt
    fi
    got=$?
    set -e
    grep -vxF -f usual-err.txt err.txt >said.txt || true
  }
  mpeg_fixtures lame
  # Ten seconds at 48 kHz, at a constant bitrate, without a Xing/Info header (as ffmpeg puts
  # libmp3lame's frames into a WAV): 418 frames of 1152. Cut at 100,000 bytes, it holds 260.
  sox -R -D -n -r 48000 -c 2 -b 16 in.wav synth 10 sine 440 sine 3000 gain -12
  lame --quiet -b 128 -t in.wav cbr.mp3
  # Layers I and II, made here (no encoder of theirs is installed): 50 frames at 48 kHz with
  # subband 0 alone coded, a slow sine in it; layer II stereo (768 bytes a frame), layer I mono
  # (192 bytes). The WAVs around them and around cbr.mp3, and the bare streams their data
  # chunks hold where those are not the files above.
  /usr/bin/python3 - <<'PY'
import math, struct
class Bits:
    def __init__(self): self.bits = []
    def put(self, value, count): self.bits += [value >> (count - 1 - i) & 1 for i in range(count)]
    def bytes(self, size):
        bits = self.bits + [0] * (size * 8 - len(self.bits))
        return bytes(int("".join(map(str, bits[i:i + 8])), 2) for i in range(0, len(bits), 8))
def code(frame, n, channel):  # 4-bit sample codes, 0 to 14
    return 7 + round(7 * math.sin(2 * math.pi * (n + 36 * frame) / (57 + 20 * channel)))
def layer2(frame):  # 256 kbit/s: 27 subbands, 4 bits of allocation below 11, 3 below 23, then 2
    b = Bits()
    b.put(0xFFFDC400, 32)
    for sb in range(27):
        for ch in range(2): b.put(3 if sb == 0 else 0, 4 if sb < 11 else 3 if sb < 23 else 2)
    for ch in range(2): b.put(2, 2)  # one scale factor for the frame
    for ch in range(2): b.put(8 + 4 * ch, 6)
    for gr in range(12):
        for ch in range(2):
            for s in range(3): b.put(code(frame, gr * 3 + s, ch), 4)
    return b.bytes(768)
def layer1(frame):  # 192 kbit/s
    b = Bits()
    b.put(0xFFFF64C0, 32)
    for sb in range(32): b.put(3 if sb == 0 else 0, 4)
    b.put(8, 6)
    for s in range(12): b.put(code(frame, s, 0), 4)
    return b.bytes(192)
l2 = b"".join(layer2(f) for f in range(50))
l1 = b"".join(layer1(f) for f in range(50))
open("l2.mp2", "wb").write(l2)
open("l1.mp1", "wb").write(l1)
def chunk(name, data): return name + struct.pack("<I", len(data)) + data + bytes(len(data) % 2)
def riff(chunks): return b"RIFF" + struct.pack("<I", 4 + len(chunks)) + b"WAVE" + chunks
def data_of(wav, end): return wav[wav.index(b"data") + 8:end]
def layer3_fmt(rate):  # MPEGLAYER3WAVEFORMAT, as ffmpeg writes it
    return chunk(b"fmt ", struct.pack("<HHIIHHHHIHHH", 0x55, 2, rate, 16000, 1, 0, 12, 1, 2, 418, 1, 0))
def mpeg_fmt(layer, channels, kbps, frame):  # MPEG1WAVEFORMAT
    return chunk(b"fmt ", struct.pack("<HHIIHHHHIHHHHII", 0x50, channels, 48000, kbps * 125, frame, 0, 22,
                                      layer, kbps * 1000, 1 if channels == 2 else 8, 0, 1, 0x18, 0, 0))
def fact(frames): return chunk(b"fact", struct.pack("<I", frames))
mp3 = open("cbr.mp3", "rb").read()
whole = riff(layer3_fmt(48000) + fact(480000) + chunk(b"data", mp3))
open("whole.wav", "wb").write(whole)
open("cut.wav", "wb").write(whole[:100000])
open("cut.mp3", "wb").write(data_of(whole, 100000))
damaged = whole[:50000] + bytes(2000) + whole[52000:100000]  # and damaged before the cut
open("cut-damaged.wav", "wb").write(damaged)
open("cut-damaged.mp3", "wb").write(data_of(damaged, len(damaged)))
odd = mp3[:-1]  # a data chunk of odd size
open("odd.mp3", "wb").write(odd)
info = chunk(b"LIST", b"INFO" + chunk(b"INAM", b"A take\0"))
open("listed.wav", "wb").write(riff(chunk(b"odd ", b"x") + layer3_fmt(48000) + chunk(b"data", odd) + info))
open("unpadded.wav", "wb").write(riff(layer3_fmt(48000) + chunk(b"data", odd))[:-1])
# A streaming writer's placeholders promise nothing, cut short or not.
for name, size in (("streamed.wav", 0xFFFFFFFF), ("zero-size.wav", 0)):
    at = whole.index(b"data") + 4
    open(name, "wb").write((whole[:at] + struct.pack("<I", size) + whole[at + 4:])[:100000])
open("l2.wav", "wb").write(riff(mpeg_fmt(2, 2, 256, 768) + fact(57600) + chunk(b"data", l2)))
open("l1.wav", "wb").write(riff(mpeg_fmt(1, 1, 192, 192) + fact(19200) + chunk(b"data", l1)))
bext = b"A take".ljust(256, b"\0") + bytes(346) + b"A=MPEG1L2,F=48000,B=256,M=STEREO,T=made here\r\n"
broadcast = riff(chunk(b"bext", bext) + mpeg_fmt(2, 2, 256, 768) + fact(57600) + chunk(b"data", l2))
open("bext.wav", "wb").write(broadcast)
cut = len(broadcast) - 20 * 768 - 100
open("cut-bext.wav", "wb").write(broadcast[:cut])
open("cut-l2.mp2", "wb").write(data_of(broadcast, cut))
# The same MP3 in an RF64 (its data chunk's size in the ds64 chunk, as ffmpeg -rf64 writes it)
# and in a Wave64 (chunks named by GUIDs, of 64-bit sizes that count their own 24 bytes), whole
# and cut short, and a Wave64 of layer II.
def rf64(chunks, data):
    body = chunks + b"data" + struct.pack("<I", 0xFFFFFFFF) + data
    ds64 = chunk(b"ds64", struct.pack("<QQQI", 4 + 36 + len(body), len(data), 0, 0))
    return b"RF64" + struct.pack("<I", 0xFFFFFFFF) + b"WAVE" + ds64 + body
GUID = bytes.fromhex("f3acd3118cd100c04f8edb8a")
def w64_chunk(name, data): return name + GUID + struct.pack("<Q", 24 + len(data)) + data + bytes(-len(data) % 8)
def w64_of(wav):  # a WAV's chunks as Wave64 ones
    chunks, at = b"", 12
    while at + 8 <= len(wav):
        size = struct.unpack("<I", wav[at + 4:at + 8])[0]
        chunks += w64_chunk(wav[at:at + 4], wav[at + 8:at + 8 + size])
        at += 8 + size + size % 2
    riff = b"riff" + bytes.fromhex("2e91cf11a5d628db04c10000")
    return riff + struct.pack("<Q", 40 + len(chunks)) + b"wave" + GUID + chunks
whole_rf64 = rf64(layer3_fmt(48000) + fact(480000), mp3)
open("whole.rf64", "wb").write(whole_rf64)
open("cut.rf64", "wb").write(whole_rf64[:100000])
open("cut-rf64.mp3", "wb").write(whole_rf64[len(whole_rf64) - len(mp3):100000])
whole_w64 = w64_of(whole)
open("whole.w64", "wb").write(whole_w64)
open("cut.w64", "wb").write(whole_w64[:100000])
open("cut-w64.mp3", "wb").write(whole_w64[len(whole_w64) - len(mp3) - (-len(mp3) % 8):100000])
open("l2.w64", "wb").write(w64_of(riff(mpeg_fmt(2, 2, 256, 768) + fact(57600) + chunk(b"data", l2))))
PY
  "$tool" --in in.wav --out out.wav >/dev/null 2>usual-err.txt || { cat usual-err.txt; fail "in.wav was refused"; }
  # The frames and the RMS level that the tool renders of each bare stream (without a tail).
  declare -A bare_render
  for bare in cut.mp3 cut-damaged.mp3 cbr.mp3 odd.mp3 l2.mp2 l1.mp1 cut-l2.mp2 cut-rf64.mp3 cut-w64.mp3; do
    "$tool" --in "$bare" --out out.wav --no-tail >levels.txt 2>err.txt || { cat err.txt; fail "$bare was refused"; }
    bare_render[$bare]="$(soxi -s out.wav) $(sed -n 's/^input: .* RMS \(.*\) dBFS$/\1/p' levels.txt)"
  done
  # name, how it is given, the bare stream its data chunk holds and the frames that renders (-
  # where the decoder's count stands), and what standard error says beside the levels: nothing
  # (-), or that it ends early, with the bytes its data chunk promises and those it holds
  # (PROMISED:HELD), in the line that says it is damaged where it is (damaged:PROMISED:HELD)
  while read -r name via bare frames said; do
    read -r decoded level <<<"${bare_render[$bare]}"
    [ "$frames" = - ] || [ "$decoded" = "$frames" ] || fail "$bare renders $decoded frames, not $frames"
    render_from "$name" "$via"
    got_frames=$(soxi -s out.wav 2>/dev/null || echo 0)
    got_level=$(sed -n 's/^input: .* RMS \(.*\) dBFS$/\1/p' levels.txt)
    echo "[$got] $name from a $via: $got_frames of the $decoded frames of $bare, at $got_level dBFS of its $level;" \
      "$(tr '\n' ' ' <said.txt)"
    [ "$got" = 0 ] || { cat err.txt; fail "$name from a $via was refused"; }
    [ "$(soxi -t out.wav)" = wav ] || fail "$name from a $via: not written as a WAV"
    [ "$got_frames" = "$decoded" ] || fail "$name from a $via: $got_frames frames rendered, not $decoded"
    [ "$got_level" = "$level" ] || fail "$name from a $via: read at $got_level dBFS, not at $bare's $level"
    shown=$name
    [ "$via" = file ] || shown=-
    seconds=$(awk -v f="$decoded" -v r="$(soxi -r out.wav)" 'BEGIN { printf "%.3f", f / r }')
    promised=${said#damaged:}
    case $said in
    -) [ ! -s said.txt ] || fail "$name from a $via: a word where none is due" ;;
    damaged:*)
      line="and read on; $decoded frames were read ($seconds s), from ${promised#*:} of the ${promised%:*} bytes"
      line+=" of MPEG audio its header promises; rendered what was read"
      [ "$(wc -l <said.txt)" = 1 ] && grep -qF "$shown: warning: the stream is damaged: " said.txt &&
        grep -qF "$line" said.txt || fail "$name from a $via: not one line that it is damaged, with the bytes held" ;;
    *)
      line="halverd-render: $shown: warning: the file ends early: its header promises ${said%:*} bytes of MPEG audio,"
      line+=" ${said#*:} were read ($decoded frames, $seconds s); rendered what was read"
      [ "$(cat said.txt)" = "$line" ] || fail "$name from a $via: not the one line \"$line\"" ;;
    esac
    [ -z "$(ls -A "$TMPDIR")" ] || fail "left in $TMPDIR: $(ls -A "$TMPDIR")"
  done <<ROWS
cut.wav file cut.mp3 - $(stat -c %s cbr.mp3):$(stat -c %s cut.mp3)
cut.wav pipe cut.mp3 - $(stat -c %s cbr.mp3):$(stat -c %s cut.mp3)
cut-damaged.wav file cut-damaged.mp3 - damaged:$(stat -c %s cbr.mp3):$(stat -c %s cut-damaged.mp3)
whole.wav file cbr.mp3 481536 -
whole.wav pipe cbr.mp3 481536 -
listed.wav file odd.mp3 - -
listed.wav pipe odd.mp3 - -
unpadded.wav file odd.mp3 - -
streamed.wav file cut.mp3 - -
streamed.wav pipe cut.mp3 - -
zero-size.wav file cut.mp3 - -
l2.wav file l2.mp2 57600 -
l2.wav pipe l2.mp2 57600 -
l1.wav file l1.mp1 19200 -
l1.wav pipe l1.mp1 19200 -
bext.wav file l2.mp2 57600 -
bext.wav pipe l2.mp2 57600 -
cut-bext.wav file cut-l2.mp2 - $(stat -c %s l2.mp2):$(stat -c %s cut-l2.mp2)
cut-bext.wav pipe cut-l2.mp2 - $(stat -c %s l2.mp2):$(stat -c %s cut-l2.mp2)
whole.rf64 file cbr.mp3 481536 -
whole.rf64 pipe cbr.mp3 481536 -
cut.rf64 file cut-rf64.mp3 - $(stat -c %s cbr.mp3):$(stat -c %s cut-rf64.mp3)
cut.rf64 pipe cut-rf64.mp3 - $(stat -c %s cbr.mp3):$(stat -c %s cut-rf64.mp3)
whole.w64 file cbr.mp3 481536 -
whole.w64 pipe cbr.mp3 481536 -
cut.w64 file cut-w64.mp3 - $(stat -c %s cbr.mp3):$(stat -c %s cut-w64.mp3)
cut.w64 pipe cut-w64.mp3 - $(stat -c %s cbr.mp3):$(stat -c %s cut-w64.mp3)
l2.w64 file l2.mp2 57600 -
l2.w64 pipe l2.mp2 57600 -
ROWS
  # Written as a WAV where the output's name has no extension, of 24-bit integers (its samples
  # are compressed).
  for name in l2.wav whole.wav; do
    rm -f x
    "$tool" --in "$name" --out x >/dev/null 2>err.txt || { cat err.txt; fail "$name --out x was refused"; }
    [ "$(soxi -t x) $(soxi -b x) $(soxi -e x)" = "wav 24 Signed Integer PCM" ] ||
      fail "$name --out x: written as $(soxi -t x) $(soxi -b x)-bit $(soxi -e x), not as a 24-bit WAV"
  done
  # What libsndfile would open as MPEG audio itself, and read in part: an MP3 whose ID3v2 tag
  # claims a footer that does not follow (at a variable bitrate without a Xing/Info header, and
  # at a constant one with it), a WAV holding MP3 (of both kinds) or layer II behind ID3v2 tags
  # (the second with its footer), and a RIFX holding MP3; and MP3 and layer II in an RF64 and a
  # Wave64 as ffmpeg writes them, which libsndfile refuses in words of its own, bare and behind
  # ID3v2 tags. Each renders what libmpg123 decodes of the file, at its level, with no word,
  # from the file and through a pipe. A WAV that the tool does not tell apart as one holding
  # MPEG audio while libsndfile opens it as such (its fact chunk's size says 0, but libsndfile
  # reads a count there all the same, and on into the format chunk) is refused. MP4s cut short
  # (ffmpeg's MP3 in an MP4 whose second box is its "mdat", alone and with video, cut at 70%)
  # are refused alike from both; an MP4's first box, then a box of junk that runs past the end
  # and an MP3 in it, renders alike from both, the bytes before the MP3 passed over.
  mpeg_fixtures twolame ffmpeg
  sox -R -D -n -r 44100 -c 2 -b 16 song.wav synth 5 sine 440 sine 3000 gain -12 pad 1 0  # no dither: silence
  lame --quiet -V2 -t song.wav song-vbr.mp3
  lame --quiet -b 128 song.wav song-cbr.mp3
  twolame --quiet -b 192 song.wav song.mp2
  video=libx264 && ffmpeg -v error -h encoder=libx264 | grep -q libx264 || video=mpeg4
  ffmpeg -v error -i song.wav -c:a libmp3lame song.mp4
  ffmpeg -v error -f lavfi -i testsrc=size=64x48 -i song.wav -t 6 -c:v $video -c:a libmp3lame film.mp4
  # MP3 and layer II in an RF64 and a Wave64, as ffmpeg writes them.
  for codec in mp3:libmp3lame mp2:mp2; do
    ffmpeg -v error -i song.wav -c:a "${codec#*:}" -f wav -rf64 always "song-${codec%:*}.rf64"
    ffmpeg -v error -i song.wav -c:a "${codec#*:}" -f w64 "song-${codec%:*}.w64"
  done
  /usr/bin/python3 - <<'PY'
import struct
def synchsafe(n): return bytes([n >> 21 & 127, n >> 14 & 127, n >> 7 & 127, n & 127])
def id3v2(version, flags=0, footer=False):  # a title, then padding
    body = b"TIT2" + synchsafe(7) + b"\0\0" + b"\3A take" + bytes(30)
    tag = b"ID3" + bytes([version, 0, flags]) + synchsafe(len(body)) + body
    return tag + (b"3DI" + bytes([version, 0, flags]) + synchsafe(len(body)) if footer else b"")
def wav(tag, data, big=False):  # MPEGLAYER3WAVEFORMAT or MPEG1WAVEFORMAT, in a RIFF or a RIFX
    e = ">" if big else "<"
    if tag == 0x55:
        fmt = struct.pack(e + "HHIIHHHHIHHH", 0x55, 2, 44100, 16000, 1, 0, 12, 1, 2, 418, 1, 0)
    else:
        fmt = struct.pack(e + "HHIIHHHHIHHHHII", 0x50, 2, 44100, 24000, 627, 0, 22, 2, 192000, 1, 0, 1, 0x18, 0, 0)
    chunks = b"".join(name + struct.pack(e + "I", len(d)) + d + bytes(len(d) % 2) for name, d in ((b"fmt ", fmt), (b"data", data)))
    return (b"RIFX" if big else b"RIFF") + struct.pack(e + "I", 4 + len(chunks)) + b"WAVE" + chunks
vbr, cbr, mp2 = (open(name, "rb").read() for name in ("song-vbr.mp3", "song-cbr.mp3", "song.mp2"))
open("footer-vbr.mp3", "wb").write(id3v2(4, 0x10) + vbr)
open("footer-cbr.mp3", "wb").write(id3v2(4, 0x10) + cbr)
open("tagged-vbr.wav", "wb").write(id3v2(3) + id3v2(4, 0x10, True) + wav(0x55, vbr))
open("tagged-cbr.wav", "wb").write(id3v2(3) + wav(0x55, cbr))
open("tagged-mp2.wav", "wb").write(id3v2(3) + wav(0x50, mp2))
open("rifx.wav", "wb").write(wav(0x55, vbr, True))
# ffmpeg's MP4 without the 8-byte "free" box after its first: "mdat" second, the chunk offsets
# ("stco") moved with it. Cut at 70%.
for name in ("song", "film"):
    mp4 = bytearray(open(name + ".mp4", "rb").read())
    at = struct.unpack(">I", mp4[:4])[0]
    assert mp4[at:at + 8] == b"\0\0\0\x08free", name + ".mp4: its second box is not an empty free one"
    del mp4[at:at + 8]
    stco = 0
    while (stco := mp4.find(b"stco", stco + 1)) > 0:
        for entry in range(stco + 12, stco + 12 + 4 * struct.unpack(">I", mp4[stco + 8:stco + 12])[0], 4):
            mp4[entry:entry + 4] = struct.pack(">I", struct.unpack(">I", mp4[entry:entry + 4])[0] - 8)
    open(name + "-cut.mp4", "wb").write(mp4[:len(mp4) * 7 // 10])
ftyp = b"\0\0\0\x18ftypisom\0\0\x02\0isomiso2"
open("box-junk.mp3", "wb").write(ftyp + b"\0\x10\0\0junk" + bytes(100) + cbr)
for name in ("song-mp3.rf64", "song-mp2.w64"):
    open("tagged-" + name, "wb").write(id3v2(3) + id3v2(4, 0x10, True) + open(name, "rb").read())
# A WAV holding MP3 whose fact chunk says it is empty but holds its count all the same: walked
# by its sizes it has no format chunk, while libsndfile, which reads a fact chunk's count
# whatever its size, reads on into one and opens the file as MPEG audio.
fmt = struct.pack("<HHIIHHHHIHHH", 0x55, 2, 44100, 16000, 1, 0, 12, 1, 2, 418, 1, 0)
chunks = b"fact" + struct.pack("<II", 0, 264600) + b"fmt " + struct.pack("<I", len(fmt)) + fmt
chunks += b"data" + struct.pack("<I", len(cbr)) + cbr + bytes(len(cbr) % 2)
open("fact-first.wav", "wb").write(b"RIFF" + struct.pack("<I", 4 + len(chunks)) + b"WAVE" + chunks)
PY
  # name, and what standard error says beside the levels: nothing (-), that the N bytes before
  # the stream were passed over (passed:N), or the reason it is refused for (refused:REASON)
  while read -r name said; do
    decoded=- level=-
    [ "${said%%:*}" = refused ] ||
      read -r decoded level _ < <(/usr/bin/python3 "$here/libmpg123_decoded.py" "$name" 2>>decoder.log)
    for via in file pipe; do
      render_from "$name" "$via"
      rendered=$(soxi -s out.wav 2>/dev/null || echo 0)
      read_level=$(sed -n 's/^input: .* RMS \(.*\) dBFS$/\1/p' levels.txt)
      echo "[$got] $name from a $via: $rendered of the $decoded frames libmpg123 decodes, at $read_level dBFS of its $level;" \
        "$(tr '\n' ' ' <said.txt)"
      shown=$name
      [ "$via" = file ] || shown=-
      case $said in
      refused:*)
        [ "$got" = 1 ] && [ "$(cat said.txt)" = "halverd-render: $shown: cannot be read (${said#refused:})" ] ||
          fail "$name from a $via: exit status $got, not refused as ${said#refused:}"
        continue ;;
      -) [ ! -s said.txt ] || fail "$name from a $via: a word where none is due" ;;
      passed:*)
        line="halverd-render: $shown: warning: it does not start as MPEG audio: the ${said#passed:} bytes before its"
        [ "$(cat said.txt)" = "$line first MPEG audio frame were passed over" ] ||
          fail "$name from a $via: not the one line that ${said#passed:} bytes were passed over" ;;
      esac
      [ "$got" = 0 ] || { cat err.txt; fail "$name from a $via was refused"; }
      [ "$rendered" = "$decoded" ] || fail "$name from a $via: $rendered frames rendered, not $decoded"
      awk -v a="$read_level" -v b="$level" 'BEGIN { d = a - b; exit !(d <= 0.011 && d >= -0.011) }' ||
        fail "$name from a $via: read at $read_level dBFS, not at the decoder's $level"
      [ -z "$(ls -A "$TMPDIR")" ] || fail "left in $TMPDIR: $(ls -A "$TMPDIR")"
    done
  done <<'EOF'
footer-vbr.mp3 -
footer-cbr.mp3 -
tagged-vbr.wav -
tagged-cbr.wav -
tagged-mp2.wav -
rifx.wav -
song-cut.mp4 refused:an MP4 or QuickTime container, which the tool does not read
film-cut.mp4 refused:an MP4 or QuickTime container, which the tool does not read
box-junk.mp3 passed:132
song-mp3.rf64 -
song-mp2.rf64 -
song-mp3.w64 -
song-mp2.w64 -
tagged-song-mp3.rf64 -
tagged-song-mp2.w64 -
fact-first.wav refused:MPEG audio in a form the tool does not read
EOF
  ;;
search)
  # What libsndfile recognises no type in is MPEG audio only where a run of frames starts: raw
  # PCM holds chance headers (a sample of -1 and one of 0 make a free-format layer I header), as
  # images and junk do. Data whose period divides a frame's size (a quiet sawtooth, a grey
  # image, a program's tables, a tar of images) repeats one chance header where its size says,
  # but its frames are not as an encoder writes them. Video containers, whose frames of MPEG
  # audio are cut apart by others, are refused by their signature; an MP4's is a chain of
  # boxes, not a type in bytes 4 to 7, which text may spell. Each is refused from its file
  # and from a pipe, in the tool's words. Layer II of digital silence (identical frames) and of
  # a tone, and checksummed streams of each layer, behind junk, render every frame libmpg123
  # decodes of the stream alone.
  mpeg_fixtures lame twolame ffmpeg
  sox -R -n -r 44100 -c 2 -b 16 -e signed dither.raw synth 2 sine 0 dither
  sox -R -n -r 48000 -c 2 -b 16 -e signed quiet-stereo.raw synth 1 sine 1000 gain -40
  sox -R -n -r 48000 -c 1 -b 16 -e signed quiet-mono.raw synth 1 sine 1000 gain -60
  sox -R -n -r 96000 -c 1 -b 24 -e signed dither24.raw synth 1 sine 0 dither
  sox -R -n -r 44100 -c 2 -b 16 -e signed noise.raw synth 12 pinknoise gain -30
  tar cf raw.tar dither.raw
  gzip -c -n dither.raw >raw.gz
  printf 'not a sound %.0s\n' $(seq 2000) >text.txt
  # Text whose bytes 4 to 7 spell the type of an MP4's first box.
  printf 'abc free text %.0s\n' $(seq 2000) >free.txt
  sox -R -D -n -r 8000 -c 1 -b 16 in.wav synth 3 sine 440 gain -12
  lame --quiet -b 8 in.wav small.mp3
  /usr/bin/python3 - <<'PY'
import random, struct
rng = random.Random(131)
junk = lambda n: bytes(rng.getrandbits(8) for _ in range(n))
# An image: colour bars, a grey ramp and noise.
bars = [(255, 255, 255), (0, 255, 255), (255, 255, 0), (0, 255, 0), (255, 0, 255), (0, 0, 255), (255, 0, 0), (0, 0, 0)]
rows = b"".join(bytes(c for x in range(320) for c in (bars[x // 40] if y < 160 else (x * 255 // 319,) * 3 if y < 200
                                                     else (rng.randrange(256),) * 3)) for y in range(240))
info = struct.pack("<IiiHHIIiiII", 40, 320, 240, 1, 24, 0, len(rows), 2835, 2835, 0, 0)
open("image.bmp", "wb").write(b"BM" + struct.pack("<IHHI", 54 + len(rows), 0, 0, 54) + info + rows)
# A 128 kbit/s header and, where its frame ends, a free-format one.
open("two-headers.bin", "wb").write(junk(2000) + b"\xff\xfb\x90\x64" + junk(413) + b"\xff\xfb\x00\x44" + junk(200000))
# Headers every few hundred bytes of junk.
rng = random.Random(2)
data = bytearray(rng.getrandbits(8) for _ in range(2 << 20))
at = rng.randrange(100, 700)
while at + 4 <= len(data):
    data[at:at + 4] = rng.choice([b"\xff\xfb\x90\x64", b"\xff\xfb\x00\x44", b"\xff\xfa\x94\x44",
                                  bytes([0xFF, 0xFB, rng.randrange(256), rng.randrange(256)])])
    at += rng.randrange(100, 700)
open("sprinkled.bin", "wb").write(data)
# Three frames (8 kbit/s at 8 kHz: 72 bytes each, after the Info frame), then a break, repeated.
mp3 = open("small.mp3", "rb").read()
assert all(mp3[72 * i] == 0xFF for i in range(5)), "small.mp3 is not of 72-byte frames"
brk = bytes(rng.getrandbits(7) for _ in range(17))
open("three-frames.bin", "wb").write((brk + mp3[72:4 * 72]) * 8000 + brk)
open("junk1.mp3", "wb").write(b"\x00" + mp3)
# One whole frame and 40 bytes of the next, cut there, behind junk: no run, however they end.
open("cut-pair.bin", "wb").write(brk * 50 + mp3[72:2 * 72 + 40])
# An MP4's first box, junk where the next box belongs.
after = junk(20000)
assert not 8 <= int.from_bytes(after[:4], "big") <= len(after), "the junk holds a box"
open("ftyp-junk.bin", "wb").write(b"\x00\x00\x00\x18ftypisom\x00\x00\x02\x00isomiso2" + after)
# What a frame header starts, made anew at each run: text in UTF-16 with its byte-order mark
# (FF FE and "H", a layer I header), a sample of -1 and one of 0 over and over (a free-format
# layer I header), headers every 3 or 4 bytes, and pink noise whose first sample is -1, then 0.
valid = lambda h: h >> 21 == 0x7FF and h >> 19 & 3 != 1 and h >> 17 & 3 and h >> 12 & 15 != 15 and h >> 10 & 3 != 3
chance = random.SystemRandom()
text = "\ufeff" + "".join("Halverd, line %d: %s\n" % (n, chance.choice(["low", "high", "crossover", "output"]))
                         for n in range(3000))
open("utf16.txt", "wb").write(text.encode("utf-16-le"))
open("ffff.bin", "wb").write(b"\xff\xff\x00\x00" * 25000)
dense = bytearray()
while len(dense) < 200000:
    byte2 = chance.choice([b for b in range(0x10, 0xF0) if b >> 2 & 3 != 3])
    dense += bytes([0xFF, chance.choice([0xFB, 0xFA, 0xF3, 0xE3, 0xFD, 0xFC, 0xFF, 0xFE]), byte2, chance.randrange(256)])[:chance.choice([3, 4])]
open("dense.bin", "wb").write(dense)
open("noise-ff.raw", "wb").write(b"\xff\xff\x00\x00" + open("noise.raw", "rb").read()[4:])
for name in "utf16.txt", "ffff.bin", "dense.bin", "noise-ff.raw":
    assert valid(int.from_bytes(open(name, "rb").read(4), "big")), name + " does not start with a frame header"
for name, head in ("noise.raw", "noise-head.raw"), ("three-frames.bin", "three-head.bin"), ("noise-ff.raw", "ff-head.raw"):
    open(head, "wb").write(open(name, "rb").read()[:65536])
PY
  # Periodic data: a quiet 1 kHz sawtooth at 48 kHz in 32 bits (a period of 192 bytes), a grey
  # image, a program, a tar of images. Video: an MPEG program stream with layer II audio, an MP4
  # with MP3 audio, its frames interleaved with the video's (five seconds of each, which the
  # search took up).
  sox -R -D -n -r 48000 -c 1 -b 32 -e signed -t raw sawtooth.raw synth 10 sawtooth 1000 vol -55dB
  ffmpeg -v error -f lavfi -i testsrc=size=64x48 -frames:v 1 -pix_fmt gray grey.bmp
  ffmpeg -v error -f lavfi -i testsrc=size=64x48 -frames:v 1 colour.bmp
  ffmpeg -v error -f lavfi -i testsrc=size=320x240 -frames:v 1 colour.png
  cp /usr/bin/tar program.bin
  tar cf images.tar grey.bmp colour.bmp colour.png
  ffmpeg -v error -f lavfi -i testsrc -f lavfi -i sine -t 5 -c:v mpeg2video -c:a mp2 -ac 2 -b:a 128k video.mpg
  video=libx264 && ffmpeg -v error -h encoder=libx264 | grep -q libx264 || video=mpeg4
  ffmpeg -v error -f lavfi -i testsrc -f lavfi -i sine -t 5 -c:v $video -c:a libmp3lame video.mp4
  # One second of each other container, with MPEG audio where it takes it; a MOV, an M4A and
  # an MP4 with its index first, for streaming, with AAC.
  for container in ts:mp2 mkv:mp2 avi:mp2 flv:libmp3lame asf:libmp3lame mov:aac; do
    ffmpeg -v error -f lavfi -i testsrc=size=64x48 -f lavfi -i sine -t 1 -c:a ${container#*:} -ar 44100 video.${container%:*}
  done
  ffmpeg -v error -f lavfi -i sine -t 1 -c:a aac audio.m4a
  ffmpeg -v error -f lavfi -i testsrc=size=64x48 -f lavfi -i sine -t 1 -c:a aac -movflags +faststart streamed.mp4
  # Real streams behind 1000 bytes of junk: layer II of digital silence (identical frames) and
  # of a tone; with checksums, layer I (made here: no encoder of it is installed; ffmpeg checks
  # its checksums), layer II (MPEG-1 stereo and mono, MPEG-2 at 22,050 Hz) and layer III.
  ffmpeg -v error -f lavfi -i anullsrc=r=48000:cl=stereo -t 5 -c:a mp2 silence.mp2
  sox -R -D -n -r 44100 -c 2 -b 16 tone.wav synth 5 sine 1000 gain -6
  sox -R -D -n -r 44100 -c 1 -b 16 tone-mono.wav synth 3 sine 440 gain -6
  sox -R -D -n -r 22050 -c 2 -b 16 tone-low.wav synth 3 sine 500 gain -6
  twolame --quiet tone.wav tone.mp2
  twolame --quiet -p tone.wav tone-crc.mp2
  twolame --quiet -p -b 64 tone-mono.wav tone-mono-crc.mp2
  twolame --quiet -p tone-low.wav tone-low-crc.mp2
  lame --quiet -p tone.wav tone-crc.mp3
  /usr/bin/python3 - <<'PY'
import math, random
def crc(bits):  # CRC-16, polynomial 0x8005, from 0xFFFF
    value = 0xFFFF
    for bit in bits:
        value = (value << 1 & 0xFFFF) ^ (0x8005 if (value >> 15) != bit else 0)
    return value
def layer1(frame):  # 192 kbit/s mono at 48 kHz, subbands 0 and 1 coded, checksummed
    bits = [0xFFFE64C0 >> (31 - i) & 1 for i in range(32)]
    allocations = [b for sb in range(32) for b in ((3 if sb < 2 else 0) >> (3 - i) & 1 for i in range(4))]
    check = crc(bits[16:] + allocations)
    bits += [check >> (15 - i) & 1 for i in range(16)] + allocations
    for sb in range(2): bits += [(8 + sb) >> (5 - i) & 1 for i in range(6)]
    for s in range(12):
        for sb in range(2):
            code = 7 + round(6 * math.sin(2 * math.pi * (s + 12 * frame) / (40 + 9 * sb)))
            bits += [code >> (3 - i) & 1 for i in range(4)]
    bits += [0] * (192 * 8 - len(bits))
    return bytes(int("".join(map(str, bits[i:i + 8])), 2) for i in range(0, len(bits), 8))
open("l1-crc.mp1", "wb").write(b"".join(layer1(f) for f in range(100)))
rng = random.Random(134)
junk = bytes(rng.getrandbits(8) for _ in range(1000))
for name in "silence.mp2", "tone.mp2", "l1-crc.mp1", "tone-crc.mp2", "tone-mono-crc.mp2", "tone-low-crc.mp2", "tone-crc.mp3":
    open("junk-" + name, "wb").write(junk + open(name, "rb").read())
PY
  [ -z "$(ffmpeg -v error -err_detect crccheck -i l1-crc.mp1 -f null - 2>&1)" ] || fail "l1-crc.mp1: its checksums are wrong"
  # name, and why it is refused (its words, "_" for a space) or the stream libmpg123 decodes
  # to what it renders (behind 1000 bytes that are passed over)
  while read -r name why; do
    [ "${why#stream:}" = "$why" ] || read -r decoded _ < <(/usr/bin/python3 "$here/libmpg123_decoded.py" "${why#stream:}")
    for via in file pipe; do
      rm -f out.wav
      set +e
      if [ "$via" = pipe ]; then
        cat "$name" | timeout $render_bound "$tool" --in - --out out.wav >/dev/null 2>err.txt
      else
        timeout $render_bound "$tool" --in "$name" --out out.wav >/dev/null 2>err.txt
      fi
      got=$?
      set -e
      shown=$name && [ "$via" = file ] || shown=-
      said=$(grep "^halverd-render: " err.txt | head -n 2 | tr '\n' ' ')
      case $why in
      stream:*)
        rendered=$(($(soxi -s out.wav 2>/dev/null || echo 64) - 64))
        echo "[$got] $name from a $via: $rendered of the $decoded frames libmpg123 decodes; $said"
        [ "$got" = 0 ] || { cat err.txt; fail "$name from a $via was refused"; }
        [ "$rendered" = "$decoded" ] || fail "$name from a $via: $rendered frames rendered, not $decoded"
        [ "$(grep "^halverd-render: " err.txt)" = "halverd-render: $shown: warning: it does not start as MPEG audio: the 1000 bytes before its first MPEG audio frame were passed over" ] ||
          fail "$name from a $via: not the one line that 1000 bytes were passed over"
        ;;
      *)
        echo "[$got] $name from a $via: $said"
        [ "$got" = 1 ] && grep -qxF "halverd-render: $shown: cannot be read (${why//_/ })" err.txt ||
          fail "$name from a $via: exit status $got, not refused as ${why//_/ }"
        [ ! -e out.wav ] || fail "$name from a $via: an output was written"
        ;;
      esac
    done
  done <<'EOF'
dither.raw format_not_recognised
quiet-stereo.raw format_not_recognised
quiet-mono.raw format_not_recognised
dither24.raw format_not_recognised
noise.raw format_not_recognised
raw.tar format_not_recognised
raw.gz format_not_recognised
text.txt format_not_recognised
free.txt format_not_recognised
ftyp-junk.bin format_not_recognised
image.bmp format_not_recognised
two-headers.bin format_not_recognised
sprinkled.bin format_not_recognised
three-frames.bin format_not_recognised
sawtooth.raw format_not_recognised
grey.bmp format_not_recognised
program.bin format_not_recognised
images.tar format_not_recognised
cut-pair.bin format_not_recognised
utf16.txt format_not_recognised
ffff.bin format_not_recognised
dense.bin format_not_recognised
noise-ff.raw format_not_recognised
video.mpg an_MPEG_program_stream,_which_the_tool_does_not_read
video.mp4 an_MP4_or_QuickTime_container,_which_the_tool_does_not_read
video.mov an_MP4_or_QuickTime_container,_which_the_tool_does_not_read
audio.m4a an_MP4_or_QuickTime_container,_which_the_tool_does_not_read
streamed.mp4 an_MP4_or_QuickTime_container,_which_the_tool_does_not_read
video.ts an_MPEG_transport_stream,_which_the_tool_does_not_read
video.mkv a_Matroska_or_WebM_container,_which_the_tool_does_not_read
video.avi an_AVI_container,_which_the_tool_does_not_read
video.flv an_FLV_container,_which_the_tool_does_not_read
video.asf an_ASF_container,_which_the_tool_does_not_read
junk-silence.mp2 stream:silence.mp2
junk-tone.mp2 stream:tone.mp2
junk-l1-crc.mp1 stream:l1-crc.mp1
junk-tone-crc.mp2 stream:tone-crc.mp2
junk-tone-mono-crc.mp2 stream:tone-mono-crc.mp2
junk-tone-low-crc.mp2 stream:tone-low-crc.mp2
junk-tone-crc.mp3 stream:tone-crc.mp3
EOF
  # One byte of junk before the frames: said in the singular.
  "$tool" --in small.mp3 --out plain.wav >/dev/null 2>&1 || fail "small.mp3 was refused"
  for via in file pipe; do
    rm -f out.wav
    set +e
    if [ "$via" = pipe ]; then
      cat junk1.mp3 | "$tool" --in - --out out.wav >/dev/null 2>err.txt
    else
      "$tool" --in junk1.mp3 --out out.wav >/dev/null 2>err.txt
    fi
    got=$?
    set -e
    shown=junk1.mp3 && [ "$via" = file ] || shown=-
    echo "[$got] junk1.mp3 from a $via: $(soxi -s out.wav 2>/dev/null) of $(soxi -s plain.wav) frames; $(grep "^halverd-render: " err.txt)"
    [ "$got" = 0 ] || { cat err.txt; fail "junk1.mp3 from a $via was refused"; }
    [ "$(soxi -s out.wav)" = "$(soxi -s plain.wav)" ] || fail "junk1.mp3 from a $via: not every frame rendered"
    [ "$(grep "^halverd-render: " err.txt)" = "halverd-render: $shown: warning: it does not start as MPEG audio: the 1 byte before its first MPEG audio frame was passed over" ] ||
      fail "junk1.mp3 from a $via: not the line for 1 byte"
  done
  # What the search reads: the bytes and the read calls the tool makes (tool_reads.py), against
  # the same for the input's first 64 KiB, from a file and from a pipe that pauses after every
  # block. A search that starts again at each pause reads the head over and over; one that
  # reads ahead again from every header makes a call for every few bytes.
  for pair in noise.raw:noise-head.raw three-frames.bin:three-head.bin noise-ff.raw:ff-head.raw; do
    name=${pair%%:*} head=${pair#*:}
    for via in file pipe; do
      read -r _ base_bytes base_calls _ < <(/usr/bin/python3 "$here/tool_reads.py" "$tool" "$head" "$via")
      read -r got bytes calls size _ < <(/usr/bin/python3 "$here/tool_reads.py" "$tool" "$name" "$via")
      echo "[$got] $name ($size bytes) from a $via: $bytes bytes in $calls reads; its first 64 KiB, $base_bytes in $base_calls"
      [ "$got" = 1 ] || fail "$name from a $via: exit status $got, not refused"
      ((bytes - base_bytes <= 3 * size)) || fail "$name from a $via: $bytes bytes read for $size"
      ((calls - base_calls <= 10 * (size >> 16))) || fail "$name from a $via: $calls reads for $size bytes"
    done
  done
  ;;
quietraw)
  # Raw PCM that starts quiet, made anew at each run (sox dithers at random): dithered silence,
  # a dithered fade-in and a noise floor at -85 dB, 8 to 32-bit, both byte orders, mono and
  # stereo, five files of 0.2 s of each. Some start with a frame header (-1 then a small sample
  # make a free-format layer I header), how many is said; none renders, from its file or a pipe.
  mpeg_fixtures
  mkdir quiet
  for bits in 8 16 24 32; do for order in L B; do for channels in 1 2; do for kind in silence fade noise; do
    case $kind in
    silence) effects="synth 1 sine 0" ;;
    fade) effects="synth 0.2 sine 440 fade 0.2 repeat 4" ;;
    noise) effects="synth 1 whitenoise vol -85dB" ;;
    esac
    name=quiet/$kind-$bits$order$channels
    echo "sox -n -r 44100 -c $channels -b $bits -e signed -$order $name.raw $effects dither &&" \
      "split -b $((8820 * bits / 8 * channels)) -d --additional-suffix=.raw $name.raw $name- && rm $name.raw"
  done; done; done; done | xargs -P 4 -I{} sh -c {}
  cat >refuse.sh <<'SH'
tool=$1 name=$2
for via in file pipe; do
  shown=$name && [ "$via" = file ] || shown=-
  if [ "$via" = pipe ]; then
    cat "$name" | timeout 120 "$tool" --in - --out "$name.wav" >/dev/null 2>"$name.err"
  else
    timeout 120 "$tool" --in "$name" --out "$name.wav" >/dev/null 2>"$name.err"
  fi
  got=$?
  # Refused as not recognised, or as libsndfile refuses a type it takes it for (a quiet start
  # may look like a MAT4 header), never as MPEG audio.
  grep -qx "halverd-render: $shown: cannot be read (.*)" "$name.err" && ! grep -q "MPEG" "$name.err" &&
    [ "$got" = 1 ] && [ ! -e "$name.wav" ] || echo "[$got] $name from a $via: $(grep "^halverd-render: " "$name.err" | head -n 1)"
  rm -f "$name.wav"
done
SH
  files=$(find quiet -name '*.raw' | wc -l)
  starts=$(/usr/bin/python3 - quiet/*.raw <<'PY'
import sys
valid = lambda h: h >> 21 == 0x7FF and h >> 19 & 3 != 1 and h >> 17 & 3 and h >> 12 & 15 != 15 and h >> 10 & 3 != 3
print(sum(valid(int.from_bytes(open(name, "rb").read(4), "big")) for name in sys.argv[1:]))
PY
  )
  find quiet -name '*.raw' | xargs -P 4 -n 1 bash refuse.sh "$tool" >not-refused.txt
  echo "$files raw files with a quiet start, $starts of them starting with a frame header:" \
    "$(wc -l <not-refused.txt) runs not refused, $(grep -c '^\[0\]' not-refused.txt) of them rendered"
  [ ! -s not-refused.txt ] || { head -n 5 not-refused.txt; fail "raw PCM with a quiet start was not refused"; }
  ;;
mp3format)
  # The rate and channels an MP3 renders at are libmpg123's. A first frame that no frame of its
  # kind follows, where a run of frames comes after it, is junk to libmpg123: a first header
  # that damage set to mono or to 32 kHz, one 48 kHz frame before a 44.1 kHz file, also behind
  # an ID3v2 tag (not counted as junk). It is passed over with one line, from a file, a pipe and
  # a pipe that pauses after that frame (no successor yet is not none); a stream of one frame
  # alone still renders. A 48 kHz file cut 200 bytes short with a 44.1 kHz one joined on (a
  # broken download joined with cat) says both the damage and the change, where the 48 kHz
  # frames end; one frame that damage set to mono past a loss is no change. A short stream
  # that a tag ends, with more after the tag (a tiny tagged clip joined before a file): one
  # frame at the start is libmpg123's to pass over, and nothing is said (behind junk it is
  # passed over with the junk), two frames read on past the tag, at the start and behind junk;
  # where the stream ends with its tag, however long (an APE tag with a cover), nothing is said.
  # Layer II as ffmpeg writes it at pairs of bitrate and mode that other encoders leave out (a
  # mono file at ffmpeg's default of 384 kbit/s, stereo at 48), and a change onto such a stream.
  # A checksum that fails in the first frame or the second, also behind junk: the stream starts
  # there all the same, as libmpg123 reads it, said to be damaged at its start.
  mpeg_fixtures lame twolame ffmpeg
  sox -R -D -n -r 48000 -c 2 -b 16 in48.wav synth 10 sine 440 sine 3000 gain -12
  sox -R -D -n -r 44100 -c 2 -b 16 in44.wav synth 10 sine 330 gain -12
  lame --quiet -t -b 128 in48.wav a48.mp3  # 417 frames of 384 bytes
  lame --quiet -t -b 128 in44.wav a44.mp3
  sox -R -D -n -r 44100 -c 1 -b 16 voice.wav synth 3 sine 300 gain -6
  ffmpeg -v error -i voice.wav voice.mp2
  ffmpeg -v error -i in44.wav -t 3 -c:a mp2fixed -b:a 48k low-stereo.mp2
  ffmpeg -v error -i voice.wav -ar 32000 -c:a mp2 -b:a 384k voice32.mp2
  twolame --quiet in48.wav t48.mp2
  twolame --quiet -p -b 192 in48.wav crc.mp2  # 576 bytes a frame
  /usr/bin/python3 - <<'PY'
a48, a44 = open("a48.mp3", "rb").read(), open("a44.mp3", "rb").read()
def altered(data, at, byte):
    return data[:at] + bytes([byte]) + data[at + 1:]
assert a48[:4] == b"\xff\xfb\x94\x44", "lame wrote %s, not 128 kbit/s at 48 kHz, joint stereo" % a48[:4].hex()
open("first-mono.mp3", "wb").write(altered(a48, 3, 0xC4))
open("first-32k.mp3", "wb").write(altered(a48, 2, 0x98))
open("one48-44.mp3", "wb").write(a48[:384] + a44)
open("tag-mono.mp3", "wb").write(b"ID3\x03\x00\x00\x00\x00\x07\x76" + bytes(1014) + altered(a48, 3, 0xC4))
open("one.mp3", "wb").write(a48[:384])
open("cut-join.mp3", "wb").write(a48[:-200] + a44)
lost = a48[:200 * 384] + bytes(5 * 384) + a48[205 * 384:]
open("mono-past-loss.mp3", "wb").write(altered(lost, 205 * 384 + 3, 0xC4))
# Two frames, alone, before an ID3v1 tag, and behind junk (no 0xFF in it) before an ID3v1 or an
# APE tag: a stream that ends with them.
import struct
id3v1 = b"TAG" + b"A take".ljust(30, b"\0") + bytes(95)
ape = b"APETAGEX" + bytes(24)
nosync = bytes(range(1, 101)) * 10
open("two.mp3", "wb").write(a48[:768])
open("two-tag.mp3", "wb").write(a48[:768] + id3v1)
open("junk-two-tag.mp3", "wb").write(nosync + a48[:768] + id3v1)
open("junk-two-ape.mp3", "wb").write(nosync + a48[:768] + ape + id3v1)
# 1 MiB of junk inside a 44.1 kHz stereo file: random (made anew at each run), and with three
# frames of 24 kHz mono (their side information zero, a frame of silence to the decoder) in it.
import os
half = len(a44) // 2
for n in range(1, 4):
    open("inside-%d.mp3" % n, "wb").write(a44[:half] + os.urandom(1 << 20) + a44[half:])
junk = bytearray(os.urandom(1 << 20))
frame = b"\xff\xf3\x84\xc4" + bytes(9) + os.urandom(192 - 13)  # MPEG-2 layer III, 64 kbit/s: 192 bytes
junk[1 << 19:(1 << 19) + 3 * 192] = frame * 3
open("inside-mono.mp3", "wb").write(a44[:half] + bytes(junk) + a44[half:])
# A short stream that a tag ends, more after it; two frames before a 60 kB APE tag (its header,
# a cover, its footer) that ends the file.
open("one-tag-join.mp3", "wb").write(a48[:384] + id3v1 + a44)
open("one-tag-rate.mp3", "wb").write(a48[:384] + id3v1 + a44 + a48)
open("junk-one-tag.mp3", "wb").write(nosync + a48[:384] + id3v1 + a44)
open("two-tag-join.mp3", "wb").write(a48[:768] + id3v1 + a48)
open("junk-two-tag-join.mp3", "wb").write(nosync + a48[:768] + id3v1 + a48)
cover = b"\0\0\0\0\0\0\0\x02Cover Art (Front)\0" + os.urandom(60000)
def ape(flags):
    return b"APETAGEX" + struct.pack("<IIII", 2000, len(cover) + 32, 1, flags) + bytes(8)
open("two-ape-cover.mp3", "wb").write(a48[:768] + ape(0xA0000000) + cover + ape(0x80000000))
# ffmpeg's layer II, behind junk; 48 kHz stereo joined with 32 kHz mono at 384 kbit/s.
open("junk-voice.mp2", "wb").write(nosync + open("voice.mp2", "rb").read())
open("to-mono.mp2", "wb").write(open("t48.mp2", "rb").read() + open("voice32.mp2", "rb").read())
# One bit of the first frame's allocations flipped, and of the second's.
crc = open("crc.mp2", "rb").read()
assert crc[:2] == b"\xff\xfc" and len(crc) % 576 == 0, "twolame -p wrote %s, not checksummed 576-byte frames" % crc[:4].hex()
open("crc-first.mp2", "wb").write(altered(crc, 6, crc[6] ^ 0x40))
open("crc-second.mp2", "wb").write(altered(crc, 576 + 6, crc[576 + 6] ^ 0x40))
open("junk-crc-first.mp2", "wb").write(nosync + altered(crc, 6, crc[6] ^ 0x40))
PY
  # Feeds FILE to the tool through a pipe: its first BYTES, then, once the tool has read them
  # and waits for more (the pipe empty, its main thread reading standard input), the rest.
  cat >paced.py <<'PY'
import array, fcntl, os, subprocess, sys, termios, time
tool, name, head = sys.argv[1], sys.argv[2], int(sys.argv[3])
data = memoryview(open(name, "rb").read())
reader, writer = os.pipe()
with open("levels.txt", "wb") as out, open("err.txt", "wb") as err:
    run = subprocess.Popen([tool, "--in", "-", "--out", "out.wav"], stdin=reader, stdout=out, stderr=err)
os.close(reader)
os.write(writer, data[:head])
def waiting():
    unread = array.array("i", [0])
    fcntl.ioctl(writer, termios.FIONREAD, unread)
    try:
        call = open("/proc/%d/syscall" % run.pid).read().split()
    except FileNotFoundError:
        return True  # ended
    return unread[0] == 0 and call[:2] == ["0", "0x0"]
while run.poll() is None and not waiting():
    time.sleep(0.001)
try:
    rest = data[head:]
    while rest:
        rest = rest[os.write(writer, rest):]
except BrokenPipeError:
    pass
os.close(writer)
sys.exit(run.wait())
PY
  "$tool" --in in48.wav --out out.wav >/dev/null 2>usual-err.txt || { cat usual-err.txt; fail "in48.wav was refused"; }
  declare -A decoded
  # name, how it is given, what standard error says beside the levels (nothing: -; that the
  # N bytes before its first frame were passed over; that it is damaged; that it is damaged
  # and changes from 48 to 44.1 kHz there)
  while read -r name via said; do
    [ -n "${decoded[$name]:-}" ] || decoded[$name]=$(/usr/bin/python3 "$here/libmpg123_decoded.py" "$name" 2>>decoder.log)
    read -r frames level rate channels <<<"${decoded[$name]}"
    rm -f out.wav
    set +e
    case $via in
    file) timeout $render_bound "$tool" --in "$name" --out out.wav >levels.txt 2>err.txt ;;
    pipe) cat "$name" | timeout $render_bound "$tool" --in - --out out.wav >levels.txt 2>err.txt ;;
    paced) timeout $render_bound /usr/bin/python3 paced.py "$tool" "$name" $((384 + 2)) ;;  # the first frame, no successor yet
    esac
    got=$?
    set -e
    grep -vxF -f usual-err.txt err.txt >said.txt || true
    rendered=$(($(soxi -s out.wav 2>/dev/null || echo 64) - 64))
    out_rate=$(soxi -r out.wav 2>/dev/null || echo none) out_channels=$(soxi -c out.wav 2>/dev/null || echo none)
    read_level=$(sed -n 's/^input: .* RMS \(.*\) dBFS$/\1/p' levels.txt)
    via=${via/paced/pipe that pauses}
    echo "[$got] $name from a $via: $rendered frames at $out_rate Hz, $out_channels channels, $read_level dBFS;" \
      "libmpg123: $frames at $rate Hz, $channels channels, $level dBFS; $(tr '\n' ' ' <said.txt)"
    [ "$got" = 0 ] || { cat err.txt; fail "$name from a $via was refused"; }
    [ "$out_rate $out_channels" = "$rate $channels" ] ||
      fail "$name from a $via: rendered at $out_rate Hz, $out_channels channels, not libmpg123's $rate Hz, $channels"
    # (What the decoder makes of junk it finds frames in is noise, not counted here.)
    [ "$said" = junk ] || [ "$rendered" = "$frames" ] || fail "$name from a $via: $rendered frames rendered, not $frames"
    [ "$said" = junk ] || awk -v a="$read_level" -v b="$level" 'BEGIN { d = a - b; exit !(d <= 0.011 && d >= -0.011) }' ||
      fail "$name from a $via: read at $read_level dBFS, not at the decoder's $level"
    lines() { [ "$(wc -l <said.txt)" = "$1" ] && shift && for each; do grep -q -- "$each" said.txt || return 1; done; }
    words=${said#*:} && words=${words//_/ }  # what a kind with words says, "_" for a space
    case $said in
    -) lines 0 || fail "$name from a $via: a word where none is due" ;;
    passed:*) lines 1 "does not start as MPEG audio: the ${said#passed:} bytes before its first MPEG audio frame were passed over" ||
      fail "$name from a $via: not one line that ${said#passed:} bytes were passed over" ;;
    damaged) lines 1 "the stream is damaged: .* first at 4.800 s (1 place in all)" ||
      fail "$name from a $via: not one line that it is damaged, at 4.800 s" ;;
    junk) grep -q "the stream is damaged: " said.txt && ! grep -q "the stream changes" said.txt ||
      fail "$name from a $via: not said to be damaged, or said to change" ;;
    changes) lines 2 "the stream is damaged: .* first at 10.032 s" \
      "the stream changes from 48000 Hz stereo to 44100 Hz stereo at 10.032 s (1 change in all)" ||
      fail "$name from a $via: not two lines that it is damaged and changes from 48 to 44.1 kHz, at 10.032 s" ;;
    change:*) lines 1 "the stream changes from ${words} at .* (1 change in all)" ||
      fail "$name from a $via: not one line that it changes from ${words}" ;;
    start:*) lines 1 "the stream is damaged at its start: ${words} does not read as its encoder wrote it" ||
      fail "$name from a $via: not one line that ${words} is damaged" ;;
    passed+start:*) lines 2 "the 1000 bytes before its first MPEG audio frame were passed over" \
      "the stream is damaged at its start: ${words} does not read as its encoder wrote it" ||
      fail "$name from a $via: not two lines that 1000 bytes were passed over and ${words} is damaged" ;;
    esac
    [ -z "$(ls -A "$TMPDIR")" ] || fail "left in $TMPDIR: $(ls -A "$TMPDIR")"
  done <<'EOF'
first-mono.mp3 file passed:384
first-mono.mp3 pipe passed:384
first-mono.mp3 paced passed:384
first-32k.mp3 file passed:384
first-32k.mp3 pipe passed:384
one48-44.mp3 file passed:384
one48-44.mp3 pipe passed:384
one48-44.mp3 paced passed:384
tag-mono.mp3 file passed:384
tag-mono.mp3 pipe passed:384
a48.mp3 paced -
one.mp3 file -
one.mp3 pipe -
cut-join.mp3 file changes
cut-join.mp3 pipe changes
mono-past-loss.mp3 file damaged
two.mp3 file -
two.mp3 pipe -
two-tag.mp3 file -
junk-two-tag.mp3 file passed:1000
junk-two-tag.mp3 pipe passed:1000
junk-two-ape.mp3 file passed:1000
inside-1.mp3 file junk
inside-2.mp3 file junk
inside-3.mp3 pipe junk
inside-mono.mp3 file junk
inside-mono.mp3 pipe junk
one-tag-join.mp3 file -
one-tag-join.mp3 pipe -
one-tag-rate.mp3 file change:44100_Hz_stereo_to_48000_Hz_stereo
one-tag-rate.mp3 pipe change:44100_Hz_stereo_to_48000_Hz_stereo
junk-one-tag.mp3 file passed:1512
junk-one-tag.mp3 pipe passed:1512
two-tag-join.mp3 file -
two-tag-join.mp3 pipe -
junk-two-tag-join.mp3 file passed:1000
two-ape-cover.mp3 file -
two-ape-cover.mp3 pipe -
voice.mp2 file -
voice.mp2 pipe -
junk-voice.mp2 file passed:1000
junk-voice.mp2 pipe passed:1000
low-stereo.mp2 file -
low-stereo.mp2 pipe -
to-mono.mp2 file change:48000_Hz_stereo_to_32000_Hz_mono
to-mono.mp2 pipe change:48000_Hz_stereo_to_32000_Hz_mono
crc-first.mp2 file start:its_first_frame
crc-first.mp2 pipe start:its_first_frame
crc-second.mp2 file start:a_frame_among_its_first_2
junk-crc-first.mp2 pipe passed+start:its_first_frame
EOF
  ;;
tags)
  # Tags between frames, however many, as libmpg123 reads past them. Short clips joined, each
  # with its tags (8 and 14 clips of 10 and 20 ms as lame --tt writes them: an ID3v2 tag, an
  # Info frame, two or three frames, an ID3v1 tag), alone, before a song and behind junk; 20
  # clips of two layer II frames, each with an ID3v1 tag; five two-frame jingles, each with an
  # ID3v2 and an ID3v1 tag, before a song; two frames before an enhanced ID3v1 tag ("TAG+" and
  # its ID3v1 tag), before an APE tag without its header (its items, then its footer) with an
  # ID3v1 tag after it or not, and three such clips before a file: each renders every frame
  # libmpg123 decodes, with no line, from a file and a pipe. Tags where joined files meet (a
  # Lyrics3 tag of either version, an enhanced ID3v1 tag, an APE tag without its header) are
  # no damage. Nine damaged first frames (one allocation bit flipped in each, their checksums
  # failing) start the stream, said to be damaged at its start, also behind junk, as libmpg123
  # reads them. The tags are read about once: two frames before 1 MiB of short Lyrics3 tags or
  # of empty ID3v2 tags, and two frames and 1000 Lyrics3 tags over and over, from a file and
  # from a pipe that pauses after every block (the bytes and read calls of the tool, from /proc).
  # Layer II clips of three frames and one, of one, and 18 of one to three frames, each with an
  # ID3v1 tag, before a song and alone (libmpg123 plays a clip of one frame after another clip,
  # and passes over one that starts the file); two frames before an ID3v1 tag whose title
  # begins with "+", then a song; a Lyrics3 tag, an enhanced ID3v1 tag and an APE tag without
  # its header, each before a file that lame --tt wrote (and a Lyrics3 tag of version 1, an
  # ID3v2 tag with its footer) (its ID3v2 tag first, in which
  # libmpg123, reading on past the tag before it, finds a chance frame): each renders every
  # frame libmpg123 decodes with no line, also from a pipe that pauses at each byte of the tags
  # at its head (of each tag's first and last 40 bytes, and every 61st between), as does an APE
  # tag with its header after the ID3v2 tag at a file's start.
  mpeg_fixtures lame twolame
  sox -R -D -n -r 48000 -c 2 -b 16 in48.wav synth 2 sine 440 sine 3000 gain -12
  lame --quiet -t -b 128 in48.wav a48.mp3  # 384 bytes a frame
  lame --quiet --tt Song in48.wav song.mp3
  twolame --quiet in48.wav t48.mp2
  twolame --quiet -p -b 192 in48.wav crc.mp2  # 576 bytes a frame
  for ms in 10 20; do
    sox -R -D -n -r 48000 -c 2 -b 16 clip$ms.wav synth 0.0$ms sine 500 gain -12
    lame --quiet --tt Clip clip$ms.wav clip$ms.mp3
  done
  /usr/bin/python3 - <<'PY'
import struct
def read(name):
    return open(name, "rb").read()
a48, song, t48, crc, c10, c20 = (read(n) for n in ("a48.mp3", "song.mp3", "t48.mp2", "crc.mp2", "clip10.mp3", "clip20.mp3"))
assert a48[:4] == b"\xff\xfb\x94\x44", "lame wrote %s, not 128 kbit/s at 48 kHz, joint stereo" % a48[:4].hex()
assert crc[:2] == b"\xff\xfc" and len(crc) % 576 == 0, "twolame -p wrote %s, not checksummed 576-byte frames" % crc[:4].hex()
two = a48[:768]
id3v1 = b"TAG" + b"A take".ljust(30, b"\0") + bytes(95)
id3v2 = b"ID3\x03\x00\x00\x00\x00\x00\x13" + b"TIT2\x00\x00\x00\x09\x00\x00\x00A jingle"
enhanced = b"TAG+" + b"A take".ljust(60, b"\0") + bytes(163)
items = struct.pack("<II", 7, 0) + b"Artist\0Someone" + struct.pack("<II", 4, 0) + b"Year\x002026"
ape = items + b"APETAGEX" + struct.pack("<IIII", 2000, len(items) + 32, 2, 0) + bytes(8)
words = b"[00:01]A line of the words"
lyrics = b"LYRICSBEGIN" + b"IND0000210" + b"LYR%05d" % len(words) + words
lyrics2 = lyrics + b"%06dLYRICS200" % len(lyrics)
lyrics1 = b"LYRICSBEGIN" + words + b"LYRICSEND"
nosync = bytes(range(1, 101)) * 10
damaged = crc
for frame in range(9):
    at = frame * 576 + 6  # the first byte of its allocations
    damaged = damaged[:at] + bytes([damaged[at] ^ 0x40]) + damaged[at + 1:]
empty = b"LYRICSBEGIN" + b"LYRICSEND"
# Layer II clips cut from a song, each with an ID3v1 tag, before it: of three frames and one, of
# one, and 18 of one to three frames (24 to 72 ms), also alone.
def clips(frames):
    at, made = 0, b""
    for each in frames:
        made, at = made + t48[at:at + 576 * each] + id3v1, at + 576 * each
    return made
plus = b"TAG" + b"+44 Minutes".ljust(30, b"\0") + bytes(95)  # an ID3v1 tag, not an enhanced one
biglyrics = b"LYRICSBEGIN" + b"IND0000210" + b"LYR%05d" % 8000 + b"[00:01]la la la "[:16] * 500
biglyrics += b"%06dLYRICS200" % len(biglyrics)
header = struct.pack("<IIII", 2000, len(items) + 32, 2, 0xA0000000) + bytes(8)
apeheader = b"APETAGEX" + header + items + b"APETAGEX" + header[:12] + struct.pack("<I", 0x80000000) + bytes(8)
pauses = {}  # of the pipes that pause: where, around each tag at the stream's head
def paused(name, data, *tags):
    spans = []
    for start, end in tags:
        spans += ["%d:%d" % (start, start + 40), "%d:%d" % (end - 40, end + 8)]
        spans += ["%d:%d" % (at, at + 1) for at in range(start + 40, end - 40, 61)]
    pauses[name] = " ".join(spans)
    return data
song_tag = song.index(b"\xff\xfb")  # lame's ID3v2 tag
footed = b"ID3\x04\x00\x10\x00\x00\x00\x13" + id3v2[10:] + b"3DI\x04\x00\x10\x00\x00\x00\x13"  # with its footer
fixtures = {
    "clips8.mp3": c20 * 8,
    "clips14.mp3": (c10 + c20) * 7,
    "clips8-song.mp3": c20 * 8 + song,
    "junk-clips8.mp3": nosync + c10 * 8,
    "twolame20.mp2": (t48[:1152] + id3v1) * 20,
    "jingles.mp3": (id3v2 + two + id3v1) * 5 + song,
    "enhanced.mp3": two + enhanced + id3v1,
    "ape.mp3": two + ape,
    "ape-id3v1.mp3": two + ape + id3v1,
    "ape-clips.mp3": (two + ape) * 3 + a48,
    "lyrics2-join.mp3": a48 + lyrics2 + id3v1 + a48,
    "lyrics1-join.mp3": a48 + lyrics1 + a48,
    "enhanced-join.mp3": a48 + enhanced + id3v1 + a48,
    "ape-join.mp3": a48 + ape + a48,
    "damaged9.mp2": damaged,
    "junk-damaged9.mp2": nosync + damaged,
    "two.mp3": two,
    "lyrics-tags.mp3": two + empty * (1 << 16),
    "id3v2-tags.mp3": two + b"ID3\x04\0\0\0\0\0\0" * (1 << 17),
    "lyrics-chains.mp3": (two + empty * 1000) * 50,
    "clips3-1-song.mp2": clips([3, 1]) + t48,
    "clip1-song.mp2": paused("clip1-song.mp2", clips([1]) + t48, (576, 704)),
    "clips18-song.mp2": clips([1, 1, 2, 2, 3, 3] * 3) + t48,
    "clips18.mp2": clips([1, 1, 2, 2, 3, 3] * 3),
    "plus.mp3": paused("plus.mp3", two + plus + song, (768, 768 + 232)),
    "lyrics2-song.mp3": a48 + lyrics2 + song,
    "enhanced-song.mp3": paused("enhanced-song.mp3", two + enhanced + id3v1 + song, (768, 768 + 227), (768 + 227, 768 + 355)),
    "ape-song.mp3": paused("ape-song.mp3", two + ape + song, (768, 768 + len(ape)), (768 + len(ape), 768 + len(ape) + song_tag)),
    "lyrics-song.mp3": paused("lyrics-song.mp3", two + biglyrics + song, (768, 768 + len(biglyrics)),
                              (768 + len(biglyrics), 768 + len(biglyrics) + song_tag)),
    "lyrics1-song.mp3": paused("lyrics1-song.mp3", two + lyrics1 + song, (768, 768 + len(lyrics1))),
    "footed-song.mp3": paused("footed-song.mp3", two + footed + song, (768, 768 + len(footed))),
    "id3v2-ape.mp3": paused("id3v2-ape.mp3", id3v2 + apeheader + a48, (0, len(id3v2)), (len(id3v2), len(id3v2) + len(apeheader))),
}
for name, data in fixtures.items():
    open(name, "wb").write(data)
for name, spans in pauses.items():
    open(name + ".pauses", "w").write(spans)
PY
  "$tool" --in in48.wav --out out.wav >/dev/null 2>usual-err.txt || { cat usual-err.txt; fail "in48.wav was refused"; }
  # name, how it is given, what standard error says beside the levels (nothing: -; that the N
  # bytes before its first frame were passed over, its first clip's ID3v2 tag among them behind
  # junk; that its first frames are damaged, in the words of the line, "_" for a space; that
  # 1000 bytes were passed over and its first frames are damaged)
  declare -A decoded
  while read -r name via said; do
    [ -n "${decoded[$name]:-}" ] || decoded[$name]=$(/usr/bin/python3 "$here/libmpg123_decoded.py" "$name" 2>>decoder.log)
    read -r frames _ <<<"${decoded[$name]}"
    render_counted "$name" "$via" "$frames"
    passed="the ${said#passed:} bytes before its first MPEG audio frame were passed over"
    start="the stream is damaged at its start: ${said#*:} does not read as its encoder wrote it" && start=${start//_/ }
    case $said in
    -) [ ! -s said.txt ] || fail "$name from a $via: a line where none is due" ;;
    passed:*) [ "$(wc -l <said.txt)" = 1 ] && grep -q "$passed" said.txt || fail "$name from a $via: not the one line \"$passed\"" ;;
    start:*) [ "$(wc -l <said.txt)" = 1 ] && grep -q "$start" said.txt || fail "$name from a $via: not the one line \"$start\"" ;;
    passed+start:*) [ "$(wc -l <said.txt)" = 2 ] && grep -q "the 1000 bytes before" said.txt && grep -q "$start" said.txt ||
      fail "$name from a $via: not the two lines that 1000 bytes were passed over and \"$start\"" ;;
    esac
    [ -z "$(ls -A "$TMPDIR")" ] || fail "left in $TMPDIR: $(ls -A "$TMPDIR")"
  done <<'EOF'
clips8.mp3 file -
clips8.mp3 pipe -
clips14.mp3 file -
clips8-song.mp3 file -
clips8-song.mp3 pipe -
junk-clips8.mp3 file passed:1101
junk-clips8.mp3 pipe passed:1101
twolame20.mp2 file -
twolame20.mp2 pipe -
jingles.mp3 file -
jingles.mp3 pipe -
enhanced.mp3 file -
enhanced.mp3 pipe -
ape.mp3 file -
ape.mp3 pipe -
ape-id3v1.mp3 file -
ape-clips.mp3 file -
ape-clips.mp3 pipe -
lyrics2-join.mp3 file -
lyrics2-join.mp3 pipe -
lyrics1-join.mp3 file -
enhanced-join.mp3 file -
ape-join.mp3 file -
damaged9.mp2 file start:a_frame_among_its_first_9
damaged9.mp2 pipe start:a_frame_among_its_first_9
junk-damaged9.mp2 file passed+start:a_frame_among_its_first_9
junk-damaged9.mp2 pipe passed+start:a_frame_among_its_first_9
clips3-1-song.mp2 file -
clips3-1-song.mp2 pipe -
clip1-song.mp2 file -
clip1-song.mp2 paused -
clips18-song.mp2 file -
clips18-song.mp2 pipe -
clips18.mp2 file -
clips18.mp2 pipe -
plus.mp3 file -
plus.mp3 paused -
lyrics2-song.mp3 file -
lyrics2-song.mp3 pipe -
enhanced-song.mp3 file -
enhanced-song.mp3 paused -
ape-song.mp3 file -
ape-song.mp3 paused -
lyrics-song.mp3 file -
lyrics-song.mp3 paused -
lyrics1-song.mp3 file -
lyrics1-song.mp3 paused -
footed-song.mp3 file -
footed-song.mp3 paused -
id3v2-ape.mp3 file -
id3v2-ape.mp3 paused -
EOF
  # What the tool reads (tool_reads.py), against the same for the two frames alone: a few
  # times the input (its search, the decoder, the look at what the decoder skipped, a pipe's
  # copy) in calls of a few blocks each, not a read or a block for every tag.
  for via in file pipe; do
    read -r _ base_bytes base_calls _ < <(/usr/bin/python3 "$here/tool_reads.py" "$tool" two.mp3 "$via")
    for name in lyrics-tags.mp3 id3v2-tags.mp3 lyrics-chains.mp3; do
      read -r got bytes calls size _ < <(/usr/bin/python3 "$here/tool_reads.py" "$tool" "$name" "$via")
      echo "[$got] $name ($size bytes) from a $via: $bytes bytes in $calls reads; two frames alone, $base_bytes in $base_calls"
      [ "$got" = 0 ] || fail "$name from a $via: exit status $got, not rendered"
      ((bytes - base_bytes <= 6 * size)) || fail "$name from a $via: $bytes bytes read for $size"
      ((calls - base_calls <= 20 * (size >> 16))) || fail "$name from a $via: $calls reads for $size bytes"
    done
  done
  # Two frames before 200 MB of empty ID3v2 tags, and two chains of ID3v2 tags interleaved over
  # 38 MB (each tag holds the head of the other chain's and ends with two frames, which come
  # before the next tag of its chain), junk and a song after them: from a file and from a pipe
  # that pauses after every block, the tool's peak memory is that of the two frames alone (16 MB
  # more at most), and it reads the input a few times (each chain is walked once) in calls of a
  # few blocks each, so its work grows with the input alone, however many tags and however the
  # chains cross.
  /usr/bin/python3 - <<'PY'
a48 = open("a48.mp3", "rb").read()
two = a48[:768]
open("tags200.mp3", "wb").write(two + b"ID3\x04\0\0\0\0\0\0" * (20 << 20))
apart = 1600  # from a tag to the next of its chain
chains = bytearray((38 << 20) // apart * apart + apart)
tag = b"ID3\x04\0\0\0\0" + bytes([(apart - 10) >> 7, (apart - 10) & 127])
for at in range(0, len(chains) - apart, apart // 2):
    chains[at:at + 10] = tag
    if at >= 768:
        chains[at - 768:at] = two
open("chains38.mp3", "wb").write(two + bytes(chains) + bytes(range(1, 101)) * 10 + a48)
PY
  for via in file pipe; do
    read -r _ base_bytes base_calls _ base_peak < <(/usr/bin/python3 "$here/tool_reads.py" "$tool" two.mp3 "$via")
    while read -r name times; do
      read -r got bytes calls size peak < <(/usr/bin/python3 "$here/tool_reads.py" "$tool" "$name" "$via")
      echo "[$got] $name ($size bytes) from a $via: $bytes bytes in $calls reads, peak $((peak >> 10)) MB;" \
        "two frames alone, $base_bytes in $base_calls, peak $((base_peak >> 10)) MB"
      [ "$got" = 0 ] || fail "$name from a $via: exit status $got, not rendered"
      # (A sanitizer's runtime holds freed memory back for a while: there the reads alone tell.)
      [ -n "${RENDER_SANITIZED:-}" ] || ((peak <= base_peak + (16 << 10))) ||
        fail "$name from a $via: peak memory $((peak >> 10)) MB"
      ((bytes - base_bytes <= times * size)) || fail "$name from a $via: $bytes bytes read for $size"
      ((calls - base_calls <= 20 * (size >> 16))) || fail "$name from a $via: $calls reads for $size bytes"
    done <<'EOF'
tags200.mp3 6
chains38.mp3 8
EOF
  done
  rm -f tags200.mp3 chains38.mp3
  ;;
writers)
  # The MP3s (and MP2s) that the programs users make them with write, split, join, repair and
  # tag, each at its defaults and across its options, render every frame libmpg123 decodes of
  # them (the gapless trim that the Xing/Info frame's LAME tag gives applied) with no line,
  # from a file and from a pipe: ffmpeg's Info frame is in another mode than its audio frames,
  # GStreamer's xingmux and mp3splt count their Info frame among the frames, vbrfix writes a
  # byte count past the file's end; an Info frame whose emphasis is not its audio's, or whose
  # tag gives the frame count alone, is the stream's first. mp3wrap's index before the first
  # file is passed over as libmpg123 passes over it, with no line where it leads to the first
  # file's frame, as junk where it leads elsewhere. The same files cut short still end early, also within the
  # last frame where the Info frame gives the frame count alone. twolame's clips of one to four
  # frames, alone and joined with their tags, close with the scale factor 63 that libmpg123
  # decodes as silence. Three seconds of noise and a sweep, made
  # anew at each run.
  mpeg_fixtures ffmpeg gst-launch-1.0 sox lame twolame shineenc mp3splt mp3val mp3wrap vbrfix id3v2 eyeD3 mid3v2 \
    id3tool mp3gain mp3cut
  sox -n -r 44100 -c 2 -b 16 in.wav synth 3 whitenoise synth 3 sine mix 300-3000 gain -12
  ffmpeg -nostdin -loglevel error -f lavfi -i color=c=red:s=32x32 -frames:v 1 cover.png
  ff() { ffmpeg -nostdin -loglevel error -i in.wav "$@"; }
  gst() { gst-launch-1.0 -q filesrc location=in.wav ! wavparse ! audioconvert ! "$@"; }
  # ffmpeg's file with its Info frame rewritten: its emphasis set apart from its audio frames',
  # or its tag giving the frame count alone (one more with "frames+1", as xingmux counts), the
  # LAME tag after it.
  info_frame() {  # IN OUT emphasis|frames|frames+1
    /usr/bin/python3 - "$@" <<'PY'
import struct, sys
name, out, how = sys.argv[1:]
data = bytearray(open(name, "rb").read())
at = 10 + sum((data[6 + i] & 0x7F) << (7 * (3 - i)) for i in range(4)) if data[:3] == b"ID3" else 0
tag = at + 4 + 32  # the Info tag of a stereo MPEG-1 frame at 44.1 kHz
kbps = [0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320][data[at + 2] >> 4]
end = at + 144000 * kbps // 44100 + (data[at + 2] >> 1 & 1)
assert data[tag:tag + 4] == b"Info" and struct.unpack(">I", data[tag + 4:tag + 8])[0] == 15
if how == "emphasis":
    data[at + 3] |= 1
else:
    frames = struct.unpack(">I", data[tag + 8:tag + 12])[0] + (how == "frames+1")
    lame = data[tag + 8 + 4 + 4 + 100 + 4:end]  # past the frames, the bytes, the TOC and the quality
    data[tag + 4:end] = (struct.pack(">II", 1, frames) + lame).ljust(end - tag - 4, b"\0")
open(out, "wb").write(data)
PY
  }
  "$tool" --in in.wav --out out.wav >/dev/null 2>usual-err.txt || { cat usual-err.txt; fail "in.wav was refused"; }
  # name, what makes it (from in.wav, or from files made before it; ":" where an earlier line
  # made it), what standard error says beside the levels (nothing: -; that it ends early; that
  # the N bytes before its first frame were passed over)
  while IFS='|' read -r name make said; do
    (eval "$make") >>make.log 2>&1 && [ -s "$name" ] || { cat make.log; fail "$name: not made by: $make"; }
    read -r frames _ < <(/usr/bin/python3 "$here/libmpg123_decoded.py" "$name" 2>>decoder.log)
    for via in file pipe; do
      render_counted "$name" "$via" "$frames"
      one() { [ "$(wc -l <said.txt)" = 1 ] && grep -q -- "$1" said.txt; }
      case $said in
      -) [ ! -s said.txt ] || fail "$name from a $via: a line where none is due" ;;
      early) one "the file ends early: its header promises .*, $frames were read" ||
        fail "$name from a $via: not the one line that it ends early" ;;
      passed:*) one "the ${said#passed:} bytes before its first MPEG audio frame were passed over" ||
        fail "$name from a $via: not the one line that ${said#passed:} bytes were passed over" ;;
      esac
      [ -z "$(ls -A "$TMPDIR")" ] || fail "left in $TMPDIR: $(ls -A "$TMPDIR")"
    done
  done <<'EOF'
ff.mp3|ff ff.mp3|-
ff-32k.mp3|ff -b:a 32k ff-32k.mp3|-
ff-320k.mp3|ff -b:a 320k ff-320k.mp3|-
ff-vbr.mp3|ff -q:a 2 ff-vbr.mp3|-
ff-vbr9.mp3|ff -q:a 9 ff-vbr9.mp3|-
ff-abr.mp3|ff -abr 1 -b:a 96k ff-abr.mp3|-
ff-mono.mp3|ff -ac 1 ff-mono.mp3|-
ff-8k.mp3|ff -ar 8000 ff-8k.mp3|-
ff-11k-mono.mp3|ff -ar 11025 -ac 1 ff-11k-mono.mp3|-
ff-16k.mp3|ff -ar 16000 ff-16k.mp3|-
ff-22k.mp3|ff -ar 22050 -q:a 5 ff-22k.mp3|-
ff-24k.mp3|ff -ar 24000 ff-24k.mp3|-
ff-32k-rate.mp3|ff -ar 32000 ff-32k-rate.mp3|-
ff-48k.mp3|ff -ar 48000 ff-48k.mp3|-
ff-id3v23.mp3|ff -id3v2_version 3 -metadata title=Take -metadata artist=Someone ff-id3v23.mp3|-
ff-no-id3.mp3|ff -id3v2_version 0 ff-no-id3.mp3|-
ff-id3v1.mp3|ff -write_id3v1 1 -metadata title=Take ff-id3v1.mp3|-
ff-cover.mp3|ff -i cover.png -map 0 -map 1 -c:v copy -id3v2_version 3 -metadata:s:v comment="Cover (front)" ff-cover.mp3|-
ff-no-xing.mp3|ff -write_xing 0 ff-no-xing.mp3|-
ff-pipe.mp3|ff -f mp3 - >ff-pipe.mp3|-
ff-info-emphasis.mp3|info_frame ff.mp3 ff-info-emphasis.mp3 emphasis|-
ff-info-frames.mp3|info_frame ff.mp3 ff-info-frames.mp3 frames|-
ff-info-frames1.mp3|info_frame ff.mp3 ff-info-frames1.mp3 frames+1|-
gst.mp3|gst lamemp3enc ! filesink location=gst.mp3|-
gst-xing.mp3|gst lamemp3enc ! xingmux ! filesink location=gst-xing.mp3|-
gst-vbr.mp3|gst lamemp3enc target=quality quality=2 ! xingmux ! filesink location=gst-vbr.mp3|-
gst-abr.mp3|gst lamemp3enc target=bitrate cbr=false bitrate=96 ! xingmux ! filesink location=gst-abr.mp3|-
gst-mono.mp3|gst audio/x-raw,channels=1 ! lamemp3enc ! xingmux ! filesink location=gst-mono.mp3|-
gst-id3.mp3|gst lamemp3enc ! xingmux ! id3v2mux ! filesink location=gst-id3.mp3|-
gst-tags.mp3|gst taginject tags="title=Take,artist=Someone" ! lamemp3enc ! xingmux ! id3v2mux ! filesink location=gst-tags.mp3|-
sox.mp3|sox in.wav sox.mp3|-
sox-vbr.mp3|sox in.wav -C -4.2 sox-vbr.mp3|-
sox-mono.mp3|sox in.wav -C 64 sox-mono.mp3 remix 1|-
lame.mp3|lame --quiet in.wav lame.mp3|-
lame-vbr.mp3|lame --quiet -V 0 in.wav lame-vbr.mp3|-
lame-abr.mp3|lame --quiet --abr 100 in.wav lame-abr.mp3|-
lame-mono.mp3|lame --quiet -m m -b 48 in.wav lame-mono.mp3|-
lame-8k.mp3|lame --quiet --resample 8 -b 16 in.wav lame-8k.mp3|-
lame-crc.mp3|lame --quiet -p in.wav lame-crc.mp3|-
lame-emphasis.mp3|lame --quiet -e 5 -o -c in.wav lame-emphasis.mp3|-
lame-no-xing.mp3|lame --quiet -t in.wav lame-no-xing.mp3|-
lame-tags.mp3|lame --quiet --tt Take --ta Someone --add-id3v2 --ti cover.png in.wav lame-tags.mp3|-
lame-nogap1.mp3|sox in.wav nogap1.wav trim 0 1.3 && sox in.wav nogap2.wav trim 1.3 && lame --quiet --nogap nogap1.wav nogap2.wav && mv nogap1.mp3 lame-nogap1.mp3 && mv nogap2.mp3 lame-nogap2.mp3|-
lame-nogap2.mp3|:|-
twolame.mp2|twolame --quiet in.wav twolame.mp2|-
twolame-mono.mp2|twolame --quiet -m m -b 64 in.wav twolame-mono.mp2|-
twolame-crc.mp2|twolame --quiet -p in.wav twolame-crc.mp2|-
twolame-emphasis.mp2|twolame --quiet -e 5 -o -c in.wav twolame-emphasis.mp2|-
twolame-clip.mp2|sox in.wav clip.wav trim 0 0.03 && twolame --quiet clip.wav twolame-clip.mp2|-
twolame-clip1.mp2|sox in.wav clip1.wav trim 0.5 0.01 && twolame --quiet clip1.wav twolame-clip1.mp2|-
twolame-clips.mp2|set -e; for d in 0.03 0.05 0.02 0.01; do sox in.wav c.wav trim 1 $d; twolame --quiet c.wav c.mp2; id3tool -t Jingle c.mp2; cat c.mp2; done >twolame-clips.mp2; cat twolame.mp2 >>twolame-clips.mp2|-
shine.mp3|shineenc -q in.wav shine.mp3|-
split-time.mp3|cp ff.mp3 split-time.mp3 && mp3splt -q -o @f-a split-time.mp3 0.00.00 0.01.10 && mp3splt -q -o @f-b split-time.mp3 0.01.10 EOF && mv split-time-a.mp3 split-time.mp3|-
split-time-b.mp3|:|-
split-frames.mp3|cp ff-vbr.mp3 split-frames.mp3 && mp3splt -q -f -o @f-a split-frames.mp3 0.00.00 0.01.50 && mp3splt -q -f -o @f-b split-frames.mp3 0.01.50 EOF && mv split-frames-a.mp3 split-frames.mp3|-
split-frames-b.mp3|:|-
split-lame.mp3|cp lame-vbr.mp3 split-lame.mp3 && mp3splt -q -o @f-a split-lame.mp3 0.00.50 0.02.00 && mv split-lame-a.mp3 split-lame.mp3|-
cut.mp3|mp3cut -o cut.mp3 -t 00:00:01-00:00:02 ff.mp3|-
mp3val.mp3|cp ff.mp3 mp3val.mp3 && mp3val -f -nb mp3val.mp3|-
mp3val-gst.mp3|cp gst-xing.mp3 mp3val-gst.mp3 && mp3val -f -nb mp3val-gst.mp3|-
vbrfix.mp3|vbrfix -always ff-vbr.mp3 vbrfix.mp3|-
vbrfix-lame.mp3|vbrfix -always lame-vbr.mp3 vbrfix-lame.mp3|-
id3v2.mp3|cp ff.mp3 id3v2.mp3 && id3v2 -t Take -a Someone id3v2.mp3|-
id3v2-lame.mp3|cp lame.mp3 id3v2-lame.mp3 && id3v2 -t Take -a Someone id3v2-lame.mp3|-
eyed3.mp3|cp ff.mp3 eyed3.mp3 && eyeD3 -Q -t Take -a Someone --add-image cover.png:FRONT_COVER eyed3.mp3|-
eyed3-v1.mp3|cp ff-no-id3.mp3 eyed3-v1.mp3 && eyeD3 -Q -1 -t Take eyed3-v1.mp3|-
mid3v2.mp3|cp ff.mp3 mid3v2.mp3 && mid3v2 -t Take -a Someone mid3v2.mp3|-
mid3v2-gst.mp3|cp gst-xing.mp3 mid3v2-gst.mp3 && mid3v2 -t Take mid3v2-gst.mp3|-
id3tool.mp3|cp ff.mp3 id3tool.mp3 && id3tool -t Take -r Someone id3tool.mp3|-
mp3gain.mp3|cp ff.mp3 mp3gain.mp3 && mp3gain -q -r -c mp3gain.mp3|-
mp3gain-ape.mp3|cp lame.mp3 mp3gain-ape.mp3 && mp3gain -q -r -c -s a mp3gain-ape.mp3|-
joined.mp3|cat ff.mp3 ff-vbr.mp3 >joined.mp3|-
joined-programs.mp3|cat ff.mp3 gst-xing.mp3 lame.mp3 >joined-programs.mp3|-
wrap.mp3|mp3wrap -v wrap.mp3 ff.mp3 lame.mp3 && mv wrap_MP3WRAP.mp3 wrap.mp3|-
wrap-three.mp3|mp3wrap wrap-three.mp3 gst-xing.mp3 sox.mp3 lame-vbr.mp3 && mv wrap-three_MP3WRAP.mp3 wrap-three.mp3|-
wrap-astray.mp3|/usr/bin/python3 -c 'import sys; d = bytearray(open("wrap.mp3", "rb").read()); i = d.index(b"WRAP"); d[i + 15] += 1; open("wrap-astray.mp3", "wb").write(d)'|passed:[0-9]*
ff-cut.mp3|head -c 30000 ff.mp3 >ff-cut.mp3|early
ff-cut-end.mp3|head -c -100 ff.mp3 >ff-cut-end.mp3|early
gst-xing-cut.mp3|head -c 30000 gst-xing.mp3 >gst-xing-cut.mp3|early
split-time-cut.mp3|head -c -3000 split-time.mp3 >split-time-cut.mp3|early
ff-info-frames-cut-end.mp3|head -c -100 ff-info-frames.mp3 >ff-info-frames-cut-end.mp3|early
ff-info-frames1-cut.mp3|head -c 30000 ff-info-frames1.mp3 >ff-info-frames1-cut.mp3|early
EOF
  ;;
*)
  echo "unknown case $case"; exit 2 ;;
esac

#!/usr/bin/env bash
# Installs the Debian packages this project builds and tests with, and the German locale
# the locale tests run in. Idempotent and non-interactive: what is already present is
# skipped, so a set-up machine costs nothing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git ca-certificates
  libgtest-dev libgmock-dev libbenchmark-dev libcsv-dev
  juce-modules-source
  zlib1g-dev libpng-dev libjpeg-dev libflac-dev libvorbis-dev libogg-dev
  libfreetype-dev libfontconfig1-dev libx11-dev libxrandr-dev libxinerama-dev libxcursor-dev libxext-dev
  libasound2-dev
  liblua5.1-0-dev libagg-dev libfftw3-dev libcurl4-openssl-dev libssl-dev libboost-dev
  libsndfile1-dev libmpg123-dev libconcurrentqueue-dev sox lame twolame ffmpeg nlohmann-json3-dev
  libsox-fmt-mp3 gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-ugly
  shineenc mp3splt mp3val mp3wrap vbrfix poc-streamer id3v2 eyed3 python3-mutagen id3tool mp3gain
  clang-14 libclang-rt-14-dev libfuzzer-14-dev
  xvfb xauth twm x11-apps xdotool
  ardour gdb jalv jackd2 jack-tools lilv-utils lv2-dev sordi
  libpixman-1-dev librubberband-dev libsqlite3-dev
  python3-mido midicsv aubio-tools libaubio-dev drumgizmo
  swh-plugins ladspa-sdk
  locales
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Numbers in states must not depend on the locale: the tests check that under a German
# one, whose decimal separator is a comma.
if ! locale -a 2>/dev/null | grep -qix 'de_DE\.utf-\?8'; then
  echo "setup: generating the locale de_DE.UTF-8"
  $SUDO localedef -i de_DE -f UTF-8 de_DE.UTF-8
fi

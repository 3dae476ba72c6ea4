#!/usr/bin/env bash
# Installs the Debian packages this project builds and tests with. Idempotent and
# non-interactive: packages already present are skipped, so a set-up machine costs nothing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git ca-certificates
  libgtest-dev libgmock-dev libbenchmark-dev libcsv-dev
  juce-modules-source
  zlib1g-dev libpng-dev libjpeg-dev libflac-dev libvorbis-dev libogg-dev
  libfreetype-dev libfontconfig1-dev libx11-dev libxrandr-dev libxinerama-dev libxcursor-dev libxext-dev
  libasound2-dev
  liblua5.1-0-dev libagg-dev libfftw3-dev libcurl4-openssl-dev libssl-dev libboost-dev
  libsndfile1-dev libconcurrentqueue-dev sox nlohmann-json3-dev
  clang-14 libclang-rt-14-dev libfuzzer-14-dev
  xvfb xauth twm
  libpixman-1-dev
  python3-mido midicsv
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "setup: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

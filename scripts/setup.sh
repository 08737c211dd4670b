#!/usr/bin/env bash
# Installs every Debian package Cadro needs to build, run and test.
# Idempotent: asks dpkg first and runs apt-get only for what is missing.
set -euo pipefail

packages=(
  # build and tests
  build-essential cmake pkg-config ninja-build libgtest-dev libgmock-dev libbenchmark-dev
  # UI, image decoding, Bluetooth
  qt6-base-dev qt6-tools-dev qt6-connectivity-dev qt6-svg-dev libgl-dev libqt6opengl6-dev python3-dbusmock dbus-daemon
  # video
  libmpv-dev
  # engine audio and capture, MP3
  libsdl2-dev libmpg123-dev
  # web requests
  libcurl4-openssl-dev
  # JSON, formatting, text
  nlohmann-json3-dev libfmt-dev libicu-dev
  # settings, secrets (libsecret lets the keychain reach the Secret Service; gnome-keyring is
  # the one the secure-store tests start on a private session bus)
  libsqlite3-dev libsodium-dev qtkeychain-qt6-dev libsecret-1-0 gnome-keyring
  # fallback font for Chinese text
  fonts-noto-cjk
  # voice processing
  libspeexdsp-dev
  # reference server
  libcpp-httplib-dev libasio-dev libboost-dev libssl-dev
  # media fixtures, window tests
  ffmpeg xvfb xauth mesa-utils libgl1-mesa-dri
  # voice tests, web page tests
  espeak-ng sox chromium
  # install and package tests: the desktop's validators and Debian's package checker
  desktop-file-utils appstream lintian
  # the accessibility test: the accessibility bus and its Python client
  at-spi2-core python3-pyatspi
  # fuzzing (libFuzzer comes with clang's runtime libraries)
  clang-14 libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# The FIT decoder that the ride recorder's tests check their files with (node and npm present).
fit_tools="$(cd "$(dirname "$0")/../tools/fit" && pwd)"
[ -d "$fit_tools/node_modules/@garmin/fitsdk" ] || npm ci --prefix "$fit_tools" --no-audit --no-fund --silent

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all ${#packages[@]} packages present"
  exit 0
fi

echo "setup: installing ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"

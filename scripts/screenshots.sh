#!/usr/bin/env bash
# Renders every screen, main-screen tab and dialog kind of the real app to PNG files in DIR, in
# portrait (450x800) and landscape (800x450), and a ride in landscape: the bundled server runs on
# free loopback ports with demo data, and the app (`cadro --screenshots`) logs in as the demo
# account, walks its screens and quits. Offscreen by default; with --xvfb under xvfb-run, so that
# the trail video is drawn under the ride screen.
#   scripts/screenshots.sh DIR [--xvfb]
#   scripts/screenshots.sh --gallery   refreshes the README's pictures in docs/gallery/ (under Xvfb)
# CADRO_BUILD_DIR: a build with cadro and cadro-server (default build/main; built when missing).
# CADRO_SHOT_SERVER_DATA: where the demo data is made once (default build/screenshot-server);
# CADRO_SHOT_SMALL=1 makes it with small frames, quickly (the test).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# The README's gallery: the screens a newcomer meets first, and a ride in both modes.
gallery=(start-450x800 main-home-450x800 main-devices-450x800 main-audio-450x800 main-me-450x800
  ride-single-800x450 ride-multi-800x450)
if [ "${1:-}" = "--gallery" ]; then
  shots=$(mktemp -d)
  trap 'rm -rf "$shots"' EXIT
  "$0" "$shots" --xvfb
  mkdir -p "$root/docs/gallery"
  for name in "${gallery[@]}"; do cp "$shots/$name.png" "$root/docs/gallery/"; done
  echo "screenshots: ${#gallery[@]} pictures in $root/docs/gallery"
  exit 0
fi
out=${1:?usage: scripts/screenshots.sh DIR [--xvfb] | --gallery}
xvfb=false
[ "${2:-}" = "--xvfb" ] && xvfb=true

build=${CADRO_BUILD_DIR:-$root/build/main}
if [ ! -x "$build/cadro" ] || [ ! -x "$build/cadro-server" ]; then
  [ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" --target cadro cadro-server >/dev/null
fi
data=${CADRO_SHOT_SERVER_DATA:-$root/build/screenshot-server}
if [ ! -f "$data/trails/contents.json" ] || [ ! -f "$data/demo-login.txt" ]; then
  echo "screenshots: making short demo trails in $data (once)"
  small=()
  [ "${CADRO_SHOT_SMALL:-}" = 1 ] && small=(--small)
  "$build/cadro-server" demo-data "$data" --short-seconds 1 --long-seconds 2 "${small[@]}" >/dev/null
fi

work=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "screenshots: $*" >&2; for f in "$work"/*.log; do echo "--- $f" >&2; cat "$f" >&2; done; exit 1; }

"$build/cadro-server" --data "$data" --https-port 0 --comm-port 0 --udp-port 0 --bind 127.0.0.1 --quiet \
  >"$work/server.log" 2>&1 &
server_pid=$!
https_port="" comm_port=""
for _ in $(seq 1 100); do
  https_port=$(sed -n 's|.*https: listening on https://localhost:\([0-9]*\)/.*|\1|p' "$work/server.log")
  comm_port=$(sed -n 's|.*comm: listening on TCP [0-9.]*:\([0-9]*\),.*|\1|p' "$work/server.log")
  [ -n "$https_port" ] && [ -n "$comm_port" ] && break
  sleep 0.1
done
[ -n "$https_port" ] && [ -n "$comm_port" ] || fail "the server did not start"

mkdir -p "$out"
run=("$build/cadro" --screenshots "$out" --login "$data/demo-login.txt")
env_vars=(CADRO_DATA_DIR="$work/data" CADRO_TEMP_DIR="$work/tmp" XDG_CONFIG_HOME="$work/config" CADRO_KEYRING=off
  CADRO_BLE=sim CADRO_CA_FILE="$data/tls/cert.pem" CADRO_CONNECT_TO="localhost:443:127.0.0.1:$https_port"
  CADRO_COMM_PORT="$comm_port")
if $xvfb; then
  env "${env_vars[@]}" QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1920x1080x24" "${run[@]}" >"$work/app.log" 2>&1 \
    || fail "the app failed"
else
  env "${env_vars[@]}" QT_QPA_PLATFORM=offscreen "${run[@]}" >"$work/app.log" 2>&1 || fail "the app failed"
fi
grep 'Screenshots:' "$work/app.log" | sed 's/^cadro: [0-9:]* //'
echo "screenshots: $(ls "$out"/*.png | wc -l) files in $out"

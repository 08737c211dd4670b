#!/usr/bin/env bash
# End to end: the reference server with tiny demo trails, and the real app, headless, riding one:
# it fetches the list and covers, downloads the trail, pairs the simulated sensors and reports
# readings that follow the power profile; after a restart it rides the trail from the phone.
set -u
app=$1
server=$2
work=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; for f in "$work"/*.log; do echo "--- $f"; cat "$f"; done; exit 1; }

"$server" demo-data "$work/srv" --short-seconds 1 --long-seconds 2 >"$work/demo.log" 2>&1 || fail "demo data"
"$server" https --data "$work/srv" --port 0 --bind 127.0.0.1 >"$work/server.log" 2>&1 &
server_pid=$!
port=
for _ in $(seq 1 100); do
  port=$(sed -n 's|.*listening on https://localhost:\([0-9]*\)/.*|\1|p' "$work/server.log")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || fail "server did not start"

run_app() {
  CADRO_DATA_DIR=$work/data CADRO_TEMP_DIR=$work/tmp QT_QPA_PLATFORM=offscreen CADRO_BLE=sim \
    CADRO_SIM_PROFILE=constant:210 CADRO_CA_FILE=$work/srv/tls/cert.pem \
    CADRO_CONNECT_TO=localhost:443:127.0.0.1:$port \
    "$app" --headless --ride demo/long-climb --seconds "$1" 2>"$work/$2.log" || fail "app exit status $?"
}

run_app 6 first
cache=$work/data/local_cache
grep -q 'Downloaded .*long-climb' "$work/first.log" || fail "no download"
grep -q 'Ride: demo/long-climb is on the phone at' "$work/first.log" || fail "download not reported"
[ -f "$cache/contents-localhost.json" ] || fail "trail list not saved"
[ "$(head -c 3 "$cache/contents-localhost.json" | od -An -tx1 | tr -d ' ')" = "efbbbf" ] || fail "no byte-order mark"
ls "$cache"/*/cover.jpg >/dev/null 2>&1 || fail "no covers"
[ -f "$cache/channels.json" ] || fail "channel list not saved"
video=$(ls "$cache"/long-climb/*.mp4 2>/dev/null | head -n 1)
[ -n "$video" ] || fail "no video file"
cmp -s "$video" "$work/srv/trails/long-climb/$(basename "$video")" || fail "video differs from the server's"
grep -q 'Ride: paired Cadro Sim Trainer' "$work/first.log" || fail "trainer not paired"
grep -q 'Cadro Sim HR connected' "$work/first.log" || fail "heart-rate monitor not connected"
grep -Eq 'Ride: power 2[01][0-9] W, cadence [0-9]+ rpm, heart rate [0-9]+ bpm' "$work/first.log" \
  || fail "no readings near the profile's 210 W"
grep -q 'Ride: rode demo/long-climb for 6 s' "$work/first.log" || fail "the ride did not last its seconds"

run_app 1 second
grep -q 'Ride: riding demo/long-climb' "$work/second.log" || fail "not ridden after restart"
grep -q 'Downloading' "$work/second.log" && fail "downloaded again"
grep -q 'Ride: paired' "$work/second.log" && fail "paired again"
exit 0

#!/usr/bin/env bash
# The demo as a newcomer starts it, without a window: scripts/run.sh builds the app and the
# server, starts the server on loopback with the demo data, and runs the app headless for a few
# seconds, logged in as the demo account. Passes when the app logs in and exits 0. The app's data,
# temporary and config folders are fresh ones, so the check neither uses nor changes the
# developer's own login.
#   scripts/demo-check.sh [SECONDS]   (default 6)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-6}
server_data=${CADRO_SERVER_DATA:-$root/build/demo-server}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

status=0
CADRO_SERVER_DATA=$server_data CADRO_DATA_DIR=$work/data CADRO_TEMP_DIR=$work/tmp XDG_CONFIG_HOME=$work/config \
  CADRO_KEYRING=off "$root/scripts/run.sh" --headless --seconds "$seconds" --login "$server_data/demo-login.txt" \
  >"$work/out.log" 2>&1 || status=$?
fail() { echo "demo-check: $*" >&2; cat "$work/out.log" >&2; exit 1; }
[ "$status" -eq 0 ] || fail "exit status $status"
grep -q 'starting headless' "$work/out.log" || fail "the app did not start"
grep -q 'Logged in on localhost as ' "$work/out.log" || fail "the demo account did not log in"
grep -q 'Stopping after [0-9]* frames' "$work/out.log" || fail "the app did not run its seconds"
echo "demo-check: the demo logged in and ran ${seconds} s headless"

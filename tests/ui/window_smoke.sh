#!/usr/bin/env bash
# Runs the real app with its window (on Qt's offscreen platform) for a moment in fresh folders,
# with the build's resources: it must draw its window with the UI and exit 0.
set -u
app=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
CADRO_DATA_DIR=$work/data CADRO_TEMP_DIR=$work/tmp CADRO_BLE=sim QT_QPA_PLATFORM=offscreen \
  "$app" --seconds 1 2>"$work/log"
status=$?
cat "$work/log"
[ "$status" -eq 0 ] || { echo "exit status $status"; exit 1; }
grep -q 'UI not started' "$work/log" && { echo "the UI did not start"; exit 1; }
grep -Eq '^cadro: [0-9:]{8} Window drawn with the UI [0-9]+ ms after launch' "$work/log" \
  || { echo "no window with the UI"; exit 1; }

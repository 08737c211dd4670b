#!/usr/bin/env bash
# Runs the real app headless for a moment in fresh folders: it must exit 0 and write its start-up
# line through the app log (prefix, stamp, message).
set -u
app=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
CADRO_DATA_DIR=$work/data CADRO_TEMP_DIR=$work/tmp QT_QPA_PLATFORM=offscreen \
  "$app" --headless --seconds 1 2>"$work/log"
status=$?
cat "$work/log"
[ "$status" -eq 0 ] || { echo "exit status $status"; exit 1; }
grep -Eq '^cadro: [0-2][0-9]:[0-5][0-9]:[0-5][0-9] Cadro [0-9.]+ starting headless' "$work/log" \
  || { echo "no stamped start-up line"; exit 1; }
grep -Eq '^cadro: [0-2][0-9]:[0-5][0-9]:[0-5][0-9] Stopping after [0-9]+ frames' "$work/log" \
  || { echo "no stamped stop line"; exit 1; }
[ -f "$work/data/settings.db" ] || { echo "no settings file"; exit 1; }

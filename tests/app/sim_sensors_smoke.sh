#!/usr/bin/env bash
# The real app, headless, with the simulated sensors: it pairs them, keeps them connected and
# reports readings that follow the power profile.
set -u
app=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
CADRO_DATA_DIR=$work/data CADRO_TEMP_DIR=$work/tmp QT_QPA_PLATFORM=offscreen CADRO_BLE=sim \
  CADRO_SIM_PROFILE=constant:210 "$app" --headless --seconds 7 2>"$work/log"
status=$?
cat "$work/log"
[ "$status" -eq 0 ] || { echo "exit status $status"; exit 1; }
grep -q 'Sensor demo: paired Cadro Sim Trainer' "$work/log" || { echo "trainer not paired"; exit 1; }
grep -q 'Cadro Sim HR connected' "$work/log" || { echo "heart-rate monitor not connected"; exit 1; }
grep -Eq 'Sensor demo: power 2[01][0-9] W, cadence [0-9]+ rpm, heart rate [0-9]+ bpm' "$work/log" \
  || { echo "no readings near the profile's 210 W"; exit 1; }

#!/usr/bin/env bash
# Voice between two apps over a minute of speech on SDL's disk audio driver, whose capture and
# output keep their own paces: prints B's underruns while A spoke and the mouth-to-ear latency
# (first, min, median, max of each half second of speech). Needs espeak-ng and sox.
# Usage: scripts/voice-drift.sh [build folder, default build/main] [runs, default 1]
# VOICE_DRIFT_SERIES=1 also prints the latency of every half second.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/main}
runs=${2:-1}
cmake --build "$build" -j 4 --target cadro_voice_drift >/dev/null
for ((run = 1; run <= runs; run++)); do
  printf 'run %d: ' "$run"
  "$build/tests/voice/cadro_voice_drift"
done

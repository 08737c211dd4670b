#!/usr/bin/env bash
# Start-up cost of the app without a ride: shared libraries, resident memory and threads after
# it settled, and the launch-to-first-drawn-frame time it logs. Headless, offscreen and under
# Xvfb, RUNS runs each (median).
#   scripts/measure_launch.sh [path/to/cadro] [runs]
set -euo pipefail
app=${1:-build/main/cadro}
runs=${2:-5}
data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT
export CADRO_DATA_DIR=$data/data CADRO_TEMP_DIR=$data/tmp CADRO_BLE=sim

echo "shared libraries: $(ldd "$app" | wc -l)"

median() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

# Runs the app (the rest of the arguments are the command) for 3 s; samples VmRSS and threads
# at 2.5 s, and reads the drawn-frame line from its log.
sample() {
    local out=$data/out
    "$@" >"$out" 2>&1 &
    local pid=$!
    sleep 2.5
    local child
    child=$(pgrep -n -P "$pid" -x cadro || echo "$pid")
    # Under xvfb-run the app is a grandchild.
    [[ -r /proc/$child/status ]] && grep -q '^Name:.*cadro' "/proc/$child/status" || child=$(pgrep -n -f "^$app" || true)
    local rss threads
    rss=$(awk '/^VmRSS/ {print $2}' "/proc/$child/status")
    threads=$(awk '/^Threads/ {print $2}' "/proc/$child/status")
    wait "$pid" || true
    local drawn
    drawn=$(sed -n 's/.*Window drawn with the UI \([0-9]*\) ms after launch.*/\1/p' "$out" | head -1)
    echo "$rss $threads ${drawn:--}"
}

report() {
    local name=$1
    shift
    local rows=()
    for ((i = 0; i < runs; ++i)); do rows+=("$(sample "$@")"); done
    local rss threads drawn
    rss=$(printf '%s\n' "${rows[@]}" | awk '{print $1}' | median)
    threads=$(printf '%s\n' "${rows[@]}" | awk '{print $2}' | median)
    drawn=$(printf '%s\n' "${rows[@]}" | awk '{print $3}' | median)
    printf '%-9s VmRSS %6d KiB  threads %3d  first frame %s ms\n' "$name" "$rss" "$threads" "$drawn"
}

report headless "$app" --headless --seconds 3
QT_QPA_PLATFORM=offscreen report offscreen "$app" --seconds 3
QT_QPA_PLATFORM=xcb report xvfb xvfb-run -a -s "-screen 0 1280x720x24" "$app" --seconds 3

#!/usr/bin/env bash
# Launch to the first drawn frame, from the process's start (the kernel's record of it, so the
# dynamic loader counts too): the app with its window under Xvfb, on Qt's offscreen platform, and
# headless (its first frame), beside the bare Qt app (tests/bench/BareQtStartup.cpp) in the same
# runs. Each run starts in fresh folders, as a first launch does; the median of the runs is shown.
#
#   scripts/startup-time.sh [BUILD_DIR] [RUNS]      (build/main, 5)
#
# Needs the targets cadro and cadro_bare_qt (the bare app is skipped when not built) and xvfb-run
# or Xvfb for the Xvfb figures. The figures are whole clock ticks (10 ms), rounded up.
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/main}
runs=${2:-5}
app=$build/cadro
bare=$build/tests/bench/cadro_bare_qt
[ -x "$app" ] || { echo "startup-time: no app at $app (build the target cadro)" >&2; exit 2; }
[ -x "$bare" ] || { echo "startup-time: no bare Qt app at $bare: its column is left empty" >&2; bare=; }

work=$(mktemp -d)
xvfb_pid=
cleanup() {
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

# One X server for every Xvfb run; its own start-up is not the app's.
display=
if command -v Xvfb >/dev/null; then
    # Xvfb writes its display number once it accepts clients; the read waits for that.
    mkfifo "$work/displayfd"
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/displayfd" >"$work/xvfb.log" 2>&1 &
    xvfb_pid=$!
    read -r -t 20 display <"$work/displayfd" || display=
    [ -n "$display" ] || echo "startup-time: Xvfb did not start: the Xvfb figures are left out" >&2
fi

# One run: prints the milliseconds of the line that says the first frame is out, or "-".
# $1 the program, $2 the mode (xvfb, offscreen, headless).
run_once() {
    local program=$1 mode=$2 dir
    dir=$(mktemp -d "$work/run.XXXX")
    # The rider's runtime folder (sound server, session bus) when there is one.
    local -a env=(CADRO_DATA_DIR="$dir/data" CADRO_TEMP_DIR="$dir/tmp" CADRO_BLE=sim
        XDG_RUNTIME_DIR="${XDG_RUNTIME_DIR:-$dir}")
    local -a args=(--seconds 1)
    case $mode in
        xvfb) env+=(DISPLAY=":$display" QT_QPA_PLATFORM=xcb) ;;
        offscreen) env+=(QT_QPA_PLATFORM=offscreen) ;;
        headless) args+=(--headless) ;;
    esac
    env -u QT_QPA_PLATFORM "${env[@]}" "$program" "${args[@]}" >"$dir/out" 2>"$dir/log"
    local figure
    figure=$(grep -Eo '(Window drawn( with the UI)?|First frame) [0-9]+ ms after launch' "$dir/log" \
        | head -n1 | grep -Eo '[0-9]+ ms' | grep -Eo '[0-9]+')
    echo "${figure:--}"
}

median() {
    local sorted
    sorted=$(printf '%s\n' "$@" | grep -E '^[0-9]+$' | sort -n)
    local count
    count=$(printf '%s' "$sorted" | grep -c .)
    [ "$count" -gt 0 ] || { echo "-"; return; }
    printf '%s\n' "$sorted" | sed -n "$(((count + 1) / 2))p"
}

printf '%-10s %-28s %-8s %-28s %-8s\n' mode "cadro runs (ms)" median "bare Qt runs (ms)" median
for mode in xvfb offscreen headless; do
    [ "$mode" = xvfb ] && [ -z "$display" ] && continue
    app_figures=()
    bare_figures=()
    for _ in $(seq "$runs"); do
        # Alternating, so that a busy moment of the machine falls on both.
        app_figures+=("$(run_once "$app" "$mode")")
        [ -n "$bare" ] && bare_figures+=("$(run_once "$bare" "$mode")")
    done
    printf '%-10s %-28s %-8s %-28s %-8s\n' "$mode" "${app_figures[*]}" "$(median "${app_figures[@]}")" \
        "${bare_figures[*]:--}" "$( [ -n "$bare" ] && median "${bare_figures[@]}" || echo -)"
done

#!/usr/bin/env bash
# Sets up the machine, builds Cadro and starts the app. Arguments go to the app
# (e.g. --headless --seconds 10). Without a display the app runs headless.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build/main" -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build/main" -j "$(nproc)" --target cadro
args=("$@")
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [[ " ${args[*]} " != *" --headless "* ]]; then
  echo "run: no display, starting headless"
  args=(--headless "${args[@]}")
fi
exec "$root/build/main/cadro" "${args[@]}"

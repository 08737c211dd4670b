#!/usr/bin/env bash
# Sets up the machine, builds Cadro and the reference server, makes demo trails once, starts the
# server on loopback and runs the app against it with the simulated trainer and heart-rate
# monitor. Arguments go to the app (e.g. --headless --seconds 10 --login build/demo-server/demo-login.txt);
# without a display the app runs headless. CADRO_BLE=bluez uses real Bluetooth instead.
# scripts/demo-check.sh runs it headless for a few seconds as a check.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build/main" -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build/main" -j "$(nproc)" --target cadro cadro-server

bin=$root/build/main
server_data=${CADRO_SERVER_DATA:-$root/build/demo-server}
https_port=8443
if [ ! -f "$server_data/trails/contents.json" ]; then
  echo "run: making demo trails in $server_data (once; takes a little while)"
  "$bin/cadro-server" demo-data "$server_data"
elif [ ! -f "$server_data/demo-login.txt" ]; then
  # A folder made before there were accounts: add the demo account (the trails are kept).
  "$bin/cadro-server" demo-data "$server_data"
fi
if [ -f "$server_data/demo-login.txt" ]; then
  echo "run: demo login (also in $server_data/demo-login.txt):"
  sed 's/^/run:   /' "$server_data/demo-login.txt"
  echo "run: or sign up at https://localhost:$https_port/trails/user_register.html"
fi

# Loopback only: the demo account's password is printed above. CADRO_DEMO_BIND=0.0.0.0 opens it to the network.
"$bin/cadro-server" --data "$server_data" --https-port "$https_port" --bind "${CADRO_DEMO_BIND:-127.0.0.1}" --quiet &
server_pid=$!
trap 'kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do
  [ -f "$server_data/tls/cert.pem" ] && (exec 3<>"/dev/tcp/127.0.0.1/$https_port") 2>/dev/null && break
  sleep 0.1
done

args=("$@")
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [[ " ${args[*]} " != *" --headless "* ]]; then
  echo "run: no display, starting headless"
  args=(--headless "${args[@]}")
fi
export CADRO_CA_FILE=$server_data/tls/cert.pem
export CADRO_CONNECT_TO=localhost:443:127.0.0.1:$https_port
export CADRO_BLE=${CADRO_BLE:-sim}
"$bin/cadro" "${args[@]}"

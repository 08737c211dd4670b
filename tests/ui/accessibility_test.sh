#!/usr/bin/env bash
# The real app's window under Xvfb on a private session bus with the accessibility bus, walked by
# accessibility_walk.py as a screen reader would. Usage: accessibility_test.sh CADRO_EXE
set -euo pipefail
app=$1
here=$(cd "$(dirname "$0")" && pwd)
for tool in xvfb-run dbus-run-session /usr/libexec/at-spi-bus-launcher; do
  command -v "$tool" >/dev/null || { echo "accessibility: $tool missing"; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/session.sh" <<INNER
set -euo pipefail
/usr/libexec/at-spi-bus-launcher --launch-immediately &
launcher=\$!
QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 QT_QPA_PLATFORM=xcb CADRO_BLE=simulated CADRO_DATA_DIR="$work/data" \
  CADRO_TEMP_DIR="$work/tmp" XDG_CONFIG_HOME="$work/config" CADRO_KEYRING=off \
  "$app" --seconds 60 >"$work/app.log" 2>&1 &
app_pid=\$!
status=0
/usr/bin/python3 "$here/accessibility_walk.py" || status=\$?
kill \$app_pid \$launcher 2>/dev/null || true
wait \$app_pid 2>/dev/null || true
exit \$status
INNER
status=0
xvfb-run -a dbus-run-session -- bash "$work/session.sh" 2> >(grep -v 'fd limit\|dbus-daemon\|SpiRegistry' >&2) || status=$?
[ "$status" -eq 0 ] || { echo "accessibility: app log:"; tail -20 "$work/app.log"; }
exit "$status"

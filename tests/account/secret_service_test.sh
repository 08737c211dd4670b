#!/usr/bin/env bash
# Runs the keyring tests of the secure-store plug-in against a real Secret Service: a private
# session bus with a gnome-keyring daemon ("present"), and then with no session bus at all
# ("absent"), where the key must go to the file. Skips (77) when the daemon is not installed.
set -euo pipefail
tests=$1
if ! command -v gnome-keyring-daemon >/dev/null || ! command -v dbus-run-session >/dev/null; then
  echo "secret_service_test: gnome-keyring-daemon or dbus-run-session missing; skipped"
  exit 77
fi
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME=$home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config XDG_RUNTIME_DIR=$home/run
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
filter=--gtest_filter='AccountSecureKeyring.*'

# The daemon unlocks (creating) the login keyring with the password on its standard input.
CADRO_TEST_SECRET_SERVICE=present dbus-run-session -- bash -c '
  printf test-password | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null
  exec "$0" "$1"' "$tests" "$filter" 2>&1 | grep -v "Failed to set fd limit"

env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY CADRO_TEST_SECRET_SERVICE=absent "$tests" "$filter"

#!/usr/bin/env bash
# Installs the build into a fresh prefix, moves the prefix elsewhere (so nothing may point back
# at where it was installed, nor at the build tree), checks what a desktop reads from it and runs
# the installed programs from there.
#   packaging/install_test.sh BUILD_DIR APP_ID
set -euo pipefail
build=${1:?usage: install_test.sh BUILD_DIR APP_ID}
id=${2:?usage: install_test.sh BUILD_DIR APP_ID}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
step=""
fail() { echo "install test, $step: $*" >&2; exit 1; }

step="install"
cmake --install "$build" --prefix "$work/installed" >"$work/install.log" 2>&1 || { cat "$work/install.log" >&2; fail "cmake --install failed"; }
mv "$work/installed" "$work/moved"
prefix=$work/moved

step="files"
for f in bin/cadro bin/cadro-server; do [ -x "$prefix/$f" ] || fail "$f missing or not executable"; done
for f in share/applications/$id.desktop share/metainfo/$id.metainfo.xml \
         share/icons/hicolor/scalable/apps/$id.svg share/icons/hicolor/48x48/apps/$id.png \
         share/icons/hicolor/256x256/apps/$id.png share/cadro/resources/UI/CadroTheme.qss \
         share/cadro/resources/UI/StartScreen.ui share/doc/cadro/examples/cadro-server.service \
         share/doc/cadro/copyright share/man/man1/cadro.1.gz share/man/man1/cadro-server.1.gz; do
  [ -f "$prefix/$f" ] || fail "$f missing"
done
# A font link that does not resolve is a missing font to the app.
for f in "$prefix"/share/cadro/resources/Fonts/*; do
  [ -e "$f" ] || fail "font $f does not resolve"
done
for f in "$prefix"/share/icons/hicolor/*x*/apps/"$id".png; do
  size=${f#"$prefix"/share/icons/hicolor/}
  size=${size%%/*}
  got=$(od -An -tu1 -j16 -N8 "$f" | awk '{ print $3 * 256 + $4 "x" $7 * 256 + $8 }')
  [ "$got" = "$size" ] || fail "$f is $got, not $size"
done
# The binaries must not look for libraries in the build tree.
if command -v readelf >/dev/null; then
  for exe in cadro cadro-server; do
    if readelf -d "$prefix/bin/$exe" | grep -E 'R(UN)?PATH' | grep -qF "$build"; then
      fail "$exe keeps a library path into the build tree"
    fi
  done
fi

step="desktop file"
desktop=$prefix/share/applications/$id.desktop
# desktop-file-validate exits 0 on errors it calls "will be fatal in the future": read its words.
desktop-file-validate "$desktop" >"$work/desktop.log" 2>&1 || true
if grep -Eq 'error|warning' "$work/desktop.log"; then cat "$work/desktop.log" >&2; fail "desktop-file-validate complains"; fi
exec_name=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$desktop")
[ -x "$prefix/bin/$exec_name" ] || fail "Exec=$exec_name is not an installed program"
icon=$(sed -n 's/^Icon=//p' "$desktop")
[ "$icon" = "$id" ] || fail "Icon=$icon is not the installed icon $id"

step="metainfo"
metainfo=$prefix/share/metainfo/$id.metainfo.xml
appstreamcli validate --no-net --pedantic "$metainfo" >"$work/metainfo.log" 2>&1 || { cat "$work/metainfo.log" >&2; fail "appstreamcli validate failed"; }
grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo" || fail "the metainfo does not launch $id.desktop"
grep -Eq '@[A-Z_]+@' "$metainfo" && fail "the metainfo keeps an unreplaced @VARIABLE@"

step="systemd unit"
if command -v systemd-analyze >/dev/null; then
  sed "s|/usr/bin/cadro-server|$prefix/bin/cadro-server|" "$prefix/share/doc/cadro/examples/cadro-server.service" \
    >"$work/cadro-server.service"
  # systemd-analyze exits 0 on unknown keys; any word from it is a fault.
  systemd-analyze verify --man=no "$work/cadro-server.service" >"$work/unit.log" 2>&1 || true
  if [ -s "$work/unit.log" ]; then cat "$work/unit.log" >&2; fail "systemd-analyze verify complains"; fi
fi

step="running the installed programs"
unset CADRO_RESOURCES_DIR
export PATH="$prefix/bin:$PATH" HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" CADRO_DATA_DIR="$work/data" \
  CADRO_TEMP_DIR="$work/tmp" CADRO_KEYRING=off CADRO_BLE=sim QT_QPA_PLATFORM=offscreen
mkdir -p "$HOME"
cd "$work"
cadro-server --help >"$work/server.log" 2>&1 || { cat "$work/server.log" >&2; fail "cadro-server --help failed"; }
grep -q 'add-user' "$work/server.log" || fail "cadro-server --help printed no usage"
cadro --headless --seconds 1 >"$work/headless.log" 2>&1 || { cat "$work/headless.log" >&2; fail "cadro --headless failed"; }
grep -q 'Stopping after' "$work/headless.log" || { cat "$work/headless.log" >&2; fail "cadro --headless did not run its second"; }
# With the window the UI loads its documents, theme and font from the prefix.
cadro --seconds 1 >"$work/window.log" 2>&1 || { cat "$work/window.log" >&2; fail "cadro with a window failed"; }
if grep -Eiq 'missing|not loaded|not started' "$work/window.log"; then
  cat "$work/window.log" >&2
  fail "the installed app misses its resources"
fi
grep -q 'Window drawn with the UI' "$work/window.log" || { cat "$work/window.log" >&2; fail "the installed app drew no UI"; }
echo "install test: $prefix passed"

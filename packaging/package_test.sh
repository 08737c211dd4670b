#!/usr/bin/env bash
# Builds the Debian package into a scratch folder and checks it as Debian would: its name, that
# its dependencies came from the programs' libraries, that it holds what a desktop and an
# operator need, and that lintian finds neither errors nor warnings.
#   packaging/package_test.sh BUILD_DIR VERSION APP_ID
set -euo pipefail
build=${1:?usage: package_test.sh BUILD_DIR VERSION APP_ID}
version=${2:?usage: package_test.sh BUILD_DIR VERSION APP_ID}
id=${3:?usage: package_test.sh BUILD_DIR VERSION APP_ID}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "package test: $*" >&2; exit 1; }

umask 022
(cd "$build" && cpack -G DEB -B "$work/out") >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log" >&2; fail "cpack failed"; }
deb="$work/out/cadro_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || { ls "$work/out" >&2; fail "no $(basename "$deb")"; }

depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libqt6widgets6 libqt6svg6 libmpv2 libssl3 libsqlite3-0; do
  grep -Eq "(^|, )$lib( |,|$)" <<<"$depends" || fail "Depends lacks $lib: $depends"
done

dpkg-deb -c "$deb" | awk '{ print $6 }' >"$work/contents"
for f in ./usr/bin/cadro ./usr/bin/cadro-server ./usr/share/applications/$id.desktop \
         ./usr/share/metainfo/$id.metainfo.xml ./usr/share/icons/hicolor/scalable/apps/$id.svg \
         ./usr/share/icons/hicolor/48x48/apps/$id.png ./usr/share/cadro/resources/UI/StartScreen.ui \
         ./usr/share/doc/cadro/copyright ./usr/share/doc/cadro/examples/cadro-server.service; do
  grep -qxF "$f" "$work/contents" || fail "the package lacks $f"
done

if command -v lintian >/dev/null; then
  lintian "$deb" >"$work/lintian.log" 2>&1 || true
  if grep -Eq '^[EW]: ' "$work/lintian.log"; then cat "$work/lintian.log" >&2; fail "lintian complains"; fi
fi
echo "package test: $(basename "$deb") passed"

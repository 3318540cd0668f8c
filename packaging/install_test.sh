#!/bin/bash
# Installs the build into a temporary DESTDIR and checks that every file a
# desktop needs is there and that the desktop entry and metadata validate.
set -euo pipefail
build=$1
dest=$(mktemp -d /tmp/tavroai-install-XXXXXX)
trap 'rm -rf "$dest"' EXIT

DESTDIR="$dest" cmake --install "$build" >/dev/null
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
root="$dest$prefix"
status=0
fail() { echo "FAIL: $*" >&2; status=1; }

[ -x "$root/bin/tavroai" ] || fail "bin/tavroai missing or not executable"
for f in TavroAI.ico TavroAI.jpg; do
  cmp -s "$root/share/tavroai/$f" "$(dirname "$0")/../assets/$f" || fail "share/tavroai/$f differs or is missing"
done
for size in 16 24 32 48 64 128 256; do
  png="$root/share/icons/hicolor/${size}x${size}/apps/tavroai.png"
  if [ ! -f "$png" ]; then fail "icon $size missing"; continue; fi
  got=$(identify -format '%m %wx%h' "$png")
  [ "$got" = "PNG ${size}x${size}" ] || fail "icon $size is '$got'"
done

desktop="$root/share/applications/org.tavroai.TavroAI.desktop"
[ -f "$desktop" ] || fail "desktop entry missing"
for line in 'Name=TavroAI' 'Exec=tavroai' 'Icon=tavroai' 'Categories=Utility;'; do
  grep -qx "$line" "$desktop" || fail "desktop entry lacks $line"
done
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$desktop" || fail "desktop-file-validate rejects the entry"
else
  echo "desktop-file-validate not installed: desktop entry not validated" >&2
fi

metainfo="$root/share/metainfo/org.tavroai.TavroAI.metainfo.xml"
[ -f "$metainfo" ] || fail "metainfo missing"
appstreamcli validate --no-net "$metainfo" >&2 || fail "appstreamcli rejects the metainfo"

[ $status -eq 0 ] && echo "install tree complete"
exit $status

#!/bin/bash
# Packages the built program as a .deb, installs it with apt, starts the
# installed program on a private X display from an empty home folder (no
# images in the working directory), once by name and once through the desktop
# entry, sees its window, then removes the package and checks nothing is left.
# Installing needs root: exits 77 (skipped) without it, without apt and dpkg,
# or when the program is already installed (never replaced by a test).
set -euo pipefail
build=$1
readonly SKIP=77

skip() { echo "SKIPPED: $*" >&2; exit $SKIP; }
[ "$(id -u)" -eq 0 ] || skip "installing a package needs root"
for tool in apt-get dpkg dpkg-deb dpkg-shlibdeps cpack; do
  command -v "$tool" >/dev/null || skip "$tool is not available"
done
if dpkg-query -W -f='${Status}' tavroai 2>/dev/null | grep -q 'ok installed'; then
  skip "a tavroai package is installed on this machine"
fi
for path in /usr/bin/tavroai /usr/share/tavroai; do
  [ ! -e "$path" ] || skip "$path is there already: installed by hand, it would not survive the removal"
done

work=$(mktemp -d /tmp/tavroai-deb-XXXXXX)
pids=()
installed=0
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ $installed -eq 1 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq tavroai >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

status=0
fail() { echo "FAIL: $*" >&2; status=1; }
die() { echo "FAIL: $*" >&2; exit 1; }
wait_for() { # timeout_s what command...
  local timeout_s=$1 what=$2; shift 2
  local deadline=$((SECONDS + timeout_s))
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || { echo "FAIL: timed out after ${timeout_s}s waiting for $what" >&2; return 1; }
    sleep 0.2
  done
}

echo "== packaging the built program" >&2
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; die "cpack failed"; }
debs=("$work"/pkg/tavroai_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || die "cpack made no single tavroai_*.deb"
deb=${debs[0]}

echo "== package metadata" >&2
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = tavroai ] || fail "Package is '$(field Package)'"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture is '$(field Architecture)'"
[[ "$(field Version)" =~ ^[0-9]+(\.[0-9]+)+-[0-9]+$ ]] || fail "Version is '$(field Version)'"
[[ "$(field Maintainer)" =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] || fail "Maintainer is '$(field Maintainer)'"
[ -n "$(field Section)" ] || fail "no Section"
description=$(field Description)
[ "$(head -n1 <<<"$description")" = "voice assistant that listens, answers and speaks" ] ||
  fail "the Description's summary is '$(head -n1 <<<"$description")'"
[ "$(wc -l <<<"$description")" -ge 3 ] || fail "the Description has no long text"
# Libraries as dpkg-shlibdeps finds them, and what it cannot find.
depends=$(field Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//')
for dep in libc6 libstdc++6 libqt6widgets6 libqt6gui6 libsdl2-2.0-0 libsdl2-mixer-2.0-0 libcurl4 \
           libssl3 libflac12 libespeak-ng1 ca-certificates fonts-urw-base35 fonts-ebgaramond fonts-inconsolata \
           fonts-dejavu-core fonts-open-sans fonts-liberation fonts-noto-color-emoji; do
  grep -qx "$dep" <<<"$depends" || fail "Depends lacks $dep"
done
dpkg-deb -c "$deb" | awk '{print $6}' >"$work/contents"
for path in ./usr/bin/tavroai ./usr/share/tavroai/TavroAI.ico ./usr/share/tavroai/TavroAI.jpg \
            ./usr/share/applications/org.tavroai.TavroAI.desktop \
            ./usr/share/metainfo/org.tavroai.TavroAI.metainfo.xml \
            ./usr/share/icons/hicolor/48x48/apps/tavroai.png; do
  grep -qx "$path" "$work/contents" || fail "the package lacks $path"
done
outside=$(grep -v -e '^\./usr/bin/' -e '^\./usr/share/' -e '^\./usr/$' -e '^\./$' "$work/contents" || true)
[ -z "$outside" ] || fail "files outside usr/bin and usr/share: $outside"
dpkg-deb -x "$deb" "$work/unpacked"
file -b "$work/unpacked/usr/bin/tavroai" | grep -q ', stripped' || fail "the packaged program is not stripped"

echo "== apt-get install" >&2
# Offline: every dependency is already on this machine, so apt has nothing to fetch.
installed=1
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
  -o Acquire::Retries=0 "$deb" >"$work/apt-install.log" 2>&1 ||
  { cat "$work/apt-install.log" >&2; die "apt-get install failed"; }
dpkg-query -W -f='${Status}' tavroai | grep -q 'ok installed' || die "dpkg does not list tavroai as installed"
[ -x /usr/bin/tavroai ] || die "/usr/bin/tavroai is not there after installing"
[ "$(command -v tavroai)" = /usr/bin/tavroai ] || fail "tavroai on PATH is $(command -v tavroai)"

echo "== the installed program on a private X display" >&2
Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.err" &
pids+=($!)
wait_for 20 "Xvfb to start" test -s "$work/display" || die "no X display"
export DISPLAY=":$(head -n1 "$work/display")"

# A home folder with nothing in it: the images can only come from the package.
home="$work/home"
mkdir -p "$home"

# run_installed NAME COMMAND...: starts COMMAND in the empty home folder as a
# desktop session would, with the disk driver as sound card (CI has none),
# checks its window, then ends it.
run_installed() {
  local name=$1; shift
  local out="$work/$name.out" err="$work/$name.err" shot="$work/$name.png" window colours
  (
    cd "$home"
    exec env -i HOME="$home" PATH=/usr/local/bin:/usr/bin:/bin DISPLAY="$DISPLAY" \
      XDG_DATA_DIRS=/usr/local/share:/usr/share \
      SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE="$work/$name.raw" \
      "$@" >"$out" 2>"$err"
  ) &
  local pid=$!
  pids+=($pid)
  if ! wait_for 30 "the window of the program started $name" \
         xdotool search --onlyvisible --name '^tavroAI$' >/dev/null 2>&1; then
    sed "s/^/  $name stderr: /" "$err" >&2
    fail "no window when started $name"
    return
  fi
  window=$(xdotool search --onlyvisible --name '^tavroAI$' | head -n1)
  xdotool search --onlyvisible --class '^tavroai$' | grep -qx "$window" ||
    fail "started $name: the window's class is not tavroai"
  # The window icon comes from share/tavroai/TavroAI.ico.
  # The icon's pixels run to megabytes: grep -q would leave xprop a broken
  # pipe, which pipefail counts as a failure.
  grep -q '_NET_WM_ICON(CARDINAL) = ' <<<"$(xprop -id "$window" _NET_WM_ICON)" ||
    fail "started $name: the window has no icon"
  sleep 1  # the widgets paint after the window maps
  import -window "$window" "$shot"
  colours=$(identify -format '%k' "$shot")
  [ "$colours" -gt 50 ] || fail "started $name: the screenshot is blank ($colours colours)"
  [ "$(head -n1 "$out")" = "RUNNING UPDATED CODE" ] || fail "started $name: the first console line is '$(head -n1 "$out")'"
  grep -q 'cannot open' "$err" && fail "started $name: $(grep 'cannot open' "$err")"
  [ -z "$(ls -A "$home")" ] || fail "started $name: the program left files in the home folder: $(ls -A "$home")"
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  wait_for 10 "the window of the program started $name to close" \
    bash -c "! xdotool search --onlyvisible --name '^tavroAI$' >/dev/null 2>&1" || fail "its window stays"
  echo "started $name: window $window, screenshot with $colours colours" >&2
}

run_installed "by-name" tavroai

# The desktop entry's Exec line as a launcher runs it: field codes dropped.
desktop=/usr/share/applications/org.tavroai.TavroAI.desktop
exec_line=$(sed -n 's/^Exec=//p' "$desktop" | head -n1)
[ -n "$exec_line" ] || die "the installed desktop entry has no Exec line"
exec_line=$(sed 's/ *%[fFuUdDnNickvm]//g' <<<"$exec_line")
icon=$(sed -n 's/^Icon=//p' "$desktop")
ls /usr/share/icons/hicolor/*/apps/"$icon".png >/dev/null 2>&1 || fail "the entry's icon $icon is not in hicolor"
# shellcheck disable=SC2086 # the Exec line is split into words, as a launcher does
run_installed "from-the-desktop-entry" $exec_line

echo "== apt-get remove" >&2
DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq tavroai >"$work/apt-remove.log" 2>&1 ||
  { cat "$work/apt-remove.log" >&2; die "apt-get remove failed"; }
installed=0
for path in /usr/bin/tavroai /usr/share/tavroai "$desktop" \
            /usr/share/metainfo/org.tavroai.TavroAI.metainfo.xml \
            /usr/share/icons/hicolor/48x48/apps/tavroai.png; do
  [ ! -e "$path" ] || fail "$path is still there after removing the package"
done
dpkg-query -W -f='${Status}' tavroai 2>/dev/null | grep -q 'ok installed' && fail "dpkg still lists tavroai"

[ $status -eq 0 ] && echo "package installs, runs from the menu and removes cleanly"
exit $status

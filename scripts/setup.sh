# Shared by scripts/run, scripts/test and scripts/demo: the Debian packages
# each needs, installing those that are missing, and configuring and
# building. Sourced, not run.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${TAVROAI_BUILD_DIR:-$top/build}"

# What building and running the program need: scripts/run installs these alone.
program_packages=(
  # build
  cmake ninja-build g++ pkg-config
  # libraries
  qt6-base-dev libsdl2-dev libsdl2-mixer-dev libcurl4-openssl-dev nlohmann-json3-dev
  libflac-dev libboost-dev libssl-dev libgl-dev
  # the local voice's headers; it brings the library and its data the program loads
  libespeak-ng-dev
  # the CA store every TLS connection verifies against
  ca-certificates
  # free faces standing in for the window's Windows fonts
  fonts-urw-base35 fonts-ebgaramond fonts-inconsolata fonts-liberation fonts-dejavu-core
  fonts-open-sans fonts-noto-color-emoji
)

# What the tests, stand-ins and benches need besides: scripts/test and
# scripts/demo install these too.
test_packages=(
  # rebuilds from the compiler cache
  ccache
  # fuzz targets: clang with its libFuzzer and sanitizer runtimes
  clang libclang-rt-14-dev
  # tests: stand-in servers, fixtures, a real window and its screenshots; X11
  # for the window-close test and the start-up bench
  libgtest-dev libgmock-dev libcpp-httplib-dev libx11-dev espeak-ng sox lame flac
  xvfb xauth xdotool imagemagick openssl curl jq
  # install test: the desktop entry and AppStream metadata validators
  desktop-file-utils appstream
  # package test: dpkg-dev for the .deb's dependencies, checks of the
  # packaged binary and of the installed program's window
  dpkg-dev file x11-utils
)

# install_missing_packages PACKAGE...
install_missing_packages() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "These Debian packages are missing; install them first:" >&2
    echo "  sudo apt-get install -y --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi
  echo "Installing: ${missing[*]}" >&2
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
}

# configure_and_build TARGET [CMAKE-OPTION...]: configures $build with the
# options and builds TARGET ("all": everything).
configure_and_build() {
  local target=$1 werror=OFF
  shift
  [ -n "${CI:-}" ] && werror=ON
  # Optimised, without debug information by default: debug information more
  # than doubles the compile time of the Beast and HTTP-server units.
  # TAVROAI_BUILD_TYPE=RelWithDebInfo brings it back.
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${TAVROAI_BUILD_TYPE:-Release}" \
        -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
        -DTAVROAI_WERROR="$werror" "$@" >&2
  cmake --build "$build" --target "$target" >&2
}

# Everything the suite and the demo need, in $build.
install_and_build_everything() {
  install_missing_packages "${program_packages[@]}" "${test_packages[@]}"
  configure_and_build all
}

# A sanitizer build from CMakePresets.json (asan, tsan), in build-<preset>.
build_preset() {
  (cd "$top" && cmake --preset "$1" && cmake --build --preset "$1") >&2
}

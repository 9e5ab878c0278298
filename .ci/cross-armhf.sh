#!/bin/bash
# The 32-bit ARM build as it runs on a Raspberry Pi: cross-compiles the
# library, the tests and pxwall with warnings as errors, then runs the tests
# that need no hardware under qemu. Tests that stage the emulated machine are
# not part of this build (the Pi backend has no emulator).
#
# Usage: .ci/cross-armhf.sh [build folder, default build-armhf]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath -m "${1:-build-armhf}")
jobs=$(nproc)
sysroot=$build/sysroot

step() { printf -- '--- %s (%s)\n' "$1" "$(date +%T)"; }

missing=()
command -v arm-linux-gnueabihf-g++ >/dev/null || missing+=(g++-arm-linux-gnueabihf)
command -v qemu-arm-static >/dev/null || missing+=(qemu-user-static)
command -v pkg-config >/dev/null || missing+=(pkg-config)
if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "cross-armhf: please install ${missing[*]}" >&2
    exit 1
  fi
  step "installing ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# libevent and googletest for armhf come from Debian's armhf archive, unpacked
# into a folder of the build. A private apt state keeps the machine's own
# package set and architectures untouched (libevent-dev cannot be installed
# for two architectures side by side).
if [[ ! -f $sysroot/.unpacked ]]; then
  step "fetching armhf libevent and googletest"
  apt_dir=$build/apt
  rm -rf "$sysroot" "$apt_dir/debs"
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/debs" "$sysroot"
  : >"$apt_dir/status"
  apt_options=(-qq -o APT::Architecture=armhf -o APT::Architectures::=armhf
    -o Dir::State::Lists="$apt_dir/lists" -o Dir::Cache="$apt_dir/cache"
    -o Dir::State::Status="$apt_dir/status" -o Debug::NoLocking=1)
  if [[ $(id -u) -eq 0 ]]; then apt_options+=(-o APT::Sandbox::User=root); fi
  apt-get "${apt_options[@]}" update
  (cd "$apt_dir/debs" && apt-get "${apt_options[@]}" download libevent-dev libgtest-dev libgmock-dev)
  for deb in "$apt_dir"/debs/*.deb; do dpkg-deb -x "$deb" "$sysroot"; done
  # Static libevent, as pxwall is linked on the Pi; the test programs then
  # need no armhf shared library beyond the cross toolchain's.
  rm -f "$sysroot"/usr/lib/arm-linux-gnueabihf/libevent*.so
  touch "$sysroot/.unpacked"
fi

step "configure"
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/armhf-toolchain.cmake" \
  -DPXWALL_ARMHF_SYSROOT="$sysroot" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPXWALL_WERROR=ON -DPXWALL_BENCHMARKS=OFF -DPXWALL_FUZZ=OFF

step "build"
cmake --build "$build" -j "$jobs"
if [[ -x $build/server/pxwall ]]; then
  arm-linux-gnueabihf-readelf -h "$build/server/pxwall" | grep -E 'Class|Machine'
fi

# The Pi backend maps nothing, writes no kernel tunable and asks for no
# real-time priority on a board that is not a Raspberry Pi, so these runs
# leave the build machine alone. qemu adds its own line ("qemu: uncaught
# target signal ...") to the stderr of a program that aborts, which the
# death tests match exactly; they run in the native builds only. No guest
# core files either.
step "hardware-free tests under qemu"
ulimit -c 0
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 300 -E 'DeathTest'

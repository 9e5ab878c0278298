#!/bin/bash
# The 32-bit ARM build as it runs on a Raspberry Pi: cross-compiles the
# library, the tests and pxwall with warnings as errors, packs it as an armhf
# Debian package, then runs the tests that need no hardware under qemu. Tests that stage the emulated machine are
# not part of this build (the Pi backend has no emulator).
#
# Usage: .ci/cross-armhf.sh [build folder, default build-armhf]
# JOBS sets the parallel jobs (default: one per core).
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath -m "${1:-build-armhf}")
jobs=${JOBS:-$(nproc)}
sysroot=$build/sysroot

step() { printf -- '--- %s (%s)\n' "$1" "$(date +%T)"; }

source tools/debian-packages.sh
install_missing cross-armhf arm-linux-gnueabihf-g++:g++-arm-linux-gnueabihf \
  qemu-arm-static:qemu-user-static pkg-config:pkg-config

# libevent, libpng, zlib and googletest for armhf come from Debian's armhf
# archive, unpacked into a folder of the build.
if [[ ! -f $sysroot/.unpacked || ! -f $sysroot/usr/include/png.h ]]; then
  step "fetching armhf libevent, libpng, zlib and googletest"
  apt_dir=$build/apt
  rm -rf "$sysroot" "$apt_dir/debs"
  mkdir -p "$apt_dir/debs" "$sysroot"
  armhf_apt_update "$apt_dir"
  (cd "$apt_dir/debs" && armhf_apt download libevent-dev libpng-dev zlib1g-dev libgtest-dev libgmock-dev)
  for deb in "$apt_dir"/debs/*.deb; do dpkg-deb -x "$deb" "$sysroot"; done
  # Static libevent, libpng and zlib, as pxwall is linked on the Pi; the test
  # programs then need no armhf shared library beyond the cross toolchain's.
  rm -f "$sysroot"/usr/lib/arm-linux-gnueabihf/{libevent*,libpng*,libz}.so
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

step "Debian package for armhf"
(cd "$build" && cpack -G DEB >/dev/null)
for deb in "$build"/pxwall_*_armhf.deb; do
  dpkg-deb -f "$deb" Package Version Architecture Depends
  dpkg-deb -c "$deb"
done

# The Pi backend maps nothing, writes no kernel tunable and asks for no
# real-time priority on a board that is not a Raspberry Pi, so these runs
# leave the build machine alone. qemu adds its own line ("qemu: uncaught
# target signal ...") to the stderr of a program that aborts, which the
# death tests match exactly; they run in the native builds only. No guest
# core files either.
step "hardware-free tests under qemu"
ulimit -c 0
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 300 -E 'DeathTest'

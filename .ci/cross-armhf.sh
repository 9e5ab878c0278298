#!/bin/bash
# The 32-bit ARM build as it runs on a Raspberry Pi: cross-compiles the
# library, the tests, pxwall and the tools with warnings as errors, packs them
# as armhf Debian packages and checks those with lintian, then runs the tests
# that need no hardware under qemu. Tests that stage the emulated machine are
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
install_packages cross-armhf cross

# libevent, googletest and libpng for armhf come from Debian's armhf archive,
# unpacked into a folder of the build.
armhf_debs=$(debian_packages armhf | paste -sd ' ')
if [[ $(cat "$sysroot/.unpacked" 2>/dev/null) != "$armhf_debs" ]]; then
  step "fetching armhf $armhf_debs"
  apt_dir=$build/apt
  rm -rf "$sysroot" "$apt_dir/debs"
  mkdir -p "$apt_dir/debs" "$sysroot"
  armhf_apt_update "$apt_dir"
  # shellcheck disable=SC2086 # One argument per package.
  (cd "$apt_dir/debs" && armhf_apt download $armhf_debs)
  for deb in "$apt_dir"/debs/*.deb; do dpkg-deb -x "$deb" "$sysroot"; done
  # Static libevent, as pxwall is linked on the Pi; the test programs then
  # need no armhf shared library beyond the cross toolchain's. pxrecord links
  # the Pi's own libpng.
  rm -f "$sysroot"/usr/lib/arm-linux-gnueabihf/libevent*.so
  echo "$armhf_debs" >"$sysroot/.unpacked"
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

step "Debian packages for armhf"
rm -f "$build"/*.deb "$build"/*.ddeb
(cd "$build" && cpack -G DEB >/dev/null)
for deb in "$build"/*_armhf.deb; do
  dpkg-deb -f "$deb" Package Version Architecture Depends
  dpkg-deb -c "$deb"
done
if command -v lintian >/dev/null; then
  lintian --allow-root --fail-on error,warning "$build"/*_armhf.deb "$build"/*_armhf.ddeb
  echo "lintian: no error or warning"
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

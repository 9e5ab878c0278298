#!/bin/bash
# The ARM builds as they run on a Raspberry Pi, 32-bit (armhf) or 64-bit
# (arm64): cross-compiles the library, the tests, pxwall and the tools with
# warnings as errors, packs them as Debian packages of that architecture and
# checks those with lintian, then runs the tests that need no hardware under
# qemu. Tests that stage the emulated machine are not part of this build (the
# Pi backend has no emulator).
#
# Usage: .ci/cross-build.sh armhf|arm64 [build folder, default build-<architecture>]
# JOBS sets the parallel jobs (default: one per core).
set -euo pipefail
cd "$(dirname "$0")/.."
arch=${1:-}
if [[ $arch != armhf && $arch != arm64 ]]; then
  echo "usage: .ci/cross-build.sh armhf|arm64 [build folder, default build-<architecture>]" >&2
  exit 2
fi
build=$(realpath -m "${2:-build-$arch}")
jobs=${JOBS:-$(nproc)}
sysroot=$build/sysroot

step() { printf -- '--- %s (%s)\n' "$1" "$(date +%T)"; }

source scripts/debian-packages.sh
# What packing needs too (`deb`: CPack's file, the examples' font).
install_packages cross-build deb cross "cross-$arch"

# libevent, googletest and libpng for the target come from Debian's archive
# of its architecture, unpacked into a folder of the build.
sysroot_debs=$(debian_packages sysroot | paste -sd ' ')
if [[ $(cat "$sysroot/.unpacked" 2>/dev/null) != "$sysroot_debs" ]]; then
  step "fetching $arch $sysroot_debs"
  apt_dir=$build/apt
  rm -rf "$sysroot" "$apt_dir/debs"
  mkdir -p "$apt_dir/debs" "$sysroot"
  foreign_apt_update "$apt_dir" "$arch"
  # shellcheck disable=SC2086 # One argument per package.
  (cd "$apt_dir/debs" && foreign_apt download $sysroot_debs)
  for deb in "$apt_dir"/debs/*.deb; do dpkg-deb -x "$deb" "$sysroot"; done
  # Static libevent, as pxwall is linked on the Pi; the test programs then
  # need no shared library of the target beyond the cross toolchain's.
  # pxrecord links the Pi's own libpng.
  rm -f "$sysroot"/usr/lib/*/libevent*.so
  echo "$sysroot_debs" >"$sysroot/.unpacked"
fi

step "configure"
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/cross-toolchain.cmake" \
  -DPXWALL_CROSS_ARCH="$arch" -DPXWALL_CROSS_SYSROOT="$sysroot" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPXWALL_WERROR=ON -DPXWALL_BENCHMARKS=OFF -DPXWALL_FUZZ=OFF

step "build"
cmake --build "$build" -j "$jobs"
if [[ -x $build/server/pxwall ]]; then
  readelf -h "$build/server/pxwall" | grep -E 'Class|Machine'
fi

step "Debian packages for $arch"
rm -f "$build"/*.deb "$build"/*.ddeb
(cd "$build" && cpack -G DEB >/dev/null)
for deb in "$build"/*_"$arch".deb; do
  dpkg-deb -f "$deb" Package Version Architecture Depends
  dpkg-deb -c "$deb"
done
lintian --allow-root --fail-on error,warning "$build"/*_"$arch".deb "$build"/*_"$arch".ddeb
echo "lintian: no error or warning"

# The Pi backend maps nothing, writes no kernel tunable and asks for no
# real-time priority on a board that is not a Raspberry Pi, so these runs
# leave the build machine alone. qemu adds its own line ("qemu: uncaught
# target signal ...") to the stderr of a program that aborts, which the
# death tests match exactly; they run in the native builds only. No guest
# core files either.
step "hardware-free tests under qemu"
ulimit -c 0
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 300 -E 'DeathTest'

#!/bin/bash
# Installing, as a program outside this tree sees it: installs the build
# folder into a staging DESTDIR and checks that it holds the shared libraries
# and no static one, builds examples/ against that install twice, once with
# nothing but `pkg-config --cflags --libs` and once with CMake's
# find_package, and runs each build's examples on the emulated wall for a
# second, on the staged shared library. Then packs the build as Debian
# packages, lists them, and checks pxwall's systemd unit with systemd-analyze
# where that exists, and as root by running the staged pxwall as systemd
# would run the unit (scripts/unit-check.sh), and under the machine's systemd
# where it runs.
#
# Usage: scripts/install-test.sh [build folder, default build]
# The folder is a finished build of the emulated platform.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
stage=$build/install-test
seconds=60  # Bound on each example's run.

step() { printf -- '--- %s (%s)\n' "$1" "$(date +%T)"; }
fail() {
  echo "install-test: $*" >&2
  exit 1
}

step "installing into $stage"
rm -rf "$stage"
mkdir -p "$stage"
DESTDIR=$stage/root cmake --install "$build" --prefix /usr >"$stage/install.log"
prefix=$stage/root/usr
pkgconfig=$(dirname "$(find "$prefix" -name pxwall-panel.pc)")
libdir=$(dirname "$pkgconfig")

# The staged programs find the staged libraries (installed programs carry no
# search path of their own).
staged() {
  LD_LIBRARY_PATH=$libdir "$@"
}

# The install holds the shared libraries, by their SONAME, and their links,
# no static library (those are the tests'), and font-dir.h naming where the
# fonts go; PROGRAM... load the staged panel library.
check_shared_libraries() {
  local library program found
  for library in libpxwall-panel libpxwall-framestream; do
    [[ -f $libdir/$library.so.0 && -L $libdir/$library.so ]] ||
      fail "$libdir lacks $library.so.0 or its link $library.so"
  done
  found=$(find "$stage/root" -name '*.a')
  [[ -z $found ]] || fail "static libraries were installed: $found"
  grep -qx '#define PXWALL_FONT_DIR "/usr/share/pxwall/fonts"' "$prefix/include/pxwall/font-dir.h" ||
    fail "font-dir.h does not name /usr/share/pxwall/fonts"
  for program in "$@"; do
    staged ldd "$program" | grep -q "libpxwall-panel.so.0 => $libdir/libpxwall-panel.so.0 " ||
      fail "$program does not load $libdir/libpxwall-panel.so.0: $(staged ldd "$program")"
  done
  echo "the shared libraries are staged, and $# programs load them"
}

# Runs the examples built in folder $1 on the emulated wall; each must draw
# for a second, end with status 0, say nothing on stderr and leave a
# snapshot of the wall.
run_examples() {
  local dir=$1 font=$build/examples/6x13.bdf
  for run in "c-example --led-no-drop-privs --led-cols=64 $font Hi 1" \
    "text-example --led-no-drop-privs --led-cols=64 -f $font -t Hi -d 1"; do
    local program=${run%% *} snapshot=$dir/${run%% *}.png status=0
    # shellcheck disable=SC2086 # The run is split into its arguments.
    PXWALL_EMU_SNAPSHOT=$snapshot staged timeout "$seconds" "$dir"/$run >/dev/null \
      2>"$dir/$program.err" || status=$?
    [[ $status -eq 0 && ! -s $dir/$program.err && -s $snapshot ]] ||
      fail "$dir/$program ended with status $status: $(cat "$dir/$program.err")"
    echo "$dir/$program drew on the emulated wall"
  done
}

step "examples with pkg-config alone"
mkdir -p "$stage/pkg-config"
export PKG_CONFIG_PATH=$pkgconfig
cc -o "$stage/pkg-config/c-example" examples/c-example.c $(pkg-config --cflags --libs pxwall-panel)
c++ -o "$stage/pkg-config/text-example" examples/text-example.cc \
  $(pkg-config --cflags --libs pxwall-panel)
run_examples "$stage/pkg-config"

step "examples with find_package"
cmake -S examples -B "$stage/find-package" -DCMAKE_PREFIX_PATH="$prefix" >"$stage/cmake.log"
found=$(sed -n 's/^pxwall_DIR:PATH=//p' "$stage/find-package/CMakeCache.txt")
[[ $found == "$prefix"/* ]] || fail "find_package found pxwall in '$found', not in $prefix"
cmake --build "$stage/find-package" -j 8 >>"$stage/cmake.log"
run_examples "$stage/find-package"

step "the staged pxwall"
staged "$prefix/bin/pxwall" --version

step "the shared libraries"
check_shared_libraries "$prefix/bin/pxwall" "$prefix/bin/pxplay" "$stage"/{pkg-config,find-package}/*-example

step "Debian packages"
rm -f "$build"/*.deb "$build"/*.ddeb
(cd "$build" && cpack -G DEB >"$stage/cpack.log") || fail "cpack failed: $(cat "$stage/cpack.log")"
for deb in "$build"/*.deb; do
  dpkg-deb -f "$deb" Package Version Architecture Depends Recommends
  dpkg-deb -c "$deb"
done

step "the systemd unit"
unit=$prefix/lib/systemd/system/pxwall.service
if command -v systemd-analyze >/dev/null; then
  # The unit names the installed pxwall; here it is the staged one.
  sed "s|^ExecStart=/usr/bin/pxwall|ExecStart=$prefix/bin/pxwall|" "$unit" >"$stage/pxwall.service"
  # Its Documentation= names the staged manual page.
  MANPATH=$prefix/share/man systemd-analyze verify "$stage/pxwall.service"
  echo "systemd-analyze verify: the unit is sound"
  if systemd-analyze security --help | grep -q -- --offline; then
    systemd-analyze security --offline=yes "$stage/pxwall.service" | tail -n 1
  fi
else
  echo "systemd-analyze is not installed: the unit is not checked"
fi

# The staged unit run as systemd would run it, with the staged environment
# file, and under systemd itself where it runs; both need root.
run_unit() {
  step "the systemd unit, run as systemd runs it"
  if [[ $(id -u) -ne 0 ]]; then
    echo "install-test: not root; the unit is not run"
    return
  fi
  source scripts/unit-check.sh
  staged unit_check_run "$unit" "$stage/root" "$stage/unit"
  staged unit_check_under_systemd "$unit" "$stage/root" "$stage/unit"
}
run_unit

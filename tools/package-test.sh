#!/bin/bash
# The Debian packages as a user installs them: checks them with lintian and
# pxwall with hardening-check, then installs them with apt into a clean
# Debian 12 root (tools/debian-root.sh), so that their dependencies resolve
# from Debian's archive, and there, with nothing but loopback, runs pxwall
# from the package on the emulated wall until it answers SIZE, and builds the
# examples of libpxwall-dev with pkg-config and with find_package and runs
# them. Without a reachable Debian archive the clean-root part is skipped,
# saying so.
#
# Usage: tools/package-test.sh [build folder, default build]
# The folder holds the packages of `cpack -G DEB` (tools/install-test.sh
# makes them). Needs root.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
work=$build/package-test
root=$work/root
seconds=60  # Bound on every run in the root.

step() { printf -- '--- %s (%s)\n' "$1" "$(date +%T)"; }
fail() {
  echo "package-test: $*" >&2
  exit 1
}

source tools/debian-packages.sh
install_packages package-test package-test

shopt -s nullglob
debs=("$build"/*.deb)
((${#debs[@]} == 3)) || fail "expected the three packages in $build, found: ${debs[*]:-none}"

step "lintian"
# Errors and warnings fail; an override in a package must say why.
lintian --allow-root --fail-on error,warning "${debs[@]}" "$build"/*.ddeb

step "hardening-check on the packaged pxwall"
mkdir -p "$work"
rm -rf "$work/pxwall"
dpkg-deb -x "$build"/pxwall_*.deb "$work/pxwall"
# Debian 12's C start-up files carry no CET marker, so no program linked
# with them gets one, whatever it was compiled with (its code does have the
# end-branch instructions); the other checks must all pass.
hardening-check --nocfprotection "$work/pxwall/usr/bin/pxwall"

# The environment file pxwall's unit reads is one the package installs as a
# conffile (a name off by a letter would go unread, since the unit's
# EnvironmentFile= may be missing), and it sets the variable the unit uses.
unit_reads_a_conffile() {
  step "the unit's EnvironmentFile= is a conffile of pxwall"
  source tools/unit-check.sh
  local file
  file=$(unit_environment_file "$work/pxwall/usr/lib/systemd/system/pxwall.service")
  dpkg-deb --info "$build"/pxwall_*.deb conffiles | grep -qxF "$file" ||
    fail "the unit reads $file, which is no conffile of pxwall"
  grep -q '^PXWALL_ARGS=' "$work/pxwall$file" || fail "$file sets no PXWALL_ARGS"
  echo "$file: a conffile of pxwall, setting PXWALL_ARGS"
}
unit_reads_a_conffile

if [[ $(id -u) -ne 0 ]]; then
  echo "package-test: not root; the clean Debian 12 root is skipped"
  exit 0
fi
source tools/debian-root.sh
step "a clean Debian 12 root"
trap 'debian_root_unmount "$root"' EXIT
if ! reason=$(debian_root_make "$root"); then
  echo "package-test: SKIPPED installing into a clean Debian 12 root: $reason"
  exit 0
fi
debian_root_mount "$root"

step "apt install of the packages"
mkdir -p "$root/tmp/debs"
cp "${debs[@]}" "$root/tmp/debs/"
in_root=()
for deb in "${debs[@]}"; do in_root+=("/tmp/debs/$(basename "$deb")"); done
build_tools=$(debian_packages package-root)
# shellcheck disable=SC2086 # One argument per package.
DEBIAN_FRONTEND=noninteractive chroot "$root" apt-get install -y -qq --no-install-recommends \
  "${in_root[@]}" $build_tools >"$work/apt.log" 2>&1 ||
  fail "apt could not install the packages: $(tail -20 "$work/apt.log")"
chroot "$root" dpkg-query -W pxwall libpxwall-dev pxwall-tools

step "pxwall from the package, on loopback only"
cat >"$root/tmp/size.sh" <<EOF
# pxwall as the service starts it (as root, with no new privileges and the
# unit's capability bounding set; it goes on as daemon), then SIZE.
caps=\$(sed -n 's/^CapabilityBoundingSet=//p' /usr/lib/systemd/system/pxwall.service |
  tr 'A-Z' 'a-z' | sed 's/cap_/+/g; s/ /,/g')
setpriv --no-new-privs --bounding-set "-all,\$caps" /usr/bin/pxwall --threads 1 \
  >/tmp/pxwall.out 2>/tmp/pxwall.err &
pxwall=\$!
for i in \$(seq 1 $((seconds * 5))); do
  grep -q 'pixels on' /tmp/pxwall.out && break
  kill -0 \$pxwall 2>/dev/null || break
  sleep 0.2
done
cat /tmp/pxwall.out /tmp/pxwall.err
exec 3<>/dev/tcp/127.0.0.1/1337 && echo SIZE >&3 && read -r -t $seconds reply <&3
kill \$pxwall
echo "reply: \$reply"
[ "\$reply" = "SIZE 192 128" ]
EOF
debian_root_offline "$root" timeout "$seconds" bash /tmp/size.sh || fail "pxwall did not answer SIZE"

# The installed unit and environment file, pxwall run in the root as
# systemd would run the unit.
step "the installed unit, run as systemd runs it"
unit_check_run "$root/usr/lib/systemd/system/pxwall.service" "$root" "$work/unit" chroot

step "the examples of libpxwall-dev, with pkg-config and with find_package"
cat >"$root/tmp/examples.sh" <<'EOF'
set -eu
cp -r /usr/share/doc/libpxwall-dev/examples /tmp/examples
cd /tmp/examples
font=$(pkg-config --variable=fontdir pxwall-panel)/6x13.bdf
mkdir -p pkg-config
cc -o pkg-config/c-example c-example.c $(pkg-config --cflags --libs pxwall-panel)
c++ -o pkg-config/text-example text-example.cc $(pkg-config --cflags --libs pxwall-panel)
cmake -S . -B find-package >/dev/null
cmake --build find-package >/dev/null
# The installed font: named on the command line, except for the C++ example
# built with find_package, whose default it is.
for dir in pkg-config find-package; do
  font_flag="-f $font"
  [ $dir = find-package ] && font_flag=
  PXWALL_EMU_SNAPSHOT=/tmp/$dir-c.png $dir/c-example --led-no-drop-privs --led-cols=64 "$font" Hi 1
  PXWALL_EMU_SNAPSHOT=/tmp/$dir-cc.png $dir/text-example --led-no-drop-privs --led-cols=64 \
    $font_flag -t Hi -d 1
  test -s /tmp/$dir-c.png && test -s /tmp/$dir-cc.png
  echo "$dir: both examples drew on the emulated wall"
done
EOF
debian_root_offline "$root" timeout $((seconds * 4)) bash /tmp/examples.sh ||
  fail "the examples did not build or run against libpxwall-dev"

step "removing pxwall"
chroot "$root" apt-get purge -y -qq pxwall >/dev/null
[[ ! -e $root/usr/bin/pxwall && ! -e $root/etc/default/pxwall ]] || fail "purging left pxwall's files"
echo "purged: no /usr/bin/pxwall, no /etc/default/pxwall"
debian_root_unmount "$root"
trap - EXIT
rm -rf "$root"

#!/bin/bash
# The Debian packages as a user installs them: checks them with lintian,
# their manual pages with man, and pxwall and the panel library with
# hardening-check, then installs them with apt into a clean Debian 12 root
# (scripts/debian-root.sh), so that their dependencies resolve from Debian's
# archive, and there, with nothing but loopback, runs pxwall from the package
# on the emulated wall until it answers SIZE, and builds the examples of
# libpxwall-dev with pkg-config and with find_package and runs them on the
# installed shared library with its font. Last, a fresh clone of this tree
# packs itself with `make deb` in another minimal Debian 12 root. Without a
# reachable Debian archive the clean roots are skipped, saying so.
#
# Usage: scripts/package-test.sh [build folder, default build]
# The folder holds the packages of `cpack -G DEB` (scripts/install-test.sh
# makes them). Needs root. JOBS bounds the fresh clone's build (default: the
# cores, at most 4).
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

source scripts/debian-packages.sh
install_packages package-test package-test

# The packages `make deb` makes: the server, the tools, the two shared
# libraries, the development files and the font.
package_count=6

shopt -s nullglob
debs=("$build"/*.deb)
((${#debs[@]} == package_count)) ||
  fail "expected the $package_count packages in $build, found: ${debs[*]:-none}"

# Every packaged manual page reads without a warning from groff, and names
# nothing of the build machine (its build folder, its core count).
check_manual_pages() {
  local pages=$work/manual-pages page deb count=0 warnings
  rm -rf "$pages"
  for deb in "${debs[@]}"; do dpkg-deb -x "$deb" "$pages"; done
  for page in "$pages"/usr/share/man/man1/*.1.gz; do
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 \
      >/dev/null)
    [[ -z $warnings ]] || fail "$(basename "$page"): $warnings"
    ! zgrep -qF -e "$build" -e "default here" "$page" ||
      fail "$(basename "$page") names the build machine: $(zgrep -F -e "$build" -e "default here" "$page")"
    count=$((count + 1))
  done
  ((count >= 3)) || fail "expected the manual pages of pxwall, pxplay and pxrecord, found $count"
  echo "$count manual pages, no warning"
}

step "lintian"
# Errors and warnings fail; an override in a package must say why.
lintian --allow-root --fail-on error,warning "${debs[@]}" "$build"/*.ddeb

mkdir -p "$work"
step "the manual pages"
check_manual_pages

step "hardening-check on the packaged pxwall and panel library"
rm -rf "$work/pxwall"
dpkg-deb -x "$build"/pxwall_*.deb "$work/pxwall"
dpkg-deb -x "$build"/libpxwall-panel0_*.deb "$work/pxwall"
# Debian 12's C start-up files carry no CET marker, so no program linked
# with them gets one, whatever it was compiled with (its code does have the
# end-branch instructions); the other checks must all pass.
hardening-check --nocfprotection "$work/pxwall/usr/bin/pxwall" \
  "$work"/pxwall/usr/lib/*/libpxwall-panel.so.0

# The environment file pxwall's unit reads is one the package installs as a
# conffile (a name off by a letter would go unread, since the unit's
# EnvironmentFile= may be missing), and it sets the variable the unit uses.
unit_reads_a_conffile() {
  step "the unit's EnvironmentFile= is a conffile of pxwall"
  source scripts/unit-check.sh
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
source scripts/debian-root.sh
step "a clean Debian 12 root"
trap 'debian_root_unmount "$root"' EXIT
if ! reason=$(debian_root_make "$root"); then
  echo "package-test: SKIPPED the clean Debian 12 roots (installing the packages," \
    "a fresh clone's make deb): $reason"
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
chroot "$root" dpkg-query -W pxwall pxwall-tools libpxwall-panel0 libpxwall-framestream0 \
  libpxwall-dev pxwall-fonts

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
# pxdraw from pxwall-tools draws text with the font of pxwall-fonts.
drawn=0
pxdraw --text Hi 127.0.0.1 1337 && echo "PX 0 3" >&3 && read -r -t $seconds pixel <&3 &&
  [ "\$pixel" != "PX 0 3 000000" ] && drawn=1
kill \$pxwall
echo "reply: \$reply; pxdraw's text drawn: \$drawn"
[ "\$reply" = "SIZE 192 128" ] && [ \$drawn = 1 ]
EOF
debian_root_offline "$root" timeout "$seconds" bash /tmp/size.sh || fail "pxwall did not answer SIZE, or pxdraw drew no text"

# The installed unit and environment file, pxwall run in the root as
# systemd would run the unit.
step "the installed unit, run as systemd runs it"
unit_check_run "$root/usr/lib/systemd/system/pxwall.service" "$root" "$work/unit" chroot

step "the examples of libpxwall-dev, with pkg-config and with find_package"
cat >"$root/tmp/examples.sh" <<'EOF'
set -eu
cp -r /usr/share/doc/libpxwall-dev/examples /tmp/examples
cd /tmp/examples
mkdir -p pkg-config
cc -o pkg-config/c-example c-example.c $(pkg-config --cflags --libs pxwall-panel)
c++ -o pkg-config/text-example text-example.cc $(pkg-config --cflags --libs pxwall-panel)
cmake -S . -B find-package >/dev/null
cmake --build find-package >/dev/null
# Each runs on the installed shared library and draws with the installed
# font, its default.
for dir in pkg-config find-package; do
  for example in c-example text-example; do
    ldd $dir/$example | grep -E 'libpxwall-panel\.so\.0 => /(usr/)?lib/[^ ]+/libpxwall-panel\.so\.0 ' ||
      { echo "$dir/$example does not load the installed library:"; ldd $dir/$example; exit 1; }
  done
  PXWALL_EMU_SNAPSHOT=/tmp/$dir-c.png $dir/c-example --led-no-drop-privs --led-cols=64
  PXWALL_EMU_SNAPSHOT=/tmp/$dir-cc.png $dir/text-example --led-no-drop-privs --led-cols=64 -t Hi -d 1
  test -s /tmp/$dir-c.png && test -s /tmp/$dir-cc.png
  echo "$dir: both examples drew on the emulated wall with the installed font"
done
# A package of a program built on the library depends on the library's
# package, from the version it was built with on (its shlibs file).
mkdir -p /tmp/shlibdeps/debian/example/DEBIAN /tmp/shlibdeps/debian/example/usr/bin
: >/tmp/shlibdeps/debian/control
cp /tmp/examples/pkg-config/c-example /tmp/shlibdeps/debian/example/usr/bin/
depends=$(cd /tmp/shlibdeps && dpkg-shlibdeps -O debian/example/usr/bin/c-example)
echo "dpkg-shlibdeps on c-example: $depends"
version=$(dpkg-query -W -f='${Version}' libpxwall-panel0)
case $depends in
  *"libpxwall-panel0 (>= $version)"*) ;;
  *) echo "c-example would not depend on libpxwall-panel0 (>= $version)"; exit 1 ;;
esac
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

# A fresh clone of this tree's last commit packs itself in a minimal Debian
# 12 root with `make deb`, which installs what packing needs (make first, as
# the README says), and makes the same packages as the build here.
check_fresh_clone_deb() {
  local root=$work/deb-root jobs=${JOBS:-$(nproc)} made deb
  ((jobs <= 4)) || jobs=4
  trap 'debian_root_unmount "$root"' EXIT
  debian_root_make "$root" >/dev/null || fail "the Debian 12 root for make deb could not be made"
  debian_root_mount "$root"
  git clone --quiet --no-local . "$root/tmp/pxwall"
  echo "cloned $(git -C "$root/tmp/pxwall" log -1 --format='%h %s' | cut -c1-70)"
  DEBIAN_FRONTEND=noninteractive chroot "$root" apt-get install -y -qq --no-install-recommends \
    make >"$work/make-deb.log" 2>&1 || fail "apt could not install make: $(tail -20 "$work/make-deb.log")"
  chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
    timeout $((seconds * 30)) make -C /tmp/pxwall deb JOBS="$jobs" >>"$work/make-deb.log" 2>&1 ||
    fail "make deb failed in the fresh clone: $(tail -30 "$work/make-deb.log")"
  made=("$root"/tmp/pxwall/build/*.deb)
  ((${#made[@]} == package_count)) ||
    fail "make deb made ${#made[@]} packages, not $package_count: ${made[*]:-none}"
  for deb in "${made[@]}"; do
    [[ -f $build/$(basename "$deb") ]] || fail "make deb made $(basename "$deb"), which $build lacks"
    echo "made $(basename "$deb")"
  done
  debian_root_unmount "$root"
  trap - EXIT
  rm -rf "$root"
}

step "a fresh clone's make deb in a minimal Debian 12 root (log: $work/make-deb.log)"
check_fresh_clone_deb

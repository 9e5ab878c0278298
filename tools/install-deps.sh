#!/bin/sh
# Installs the Debian packages a build needs, if any are missing.
#   tools/install-deps.sh run    what `make run` needs: building and running pxwall
#   tools/install-deps.sh        what `make test` needs: also the tests, benchmarks,
#                                examples' font, manual pages and packages
#   tools/install-deps.sh ci     also the sanitizer, fuzzing and ARM cross tools, the
#                                emulated Pi 2 of tools/pi-vm-test.sh and the package checks
# As root it installs what is missing; otherwise it names the packages and stops.
set -eu

packages="cmake make g++ pkg-config libevent-dev libpng-dev netcat-openbsd"
if [ "${1:-}" != run ]; then
  packages="$packages libgtest-dev libgmock-dev libbenchmark-dev sigrok-cli pcf2bdf xfonts-base
    chromium nlohmann-json3-dev python3-prometheus-client dpkg-dev help2man"
fi
if [ "${1:-}" = ci ]; then
  packages="$packages clang clang-format libclang-rt-14-dev g++-arm-linux-gnueabihf qemu-user-static
    qemu-system-arm cpio lintian devscripts debootstrap"
fi

missing=""
for p in $packages; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing Debian packages:$missing" >&2
  echo "Install them with: sudo apt-get install$missing" >&2
  exit 1
fi
echo "Installing missing Debian packages:$missing"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
# shellcheck disable=SC2086
apt-get install -y -qq --no-install-recommends $missing

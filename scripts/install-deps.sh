#!/bin/bash
# Installs the Debian packages a build needs, if any are missing; the list,
# with why each is there, is scripts/debian-packages.txt.
#   scripts/install-deps.sh run    what `make run` needs: building and running pxwall
#   scripts/install-deps.sh        what `make test` needs: also the tests, benchmarks
#                                and examples' font
#   scripts/install-deps.sh deb    what `make deb` needs: building pxwall and packing it
#   scripts/install-deps.sh ci     also the format check, sanitizer, fuzzing and ARM cross
#                                tools, the emulated Pis of scripts/pi-vm-test.sh and the
#                                package checks
# As root it installs what is missing; otherwise it names the packages and stops.
set -euo pipefail
# shellcheck source=scripts/debian-packages.sh
source "$(dirname "$0")/debian-packages.sh"

case ${1:-} in
  run) steps=(run) ;;
  "") steps=(run test) ;;
  deb) steps=(run deb) ;;
  ci) steps=(run test deb ci cross cross-armhf cross-arm64 pi-vm package-test) ;;
  *)
    echo "usage: scripts/install-deps.sh [run|deb|ci]" >&2
    exit 2
    ;;
esac
install_packages install-deps "${steps[@]}"

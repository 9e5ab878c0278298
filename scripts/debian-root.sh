# shellcheck shell=bash
# Sourced by the scripts that try things on a clean Debian 12 machine
# (scripts/package-test.sh). Needs root.
#
# `debian_root_make DIR` fills DIR with a fresh minimal Debian 12 (bookworm,
# debootstrap's minbase), unpacked from a copy kept in $debian_root_cache and
# made with debootstrap the first time; its downloaded packages are kept
# there too. It returns 1, saying why, when no Debian archive can be reached.
# `debian_root_mount DIR` mounts what programs in it need (/proc, a /dev/shm,
# pseudo-terminals, the kept packages); `debian_root_unmount DIR` undoes
# that, as a trap should.
# `debian_root_offline DIR COMMAND...` runs COMMAND in DIR (chroot) inside a
# network namespace of its own, which has nothing but loopback.
debian_root_cache=${PXWALL_DEBIAN_ROOT_CACHE:-/var/cache/pxwall/debian-12}
debian_root_mirror=${PXWALL_DEBIAN_MIRROR:-http://deb.debian.org/debian}

debian_root_make() {
  local dir=$1 tarball=$debian_root_cache/minbase.tar
  mkdir -p "$debian_root_cache/archives/partial"
  if [[ ! -f $tarball ]]; then
    command -v debootstrap >/dev/null || {
      echo "debootstrap is not installed (Debian: debootstrap)"
      return 1
    }
    local fresh=$debian_root_cache/minbase.new
    rm -rf "$fresh"
    echo "making a minimal Debian 12 root with debootstrap (kept in $debian_root_cache)"
    if ! debootstrap --variant=minbase bookworm "$fresh" "$debian_root_mirror" \
      >"$debian_root_cache/debootstrap.log" 2>&1; then
      echo "debootstrap could not make a Debian 12 root from $debian_root_mirror" \
        "(see $debian_root_cache/debootstrap.log)"
      rm -rf "$fresh"
      return 1
    fi
    tar -C "$fresh" -cf "$tarball.new" . && mv "$tarball.new" "$tarball"
    rm -rf "$fresh"
  fi
  rm -rf "$dir"
  mkdir -p "$dir"
  tar -C "$dir" -xf "$tarball"
  cp /etc/resolv.conf "$dir/etc/resolv.conf"
  echo "deb $debian_root_mirror bookworm main" >"$dir/etc/apt/sources.list"
  if ! chroot "$dir" apt-get update -qq --error-on=any >/dev/null 2>&1; then
    echo "no Debian archive can be reached at $debian_root_mirror"
    return 1
  fi
}

debian_root_mount() {
  local dir=$1
  mount -t proc proc "$dir/proc"
  mkdir -p "$dir/dev/shm"
  mount -t tmpfs -o mode=1777,size=64m tmpfs "$dir/dev/shm"
  # A pseudo-terminal instance of its own, for apt's log.
  mkdir -p "$dir/dev/pts"
  mount -t devpts -o newinstance,ptmxmode=0666 devpts "$dir/dev/pts"
  mount --bind "$debian_root_cache/archives" "$dir/var/cache/apt/archives"
}

debian_root_unmount() {
  local dir=$1 point
  for point in var/cache/apt/archives dev/pts dev/shm proc; do
    if mountpoint -q "$dir/$point"; then umount "$dir/$point"; fi
  done
}

debian_root_offline() {
  local dir=$1
  shift
  unshare --net -- sh -c 'ip link set lo up && exec chroot "$@"' sh "$dir" "$@"
}

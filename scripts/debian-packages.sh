# shellcheck shell=bash
# Sourced by the scripts that need Debian packages (scripts/install-deps.sh,
# .ci/cross-build.sh, scripts/pi-vm-test.sh, scripts/package-test.sh). The
# packages and the steps that need them are listed, with why, in
# scripts/debian-packages.txt.
#
# `debian_packages STEP...` prints the packages of those steps, one a line,
# in the list's order.
#
# `install_packages SCRIPT STEP...` installs those of the steps' packages
# that are missing, as root; otherwise it names them and exits.
#
# `foreign_apt_update FOLDER ARCH` makes a private apt state for Debian's
# archive of architecture ARCH (armhf, arm64) in FOLDER and reads the package
# lists into it; then `foreign_apt ARGS...` and `foreign_apt_cache ARGS...`
# run apt-get and apt-cache on that state. The machine's own package set and
# architectures stay untouched (libevent-dev cannot be installed for two
# architectures side by side).
debian_packages_list=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/debian-packages.txt

debian_packages() {
  local package steps step wanted picked
  local -A found=()
  while read -r package steps _; do
    [[ -z $package || $package == \#* ]] && continue
    picked=0
    for step in ${steps//,/ }; do
      for wanted in "$@"; do
        if [[ $step == "$wanted" ]]; then
          found[$wanted]=1
          picked=1
        fi
      done
    done
    if ((picked)); then echo "$package"; fi
  done <"$debian_packages_list"
  for wanted in "$@"; do
    if [[ -z ${found[$wanted]:-} ]]; then
      echo "debian_packages: no package of step '$wanted' in $debian_packages_list" >&2
      return 1
    fi
  done
}

foreign_apt_update() {
  local dir=$1 arch=$2
  mkdir -p "$dir/lists/partial" "$dir/cache/archives/partial"
  : >"$dir/status"
  foreign_apt_options=(-qq -o APT::Architecture="$arch" -o APT::Architectures::="$arch"
    -o Dir::State::Lists="$dir/lists" -o Dir::Cache="$dir/cache"
    -o Dir::State::Status="$dir/status" -o Debug::NoLocking=1)
  if [[ $(id -u) -eq 0 ]]; then foreign_apt_options+=(-o APT::Sandbox::User=root); fi
  apt-get "${foreign_apt_options[@]}" update
}

foreign_apt() {
  apt-get "${foreign_apt_options[@]}" "$@"
}

foreign_apt_cache() {
  apt-cache "${foreign_apt_options[@]}" "$@"
}

install_packages() {
  local script=$1 package packages missing=()
  shift
  packages=$(debian_packages "$@") || exit 1
  for package in $packages; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
      missing+=("$package")
  done
  ((${#missing[@]})) || return 0
  if [[ $(id -u) -ne 0 ]]; then
    echo "$script: missing Debian packages: ${missing[*]}" >&2
    echo "Install them with: sudo apt-get install ${missing[*]}" >&2
    exit 1
  fi
  echo "$script: installing missing Debian packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

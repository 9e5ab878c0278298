# shellcheck shell=bash
# Sourced by the scripts that need Debian packages beyond the build's
# (.ci/cross-armhf.sh, tools/pi-vm-test.sh).
#
# `install_missing SCRIPT COMMAND:PACKAGE...` installs the package of each
# command that is not there, as root; otherwise it names them and exits.
#
# `armhf_apt_update FOLDER` makes a private apt state for Debian's armhf
# archive in FOLDER and reads the package lists into it; then `armhf_apt
# ARGS...` and `armhf_apt_cache ARGS...` run apt-get and apt-cache on that
# state. The machine's own package set and architectures stay untouched
# (libevent-dev cannot be installed for two architectures side by side).
armhf_apt_update() {
  local dir=$1
  mkdir -p "$dir/lists/partial" "$dir/cache/archives/partial"
  : >"$dir/status"
  armhf_apt_options=(-qq -o APT::Architecture=armhf -o APT::Architectures::=armhf
    -o Dir::State::Lists="$dir/lists" -o Dir::Cache="$dir/cache"
    -o Dir::State::Status="$dir/status" -o Debug::NoLocking=1)
  if [[ $(id -u) -eq 0 ]]; then armhf_apt_options+=(-o APT::Sandbox::User=root); fi
  apt-get "${armhf_apt_options[@]}" update
}

armhf_apt() {
  apt-get "${armhf_apt_options[@]}" "$@"
}

armhf_apt_cache() {
  apt-cache "${armhf_apt_options[@]}" "$@"
}

install_missing() {
  local script=$1 entry missing=()
  shift
  for entry in "$@"; do
    command -v "${entry%%:*}" >/dev/null || missing+=("${entry#*:}")
  done
  ((${#missing[@]})) || return 0
  if [[ $(id -u) -ne 0 ]]; then
    echo "$script: please install ${missing[*]}" >&2
    exit 1
  fi
  echo "$script: installing ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

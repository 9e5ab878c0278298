# shellcheck shell=bash
# Sourced by the load scripts (compare-servers.sh, keeping.sh), which run
# pxwall in a network namespace of their own and report runs taken in turns.
#
# `runs_in_own_network NAME ARG...` ends the calling script with a message
# unless it runs as root, and runs it again, with ARG..., in a network
# namespace of its own, once: where it runs there already, it returns.
# `spread FORMAT NUMBER...` prints the min / median / max of the numbers,
# each in the printf FORMAT.

runs_in_own_network() {
  local name=$1
  shift
  if [ "$(id -u)" -ne 0 ]; then
    echo "$name: needs root for a network namespace of its own" >&2
    exit 1
  fi
  if [ -z "${RUNS_IN_OWN_NETWORK:-}" ]; then
    RUNS_IN_OWN_NETWORK=1 exec unshare --net "$0" "$@"
  fi
}

spread() {
  local format=$1
  shift
  printf '%s\n' "$@" | sort -g | awk -v f="$format" '{v[NR] = $1}
    END {printf f " / " f " / " f "\n", v[1], v[int((NR + 1) / 2)], v[NR]}'
}

# What the load scripts of bench/ share; sourced, not run.

# Runs the calling script again, with the arguments given, in a network
# namespace of its own (as root), so that only its own loopback is used and
# port 1337 collides with nothing; once inside, brings the loopback up and
# returns.
#   in_own_network WHO "$0" "$@"
in_own_network() {
  local who=$1
  shift
  if [ "$(id -u)" -ne 0 ]; then
    echo "$who: needs root for a network namespace of its own" >&2
    exit 1
  fi
  if [ -z "${PXWALL_LOAD_INSIDE:-}" ]; then
    PXWALL_LOAD_INSIDE=1 exec unshare --net "$@"
  fi
  ip link set lo up
}

# The CPU time process $1 took so far in clock ticks: user and system, and
# system alone.
cpu_ticks() { awk '{print $14 + $15, $15}' "/proc/$1/stat"; }

# The CPU seconds per million pixels that $1 clock ticks make of the pixels
# counted in pxload's result line $2.
#   cpu_per_million TICKS RESULT
cpu_per_million() {
  awk -v ticks="$1" -v hz="$(getconf CLK_TCK)" '{
    for (i = 2; i <= NF; i++) if ($i == "pixels,") print ticks / hz / ($(i - 1) / 1e6)}' <<<"$2"
}

# $1 over $2.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {print a / b}'; }

# The cores of a list such as 1-4 or 1,3,5-7, one a line.
cores_of() {
  local part
  for part in ${1//,/ }; do
    if [[ $part == *-* ]]; then seq "${part%-*}" "${part#*-}"; else echo "$part"; fi
  done
}

# Other work on the cores of the lists given takes its share from the servers
# or the client, and pxwall, busy on every server core, loses most: each core
# kept busier than a quarter over a second is named on stderr, after `who`.
#   warn_busy_cores WHO CORES...
warn_busy_cores() {
  local who=$1 before after
  shift
  before=$(grep '^cpu[0-9]' /proc/stat)
  sleep 1
  after=$(grep '^cpu[0-9]' /proc/stat)
  awk -v who="$who" -v cores="$(for list in "$@"; do cores_of "$list"; done)" '
    BEGIN {n = split(cores, list, /[ \n]+/); for (i = 1; i <= n; i++) chosen["cpu" list[i]] = 1}
    {all = 0; for (i = 2; i <= 9; i++) all += $i; idle = $5 + $6}
    FNR == NR {all0[$1] = all; idle0[$1] = idle; next}
    $1 in chosen && all > all0[$1] {
      busy = 100 * (1 - (idle - idle0[$1]) / (all - all0[$1]))
      if (busy > 25) printf "%s: %s was %d%% busy with other work just before the runs; rates on it come out low (choose idle cores with COMPARE_SERVER_CORES and COMPARE_CLIENT_CORES)\n", who, $1, busy
    }' <(echo "$before") <(echo "$after") >&2
}

# min / median / max of the numbers given, in the format given.
spread() {
  local format=$1
  shift
  printf '%s\n' "$@" | sort -g | awk -v f="$format" '{v[NR] = $1}
    END {printf f " / " f " / " f "\n", v[1], v[int((NR + 1) / 2)], v[NR]}'
}

# What the load scripts of bench/ share; sourced, not run.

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

#!/bin/bash
# Loads pxwall, its emulated wall refreshing, with connections drawing random
# pixels over the whole picture and with the same connections each drawing a
# band of rows of its own (pxload --band), on 8 and 32 connections, beside 1
# connection; with a second build folder, both pxwalls take turns in every
# round, so that two builds compare side by side. Runs in a network namespace
# of its own (as root), so only its own loopback is used and port 1337
# collides with nothing.
#   bench/random-band.sh [build folder] [seconds per run] [rounds] [other build folder]
# Prints every run, then per build the min/median/max over the rounds of each
# rate, of random over band round by round (the random pixels share every
# cache line of the picture between pxwall's network threads; the bands
# share none), and of pxwall's CPU seconds (user and system, all its threads)
# per million pixels; with two builds, the first's rates over the second's,
# round by round.
# pxwall runs on the cores of COMPARE_SERVER_CORES (default 0-8: 8 network
# threads and the refresh's core) and the client on those of
# COMPARE_CLIENT_CORES (default 9-14); COMPARE_THREADS sets pxwall's
# --threads (default: pxwall's own, the server cores less one).
set -euo pipefail
build=$(realpath "${1:-build}")
seconds=${2:-5}
rounds=${3:-3}
other=${4:+$(realpath "$4")}
source "$(dirname "$0")/load-helpers.sh"
in_own_network random-band "$0" "$build" "$seconds" "$rounds" ${other:+"$other"}
server_cores=${COMPARE_SERVER_CORES:-0-8}
client_cores=${COMPARE_CLIENT_CORES:-9-14}
threads=${COMPARE_THREADS:+--threads $COMPARE_THREADS}
builds=("$build" ${other:+"$other"})

pxwall=
trap '[ -n "$pxwall" ] && kill "$pxwall" 2>/dev/null || true' EXIT
# Starts the pxwall of build $1 and waits for its start-up line.
start_pxwall() {
  local said
  said=$(mktemp)
  # shellcheck disable=SC2086
  taskset -c "$server_cores" "$1/server/pxwall" $threads >"$said" 2>/dev/null &
  pxwall=$!
  for _ in $(seq 100); do
    grep -q 'pxwall:' "$said" && break
    sleep 0.1
  done
  echo "  $(cat "$said")" >&2
  rm -f "$said"
}
stop_pxwall() {
  kill "$pxwall"
  wait "$pxwall" 2>/dev/null || true
  pxwall=
}

# One run: prints pxwall's pixels/s and its CPU seconds per million pixels.
#   run CONNECTIONS LABEL [pxload's options]
run() {
  local before after result
  read -r -a before < <(cpu_ticks "$pxwall")
  result=$(taskset -c "$client_cores" "${builds[0]}/bench/pxload" 127.0.0.1 1337 \
    --connections "$1" --seconds "$seconds" "${@:3}" | tail -n 1)
  read -r -a after < <(cpu_ticks "$pxwall")
  printf '    %-10s %s\n' "$2:" "$result" >&2
  echo "$(awk '{for (i = 2; i <= NF; i++) if ($i == "pixels/s,") print $(i - 1)}' <<<"$result")" \
    "$(cpu_per_million $((after[0] - before[0])) "$result")"
}

# rate[build,case,round], cpu[build,case,round]
declare -A rate cpu
cases=("1 random" "8 random" "8 band" "32 random" "32 band")
warn_busy_cores random-band "$server_cores" "$client_cores"
for ((r = 1; r <= rounds; r++)); do
  for b in "${!builds[@]}"; do
    echo "round $r, ${builds[$b]}:" >&2
    start_pxwall "${builds[$b]}"
    for c in "${!cases[@]}"; do
      read -r connections kind <<<"${cases[$c]}"
      options=()
      [ "$kind" = band ] && options=(--band)
      read -r "rate[$b,$c,$r]" "cpu[$b,$c,$r]" < <(run "$connections" "${cases[$c]}" "${options[@]}")
    done
    stop_pxwall
  done
done
warn_busy_cores random-band "$server_cores" "$client_cores"

for b in "${!builds[@]}"; do
  echo "${builds[$b]}, pxwall, $rounds rounds of $seconds s (min / median / max):"
  for c in "${!cases[@]}"; do
    rates=() cpus=()
    for ((r = 1; r <= rounds; r++)); do rates+=("${rate[$b,$c,$r]}") cpus+=("${cpu[$b,$c,$r]}"); done
    printf '  %-10s pixels/s %s   CPU-s per million pixels %s\n' "${cases[$c]}:" \
      "$(spread '%.3g' "${rates[@]}")" "$(spread '%.4f' "${cpus[@]}")"
  done
  # 8 and 32 connections, random and band: cases 1 and 2, 3 and 4.
  for n in 1 3; do
    ratios=()
    for ((r = 1; r <= rounds; r++)); do
      ratios+=("$(ratio "${rate[$b,$n,$r]}" "${rate[$b,$((n + 1)),$r]}")")
    done
    printf '  %-10s random / band, round by round: %s\n' "${cases[$n]%% *}:" "$(spread '%.3f' "${ratios[@]}")"
  done
done
if [ ${#builds[@]} = 2 ]; then
  echo "${builds[0]} over ${builds[1]}, round by round:"
  for c in "${!cases[@]}"; do
    ratios=() cpus=()
    for ((r = 1; r <= rounds; r++)); do
      ratios+=("$(ratio "${rate[0,$c,$r]}" "${rate[1,$c,$r]}")")
      cpus+=("$(ratio "${cpu[0,$c,$r]}" "${cpu[1,$c,$r]}")")
    done
    printf '  %-10s pixels/s %s   CPU-s per million pixels %s\n' "${cases[$c]}:" \
      "$(spread '%.3f' "${ratios[@]}")" "$(spread '%.3f' "${cpus[@]}")"
  done
fi

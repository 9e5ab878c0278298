#!/bin/bash
# Loads pxwall, its emulated wall refreshing, and the discard sink with the
# same client and bytes, taking turns, over 1 and 8 connections, and pxwall
# with binary PB records on 1 connection beside its text; then reports
# pxwall's memory with 1000 idle connections. Runs in a network namespace of
# its own (as root), so only its own loopback is used and port 1337 collides
# with nothing.
#   bench/compare-servers.sh [build folder] [seconds per run] [repetitions]
# Prints every run, then per connection count the min/median/max of pxwall's
# rate, the sink's, and their ratio run by run; of pxwall's PB rate on 1
# connection over its text rate, run by run; of pxwall's CPU seconds (user and
# system, all its threads) per million pixels on 8 connections, and of its
# system time alone; and of pxwall's rate on 8 connections over its rate on
# 1, repetition by repetition.
# The servers run on the cores of COMPARE_SERVER_CORES (default 1-4) and the
# client on those of COMPARE_CLIENT_CORES (default 5-7), so that neither takes
# the other's; the sink reads with one thread per server core.
set -euo pipefail
build=$(realpath "${1:-build}")
seconds=${2:-8}
repetitions=${3:-3}
source "$(dirname "$0")/load-helpers.sh"
in_own_network compare-servers "$0" "$build" "$seconds" "$repetitions"
server_cores=${COMPARE_SERVER_CORES:-1-4}
client_cores=${COMPARE_CLIENT_CORES:-5-7}

warn_busy_cores compare-servers "$server_cores" "$client_cores"
taskset -c "$server_cores" "$build/server/pxwall" 2>/dev/null &
pxwall=$!
taskset -c "$server_cores" "$build/bench/discard-sink" 47332 --seconds 3600 \
  --threads "$(taskset -c "$server_cores" nproc)" >/dev/null &
sink=$!
trap 'kill $pxwall $sink 2>/dev/null || true; rm -f "$cpu_file"' EXIT
sleep 3

# The rate pxload measured: pixels/s counted by pxwall, lines/s sent to the
# sink. With pxwall, the CPU seconds it took per million pixels go to the
# file cpu_file: in all, and in the kernel.
#   rate PORT CONNECTIONS LABEL [pxload's options]
rate() {
  local result before after
  read -r -a before < <(cpu_ticks "$pxwall")
  result=$(taskset -c "$client_cores" "$build/bench/pxload" 127.0.0.1 "$1" --connections "$2" \
    --seconds "$seconds" "${@:4}" | tail -n 1)
  printf '  %-7s %s\n' "$3:" "$result" >&2
  read -r -a after < <(cpu_ticks "$pxwall")
  echo "$(cpu_per_million $((after[0] - before[0])) "$result")" \
    "$(cpu_per_million $((after[1] - before[1])) "$result")" >"$cpu_file"
  awk '{for (i = 2; i <= NF; i++) if ($i == "pixels/s," || $i == "lines/s") print $(i - 1)}' \
    <<<"$result"
}
cpu_file=$(mktemp)
declare -A one
pb=() pb_ratio=() cpu=() kernel_cpu=()
for connections in 1 8; do
  echo "$connections connection(s), $repetitions x $seconds s each:"
  px=() sk=() ratio=()
  for ((r = 1; r <= repetitions; r++)); do
    p=$(rate 1337 "$connections" pxwall)
    if [ "$connections" = 8 ]; then
      read -r all kernel <"$cpu_file"
      cpu+=("$all") kernel_cpu+=("$kernel")
    fi
    s=$(rate 47332 "$connections" sink)
    px+=("$p") sk+=("$s") ratio+=("$(ratio "$p" "$s")")
    if [ "$connections" = 1 ]; then
      one[$r]=$p
      b=$(rate 1337 1 "pxwall PB" --format pb)
      pb+=("$b") pb_ratio+=("$(ratio "$b" "$p")")
    fi
    [ "$connections" = 8 ] && gain+=("$(ratio "$p" "${one[$r]}")")
  done
  echo "  pxwall pixels/s (min / median / max): $(spread '%.3g' "${px[@]}")"
  echo "  sink lines/s:                         $(spread '%.3g' "${sk[@]}")"
  echo "  pxwall / sink, run by run:            $(spread '%.3f' "${ratio[@]}")"
  if [ "$connections" = 1 ]; then
    echo "  pxwall PB pixels/s:                   $(spread '%.3g' "${pb[@]}")"
    echo "  pxwall PB / text, run by run:         $(spread '%.2f' "${pb_ratio[@]}")"
  else
    echo "  pxwall CPU-s per million pixels:      $(spread '%.4f' "${cpu[@]}")"
    echo "    of them in the kernel:              $(spread '%.4f' "${kernel_cpu[@]}")"
  fi
done
echo "pxwall on 8 connections / on 1, by repetition: $(spread '%.2f' "${gain[@]}")"

rss() { awk '/VmRSS/ {print $2 " kB"}' "/proc/$pxwall/status"; }
echo "pxwall resident memory: $(rss)"
ulimit -n 4096
python3 - "$pxwall" <<'PY'
import socket, sys, time
status = f"/proc/{sys.argv[1]}/status"
rss = lambda: next(l.split()[1] for l in open(status) if l.startswith("VmRSS")) + " kB"
# pxwall refuses more than 512 connections from one address: 200 from each of five.
idle = [socket.create_connection(("127.0.0.1", 1337), source_address=(f"127.0.0.{2 + i // 200}", 0))
        for i in range(1000)]
time.sleep(1.5)
print("pxwall resident memory with 1000 idle connections:", rss())
for s in idle:
    s.close()
time.sleep(1)
print("pxwall resident memory after they closed:", rss())
PY

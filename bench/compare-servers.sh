#!/bin/bash
# Loads pxwall, the bare protocol server and the discard sink with the same
# client and bytes, one after the other, and reports pxwall's memory with
# 1000 idle connections. Runs in a network namespace of its own (as root), so
# only its own loopback is used and port 1337 collides with nothing.
#   bench/compare-servers.sh [build folder] [seconds per run]
set -euo pipefail
build=$(realpath "${1:-build}")
seconds=${2:-8}
if [ "$(id -u)" -ne 0 ]; then
  echo "compare-servers: needs root for a network namespace of its own" >&2
  exit 1
fi
if [ -z "${COMPARE_SERVERS_INSIDE:-}" ]; then
  COMPARE_SERVERS_INSIDE=1 exec unshare --net "$0" "$build" "$seconds"
fi
ip link set lo up
"$build/server/pxwall" 2>/dev/null &
pxwall=$!
"$build/bench/px-loopback-server" 47331 --seconds 600 >/dev/null &
protocol=$!
"$build/bench/discard-sink" 47332 --seconds 600 >/dev/null &
sink=$!
trap 'kill $pxwall $protocol $sink 2>/dev/null || true' EXIT
sleep 3
for connections in 1 8; do
  for target in "pxwall 1337" "protocol-server 47331" "discard-sink 47332"; do
    set -- $target
    printf '%-16s ' "$1:"
    "$build/bench/pxload" 127.0.0.1 "$2" --connections "$connections" --seconds "$seconds" | tail -n 1
  done
done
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

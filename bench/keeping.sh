#!/bin/bash
# What keeping the picture costs: pxwall's ingest rate under pxload with a
# save of its state every second (--state FILE --state-interval 1; the
# picture changes all the time, so every second is a save) against without,
# taking turns run by run; then how long a restart takes until the first
# client is served with the saved picture (its first `PX 0 0` answered with
# the saved colour), against a start without a state. Runs in a network
# namespace of its own (as root), pxwall on KEEPING_SERVER_CORES (default
# 1-3, two network threads and the wall's refresh), pxload on
# KEEPING_CLIENT_CORES (default 4-6).
#   bench/keeping.sh [build folder] [seconds per run] [repetitions]
# Prints every run, then the min/median/max of each rate, of their ratio run
# by run, and of the times to the first client served.
set -euo pipefail
build=$(realpath "${1:-build}")
seconds=${2:-8}
repetitions=${3:-3}
source "$(dirname "$0")/load-helpers.sh"
in_own_network keeping "$0" "$build" "$seconds" "$repetitions"
server_cores=${KEEPING_SERVER_CORES:-1-3}
client_cores=${KEEPING_CLIENT_CORES:-4-6}
port=1337
work=$(mktemp -d)
chmod 0777 "$work"
pxwall=''
trap '[ -z "$pxwall" ] || kill "$pxwall" 2>/dev/null; rm -rf "$work"' EXIT

# Starts pxwall with the flags given, on the server cores, and waits until it
# says it listens.
start() {
  : >"$work/out"
  taskset -c "$server_cores" "$build/server/pxwall" --threads 2 --port "$port" "$@" \
    >"$work/out" 2>>"$work/err" &
  pxwall=$!
  until grep -q 'pixels on' "$work/out"; do sleep 0.05; done
}
stop() {
  kill "$pxwall"
  wait "$pxwall" || true
  pxwall=''
}
# pxload's pixels/s on 8 connections.
load() {
  taskset -c "$client_cores" "$build/bench/pxload" 127.0.0.1 "$port" --connections 8 \
    --seconds "$seconds" | awk '{for (i = 2; i <= NF; i++) if ($i == "pixels/s,") print $(i - 1)}'
}

without=() with=() ratio=()
for ((r = 1; r <= repetitions; r++)); do
  start
  a=$(load)
  stop
  rm -f "$work/picture.png"
  start --state "$work/picture.png" --state-interval 1
  b=$(load)
  stop
  printf '  run %d: without saves %.3g pixels/s, with a save every second %.3g\n' "$r" "$a" "$b"
  without+=("$a") with+=("$b") ratio+=("$(awk -v a="$b" -v b="$a" 'BEGIN {print a / b}')")
done
echo "8 connections, $repetitions x $seconds s each (min / median / max):"
echo "  without saves, pixels/s:            $(spread '%.3g' "${without[@]}")"
echo "  a save every second, pixels/s:      $(spread '%.3g' "${with[@]}")"
echo "  with / without, run by run:         $(spread '%.3f' "${ratio[@]}")"

# The saved picture of the last run, and its colour at (0, 0).
saved=$(python3 - "$work/picture.png" <<'PY'
import struct, sys, zlib
data = open(sys.argv[1], "rb").read()
at, idat = 8, b""
while at < len(data):
    length, kind = struct.unpack(">I4s", data[at:at + 8])
    if kind == b"IDAT":
        idat += data[at + 8:at + 8 + length]
    at += 12 + length
row = zlib.decompress(idat)
# The first row's filter byte, then red, green, blue: every filter predicts
# the first pixel of the first row as 0, so its bytes are its colour.
print("%02X%02X%02X" % (row[1], row[2], row[3]))
PY
)
# pxwall's answer to `PX 0 0`; empty where it does not listen yet.
pixel_0_0() {
  local reply=''
  if exec 3<>"/dev/tcp/127.0.0.1/$port"; then
    echo "PX 0 0" >&3
    read -r -t 10 reply <&3 || true
    exec 3<&-
  fi 2>/dev/null
  printf '%s' "$reply"
}
# Milliseconds from pxwall's start until a client reads `PX 0 0 $1`.
first_served() {
  local begun
  begun=$(date +%s%N)
  taskset -c "$server_cores" "$build/server/pxwall" --threads 2 --port "$port" "${@:2}" \
    >/dev/null 2>>"$work/err" &
  pxwall=$!
  until [ "$(pixel_0_0)" = "PX 0 0 $1" ]; do sleep 0.002; done
  echo $((($(date +%s%N) - begun) / 1000000))
  stop
}
blank=() kept=()
for ((r = 1; r <= repetitions; r++)); do
  blank+=("$(first_served 000000)")
  kept+=("$(first_served "$saved" --state "$work/picture.png")")
done
echo "the first client served, ms from the start (min / median / max):"
echo "  a blank wall:                       $(spread '%.0f' "${blank[@]}")"
echo "  the saved picture drawn back:       $(spread '%.0f' "${kept[@]}")"
if [ -s "$work/err" ]; then
  echo "pxwall said:"
  sort "$work/err" | uniq -c
fi

#!/bin/bash
# Tries to lock newcomers out of pxwall as hostile clients would, and counts
# how often a fresh address is served meanwhile: every 0.1 s it connects, sets
# a pixel, reads it back and asks SIZE, and is served when both replies come
# within a second. Runs in a network namespace of its own (as root), each
# case against a pxwall of its own on port 1337, and stops by itself.
#   bench/lockout.sh [build folder] [case ...]
# Cases (all by default):
#   idle-2x512  two addresses hold 512 idle connections each
#   idle-8x128  eight addresses hold 128 idle connections each
#   flood       one address holds 512 and opens 600 more a second, never closing
#   slow-view   1200 connections to the live view send a header byte every 5 s
#   low-limit   pxwall's descriptor limit is 100:100; two addresses hold 100 each
# Holders whose connection is closed connect again. Prints per case: "fresh
# address served N of 100".
set -euo pipefail
build=$(realpath "${1:-build}")
shift || true
cases=("$@")
[ ${#cases[@]} -gt 0 ] || cases=(idle-2x512 idle-8x128 flood slow-view low-limit)
if [ "$(id -u)" -ne 0 ]; then
  echo "lockout: needs root for a network namespace of its own" >&2
  exit 1
fi
if [ -z "${LOCKOUT_INSIDE:-}" ]; then
  LOCKOUT_INSIDE=1 exec unshare --net "$0" "$build" "${cases[@]}"
fi
ip link set lo up
ulimit -n "$(ulimit -Hn)"

for name in "${cases[@]}"; do
  limit=()
  [ "$name" = low-limit ] && limit=(prlimit --nofile=100:100)
  PXWALL_EMU_VIEW=127.0.0.1:8080 timeout 60 "${limit[@]}" "$build/server/pxwall" \
    >/dev/null 2>"/tmp/lockout-$$-$name.err" &
  pxwall=$!
  sleep 2
  timeout 50 python3 - "$name" <<'PY' || echo "$name: the load did not finish"
import asyncio, sys

case = sys.argv[1]
PORT, VIEW = 1337, 8080
held = []

async def hold(source, port=PORT, trickle=None):
    """One connection from `source`, connected again when it closes."""
    while True:
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port, local_addr=(source, 0))
        except OSError:
            await asyncio.sleep(0.1)
            continue
        held.append(writer)
        try:
            if trickle:
                for i in range(10000):
                    writer.write(trickle[i % len(trickle)].encode())
                    await writer.drain()
                    await asyncio.sleep(5)
            else:
                while await reader.read(4096):
                    pass
        except OSError:
            pass
        writer.close()
        await asyncio.sleep(0.1)

async def flood(source, per_second):
    """New connections from `source`, never closed."""
    loop = asyncio.get_running_loop()
    start = loop.time()
    while True:
        try:
            held.append(await asyncio.open_connection("127.0.0.1", PORT, local_addr=(source, 0)))
        except OSError:
            pass
        # Paced by the clock, so that slow connects do not lower the rate.
        await asyncio.sleep(max(0, start + len(held) / per_second - loop.time()))

async def probe():
    try:
        reader, writer = await asyncio.wait_for(
            asyncio.open_connection("127.0.0.1", PORT, local_addr=("127.0.0.250", 0)), 1)
        writer.write(b"PX 3 4 ff8000\nPX 3 4\nSIZE\n")
        pixel = await asyncio.wait_for(reader.readline(), 1)
        size = await asyncio.wait_for(reader.readline(), 1)
        writer.close()
        return pixel.startswith(b"PX 3 4 ") and size.startswith(b"SIZE ")
    except (OSError, asyncio.TimeoutError):
        return False

async def main():
    load = []
    if case.startswith("idle-"):
        addresses, each = map(int, case[5:].split("x"))
        load = [hold(f"127.0.0.{10 + a}") for a in range(addresses) for _ in range(each)]
    elif case == "flood":
        load = [hold("127.0.0.20") for _ in range(512)] + [flood("127.0.0.20", 600)]
    elif case == "slow-view":
        header = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        load = [hold(f"127.0.0.{30 + i % 8}", VIEW, header) for i in range(1200)]
    elif case == "low-limit":
        load = [hold(f"127.0.0.{40 + a}") for a in range(2) for _ in range(100)]
    tasks = [asyncio.ensure_future(t) for t in load]
    await asyncio.sleep(3)
    probes = []
    for _ in range(100):
        probes.append(asyncio.ensure_future(probe()))
        await asyncio.sleep(0.1)
    served = sum(await asyncio.gather(*probes))
    print(f"{case}: fresh address served {served} of 100 ({len(held)} hostile connections made)")
    for t in tasks:
        t.cancel()

asyncio.run(main())
PY
  kill "$pxwall" 2>/dev/null || true
  wait "$pxwall" 2>/dev/null || true
  if [ -s "/tmp/lockout-$$-$name.err" ]; then
    echo "  pxwall said: $(sort "/tmp/lockout-$$-$name.err" | uniq -c | sort -rn | head -3 | tr '\n' ';')"
  fi
  rm -f "/tmp/lockout-$$-$name.err"
done

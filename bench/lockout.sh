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
#   slash48     a painter at 127.0.0.2 sends all the time on 8 connections,
#               and a client at 127.0.0.3 keeps one, sending a line a second;
#               11 s later 1024 /64s of one /48 come, holding a connection
#               each, sending SIZE as they connect and every 50 s; fresh
#               clients at 127.0.0.21 and 127.255.255.1 take turns (100
#               each); how often the painter's connections and the one at
#               127.0.0.3 were shed
#   holders     --max-connections 15000, first without holders, then with
#               16,000 holders, each of an address of its own (127.1.0.0/16):
#               a fresh client's latency
#               (min / median / max of 100) and the rate of a painter on one
#               connection (pxload, 5 s)
#   http-emfile descriptor limit 120:120 with --http and the view; 200 slow
#               connections to the HTTP endpoint, 8 to the view: the HTTP
#               thread's CPU time, and 20 fresh viewers
#   reserve     descriptor limit 200:200 with --http and the view, both held
#               full by slow connections, pixel holders at one address: 100
#               pixel newcomers from another read a reply or time out
# Holders whose connection is closed connect again. Prints a line per case.
set -euo pipefail
build=$(realpath "${1:-build}")
shift || true
cases=("$@")
[ ${#cases[@]} -gt 0 ] ||
  cases=(idle-2x512 idle-8x128 flood slow-view low-limit slash48 holders http-emfile reserve)
if [ "$(id -u)" -ne 0 ]; then
  echo "lockout: needs root for a network namespace of its own" >&2
  exit 1
fi
if [ -z "${LOCKOUT_INSIDE:-}" ]; then
  LOCKOUT_INSIDE=1 exec unshare --net "$0" "$build" "${cases[@]}"
fi
ip link set lo up
ulimit -n "$(ulimit -Hn)"

run_case() {  # name, variant, then pxwall's arguments
  local name=$1 variant=$2 limit=() args=("${@:3}")
  case $name in
    low-limit) limit=(prlimit --nofile=100:100) ;;
    http-emfile) limit=(prlimit --nofile=120:120) ;;
    reserve) limit=(prlimit --nofile=200:200) ;;
  esac
  PXWALL_EMU_VIEW=127.0.0.1:8080 timeout 150 "${limit[@]}" "$build/server/pxwall" "${args[@]}" \
    >/dev/null 2>"/tmp/lockout-$$-$name.err" &
  pxwall=$!
  sleep 2
  timeout 140 python3 - "$name" "$pxwall" "$build" "$variant" <<'PY' || echo "$name: no result"
import asyncio, os, statistics, subprocess, sys, time

case, pxwall, build, variant = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
# pxwall itself, below timeout (and prlimit, which it became).
pxwall = int(open(f"/proc/{pxwall}/task/{pxwall}/children").read().split()[0])
PORT, VIEW, HTTP = 1337, 8080, 8090
held = []
closed = {}

async def hold(source, port=PORT, trickle=None, host="127.0.0.1", line=None, every=None, tag=None):
    """One connection from `source`, connected again when it closes; sends
    `line` as it connects and every `every` seconds if given."""
    while True:
        try:
            reader, writer = await asyncio.open_connection(host, port, local_addr=(source, 0))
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
            elif line:
                while True:
                    writer.write(line)
                    await writer.drain()
                    try:
                        if not await asyncio.wait_for(reader.read(4096), every):
                            break
                        await asyncio.sleep(every)
                    except asyncio.TimeoutError:
                        pass
            else:
                while await reader.read(4096):
                    pass
        except OSError:
            pass
        if tag:
            closed[tag] = closed.get(tag, 0) + 1
        writer.close()
        await asyncio.sleep(0.1)

async def paint(source, tag):
    """Sends pixels all the time on a connection of its own, again when closed."""
    lines = b"".join(b"PX %d %d ff0000\n" % (i % 192, i % 128) for i in range(2000))
    while True:
        try:
            _, writer = await asyncio.open_connection("127.0.0.1", PORT, local_addr=(source, 0))
            while True:
                writer.write(lines)
                await writer.drain()
        except OSError:
            closed[tag] = closed.get(tag, 0) + 1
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

async def probe(source="127.0.0.250"):
    """Seconds to be served, or None."""
    begun = time.monotonic()
    try:
        reader, writer = await asyncio.wait_for(
            asyncio.open_connection("127.0.0.1", PORT, local_addr=(source, 0)), 1)
        writer.write(b"PX 3 4 ff8000\nPX 3 4\nSIZE\n")
        pixel = await asyncio.wait_for(reader.readline(), 1)
        size = await asyncio.wait_for(reader.readline(), 1)
        writer.close()
        if pixel.startswith(b"PX 3 4 ") and size.startswith(b"SIZE "):
            return time.monotonic() - begun
    except (OSError, asyncio.TimeoutError):
        pass
    return None

async def reply_or_timeout(source):
    """'served', 'refused' or 'timed out': what a pixel newcomer reads."""
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", PORT, local_addr=(source, 0))
        writer.write(b"SIZE\n")
        line = await asyncio.wait_for(reader.readline(), 5)
        writer.close()
        return "served" if line.startswith(b"SIZE") else "refused" if line else "closed"
    except asyncio.TimeoutError:
        return "timed out"
    except OSError:
        return "closed"

async def view_probe():
    try:
        reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", VIEW), 2)
        writer.write(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        status = await asyncio.wait_for(reader.readline(), 2)
        writer.close()
        return status.startswith(b"HTTP/1.1 200")
    except (OSError, asyncio.TimeoutError):
        return False

async def pixels_counted():
    """When, and STATS' px, over a connection of a fresh address of its own
    (tried again every 0.1 s while it is refused)."""
    while True:
        reader, writer = await asyncio.open_connection("127.0.0.1", PORT,
                                                       local_addr=("127.0.0.251", 0))
        writer.write(b"STATS\n")
        line = await reader.readline()
        writer.close()
        if line.startswith(b"STATS px:"):
            return time.monotonic(), int(line.split()[1].split(b":")[1])
        await asyncio.sleep(0.1)

def thread_cpu(name):
    ticks = 0
    for task in os.listdir(f"/proc/{pxwall}/task"):
        base = f"/proc/{pxwall}/task/{task}"
        if open(f"{base}/comm").read().strip() == name:
            fields = open(f"{base}/stat").read().rsplit(")", 1)[1].split()
            ticks += int(fields[11]) + int(fields[12])
    return ticks / os.sysconf("SC_CLK_TCK")

async def probes(count, source="127.0.0.250"):
    runs = []
    for _ in range(count):
        runs.append(asyncio.ensure_future(probe(source)))
        await asyncio.sleep(0.1)
    return await asyncio.gather(*runs)

# 100 probes, 0.1 s apart, in a process of their own: the seconds each took
# to be served, one a line.
PROBES = """
import socket, time
for _ in range(100):
    begun = time.monotonic()
    try:
        s = socket.create_connection(("127.0.0.1", 1337), 1, ("127.0.0.250", 0))
        s.settimeout(1)
        s.sendall(b"PX 3 4 ff8000\\nPX 3 4\\nSIZE\\n")
        got = b""
        while got.count(b"\\n") < 2:
            chunk = s.recv(4096)
            if not chunk:
                break
            got += chunk
        s.close()
        if got.startswith(b"PX 3 4 ") and b"SIZE " in got:
            print(time.monotonic() - begun, flush=True)
    except OSError:
        pass
    time.sleep(max(0, begun + 0.1 - time.monotonic()))
"""

def served(results):
    return sum(r is not None for r in results)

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
    elif case == "slash48":
        # The painter and the one at 127.0.0.3 were there first, long enough
        # for their lines to keep them.
        painters = [paint("127.0.0.2", "painter") for _ in range(8)]
        painters.append(hold("127.0.0.3", line=b"SIZE\n", every=1, tag="one"))
        painters = [asyncio.ensure_future(t) for t in painters]
        await asyncio.sleep(11)
        load = [hold(f"2001:db8:48:{i:x}::1", host="::1", line=b"SIZE\n", every=50)
                for i in range(1024)]
    elif case == "holders":
        # The painter was there first, long enough for its lines to keep it.
        painter = await asyncio.create_subprocess_exec(
            f"{build}/bench/pxload", "127.0.0.1", str(PORT), "--seconds", "45",
            stdout=asyncio.subprocess.DEVNULL, stderr=asyncio.subprocess.DEVNULL)
        await asyncio.sleep(11)
        if variant == "with":
            load = [hold(f"127.1.{i // 250}.{1 + i % 250}") for i in range(16000)]
    elif case == "http-emfile":
        header = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        load = [hold("127.0.0.30", HTTP, header) for _ in range(200)]
        load += [hold("127.0.0.31", VIEW, header) for _ in range(8)]
    elif case == "reserve":
        header = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        load = [hold("127.0.0.30", HTTP, header) for _ in range(100)]
        load += [hold("127.0.0.31", VIEW, header) for _ in range(40)]
        load += [hold("127.0.0.50", line=b"SIZE\n", every=5) for _ in range(200)]
    tasks = [asyncio.ensure_future(t) for t in load]
    if case == "slash48":
        tasks += painters
    await asyncio.sleep(3 if case != "holders" else 15)
    if case == "slash48":
        closed.clear()
        runs = []
        for i in range(200):
            runs.append(asyncio.ensure_future(probe(("127.0.0.21", "127.255.255.1")[i % 2])))
            await asyncio.sleep(0.1)
        results = await asyncio.gather(*runs)
        print(f"slash48: fresh 127.0.0.21 served {served(results[0::2])} of 100, "
              f"127.255.255.1 {served(results[1::2])} of 100; the painter's connections shed "
              f"{closed.get('painter', 0)} times, the one at 127.0.0.3 {closed.get('one', 0)} "
              f"times in {len(results) / 10:.0f} s ({len(held)} hostile connections made)")
    elif case == "holders":
        # In a process of their own, so that the holders' event loop does not
        # delay them; the painter's pixels as pxwall counts them meanwhile.
        before = await pixels_counted()
        prober = await asyncio.create_subprocess_exec(
            sys.executable, "-c", PROBES, stdout=asyncio.subprocess.PIPE)
        times = sorted(1000 * float(t) for t in (await prober.communicate())[0].split())
        after = await pixels_counted()
        rate = (after[1] - before[1]) / (after[0] - before[0]) / 1e6
        if painter.returncode is None:
            painter.kill()
        await painter.wait()
        print(f"holders ({variant}): fresh address served {len(times)} of 100, latency "
              f"{times[0]:.2f} / {statistics.median(times):.2f} / {times[-1]:.2f} ms; the "
              f"painter on one connection {rate:.1f} M pixels/s ({len(held)} holder "
              f"connections made)")
    elif case == "http-emfile":
        before, begun = thread_cpu("pxwall-http"), time.monotonic()
        views = []
        for _ in range(20):
            views.append(await view_probe())
            await asyncio.sleep(0.5)
        results = await probes(20)
        cpu, spent = thread_cpu("pxwall-http") - before, time.monotonic() - begun
        print(f"http-emfile: pxwall-http took {cpu:.2f} s of CPU in {spent:.1f} s; fresh viewers served {sum(views)} of 20, fresh address {served(results)} "
              f"of 20")
    elif case == "reserve":
        runs = []
        for _ in range(100):
            runs.append(asyncio.ensure_future(reply_or_timeout("127.0.0.250")))
            await asyncio.sleep(0.1)
        outcomes = await asyncio.gather(*runs)
        counts = {o: outcomes.count(o) for o in sorted(set(outcomes))}
        print(f"reserve: 100 pixel newcomers with both HTTP servers full: {counts}")
    else:
        results = await probes(100)
        print(f"{case}: fresh address served {served(results)} of 100 "
              f"({len(held)} hostile connections made)")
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
}

for name in "${cases[@]}"; do
  case $name in
    slash48)
      for i in $(seq 0 1023); do
        ip -6 addr add "2001:db8:48:$(printf %x "$i")::1/128" dev lo nodad
      done
      run_case "$name" ""
      ;;
    holders)
      for variant in without with; do run_case "$name" "$variant" --max-connections 15000; done
      ;;
    http-emfile | reserve) run_case "$name" "" --http 127.0.0.1:8090 ;;
    *) run_case "$name" "" ;;
  esac
done

#!/bin/sh
# Starts pxwall from the build folder given as $1 (default: build) on the
# emulated wall, paced to real time, with a picture of the wall as it hangs
# redrawn while it runs. Ctrl-C ends it.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
pxwall=$build/server/pxwall
if [ ! -x "$pxwall" ]; then
  echo "$pxwall is not built; run 'make run' or build the folder first." >&2
  exit 1
fi

picture=$build/wall.png

cat <<EOF
pxwall listens on TCP port 1337 and shows a 192 x 128 picture.
  Set a pixel:  echo "PX 10 20 ff0000" | nc -q1 127.0.0.1 1337
  Draw a line:  for x in \$(seq 0 191); do echo "PX \$x 64 00ff00"; done | nc -q1 127.0.0.1 1337
  Ask:          echo HELP | nc -q1 127.0.0.1 1337     (also SIZE, STATS)
  Look:         $picture (the wall from the front, redrawn every 200 ms)
  Stop:         Ctrl-C
EOF

export PXWALL_EMU_PACE=1
export PXWALL_EMU_SNAPSHOT="$picture"
export PXWALL_EMU_ARRANGEMENT="$root/emulator/layouts/pxwall.txt"
exec "$pxwall"

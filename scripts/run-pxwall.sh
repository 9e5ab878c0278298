#!/bin/sh
# Starts pxwall from the build folder given as $1 (default: build) on the
# emulated wall, paced to real time, with a live view of the wall as it hangs
# for a web browser (PXWALL_EMU_VIEW, default 127.0.0.1:8080) and a picture
# of it redrawn while it runs. Ctrl-C ends it.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
pxwall=$build/server/pxwall
if [ ! -x "$pxwall" ]; then
  echo "$pxwall is not built; run 'make run' or build the folder first." >&2
  exit 1
fi

picture=$build/wall.png
view=${PXWALL_EMU_VIEW:-127.0.0.1:8080}
case $view in
  *:*) url=http://$view/ ;;
  *) url=http://127.0.0.1:$view/ ;;
esac

cat <<BANNER
pxwall listens on TCP port 1337 and shows a 192 x 128 picture.
  Watch:        $url  (live, in a web browser)
  Set a pixel:  echo "PX 10 20 ff0000" | nc -q1 127.0.0.1 1337
  Draw a line:  for x in \$(seq 0 191); do echo "PX \$x 64 00ff00"; done | nc -q1 127.0.0.1 1337
  Ask:          echo HELP | nc -q1 127.0.0.1 1337     (also SIZE, STATS)
  Picture:      $picture (redrawn every 200 ms)
  Stop:         Ctrl-C
BANNER

export PXWALL_EMU_PACE=1
export PXWALL_EMU_SNAPSHOT="$picture"
export PXWALL_EMU_ARRANGEMENT="$root/emulator/layouts/pxwall.txt"
export PXWALL_EMU_VIEW="$view"
exec "$pxwall"

#!/bin/sh
# Starts pxwall on the emulated wall from the build folder given as $1.
set -eu
build=${1:-build}
if [ ! -x "$build/server/pxwall" ]; then
  echo "pxwall is not built yet: the server's main program is still missing." >&2
  echo "Built so far: the panel library and its tests (run 'make test')." >&2
  exit 1
fi
exec "$build/server/pxwall"

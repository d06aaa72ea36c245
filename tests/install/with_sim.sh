#!/bin/sh
# with_sim.sh QMX_SIM COMMAND...: publish a simulated controller as COM1 in a
# fresh COM folder (QMX_COM_DIR), run COMMAND against it, stop the simulator.
set -eu
sim=$1; shift
comdir=$(mktemp -d "${TMPDIR:-/tmp}/qmx-com.XXXXXX")
"$sim" --com-dir "$comdir" --port 1 >"$comdir/sim.out" 2>&1 &
simpid=$!
trap 'kill $simpid 2>/dev/null; wait $simpid 2>/dev/null; rm -rf "$comdir"' EXIT
tries=0
until grep -q listening "$comdir/sim.out" 2>/dev/null; do
  tries=$((tries + 1))
  if [ $tries -gt 100 ] || ! kill -0 $simpid 2>/dev/null; then
    echo "with_sim.sh: the simulator did not start:" >&2; cat "$comdir/sim.out" >&2; exit 1
  fi
  sleep 0.1
done
export QMX_COM_DIR="$comdir"
"$@"

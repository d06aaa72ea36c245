#!/usr/bin/env bash
# Runs the Windows host programs under Wine against qmx-sim.
#
#   tests/windows/run.sh SIM ARCH:BUILDDIR...     e.g. build/qmx-sim x64:build-windows x86:build-windows32
#
# A private Wine prefix in build-windows/wine-prefix (made once, then reused)
# maps exactly the test's COM ports to the simulators' pseudo-terminals:
#   COM5   the tour's controller          COM12  a second controller
#   COM7   a controller at 9600 baud      every other COM1..COM255 named without a line
# Wine gives the COM numbers that the registry does not name to the machine's
# /dev/ttyS*; naming them all keeps those devices out of reach, and the one
# number beyond the registry's range (COM256) is unlinked after start-up.
set -euo pipefail

SIM=$(realpath "$1")
shift
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
STATE="$ROOT/build-windows"
PREFIX="$STATE/wine-prefix"
COMDIR="$STATE/wine-com"
SAVEDIR="$STATE/wine-received"
mkdir -p "$STATE" "$COMDIR" "$SAVEDIR"

export WINEPREFIX="$PREFIX"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko installers
unset DISPLAY WAYLAND_DISPLAY

loader() {  # the Wine loader for an architecture
  local candidates
  if [ "$1" = x64 ]; then candidates="/usr/lib/wine/wine64 wine64"; else candidates="/usr/lib/wine/wine wine"; fi
  for c in $candidates; do
    if command -v "$c" > /dev/null 2>&1; then command -v "$c"; return; fi
  done
  echo "no Wine loader for $1" >&2
  exit 1
}
WINE64=$(loader x64)
WINESERVER=$(command -v wineserver || echo /usr/lib/wine/wineserver)

SIM_PIDS=()
stop_sims() {
  for pid in "${SIM_PIDS[@]}"; do kill "$pid" 2> /dev/null || true; done
  for pid in "${SIM_PIDS[@]}"; do wait "$pid" 2> /dev/null || true; done
  SIM_PIDS=()
}
cleanup() {
  stop_sims
  "$WINESERVER" -k 2> /dev/null || true  # this prefix's server only
}
trap cleanup EXIT

start_sim() {  # PORT [ARGS...]
  local port=$1
  shift
  rm -f "$COMDIR/COM$port"
  "$SIM" --com-dir "$COMDIR" --port "$port" "$@" > "$STATE/sim-com$port.log" 2>&1 &
  SIM_PIDS+=($!)
  for _ in $(seq 100); do
    [ -L "$COMDIR/COM$port" ] && return
    sleep 0.05
  done
  echo "qmx-sim on COM$port did not start:" >&2
  cat "$STATE/sim-com$port.log" >&2
  exit 1
}

start_sims() {
  sed "s|@SAVE_DIR@|$SAVEDIR|" "$ROOT/tests/windows/tour_scenario.json" > "$STATE/tour_scenario.json"
  start_sim 5 --scenario "$STATE/tour_scenario.json"
  start_sim 12
  start_sim 7 --baud 9600
}

# ---- the prefix: made once, ports named, started once for all runs -----------------
started=$(date +%s)
if [ ! -f "$PREFIX/system.reg" ]; then
  echo "creating the Wine prefix $PREFIX"
  "$WINE64" wineboot -i > "$STATE/wineboot.log" 2>&1
  "$WINESERVER" -w
fi
{
  printf 'REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Wine\\Ports]\r\n'
  for n in $(seq 1 255); do
    case $n in
      5 | 7 | 12) printf '"COM%d"="%s/COM%d"\r\n' "$n" "$COMDIR" "$n" ;;
      *) printf '"COM%d"=""\r\n' "$n" ;;
    esac
  done
} > "$STATE/ports.reg"
"$WINE64" regedit /S "Z:${STATE//\//\\}\\ports.reg"
"$WINESERVER" -k 2> /dev/null || true
"$WINESERVER" -w 2> /dev/null || true
# One server for the whole run: the ports are mapped as it starts.
"$WINESERVER" -p > "$STATE/wineserver.log" 2>&1
"$WINE64" cmd /c exit > /dev/null 2>&1
for link in "$PREFIX"/dosdevices/com*; do
  [ -L "$link" ] || continue
  case "$(readlink "$link")" in
    "$COMDIR"/*) ;;
    *) rm -f "$link" ;;  # a machine device on a number the registry cannot name
  esac
done
echo "Wine prefix ready in $(($(date +%s) - started)) s; COM links:" \
  $(cd "$PREFIX/dosdevices" && for l in com*; do printf '%s->%s ' "$l" "$(readlink "$l")"; done)

# ---- one run per architecture --------------------------------------------------------------
status=0
summary=()
for pair in "$@"; do
  arch=${pair%%:*}
  build=$(realpath "${pair#*:}")
  wine=$(loader "$arch")
  dir="$PREFIX/drive_c/qmxtest/$arch"
  rm -rf "$dir" "$STATE/qmx-exe-$arch.log"
  mkdir -p "$dir"
  cp "$build/QMXLIB.dll" "$build/qmx_wintour.exe" "$build/qmx_linkhost.exe" "$build/qmx_timerperiod.exe" "$dir/"
  [ -f "$build/qmx.exe" ] && cp "$build/qmx.exe" "$dir/"
  start_sims
  echo "==== $arch ($wine)"
  t0=$(date +%s)
  (cd "$dir" && timeout 120 "$wine" qmx_linkhost.exe COM5:115200) 2>&1 | tr -d '\r' | tee "$STATE/linkhost-$arch.log" || true
  grep -q '^[0-9]* passed, 0 failed$' "$STATE/linkhost-$arch.log" || { status=1; echo "link host ($arch) FAILED"; }
  (cd "$dir" && timeout 60 "$wine" qmx_timerperiod.exe 12) 2>&1 | tr -d '\r' | tee "$STATE/timerperiod-$arch.log" || true
  grep -q '^[0-9]* passed, 0 failed$' "$STATE/timerperiod-$arch.log" || { status=1; echo "timer period ($arch) FAILED"; }
  # qmx.exe (x64) before the tour, which writes variables.
  if [ -f "$dir/qmx.exe" ]; then
    "$ROOT/tests/windows/qmx_exe.sh" "$wine" "$dir" 2>&1 | tee "$STATE/qmx-exe-$arch.log" || { status=1; echo "qmx.exe ($arch) FAILED"; }
  fi
  (cd "$dir" && timeout 300 "$wine" qmx_wintour.exe "C:\\qmxtest\\$arch\\work" "Z:${SAVEDIR//\//\\}") 2>&1 | tr -d '\r' | tee "$STATE/tour-$arch.log" || true
  grep -q '^[0-9]* passed, 0 failed$' "$STATE/tour-$arch.log" || { status=1; echo "tour ($arch) FAILED"; }
  stop_sims
  exe=""
  [ -f "$STATE/qmx-exe-$arch.log" ] && exe="$(tail -1 "$STATE/qmx-exe-$arch.log") (qmx.exe), "
  summary+=("$arch: $(grep -h ' passed, ' "$STATE/linkhost-$arch.log" | tail -1) (link host), $exe$(grep -h ' passed, ' "$STATE/tour-$arch.log" | tail -1) (tour) in $(($(date +%s) - t0)) s; $(grep -h '^CADENCE\|^SILENT\|^IDLE' "$STATE/tour-$arch.log" | tr '\n' ' ')")
done

echo "==== Windows summary"
printf '%s\n' "${summary[@]}"
exit $status

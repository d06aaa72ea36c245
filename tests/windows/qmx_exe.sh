#!/usr/bin/env bash
# qmx.exe under Wine against the controller on COM5, as a user runs it.
#
#   tests/windows/qmx_exe.sh WINE_LOADER FOLDER     (FOLDER holds qmx.exe and QMXLIB.dll)
set -uo pipefail
wine=$1
cd "$2"
passed=0
failed=0

# name | arguments | exit status | extended regular expression the output must match
cases=(
  "identification|--port COM5:115200 id|0|0x00 VendorName +QMX Controls"
  "read|--port COM5:115200 read 0x1104 0x1107|0|0x1104  UInt16   [0-9]+.*0x1107  Float32  "
  "read as JSON|--json --port COM5:115200 read 0x1104|0|\"ok\":true.*\"typeCode\":5"
  "a refused read fails|--port COM5:115200 read 0x1201|1|exception 2.*\\(0x8002\\)"
  "a port without a line|--port COM9:115200 id|1|cannot open COM9"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r name arguments want pattern <<< "$entry"
  # shellcheck disable=SC2086
  output=$(timeout 60 "$wine" qmx.exe $arguments 2>&1 | tr -d '\r'; exit "${PIPESTATUS[0]}")
  got=$?
  if [ "$got" = "$want" ] && grep -Eq "$pattern" <<< "$(tr '\n' ' ' <<< "$output")"; then
    echo "[ok] qmx.exe $name: exit $got"
    passed=$((passed + 1))
  else
    echo "[FAIL] qmx.exe $name: exit $got (want $want), output:"
    sed 's/^/    /' <<< "$output"
    failed=$((failed + 1))
  fi
done

# Ctrl-C: Wine turns SIGINT into the console's Ctrl-C event; the tool cancels
# its job, terminates the library and leaves with 130.
timeout 60 "$wine" qmx.exe --port COM5:115200 watch 0x1000 > watch.out 2>&1 &
pid=$!
# Interrupt once the watch shows its first value (at most 30 s).
for _ in $(seq 300); do
  grep -q '0x1000  UInt32' watch.out 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
kill -INT "$pid"
wait "$pid"
got=$?
if [ "$got" = 130 ] && grep -q 'interrupted' watch.out && grep -q '0x1000  UInt32' watch.out; then
  echo "[ok] qmx.exe Ctrl-C during watch: exit 130"
  passed=$((passed + 1))
else
  echo "[FAIL] qmx.exe Ctrl-C during watch: exit $got (want 130), output:"
  tr -d '\r' < watch.out | tail -5 | sed 's/^/    /'
  failed=$((failed + 1))
fi

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]

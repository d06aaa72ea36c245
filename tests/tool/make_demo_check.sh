#!/bin/sh
# make_demo_check.sh SOURCE_DIR: `make demo` builds only the library, qmx and
# the simulator (the suite is for `make test`), times that build and ends with
# what to try next.
set -eu
plan=$(make -n -C "$1" demo BUILD=/nonexistent/demo-build)
echo "$plan" | grep -q -- "--target qmxlib qmx qmx-sim" || { echo "demo does not name its targets"; exit 1; }
if echo "$plan" | grep "cmake --build" | grep -qv -- "--target"; then
  echo "demo builds everything:"; echo "$plan" | grep "cmake --build"; exit 1
fi
echo "$plan" | grep -q "started=" || { echo "demo does not time its build"; exit 1; }
echo "$plan" | grep -q "qmx --sim serve" || { echo "demo does not say what to try next"; exit 1; }

#!/bin/sh
# readme_program.sh SOURCE_DIR BUILD_DIR QMX_SIM: the README's first C program,
# built with the README's own command line and run against the simulator
# with the README's own steps, so that what a newcomer copies works.
set -eu
source=$1 build=$2 sim=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/qmx-readme.XXXXXX")
trap 'kill $simpid 2>/dev/null; wait $simpid 2>/dev/null; rm -rf "$work"' EXIT
simpid=
awk '/^```c$/ { keep = 1; next } /^```$/ { keep = 0 } keep { print }' \
  "$source/README.md" > "$work/first.c"
# The build line as the README shows it, from the source tree.
line=$(grep '^cc first.c' "$source/README.md")
[ -n "$line" ] || { echo "readme_program: no 'cc first.c' line in the README"; exit 1; }
line=$(printf '%s\n' "$line" | sed -e "s|first.c|$work/first.c|" -e "s|-o first|-o $work/first|" \
                                   -e "s|\$PWD/build|$build|g" -e "s| -Lbuild | -L$build |")
(cd "$source" && sh -c "$line")
mkdir -p "$work/com"
"$sim" --com-dir "$work/com" >"$work/sim.out" 2>&1 &
simpid=$!
tries=0
until grep -q listening "$work/sim.out"; do
  tries=$((tries + 1)); [ $tries -lt 100 ] || { cat "$work/sim.out"; exit 1; }; sleep 0.1
done
QMX_COM_DIR="$work/com" "$work/first" >"$work/first.out" 2>&1 ||
  { echo "first failed:"; cat "$work/first.out"; exit 1; }
# What the README says it prints.
for expected in '^0x00;QMX Controls|0x01;QMX-200|' '^0x1104 = 300 (type 5)$' '^V4356==301 is 1$'; do
  grep -q "$expected" "$work/first.out" || { echo "missing: $expected"; cat "$work/first.out"; exit 1; }
done
echo "readme_program: the README's C program printed what the README says"

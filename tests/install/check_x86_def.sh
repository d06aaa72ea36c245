#!/bin/sh
# check_x86_def.sh SOURCE_DIR CC: the __stdcall decorations in
# doc/qmxlib-x86.def are those a 32-bit Windows compiler (CC, e.g.
# i686-w64-mingw32-gcc) gives the header's functions.
set -eu
src=$1 cc=$2
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
names=$(awk '/^  [A-Za-z]/ { sub(/@.*/, "", $1); print $1 }' "$src/doc/qmxlib-x86.def")
{
  echo '#include "qmxlib.h"'
  echo 'void* const referenced[] = {'
  for n in $names; do echo "  (void*)$n,"; done
  echo '};'
} >"$work/refs.c"
"$cc" -c -I"$src/include" "$work/refs.c" -o "$work/refs.o"
nm "$work/refs.o" | awk '$1 == "U" { sub(/^_/, "", $2); print $2 }' | sort >"$work/compiler"
awk '/^  [A-Za-z]/ { print $1 }' "$src/doc/qmxlib-x86.def" | sort >"$work/def"
if ! diff -u "$work/def" "$work/compiler"; then
  echo "check_x86_def: doc/qmxlib-x86.def differs from the compiler's decorations" >&2; exit 1
fi
echo "$(wc -l <"$work/def") decorated names match"

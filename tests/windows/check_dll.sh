#!/usr/bin/env bash
# Checks a built QMXLIB.dll: every export of src/qmxlib.def at its ordinal
# under its undecorated name and nothing else, only system DLLs imported, and
# (32-bit) an import library whose symbols carry the __stdcall decoration.
#
#   tests/windows/check_dll.sh BUILDDIR TOOLCHAIN_PREFIX     e.g. build-windows32 i686-w64-mingw32
set -euo pipefail
build=$1
tool=$2
root=$(cd "$(dirname "$0")/../.." && pwd)
dll="$build/QMXLIB.dll"
fail=0

expected=$(awk '$2 ~ /^@[0-9]+$/ { sub("@", "", $2); print $2, $1 }' "$root/src/qmxlib.def" | sort -n)
dump=$("$tool-objdump" -p "$dll")
base=$(sed -n 's/^Export Address Table -- Ordinal Base \([0-9]*\).*/\1/p' <<< "$dump")
actual=$(awk -v base="$base" '
  /^\[Ordinal\/Name Pointer\] Table/ { table = 1; next }
  table && /^[ \t]*\[ *[0-9]+\]/ { gsub(/[][]/, " "); print $1 + base, $2; next }
  table && NF == 0 { table = 0 }' <<< "$dump" | sort -n)
if [ "$expected" != "$actual" ]; then
  echo "$dll: the exports differ from src/qmxlib.def (ordinal name; < expected, > built):"
  diff <(echo "$expected") <(echo "$actual") || true
  fail=1
fi

# Only DLLs that every Windows has: no compiler runtime beside the DLL.
imports=$(sed -n 's/^[ \t]*DLL Name: //p' <<< "$dump")
for name in $imports; do
  case "${name,,}" in
    kernel32.dll | msvcrt.dll | ntdll.dll | advapi32.dll | user32.dll | ucrtbase.dll | api-ms-win-*) ;;
    *) echo "$dll imports $name, which is no system DLL"; fail=1 ;;
  esac
done

library="$build/libQMXLIB.dll.a"
if grep -q 'file format pei-i386' <<< "$dump"; then
  symbols=$("$tool-nm" "$library" | sed -n 's/^[0-9a-f]* T //p' | sort)
  decorated=$(grep -c '^_[A-Za-z_0-9]*@[0-9]*$' <<< "$symbols" || true)
  count=$(wc -l <<< "$expected")
  if [ "$decorated" != "$count" ]; then
    echo "$library: $decorated of $count entry points carry the __stdcall decoration:"
    head -5 <<< "$symbols"
    fail=1
  fi
fi

# The generated 32-bit list and the one shipped for MSVC users agree.
if [ -f "$build/QMXLIB.def" ] && [ -f "$root/doc/qmxlib-x86.def" ]; then
  if ! diff <(grep -E '^ +[A-Za-z_0-9]+@[0-9]+ +@[0-9]+' "$build/QMXLIB.def") \
            <(grep -E '^ +[A-Za-z_0-9]+@[0-9]+ +@[0-9]+' "$root/doc/qmxlib-x86.def") > /dev/null; then
    echo "$build/QMXLIB.def and doc/qmxlib-x86.def list different decorated exports"
    fail=1
  fi
fi

if [ $fail = 0 ]; then
  echo "$dll: $(wc -l <<< "$actual") exports at their ordinals, imports: $(echo $imports)" \
    "$([ -n "${decorated:-}" ] && echo "; import library: $decorated decorated names")"
fi
exit $fail

#!/bin/sh
# install_tree.sh BUILD_DIR PREFIX: install the build into a fresh PREFIX and
# check the files, the soname, the link and the programs' run path.
set -eu
build=$1 prefix=$2
rm -rf "$prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
fail() { echo "install_tree: $*" >&2; exit 1; }
pc=$(find "$prefix" -name qmxlib.pc) || true
[ -n "$pc" ] || fail "no qmxlib.pc"
libdir=$(dirname "$(dirname "$pc")")
for f in "$prefix/include/qmxlib.h" "$prefix/include/qmxlib_version.h" "$prefix/bin/qmx" \
         "$prefix/bin/qmx-sim" "$prefix/share/qmxlib/scenarios/default.json" \
         "$libdir/cmake/qmxlib/qmxlibConfig.cmake" "$libdir/cmake/qmxlib/qmxlibConfigVersion.cmake"; do
  [ -e "$f" ] || fail "missing $f"
done
[ -f "$libdir/libqmxlib.so.1" ] || fail "no libqmxlib.so.1"
[ "$(readlink "$libdir/libqmxlib.so")" = libqmxlib.so.1 ] || fail "libqmxlib.so does not link to libqmxlib.so.1"
readelf -d "$libdir/libqmxlib.so.1" | grep -q 'Library soname: \[libqmxlib.so.1\]' || fail "soname"
readelf -d "$prefix/bin/qmx" | grep -q 'R.*PATH.*\$ORIGIN/' || fail "qmx has no \$ORIGIN run path"
if readelf -d "$prefix/bin/qmx" | grep 'R.*PATH' | grep -q "$build"; then fail "qmx runs from the build folder"; fi
# Every man page the build made is installed, in its section.
for page in "$build"/man/man1/*.1 "$build"/man/man3/*.3; do
  [ -f "$page" ] || fail "the build made no man page $page"
  section=$(basename "$(dirname "$page")")
  [ -f "$prefix/share/man/$section/$(basename "$page")" ] || fail "man page $page not installed"
done
find "$prefix" -name _install_paths.py | grep -q . || fail "no Python binding"
# The installed tool finds the installed library without help.
loaded=$(ldd "$prefix/bin/qmx" | awk '$1 == "libqmxlib.so.1" { print $3 }')
[ -n "$loaded" ] && [ "$(realpath "$loaded")" = "$(realpath "$libdir/libqmxlib.so.1")" ] ||
  { ldd "$prefix/bin/qmx"; fail "qmx does not load the installed library"; }
# The installed tool runs (its built-in simulated controller).
"$prefix/bin/qmx" --sim id >/dev/null || fail "the installed qmx does not run"
echo "installed into $prefix:"; (cd "$prefix" && find . -type f -o -type l | sort)

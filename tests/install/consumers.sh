#!/bin/sh
# consumers.sh KIND SOURCE_DIR PREFIX WORK_DIR: build a program against the
# installed tree in PREFIX (KIND pkgconfig: plain cc and pkg-config;
# find_package: the example through CMake) and run it against the installed
# simulator.
set -eu
kind=$1 src=$2 prefix=$3 work=$4
rm -rf "$work"; mkdir -p "$work"
pcdir=$(dirname "$(find "$prefix" -name qmxlib.pc)")
libdir=$(dirname "$pcdir")
case $kind in
  pkgconfig)
    export PKG_CONFIG_PATH="$pcdir"
    version=$(pkg-config --modversion qmxlib)
    # The library's version is the build's one version.
    grep -q "\"$version\"" "$prefix/include/qmxlib_version.h"
    # shellcheck disable=SC2046
    cc -Wall -Wextra -Werror "$src/tests/install/pkgconfig_consumer.c" \
       $(pkg-config --cflags --libs qmxlib) -Wl,-rpath,"$libdir" -o "$work/consumer"
    program="$work/consumer"
    ;;
  find_package)
    cmake -S "$src/examples" -B "$work" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
    cmake --build "$work" >/dev/null
    program="$work/host_example"
    ;;
  *) echo "consumers.sh: unknown kind $kind" >&2; exit 2 ;;
esac
# The program loads the installed library, not the build's.
loaded=$(ldd "$program" | awk '$1 == "libqmxlib.so.1" { print $3 }')
[ -n "$loaded" ] && [ "$(realpath "$loaded")" = "$(realpath "$libdir/libqmxlib.so.1")" ] ||
  { ldd "$program"; exit 1; }
exec "$src/tests/install/with_sim.sh" "$prefix/bin/qmx-sim" "$program" "COM1:115200,E,8,1@0xF7"

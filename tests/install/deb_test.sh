#!/bin/sh
# deb_test.sh DEB_DIR: install the packages built by `make deb` with dpkg,
# use the installed files as a user would, and remove the packages again.
# Runs as root on a machine that may be changed (CI); it refuses to run when
# any of the packages is installed already, so that it leaves the machine as
# it found it.
set -eu
debdir=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
packages="libqmxlib1 libqmxlib-dev qmx-tools python3-qmxlib"
fail() { echo "deb_test: $*" >&2; exit 1; }
[ "$(id -u)" = 0 ] || fail "must run as root (it installs packages)"
for p in $packages; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed'; then
    fail "$p is installed already; remove it first"
  fi
done
# dpkg, waiting (up to about 5 minutes) while another dpkg or apt holds its lock.
run_dpkg() {
  tries=0
  while :; do
    if dpkg "$@" >"$work/dpkg.out" 2>&1; then cat "$work/dpkg.out"; return 0; fi
    if ! grep -q 'lock' "$work/dpkg.out" || [ $tries -ge 600 ]; then cat "$work/dpkg.out" >&2; return 1; fi
    tries=$((tries + 1)); sleep 0.5
  done
}
work=$(mktemp -d)
cleanup() {
  run_dpkg --purge $packages >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

echo "== dpkg -i"
for p in $packages; do
  ls "$debdir/${p}_"*.deb >/dev/null 2>&1 || fail "no package $p in $debdir"
done
run_dpkg -i "$debdir"/libqmxlib1_*.deb "$debdir"/libqmxlib-dev_*.deb "$debdir"/qmx-tools_*.deb \
  "$debdir"/python3-qmxlib_*.deb
for p in $packages; do dpkg -s "$p" | grep -q '^Status: install ok installed' || fail "$p not installed"; done

echo "== the installed qmx and its built-in controller"
cd "$work"
qmx --sim id | tee "$work/id.txt"
grep -q QMX-200 "$work/id.txt" || fail "qmx --sim id did not identify the controller"
[ "$(ldd /usr/bin/qmx | awk '$1 == "libqmxlib.so.1" { print $3 }' | xargs realpath)" = \
  "$(realpath /usr/lib/*/libqmxlib.so.1)" ] || fail "qmx does not load the packaged library"
ldconfig -p | grep -q 'libqmxlib.so.1 ' || fail "libqmxlib.so.1 is not in the loader's cache"

echo "== each package's papers, the manual pages and the completion"
for p in $packages; do
  [ -f "/usr/share/doc/$p/copyright" ] || fail "$p has no copyright file"
  gzip -t "/usr/share/doc/$p/changelog.Debian.gz" || fail "$p has no changelog.Debian.gz"
  dpkg-query -W -f='${Description}' "$p" | grep -q . || fail "$p has no description"
done
for page in man1/qmx.1 man1/qmx-sim.1 man3/qmxlib.3 man3/QMX_Open.3; do
  [ -f "/usr/share/man/$page" ] || fail "no manual page $page"
done
man -l /usr/share/man/man1/qmx-sim.1 2>/dev/null | grep -q "EXIT STATUS" || fail "qmx-sim(1) does not render"
bash -c '. /usr/share/bash-completion/completions/qmx && complete -p qmx' >/dev/null ||
  fail "the bash completion does not load"
[ -f /usr/share/zsh/vendor-completions/_qmx ] || fail "no zsh completion"
[ -f /usr/share/fish/vendor_completions.d/qmx.fish ] || fail "no fish completion"

echo "== a program built with pkg-config against the packages"
version=$(pkg-config --modversion qmxlib)
dpkg-query -W -f='${Version}' libqmxlib1 | grep -qx "$version" || fail "package and pkg-config versions differ"
# shellcheck disable=SC2046
cc -Wall -Wextra -Werror "$here/pkgconfig_consumer.c" $(pkg-config --cflags --libs qmxlib) \
  -o "$work/consumer"
"$here/with_sim.sh" /usr/bin/qmx-sim "$work/consumer" "COM1:115200,E,8,1@0xF7"
[ -f /usr/share/qmxlib/scenarios/default.json ] || fail "no default scenario"

echo "== the Python binding from python3-qmxlib"
"$here/with_sim.sh" /usr/bin/qmx-sim /usr/bin/python3 -c "
import os, qmxlib
assert qmxlib.__file__.startswith('/usr/lib/python3/dist-packages/'), qmxlib.__file__
c = qmxlib.Controller('COM1:115200', settings={'Log Directory': ''})
print('python3-qmxlib', qmxlib.__version__, c.identify()[1], c.read(0x1104))
c.close()"

echo "== dpkg --purge"
run_dpkg --purge $packages
for p in $packages; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed'; then fail "$p still installed"; fi
done
for f in /usr/bin/qmx /usr/bin/qmx-sim /usr/include/qmxlib.h /usr/share/qmxlib \
         /usr/share/doc/qmx-tools /usr/share/man/man1/qmx.1 /usr/share/bash-completion/completions/qmx \
         /usr/lib/python3/dist-packages/qmxlib; do
  [ ! -e "$f" ] || fail "$f left behind"
done
if ls /usr/lib/*/libqmxlib.so* >/dev/null 2>&1; then fail "the library was left behind"; fi
if ldconfig -p | grep -q libqmxlib; then fail "libqmxlib still in the loader's cache"; fi
echo "deb_test: installed, used and removed cleanly"

#!/bin/sh
# wheel_test.sh BUILD QMX_SIM SOURCE: build the wheel, install it into a
# fresh virtual environment without the network, and run the sync and async
# first programs of doc/python.md and the README's program there against a
# simulated controller, with no PYTHONPATH and no QMXLIB_LIBRARY.
set -eu
build=$1; sim=$2; source=$3
work=$(mktemp -d)
simpid=""
trap '[ -n "$simpid" ] && kill $simpid 2>/dev/null || true; rm -rf "$work"' EXIT
cmake --build "$build" --target wheel >"$work/wheel.log" 2>&1 || { cat "$work/wheel.log"; exit 1; }
wheel=$(ls "$build"/qmxlib-*.whl)
case "$wheel" in *-py3-none-linux_x86_64.whl|*-py3-none-linux_*.whl) ;;
  *) echo "not a platform wheel: $wheel"; exit 1 ;; esac
/usr/bin/python3 -m venv "$work/venv"
"$work/venv/bin/pip" install -q --no-index "$wheel"
mkdir "$work/com"
"$sim" --com-dir "$work/com" --port COM1 >"$work/sim.out" 2>&1 &
simpid=$!
tries=0
until grep -q listening "$work/sim.out"; do
  tries=$((tries + 1)); [ $tries -lt 100 ] || { cat "$work/sim.out"; exit 1; }; sleep 0.1
done
# The two programs as the document shows them, with this run's COM folder
# in place of /tmp/com.
awk '/^```python$/ { n++; keep = 1; next } /^```$/ { keep = 0 } keep { print > (dir "/example" n ".py") }' \
  dir="$work" "$source/doc/python.md"
# And the README's program, which also sends a firmware image app.bin.
awk '/^```python$/ { keep = 1; next } /^```$/ { keep = 0 } keep { print }' \
  "$source/README.md" > "$work/example3.py"
head -c 2000 /dev/urandom > "$work/app.bin"
sed -i "s|/tmp/com|$work/com|" "$work/example1.py" "$work/example2.py" "$work/example3.py"
cd "$work"
for example in example1.py example2.py example3.py; do
  env -u PYTHONPATH -u QMXLIB_LIBRARY "$work/venv/bin/python" "$example" >"$example.out" 2>&1 ||
    { echo "$example failed:"; cat "$example.out"; exit 1; }
done
grep -q "^300$" example1.py.out || { echo "sync example:"; cat example1.py.out; exit 1; }
grep -q "^0x1104 301$" example2.py.out || { echo "async example:"; cat example2.py.out; exit 1; }
"$work/venv/bin/python" -c "import qmxlib, os; assert qmxlib.__file__.startswith('$work/venv/'), qmxlib.__file__"
echo "wheel_test: $(basename "$wheel") installed and used in a fresh venv"

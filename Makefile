# The two commands of the README: `make demo` and `make test`.
BUILD      ?= build
JOBS       ?= $(shell n=$$(nproc 2>/dev/null || echo 2); [ $$n -gt 8 ] && n=8; echo $$n)
CMAKE_ARGS ?=
# WERROR=ON (what CI sets) makes every build below fail on a compiler warning.
WERROR     ?= OFF
CONFIG_ARGS = -DQMX_WERROR=$(WERROR)

# Debian packages the build, the tests and the peers need.
DEPS = cmake make g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev \
       libcli11-dev nlohmann-json3-dev socat python3-pymodbus python3-serial \
       python3-serial-asyncio libmodbus-dev mbpoll python3-pytest python3-pytest-asyncio \
       python3-build python3-setuptools python3-wheel python3-venv python3-jsonschema dpkg-dev file groff-base clang-format \
       bash-completion zsh fish \
       libmosquitto-dev mosquitto mosquitto-clients openssl libcpp-httplib-dev libjs-dygraphs
# The browser tests of `qmx serve`: Debian's chromium, its driver and selenium.
BROWSER_DEPS = chromium chromium-driver python3-selenium
# qmx.exe uses the same header-only libraries as the native tool.
WINDOWS_DEPS = g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix libcli11-dev nlohmann-json3-dev
# Wine runs the Windows tests: wine64 for x64, wine32 (i386) for x86.
WINE_DEPS = wine wine64 wine32:i386
# libFuzzer needs clang and its runtime libraries.
FUZZ_DEPS = clang libclang-rt-dev
FUZZ_SECONDS ?= 10

.PHONY: wheel all deps browser-deps windows-deps wine-deps fuzz-deps build test fleet soak-front \
        demo sanitize tsan gateway-bench \
        fuzz windows windows-test clean install deb deb-test

all: build

define install_missing
	@missing=$$(for p in $(1); do dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "installing:" $$missing; \
	    DEBIAN_FRONTEND=noninteractive apt-get update -qq && \
	    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $$missing; \
	  else \
	    echo "missing packages; run as root:"; \
	    echo "  apt-get install -y $$missing"; exit 1; \
	  fi; \
	fi
endef

deps:
	$(call install_missing,$(DEPS))

browser-deps:
	$(call install_missing,$(BROWSER_DEPS))

fuzz-deps:
	$(call install_missing,$(FUZZ_DEPS) cmake make)

windows-deps:
	$(call install_missing,$(WINDOWS_DEPS) cmake make)

wine-deps:
	@if ! dpkg --print-foreign-architectures | grep -qx i386; then \
	  if [ "$$(id -u)" = 0 ]; then dpkg --add-architecture i386; \
	  else echo "run as root: dpkg --add-architecture i386"; exit 1; fi; \
	fi
	$(call install_missing,$(WINE_DEPS))

build: deps
	cmake -S . -B $(BUILD) $(CONFIG_ARGS) $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS)

# The line's timing against the wire and a bare host, as ratios (about 40 s).
bench: build
	$(BUILD)/bench/qmx_bench --benchmark_filter=LineTiming

# The fleet run (20 bridges for 30 s) has a target of its own: make fleet.
test: build browser-deps
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure -LE fleet

# 20 simulated controllers and 20 MQTT bridges on one broker; prints its
# figures and leaves them in $(BUILD)/fleet-figures.json.
fleet: build
	cd $(BUILD) && rm -f fleet-figures.json && ctest --output-on-failure -L fleet && \
	  cat fleet-figures.json

# The network front ends under steady traffic for SOAK_SECONDS (180; 600 for
# the ten-minute run): RSS flat within 10 % after the first minute, no thread
# or descriptor growth; figures in $(BUILD)/soak-front.json.
SOAK_SECONDS ?= 180
soak-front: build
	QMX_SOAK_SECONDS=$(SOAK_SECONDS) /usr/bin/python3 tests/serve/soak_front.py $(BUILD)

# qmx gateway under load: 20 Modbus TCP clients on the cache, and a write's
# latency against the serial write's; prints its figures.
gateway-bench: build
	cmake --build $(BUILD) -j $(JOBS) --target qmx_gateway_bench
	$(BUILD)/bench/qmx_gateway_bench

# The demo needs only the library, qmx and the simulator: the suite is built by
# `make test`. The first build takes a few minutes; later ones seconds.
DEMO_TARGETS = qmxlib qmx qmx-sim
demo: deps
	cmake -S . -B $(BUILD) $(CONFIG_ARGS) $(CMAKE_ARGS)
	@started=$$(date +%s); \
	  cmake --build $(BUILD) -j $(JOBS) --target $(DEMO_TARGETS) && \
	  echo "built $(DEMO_TARGETS) in $$(($$(date +%s) - started)) s"
	$(BUILD)/qmx demo
	@echo; echo "The tools are in $(BUILD)/ (export PATH=$(abspath $(BUILD)):\$$PATH to call them as qmx). Try next:"; \
	  echo "  $(BUILD)/qmx --sim serve     the browser page on the simulated controller"; \
	  echo "  $(BUILD)/qmx --sim watch 0x1104 0x1105"; \
	  echo "  $(BUILD)/qmx --help"

sanitize:
	$(MAKE) test BUILD=build-asan CMAKE_ARGS="-DQMX_SANITIZE=address,undefined -DQMX_BUILD_BENCH=OFF"

# The same suite under ThreadSanitizer: every report fails its test.
tsan:
	$(MAKE) test BUILD=build-tsan CMAKE_ARGS="-DQMX_SANITIZE=thread -DQMX_BUILD_BENCH=OFF"

# Fuzz each target for FUZZ_SECONDS under ASan/UBSan: the variable answers,
# value parsers, expressions and S-records; answers from the wire (alarm
# pages, identification, data sets, answer matching); texts from the host
# (clock, write list, id lists, port, description file, firmware names); files
# (a recording read back page by page, a track export); outside JSON of the
# network front ends. 17 targets at 10 s
# each keep the run at a few minutes; FUZZ_SECONDS=600 for a long run.
FUZZ_TARGETS = vars_fuzz expr_fuzz srecord_fuzz alarm_pages_fuzz identification_fuzz \
               data_set_fuzz answer_match_fuzz clock_text_fuzz write_list_fuzz id_list_fuzz \
               port_text_fuzz description_fuzz firmware_names_fuzz recording_pages_fuzz \
               track_export_fuzz answer_scan_fuzz safe_json_fuzz
fuzz: fuzz-deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz $(CONFIG_ARGS) -DQMX_FUZZ=ON -DQMX_SANITIZE=address,undefined \
	  -DBUILD_TESTING=OFF -DQMX_BUILD_BENCH=OFF
	cmake --build build-fuzz -j $(JOBS) --target $(FUZZ_TARGETS)
	mkdir -p build-fuzz/corpus/srecord
	cp fuzz/corpus/srecord/* build-fuzz/corpus/srecord/
	@set -e; for t in $(FUZZ_TARGETS); do \
	  name=$${t%_fuzz}; mkdir -p build-fuzz/corpus/$$name; \
	  case $$t in \
	    vars_fuzz|answer_scan_fuzz) len=300;; clock_text_fuzz|port_text_fuzz) len=64;; \
	    write_list_fuzz) len=8192;; id_list_fuzz) len=24000;; safe_json_fuzz) len=70000;; \
	    *) len=4096;; \
	  esac; \
	  dict=; [ $$t = srecord_fuzz ] && dict=-dict=fuzz/srecord.dict; \
	  echo "== $$t ($(FUZZ_SECONDS) s)"; \
	  build-fuzz/fuzz/$$t -max_total_time=$(FUZZ_SECONDS) -max_len=$$len $$dict \
	    -print_final_stats=1 build-fuzz/corpus/$$name > build-fuzz/$$t.log 2>&1 || \
	    { tail -n 60 build-fuzz/$$t.log; exit 1; }; \
	  grep -E 'stat::number_of_executed_units' build-fuzz/$$t.log; \
	done

# Both DLLs with their import libraries and the Windows host programs:
# build-windows/ (x64) and build-windows32/ (x86).
windows: windows-deps
	cmake -S . -B build-windows $(CONFIG_ARGS) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=Release
	cmake --build build-windows -j $(JOBS)
	cmake -S . -B build-windows32 $(CONFIG_ARGS) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake -DCMAKE_BUILD_TYPE=Release
	cmake --build build-windows32 -j $(JOBS)
	tests/windows/check_dll.sh build-windows x86_64-w64-mingw32
	tests/windows/check_dll.sh build-windows32 i686-w64-mingw32

# The Windows host programs under Wine (x64 and x86) against qmx-sim, in a
# private Wine prefix in build-windows/wine-prefix.
windows-test: windows wine-deps deps
	cmake -S . -B $(BUILD) $(CONFIG_ARGS) $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS) --target qmx-sim
	tests/windows/run.sh $(BUILD)/qmx-sim x64:build-windows x86:build-windows32

# Install the library, header, tools, pkg-config file, CMake package and
# Python binding under PREFIX (a build folder of its own, configured for it).
PREFIX ?= /usr/local
install: deps
	cmake -S . -B build-install $(CONFIG_ARGS) -DCMAKE_INSTALL_PREFIX=$(PREFIX) -DBUILD_TESTING=OFF \
	  -DQMX_BUILD_BENCH=OFF $(CMAKE_ARGS)
	cmake --build build-install -j $(JOBS)
	cmake --install build-install

# Debian packages: libqmxlib1, libqmxlib-dev, qmx-tools, python3-qmxlib (in build-deb/).
deb: deps
	cmake -S . -B build-deb $(CONFIG_ARGS) -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_BUILD_TYPE=Release \
	  -DBUILD_TESTING=OFF -DQMX_BUILD_BENCH=OFF
	cmake --build build-deb -j $(JOBS)
	rm -f build-deb/*.deb
	cd build-deb && cpack -G DEB
	@for p in build-deb/*.deb; do echo "== $$p"; dpkg-deb -I $$p | sed -n '/Package:/,/Description:/p'; done

# Install the packages with dpkg, run the installed tools, remove them again
# (as root, on a machine that may be changed: CI).
# A wheel of the Python binding with the shared library in it: build/qmxlib-*.whl.
wheel: build
	cmake --build $(BUILD) --target wheel

deb-test: deb
	tests/install/deb_test.sh build-deb

clean:
	rm -rf build build-asan build-tsan build-windows build-windows32 build-fuzz build-install build-deb

# The two commands of the README: `make demo` and `make test`.
BUILD      ?= build
JOBS       ?= $(shell n=$$(nproc 2>/dev/null || echo 2); [ $$n -gt 8 ] && n=8; echo $$n)
CMAKE_ARGS ?=

# Debian packages the build, the tests and the peers need.
DEPS = cmake make g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev \
       libcli11-dev nlohmann-json3-dev socat python3-pymodbus python3-serial \
       python3-serial-asyncio libmodbus-dev libcpp-httplib-dev libjs-dygraphs
# The browser tests of `qmx serve`: Debian's chromium, its driver and selenium.
BROWSER_DEPS = chromium chromium-driver python3-selenium
WINDOWS_DEPS = g++-mingw-w64-x86-64-posix
# libFuzzer needs clang and its runtime libraries.
FUZZ_DEPS = clang libclang-rt-dev
FUZZ_SECONDS ?= 20

.PHONY: all deps browser-deps windows-deps fuzz-deps build test demo sanitize tsan fuzz windows clean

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

build: deps
	cmake -S . -B $(BUILD) $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS)

test: build browser-deps
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure

demo: build
	$(BUILD)/qmx demo

sanitize:
	$(MAKE) test BUILD=build-asan CMAKE_ARGS="-DQMX_SANITIZE=address,undefined -DQMX_BUILD_BENCH=OFF"

# The same suite under ThreadSanitizer: every report fails its test.
tsan:
	$(MAKE) test BUILD=build-tsan CMAKE_ARGS="-DQMX_SANITIZE=thread -DQMX_BUILD_BENCH=OFF"

# Fuzz the variable answer handling, the value parsers and the expression evaluator for a
# bounded time each under ASan/UBSan.
fuzz: fuzz-deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -DQMX_FUZZ=ON -DQMX_SANITIZE=address,undefined \
	  -DBUILD_TESTING=OFF -DQMX_BUILD_BENCH=OFF
	cmake --build build-fuzz -j $(JOBS) --target vars_fuzz expr_fuzz srecord_fuzz
	mkdir -p build-fuzz/corpus/vars build-fuzz/corpus/expr build-fuzz/corpus/srecord
	build-fuzz/fuzz/vars_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=300 build-fuzz/corpus/vars
	build-fuzz/fuzz/expr_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=4096 build-fuzz/corpus/expr
	cp fuzz/corpus/srecord/* build-fuzz/corpus/srecord/
	build-fuzz/fuzz/srecord_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=4096 \
	  -dict=fuzz/srecord.dict build-fuzz/corpus/srecord

windows: windows-deps
	cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=Release
	cmake --build build-windows -j $(JOBS)
	@ls -l build-windows/QMXLIB.dll

clean:
	rm -rf build build-asan build-tsan build-windows build-fuzz

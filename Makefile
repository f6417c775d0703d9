# Quick start: `make demo` runs the demo, `make test` builds and runs every
# test; `make check` adds the sanitizer, fuzzing and Windows runs. Each sets
# up everything it needs.
BUILD_DIR      ?= build
ASAN_BUILD_DIR ?= build-asan
TSAN_BUILD_DIR ?= build-tsan
WINDOWS_BUILD_DIR ?= build-windows
# wine's state for the Windows build and its tests, kept in the build directory.
WINE_ENV = WINEPREFIX=$(abspath $(WINDOWS_BUILD_DIR))/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
# A persistent wineserver and wine's own helper processes, started apart from
# any pipe: a build or ctest would otherwise wait on pipes they inherit.
WINE_UP = export $(WINE_ENV); wineserver -p </dev/null >/dev/null 2>&1; wine cmd /c exit </dev/null >/dev/null 2>&1
FUZZ_BUILD_DIR ?= build-fuzz
FUZZ_SECONDS   ?= 6
CMAKE_GEN      := -G Ninja
JOBS           ?= 2

.PHONY: deps configure build test check test-asan test-tsan windows test-windows demo bench fuzz clean

deps:
	@bash scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: configure
	cmake --build $(BUILD_DIR)

# Unit and integration tests, and every fuzz target once on its seeds.
test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j$(JOBS)

# What CI runs after `make test`: the tests under the sanitizers, the fuzz
# targets for FUZZ_SECONDS each, and the Windows programs' tests under wine.
check: test-asan fuzz test-windows

test-asan: deps
	cmake -S . -B $(ASAN_BUILD_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DVESK_SANITIZE=ON -DVESK_BUILD_BENCH=OFF
	cmake --build $(ASAN_BUILD_DIR)
	ctest --test-dir $(ASAN_BUILD_DIR) --output-on-failure -j$(JOBS)

# The integration tests under ThreadSanitizer.
test-tsan: deps
	cmake -S . -B $(TSAN_BUILD_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DVESK_TSAN=ON -DVESK_BUILD_BENCH=OFF
	cmake --build $(TSAN_BUILD_DIR)
	ctest --test-dir $(TSAN_BUILD_DIR) --output-on-failure -j$(JOBS) -R '^Integration|^UpstreamFaults'

# The Windows programs, cross-built with MinGW-w64 and stripped, packed into
# dist/vesk-windows-VERSION.zip; the libraries they need are prepared once
# per machine by scripts/windows-deps.sh.
windows:
	deps="$$(bash scripts/windows-deps.sh)" && \
	  cmake -S . -B $(WINDOWS_BUILD_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DVESK_WINDOWS_DEPS="$$deps" -DVESK_BUILD_BENCH=OFF && \
	  cmake --build $(WINDOWS_BUILD_DIR) -j$(JOBS) --target dist
	@ls -l dist/vesk-windows-*.zip

# The integration suites that run the real veskProxy.exe under wine from the
# Linux test program, against the same scripted origin, and the launcher's
# suite, which runs orlim.exe with the test build's stand-in nw.exe. Left
# out: the two tests that trace or slow down Linux system calls with strace.
WINE_INTEGRATION = IntegrationCaching.*:IntegrationCtrlApi.*:IntegrationFills.*:IntegrationOrlim.*:IntegrationPassThrough*:IntegrationServerLimits.*:UpstreamFaults.*:-UpstreamFaults.PublishedCopiesAreFlushedAroundTheirRename:UpstreamFaults.LastBytesDoNotWaitForTheCopysFlush

# Builds the Windows test programs (test discovery runs them under wine at
# build time), runs the Windows unit tests under wine, then the integration
# suites above. A unit test that hangs under wine ends at its time limit and
# is run once more.
test-windows: windows build
	$(WINE_UP); cmake --build $(WINDOWS_BUILD_DIR) -j$(JOBS) && \
	  ctest --test-dir $(WINDOWS_BUILD_DIR) --output-on-failure --timeout 120 --repeat until-pass:2 -j$(JOBS) && \
	  VESK_WINE="$$(command -v wine)" VESK_SOURCE_DIR=$(CURDIR) VESK_BIN_DIR=$(abspath $(WINDOWS_BUILD_DIR))/bin \
	    $(BUILD_DIR)/bin/integration_tests --gtest_filter='$(WINE_INTEGRATION)'; rc=$$?; wineserver -k; exit $$rc

# Builds only the proxy: the demo origin is a Python script.
demo: configure
	cmake --build $(BUILD_DIR) --target veskProxy
	python3 tools/demo.py --bin $(BUILD_DIR)/bin/veskProxy

bench: build
	WITH_BENCH_TOOLS=1 bash scripts/install-deps.sh
	python3 bench/bench.py $(BUILD_DIR) $(BENCH_ARGS)

# Every fuzz target for FUZZ_SECONDS each, built with clang, libFuzzer and
# AddressSanitizer + UndefinedBehaviorSanitizer; fails on the first finding.
fuzz:
	WITH_FUZZ_TOOLS=1 bash scripts/install-deps.sh
	cmake -S . -B $(FUZZ_BUILD_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
	  -DVESK_FUZZ=ON -DVESK_BUILD_TESTS=OFF -DVESK_BUILD_BENCH=OFF
	cmake --build $(FUZZ_BUILD_DIR) --target fuzz_targets
	bash fuzz/run.sh $(FUZZ_BUILD_DIR) $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD_DIR) $(ASAN_BUILD_DIR) $(TSAN_BUILD_DIR) $(WINDOWS_BUILD_DIR) $(FUZZ_BUILD_DIR)

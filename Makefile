# Quick start: `make demo` and `make test` each set up everything they need.
BUILD_DIR      ?= build
ASAN_BUILD_DIR ?= build-asan
TSAN_BUILD_DIR ?= build-tsan
WINDOWS_BUILD_DIR ?= build-windows
# wine's state for the Windows build and its tests, kept in the build directory.
WINE_ENV = WINEPREFIX=$(abspath $(WINDOWS_BUILD_DIR))/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
CMAKE_GEN      := -G Ninja
JOBS           ?= 2

.PHONY: deps build test test-normal test-asan test-tsan windows test-windows demo bench clean

deps:
	@bash scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD_DIR)

test: test-normal test-asan

test-normal: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j$(JOBS)

test-asan: deps
	cmake -S . -B $(ASAN_BUILD_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DVESK_SANITIZE=ON -DVESK_BUILD_BENCH=OFF
	cmake --build $(ASAN_BUILD_DIR)
	ctest --test-dir $(ASAN_BUILD_DIR) --output-on-failure -j$(JOBS)

# The integration tests under ThreadSanitizer.
test-tsan: deps
	cmake -S . -B $(TSAN_BUILD_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DVESK_TSAN=ON -DVESK_BUILD_BENCH=OFF
	cmake --build $(TSAN_BUILD_DIR)
	ctest --test-dir $(TSAN_BUILD_DIR) --output-on-failure -j$(JOBS) -R '^Integration'

# The Windows programs and tests, cross-built with MinGW-w64; the libraries
# they need are prepared once per machine by scripts/windows-deps.sh.
windows:
	deps="$$(bash scripts/windows-deps.sh)" && mkdir -p $(WINDOWS_BUILD_DIR) && \
	  export $(WINE_ENV) && wineserver -p </dev/null >/dev/null 2>&1; \
	  $(WINE_ENV) cmake -S . -B $(WINDOWS_BUILD_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DVESK_WINDOWS_DEPS="$$deps" -DVESK_BUILD_BENCH=OFF && \
	  $(WINE_ENV) cmake --build $(WINDOWS_BUILD_DIR) -j$(JOBS)

# Runs the Windows tests under wine. A persistent wineserver whose helpers
# hold none of ctest's pipes: without it ctest waits on inherited pipes.
test-windows: windows
	export $(WINE_ENV); wineserver -p </dev/null >/dev/null 2>&1; wine cmd /c exit </dev/null >/dev/null 2>&1; \
	  ctest --test-dir $(WINDOWS_BUILD_DIR) --output-on-failure -j$(JOBS); rc=$$?; wineserver -k; exit $$rc

demo: build
	python3 tools/demo.py --bin $(BUILD_DIR)/bin/veskProxy

bench: deps
	WITH_BENCH_TOOLS=1 bash scripts/install-deps.sh
	cmake -S . -B $(BUILD_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD_DIR)
	bash bench/run.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR) $(ASAN_BUILD_DIR) $(TSAN_BUILD_DIR) $(WINDOWS_BUILD_DIR)

# Quick start: `make demo` and `make test` each set up everything they need.
BUILD_DIR      ?= build
ASAN_BUILD_DIR ?= build-asan
TSAN_BUILD_DIR ?= build-tsan
FUZZ_BUILD_DIR ?= build-fuzz
FUZZ_SECONDS   ?= 6
CMAKE_GEN      := -G Ninja
JOBS           ?= 2

.PHONY: deps build test test-normal test-asan test-tsan demo bench fuzz clean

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

demo: build
	python3 tools/demo.py --bin $(BUILD_DIR)/bin/veskProxy

bench: deps
	WITH_BENCH_TOOLS=1 bash scripts/install-deps.sh
	cmake -S . -B $(BUILD_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD_DIR)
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
	rm -rf $(BUILD_DIR) $(ASAN_BUILD_DIR) $(TSAN_BUILD_DIR) $(FUZZ_BUILD_DIR)

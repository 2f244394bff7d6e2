# The two commands people need: `make demo` and `make test`.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps configure build test demo clean bench package check lint soak

all: build

deps:
	@tools/ensure-packages

# A build directory that make demo configured first loses its unity build and precompiled headers
# here: the tests' build and the linter see every unit on its own includes.
configure: deps
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCAMSTREAM_TESTS=ON \
	  -DCMAKE_UNITY_BUILD=OFF -DCAMSTREAM_PRECOMPILED_HEADERS=OFF >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# The service and the emulated camera only, until Ctrl-C; options in ARGS:
# make demo ARGS="--broadcast --listen :9180".
ARGS ?=
demo:
	@tools/ensure-packages tools/demo-packages
	@tools/demo $(BUILD_DIR) $(ARGS)

# The linter, sanitizer builds and their tests (the load and fault suite too), bounded fuzz runs;
# CI runs it.
check: build
	@tools/ensure-packages tools/demo-packages
	@tools/check $(BUILD_DIR)

# clang-tidy with the checks of .clang-tidy over src/ (make check runs it first).
lint: configure
	@tools/lint $(BUILD_DIR)

# The long run: 30 minutes at 30 fps with viewers coming and going; SOAK_SECONDS shortens it.
SOAK_SECONDS ?= 1800
soak: build
	@$(BUILD_DIR)/tests/load/camstream_soak $(SOAK_SECONDS)

# The Debian package: $(BUILD_DIR)/camstream_VERSION_amd64.deb.
package: build
	@cd $(BUILD_DIR) && cpack

# Benchmarks against the reference streamer, in a Release build of their own; not part of test.
# -O2: g++ 12 at -O3 reports a false -Wrestrict in std::string's operator+ (GCC bug 105329).
BENCH_DIR ?= build-bench
# BENCH_ROUNDS=5 takes more turns per program (every figure is the median of the turns);
# BENCH_BASELINE=path/to/camstream holds CPU per frame at 30 fps against that build in the same rounds.
bench:
	@tools/ensure-packages
	@tools/ensure-packages tools/bench-packages
	@cmake -S . -B $(BENCH_DIR) -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" >/dev/null
	@cmake --build $(BENCH_DIR) -j $(JOBS) --target camstream_bench camstream_micro_bench
	@bench/run-bench $(BENCH_DIR)

clean:
	rm -rf $(BUILD_DIR)

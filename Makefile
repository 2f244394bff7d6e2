# The two commands people need: `make demo` and `make test`.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps configure build test demo clean package check soak

all: build

deps:
	@tools/ensure-packages

configure: deps
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

demo: build
	@tools/demo $(BUILD_DIR)

# The Debian package: $(BUILD_DIR)/camstream_VERSION_amd64.deb.
package: build
	@cd $(BUILD_DIR) && cpack

# Sanitizer builds and their tests (the load and fault suite too), bounded fuzz runs; CI runs it.
check: build
	@tools/check $(BUILD_DIR)

# The long run: 30 minutes at 30 fps with viewers coming and going; SOAK_SECONDS shortens it.
SOAK_SECONDS ?= 1800
soak: build
	@$(BUILD_DIR)/tests/load/camstream_soak $(SOAK_SECONDS)

clean:
	rm -rf $(BUILD_DIR)

# Front door for newcomers: `make run` starts pxwall on the emulated wall,
# `make test` builds and runs every test. Both install missing Debian build
# dependencies first (as root; otherwise they name them and stop).
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: run test build deps clean

run: build
	@tools/run-pxwall.sh $(BUILD)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

deps:
	@tools/install-deps.sh

clean:
	rm -rf $(BUILD)

# Front door for newcomers: `make run` starts pxwall on the emulated wall,
# `make test` builds and runs every test, `make install` installs the
# library, pxwall and its service under PREFIX (in DESTDIR, if given), `make
# deb` packs them for Debian. All install missing Debian build dependencies
# first (as root; otherwise they name them and stop).
BUILD ?= build
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local

CONFIGURE = cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
COMPILE = cmake --build $(BUILD) -j $(JOBS)

.PHONY: run test build install deb deps clean

# The build's output goes to $(BUILD)/build.log and is shown only when the
# build fails.
run: deps
	@mkdir -p $(BUILD)
	@echo "Building in $(BUILD)/ (the first build takes a few minutes) ..."
	@{ $(CONFIGURE) && $(COMPILE); } >$(BUILD)/build.log 2>&1 || { \
	  cat $(BUILD)/build.log; \
	  echo "make run: the build failed; its output is above and in $(BUILD)/build.log" >&2; \
	  exit 1; }
	@tools/run-pxwall.sh $(BUILD)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

build: deps
	$(CONFIGURE)
	$(COMPILE)

install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix $(PREFIX)

deb: build
	cd $(BUILD) && cpack -G DEB

deps:
	@tools/install-deps.sh

clean:
	rm -rf $(BUILD)

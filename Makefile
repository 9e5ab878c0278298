# Front door for newcomers: `make run` builds pxwall alone and starts it on
# the emulated wall, `make test` builds everything and runs every test, `make
# install` installs the library, pxwall and its service under PREFIX (in
# DESTDIR, if given), `make deb` packs them for Debian. Each installs the
# Debian build dependencies it misses first (as root; otherwise it names them
# and stops): `make run` only those of pxwall itself.
BUILD ?= build
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local

CONFIGURE = cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
COMPILE = cmake --build $(BUILD) -j $(JOBS)
# A first `make run` or `make deb` configures without the tests and
# benchmarks, whose packages it does not install; `make test`, `make build`
# and `make install` turn them on.
RUN_CONFIGURE = $(CONFIGURE) $(if $(wildcard $(BUILD)/CMakeCache.txt),,-DPXWALL_TESTS=OFF \
  -DPXWALL_BENCHMARKS=OFF) $(CMAKE_FLAGS)
FULL_CONFIGURE = $(CONFIGURE) -DPXWALL_TESTS=ON -DPXWALL_BENCHMARKS=ON $(CMAKE_FLAGS)

.PHONY: run test build install deb deps clean

# The build's output goes to $(BUILD)/build.log and is shown only when the
# build fails.
run:
	@scripts/install-deps.sh run
	@mkdir -p $(BUILD)
	@echo "Building pxwall in $(BUILD)/ (the first build takes a minute or so) ..."
	@{ $(RUN_CONFIGURE) && $(COMPILE) --target pxwall; } >$(BUILD)/build.log 2>&1 || { \
	  cat $(BUILD)/build.log; \
	  echo "make run: the build failed; its output is above and in $(BUILD)/build.log" >&2; \
	  exit 1; }
	@scripts/run-pxwall.sh $(BUILD)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

build: deps
	$(FULL_CONFIGURE)
	$(COMPILE)

# Installed on this machine as root, the shared libraries are made known to
# the dynamic loader (its cache), as the packages' trigger does.
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix $(PREFIX)
	@if [ -z "$(DESTDIR)" ] && [ "$$(id -u)" = 0 ]; then ldconfig; fi

# Packs what a build without tests makes, with pxwall's build dependencies and
# the packing tools alone.
deb:
	@scripts/install-deps.sh deb
	$(RUN_CONFIGURE)
	$(COMPILE)
	cd $(BUILD) && cpack -G DEB

deps:
	@scripts/install-deps.sh

clean:
	rm -rf $(BUILD)

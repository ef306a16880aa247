# Entry points for newcomers and CI; the build itself is CMake + Ninja.
BUILD ?= build
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local

.PHONY: deps configure build test demo install package clean

deps:
	@scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_ARGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

demo: build
	@scripts/demo.sh $(BUILD)

# DESTDIR, when set, is honoured: make install PREFIX=/usr DESTDIR=/tmp/stage
install: build
	@cmake --install $(BUILD) --prefix $(PREFIX)

# ferry_<version>_<arch>.deb in $(BUILD)/
package: build
	@cd $(BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD) build-asan

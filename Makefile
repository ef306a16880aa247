# Entry points for newcomers and CI; the build itself is CMake + Ninja.
BUILD ?= build
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local

.PHONY: deps configure build test demo install package bench clean fuzz tsan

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

# Fuzz targets under ASan and UBSan (clang-14), each run for FUZZ_SECONDS.
FUZZ_SECONDS ?= 30
FUZZ_BUILD ?= build-asan
fuzz: deps
	@CC=clang-14 CXX=clang++-14 cmake -S . -B $(FUZZ_BUILD) -G Ninja -DFERRY_SANITIZE=ON \
	  -DFERRY_FUZZ=ON -DFERRY_BENCHMARKS=OFF -DCMAKE_BUILD_TYPE=Debug >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS)
	@scripts/fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

# The threaded tests under ThreadSanitizer (clang-14).
TSAN_BUILD ?= build-tsan
TSAN_LABELS ?= zbcommon_tests|ferryd_tests|standins_tests|fuzz
TSAN_TARGETS ?= zbcommon_tests ferryd_tests standins_tests fuzz_seeds fuzz_packet_parse_replay \
  fuzz_confs_replay fuzz_listfile_replay fuzz_router_replay fuzz_agent_socket_replay
tsan: deps
	@CC=clang-14 CXX=clang++-14 cmake -S . -B $(TSAN_BUILD) -G Ninja -DFERRY_TSAN=ON \
	  -DFERRY_BENCHMARKS=OFF >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(TSAN_TARGETS)
	@TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/support/tsan.supp" \
	  ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS) -L '$(TSAN_LABELS)'

# Release build of its own (-O2, assertions off); prints one table of the agent
# against baselines measured in the same run. BENCH_QUICK=1: a smoke run.
BENCH_BUILD ?= build-bench
bench: deps
	@cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
		-DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DFERRY_BENCHMARKS=ON >/dev/null
	@cmake --build $(BENCH_BUILD) -j $(JOBS) --target ferry_bench
	@$(BENCH_BUILD)/bench/ferry_bench $(if $(filter 1,$(BENCH_QUICK)),--quick)

clean:
	rm -rf $(BUILD) build-asan build-tsan $(BENCH_BUILD)

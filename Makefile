# The two entry points: `make run` and `make test`; `make test-asan` runs
# the suite again under AddressSanitizer and UndefinedBehaviorSanitizer.
# The benchmarks (CTest label "benchmark") print figures rather than test
# anything: `make bench` runs them, the suites leave them out.
BUILD ?= build
ASAN_BUILD ?= build-asan
JOBS ?= $(shell nproc)
# Most cases wait (on the firmware's real time, sockets, other processes)
# far more than they compute: the suite runs several to a core.
TEST_JOBS ?= $(shell echo $$(( $$(nproc) * 4 )))

.PHONY: all setup configure build build-run run test test-asan test-tsan bench clean

# What `make run` needs: the firmware, the board launcher and its client,
# and the assets a fresh board's eMMC gets.
RUN_TARGETS = orlume_firmware orlume_board orlume_board_ctl orlume_assets

all: build

setup:
	@scripts/setup.sh

# Only a folder not configured yet: ninja runs cmake again by itself when a
# CMake file changed.
configure: setup
	@if [ ! -f $(BUILD)/build.ninja ]; then cmake -S . -B $(BUILD) -G Ninja; fi

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

build-run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target $(RUN_TARGETS)

run: build-run
	@scripts/run.sh $(BUILD)

test: build
	@ctest --test-dir $(BUILD) -j $(TEST_JOBS) --output-on-failure -LE benchmark

bench: build
	@ctest --test-dir $(BUILD) -L benchmark --verbose

test-asan: setup
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DORLUME_SANITIZE=address,undefined
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	@ctest --test-dir $(ASAN_BUILD) -j $(TEST_JOBS) --output-on-failure -LE benchmark

# The whole suite under ThreadSanitizer, in its own build folder. One case
# to a core: instrumented, the cases compute far more than they wait, and
# the firmware's real-time limits are the plain build's.
test-tsan: setup
	@cmake -S . -B build-tsan -G Ninja -DORLUME_SANITIZE=thread
	@cmake --build build-tsan -j $(JOBS)
	@ctest --test-dir build-tsan -j $(JOBS) --output-on-failure -LE benchmark
	@echo "ThreadSanitizer suppressions in force (tests/tsan.supp):"
	@if grep -q -v -e '^#' -e '^[[:space:]]*$$' tests/tsan.supp; then \
	  grep -v -e '^#' -e '^[[:space:]]*$$' tests/tsan.supp | sed 's/^/  /'; else echo "  none"; fi

clean:
	@rm -rf $(BUILD) $(ASAN_BUILD) build-tsan

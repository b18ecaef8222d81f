# The two entry points: `make run` and `make test`; `make test-asan` runs
# the suite again under AddressSanitizer and UndefinedBehaviorSanitizer
# (benchmarks left out: their figures mean nothing there).
BUILD ?= build
ASAN_BUILD ?= build-asan
JOBS ?= $(shell nproc)

.PHONY: all setup configure build build-run run test test-asan test-tsan clean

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
	@ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure

test-asan: setup
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DORLUME_SANITIZE=address,undefined
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	@ctest --test-dir $(ASAN_BUILD) -j $(JOBS) --output-on-failure -LE benchmark

# The whole suite under ThreadSanitizer, in its own build folder.
test-tsan: setup
	@cmake -S . -B build-tsan -G Ninja -DORLUME_SANITIZE=thread
	@cmake --build build-tsan -j $(JOBS)
	@ctest --test-dir build-tsan -j $(JOBS) --output-on-failure
	@echo "ThreadSanitizer suppressions in force (tests/tsan.supp):"
	@if grep -q -v -e '^#' -e '^[[:space:]]*$$' tests/tsan.supp; then \
	  grep -v -e '^#' -e '^[[:space:]]*$$' tests/tsan.supp | sed 's/^/  /'; else echo "  none"; fi

clean:
	@rm -rf $(BUILD) $(ASAN_BUILD) build-tsan

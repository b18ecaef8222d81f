# The two entry points: `make run` and `make test`; `make test-asan` runs
# the suite again under AddressSanitizer and UndefinedBehaviorSanitizer.
BUILD ?= build
ASAN_BUILD ?= build-asan
JOBS ?= $(shell nproc)

.PHONY: all setup configure build run test test-asan test-tsan clean

all: build

setup:
	@scripts/setup.sh

configure: setup
	@cmake -S . -B $(BUILD) -G Ninja

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@scripts/run.sh $(BUILD)

test: build
	@ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure

test-asan: setup
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DORLUME_SANITIZE=address,undefined
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	@ctest --test-dir $(ASAN_BUILD) -j $(JOBS) --output-on-failure

# The whole suite under ThreadSanitizer, in its own build folder.
test-tsan: setup
	@cmake -S . -B build-tsan -G Ninja -DORLUME_SANITIZE=thread
	@cmake --build build-tsan -j $(JOBS)
	@ctest --test-dir build-tsan -j $(JOBS) --output-on-failure

clean:
	@rm -rf $(BUILD) $(ASAN_BUILD)

# Entry points. Each one installs what is missing, configures and builds.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=Release

.PHONY: deps configure build test test-checked demo bench mathcheck package install clean sanitize sanitize-address sanitize-thread fuzz

deps:
	./scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The suite against the checking module, in a tree of its own: the module
# holds every record to its job's rules before each batch and raises on a
# broken one (JK_CHECKED, module/runtime/preconditions.h), so every record
# the suite, the host operators and the model runner build is checked.
CHECKED_BUILD ?= build-checked
test-checked: deps
	cmake -S . -B $(CHECKED_BUILD) $(CMAKE_FLAGS) -DJK_CHECKED=ON
	cmake --build $(CHECKED_BUILD) -j $(JOBS)
	cd $(CHECKED_BUILD) && ctest --output-on-failure -j $(JOBS)

# The registry with what this build exports, and a few samples; the ONNX node
# test cases over the whole folder (failures and differences from the expected
# outcomes case by case, then the table of cases per op); the benchmark
# summary, every ratio against its anchor: the families `make bench` measured
# are read from bench-report/, the others measured briefly now
# (scripts/demo-bench; DEMO_BENCH=quick measures all now, DEMO_BENCH=off skips).
demo: build
	$(BUILD)/tools/jobkernels demo
	@echo
	$(BUILD)/tools/jobkernels conformance --quiet
	@echo
	./scripts/demo-bench $(BUILD)

bench: build
	JOBS=$(JOBS) ./scripts/run-bench $(BUILD)

mathcheck: build
	$(BUILD)/tools/jobkernels mathcheck

# The Debian package of the installed tree, in $(BUILD)/.
package: build
	cd $(BUILD) && cpack -G DEB

# Installs into PREFIX (default /usr/local).
PREFIX ?= /usr/local
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

# Sanitizer builds of the host, tools, tests and kernels (the module takes
# the trapping undefined-behaviour checks only), each in a folder of its own,
# built with clang so that the fuzz targets come along (libFuzzer), and the
# whole suite run in each: AddressSanitizer + UndefinedBehaviorSanitizer,
# then ThreadSanitizer. Any report fails its test.
SANITIZE_CC ?= clang
SANITIZE_CXX ?= clang++
SANITIZE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan

sanitize: sanitize-address sanitize-thread

sanitize-address: deps
	CC=$(SANITIZE_CC) CXX=$(SANITIZE_CXX) cmake -S . -B $(ASAN_BUILD) $(SANITIZE_FLAGS) -DJK_SANITIZE=address
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS)

sanitize-thread: deps
	CC=$(SANITIZE_CC) CXX=$(SANITIZE_CXX) cmake -S . -B $(TSAN_BUILD) $(SANITIZE_FLAGS) -DJK_SANITIZE=thread
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	cd $(TSAN_BUILD) && ctest --output-on-failure -j $(JOBS)

# Long fuzz runs on the ASan + UBSan build: FUZZ_RUNS inputs per target, at
# low priority on at most FUZZ_JOBS cores, findings and logs in fuzz-out/.
FUZZ_RUNS ?= 1000000
FUZZ_JOBS ?= 2
fuzz: sanitize-address
	FUZZ_RUNS=$(FUZZ_RUNS) FUZZ_JOBS=$(FUZZ_JOBS) ./scripts/run-fuzz $(ASAN_BUILD) fuzz-out

clean:
	rm -rf $(BUILD) $(CHECKED_BUILD) $(ASAN_BUILD) $(TSAN_BUILD)

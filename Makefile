# Entry points. Each one installs what is missing, configures and builds.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=Release

.PHONY: deps configure build test demo bench mathcheck package install clean

deps:
	./scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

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

clean:
	rm -rf $(BUILD)

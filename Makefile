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

# The registry, then the ONNX node test cases: failures and differences from
# the expected outcomes case by case, and the table of cases per op.
demo: build
	$(BUILD)/tools/jobkernels demo
	@echo
	$(BUILD)/tools/jobkernels conformance --quiet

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

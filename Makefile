# The first target, `make` alone, builds. Entry points: `make run` starts the
# broker, `make test` runs every test. No target installs system packages except
# `make deps`, which nothing depends on: scripts/run.sh and scripts/test.sh (and
# CI through them) run scripts/install-deps.sh first.
JOBS ?= $(shell nproc)
BUILD ?= build/release
BUILD_TYPE ?= RelWithDebInfo
CMAKE_ARGS ?=

.PHONY: build deps run test asan tsan fuzz bench clean format

build:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS)

deps:
	@bash scripts/install-deps.sh

# The broker target alone, in the tree `make test` uses, so a later `make test`
# builds only what is left.
run:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS) --target halvik
	$(BUILD)/src/halvik

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

asan:
	$(MAKE) test BUILD=build/asan BUILD_TYPE=Debug CMAKE_ARGS="-DHALVIK_SANITIZE=address,undefined"

tsan:
	$(MAKE) test BUILD=build/tsan BUILD_TYPE=Debug CMAKE_ARGS="-DHALVIK_SANITIZE=thread"

fuzz:
	cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ -DHALVIK_FUZZ=ON
	cmake --build build/fuzz -j $(JOBS) --target fuzz_targets

# The benchmarks, the load generator and the broker they measure, in their own
# Release tree (bench/compare.sh uses the same one).
bench:
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_ARGS)
	cmake --build build/bench -j $(JOBS) --target benchmarks halvik

format:
	find src tests bench -name '*.h' -o -name '*.cpp' | xargs clang-format -i

clean:
	rm -rf build

# The entry points of the README: `make run`, `make desktop` and `make test`.
SHELL := /bin/bash
RELEASE_DIR := build/release
TEST_DIR := build/asan
FUZZ_DIR := build/fuzz
TARGET ?= $(HOME)/Tidewell

.PHONY: deps build run desktop test clean

deps:
	@bash scripts/install-deps

build: deps
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build $(RELEASE_DIR) --target quaybox

run: build
	mkdir -p "$(TARGET)"
	pc/bin/quaybox --target-dir "$(TARGET)"

# Builds the engine and the desktop app and opens the app's window (on the
# current display; `xvfb-run -a make desktop` runs it on a virtual one).
desktop: build
	cmake --build $(RELEASE_DIR) --target Pipwren
	$(RELEASE_DIR)/desktop/Pipwren

test: deps
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTW_SANITIZE=ON
	cmake --build $(TEST_DIR)
	ctest --test-dir $(TEST_DIR) --output-on-failure --no-tests=error -j2
	cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTW_FUZZ=ON \
	  -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19
	cmake --build $(FUZZ_DIR)
	ctest --test-dir $(FUZZ_DIR) --output-on-failure -j2

clean:
	rm -rf build pc/bin

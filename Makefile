# The entry points of the README: `make run`, `make desktop`, `make test`,
# `make package` and `make package-check`.
SHELL := /bin/bash
RELEASE_DIR := build/release
TEST_DIR := build/asan
FUZZ_DIR := build/fuzz
PACKAGE_DIR := build/package
TARGET ?= $(HOME)/Tidewell

.PHONY: deps build run desktop test package package-check clean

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
	bash scripts/check-names

# The Debian package of both programs, from the release build installed
# under /usr. It lands in build/package.
package: deps
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr
	cmake --build $(RELEASE_DIR) --target quaybox Pipwren tw_package_data
	rm -rf $(PACKAGE_DIR)
	cd $(RELEASE_DIR) && cpack -G DEB -B "$(CURDIR)/$(PACKAGE_DIR)"
	rm -rf $(PACKAGE_DIR)/_CPack_Packages

# Validates the package and installs it into a clean Debian 12 root.
package-check: package
	bash scripts/check-package $(PACKAGE_DIR)/*.deb

clean:
	rm -rf build pc/bin

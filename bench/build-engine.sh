# Sourced by the benchmark scripts from the project's top folder: installs
# what is missing, builds a Release engine in BUILD_DIR (default build/bench)
# and leaves a copy of it in $BUILD_DIR/bench-bin/quaybox, since Release
# builds put the engine in pc/bin, which other builds share.
bash scripts/install-deps
BUILD_DIR=${BUILD_DIR:-build/bench}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD_DIR" --target quaybox -j1
mkdir -p "$BUILD_DIR/bench-bin"
cp pc/bin/quaybox "$BUILD_DIR/bench-bin/quaybox"

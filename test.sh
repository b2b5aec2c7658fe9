#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: first the normal build
# (core and window tests), then the core tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer. In between it compiles a Release build (what a
# packager makes) and tests the Debian package made from it. Warnings are errors
# in the other two builds.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh

jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVIK_WERROR=ON >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs" --timeout 600

# A Release build of every target with Debian's hardening flags, as a packager
# builds it (compiled only: the tests above and below cover the code; warnings are
# shown, not fatal, since the distribution's flags are not ours); its programs
# become the Debian package, which is lintian-checked, installed with apt-get,
# started under Xvfb and purged again, leaving nothing.
TALVIK_BUILD_ALL=1 JOBS="$jobs" ./scripts/test-deb.sh build-release

# A short run of every coverage-guided fuzz target (clang's libFuzzer with ASan
# and UBSan, build-fuzz/); the normal builds replay their seeds and findings as
# the tests fuzz_replay_*.
./scripts/fuzz.sh 6

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTALVIK_SANITIZE=ON -DTALVIK_WITH_QT=OFF \
  -DTALVIK_WERROR=ON >/dev/null
cmake --build build-asan -j"$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build-asan --output-on-failure -j"$jobs" --timeout 900

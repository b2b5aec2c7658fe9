#!/usr/bin/env bash
# Builds the Debian package talvik_<version>_<arch>.deb in build-deb/ with
# Debian's hardening flags; its dependencies are computed by dpkg-shlibdeps.
# Prints the package's path as its last line.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build-deb}
# All of Debian's hardening, immediate binding (bindnow) included.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
# Given on every configure, so a changed flag reaches an existing build folder too.
cxxflags="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)
# TALVIK_BUILD_ALL=1 (the test script) compiles every target of the Release build,
# tests and tools too; otherwise only the programs. Warnings are shown, not fatal:
# this is what a packager builds, with the distribution's flags (fortified
# functions warn about ignored results in the test fixtures, for example).
extra=()
targets=(--target talvclient talvpoll)
if [[ ${TALVIK_BUILD_ALL:-0} == 1 ]]; then
  targets=()
fi
cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DTALVIK_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" "${extra[@]}" >/dev/null
cmake --build "$out" -j"${JOBS:-2}" "${targets[@]}"
(cd "$out" && cpack -G DEB >/dev/null)
ls "$PWD/$out"/talvik_*.deb

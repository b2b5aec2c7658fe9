#!/usr/bin/env bash
# Builds the Debian package talvik_<version>_<arch>.deb in build-deb/ with
# Debian's hardening flags; its dependencies are computed by dpkg-shlibdeps.
# Prints the package's path as its last line.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build-deb}
export CPPFLAGS CXXFLAGS LDFLAGS
CPPFLAGS=$(dpkg-buildflags --get CPPFLAGS)
CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $CPPFLAGS"
LDFLAGS=$(dpkg-buildflags --get LDFLAGS)
cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DTALVIK_BENCH=OFF >/dev/null
cmake --build "$out" -j"${JOBS:-2}" --target talvclient
(cd "$out" && cpack -G DEB >/dev/null)
ls "$PWD/$out"/talvik_*.deb

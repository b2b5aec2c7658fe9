#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need.
# Only missing packages are installed, so a second run costs a few dpkg queries.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config clang-format
  libgtest-dev libgmock-dev
  qt6-base-dev qt6-base-dev-tools libgl-dev
  # running the windows headless in tests, screenshots (driven by xdotool, taken
  # and checked with ImageMagick)
  xvfb xauth xdotool imagemagick
  # real peers and reference tools used by tests and benchmarks
  python3 python3-pyftpdlib python3-openssl vsftpd python3-aiosmtpd curl lftp openssl libssl-dev
  # the HTTP server's real clients and load generator; clang's libFuzzer for its fuzz target
  chromium chromium-driver wrk clang libclang-rt-dev
  # SOCKS proxies for the socket and FTP tests (started by the tests on free ports)
  microsocks dante-server openssh-server openssh-client
  # installing and packaging: the Debian package, its checks, the install test's window lookup
  dpkg-dev desktop-file-utils appstream lintian x11-utils
  # the start-up benchmark: FileZilla as the peer, Xlib to see windows mapped
  filezilla libx11-dev
  # service and protocol names ("ftp" -> 21) for the socket tests
  netbase
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

#!/usr/bin/env bash
# Builds the Debian package, checks it with lintian, installs it with apt-get,
# starts the installed program under Xvfb, purges the package and checks that
# none of its files is left. Packages that apt-get pulled in for it go too, so
# the machine ends as it began. Needs root (or sudo).
# Usage: scripts/test-deb.sh [BUILD_DIR]     (default build-deb)
set -euo pipefail
cd "$(dirname "$0")/.."
sudo=""
[[ $(id -u) -eq 0 ]] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
fail() { echo "FAIL: $*"; exit 1; }

if dpkg-query -W -f='${Status}' talvik 2>/dev/null | grep -q "install ok"; then
  fail "talvik is installed already; this test would remove it"
fi
# The build's output is shown when it fails (a command substitution would hide it).
build_log=$(mktemp)
if ! ./scripts/build-deb.sh "${1:-build-deb}" >"$build_log" 2>&1; then
  cat "$build_log"
  rm -f "$build_log"
  fail "package build"
fi
deb=$(tail -n 1 "$build_log")
rm -f "$build_log"
[[ -f "$deb" ]] || fail "no package built"
echo "package: $deb"
dpkg-deb -f "$deb" Depends
# Errors and warnings fail; informational tags are shown only.
lintian --fail-on error,warning "$deb" || fail "lintian"

tmp=$(mktemp -d)
# What apt-get will pull in besides the package itself; only these go again at
# the end (other packages installed meanwhile on the machine are left alone).
mapfile -t pulled < <(apt-get install -s "$deb" 2>/dev/null | awk '/^Inst /{print $2}' | grep -vx talvik || true)
purged=0
cleanup() {
  if ((!purged)); then $sudo apt-get purge -y -qq talvik >/dev/null 2>&1 || true; fi
  if ((${#pulled[@]})); then $sudo apt-get purge -y -qq "${pulled[@]}" >/dev/null 2>&1 || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
((${#pulled[@]} == 0)) || echo "pulled in for the package (purged at the end): ${pulled[*]}"

$sudo apt-get install -y -qq "$deb" >/dev/null || fail "apt-get install"
files="$tmp/files"
dpkg-query -L talvik >"$files"
[[ -x /usr/bin/talvclient ]] || fail "/usr/bin/talvclient missing"
[[ "$(LC_ALL=C /usr/bin/talvclient --version)" == "Talvik FTP Client 0.9 [BETA 3]" ]] || fail "--version"
./scripts/test-installed-run.sh /usr/bin/talvclient || fail "installed program under Xvfb"

$sudo apt-get purge -y -qq talvik >/dev/null || fail "apt-get purge"
purged=1
dpkg-query -W talvik >/dev/null 2>&1 && fail "talvik still known to dpkg"
left=0
while IFS= read -r f; do
  # Shared folders (/usr/share/icons/...) stay; the package's own files must go.
  if [[ -e "$f" && ! -d "$f" ]]; then
    echo "left behind: $f"
    left=1
  fi
done <"$files"
for d in /usr/share/talvik /usr/share/doc/talvik; do
  [[ -e "$d" ]] && { echo "left behind: $d"; left=1; }
done
((left == 0)) || fail "files left after purge"
echo "OK: lintian clean, installed with apt-get, started under Xvfb, purged without a trace"

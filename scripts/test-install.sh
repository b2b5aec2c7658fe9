#!/usr/bin/env bash
# Installs a build folder into a temporary DESTDIR and checks the result:
# every file in place, the menu entry and metainfo valid, --help and --version
# in both languages without a display, and the installed program started under
# Xvfb showing its main window with info.txt and its pictures found.
# Usage: scripts/test-install.sh BUILD_DIR      (talvclient built there)
set -euo pipefail
build=$(cd "${1:?build folder}" && pwd)
for tool in desktop-file-validate appstreamcli; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool missing (scripts/install-deps.sh)"; exit 1; }
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

DESTDIR="$tmp/root" cmake --install "$build" --prefix /usr >/dev/null
root="$tmp/root/usr"
id=de.talvik.talvclient
for f in bin/talvclient share/talvik/info.txt share/talvik/web/index.html share/talvik/pictures/talvik.svg \
  share/talvik/pictures/talvik-48.png share/applications/$id.desktop share/metainfo/$id.metainfo.xml \
  share/icons/hicolor/scalable/apps/$id.svg share/man/man1/talvclient.1.gz share/doc/talvik/copyright \
  bin/talvpoll share/man/man1/talvpoll.1.gz; do
  [[ -f "$root/$f" ]] || fail "not installed: $f"
done
for size in 16 24 32 48 64 128 256; do
  png="$root/share/icons/hicolor/${size}x${size}/apps/$id.png"
  [[ -f "$png" ]] || fail "icon $size missing"
  # PNG header: width and height are the big-endian words at bytes 16 and 20.
  read -r w h < <(od -An -tu1 -j16 -N8 "$png" | awk '{print $3*256+$4, $7*256+$8}')
  [[ "$w" == "$size" && "$h" == "$size" ]] || fail "icon $size is ${w}x${h}"
done
desktop-file-validate "$root/share/applications/$id.desktop" || fail "desktop file"
appstreamcli validate --no-net --pedantic "$root/share/metainfo/$id.metainfo.xml" || fail "metainfo"
# The man page renders without warnings.
for page in talvclient talvpoll; do
  warn=$(zcat "$root/share/man/man1/$page.1.gz" | LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l - 2>&1 >/dev/null)
  [[ -z "$warn" ]] || fail "man page $page: $warn"
done

# Terminal options: no display, language by the locale.
bin="$root/bin/talvclient"
out=$(env -u DISPLAY -u WAYLAND_DISPLAY LC_ALL= LANG=de_DE.UTF-8 "$bin" --help) || fail "--help (de) exit $?"
grep -q "^Aufruf: talvclient" <<<"$out" || fail "German help: $out"
out=$(env -u DISPLAY -u WAYLAND_DISPLAY LC_ALL=C.UTF-8 "$bin" --help) || fail "--help (en) exit $?"
grep -q "^Usage: talvclient" <<<"$out" || fail "English help: $out"
out=$(env -u DISPLAY LC_ALL=C "$bin" --version) || fail "--version exit $?"
[[ "$out" == "Talvik FTP Client 0.9 [BETA 3]" ]] || fail "version: $out"

# The installed program under Xvfb.
"$(dirname "$0")/test-installed-run.sh" "$bin" || fail "installed program under Xvfb"
echo "OK: installed files, validators, terminal options, main window under Xvfb"

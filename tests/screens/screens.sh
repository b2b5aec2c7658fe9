#!/usr/bin/env bash
# Screenshots of the real program as test artifacts. Starts talvclient under a
# private Xvfb with a home folder of its own, against a local pyftpdlib whose
# data connections are slowed down, and drives it with xdotool like a person:
# fills in the main window, connects, and starts a download of a file of some
# MiB in the transfer window. Writes OUT/main.png (the main window after the
# login), OUT/transfer.png (the transfer window with the local folder shown)
# and OUT/transfer-progress.png (the download under way) and checks each one.
# Every process it starts is ended at the end, also on failure.
# Usage: tests/screens/screens.sh PATH/TO/talvclient OUT_DIR
set -euo pipefail
bin=$(realpath "${1:?program}")
out=$(realpath -m "${2:?output folder}")
here=$(cd "$(dirname "$0")" && pwd)
python=/usr/bin/python3

fail() {
  echo "FAIL: $*" >&2
  # What the screen showed, to see why.
  if [[ -n "${DISPLAY:-}" && -n "${out:-}" ]]; then import -window root "$out/failure.png" 2>/dev/null || true; fi
  exit 1
}
for tool in Xvfb xdotool import identify convert xwininfo; do
  command -v "$tool" >/dev/null || fail "$tool missing (scripts/install-deps.sh)"
done
"$python" -c 'import pyftpdlib' 2>/dev/null || fail "python3-pyftpdlib missing (scripts/install-deps.sh)"
[[ -x "$bin" ]] || fail "no program at $bin"

tmp=$(mktemp -d)
pids=()
cleanup() {
  local p i
  cd /
  # The program first, then the server, the display last.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    p=${pids[i]}
    kill -TERM "$p" 2>/dev/null || true
    for _ in $(seq 1 50); do
      # Gone, or ended and waiting to be collected.
      [[ "$(awk '{print $3}' "/proc/$p/stat" 2>/dev/null)" =~ ^(Z|)$ ]] && break
      sleep 0.1
    done
    kill -KILL "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  rm -rf "$tmp"
}
trap cleanup EXIT

mkdir -p "$out"
rm -f "$out"/*.png
unset DISPLAY

# --- the display: Xvfb picks a free display number and tells it on a descriptor.
exec {dfd}>"$tmp/display"
Xvfb -displayfd "$dfd" -screen 0 1600x1000x24 -nolisten tcp -nolisten unix >"$tmp/xvfb.log" 2>&1 &
pids+=($!)
exec {dfd}>&-
for _ in $(seq 1 100); do [[ -s "$tmp/display" ]] && break; sleep 0.1; done
[[ -s "$tmp/display" ]] || fail "Xvfb did not start: $(cat "$tmp/xvfb.log")"
export DISPLAY=":$(head -n1 "$tmp/display")"
unset WAYLAND_DISPLAY

# --- the FTP server: a folder, a file of 6 MiB, a few small ones.
root="$tmp/server"
mkdir -p "$root/archiv" "$root/bilder"
head -c $((6 * 1024 * 1024)) /dev/urandom >"$root/daten.bin"
printf 'Hallo vom Server\r\n' >"$root/liesmich.txt"
head -c 20000 /dev/urandom >"$root/bericht.pdf"
head -c 3000 /dev/urandom >"$root/archiv/alt.zip"
user=screens
head -c 18 /dev/urandom | base64 | tr -d '/+=' >"$tmp/pass"
rate=$((384 * 1024))
"$python" "$here/throttled_ftpd.py" "$root" "$user" "$tmp/pass" "$tmp/port" "$rate" >"$tmp/ftpd.log" 2>&1 &
ftpd=$!
pids+=("$ftpd")
for _ in $(seq 1 100); do [[ -s "$tmp/port" ]] && break; kill -0 "$ftpd" 2>/dev/null || break; sleep 0.1; done
[[ -s "$tmp/port" ]] || fail "pyftpdlib did not start: $(cat "$tmp/ftpd.log")"
port=$(cat "$tmp/port")

# --- the program, with a home folder of its own and a local folder to show.
home="$tmp/home"
local="$home/Dokumente"
mkdir -p "$home/run" "$local/Projekte" "$local/Fotos"
chmod 700 "$home/run"
printf 'Notizen\n' >"$local/notizen.txt"
head -c 150000 /dev/urandom >"$local/sicherung.zip"
head -c 2048 /dev/urandom >"$local/einstellungen.ini"
cd "$home"
env HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
  XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home/run" QT_QPA_PLATFORM=xcb LC_ALL=C.UTF-8 \
  "$bin" >"$tmp/client.out" 2>"$tmp/client.err" &
client=$!
pids+=("$client")

# Waits until a visible window whose name matches the pattern exists; prints its id.
wait_window() {
  local pattern=$1 what=$2 id=""
  for _ in $(seq 1 300); do
    id=$(xdotool search --onlyvisible --name "$pattern" 2>/dev/null | head -n1 || true)
    [[ -n "$id" ]] && break
    kill -0 "$client" 2>/dev/null || fail "talvclient ended; stderr: $(cat "$tmp/client.err")"
    sleep 0.1
  done
  [[ -n "$id" ]] || fail "no $what; windows: $(xwininfo -root -tree | grep -v 'has no name')"
  echo "$id"
}
# Gives a window the keyboard (there is no window manager to do it).
focus() {
  xdotool windowraise "$1"
  xdotool windowfocus --sync "$1"
  sleep 0.3
}
type_text() {
  xdotool type --delay 15 "$1"
}
key() {
  xdotool key --delay 40 "$@"
  sleep 0.1
}
# Checks a screenshot: made, of the expected size, and not blank (many colours).
check_png() {
  local png=$1 w=$2 h=$3 size colours
  [[ -s "$png" ]] || fail "no screenshot $png"
  size=$(identify -format '%wx%h' "$png")
  [[ "$size" == "${w}x${h}" ]] || fail "$png is $size, expected ${w}x${h}"
  colours=$(identify -format '%k' "$png")
  ((colours > 50)) || fail "$png looks blank ($colours colours)"
}
geometry() {
  xdotool getwindowgeometry --shell "$1" | sed -n 's/^\(WIDTH\|HEIGHT\)=//p' | paste -sd' '
}

# The splash window (397 x 169) stays on top until it is clicked.
wait_window '^Talvik FTP Client$' "window" >/dev/null
splash=""
for _ in $(seq 1 100); do
  for id in $(xdotool search --onlyvisible --name '^Talvik FTP Client$' 2>/dev/null); do
    read -r w h < <(geometry "$id")
    [[ "$w" == 397 && "$h" == 169 ]] && splash=$id
  done
  [[ -n "$splash" ]] && break
  sleep 0.1
done
[[ -n "$splash" ]] || fail "no splash window"
xdotool mousemove --window "$splash" 200 80 click 1
for _ in $(seq 1 50); do
  xdotool search --onlyvisible --name '^Talvik FTP Client$' 2>/dev/null | grep -qx "$splash" || break
  sleep 0.1
done
main=""
for id in $(xdotool search --onlyvisible --name '^Talvik FTP Client$'); do
  read -r w h < <(geometry "$id")
  [[ "$w" == 455 ]] && main=$id
done
[[ -n "$main" ]] || fail "no main window 455 pixels wide"
read -r main_w main_h < <(geometry "$main")

# The main window from the keyboard, in its tab order: the profile's name, server,
# port, (proxy, TLS choice), user, password, local folder, server folder, the check
# boxes.
focus "$main"
type_text "Testserver"
key Tab; type_text "127.0.0.1"
key Tab ctrl+a; type_text "$port"
key Tab Tab Tab; type_text "$user"
key Tab; type_text "$(cat "$tmp/pass")"
key Tab ctrl+a; type_text "$local"
key Tab; type_text "/"
# Änderungen speichern, Direktes List, Kleinschreibung, Minimiert, Logdatei,
# Securemode: pyftpdlib speaks no secure mode, so that one is switched off.
key Tab Tab Tab Tab Tab Tab space
# On to "Neuen FTP Account anlegen", then "Verbinden".
key Tab Tab space

transfer=$(wait_window '^Derzeitiger Server :127\.0\.0\.1$' "transfer window")
# The listing arrives through the slowed data connection; give the grid time.
for _ in $(seq 1 100); do
  grep -q "226" "$tmp/ftpd.log" 2>/dev/null && break
  sleep 0.1
done
sleep 2
read -r tw th < <(geometry "$transfer")

focus "$main"
import -window "$main" "$out/main.png"
check_png "$out/main.png" "$main_w" "$main_h"

focus "$transfer"
import -window "$transfer" "$out/transfer.png"
check_png "$out/transfer.png" "$tw" "$th"

# The download: the grid gets the keyboard (a click below its rows), the first
# letters pick the file, and the download button follows the grid backwards in
# the tab order: server folder, the two local buttons, the transfer type, Download.
xdotool mousemove --window "$transfer" $((tw - 150)) $((th / 2)) click 1
sleep 0.3
type_text "daten"
sleep 0.3
key shift+Tab shift+Tab shift+Tab shift+Tab shift+Tab
key space
target="$local/daten.bin"
full=$((6 * 1024 * 1024))
for _ in $(seq 1 100); do
  [[ -f "$target" ]] && (($(stat -c %s "$target") > 256 * 1024)) && break
  sleep 0.1
done
[[ -f "$target" ]] || fail "the download did not start; stderr: $(cat "$tmp/client.err")"
sleep 2
before=$(stat -c %s "$target")
import -window "$transfer" "$out/transfer-progress.png"
after=$(stat -c %s "$target")
check_png "$out/transfer-progress.png" "$tw" "$th"
((before > 0 && after < full)) || fail "the screenshot was not taken during the download ($before..$after of $full)"

# The download ends whole.
for _ in $(seq 1 600); do
  (($(stat -c %s "$target") == full)) && break
  sleep 0.1
done
cmp -s "$target" "$root/daten.bin" || fail "the downloaded file differs from the server's"

kill -0 "$client" 2>/dev/null || fail "talvclient ended early; stderr: $(cat "$tmp/client.err")"
echo "OK: $out/main.png $out/transfer.png $out/transfer-progress.png"

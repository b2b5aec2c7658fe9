#!/usr/bin/env bash
# Starts an installed talvclient under Xvfb with a home folder of its own, waits
# for its main window, ends it with SIGTERM (which ends the run like "Beenden")
# and checks that it ended with 0 and found its assets (info.txt, pictures).
# Usage: scripts/test-installed-run.sh PATH/TO/talvclient
set -euo pipefail
bin=${1:?program}
command -v xvfb-run >/dev/null || { echo "FAIL: xvfb-run missing"; exit 1; }
command -v xwininfo >/dev/null || { echo "FAIL: xwininfo missing (x11-utils)"; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

mkdir -p "$tmp/home/run"
chmod 700 "$tmp/home/run"
cat >"$tmp/run.sh" <<'INNER'
#!/usr/bin/env bash
# Runs inside xvfb-run. The main window is the 455x527 one titled "Talvik FTP Client".
set -u
"$1" >"$2/out.txt" 2>"$2/err.txt" &
pid=$!
for _ in $(seq 1 600); do
  if xwininfo -root -tree 2>/dev/null | grep -q '"Talvik FTP Client".* 455x527'; then
    touch "$2/window"
    break
  fi
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
xwininfo -root -tree >"$2/windows.txt" 2>&1
kill -TERM "$pid" 2>/dev/null
wait "$pid"
echo $? >"$2/rc"
INNER
chmod +x "$tmp/run.sh"
env -u DISPLAY -u WAYLAND_DISPLAY HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/home/.config" \
  XDG_DATA_HOME="$tmp/home/.local/share" XDG_CACHE_HOME="$tmp/home/.cache" XDG_RUNTIME_DIR="$tmp/home/run" \
  QT_QPA_PLATFORM=xcb LC_ALL=C.UTF-8 timeout 120 xvfb-run -a "$tmp/run.sh" "$bin" "$tmp" || fail "xvfb-run"
[[ -f "$tmp/window" ]] || fail "no main window; stderr: $(cat "$tmp/err.txt"); windows: $(cat "$tmp/windows.txt")"
[[ "$(cat "$tmp/rc")" == 0 ]] || fail "program ended with $(cat "$tmp/rc"); stderr: $(cat "$tmp/err.txt")"
if grep -q "Programmdateien fehlen" "$tmp/err.txt"; then fail "$(cat "$tmp/err.txt")"; fi
echo "OK: $bin showed its main window under Xvfb and found its assets"

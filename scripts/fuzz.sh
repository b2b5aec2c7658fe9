#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang, AddressSanitizer and UBSan
# (build-fuzz/, a build of its own) and runs each for the given number of seconds
# (default 60), one after another on one core.
#
#   scripts/fuzz.sh [seconds-per-target] [target...]     e.g. scripts/fuzz.sh 600 listing socks
#   scripts/fuzz.sh cpu:<seconds> [target...]             e.g. scripts/fuzz.sh cpu:630 listing
#
# With cpu:<seconds> each target runs until its own process has used that much
# CPU time (user + system), however busy the machine is; the wall time then
# matters only as a safety limit (ten times the CPU time). Each run ends with a
# line "cpu: <seconds> s" taken from the fuzzer's process and its children.
#
# FUZZ_FORK=<n> runs n fuzzing processes side by side (libFuzzer's fork mode),
# for the targets that spend most of their time waiting on their sockets.
#
# Every target starts from its seeds (fuzz/seeds/<target>/) and the inputs of
# earlier findings (fuzz/findings/<target>/); the corpus it grows is kept in
# build-fuzz/corpus/<target>/ for the next run. An input slower than one second
# counts as a hang. A crash, sanitizer report or hang stops the script with the
# input saved as build-fuzz/artifacts/<target>-*; put it into fuzz/findings/<target>/
# once it is fixed, so the normal build's fuzz_replay_<target> test keeps it.
# The last lines of every run (libFuzzer's cov:, ft:, corpus and exec figures)
# are in build-fuzz/logs/<target>.log.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
cpu=0
case "$seconds" in
  cpu:*) cpu=${seconds#cpu:}; seconds=$((cpu * 10)) ;;
esac
mapfile -t all < <(sed -n '/^set(TALVIK_FUZZ_TARGETS/,/)/p' fuzz/CMakeLists.txt |
  sed -e 's/set(TALVIK_FUZZ_TARGETS//' -e 's/)//' | tr ' ' '\n' | grep -v '^$')
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all[@]}")

out=build-fuzz
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
CC=clang CXX=clang++ cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVIK_FUZZ=ON \
  -DTALVIK_WITH_QT=OFF -DTALVIK_BENCH=OFF -DTALVIK_WERROR=${TALVIK_FUZZ_WERROR:-ON} "${launcher[@]}" >/dev/null
cmake --build "$out" -j"${JOBS:-2}" --target "${targets[@]/#/fuzz_}"

mkdir -p "$out/artifacts" "$out/logs"
# The targets write their files below a private folder in TMPDIR, and libFuzzer's
# fork mode its job files; both go into one folder of this run, removed at its
# end however the fuzzer ended (a crash skips the targets' own clean-up). In
# memory the settings file's fsync costs nothing.
base=${TMPDIR:-}
if [ -z "$base" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then base=/dev/shm; fi
TMPDIR=$(mktemp -d "${base:-/tmp}/talvik-fuzzrun-XXXXXX")
export TMPDIR
trap 'rm -rf "$TMPDIR"' EXIT
for t in "${targets[@]}"; do
  mkdir -p "$out/corpus/$t"
  dirs=("$out/corpus/$t" "fuzz/seeds/$t")
  [ -d "fuzz/findings/$t" ] && dirs+=("fuzz/findings/$t")
  if [ "$cpu" -gt 0 ]; then echo "== fuzz_$t: $cpu s CPU"; else echo "== fuzz_$t: $seconds s"; fi
  # In fork mode the fuzzer ends its jobs by their process group: it gets a
  # session of its own, so that this script is not among them.
  fork=()
  [ -n "${FUZZ_FORK:-}" ] && fork=(setsid "$out/fuzz/fuzz_$t" -fork="$FUZZ_FORK")
  [ -n "${FUZZ_FORK:-}" ] || fork=("$out/fuzz/fuzz_$t")
  "${fork[@]}" -max_total_time="$seconds" -timeout=1 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$out/artifacts/$t-" "${dirs[@]}" >"$out/logs/$t.log" 2>&1 &
  pid=$!
  used=0
  stopped=0
  while kill -0 "$pid" 2>/dev/null; do
    sleep 2
    # utime, stime and those of its ended children (fields 14 to 17; the name in
    # field 2 holds no blanks here)
    ticks=$(awk '{ print $14 + $15 + $16 + $17 }' "/proc/$pid/stat" 2>/dev/null || echo "")
    [ -n "$ticks" ] && used=$((ticks / $(getconf CLK_TCK)))
    if [ "$cpu" -gt 0 ] && [ "$used" -ge "$cpu" ]; then
      # A shell without job control starts background jobs with SIGINT ignored,
      # and the fork mode's parent keeps it so: SIGTERM ends it the same way.
      kill -INT "$pid" 2>/dev/null || true
      [ "$stopped" -eq 1 ] && { kill -TERM "$pid" 2>/dev/null || true; }
      stopped=1
    fi
  done
  rc=0
  wait "$pid" || rc=$?
  # Jobs of a fork-mode run that outlive it would lose their files with the
  # folder below: they end first, killed (a job that is asked to stop reports
  # the signal as a crash).
  [ -n "${FUZZ_FORK:-}" ] && { pkill -KILL -s "$pid" 2>/dev/null || true; }
  # 72 is libFuzzer's exit code after an interrupt, here the end of the CPU budget
  if [ "$stopped" -eq 1 ] && [ "$rc" -eq 72 ] && grep -q 'run interrupted; exiting' "$out/logs/$t.log"; then rc=0; fi
  if [ "$rc" -ne 0 ]; then
    tail -n 60 "$out/logs/$t.log"
    echo "fuzz_$t: finding saved under $out/artifacts/" >&2
    exit 1
  fi
  grep -E '^#[0-9]+.*cov:' "$out/logs/$t.log" | tail -n 1
  grep -E '^stat::(number_of_executed_units|peak_rss_mb)' "$out/logs/$t.log" | tr '\n' ' '
  echo "cpu: $used s" | tee -a "$out/logs/$t.log"
done

#!/usr/bin/env bash
# Builds the coverage-guided fuzz target of the HTTP request parser and document
# rule with clang's libFuzzer (plus AddressSanitizer and UBSan) and runs it for
# the given number of seconds (default 20). ./test.sh runs it briefly; for a
# longer run: scripts/fuzz-http.sh 3600. The corpus grows in build-fuzz/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
out=build-fuzz
mkdir -p "$out/corpus-http"
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -Isrc \
  tests/web/fuzz/http_request_fuzz.cpp src/web/http_request.cpp -o "$out/fuzz_http_request"
"$out/fuzz_http_request" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$out/" "$out/corpus-http" tests/web/fuzz/seeds

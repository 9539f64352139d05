#!/usr/bin/env bash
# Builds the request reader's fuzz target and runs it for SECONDS (default 60). Any
# crash, hang, leak or sanitizer report ends the run with a non-zero status; the input
# that caused it is left in build/fuzz/ (crash-*, leak-*, timeout-*).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
out=build/fuzz
bin="$(bash fuzz/build.sh "$out" | tail -n 1)"
corpus="$out/corpus"
mkdir -p "$corpus"
cp -n fuzz/corpus/* "$corpus/" 2>/dev/null || true
echo "fuzzing the request reader for ${seconds}s"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
log="$out/fuzz.log"
set +e
"$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
  -dict=fuzz/json.dict -artifact_prefix="$out/" -print_final_stats=1 "$corpus" >"$log" 2>&1
status=$?
set -e
if [ "$status" -ne 0 ]; then
  cat "$log"
  echo "the fuzzer found a fault (status $status); see $out/ for the input"
  exit "$status"
fi
tail -n 12 "$log"
echo "fuzzing finished without faults"

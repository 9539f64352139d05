#!/usr/bin/env bash
# The runtime benchmark, one run on loopback (see README.md): a capability invocation
# through the gateway against the fake Ollama it calls, and the in-process rerank.
# Exits 1 when something failed (a crash, errors or wrong answers under load); the speed
# aims are reported, never enforced.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
source "$here/../common/helpers.sh"
build="${HM_BENCH_BUILD_DIR:-$root/build-bench}"
load_seconds="${HM_BENCH_SECONDS:-5}"
single_seconds="${HM_BENCH_SINGLE_SECONDS:-3}"
callers=64

problems=()
note_problem() { problems+=("$1"); echo "!! $1"; }
die() { echo "runtime bench: $*" >&2; exit 1; }

# ---------------------------------------------------------------- tools and build

# wrk, curl and python3, when missing (the build's own packages come from
# scripts/install-deps.sh).
"$root/bench/install-tools.sh" runtime

bench_build gateway_bench_core runtime_bench_ollama runtime_bench_inprocess
gateway_bin="$build/bench/gateway/gateway_bench_core"
bin="$build/bench/runtime"

# ---------------------------------------------------------------- processor shares

# With 8 or more processors wrk, the fake Ollama and the gateway each get their own
# share (a quarter, a quarter, the rest), so they do not compete for a processor.
mapfile -t allowed < <(python3 -c 'import os; print("\n".join(map(str, sorted(os.sched_getaffinity(0)))))')
cpus=${#allowed[@]}
join_cpus() { local IFS=,; echo "$*"; }
if [ "${HM_BENCH_PIN:-1}" = 1 ] && [ "$cpus" -ge 8 ] && command -v taskset >/dev/null 2>&1; then
  quarter=$((cpus / 4))
  load_pin=(taskset -c "$(join_cpus "${allowed[@]:0:quarter}")")
  ollama_pin=(taskset -c "$(join_cpus "${allowed[@]:quarter:quarter}")")
  gateway_pin=(taskset -c "$(join_cpus "${allowed[@]:$((2 * quarter))}")")
  load_n=$quarter
  ollama_n=$quarter
  layout="wrk on CPUs $(join_cpus "${allowed[@]:0:quarter}"), fake Ollama on $(join_cpus "${allowed[@]:quarter:quarter}"), gateway on $(join_cpus "${allowed[@]:$((2 * quarter))}")"
else
  load_pin=()
  ollama_pin=()
  gateway_pin=()
  load_n=2
  ollama_n=2
  layout="no processor pinning"
fi

# ---------------------------------------------------------------- helpers

bench_tmp hm-runtime-bench
mkdir -p "$tmp/home" "$tmp/web"
printf '%s' '<html>app</html>' >"$tmp/web/index.html"
printf '%s' 'static text' >"$tmp/web/page.txt"

# wrk_post URL BODY_FILE EXPECT CONNECTIONS SECONDS: wrk's figures line.
wrk_post() {
  local threads=$(( $4 < load_n ? $4 : load_n ))
  HM_BENCH_BODY_FILE="$2" HM_BENCH_EXPECT="$3" \
    "${load_pin[@]}" wrk -t "$threads" -c "$4" -d "${5}s" --timeout 10s -s "$here/post_report.lua" "$1" 2>&1 \
    | grep '^rps=' || echo "rps=0 p50_us=0 p99_us=0 requests=0 errors=1 non2xx=0 bad=0"
}

# ---------------------------------------------------------------- start

"${ollama_pin[@]}" "$bin/runtime_bench_ollama" --threads "$ollama_n" >"$tmp/ollama.out" 2>&1 &
started+=("$!")
wait_line "$tmp/ollama.out" '^listening' 10 || die "the fake Ollama did not start: $(cat "$tmp/ollama.out")"
ollama_port="$(sed -n 's/^listening 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$tmp/ollama.out")"

# Only the variables given here reach the gateway; its upstreams are a closed port.
env -i PATH="$PATH" HOME="$tmp/home" \
  OLLAMA_HOST="http://127.0.0.1:$ollama_port" \
  HOLLOWMERE_API_UPSTREAM="http://127.0.0.1:1" HOLLOWMERE_WEB_UPSTREAM="" \
  HOLLOWMERE_KNOWLEDGE_DB="$tmp/knowledge.sqlite" HOLLOWMERE_STATIC_WEB_DIR="$tmp/web" \
  "${gateway_pin[@]}" "$gateway_bin" >"$tmp/gateway.out" 2>&1 &
started+=("$!")
gateway_pid=$!
wait_line "$tmp/gateway.out" '^listening' 30 || die "the gateway did not start: $(cat "$tmp/gateway.out")"
gateway_port="$(sed -n 's|^listening http://127\.0\.0\.1:\([0-9]*\).*|\1|p' "$tmp/gateway.out")"
gateway_threads="$(sed -n 's/.* threads \([0-9]*\).*/\1/p' "$tmp/gateway.out")"

direct_url="http://127.0.0.1:$ollama_port/api/generate"
invoke_url="http://127.0.0.1:$gateway_port/v1/capabilities/invoke"
printf '%s' '{"model":"qwen3.5:4b","prompt":"Say hello in one word.","stream":false}' >"$tmp/direct.json"
printf '%s' '{"capability":"text.generate","input":{"prompt":"Say hello in one word."}}' >"$tmp/invoke.json"
"$bin/runtime_bench_inprocess" body "$tmp/rerank.json"

first="$(curl -s -H 'content-type: application/json' --data-binary @"$tmp/invoke.json" "$invoke_url")"
grep -q '"ok":true' <<<"$first" || die "the gateway's first answer was not a success: $first"

echo
echo "== Runtime benchmark, $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "commit $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)$(git -C "$root" diff --quiet HEAD 2>/dev/null || echo ' (with local changes)'),"\
  "$cpus processors ($layout), load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "gateway: $gateway_threads threads; fake Ollama: $ollama_n threads; $(wrk -v 2>&1 | head -1 | cut -d' ' -f1-2), $load_n threads"
echo "latencies in microseconds"

# ---------------------------------------------------------------- text.generate

echo
echo "-- text.generate: POST /v1/capabilities/invoke against POST /api/generate of the fake Ollama"
wrk_post "$direct_url" "$tmp/direct.json" '"response"' 1 1 >/dev/null
wrk_post "$invoke_url" "$tmp/invoke.json" '"ok":true' 1 1 >/dev/null
d1="$(wrk_post "$direct_url" "$tmp/direct.json" '"response"' 1 "$single_seconds")"
g1="$(wrk_post "$invoke_url" "$tmp/invoke.json" '"ok":true' 1 "$single_seconds")"
dn="$(wrk_post "$direct_url" "$tmp/direct.json" '"response"' "$callers" "$load_seconds")"
gn="$(wrk_post "$invoke_url" "$tmp/invoke.json" '"ok":true' "$callers" "$load_seconds")"

printf '%-34s %10s %10s %10s %8s %6s\n' "" "p50" "p99" "req/s" "errors" "bad"
for row in "direct, 1 connection:$d1" "gateway, 1 connection:$g1" \
           "direct, $callers callers:$dn" "gateway, $callers callers:$gn"; do
  name="${row%%:*}"
  line="${row#*:}"
  printf '%-34s %10s %10s %10s %8s %6s\n' "$name" "$(field p50_us "$line")" "$(field p99_us "$line")" \
    "$(field rps "$line")" "$(( $(field errors "$line") + $(field non2xx "$line") ))" "$(field bad "$line")"
done
added_p50="$(difference "$(field p50_us "$g1")" "$(field p50_us "$d1")")"
added_p99="$(difference "$(field p99_us "$g1")" "$(field p99_us "$d1")")"
echo "added by the gateway on 1 connection: p50 $added_p50 us, p99 $added_p99 us (aim: p50 under 1000 us)"
# Every local invocation detects the hardware anew; its share of the added time.
hardware="$("${gateway_pin[@]}" "$bin/runtime_bench_inprocess" hardware --calls 200)"
echo "of which the hardware detection, timed in process: p50 $(field p50_us "$hardware") us, p99 $(field p99_us "$hardware") us"
echo "throughput with $callers callers: gateway $(field rps "$gn") req/s, $(ratio "$(field rps "$gn")" "$(field rps "$dn")") of direct"
for row in "1 connection:$g1" "$callers callers:$gn"; do
  line="${row#*:}"
  failures=$(( $(field errors "$line") + $(field non2xx "$line") + $(field bad "$line") ))
  [ "$failures" -eq 0 ] || note_problem "$failures failed or wrong answers through the gateway (${row%%:*})"
  [ "$(field requests "$line")" -gt 0 ] || note_problem "no request completed through the gateway (${row%%:*})"
done
[ "${added_p50#+}" -lt 1000 ] 2>/dev/null || echo "(the added p50 is above the 1 ms aim)"

# ---------------------------------------------------------------- rerank

echo
echo "-- search.rerank of 1,000 documents of 300 characters, query of three words"
in_ascii="$("${gateway_pin[@]}" "$bin/runtime_bench_inprocess" rerank --calls 200)"
in_unicode="$("${gateway_pin[@]}" "$bin/runtime_bench_inprocess" rerank --calls 200 --unicode)"
wrk_post "$invoke_url" "$tmp/rerank.json" '"ok":true' 1 1 >/dev/null
r1="$(wrk_post "$invoke_url" "$tmp/rerank.json" '"ok":true' 1 "$single_seconds")"
printf '%-46s %10s %10s\n' "" "p50" "p99"
printf '%-46s %10s %10s\n' "in process, ASCII documents" "$(field p50_us "$in_ascii")" "$(field p99_us "$in_ascii")"
printf '%-46s %10s %10s\n' "in process, with CJK and full-width words" "$(field p50_us "$in_unicode")" \
  "$(field p99_us "$in_unicode")"
printf '%-46s %10s %10s\n' "through the gateway, 1 connection (ASCII)" "$(field p50_us "$r1")" "$(field p99_us "$r1")"
echo "request body $(wc -c <"$tmp/rerank.json") bytes"
failures=$(( $(field errors "$r1") + $(field non2xx "$r1") + $(field bad "$r1") ))
[ "$failures" -eq 0 ] || note_problem "$failures failed or wrong rerank answers through the gateway"

# ---------------------------------------------------------------- wide rankings

wide_words="${HM_BENCH_WIDE_WORDS:-50000}"
wide_documents="${HM_BENCH_WIDE_DOCUMENTS:-50000}"
heavy="${HM_BENCH_HEAVY_RANKINGS:-16}"
base_url="http://127.0.0.1:$gateway_port"
echo
echo "-- search.rerank of a $wide_words-word query over $wide_documents documents, and the gateway while $heavy of them run"
in_wide="$("${gateway_pin[@]}" "$bin/runtime_bench_inprocess" rerank-wide --words "$wide_words" --documents "$wide_documents" --calls 3)"
"$bin/runtime_bench_inprocess" body-wide "$tmp/wide.json" --words "$wide_words" --documents "$wide_documents"
echo "in process: p50 $(field p50_us "$in_wide") us over 3 calls; request body $(wc -c <"$tmp/wide.json") bytes"

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
# One GET: "<status> <ms>" with the time from the request's start to the end of its answer.
timed_get() {
  curl -s -o /dev/null -w '%{http_code} %{time_total}\n' --max-time 300 "$1" \
    | awk '{ printf "%s %.0f\n", $1, $2 * 1000 }'
}
heavy_start="$(now_ms)"
heavy_pids=()
for i in $(seq 1 "$heavy"); do
  ( curl -s -o "$tmp/wide.$i.out" -w '%{http_code}\n' --max-time 300 -H 'content-type: application/json' \
      --data-binary @"$tmp/wide.json" "$invoke_url" >"$tmp/wide.$i.status"
    echo $(( $(now_ms) - heavy_start )) >"$tmp/wide.$i.ms" ) &
  heavy_pids+=("$!")
done
sleep 0.2  # the rankings are sent and parsed; what follows waits behind them or not
timed_get "$base_url/page.txt" >"$tmp/page.timed" &
page_pid=$!
timed_get "$base_url/v1/knowledge/stats" >"$tmp/stats.timed" &
stats_pid=$!
wait "$page_pid" "$stats_pid"
page="$(cat "$tmp/page.timed")"
stats="$(cat "$tmp/stats.timed")"
outstanding=0
for i in $(seq 1 "$heavy"); do [ -s "$tmp/wide.$i.ms" ] || outstanding=$((outstanding + 1)); done
wait "${heavy_pids[@]}"
slowest=0
for i in $(seq 1 "$heavy"); do
  ms="$(cat "$tmp/wide.$i.ms")"
  [ "$ms" -gt "$slowest" ] && slowest="$ms"
  if [ "$(cat "$tmp/wide.$i.status")" != 200 ] || ! grep -q '"ok":true' "$tmp/wide.$i.out"; then
    note_problem "wide ranking $i failed: $(cat "$tmp/wide.$i.status") $(head -c 200 "$tmp/wide.$i.out")"
  fi
done
echo "static file: HTTP ${page% *} in ${page#* } ms; store statistics: HTTP ${stats% *} in ${stats#* } ms" \
  "(both sent together 200 ms after the rankings; $outstanding of $heavy still unanswered when both had answered)"
echo "the $heavy rankings: all answered within $slowest ms"
[ "${page% *}" = 200 ] || note_problem "the static file was not answered under the rankings (${page% *})"
[ "${stats% *}" = 200 ] || note_problem "the store statistics were not answered under the rankings (${stats% *})"

kill -0 "$gateway_pid" 2>/dev/null || note_problem "the gateway ended during the run: $(tail -2 "$tmp/gateway.out")"

echo
if [ "${#problems[@]}" -gt 0 ]; then
  echo "problems:"
  printf '  - %s\n' "${problems[@]}"
  exit 1
fi
echo "no problems"

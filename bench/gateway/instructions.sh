#!/usr/bin/env bash
# User-space instructions per proxied request, a figure the machine's load does not move
# (see README.md): the gateway under callgrind while 4 keep-alive connections send GETs of
# a 27-byte answer through it to the bench upstream. Counting starts after a warm-up (the
# upstream connections pooled, the caches of the first requests filled) and stops before
# the dump, so start-up and shut-down are not counted.
#   bench/gateway/instructions.sh                 # this tree's gateway
#   HM_BENCH_GATEWAY=/path/to/gateway_bench_core bench/gateway/instructions.sh
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
source "$here/../common/helpers.sh"
build="${HM_BENCH_BUILD_DIR:-$root/build-bench}"
seconds="${HM_BENCH_SECONDS:-5}"
size="${HM_BENCH_SIZE:-27}"  # the answer's size in bytes
die() { echo "instructions bench: $*" >&2; exit 1; }

"$root/bench/install-tools.sh" gateway
command -v valgrind >/dev/null && command -v callgrind_control >/dev/null || die "valgrind is missing"
bench_build gateway_bench_core gateway_bench_upstream
bin="$build/bench/gateway"
gateway_program="${HM_BENCH_GATEWAY:-$bin/gateway_bench_core}"
bench_tmp hm-gateway-instructions
source "$here/start.sh"
start_upstream 2
start_gateway 120 valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$tmp/callgrind.%p"
valgrind_pid=$launched_pid
url="http://127.0.0.1:$gateway_port/api/bytes/$size"

wrk -t1 -c4 -d2s "$url" >/dev/null
callgrind_control -i on "$valgrind_pid" >/dev/null 2>&1
line="$(wrk -t1 -c4 -d"${seconds}s" -s "$here/wrk_report.lua" "$url" | grep '^rps=')"
callgrind_control -i off "$valgrind_pid" >/dev/null 2>&1
requests="$(field requests "$line")"
[ "${requests:-0}" -gt 0 ] || die "no requests went through: $line"
callgrind_control -d "$valgrind_pid" >/dev/null 2>&1
kill "$valgrind_pid"
wait "$valgrind_pid" 2>/dev/null || true

# The dump holds what was counted; the file written at exit adds nothing to it.
instructions="$(cat "$tmp"/callgrind.* | awk '/^summary:/ { s += $2 } /^totals:/ { t += $2 } END { print (s > 0 ? s : t) }')"
[ "${instructions:-0}" -gt 0 ] || die "callgrind counted nothing"
echo "gateway $gateway_program, $requests keep-alive requests on 4 connections ($size-byte answers)"
awk -v i="$instructions" -v n="$requests" 'BEGIN { printf "  %.0f instructions a request in user space\n", i / n }'

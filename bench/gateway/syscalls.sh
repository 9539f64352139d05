#!/usr/bin/env bash
# System calls per proxied request, a figure the machine's load does not move (see
# README.md): the gateway under `strace -c -f` while one keep-alive connection sends GETs of
# a 27-byte answer through it to the bench upstream (its upstream connection pooled).
#   bench/gateway/syscalls.sh                 # this tree's gateway
#   HM_BENCH_GATEWAY=/path/to/gateway_bench_core bench/gateway/syscalls.sh
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
source "$here/../common/helpers.sh"
build="${HM_BENCH_BUILD_DIR:-$root/build-bench}"
seconds="${HM_BENCH_SECONDS:-3}"
size="${HM_BENCH_SIZE:-27}"  # the answer's size in bytes
die() { echo "syscalls bench: $*" >&2; exit 1; }

"$root/bench/install-tools.sh" gateway
command -v strace >/dev/null || die "strace is missing"
bench_build gateway_bench_core gateway_bench_upstream
bin="$build/bench/gateway"
gateway_program="${HM_BENCH_GATEWAY:-$bin/gateway_bench_core}"
bench_tmp hm-gateway-syscalls
source "$here/start.sh"
start_upstream 1
start_gateway 30
url="http://127.0.0.1:$gateway_port/api/bytes/$size"
wrk -t1 -c1 -d1s "$url" >/dev/null  # the upstream connection is pooled from here on

strace -c -f -q -o "$tmp/strace.out" -p "$gateway_pid" &
strace_pid=$!
sleep 1  # strace attached to every thread
line="$(wrk -t1 -c1 -d"${seconds}s" -s "$here/wrk_report.lua" "$url" | grep '^rps=')"
kill -INT "$strace_pid"
wait "$strace_pid" 2>/dev/null || true
requests="$(field requests "$line")"
[ "${requests:-0}" -gt 0 ] || die "no requests went through: $line"

echo "gateway $gateway_program, $requests keep-alive requests on one connection ($size-byte answers)"
awk -v n="$requests" '
  $1 ~ /^[0-9.]+$/ && NF >= 5 && $NF != "total" {
    name = $NF; calls = $4; errors = (NF == 6) ? $5 : 0
    if (calls / n >= 0.01) printf "  %-16s %6.2f a request%s\n", name, calls / n, errors ? sprintf(" (%.2f failing)", errors / n) : ""
    total += calls
  }
  END { printf "  %-16s %6.2f a request\n", "all", total / n }' "$tmp/strace.out"

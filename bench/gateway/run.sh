#!/usr/bin/env bash
# The gateway benchmark, one run on loopback (see README.md). Builds its programs in a
# release tree, starts the upstream, the gateway and nginx, and prints the figures.
# Exits 1 when something failed (a crash, refused or broken connections); the speed
# and memory aims are reported, never enforced.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
source "$here/../common/helpers.sh"
# The whole program (window, web view) against nginx on the same processors instead.
[ "${HM_BENCH_WHOLE_PROGRAM:-0}" = 1 ] && exec "$here/whole_program.sh"
build="${HM_BENCH_BUILD_DIR:-$root/build-bench}"
load_seconds="${HM_BENCH_SECONDS:-5}"
single_seconds="${HM_BENCH_SINGLE_SECONDS:-3}"
load_connections="${HM_BENCH_CONNECTIONS:-64}"
ws_seconds="${HM_BENCH_WS_SECONDS:-3}"
ws_connections=32
ws_size=128
hold_count=1000
hold_seconds=2
stream_limit="${HM_BENCH_STREAM_LIMIT:-30}"
small_size=100
large_size=1048576
stream_size=1073741824

problems=()
note_problem() { problems+=("$1"); echo "!! $1"; }
die() { echo "gateway bench: $*" >&2; exit 1; }

# ---------------------------------------------------------------- tools and build

# wrk, nginx, curl and python3, when missing (the build's own packages come from
# scripts/install-deps.sh).
"$root/bench/install-tools.sh" gateway
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"

bench_build gateway_bench_core gateway_bench_upstream gateway_bench_client
bin="$build/bench/gateway"
# Another build's gateway program (an earlier commit, for a before-and-after run).
gateway_program="${HM_BENCH_GATEWAY:-$bin/gateway_bench_core}"

# 1,000 client sockets, as many to the upstream, and the upstream's own.
ulimit -n 16384 2>/dev/null || ulimit -n "$(ulimit -Hn)"
[ "$(ulimit -n)" -ge 4500 ] || die "the open-file limit is $(ulimit -n); the holds need about 4,500"

# ---------------------------------------------------------------- processor shares

# With enough processors the load generators, the upstream and the proxy under test
# (gateway or nginx, never both at once) each get their own share, so they do not
# compete with each other for a processor.
mapfile -t allowed < <(python3 -c 'import os; print("\n".join(map(str, sorted(os.sched_getaffinity(0)))))')
cpus=${#allowed[@]}
join_cpus() { local IFS=,; echo "$*"; }
if [ "${HM_BENCH_PIN:-1}" = 1 ] && [ "$cpus" -ge 8 ] && command -v taskset >/dev/null 2>&1; then
  quarter=$((cpus / 4))
  load_cpus="$(join_cpus "${allowed[@]:0:quarter}")"
  upstream_cpus="$(join_cpus "${allowed[@]:quarter:quarter}")"
  proxy_cpus="$(join_cpus "${allowed[@]:$((2 * quarter))}")"
  load_n=$quarter
  upstream_n=$quarter
  proxy_n=$((cpus - 2 * quarter))
  load_pin=(taskset -c "$load_cpus")
  upstream_pin=(taskset -c "$upstream_cpus")
  proxy_pin=(taskset -c "$proxy_cpus")
  layout="load generators on CPUs $load_cpus, upstream on $upstream_cpus, gateway / nginx on $proxy_cpus"
else
  load_n=$(( cpus >= 8 ? cpus / 4 : 2 ))
  upstream_n=$load_n
  proxy_n=$cpus
  load_pin=()
  upstream_pin=()
  proxy_pin=()
  layout="no processor pinning"
fi

# ---------------------------------------------------------------- helpers

bench_tmp hm-gateway-bench
mkdir -p "$tmp/home" "$tmp/nginx"

connections_text() { if [ "$1" = 1 ]; then echo "1 connection"; else echo "$1 connections"; fi; }

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

alive() {
  local state
  state="$(awk '/^State:/ { print $2 }' "/proc/$1/status" 2>/dev/null || true)"
  [ -n "$state" ] && [ "$state" != Z ]
}

rss_mb() { awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status" 2>/dev/null || echo "?"; }
kb_to_mb() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

start_upstream() {
  "${upstream_pin[@]}" "$bin/gateway_bench_upstream" --threads "$upstream_n" >"$tmp/upstream.out" 2>&1 &
  upstream_pid=$!
  started+=("$upstream_pid")
  wait_line "$tmp/upstream.out" '^listening' 10 || die "the upstream did not start: $(cat "$tmp/upstream.out")"
  upstream_port="$(sed -n 's/^listening 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$tmp/upstream.out")"
}

gateway_starts=0
start_gateway() {
  gateway_starts=$((gateway_starts + 1))
  gateway_out="$tmp/gateway.$gateway_starts.out"
  # Only the variables given here reach the gateway. The wrapper keeps its exit status
  # and keeps the shell's own report of a crash off the figures.
  (
    set +e
    env -i PATH="$PATH" HOME="$tmp/home" \
      HOLLOWMERE_API_UPSTREAM="http://127.0.0.1:$upstream_port" \
      HOLLOWMERE_WEB_UPSTREAM="http://127.0.0.1:$upstream_port" \
      HOLLOWMERE_KNOWLEDGE_DB="$tmp/knowledge.sqlite" \
      "${proxy_pin[@]}" "$gateway_program" >"$gateway_out" 2>&1
    echo $? >"$gateway_out.status"
  ) 2>/dev/null &
  local wrapper=$!
  if ! wait_line "$gateway_out" '^listening' 30; then
    kill $(cat "/proc/$wrapper/task/$wrapper/children" 2>/dev/null) 2>/dev/null || true
    die "the gateway did not start: $(cat "$gateway_out")"
  fi
  gateway_pid="$(sed -n 's/^listening .* pid \([0-9]*\).*/\1/p' "$gateway_out")"
  started+=("$gateway_pid")
  gateway_port="$(sed -n 's|^listening http://127\.0\.0\.1:\([0-9]*\).*|\1|p' "$gateway_out")"
  gateway_threads="$(sed -n 's/.* threads \([0-9]*\).*/\1/p' "$gateway_out")"
}

# After each part: a gateway that ended is reported and started again for the next part.
check_gateway() {
  sleep 0.3
  alive "$gateway_pid" && return 0
  local status how
  wait_line "$gateway_out.status" . 5 || true
  status="$(cat "$gateway_out.status" 2>/dev/null || echo '?')"
  if [ "$status" != '?' ] && [ "$status" -gt 128 ]; then
    how="killed by SIG$(kill -l $((status - 128)))"
  else
    how="exit status $status"
  fi
  note_problem "the gateway ended during $1 ($how); its last output: $(tail -2 "$gateway_out" | tr '\n' ' ')"
  start_gateway
}

start_nginx() {
  nginx_port="$(free_port)"
  nginx_pool_port="$(free_port)"
  nginx_ws_port="$(free_port)"
  local user_line=""
  # Run as root, nginx would hand its workers to an unprivileged user that cannot enter
  # the private temporary directory.
  [ "$(id -u)" -eq 0 ] && user_line="user root;"
  cat >"$tmp/nginx/nginx.conf" <<EOF
$user_line
worker_processes $proxy_n;
worker_rlimit_nofile 16384;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log warn;
events { worker_connections 8192; }
http {
  access_log off;
  keepalive_timeout 75s;
  keepalive_requests 100000000;
  client_body_temp_path $tmp/nginx/client_body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  # Bodies pass in 64 KiB buffers, as the gateway's pieces, and never through a file.
  proxy_http_version 1.1;
  proxy_buffer_size 64k;
  proxy_buffers 8 64k;
  proxy_busy_buffers_size 128k;
  proxy_max_temp_file_size 0;
  upstream fresh { server 127.0.0.1:$upstream_port; }
  upstream pooled { server 127.0.0.1:$upstream_port; keepalive 256; keepalive_requests 100000000; }
  # A new upstream connection for every request.
  server {
    listen 127.0.0.1:$nginx_port backlog=4096;
    location / { proxy_pass http://fresh; }
  }
  # Upstream connections kept alive and reused, as the gateway does.
  server {
    listen 127.0.0.1:$nginx_pool_port backlog=4096;
    location / { proxy_pass http://pooled; proxy_set_header Connection ""; }
  }
  # A WebSocket proxy: the upgrade passed on, one upstream connection per WebSocket.
  server {
    listen 127.0.0.1:$nginx_ws_port backlog=4096;
    location / {
      proxy_pass http://fresh;
      proxy_set_header Upgrade \$http_upgrade;
      proxy_set_header Connection "upgrade";
      proxy_read_timeout 3600s;
      proxy_send_timeout 3600s;
    }
  }
}
EOF
  "$nginx_bin" -t -q -p "$tmp/nginx" -e "$tmp/nginx/error.log" -c "$tmp/nginx/nginx.conf" -g 'daemon off;' \
    || die "nginx refused its configuration: $(cat "$tmp/nginx/error.log")"
  "${proxy_pin[@]}" "$nginx_bin" -p "$tmp/nginx" -e "$tmp/nginx/error.log" -c "$tmp/nginx/nginx.conf" \
    -g 'daemon off;' >"$tmp/nginx/stdout" 2>&1 &
  nginx_pid=$!
  started+=("$nginx_pid")
  local i
  for ((i = 0; i < 100; i++)); do
    curl -s -o /dev/null "http://127.0.0.1:$nginx_pool_port/api/bytes/1" && return 0
    sleep 0.05
  done
  die "nginx did not start: $(cat "$tmp/nginx/error.log")"
}

# wrk_figures URL CONNECTIONS SECONDS: wrk's figures line.
wrk_figures() {
  local threads=$(( $2 < load_n ? $2 : load_n ))
  "${load_pin[@]}" wrk -t "$threads" -c "$2" -d "${3}s" --timeout 10s -s "$here/wrk_report.lua" "$1" 2>&1 \
    | grep '^rps=' || echo "rps=0 p50_us=0 p99_us=0 requests=0 errors=1 non2xx=0"
}

client() { "${load_pin[@]}" "$bin/gateway_bench_client" "$@" --threads "$load_n"; }


# ---------------------------------------------------------------- start

start_upstream
start_gateway
start_nginx

echo
echo "== Gateway benchmark, $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "commit $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)$(git -C "$root" diff --quiet HEAD 2>/dev/null || echo ' (with local changes)'),"\
  "$cpus processors ($layout), load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "gateway: $gateway_threads threads; nginx: $("$nginx_bin" -v 2>&1 | sed 's/.*version: //'), $proxy_n workers;"\
  "upstream: $upstream_n threads; $(wrk -v 2>&1 | head -1 | cut -d' ' -f1-2), $load_n threads"
echo "load runs: $load_connections connections for $load_seconds s; single runs: 1 connection for $single_seconds s;"\
  "latencies in microseconds"

# ---------------------------------------------------------------- HTTP

declare -A rps p50 p99 sp50 sp99 errs
targets=(a b c d)
declare -A target_name=(
  [a]="a  direct to the upstream"
  [b]="b  through the gateway"
  [c]="c  through nginx"
  [d]="c' nginx, upstream keep-alive"
)
target_url() {
  case "$1" in
    a) echo "http://127.0.0.1:$upstream_port/api/bytes/$2" ;;
    b) echo "http://127.0.0.1:$gateway_port/api/bytes/$2" ;;
    c) echo "http://127.0.0.1:$nginx_port/api/bytes/$2" ;;
    d) echo "http://127.0.0.1:$nginx_pool_port/api/bytes/$2" ;;
  esac
}

http_part() {
  local size=$1 label=$2 t url line single
  for t in "${targets[@]}"; do
    url="$(target_url "$t" "$size")"
    wrk_figures "$url" "$load_connections" 1 >/dev/null  # warm-up
    line="$(wrk_figures "$url" "$load_connections" "$load_seconds")"
    single="$(wrk_figures "$url" 1 "$single_seconds")"
    rps[$t,$size]="$(field rps "$line")"
    p50[$t,$size]="$(field p50_us "$line")"
    p99[$t,$size]="$(field p99_us "$line")"
    sp50[$t,$size]="$(field p50_us "$single")"
    sp99[$t,$size]="$(field p99_us "$single")"
    errs[$t,$size]=$(( $(field errors "$line") + $(field non2xx "$line") + $(field errors "$single") + $(field non2xx "$single") ))
    [ "${errs[$t,$size]}" -eq 0 ] || note_problem "HTTP $label, ${target_name[$t]}: ${errs[$t,$size]} failed requests"
    [ "$t" != b ] || check_gateway "the HTTP $label runs"
  done
  echo
  echo "== HTTP GET, $label answer"
  printf '%-32s %10s %9s %9s   %11s %10s   %s\n' "" "load req/s" "p50" "p99" "single p50" "single p99" "errors"
  for t in "${targets[@]}"; do
    printf '%-32s %10s %9s %9s   %11s %10s   %s\n' "${target_name[$t]}" "${rps[$t,$size]}" "${p50[$t,$size]}" \
      "${p99[$t,$size]}" "${sp50[$t,$size]}" "${sp99[$t,$size]}" "${errs[$t,$size]}"
  done
  echo "b/a:  req/s x$(ratio "${rps[b,$size]}" "${rps[a,$size]}"), single-connection p50 $(difference "${sp50[b,$size]}" "${sp50[a,$size]}") us"
  echo "b/c:  req/s x$(ratio "${rps[b,$size]}" "${rps[c,$size]}"), single-connection p50 $(difference "${sp50[b,$size]}" "${sp50[c,$size]}") us"
  echo "b/c': req/s x$(ratio "${rps[b,$size]}" "${rps[d,$size]}"), single-connection p50 $(difference "${sp50[b,$size]}" "${sp50[d,$size]}") us"
}

http_part "$small_size" "$small_size-byte"
http_part "$large_size" "1 MiB"

# ---------------------------------------------------------------- WebSocket echo

echo
echo "== WebSocket echo, $ws_size-byte text messages, $ws_seconds s per run"
printf '%-32s %11s %10s %9s %9s   %s\n' "" "connections" "msgs/s" "p50" "p99" "errors"
declare -A ws_rate ws_p50 ws_p99
declare -A ws_port ws_name
for n in 1 "$ws_connections"; do
  for side in direct bridge nginx; do
    ws_port=([direct]=$upstream_port [bridge]=$gateway_port [nginx]=$nginx_ws_port)
    ws_name=([direct]="direct to the upstream" [bridge]="through the gateway's bridge" [nginx]="through nginx")
    port=${ws_port[$side]}
    line="$(client ws-echo --port "$port" --path /ws/echo --connections "$n" --size "$ws_size" --seconds "$ws_seconds" || true)"
    ws_rate[$side,$n]="$(field msgs_per_s "$line")"
    ws_p50[$side,$n]="$(field p50_us "$line")"
    ws_p99[$side,$n]="$(field p99_us "$line")"
    name="${ws_name[$side]}"
    printf '%-32s %11s %10s %9s %9s   %s\n' "$name" "$n" "${ws_rate[$side,$n]:-?}" "${ws_p50[$side,$n]:-?}" \
      "${ws_p99[$side,$n]:-?}" "$(field errors "$line")"
    [ "$(field errors "$line")" = 0 ] || note_problem "WebSocket echo $name over $(connections_text "$n"): ${line:-no figures}"
    [ "$side" != bridge ] || check_gateway "the WebSocket echo over $(connections_text "$n")"
  done
done
for n in 1 "$ws_connections"; do
  echo "bridge/direct over $(connections_text "$n"): msgs/s x$(ratio "${ws_rate[bridge,$n]:-0}" "${ws_rate[direct,$n]:-0}"),"\
    "p50 $(difference "${ws_p50[bridge,$n]:-0}" "${ws_p50[direct,$n]:-0}") us"
  echo "bridge/nginx over $(connections_text "$n"): msgs/s x$(ratio "${ws_rate[bridge,$n]:-0}" "${ws_rate[nginx,$n]:-0}"),"\
    "p50 $(difference "${ws_p50[bridge,$n]:-0}" "${ws_p50[nginx,$n]:-0}") us"
done

# ---------------------------------------------------------------- holds and memory

echo
echo "== Gateway memory (VmRSS)"
# hold_part MODE PATH WHAT ONE: opens the connections, uses each, holds them, uses each again.
hold_part() {
  local line before holding
  line="$(client "$1" --port "$gateway_port" --path "$2" --connections "$hold_count" --size "$ws_size" \
    --hold "$hold_seconds" --rss-pid "$gateway_pid" | grep "^$1 " || true)"
  before="$(field rss_before_kb "$line")"
  holding="$(field rss_holding_kb "$line")"
  echo "$hold_count $3, each used before and after a $hold_seconds s hold:"\
    "$(kb_to_mb "${before:-0}") MB before, $(kb_to_mb "${holding:-0}") MB holding"\
    "($(awk -v a="${holding:-0}" -v b="${before:-0}" -v n="$hold_count" 'BEGIN { printf "%.1f", (a - b) / n }') kB a $4);"\
    "errors $(field errors "$line")"
  [ "$(field errors "$line")" = 0 ] || note_problem "$hold_count $3: ${line:-no figures}"
  check_gateway "the hold of $3"
}

hold_part http-hold "/api/bytes/$small_size" "keep-alive connections through the proxy" connection

direct="$(client http-stream --port "$upstream_port" --path "/api/bytes/$stream_size" --limit "$stream_limit" \
  | grep '^http-stream' || true)"
line="$(client http-stream --port "$gateway_port" --path "/api/bytes/$stream_size" --rss-pid "$gateway_pid" \
  --limit "$stream_limit" | grep '^http-stream' || true)"
streamed="$(field bytes "$line")"
if [ "$(field complete "$line")" = 1 ]; then
  how="all $streamed bytes in $(field seconds "$line") s"
else
  how="stopped at the $stream_limit s limit after $streamed bytes"
fi
echo "a 1 GiB answer through the proxy: $how ($(field mb_per_s "$line") MB/s; direct $(field mb_per_s "$direct") MB/s);"\
  "$(kb_to_mb "$(field rss_before_kb "$line")") MB before, $(kb_to_mb "$(field rss_peak_kb "$line")") MB at the peak"
[ "$(field errors "$line")" = 0 ] || note_problem "1 GiB stream: ${line:-no figures}"
check_gateway "the 1 GiB stream"

hold_part ws-hold /ws/echo "bridged WebSockets" bridge

# ---------------------------------------------------------------- aims

echo
echo "== Aims (reported, not enforced)"
verdict() { if [ "$1" = 1 ]; then echo "met"; else echo "not met"; fi; }
for size in "$small_size" "$large_size"; do
  met=$(awk -v b="${rps[b,$size]}" -v c="${rps[c,$size]}" -v d="${rps[d,$size]}" 'BEGIN { print (b >= c && b >= d) ? 1 : 0 }')
  label="$size-byte"
  [ "$size" = "$large_size" ] && label="1 MiB"
  echo "gateway req/s at least nginx's, $label: $(verdict "$met") (x$(ratio "${rps[b,$size]}" "${rps[c,$size]}") of nginx,"\
    "x$(ratio "${rps[b,$size]}" "${rps[d,$size]}") of nginx with upstream keep-alive)"
done
added="$(difference "${sp50[b,$small_size]}" "${sp50[a,$small_size]}")"
met=$(awk -v a="$added" 'BEGIN { print (a < 100) ? 1 : 0 }')
echo "gateway's added p50 under 100 us ($small_size-byte GET, one connection): $(verdict "$met") ($added us)"
met=$(awk -v b="${ws_rate[bridge,$ws_connections]:-0}" -v a="${ws_rate[direct,$ws_connections]:-0}" \
  'BEGIN { print (a > 0 && b >= 0.7 * a) ? 1 : 0 }')
echo "bridge echo over $ws_connections connections at least x0.7 of direct: $(verdict "$met")"\
  "(x$(ratio "${ws_rate[bridge,$ws_connections]:-0}" "${ws_rate[direct,$ws_connections]:-0}"))"

echo
if [ "${#problems[@]}" -eq 0 ]; then
  echo "no errors"
else
  echo "${#problems[@]} problem(s):"
  printf '  - %s\n' "${problems[@]}"
  exit 1
fi

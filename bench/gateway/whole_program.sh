#!/usr/bin/env bash
# The whole-program comparison (see README.md, "The whole program against nginx"): the
# desktop program as its users run it (window and WebKit processes under xvfb-run) and
# nginx as a reverse proxy, each pinned to the same processors, against one nginx upstream
# serving files, with wrk on processors of its own. Run by run.sh when
# HM_BENCH_WHOLE_PROGRAM=1; the aims are reported, never enforced.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
source "$here/../common/helpers.sh"
build="${HM_BENCH_BUILD_DIR:-$root/build-bench}"
program="${HM_BENCH_PROGRAM:-$root/build/bin/hollowmere}"
proxy_cpus="${HM_BENCH_PROXY_CPUS:-0-3}"
upstream_cpus="${HM_BENCH_UPSTREAM_CPUS:-4-7}"
load_cpus="${HM_BENCH_LOAD_CPUS:-8-11}"
seconds="${HM_BENCH_SECONDS:-10}"
single_seconds="${HM_BENCH_SINGLE_SECONDS:-5}"
runs="${HM_BENCH_RUNS:-3}"
ws_size=128
ws_connections=32

die() { echo "whole-program bench: $*" >&2; exit 1; }
count_cpus() { python3 -c 'import sys
n = 0
for part in sys.argv[1].split(","):
    a, _, b = part.partition("-")
    n += int(b or a) - int(a) + 1
print(n)' "$1"; }
proxy_n="$(count_cpus "$proxy_cpus")"
upstream_n="$(count_cpus "$upstream_cpus")"
load_n="$(count_cpus "$load_cpus")"

"$root/bench/install-tools.sh" gateway
command -v xvfb-run >/dev/null || die "xvfb-run is missing (scripts/install-deps.sh installs it)"
[ -x "$program" ] || die "no program at $program (cmake --build build --target hollowmere)"
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"
# The echo behind the upstream nginx for the WebSocket runs, and the echo client.
bench_build gateway_bench_upstream gateway_bench_client
bin="$build/bench/gateway"
ulimit -n 16384 2>/dev/null || ulimit -n "$(ulimit -Hn)"

bench_tmp hm-whole-program-bench
mkdir -p "$tmp/upstream/www/api" "$tmp/proxy" "$tmp/home"
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
user_line=""
[ "$(id -u)" -eq 0 ] && user_line="user root;"

# nginx_conf DIR WORKERS SERVER-BLOCKS: a configuration with its own prefix and paths.
nginx_conf() {
  cat >"$1/nginx.conf" <<EOF
$user_line
worker_processes $2;
worker_rlimit_nofile 16384;
pid $1/nginx.pid;
error_log $1/error.log warn;
events { worker_connections 8192; }
http {
  access_log off;
  keepalive_timeout 75s;
  keepalive_requests 100000000;
  client_body_temp_path $1/client_body;
  proxy_temp_path $1/proxy;
  fastcgi_temp_path $1/fastcgi;
  uwsgi_temp_path $1/uwsgi;
  scgi_temp_path $1/scgi;
  $3
}
EOF
}
start_nginx() {  # DIR CPUS PORT
  "$nginx_bin" -t -q -p "$1" -e "$1/error.log" -c "$1/nginx.conf" -g 'daemon off;' \
    || die "nginx refused its configuration: $(cat "$1/error.log")"
  taskset -c "$2" "$nginx_bin" -p "$1" -e "$1/error.log" -c "$1/nginx.conf" -g 'daemon off;' >"$1/stdout" 2>&1 &
  started+=($!)
  local i
  for ((i = 0; i < 100; i++)); do
    curl -s -o /dev/null "http://127.0.0.1:$3/api/x.json" && return 0
    sleep 0.05
  done
  die "nginx did not start: $(cat "$1/error.log")"
}

# The upstream: nginx with 4 workers serving a 27-byte JSON file and a 1 MiB one, and
# passing WebSockets on to the echo.
printf '{"ok":true,"n":1234567890}\n' >"$tmp/upstream/www/api/x.json"
[ "$(stat -c %s "$tmp/upstream/www/api/x.json")" = 27 ] || die "the small answer is not 27 bytes"
head -c 1048576 /dev/zero >"$tmp/upstream/www/api/big.bin"
taskset -c "$upstream_cpus" "$bin/gateway_bench_upstream" --threads "$upstream_n" >"$tmp/echo.out" 2>&1 &
started+=($!)
wait_line "$tmp/echo.out" '^listening' 10 || die "the echo did not start: $(cat "$tmp/echo.out")"
echo_port="$(sed -n 's/^listening 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$tmp/echo.out")"
upstream_port="$(free_port)"
nginx_conf "$tmp/upstream" "$upstream_n" "
  server {
    listen 127.0.0.1:$upstream_port backlog=4096;
    root $tmp/upstream/www;
    location /ws/ {
      proxy_pass http://127.0.0.1:$echo_port;
      proxy_http_version 1.1;
      proxy_set_header Upgrade \$http_upgrade;
      proxy_set_header Connection upgrade;
      proxy_read_timeout 3600s;
    }
  }"
start_nginx "$tmp/upstream" "$upstream_cpus" "$upstream_port"

# nginx as the reverse proxy compared: 4 workers, upstream connections kept alive.
nginx_port="$(free_port)"
nginx_conf "$tmp/proxy" "$proxy_n" "
  proxy_http_version 1.1;
  proxy_buffer_size 64k;
  proxy_buffers 8 64k;
  proxy_busy_buffers_size 128k;
  proxy_max_temp_file_size 0;
  upstream pooled { server 127.0.0.1:$upstream_port; keepalive 128; keepalive_requests 100000000; }
  server {
    listen 127.0.0.1:$nginx_port backlog=4096;
    location / { proxy_pass http://pooled; proxy_set_header Connection \"\"; }
    location /ws/ {
      proxy_pass http://pooled;
      proxy_set_header Upgrade \$http_upgrade;
      proxy_set_header Connection upgrade;
      proxy_read_timeout 3600s;
    }
  }"
start_nginx "$tmp/proxy" "$proxy_cpus" "$nginx_port"

# The program, whole, on the same processors: its window and web view under a virtual
# display, its core on a fixed port with the upstream as its API upstream.
program_port="$(free_port)"
(
  set +e
  env -i PATH="$PATH" HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/home" \
    HOLLOWMERE_CORE_PORT="$program_port" HOLLOWMERE_API_UPSTREAM="http://127.0.0.1:$upstream_port" \
    HOLLOWMERE_KNOWLEDGE_DB="$tmp/knowledge.sqlite" \
    taskset -c "$proxy_cpus" xvfb-run -a "$program" >"$tmp/program.out" 2>&1
) &
started+=($!)
for ((i = 0; i < 600; i++)); do
  curl -s -o /dev/null "http://127.0.0.1:$program_port/api/x.json" && break
  sleep 0.05
done
curl -s -o /dev/null "http://127.0.0.1:$program_port/api/x.json" || die "the program did not start: $(tail -5 "$tmp/program.out")"
program_pid="$(pgrep -n -f "^$program" || true)"
# Stopped at the end with the rest: xvfb-run and its display end with it.
[ -n "$program_pid" ] && started+=("$program_pid")
sleep 2  # the window and the web view settle

wrk_line() {  # URL THREADS CONNECTIONS SECONDS
  taskset -c "$load_cpus" wrk -t "$2" -c "$3" -d "${4}s" --timeout 10s -s "$here/wrk_report.lua" "$1" 2>&1 \
    | grep '^rps=' || echo "rps=0 p50_us=0 p99_us=0 requests=0 errors=1 non2xx=0"
}
port_of() {
  case "$1" in
    upstream) echo "$upstream_port" ;;
    program) echo "$program_port" ;;
    nginx) echo "$nginx_port" ;;
  esac
}
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print 0; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.0f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo
echo "== Whole program against nginx, $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "commit $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown); proxy CPUs $proxy_cpus, upstream"\
  "(nginx, $upstream_n workers) $upstream_cpus, wrk $load_cpus; load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "program: $(awk '/^Threads:/ { print $2 }' "/proc/$program_pid/status" 2>/dev/null || echo '?') threads in its"\
  "main process; $runs runs of ${seconds} s (load) and ${single_seconds} s (one connection), medians"

declare -A rps sp50
for path in /api/x.json /api/big.bin; do
  for side in upstream program nginx; do
    url="http://127.0.0.1:$(port_of "$side")$path"
    wrk_line "$url" "$load_n" 64 1 >/dev/null  # warm-up
    loads=() singles=() errors=0
    for ((r = 0; r < runs; r++)); do
      line="$(wrk_line "$url" "$load_n" 64 "$seconds")"
      single="$(wrk_line "$url" 1 1 "$single_seconds")"
      loads+=("$(field rps "$line")")
      singles+=("$(field p50_us "$single")")
      errors=$((errors + $(field errors "$line") + $(field non2xx "$line") + $(field errors "$single") + $(field non2xx "$single")))
    done
    rps[$side,$path]="$(printf '%s\n' "${loads[@]}" | median)"
    sp50[$side,$path]="$(printf '%s\n' "${singles[@]}" | median)"
    printf '%-14s %-9s req/s %8s (runs: %s)  one connection p50 %5s us (runs: %s)  errors %s\n' "$path" "$side" \
      "${rps[$side,$path]}" "${loads[*]}" "${sp50[$side,$path]}" "${singles[*]}" "$errors"
  done
  echo "$path: program / nginx req/s x$(ratio "${rps[program,$path]}" "${rps[nginx,$path]}");"\
    "added p50 on one connection: program $(difference "${sp50[program,$path]}" "${sp50[upstream,$path]}") us,"\
    "nginx $(difference "${sp50[nginx,$path]}" "${sp50[upstream,$path]}") us"
done

# The one-connection p50 again, the three taken in turn a few hundred GETs at a time on
# connections opened anew each round: the load of a shared machine then falls on each
# alike, where the runs above are seconds apart.
line="$(taskset -c "${load_cpus%%[,-]*}" "$bin/gateway_bench_client" http-latency --path /api/x.json \
  --ports "$upstream_port,$program_port,$nginx_port" || true)"
p50_of() { printf '%s\n' "$line" | sed -n "s/^port=$1 .*p50_us=\([0-9.]*\).*/\1/p"; }
echo "/api/x.json one connection, taken in turn: p50 upstream $(p50_of "$upstream_port") us, program"\
  "$(p50_of "$program_port") us, nginx $(p50_of "$nginx_port") us; added: program"\
  "$(difference "$(p50_of "$program_port")" "$(p50_of "$upstream_port")") us, nginx"\
  "$(difference "$(p50_of "$nginx_port")" "$(p50_of "$upstream_port")") us;"\
  "$(printf '%s\n' "$line" | grep '^errors=')"

echo
declare -A ws
for side in upstream program nginx; do
  for n in 1 "$ws_connections"; do
    line="$(taskset -c "$load_cpus" "$bin/gateway_bench_client" ws-echo --port "$(port_of "$side")" --path /ws/echo \
      --connections "$n" --size "$ws_size" --seconds "$single_seconds" --threads "$load_n" || true)"
    ws[$side,$n]="$(field msgs_per_s "$line")"
    printf 'WebSocket echo %-9s %2s connection(s): %8s msgs/s, p50 %5s us, errors %s\n' "$side" "$n" \
      "$(field msgs_per_s "$line")" "$(field p50_us "$line")" "$(field errors "$line")"
  done
done
echo "WebSocket echo over $ws_connections connections: program / nginx x$(ratio "${ws[program,$ws_connections]:-0}" "${ws[nginx,$ws_connections]:-0}")"
echo "load average at the end $(cut -d' ' -f1-3 /proc/loadavg)"

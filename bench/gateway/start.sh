# Sourced by the gateway bench scripts after bench_tmp: starts the bench upstream and a
# gateway program pointed at it, both stopped at exit. Expects $bin, $gateway_program, $tmp
# and a die function.

# start_upstream THREADS: sets upstream_port.
start_upstream() {
  "$bin/gateway_bench_upstream" --threads "$1" >"$tmp/upstream.out" 2>&1 &
  started+=($!)
  wait_line "$tmp/upstream.out" '^listening' 10 || die "the upstream did not start"
  upstream_port="$(sed -n 's/^listening 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$tmp/upstream.out")"
}

# start_gateway SECONDS [WRAPPER...]: the gateway program, under WRAPPER when one is given
# (valgrind, say), given SECONDS to start listening. Sets gateway_pid (the program's own,
# from the line it prints), gateway_port and launched_pid (what was started: the wrapper).
start_gateway() {
  local seconds="$1"
  shift
  mkdir -p "$tmp/home"
  env -i PATH="$PATH" HOME="$tmp/home" HOLLOWMERE_API_UPSTREAM="http://127.0.0.1:$upstream_port" \
    HOLLOWMERE_KNOWLEDGE_DB="$tmp/knowledge.sqlite" "$@" "$gateway_program" >"$tmp/gateway.out" 2>"$tmp/gateway.err" &
  launched_pid=$!
  started+=($launched_pid)
  wait_line "$tmp/gateway.out" '^listening' "$seconds" ||
    die "the gateway did not start: $(tail -5 "$tmp/gateway.err")"
  gateway_pid="$(sed -n 's/^listening .* pid \([0-9]*\).*/\1/p' "$tmp/gateway.out")"
  gateway_port="$(sed -n 's|^listening http://127\.0\.0\.1:\([0-9]*\).*|\1|p' "$tmp/gateway.out")"
}

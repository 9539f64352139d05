# Helpers shared by the benchmark scripts; sourced, never run on their own. They expect
# $root (the source tree), $build (the bench build tree) and a die function.

# bench_build TARGET...: configures $build with the program's own build type
# (RelWithDebInfo: -O2 -g -DNDEBUG), without the sanitizers, the tests or the desktop, and
# builds the targets (HM_BENCH_JOBS jobs, default 2: the machine is shared).
bench_build() {
  mkdir -p "$build"
  echo "building the bench programs in $build"
  if ! cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHM_CORE_TESTS=OFF \
       -DBUILD_TESTING=OFF -DHM_DESKTOP=OFF -DHM_BENCH=ON >"$build/bench-configure.log" 2>&1; then
    tail -30 "$build/bench-configure.log"
    die "configure failed"
  fi
  if ! cmake --build "$build" -j "${HM_BENCH_JOBS:-2}" --target "$@" >"$build/bench-build.log" 2>&1; then
    grep -E "error|FAILED" "$build/bench-build.log" | head -30
    die "build failed (full log: $build/bench-build.log)"
  fi
}

# bench_tmp NAME: a fresh temporary directory in $tmp; at exit every process id in
# $started is stopped and the directory removed.
started=()
bench_tmp() {
  tmp="$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")"
  trap bench_cleanup EXIT
}
bench_cleanup() {
  local p
  for p in "${started[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}

# wait_line FILE REGEX SECONDS
wait_line() {
  local i
  for ((i = 0; i < $3 * 20; i++)); do
    grep -Eq "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

# field KEY LINE: the value of KEY=value in a figures line.
field() { awk -v k="$1" '{ for (i = 1; i <= NF; i++) { n = index($i, "="); if (substr($i, 1, n - 1) == k) { print substr($i, n + 1); exit } } }' <<<"$2"; }

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
difference() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%+.0f", a - b }'; }

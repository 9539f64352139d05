#!/usr/bin/env bash
# The knowledge benchmark (see README.md): installs numpy for the comparison when it is
# missing, builds knowledge_bench in the default build tree and runs it with the
# arguments given (bench/knowledge/run.sh --sizes 1000,10000).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="$root/build"

"$root/bench/install-tools.sh" knowledge
if [ ! -f "$build/build.ninja" ]; then
  (cd "$root" && cmake --preset default)
fi
cmake --build "$build" -j "${HM_BENCH_JOBS:-4}" --target knowledge_bench
exec "$build/bench/knowledge/knowledge_bench" "$@"

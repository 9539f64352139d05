#!/usr/bin/env bash
# The knowledge benchmark (see README.md): installs numpy for the comparison when it is
# missing, builds knowledge_bench in the bench build tree (HM_BENCH_BUILD_DIR, default
# build-bench) and runs it with the arguments given (bench/knowledge/run.sh --sizes 1000,10000).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${HM_BENCH_BUILD_DIR:-$root/build-bench}"
die() { echo "knowledge bench: $*" >&2; exit 1; }
. "$root/bench/common/helpers.sh"

"$root/bench/install-tools.sh" knowledge
bench_build knowledge_bench
exec "$build/bench/knowledge/knowledge_bench" "$@"

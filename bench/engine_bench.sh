#!/usr/bin/env bash
# Builds the rules-engine benchmark (Release, no Python) in a build directory
# of its own and runs it. Usage: bench/engine_bench.sh [games]
# ENGINE_BENCH_BUILD_DIR reuses a build directory across runs.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${ENGINE_BENCH_BUILD_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/engine-bench.XXXXXX")}"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release \
  -DTARNEX_BUILD_PYTHON=OFF -DTARNEX_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target engine_bench -j"$(nproc)" >/dev/null
exec "$build/bench/engine_bench" "$@"

#!/usr/bin/env bash
# Builds everything and runs every test: GoogleTest suites through CTest,
# then what JS sees through node --test.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/build.sh
if [ "${KAVLO_SANITIZE:-0}" = "1" ]; then
  build="${KAVLO_BUILD_DIR:-$root/build-asan}"
else
  build="${KAVLO_BUILD_DIR:-$root/build}"
fi
export KAVLO_BUILD_DIR="$build"

if [ "${KAVLO_SANITIZE:-0}" = "1" ]; then
  export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
fi

jobs="${KAVLO_JOBS:-$(nproc)}"
# Many model tests run side by side, each with its own ggml thread team:
# OpenMP workers that spin while they wait starve the other processes, so
# they sleep instead.
export OMP_WAIT_POLICY="${OMP_WAIT_POLICY:-PASSIVE}"
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600

shopt -s nullglob globstar
js_tests=(apps/**/test/*.test.mjs libs/**/test/*.test.mjs tools/**/test/*.test.mjs)
if [ "${#js_tests[@]}" -gt 0 ]; then
  if [ "${KAVLO_SANITIZE:-0}" = "1" ]; then
    # The addons are instrumented: the sanitizer runtime must be loaded first.
    export LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)"
    export ASAN_OPTIONS="detect_leaks=0:${ASAN_OPTIONS:-}"
  fi
  node --test --test-concurrency="$jobs" "${js_tests[@]}"
fi

#!/usr/bin/env bash
# Builds everything, then runs every benchmark program (executables named
# *_bench in the build tree) and prints their figures. Pass names to run only
# those: bash scripts/bench.sh models_base_bench
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/build.sh
build="${KAVLO_BUILD_DIR:-$root/build}"
# On a shared, loaded machine OpenMP workers that spin at ggml's per-node
# barriers hold the cores the one late worker needs, and a multi-threaded
# graph of a few thousand nodes runs ten times slower than on one thread;
# sleeping workers keep the figures about the code (as in scripts/test.sh).
# Set OMP_WAIT_POLICY=ACTIVE to measure the default policy.
export OMP_WAIT_POLICY="${OMP_WAIT_POLICY:-PASSIVE}"
# Benchmarks run the deliverables' code, which loads libkavlo_spm from beside
# itself or by name: they find the one in out/.
export LD_LIBRARY_PATH="$build/out${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
mapfile -t benches < <(find "$build" -path "$build/_deps" -prune -o -type f -name '*_bench' -perm -u+x -print | sort)
for b in "${benches[@]}"; do
  name="$(basename "$b")"
  if [ "$#" -gt 0 ] && [[ " $* " != *" $name "* ]]; then continue; fi
  echo "== $name"
  "$b"
done

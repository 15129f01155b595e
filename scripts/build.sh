#!/usr/bin/env bash
# Installs what is missing, then configures and builds everything into build/
# (or into $KAVLO_BUILD_DIR). With KAVLO_SANITIZE=1 the build uses ASan+UBSan
# and goes to build-asan/ by default.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/install-deps.sh

sanitize="${KAVLO_SANITIZE:-0}"
if [ "$sanitize" = "1" ]; then
  build="${KAVLO_BUILD_DIR:-$root/build-asan}"
  extra=(-DKAVLO_SANITIZE=ON)
else
  build="${KAVLO_BUILD_DIR:-$root/build}"
  extra=()
fi

# Compiler output is cached outside the clone; paths are taken relative to
# the checkout so clones in other folders share the cache.
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/kavlo-ccache}"
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"

jobs="${KAVLO_JOBS:-$(nproc)}"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja "${extra[@]}"
fi
cmake --build "$build" -j "$jobs" ${KAVLO_TARGETS:+--target $KAVLO_TARGETS}

#!/usr/bin/env bash
# Fuzzes the model loaders with libFuzzer: builds the fuzz targets with clang,
# AddressSanitizer and UndefinedBehaviorSanitizer into build-fuzz/, writes the
# seed corpora with the normal build, then runs each target for a while.
#
#   bash scripts/fuzz.sh [seconds per target] [target ...]
#
# Targets: classifier parakeet silero_vad nkf gtcrn qwen3_asr sortformer deim
# surya llm_file (all by default; llm_file fuzzes the LLM file check alone,
# as llama.cpp does not build with Debian 12's clang 14). The targets hotword,
# gliner and spm reach the base library, which needs std::expected (not
# offered to clang by Debian 12's libstdc++): they are not built here, only
# replayed by CTest, where llm_file also hands what passes to llama.cpp.
# The corpus grows in build-fuzz/corpus/<target>/; a crash input is written
# to build-fuzz/crashes/<target>/. Copy it into
# apps/vantro-models/cpp/fuzz/crashes/<target>/ once fixed: CTest replays
# every file there in the normal build.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
seconds="${1:-60}"
shift || true
targets=("$@")
[ "${#targets[@]}" -gt 0 ] || targets=(classifier parakeet silero_vad nkf gtcrn qwen3_asr sortformer deim surya llm_file)
jobs="${KAVLO_JOBS:-$(nproc)}"
fuzz_build="${KAVLO_FUZZ_BUILD_DIR:-$root/build-fuzz}"

# The seed corpora come from the normal build.
KAVLO_TARGETS=vx_fuzz_seeds bash scripts/build.sh
build="${KAVLO_BUILD_DIR:-$root/build}"
"$build/apps/vantro-models/cpp/fuzz/vx_fuzz_seeds" "$fuzz_build/seeds"

export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/kavlo-ccache}"
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
# ggml computes sizes with pointer arithmetic from null, reads packed blocks
# unaligned and calls kernels through pointers of a generic type, on purpose:
# those three checks are left out.
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=pointer-overflow,alignment,function"
flags+=" -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
CC=clang CXX=clang++ cmake -S "$root" -B "$fuzz_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKAVLO_FUZZ=ON -DKAVLO_BUILD_TESTS=OFF -DKAVLO_BUILD_BENCH=OFF \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" \
  >/dev/null
exes=()
for t in "${targets[@]}"; do exes+=("vx_fuzz_$t"); done
cmake --build "$fuzz_build" -j "$jobs" --target "${exes[@]}"

export ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:${ASAN_OPTIONS:-}"
status=0
for t in "${targets[@]}"; do
  corpus="$fuzz_build/corpus/$t"
  crashes="$fuzz_build/crashes/$t"
  mkdir -p "$corpus" "$crashes"
  echo "fuzz: $t for ${seconds}s"
  # The crash inputs found so far, for the families that have some.
  known=()
  [ -d "$root/apps/vantro-models/cpp/fuzz/crashes/$t" ] && known=("$root/apps/vantro-models/cpp/fuzz/crashes/$t")
  if ! "$fuzz_build/apps/vantro-models/cpp/fuzz/vx_fuzz_$t" "$corpus" "$fuzz_build/seeds/$t" \
      "${known[@]}" -max_total_time="$seconds" -rss_limit_mb=2048 \
      -timeout=30 -max_len=2000000 -artifact_prefix="$crashes/" -print_final_stats=1; then
    echo "fuzz: $t found a crash; inputs in $crashes"
    status=1
  fi
done
exit $status

#!/usr/bin/env bash
# Builds everything, then runs every benchmark program (executables named
# *_bench in the build tree) and prints their figures. Pass names to run only
# those: bash scripts/bench.sh models_base_bench
#   --threads 1,4,8   the thread counts the threaded benchmarks run (they read
#                     KAVLO_BENCH_THREADS; default 1,2,4,8, each count at most
#                     the CPUs the benchmarks may run on)
# Every figure with a target prints a "target | ..." line (ours, the baseline
# of the same run, their ratio, the goal); at the end these are gathered into
# a table, printed and written to $build/bench-summary.md, with each
# benchmark's whole output in $build/bench-logs/.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
names=()
while [ "$#" -gt 0 ]; do
  case "$1" in
    --threads)
      [ "$#" -ge 2 ] || { echo "bench.sh: --threads needs a list such as 1,4,8" >&2; exit 2; }
      export KAVLO_BENCH_THREADS="$2"; shift 2 ;;
    --threads=*) export KAVLO_BENCH_THREADS="${1#--threads=}"; shift ;;
    *) names+=("$1"); shift ;;
  esac
done
export KAVLO_BENCH_THREADS="${KAVLO_BENCH_THREADS:-1,2,4,8}"
bash scripts/build.sh
build="${KAVLO_BUILD_DIR:-$root/build}"
# The benchmarks run the thread policy the app ships with: OpenMP workers
# spin about 75 us at ggml's barriers and after each graph, then sleep
# (libkavlo_openmp_wait), each model backend on its own thread count, the
# meeting's two tracks in one batched stream. A wait set in the environment
# (OMP_WAIT_POLICY, GOMP_SPINCOUNT) takes its place; the test suite runs
# with OMP_WAIT_POLICY=PASSIVE, as its programs run side by side. Some
# figures run beside a busy child process that a benchmark starts itself.
# Benchmarks run the deliverables' code, which loads libkavlo_spm from beside
# itself or by name: they find the one in out/.
export LD_LIBRARY_PATH="$build/out${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
mapfile -t benches < <(find "$build" -path "$build/_deps" -prune -o -type f -name '*_bench' -perm -u+x -print | sort)
logs="$build/bench-logs"
mkdir -p "$logs"
failed=()
ran=()
# The CPUs' time stolen by the host (given to other guests of a virtual
# machine, which the guest cannot see as load) while each benchmark ran, as
# a share of all the CPUs' time then: figures of a run with a few per cent
# or more are unsteady, threaded ones most.
cpu_counters() { awk '$1 == "cpu" { t = 0; for (i = 2; i <= 9; i++) t += $i; print t, $9; exit }' /proc/stat; }
steal_since() {
  awk -v a="$1" -v b="$(cpu_counters)" 'BEGIN { split(a, x, " "); split(b, y, " "); d = y[1] - x[1];
    printf "%.1f %%", (d > 0 ? 100 * (y[2] - x[2]) / d : 0) }'
}
stolen=()
for b in "${benches[@]}"; do
  name="$(basename "$b")"
  if [ "${#names[@]}" -gt 0 ] && [[ " ${names[*]} " != *" $name "* ]]; then continue; fi
  echo "== $name"
  ran+=("$name")
  before="$(cpu_counters)"
  if ! "$b" 2>&1 | tee "$logs/$name.log"; then failed+=("$name"); fi
  stolen+=("$name $(steal_since "$before")")
  # The dictation latencies again with the small Qwen3-ASR trained here: a
  # model that stops with its end-of-turn token as real speech makes it.
  if [ "$name" = dictation_bench ] && [ -f "$root/models/qwen3-asr-small.gguf" ]; then
    echo "== $name (trained model)"
    ran+=("$name-trained")
    before="$(cpu_counters)"
    if ! "$b" --model "$root/models/qwen3-asr-small.gguf" 2>&1 | tee "$logs/$name-trained.log"; then
      failed+=("$name-trained")
    fi
    stolen+=("$name-trained $(steal_since "$before")")
  fi
done

summary="$build/bench-summary.md"
{
  echo "machine: $(lscpu 2>/dev/null | sed -n 's/^Model name: *//p' | head -1), $(nproc --all) CPUs;" \
    "the benchmarks may run on $(nproc) ($(taskset -pc $$ 2>/dev/null | sed 's/.*: //')); load average $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "threads asked: $KAVLO_BENCH_THREADS, each at most the CPUs the benchmarks may run on"
  echo "threads: the pool size a figure asked for, and the CPUs it ran on (with the one a busy process kept busy beside it)"
  echo "teams: the threads each side's graph computations really took (their mean, least-most and count);" \
    "none counted: code that sizes no teams (a peer program, plain products on the whole pool, one thread's work)"
  echo "ours and baseline: medians of the rounds; ratio: ours / baseline of those medians"
  echo
  echo "| benchmark | figure | threads | teams | target | ours | baseline | ratio | met | rounds |"
  echo "|---|---|---|---|---|---|---|---|---|---|"
  for name in "${ran[@]}"; do
    # Fields are found by their names, wherever a line puts them.
    awk -F' [|] ' -v bench="$name" '$1 == "target" {
      t = ""; k = "-"; o = ""; b = ""; r = ""; g = ""; m = ""; n = ""
      for (i = 3; i <= NF; i++) {
        f = $i
        if (sub(/^threads /, "", f)) t = f
        else if (sub(/^teams /, "", f)) k = f
        else if (sub(/^ours /, "", f)) o = f
        else if (sub(/^baseline /, "", f)) b = f
        else if (sub(/^ratio /, "", f)) r = f
        else if (sub(/^goal /, "", f)) g = f
        else if (sub(/^met /, "", f)) m = f == "yes" ? "met" : f == "no" ? "not met" : f
        else if (sub(/^medians of /, "", f) || sub(/^rounds /, "", f)) { sub(/ rounds$/, "", f); n = f }
      }
      printf "| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", bench, $2, t, k, g, o, b, r, m, n
    }' "$logs/$name.log"
  done
  for name in "${failed[@]}"; do echo "| $name | (exited with an error: see bench-logs/$name.log) | | | | | | | failed | |"; done
  echo
  printf 'CPU time stolen by the host while each ran (of all the CPUs'"'"' time; a few per cent or more makes threaded figures unsteady): '
  (IFS=';'; echo "${stolen[*]}" | sed 's/;/; /g')
} > "$summary"
echo "== summary ($summary)"
cat "$summary"
[ "${#failed[@]}" -eq 0 ]

#!/usr/bin/env bash
# Deepens the committed Qwen3-ASR file and fine-tunes it on the road corpus
# and on long dictations: the encoder goes from 3 to 6 layers and the
# decoder from 2 to 4, the new layers starting as identities (so step 0 is
# the committed file), with the mix of train_asr_long.sh. Runs as several
# data-parallel processes (KAVLO_TRAIN_RANKS x KAVLO_TRAIN_THREADS). Writes
# the new file and the engine test's reference ids into the tree.
# Resumable: rerun the same command.
#
# KAVLO_ASR_DEEP_INIT starts from another file (one this script wrote, for a
# second round), KAVLO_ASR_DEEP_HEADS from the frame heads of a checkpoint
# of that run, and KAVLO_ASR_DEEP_LR sets the peak learning rate.
#
#   bash tools/train/train_asr_deep.sh [RUN_DIR] [ASR_RUN_DIR]
#       (defaults /work/train-runs/qdeep and /work/train-runs/asr)
#
# Needs train_asr_road.sh's word bank and road corpus (ASR_RUN_DIR/corpus,
# ASR_RUN_DIR/road) and a built tree.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
run="${1:-/work/train-runs/qdeep}"
asr="${2:-/work/train-runs/asr}"
seed="${KAVLO_TRAIN_SEED:-49}"
ranks="${KAVLO_TRAIN_RANKS:-3}"
threads="${KAVLO_TRAIN_THREADS:-4}"
steps="${KAVLO_ASR_DEEP_STEPS:-1500}"
init="${KAVLO_ASR_DEEP_INIT:-$root/models/qwen3-asr-small.gguf}"
lr="${KAVLO_ASR_DEEP_LR:-3e-4}"
# Fresh frame heads learn alone for 60 steps before the guide uses them;
# heads of an earlier run guide from the first step.
heads=(--heads-warmup 60 --guide-from 100)
[ -z "${KAVLO_ASR_DEEP_HEADS:-}" ] || heads=(--heads-from "$KAVLO_ASR_DEEP_HEADS" --heads-warmup 0 --guide-from 0)
mkdir -p "$run/run" "$run/init"
export OMP_WAIT_POLICY=PASSIVE
[ -f "$run/init/qwen3-asr-small.gguf" ] || cp "$init" "$run/init/qwen3-asr-small.gguf"
ft() {
  local id; id="$(date +%s)"
  local pids=()
  for r in $(seq 0 $((ranks - 1))); do
    nice -n 10 /usr/bin/python3 "$here/asr_train.py" "$asr/corpus" "$run/run" --seed "$seed" --threads "$threads" \
      --ranks "$ranks" --rank "$r" --ranks-id "$id" \
      --init "$run/init/qwen3-asr-small.gguf" --road "$asr/road" --enc-layers 6 --dec-layers 4 \
      --batch 8 --max-words 30 --road-batch 8 --long-batch 6 --group 6 --lr "$lr" --warmup 90 \
      "${heads[@]}" --guide-weight 1.0 --input-noise 0.1 \
      --eval-every 250 --road-eval 16 --long-eval 8 --joint-steps "$steps" \
      --export "$run/run/qwen3_asr.gguf" "$@" &
    pids+=($!)
  done
  # A rank that fails stops the others, which would wait for it.
  local rc=0
  for _ in "${pids[@]}"; do
    if ! wait -n; then rc=1; kill "${pids[@]}" 2>/dev/null || true; fi
  done
  rm -f "$run/run/ranks-$id"
  return "$rc"
}
ft
if [ -n "${KAVLO_ASR_DEEP_CKPT:-}" ]; then
  KAVLO_TRAIN_RANKS=1 ranks=1 ft --export-ckpt "$KAVLO_ASR_DEEP_CKPT"
fi
cp "$run/run/qwen3_asr.gguf" "$root/models/qwen3-asr-small.gguf"
cp "$run/run/qwen3_asr_reference.txt" "$root/apps/vantro-models/cpp/qwen3-asr/test/fixtures/trained_reference.txt"
echo "copied the file and its reference ids into the tree"

#!/usr/bin/env bash
# Fine-tunes the committed Qwen3-ASR file on long dictations: utterances of
# several road dictations one after the other, up to the longest piece the
# routes hand the recogniser (30 s of voiced audio one-shot, 15 s streaming),
# mixed with the short clips and dictations of train_asr_road.sh. Writes the
# new file and the engine test's reference ids into the tree. Resumable:
# rerun the same command.
#
#   bash tools/train/train_asr_long.sh [RUN_DIR] [ASR_RUN_DIR]
#       (defaults /work/train-runs/qlong and /work/train-runs/asr)
#
# Needs train_asr_road.sh's run: its word bank, road corpus and the
# checkpoint the committed file was written from (its frame heads, which the
# file does not carry). Every evaluation that improves the held-out road
# figures leaves a candidate checkpoint (RUN_DIR/run/cand-STEP.pt);
# KAVLO_ASR_LONG_CKPT=that file exports it instead of the last step.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
run="${1:-/work/train-runs/qlong}"
asr="${2:-/work/train-runs/asr}"
seed="${KAVLO_TRAIN_SEED:-49}"
threads="${KAVLO_TRAIN_THREADS:-3}"
mkdir -p "$run/run" "$run/init"
export OMP_WAIT_POLICY=PASSIVE
py() { nice -n 10 /usr/bin/python3 "$@"; }
# The file to start from, kept before the tree's copy is replaced, so that a
# rerun starts from the same file.
[ -f "$run/init/qwen3-asr-small.gguf" ] || cp "$root/models/qwen3-asr-small.gguf" "$run/init/"
ft() {
  py "$here/asr_train.py" "$asr/corpus" "$run/run" --seed "$seed" --threads "$threads" \
    --init "$run/init/qwen3-asr-small.gguf" --heads-from "$asr/road-run/ckpt.pt" --road "$asr/road" \
    --batch 8 --max-words 30 --road-batch 8 --long-batch 6 --group 6 --lr 3e-4 --warmup 30 \
    --guide-from 0 --guide-weight 1.0 --eval-every 100 --road-eval 16 --long-eval 8 \
    --export "$run/run/qwen3_asr.gguf" "$@"
}
# From step 250 a tenth of the decoder's input words are random ones; at
# step 750 the cosine planned over 1 200 steps is shortened to 1 050 (for
# the time there was).
ft --joint-steps 1200 --stop-at 250
ft --joint-steps 1200 --stop-at 750 --input-noise 0.1
ft --joint-steps 1050 --input-noise 0.1
if [ -n "${KAVLO_ASR_LONG_CKPT:-}" ]; then
  ft --joint-steps 1050 --export-ckpt "$KAVLO_ASR_LONG_CKPT"
fi
cp "$run/run/qwen3_asr.gguf" "$root/models/qwen3-asr-small.gguf"
cp "$run/run/qwen3_asr_reference.txt" "$root/apps/vantro-models/cpp/qwen3-asr/test/fixtures/trained_reference.txt"
echo "copied the file and its reference ids into the tree"

#!/usr/bin/env bash
# Builds the recognisers' speech corpus, trains the small Qwen3-ASR and writes
# its GGUF file into the tree with the engine test's reference ids.
# Resumable: rerun the same command after an interruption and it continues
# from the last checkpoint.
#
#   bash tools/train/train_asr.sh [RUN_DIR]      (default /work/train-runs/asr)
#
# Needs tools/train/install.sh and a built tree (for llama.cpp's gguf-py and
# the Qwen2 vocabulary).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
run="${1:-/work/train-runs/asr}"
seed="${KAVLO_TRAIN_SEED:-49}"
threads="${KAVLO_TRAIN_THREADS:-5}"
mkdir -p "$run/run"
py() { nice -n 10 /usr/bin/python3 "$@"; }
py "$here/word_clips.py" "$run/corpus" --seed "$seed" --voices 96 --sentences 24000 --jobs 6
py "$here/asr_train.py" "$run/corpus" "$run/run" --seed "$seed" --threads "$threads" --batch 24 \
  --enc-steps 2000 --enc-cosine 2000 --ctc-from 400 --dec-steps 0 --joint-steps 2500 --eval-every 250 --guide-sentences \
  --export "$run/run/qwen3_asr.gguf"
cp "$run/run/qwen3_asr.gguf" "$root/models/qwen3-asr-small.gguf"
cp "$run/run/qwen3_asr_reference.txt" "$root/apps/vantro-models/cpp/qwen3-asr/test/fixtures/trained_reference.txt"
echo "copied the file and its reference ids into the tree"

#!/usr/bin/env bash
# Fine-tunes the committed Qwen3-ASR file on what the shipped road hands it:
# renders the road corpus (dictations in every English accent, through the
# dictation session's chain with the build's dictation_road), then trains
# from models/qwen3-asr-small.gguf and writes the new file and the engine
# test's reference ids into the tree. Resumable like train_asr.sh.
#
#   bash tools/train/train_asr_road.sh [RUN_DIR]   (default /work/train-runs/asr)
#
# Needs the word bank of train_asr.sh's corpus (word_clips.py) and a built
# tree (dictation_road, llama.cpp's gguf-py).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
run="${1:-/work/train-runs/asr}"
seed="${KAVLO_TRAIN_SEED:-49}"
threads="${KAVLO_TRAIN_THREADS:-4}"
build="${KAVLO_BUILD_DIR:-$root/build}"
mkdir -p "$run/road-run"
py() { nice -n 10 /usr/bin/python3 "$@"; }
py "$here/word_clips.py" "$run/corpus" --seed "$seed" --voices 96 --sentences 3000 --jobs 4
py "$here/road_corpus.py" "$run/road" --road "$build/apps/vantro-voice-engine/src/preprocess/dictation_road" \
  --seed "$seed" --items 6000 --heldout 48 --jobs 4
# The guided head weighs 0.3 up to step 800 and 1.0 after it.
ft() {
  py "$here/asr_train.py" "$run/corpus" "$run/road-run" --seed "$seed" --threads "$threads" \
    --init "$root/models/qwen3-asr-small.gguf" --road "$run/road" --joint-steps "${KAVLO_ASR_ROAD_STEPS:-1300}" \
    --batch 12 --max-words 30 --road-batch 12 --group 6 --lr 5e-4 --guide-from 60 --eval-every 250 --road-eval 16 \
    --export "$run/road-run/qwen3_asr.gguf" "$@"
}
ft --stop-at 800
ft --guide-weight 1.0
cp "$run/road-run/qwen3_asr.gguf" "$root/models/qwen3-asr-small.gguf"
cp "$run/road-run/qwen3_asr_reference.txt" "$root/apps/vantro-models/cpp/qwen3-asr/test/fixtures/trained_reference.txt"
echo "copied the file and its reference ids into the tree"

#!/usr/bin/env bash
# Fine-tunes the committed Parakeet-TDT file on what the shipped road hands
# it: renders a small corpus of its own (word banks and whole sentences of
# its vocabulary), takes the road corpus and the word bank of the Qwen3-ASR
# road fine-tune (train_asr_road.sh; rendered here when they are missing),
# trains from the committed compact file with both vocabularies, then writes
# the new compact file, the hash of its expanded file and the engine test's
# reference clips and ids into the tree. Resumable: rerun the same command.
#
#   bash tools/train/train_parakeet_road.sh [RUN_DIR] [ASR_RUN_DIR]
#       (defaults /work/train-runs/parakeet-road and /work/train-runs/asr)
#
# A further round starts from the file a round wrote and may grow the
# encoder: KAVLO_PARAKEET_INIT (that compact file, its reference clips and
# ids next to it in reference/), KAVLO_PARAKEET_LAYERS (trained blocks, 3),
# KAVLO_PARAKEET_STEPS (one schedule of that many steps) and
# KAVLO_PARAKEET_LR (peak, 5e-4).
#
# Needs a built tree (dictation_road, llama.cpp's gguf-py).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
run="${1:-/work/train-runs/parakeet-road}"
asr="${2:-/work/train-runs/asr}"
seed="${KAVLO_TRAIN_SEED:-49}"
threads="${KAVLO_TRAIN_THREADS:-3}"
jobs="${KAVLO_TRAIN_JOBS:-3}"
build="${KAVLO_BUILD_DIR:-$root/build}"
model="$root/apps/vantro-models/src/asr_parakeet/model"
fixtures="$root/apps/vantro-models/src/asr_parakeet/test/fixtures"
mkdir -p "$run/run" "$run/road"
export MALLOC_TRIM_THRESHOLD_=4000000000 MALLOC_TOP_PAD_=536870912 OMP_WAIT_POLICY=PASSIVE
py() { nice -n 10 /usr/bin/python3 "$@"; }
# The file to start from and the reference it must reproduce, kept before
# the tree's copies are replaced, so that a rerun starts from the same file.
init="${KAVLO_PARAKEET_INIT:-$model/parakeet_tdt_compact.gguf}"
init_fixtures="$fixtures"
[ -z "${KAVLO_PARAKEET_INIT:-}" ] || init_fixtures="$(dirname "$init")/reference"
if [ ! -f "$run/init/parakeet_tdt_compact.gguf" ]; then
  mkdir -p "$run/init/fixtures"
  cp "$init" "$run/init/parakeet_tdt_compact.gguf"
  cp "$init_fixtures/"* "$run/init/fixtures/"
fi
if [ ! -f "$run/corpus/sentences.npz" ]; then
  py "$here/parakeet_corpus.py" "$run/corpus" --seed "$seed" --banks 100 --sentences 4000 --jobs "$jobs"
fi
[ -f "$asr/corpus/bank.npz" ] || py "$here/word_clips.py" "$asr/corpus" --seed "$seed" --voices 96 --sentences 3000 --jobs "$jobs"
# The road corpus's training part is the one train_asr_road.sh rendered; its
# held-out part is rendered here when that run's copy is gone.
[ -e "$run/road/road.npz" ] || [ ! -f "$asr/road/road.npz" ] || ln -s "$asr/road/road.npz" "$run/road/road.npz"
[ ! -f "$asr/road/road_heldout.npz" ] || [ -e "$run/road/road_heldout.npz" ] ||
  ln -s "$asr/road/road_heldout.npz" "$run/road/road_heldout.npz"
py "$here/road_corpus.py" "$run/road" --road "$build/apps/vantro-voice-engine/src/preprocess/dictation_road" \
  --seed "$seed" --items 6000 --heldout 48 --jobs "$jobs"
ft=(--seed "$seed" --threads "$threads" --init "$run/init/parakeet_tdt_compact.gguf" --fixtures "$run/init/fixtures"
    --road "$run/road" --bank "$asr/corpus/bank.npz" --tdt-from 0 --gate 0.5 --gate-from 0
    --lr "${KAVLO_PARAKEET_LR:-5e-4}" --warmup 50 --layers "${KAVLO_PARAKEET_LAYERS:-3}"
    --batch 12 --natural 4 --road-batch 4 --road-seconds 10 --eval-every 100 --road-eval 16)
out=(--export "$run/run/parakeet_tdt_compact.gguf" --reference "$run/run/reference")
if [ -n "${KAVLO_PARAKEET_STEPS:-}" ]; then
  py "$here/parakeet_train.py" "$run/corpus" "$run/run" "${ft[@]}" --steps "$KAVLO_PARAKEET_STEPS" "${out[@]}"
else
  # The first round was planned for 1 000 steps and lengthened to 1 200 at
  # step 300 (the learning rate follows the first schedule up to there).
  py "$here/parakeet_train.py" "$run/corpus" "$run/run" "${ft[@]}" --steps 1000 --stop-at 300
  py "$here/parakeet_train.py" "$run/corpus" "$run/run" "${ft[@]}" --steps 1200 "${out[@]}"
fi
cp "$run/run/parakeet_tdt_compact.gguf" "$model/parakeet_tdt_compact.gguf"
gguf_py="$(ls -d "$build/_deps/llama.cpp/gguf-py")"
PYTHONPATH="$gguf_py" /usr/bin/python3 "$model/expand_parakeet.py" "$model/parakeet_tdt_compact.gguf" \
  "$run/run/parakeet-tdt.gguf" "$model/parakeet_tdt.sha256" --record
cp "$run/run/reference/"* "$fixtures/"
echo "copied the compact file, its hash and the held-out reference into the tree"

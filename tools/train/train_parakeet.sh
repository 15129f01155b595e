#!/usr/bin/env bash
# Builds the Parakeet-TDT corpus, trains the recogniser, writes its compact
# GGUF file, the hash of the file the build expands it to, and the held-out
# WAVs with the ids PyTorch gives for them. Resumable: rerun the same command
# after an interruption and it continues from the last checkpoint.
#
#   bash tools/train/train_parakeet.sh [RUN_DIR]      (default /work/train-runs/parakeet)
#
# Needs tools/train/install.sh and a built tree (for llama.cpp's gguf-py).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
run="${1:-/work/train-runs/parakeet}"
seed="${KAVLO_TRAIN_SEED:-49}"
threads="${KAVLO_TRAIN_THREADS:-4}"
model="$root/apps/vantro-models/src/asr_parakeet/model"
fixtures="$root/apps/vantro-models/src/asr_parakeet/test/fixtures"
mkdir -p "$run"
# Large torch buffers stay with the process instead of going back to the
# system after every step (page faults dominate a step otherwise).
export MALLOC_TRIM_THRESHOLD_=4000000000 MALLOC_TOP_PAD_=536870912
py() { nice -n 10 /usr/bin/python3 "$@"; }
if [ ! -f "$run/corpus/sentences.npz" ]; then
  py "$here/parakeet_corpus.py" "$run/corpus" --seed "$seed" --sentences 12000 --jobs 4
fi
# The committed run was planned for 5 000 steps and shortened to 3 200 at step
# 1 000 (the learning rate follows the first schedule up to there).
train=(--seed "$seed" --threads "$threads" --tdt-from 800 --natural 16 --gate 0.5 --gate-from 800)
py "$here/parakeet_train.py" "$run/corpus" "$run/run" "${train[@]}" --steps 5000 --stop-at 1000
py "$here/parakeet_train.py" "$run/corpus" "$run/run" "${train[@]}" --steps 3200 \
  --export "$run/run/parakeet_tdt_compact.gguf" --reference "$run/run/reference"
cp "$run/run/parakeet_tdt_compact.gguf" "$model/parakeet_tdt_compact.gguf"
gguf_py="$(ls -d "${KAVLO_BUILD_DIR:-$root/build}/_deps/llama.cpp/gguf-py")"
PYTHONPATH="$gguf_py" /usr/bin/python3 "$model/expand_parakeet.py" "$model/parakeet_tdt_compact.gguf" \
  "$run/run/parakeet-tdt.gguf" "$model/parakeet_tdt.sha256" --record
mkdir -p "$fixtures"
cp "$run/run/reference/"* "$fixtures/"
echo "copied the compact file, its hash and the held-out reference into the tree"

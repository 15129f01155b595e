#!/usr/bin/env bash
# Trains the NKF echo canceller's gain network on the audio chain's sentence
# corpus (built by train_turn.sh's first step when missing) and writes the
# GGUF image the addon carries. Resumable: rerun the same command after an
# interruption and it continues from the last checkpoint.
#
#   bash tools/train/train_nkf.sh [RUN_DIR]      (default /work/train-runs/chain)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
run="${1:-/work/train-runs/chain}"
seed="${KAVLO_TRAIN_SEED:-49}"
threads="${KAVLO_TRAIN_THREADS:-1}"
mkdir -p "$run"
py() { nice -n 15 /usr/bin/python3 "$@"; }
if [ ! -f "$run/train.npz" ]; then
  py "$here/chain_corpus.py" "$run" --seed "$seed" --items 3000 --jobs 3
fi
py "$here/nkf_train.py" "$run" "$run/nkf" --seed "$seed" --steps 1000 --batch 8 --bins 128 --lr 2e-4 --threads "$threads" \
  --export "$run/nkf/nkf.gguf"
cp "$run/nkf/nkf.gguf" "$root/apps/vantro-models/src/embedded_models/weights/nkf.gguf"
cp "$run/nkf/nkf_reference.txt" "$root/apps/vantro-models/cpp/nkf/test/fixtures/nkf_trained_reference.txt"
echo "copied the file and its reference gains into the tree"

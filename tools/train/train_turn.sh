#!/usr/bin/env bash
# Builds the audio chain's sentence corpus (when missing), trains the
# end-of-turn classifier and writes the GGUF image the addon carries.
# Resumable: rerun the same command after an interruption and it continues
# from the last checkpoint.
#
#   bash tools/train/train_turn.sh [RUN_DIR]      (default /work/train-runs/chain)
#
# Needs tools/train/install.sh and a built tree (for llama.cpp's gguf-py).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
run="${1:-/work/train-runs/chain}"
seed="${KAVLO_TRAIN_SEED:-49}"
threads="${KAVLO_TRAIN_THREADS:-2}"
mkdir -p "$run"
py() { nice -n 15 /usr/bin/python3 "$@"; }
if [ ! -f "$run/train.npz" ]; then
  py "$here/chain_corpus.py" "$run" --seed "$seed" --items 3000 --jobs 3
fi
py "$here/turn_train.py" "$run" "$run/turn" --seed "$seed" --steps 1500 --batch 16 --layers 0 --lr 1e-3 --threads "$threads" \
  --export "$run/turn/smart_turn.gguf"
cp "$run/turn/smart_turn.gguf" "$root/apps/vantro-models/src/embedded_models/weights/smart_turn.gguf"
cp "$run/turn/smart_turn_reference.txt" "$root/apps/vantro-models/src/turn_detector/test/fixtures/smart_turn_reference.txt"
echo "copied the file and its reference logit into the tree"

#!/usr/bin/env bash
# Trains the NKF echo canceller's gain network on the audio chain's sentence
# corpus (rendered first when missing) and writes the GGUF image the addon
# carries: first along the path of a Kalman filter that knows the near-end
# power (teacher), then through the canceller's own arithmetic with the echo
# return loss enhancement and the near-end speech's level as the loss.
# Resumable: rerun the same command after an interruption and it continues
# from the last checkpoint of the stage it was in.
#
#   bash tools/train/train_nkf.sh [RUN_DIR]      (default /work/train-runs/chain)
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
py "$here/nkf_train.py" "$run" "$run/nkf-teacher" --stage teacher --seed "$seed" --steps 1200 --batch 8 --hops 64 --bins 128 \
  --lr 1e-3 --threads "$threads"
py "$here/nkf_train.py" "$run" "$run/nkf" --stage erle --init "$run/nkf-teacher/ckpt.pt" --seed "$seed" --steps 300 --batch 8 \
  --hops 96 --bins 128 --lr 2e-4 --near-weight 1 --eval-every 150 --threads "$threads" --export "$run/nkf/nkf.gguf"
cp "$run/nkf/nkf.gguf" "$root/apps/vantro-models/src/embedded_models/weights/nkf.gguf"
cp "$run/nkf/nkf_reference.txt" "$root/apps/vantro-models/cpp/nkf/test/fixtures/nkf_trained_reference.txt"
echo "copied the file and its reference gains into the tree"

#!/usr/bin/env bash
# Builds the language-identification corpus, trains the identifier and writes
# the GGUF image the addon carries. Resumable: rerun the same command after an
# interruption and it continues from the last checkpoint.
#
#   bash tools/train/train_lid.sh [RUN_DIR]      (default /work/train-runs/lid)
#
# Needs tools/train/install.sh and a built tree (for llama.cpp's gguf-py).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
run="${1:-/work/train-runs/lid}"
seed="${KAVLO_TRAIN_SEED:-49}"
threads="${KAVLO_TRAIN_THREADS:-2}"
mkdir -p "$run"
py() { nice -n 15 /usr/bin/python3 "$@"; }
if [ ! -f "$run/train.npz" ]; then
  py "$here/lid_corpus.py" "$run" --seed "$seed" --per-lang 500 --jobs 4
fi
py "$here/lid_train.py" "$run" "$run/run" --seed "$seed" --steps 600 --batch 32 --threads "$threads" --langs en,de,fr,es,it,ru \
  --export "$run/run/lang_id.gguf"
cp "$run/run/lang_id.gguf" "$root/apps/vantro-models/src/embedded_models/weights/lang_id.gguf"
cp "$run/run/lang_id_reference.txt" "$root/apps/vantro-models/src/lang_id/test/fixtures/lang_id_reference.txt"
echo "copied the file and its reference logits into the tree"

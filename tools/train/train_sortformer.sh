#!/usr/bin/env bash
# Renders the diarizer's corpus, trains it and writes models/sortformer-small.gguf
# and the engine test's reference clip and probabilities.
#   bash tools/train/train_sortformer.sh RUN_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
run=${1:?run directory}
threads=${KAVLO_TRAIN_THREADS:-2}
export MALLOC_TRIM_THRESHOLD_=1000000000 MALLOC_TOP_PAD_=268435456
mkdir -p "$run"
/usr/bin/python3 "$here/sortformer_corpus.py" render "$run/corpus" --jobs "${KAVLO_RENDER_JOBS:-4}"
# The committed run was planned for 900 steps and shortened to 550 at step 100.
/usr/bin/python3 "$here/sortformer_train.py" "$run" --corpus "$run/corpus" --threads "$threads" \
  --steps 900 --stop-at 100 --audio-per-step 96
/usr/bin/python3 "$here/sortformer_train.py" "$run" --corpus "$run/corpus" --threads "$threads" \
  --steps 550 --audio-per-step 96
/usr/bin/python3 "$here/sortformer_train.py" "$run" --corpus "$run/corpus" \
  --export "$root/models/sortformer-small.gguf" --reference "$root/apps/vantro-models/cpp/sortformer/test/fixtures"

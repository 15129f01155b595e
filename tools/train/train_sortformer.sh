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
# The committed run: planned for 900 steps, shortened to 550 at step 100,
# back to 900 at step 400, stopped for time at step 600.
for leg in "900 100" "550 400" "900 600"; do
  set -- $leg
  /usr/bin/python3 "$here/sortformer_train.py" "$run" --corpus "$run/corpus" --threads "$threads" \
    --steps "$1" --stop-at "$2" --audio-per-step 96
done
/usr/bin/python3 "$here/sortformer_train.py" "$run" --corpus "$run/corpus" \
  --export "$root/models/sortformer-small.gguf" --reference "$root/apps/vantro-models/cpp/sortformer/test/fixtures"

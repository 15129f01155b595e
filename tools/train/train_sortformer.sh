#!/usr/bin/env bash
# Renders the diarizer's corpus, trains it, exports RUN_DIR/sortformer-small.gguf
# and writes the engine test's reference clip and probabilities (offline and
# streamed).
#   bash tools/train/train_sortformer.sh RUN_DIR
# Each rerun resumes from the last checkpoint of its leg; an improving file is
# exported to RUN_DIR/candidate.gguf at every evaluation (CANDIDATES.txt).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
run=${1:?run directory}
threads=${KAVLO_TRAIN_THREADS:-3}
export MALLOC_TRIM_THRESHOLD_=1000000000 MALLOC_TOP_PAD_=268435456
mkdir -p "$run"
/usr/bin/python3 "$here/sortformer_corpus.py" render "$run/corpus" --jobs "${KAVLO_RENDER_JOBS:-4}" --twins 100
train_in() {
  local dir=$1
  shift
  /usr/bin/python3 "$here/sortformer_train.py" "$dir" --corpus "$run/corpus" --threads "$threads" \
    --eval-every 250 --candidate "$run/candidate.gguf" "$@"
}
# The committed file: first the encoder alone (the front end and the
# conformer, as they go into the file) as a speaker network on sentences of
# the training speakers and their twins, two speakers to an item, every
# frame naming its speaker (RUN_DIR/pre); then the whole diarizer from that
# encoder on the conversations, the speaker loss kept on every other step
# (RUN_DIR/diar); then three fine-tunes of its step 700 (below).
mkdir -p "$run/pre" "$run/diar"
train_in "$run/pre" --steps 280 --stop-at 100 --warmup 30 --twins --diar 0 --speaker 1 --speaker-batch 32 4 --pairs 24 \
  --eval-every 50
[ -e "$run/pre/step100.pt" ] || cp "$run/pre/checkpoint.pt" "$run/pre/step100.pt"
diar=(--init "$run/pre/step100.pt" --eval-every 100 --twins --speaker 0.2 --speaker-every 2 --speaker-batch 16 4
  --easy-until 250 --easy3-until 500 --stream-from 0.5 --same-variant 0.2 --pairs 24)
# Begun on a plan of 1100 steps, cut to 900 at step 350 (the learning rate
# steps from 7.7e-4 to 6.6e-4 there) to end within the time of the run.
train_in "$run/diar" --steps 1100 --stop-at 350 "${diar[@]}"
# The fine-tunes below start from step 700 (the last 200 steps gave figures
# like it; tools/train/README.md), as exported.
train_in "$run/diar" --steps 900 --stop-at 700 "${diar[@]}"
mkdir -p "$run/diar700"
[ -e "$run/diar700/checkpoint.pt" ] || cp "$run/diar/checkpoint.pt" "$run/diar700/checkpoint.pt"
train_in "$run/diar" --steps 900 "${diar[@]}"
[ -e "$run/diar700.gguf" ] ||
  /usr/bin/python3 "$here/sortformer_train.py" "$run/diar700" --corpus "$run/corpus" --export "$run/diar700.gguf"
# Step 700 gives a voice the column it will have only once a second voice
# has spoken (the meeting's first two remote turns ran together), so three
# fine-tunes keep each speaker in one column from the stream's first step
# on. All three train on the permutation-invariant loss alone, half their
# steps streamed, the streaming chunk steps drawn from the stream's first
# step on and given each speaker's column from the whole conversation's
# offline pass: RUN_DIR/order (200 steps of a plan of 800); RUN_DIR/start,
# which adds that order over each conversation's first 1.5-6 s (150 steps of
# a plan of 400); RUN_DIR/gaps, at half the learning rate, with half the
# pauses between turns 3-12 s long, as on a meeting track while the other
# side talks (100 steps of a plan of 200). The committed file is the last.
ft=(--warmup 20 --eval-every 50 --twins --speaker 0.2 --speaker-every 2 --speaker-batch 16 4 --easy-until 0
  --easy3-until 0 --stream-from 0 --stream-share 0.5 --same-variant 0.2 --pairs 24 --view-order offline --early-views all
  --candidate "$run/order-candidate.gguf")
mkdir -p "$run/order" "$run/start" "$run/gaps"
train_in "$run/order" --init "$run/diar700.gguf" --steps 800 --stop-at 200 --lr 2e-4 --pil 1.0 1.0 "${ft[@]}"
train_in "$run/start" --init "$run/order/checkpoint.pt" --steps 400 --stop-at 150 --lr 2e-4 --pil 1.0 1.0 --prefix 1.0 "${ft[@]}"
[ -e "$run/start150.pt" ] || cp "$run/start/checkpoint.pt" "$run/start150.pt"
train_in "$run/gaps" --init "$run/start150.pt" --steps 200 --stop-at 100 --lr 1e-4 --pil 1.0 1.0 --prefix 1.0 --gaps 0.5 \
  "${ft[@]}"
mkdir -p "$run/gaps100"
[ -e "$run/gaps100/checkpoint.pt" ] || cp "$run/gaps/checkpoint.pt" "$run/gaps100/checkpoint.pt"
/usr/bin/python3 "$here/sortformer_train.py" "$run/gaps100" --corpus "$run/corpus" --export "$run/sortformer-small.gguf" \
  --reference "$root/apps/vantro-models/cpp/sortformer/test/fixtures"
# The earlier runs below (tools/train/README.md gives their figures) run
# only with KAVLO_SORTFORMER_EARLIER=1.
[ "${KAVLO_SORTFORMER_EARLIER:-0}" = 1 ] || exit 0
# The first run from scratch, in the legs it ran (each resumes from the last
# checkpoint): first the arrival-sorted loss at full weight beside the
# permutation-invariant one and a strong speaker-embedding loss, which left
# every voice in one column; then the frame clustering loss and a quieter
# easy start; a longer plan; the permutation-invariant loss as 80 % of the
# diarization loss; the encoder losses weighted down (their gradients had
# been ten times the diarization loss's) and the easy start made longer;
# last, the same options on a plan twice as long (from step 1800 the
# learning rate follows the longer plan's cosine, about twice as high).
train() { train_in "$run/run" --candidate "$run/run/candidate.gguf" "$@"; }
old=(--pil 0.5 0.8 --pil-sum --emb 0.5 --tau 0.1)
train --steps 1800 --stop-at 600 --easy-until 600 --easy3-until 900 "${old[@]}" --cluster 0 --easy-noise 0.7 --easy-late
train --steps 1800 --stop-at 650 --easy-until 1000 --easy3-until 1300 "${old[@]}" --cluster 1
train --steps 2700 --stop-at 800 --easy-until 1000 --easy3-until 1400 "${old[@]}" --cluster 1
train --steps 2700 --stop-at 1000 --easy-until 1000 --easy3-until 1400 --emb 0.5 --tau 0.1 --cluster 1
train --steps 2700 --stop-at 1350 --easy-until 1300 --easy3-until 1600
train --steps 2700 --stop-at 1800 --easy-until 1300 --easy3-until 1600 --stream-from 0.5
train --steps 3600 --easy-until 1300 --easy3-until 1600 --stream-from 0.5
# The step-3600 network, where both fine-tunes below start.
[ -e "$run/step3600.pt" ] || cp "$run/run/checkpoint.pt" "$run/step3600.pt"
# A fine-tune of the step-3600 network on a plan of 4600 steps at three
# times the learning rate (3.3e-4 at step 3600, down the cosine to 0): four
# in five conversations of two or more voices open with two speakers of one
# voice variant (the corpus's twins: another accent, pitch and speed), the
# encoder losses twice as strong, and the figures over 24 voice pairs and
# the meeting script's voices at every evaluation. It did not split the
# meeting's two remote voices (tools/train/README.md).
train --steps 4600 --lr 3e-3 --easy-until 1300 --easy3-until 1600 --stream-from 0.5 --eval-every 100 \
  --twins --same-variant 0.8 --emb 0.2 --cluster 1.0 --pairs 24
/usr/bin/python3 "$here/sortformer_train.py" "$run/run" --corpus "$run/corpus" --export "$run/run/sortformer-small.gguf"
# A second fine-tune of the step-3600 network (in RUN_DIR/voice): heads that
# read each frame's voice variant, pitch and speed from the encoder's frames
# (whose frames kept the accent and little else of a voice), and
# conversations whose first two speakers share an accent and differ in
# variant, pitch and speed; first gently, then with the heads and the
# clustering loss stronger, most such conversations opening with a pair of
# one accent, on a shorter plan whose learning rate starts higher. It did
# not split the meeting's two remote voices either (tools/train/README.md);
# its candidates go to RUN_DIR/voice-candidate.gguf.
mkdir -p "$run/voice"
[ -e "$run/voice/checkpoint.pt" ] || cp "$run/step3600.pt" "$run/voice/checkpoint.pt"
voice=(--easy-until 1300 --easy3-until 1600 --stream-from 0.5 --eval-every 100 --twins --same-variant 0.3 --pairs 24
  --candidate "$run/voice-candidate.gguf")
train_in "$run/voice" --steps 4800 --lr 3.4e-3 --stop-at 3850 "${voice[@]}" --same-accent 0.5 --voice 0.2
train_in "$run/voice" --steps 4800 --lr 3.4e-3 --stop-at 3900 "${voice[@]}" --same-accent 0.5 --voice 0.6
train_in "$run/voice" --steps 4600 --lr 7e-3 "${voice[@]}" --same-accent 0.8 --voice 0.6 --cluster 1.0
# Neither fine-tune beat the file of an earlier run on the engine's test
# conversations (tools/train/README.md).
# RUN_DIR/start above taken on to step 300 and to the end of its plan, and a
# third fine-tune from its step 300 with a tenth of the diarization loss
# arrival-sorted (RUN_DIR/anchor); without the long pauses the microphone's
# one voice moved between two columns (tools/train/README.md).
mkdir -p "$run/anchor"
train_in "$run/start" --init "$run/order/checkpoint.pt" --steps 400 --stop-at 300 --lr 2e-4 --pil 1.0 1.0 --prefix 1.0 "${ft[@]}"
[ -e "$run/start300.pt" ] || cp "$run/start/checkpoint.pt" "$run/start300.pt"
train_in "$run/start" --init "$run/order/checkpoint.pt" --steps 400 --lr 2e-4 --pil 1.0 1.0 --prefix 1.0 "${ft[@]}"
train_in "$run/anchor" --init "$run/start300.pt" --steps 150 --lr 1e-4 --pil 0.9 0.9 --prefix 1.0 "${ft[@]}"
# The committed file's last leg with three in ten pauses long in place of
# half (RUN_DIR/gaps3, to the end of its plan): its step 100 kept the
# meeting's voices apart too but split one voice alone more often
# (tools/train/README.md).
mkdir -p "$run/gaps3"
train_in "$run/gaps3" --init "$run/start150.pt" --steps 200 --lr 1e-4 --pil 1.0 1.0 --prefix 1.0 --gaps 0.3 "${ft[@]}"
# The committed recipe from the speaker network with nine tenths of the
# diarization loss arrival-sorted (RUN_DIR/arrival): its columns followed the
# order of arrival but it did not tell two voices apart by step 500, where it
# was stopped (tools/train/README.md).
mkdir -p "$run/arrival"
train_in "$run/arrival" --init "$run/pre/step100.pt" --steps 700 --stop-at 500 --eval-every 100 --twins --speaker 0.2 \
  --speaker-every 2 --speaker-batch 16 4 --easy-until 250 --easy3-until 500 --stream-from 0.5 --same-variant 0.2 \
  --pairs 24 --pil 0.1 0.1 --early-views half --candidate "$run/arrival-candidate.gguf"
# The arrival-sorted share rising from a fifth to the whole of the
# diarization loss over the plan, from the committed file's step 700
# (RUN_DIR/rising, stopped at step 150) and from the speaker network
# (RUN_DIR/rising-pre, stopped at step 500): the voices ran together as the
# share grew (tools/train/README.md).
mkdir -p "$run/rising" "$run/rising-pre"
train_in "$run/rising" --init "$run/diar700/checkpoint.pt" --steps 400 --stop-at 150 --lr 2e-4 --warmup 20 \
  --eval-every 50 --twins --speaker 0.2 --speaker-every 2 --speaker-batch 16 4 --easy-until 0 --easy3-until 0 \
  --stream-from 0 --stream-share 0.5 --same-variant 0.2 --pairs 24 --pil 0.8 0.0 --early-views half \
  --candidate "$run/rising-candidate.gguf"
train_in "$run/rising-pre" --init "$run/pre/step100.pt" --steps 700 --stop-at 500 --eval-every 100 --twins \
  --speaker 0.2 --speaker-every 2 --speaker-batch 16 4 --easy-until 250 --easy3-until 500 --stream-from 0.5 \
  --same-variant 0.2 --pairs 24 --pil 0.8 0.0 --early-views half --candidate "$run/rising-pre-candidate.gguf"
# Step 700 with its front end and conformer held fixed and nine tenths of
# the diarization loss arrival-sorted (RUN_DIR/fixed, stopped at step 150):
# the layers after the conformer put every voice in one column
# (tools/train/README.md).
mkdir -p "$run/fixed"
train_in "$run/fixed" --init "$run/diar700/checkpoint.pt" --freeze-encoder --steps 400 --stop-at 150 --lr 5e-4 \
  --warmup 20 --eval-every 50 --twins --easy-until 0 --easy3-until 0 --stream-from 0 --stream-share 0.5 \
  --same-variant 0.2 --pairs 24 --pil 0.1 0.1 --early-views half --candidate "$run/fixed-candidate.gguf"

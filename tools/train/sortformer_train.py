"""Trains the small Sortformer diarizer on synthetic conversations.

    sortformer_train.py RUN_DIR --corpus CORPUS_DIR [--steps N] [--threads T]
    sortformer_train.py RUN_DIR --corpus CORPUS_DIR --export OUT.gguf

Every batch is drawn from the seed and the step (sortformer_corpus.mixture);
the loss is the per-frame binary cross-entropy against targets sorted by
first arrival. A checkpoint every 50 steps in RUN_DIR; a rerun resumes."""
import blas_threads  # noqa: F401  (before numpy and torch)
import argparse
import math
import os
import sys
import time

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import load_checkpoint, rng_for, save_checkpoint  # noqa: E402
import sortformer_corpus as corpus  # noqa: E402
from sortformer_model import Sortformer, export, hparams, round_to_file  # noqa: E402

SPEAKERS = None


def _init(corpus_dir):
    global SPEAKERS
    SPEAKERS = corpus.load_speakers(corpus_dir)


def batch_for(args):
    seed, step, audio_per_step = args
    rng = rng_for(seed, "sortformer-step", step)
    seconds = float(rng.uniform(8, 20) if rng.random() < 0.75 else rng.uniform(20, 45))
    B = max(2, int(round(audio_per_step / seconds)))
    xs, ys = [], []
    for _ in range(B):
        x, y, _ = corpus.mixture(rng, SPEAKERS, seconds)
        xs.append(x)
        ys.append(y)
    return np.stack(xs), np.stack(ys)


def heldout_set(corpus_dir, seed, n=16, seconds=30):
    spk = corpus.load_speakers(corpus_dir, heldout=True)
    rng = rng_for(seed, "sortformer-heldout")
    return [corpus.mixture(rng, spk, seconds, n_spk=1 + k % 4) for k in range(n)]


def frame_error(probs, targets):
    """(missed + false alarm + confusion) / speech, frame by frame, columns as given."""
    hyp = probs > 0.5
    ref = targets > 0.5
    nr, nh = ref.sum(1), hyp.sum(1)
    correct = np.logical_and(ref, hyp).sum(1)
    err = np.maximum(nr, nh) - correct
    return float(err.sum()) / max(1.0, float(nr.sum()))


def evaluate(model, held):
    model.eval()
    errs = []
    with torch.no_grad():
        for x, y, _ in held:
            xn = x / (np.abs(x).max() + 1e-5)
            p = torch.sigmoid(model(torch.from_numpy(xn.astype(np.float32))[None]))[0].numpy()
            errs.append(frame_error(p, y))
    model.train()
    return float(np.mean(errs))


def write_reference(model, corpus_dir, seed, out_dir):
    """An 8 s conversation of two held-out speakers (16-bit samples) and the
    probabilities PyTorch gives for it on the engine's offline road."""
    spk = corpus.load_speakers(corpus_dir, heldout=True)
    x, _, _ = corpus.mixture(rng_for(seed, "sortformer-reference"), spk, 8.0, n_spk=2, level=(0.3, 0.6))
    s16 = np.clip(np.round(x * 32768), -32768, 32767).astype("<i2")
    os.makedirs(out_dir, exist_ok=True)
    s16.tofile(os.path.join(out_dir, "trained_reference.s16"))
    x = s16.astype(np.float32) / np.float32(32768)
    x = x * np.float32(1.0 / (np.abs(x).max() + 1e-5))
    with torch.no_grad():
        p = torch.sigmoid(model(torch.from_numpy(x)[None]))[0].numpy()
    with open(os.path.join(out_dir, "trained_reference.txt"), "w") as f:
        for row in p:
            f.write(" ".join("%.6f" % v for v in row) + "\n")
    print("wrote the reference clip and", len(p), "frames of probabilities to", out_dir)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("run_dir")
    ap.add_argument("--corpus", required=True)
    ap.add_argument("--seed", type=int, default=49)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--steps", type=int, default=1200)
    ap.add_argument("--stop-at", type=int, default=0)
    ap.add_argument("--lr", type=float, default=1e-3)
    ap.add_argument("--warmup", type=int, default=100)
    ap.add_argument("--audio-per-step", type=float, default=160.0, help="seconds of audio in a batch")
    ap.add_argument("--export", default="")
    ap.add_argument("--reference", default="", help="folder for the engine test's reference clip and probabilities")
    a = ap.parse_args()
    torch.set_num_threads(a.threads)
    torch.manual_seed(a.seed)
    os.makedirs(a.run_dir, exist_ok=True)
    model = Sortformer(hparams(), dropout=0.05)
    opt = torch.optim.AdamW(model.parameters(), lr=a.lr, weight_decay=0.01)
    ck = os.path.join(a.run_dir, "checkpoint.pt")
    step = load_checkpoint(ck, model, opt)
    if a.export:
        model.eval()
        round_to_file(model)
        export(model, a.export)
        print("wrote", a.export, "at step", step)
        if a.reference:
            write_reference(model, a.corpus, a.seed, a.reference)
        return
    held = heldout_set(a.corpus, a.seed)
    _init(a.corpus)
    import multiprocessing as mp
    pool = mp.get_context("fork").Pool(1)
    end = a.stop_at or a.steps
    pending = [pool.apply_async(batch_for, ((a.seed, s, a.audio_per_step),)) for s in range(step, min(step + 2, end))]
    bce = torch.nn.BCEWithLogitsLoss()
    t0 = time.time()
    while step < end:
        x, y = pending.pop(0).get()
        if step + 2 < end:
            pending.append(pool.apply_async(batch_for, ((a.seed, step + 2, a.audio_per_step),)))
        lr = a.lr * min(1.0, (step + 1) / a.warmup) * 0.5 * (1 + math.cos(math.pi * min(1.0, step / a.steps)))
        for g in opt.param_groups:
            g["lr"] = lr
        logits = model(torch.from_numpy(x))
        loss = bce(logits, torch.from_numpy(y))
        opt.zero_grad()
        loss.backward()
        torch.nn.utils.clip_grad_norm_(model.parameters(), 1.0)
        opt.step()
        step += 1
        if step % 10 == 0:
            print("step %d loss %.4f lr %.2e batch %dx%.1fs %.1fs/step" %
                  (step, loss.item(), lr, x.shape[0], x.shape[1] / 16000, (time.time() - t0) / 10), flush=True)
            t0 = time.time()
        if step % 50 == 0 or step == end:
            save_checkpoint(ck, model, opt, step)
            if step % 200 == 0 or step == end:
                print("step %d held-out frame error %.3f" % (step, evaluate(model, held)), flush=True)
            t0 = time.time()
    pool.terminate()


if __name__ == "__main__":
    main()

"""Trains the GTCRN noise suppressor on the sentences of chain_corpus.py mixed
with seeded noise (white, pink, babble of other voices, mains hum, music-like
tones) at 0-20 dB SNR, and exports it in the layout of the carried image.

    /usr/bin/python3 gtcrn_train.py CORPUS_DIR RUN_DIR [--steps N] [--threads 1] [--export out.gguf]

The network starts from the placeholder's seeded weights (a random last
layer instead of its pass-through bias). Checkpoints go to RUN_DIR/ckpt.pt
every 50 steps; a rerun resumes there.
"""
import argparse
import math
import os
import time

import blas_threads  # noqa: F401  (before numpy)
import numpy as np  # noqa: E402
import torch  # noqa: E402

from chain_corpus import load  # noqa: E402
from common import SR, gguf_write, load_checkpoint, placeholder_tensors, rng_for, save_checkpoint  # noqa: E402
from gtcrn_model import Gtcrn, istft, stft  # noqa: E402

NOISES = ("white", "pink", "babble", "hum", "music")
CLIP = 2 * SR


def pink(n, rng):
    spec = np.fft.rfft(rng.standard_normal(n))
    f = np.arange(len(spec), dtype=np.float64)
    f[0] = 1.0
    return np.fft.irfft(spec / np.sqrt(f), n)


def hum(n, rng):
    t = np.arange(n) / SR
    f0 = rng.choice([50.0, 60.0]) * rng.uniform(0.98, 1.02)
    x = sum(rng.uniform(0.1, 1.0) / k * np.sin(2 * np.pi * f0 * k * t + rng.uniform(0, 6.3)) for k in range(1, 9))
    return x + 0.02 * rng.standard_normal(n)


def music(n, rng):
    """Notes of 0.1-0.5 s, each a chord of 1-3 tones with harmonics and a decay."""
    x = np.zeros(n)
    pos = 0
    while pos < n:
        m = int(rng.uniform(0.1, 0.5) * SR)
        t = np.arange(m) / SR
        env = np.exp(-t * rng.uniform(1.0, 8.0))
        for _ in range(int(rng.integers(1, 4))):
            f = 110.0 * 2 ** (rng.integers(0, 36) / 12.0)
            for k in range(1, 5):
                if f * k < SR / 2:
                    seg = env * np.sin(2 * np.pi * f * k * t) * rng.uniform(0.2, 1.0) / k
                    x[pos:pos + m] += seg[:n - pos]
        pos += m
    return x


def babble(n, rng, wholes):
    x = np.zeros(n)
    for _ in range(int(rng.integers(2, 5))):
        s = wholes[int(rng.integers(len(wholes)))]
        s = np.tile(s, int(np.ceil(n / max(len(s), 1))) + 1)
        start = int(rng.integers(0, len(s) - n + 1))
        seg = s[start:start + n]
        x += seg * rng.uniform(0.5, 1.0) / (np.std(seg) + 1e-6)
    return x


def make_noise(kind, n, rng, wholes):
    if kind == "white":
        return rng.standard_normal(n)
    if kind == "pink":
        return pink(n, rng)
    if kind == "hum":
        return hum(n, rng)
    if kind == "music":
        return music(n, rng)
    return babble(n, rng, wholes)


def crop(x, n, rng):
    if len(x) >= n:
        s = int(rng.integers(0, len(x) - n + 1))
        return x[s:s + n]
    out = np.zeros(n, np.float32)
    s = int(rng.integers(0, n - len(x) + 1))
    out[s:s + len(x)] = x
    return out


def mixture(clean, rng, wholes, kind=None, snr=None):
    """(clean, noisy) float32 of one clip: speech at a random level, noise of
    a random kind at 0-20 dB SNR over the speech's power."""
    kind = kind or NOISES[int(rng.integers(len(NOISES)))]
    snr = rng.uniform(0.0, 20.0) if snr is None else snr
    s = clean * rng.uniform(0.2, 1.5)
    nz = make_noise(kind, len(s), rng, wholes)
    ps = float(np.mean(s ** 2)) + 1e-12
    pn = float(np.mean(nz ** 2)) + 1e-12
    nz = nz * np.sqrt(ps / pn / 10 ** (snr / 10))
    return s.astype(np.float32), (s + nz).astype(np.float32)


def loss_fn(est, ref):
    """Power-law compressed spectral loss: magnitudes and complex values
    with the magnitude raised to 0.3."""
    me, mr = est.abs() + 1e-8, ref.abs() + 1e-8
    ce, cr = est / me ** 0.7, ref / mr ** 0.7
    return 0.7 * torch.mean((me ** 0.3 - mr ** 0.3) ** 2) + 0.3 * torch.mean((ce - cr).abs() ** 2)


def snr_db(ref, est):
    return 10 * torch.log10((ref ** 2).sum(-1) / (((ref - est) ** 2).sum(-1) + 1e-12))


def heldout_set(path, seed, wholes_train):
    _, kinds, wholes, _, _ = load(path)
    clips = [w for w, k in zip(wholes, kinds) if k == "complete"]
    items = []
    for i, c in enumerate(clips):
        rng = rng_for(seed, "gtcrn-heldout", i)
        kind = NOISES[i % len(NOISES)]
        items.append((kind,) + mixture(crop(c, 3 * SR, rng), rng, wholes, kind, rng.uniform(0.0, 20.0)))
    return items


def evaluate(model, items):
    """SNR of the noisy input and of the output (both against the clean
    speech through the same analysis and overlap-add), by noise kind."""
    model.eval()
    per = {}
    with torch.no_grad():
        for kind, s, y in items:
            S, Y = stft(torch.from_numpy(s)[None]), stft(torch.from_numpy(y)[None])
            ref = istft(S)
            before = snr_db(ref, istft(Y)).item()
            after = snr_db(ref, istft(model(Y))).item()
            per.setdefault(kind, []).append((before, after))
    model.train()
    allv = [v for vs in per.values() for v in vs]
    gain = float(np.mean([a - b for b, a in allv]))
    return gain, {k: "%.1f->%.1f" % (np.mean([b for b, _ in v]), np.mean([a for _, a in v])) for k, v in per.items()}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("corpus")
    ap.add_argument("run")
    ap.add_argument("--steps", type=int, default=1500)
    ap.add_argument("--batch", type=int, default=8)
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--seed", type=int, default=49)
    ap.add_argument("--lr", type=float, default=2e-3)
    ap.add_argument("--snr-weight", type=float, default=0.0, help="weight of the output's SNR (per 10 dB) in the loss")
    ap.add_argument("--snr-from", type=int, default=None, help="first step with the SNR term")
    ap.add_argument("--export", default="")
    a = ap.parse_args()
    torch.set_num_threads(a.threads)
    torch.manual_seed(a.seed)
    os.makedirs(a.run, exist_ok=True)
    _, _, wholes, _, _ = load(os.path.join(a.corpus, "train.npz"))
    held = heldout_set(os.path.join(a.corpus, "heldout.npz"), a.seed, wholes)
    keys, tensors = placeholder_tensors("gtcrn")
    rng0 = rng_for(a.seed, "gtcrn-init")
    tensors = [(n, (rng0.standard_normal(t.shape) * 0.05).astype(np.float32) if n == "dec.4.w" else
                (np.zeros_like(t) if n == "dec.4.b" else t)) for n, t in tensors]
    model = Gtcrn(keys, tensors)
    opt = torch.optim.AdamW(model.parameters(), lr=a.lr, weight_decay=0.0)
    ck = os.path.join(a.run, "ckpt.pt")
    step = load_checkpoint(ck, model, opt)
    if step == 0:
        gain, per = evaluate(model, held)
        print("start heldout snr gain %.2f dB %s" % (gain, per), flush=True)
    t0 = time.time()
    while step < a.steps:
        rng = rng_for(a.seed, "gtcrn-batch", step)
        pairs = [mixture(crop(wholes[int(rng.integers(len(wholes)))], CLIP, rng), rng, wholes) for _ in range(a.batch)]
        s = torch.from_numpy(np.stack([p[0] for p in pairs]))
        y = torch.from_numpy(np.stack([p[1] for p in pairs]))
        lr = a.lr * min(1.0, (step + 1) / 50) * 0.5 * (1 + math.cos(math.pi * step / a.steps))
        for g in opt.param_groups:
            g["lr"] = lr
        est = model(stft(y))
        loss = loss_fn(est, stft(s))
        if a.snr_weight and (a.snr_from is None or step >= a.snr_from):
            loss = loss - a.snr_weight * snr_db(istft(stft(s)), istft(est)).clamp(max=40.0).mean() / 10.0
        opt.zero_grad()
        loss.backward()
        torch.nn.utils.clip_grad_norm_(model.parameters(), 1.0)
        opt.step()
        step += 1
        if step % 10 == 0:
            print("step %d loss %.4f lr %.2e %.1fs" % (step, loss.item(), lr, time.time() - t0), flush=True)
        if step % 50 == 0 or step == a.steps:
            save_checkpoint(ck, model, opt, step)
        if step % 250 == 0 or step == a.steps:
            gain, per = evaluate(model, held)
            print("step %d heldout snr gain %.2f dB %s" % (step, gain, per), flush=True)
    if a.export:
        gguf_write(a.export, "gtcrn", keys, model.tensors())
        write_reference(model, os.path.splitext(a.export)[0] + "_reference.txt")
        print("wrote", a.export, os.path.getsize(a.export), "bytes", flush=True)


def reference_frames(n=8, bins=257):
    """Spectra the engine's test rebuilds from the same formula."""
    t = np.arange(n, dtype=np.float64)[:, None]
    f = np.arange(bins, dtype=np.float64)[None, :]
    re = 10.0 * np.cos(0.37 * f + 0.9 * t) / (1.0 + f / 30.0)
    im = 10.0 * np.sin(0.23 * f - 0.5 * t) / (1.0 + f / 30.0)
    return re.astype(np.float32), im.astype(np.float32)


def write_reference(model, path):
    re, im = reference_frames()
    model.eval()
    with torch.no_grad():
        out = model(torch.complex(torch.from_numpy(re), torch.from_numpy(im))[None])[0]
    with open(path, "w") as f:
        for t in range(out.shape[0]):
            for name, v in (("enh_r_%d" % t, out[t].real), ("enh_i_%d" % t, out[t].imag)):
                f.write(name + " %d " % len(v) + " ".join("%.9g" % x for x in v.tolist()) + "\n")


if __name__ == "__main__":
    main()

"""Trains the end-of-turn classifier (a whisper-style classifier with
attention pooling and one label, "complete", over an 8 s window) on the
corpus of chain_corpus.py and exports it as the engine's GGUF.

    /usr/bin/python3 turn_train.py CORPUS_DIR RUN_DIR [--steps N] [--threads 2] [--export out.gguf]

Every window ends where the detector is asked: after a turn and a pause of
0.06-2 s. "complete" turns are whole sentences; the others are sentences cut
part-way or first words said as an unfinished clause. Checkpoints go to
RUN_DIR/ckpt.pt every 50 steps; a rerun resumes there.
"""
import argparse
import math
import os
import time

import blas_threads  # noqa: F401  (before numpy)
import numpy as np  # noqa: E402
import torch  # noqa: E402
import torch.nn as nn  # noqa: E402
import torch.nn.functional as F  # noqa: E402

from chain_corpus import load  # noqa: E402
from common import SR, gguf_write, load_checkpoint, rng_for, save_checkpoint, slaney_filters, whisper_logmel  # noqa: E402
from lid_train import Layer, classifier_keys, encoder_tensors, f16_rounded, reference_signal  # noqa: E402
from words import noise  # noqa: E402

N_MELS, N_FFT, HOP, SAMPLES, FRAMES, POS = 80, 400, 160, 128000, 800, 400
D, HEADS, LAYERS, FFN = 384, 6, 4, 1536
POOL, H1, H2 = 256, 256, 64
LABELS = ["complete"]
# Layers trained (--layers); the file's other layers are identities.
ACTIVE = 1
FB = torch.from_numpy(slaney_filters(SR, N_FFT, N_MELS))


class TurnClassifier(nn.Module):
    def __init__(self):
        super().__init__()
        self.conv1 = nn.Conv1d(N_MELS, D, 3, padding=1)
        self.conv2 = nn.Conv1d(D, D, 3, stride=2, padding=1)
        self.pos = nn.Parameter(torch.randn(POS, D) * 0.02)
        self.layers = nn.ModuleList([Layer(D, HEADS, FFN) for _ in range(ACTIVE)])
        self.ln = nn.LayerNorm(D, eps=1e-5)
        self.pool0 = nn.Linear(D, POOL)
        self.pool2 = nn.Linear(POOL, 1)
        self.cls0 = nn.Linear(D, H1)
        self.cls1 = nn.LayerNorm(H1, eps=1e-5)
        self.cls4 = nn.Linear(H1, H2)
        self.cls6 = nn.Linear(H2, 1)

    def forward(self, mel):  # [B, n_mels, T] -> [B] logits
        x = F.gelu(self.conv1(mel), approximate="tanh")
        x = F.gelu(self.conv2(x), approximate="tanh").transpose(1, 2) + self.pos
        for l in self.layers:
            x = l(x)
        x = self.ln(x)
        w = torch.softmax(self.pool2(torch.tanh(self.pool0(x))), dim=1)  # [B, P, 1]
        c = self.cls0((w * x).sum(dim=1))
        c = F.gelu(self.cls1(c), approximate="tanh")
        c = F.gelu(self.cls4(c), approximate="tanh")
        return self.cls6(c)[:, 0]


def window(turn, ctx, rng):
    """The 8 s the detector hands the model: an earlier sentence and a gap
    when there is one, the turn, a pause, noise on most; zeros in front."""
    parts = []
    if len(ctx):
        parts += [ctx, np.zeros(int(rng.uniform(0.2, 1.0) * SR), np.float32)]
    pause = rng.uniform(0.064, 0.6) if rng.random() < 0.5 else rng.uniform(0.6, 2.0)
    parts += [turn, np.zeros(int(pause * SR), np.float32)]
    x = np.concatenate(parts) * np.float32(rng.uniform(0.3, 1.0))
    x = noise(x, rng, 10.0, 40.0, 0.6)[-SAMPLES:]
    out = np.zeros(SAMPLES, np.float32)
    out[SAMPLES - len(x):] = x
    return out


def mel(windows):
    return whisper_logmel(torch.from_numpy(np.stack(windows)), FB, N_FFT, HOP, SAMPLES, FRAMES)


def features(part, path, seed, tag, variants):
    """Log-mel of every item's windows, computed once and kept as float16
    next to the run; labels 1 for complete turns."""
    voices, kinds, _, turns, ctxs = load(part)
    if os.path.exists(path):
        z = np.load(path)
        return torch.from_numpy(z["x"]), torch.from_numpy(z["y"]), list(z["kinds"])
    n = len(kinds) * variants
    out = np.zeros((n, N_MELS, FRAMES), np.float16)
    ys = np.zeros(n, np.float32)
    ks = []
    for i in range(0, n, 32):
        ws = []
        for j in range(i, min(i + 32, n)):
            k = j // variants
            ws.append(window(turns[k], ctxs[k], rng_for(seed, tag, j)))
            ys[j] = kinds[k] == "complete"
            ks.append(kinds[k])
        out[i:i + len(ws)] = mel(ws).numpy().astype(np.float16)
    np.savez(path + ".tmp.npz", x=out, y=ys, kinds=np.array(ks))
    os.replace(path + ".tmp.npz", path)
    return torch.from_numpy(out), torch.from_numpy(ys), ks


def evaluate(model, x, y, kinds):
    model.eval()
    with torch.no_grad():
        p = torch.cat([torch.sigmoid(model(x[i:i + 16].float())) for i in range(0, len(x), 16)])
    model.train()
    ok = ((p >= 0.5).float() == y).tolist()
    per = {}
    for k, o in zip(kinds, ok):
        per.setdefault(k, [0, 0])
        per[k][0] += int(o)
        per[k][1] += 1
    return sum(ok) / len(ok), per


def export(model, path):
    f16 = np.float16
    sd = {k: v.detach().float().numpy() for k, v in model.state_dict().items()}
    t = encoder_tensors(sd, FB.numpy(), D, FFN, LAYERS, ACTIVE)
    t += [("pool_attention.0.weight", sd["pool0.weight"].astype(f16)), ("pool_attention.0.bias", sd["pool0.bias"]),
          ("pool_attention.2.weight", sd["pool2.weight"].astype(f16)), ("pool_attention.2.bias", sd["pool2.bias"]),
          ("classifier.0.weight", sd["cls0.weight"].astype(f16)), ("classifier.0.bias", sd["cls0.bias"]),
          ("classifier.1.weight", sd["cls1.weight"]), ("classifier.1.bias", sd["cls1.bias"]),
          ("classifier.4.weight", sd["cls4.weight"].astype(f16)), ("classifier.4.bias", sd["cls4.bias"]),
          ("classifier.6.weight", sd["cls6.weight"].astype(f16)), ("classifier.6.bias", sd["cls6.bias"])]
    keys = classifier_keys("smart-turn", SAMPLES, FRAMES, POS, D, HEADS, LAYERS, FFN, POOL, LABELS)
    keys.append(("whisper_classifier.pooling_type", "attention"))
    gguf_write(path, "whisper-classifier", keys, t)


def reference_window():
    """The detector's window after 2 s of the language identifier's
    reference tones: 6 s of zeros, then the tones."""
    x = np.zeros(SAMPLES, np.float32)
    r = reference_signal()
    x[SAMPLES - len(r):] = r
    return x


def write_reference(model, path):
    """The logit of the reference window with the exported (F16-rounded)
    weights, for the engine's test that the file computes what PyTorch does."""
    m = TurnClassifier()
    m.load_state_dict(f16_rounded(model.state_dict()))
    m.eval()
    with torch.no_grad():
        logit = m(mel([reference_window()])).tolist()
    with open(path, "w") as f:
        f.write("logits 1 %.9g\n" % logit[0])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("corpus")
    ap.add_argument("run")
    ap.add_argument("--steps", type=int, default=600)
    ap.add_argument("--batch", type=int, default=16)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--seed", type=int, default=49)
    ap.add_argument("--variants", type=int, default=2, help="windows per training item")
    ap.add_argument("--export", default="")
    ap.add_argument("--layers", type=int, default=ACTIVE, help="encoder layers trained")
    ap.add_argument("--lr", type=float, default=5e-4)
    a = ap.parse_args()
    globals()["ACTIVE"] = a.layers
    torch.set_num_threads(a.threads)
    torch.manual_seed(a.seed)
    os.makedirs(a.run, exist_ok=True)
    x, y, _ = features(os.path.join(a.corpus, "train.npz"), os.path.join(a.run, "train_mel.npz"), a.seed, "turn-train",
                       a.variants)
    hx, hy, hk = features(os.path.join(a.corpus, "heldout.npz"), os.path.join(a.run, "heldout_mel.npz"), a.seed,
                          "turn-heldout", 1)
    print("features ready", tuple(x.shape), "complete share %.2f" % y.mean().item(), flush=True)
    model = TurnClassifier()
    opt = torch.optim.AdamW(model.parameters(), lr=a.lr, weight_decay=0.01)
    ck = os.path.join(a.run, "ckpt.pt")
    step = load_checkpoint(ck, model, opt)
    t0 = time.time()
    while step < a.steps:
        rng = rng_for(a.seed, "turn-batch", step)
        idx = rng.integers(0, len(x), a.batch)
        lr = a.lr * min(1.0, (step + 1) / 50) * 0.5 * (1 + math.cos(math.pi * step / a.steps))
        for g in opt.param_groups:
            g["lr"] = lr
        loss = F.binary_cross_entropy_with_logits(model(x[idx].float()), y[idx])
        opt.zero_grad()
        loss.backward()
        torch.nn.utils.clip_grad_norm_(model.parameters(), 1.0)
        opt.step()
        step += 1
        if step % 5 == 0:
            print("step %d loss %.4f lr %.2e %.1fs" % (step, loss.item(), lr, time.time() - t0), flush=True)
        if step % 50 == 0 or step == a.steps:
            acc, per = evaluate(model, hx, hy, hk)
            print("step %d heldout accuracy %.3f %s" % (step, acc, {k: "%d/%d" % tuple(v) for k, v in per.items()}),
                  flush=True)
            save_checkpoint(ck, model, opt, step)
    acc, per = evaluate(model, hx, hy, hk)
    print("final heldout accuracy %.3f %s" % (acc, {k: "%d/%d" % tuple(v) for k, v in per.items()}), flush=True)
    if a.export:
        export(model, a.export)
        write_reference(model, os.path.splitext(a.export)[0] + "_reference.txt")
        print("wrote", a.export, os.path.getsize(a.export), "bytes", flush=True)


if __name__ == "__main__":
    main()

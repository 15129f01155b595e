"""Trains the spoken-language identifier (a whisper-style classifier with mean
pooling) on the corpus of lid_corpus.py and exports it as the engine's GGUF.

    /usr/bin/python3 lid_train.py CORPUS_DIR RUN_DIR [--steps N] [--threads 8] [--export out.gguf]

Checkpoints go to RUN_DIR/ckpt.pt every 100 steps; a rerun resumes there.
"""
import argparse
import math
import os
import sys
import time

import blas_threads  # noqa: F401  (before numpy)
import numpy as np  # noqa: E402
import torch  # noqa: E402
import torch.nn as nn  # noqa: E402
import torch.nn.functional as F  # noqa: E402

from common import gguf_write, load_checkpoint, save_checkpoint, rng_for, slaney_filters, whisper_logmel
from lid_corpus import load
from texts import LID_LANGS

LABELS = ["ar", "bg", "bn", "cs", "da", "de", "el", "en", "es", "et", "fa", "fi", "fr", "hi", "hr", "hu", "id", "it",
          "ja", "ko", "lt", "lv", "mk", "mr", "ms", "mt", "nl", "pl", "pt", "ro", "ru", "sk", "sl", "sv", "te", "th",
          "tr", "uk", "ur", "vi", "zh"]
N_MELS, N_FFT, HOP, SAMPLES, FRAMES, POS = 80, 400, 160, 80000, 500, 250
D, HEADS, LAYERS, FFN, PROJ = 128, 4, 6, 256, 128
# Layers trained; the file's other layers are identities (zero output
# projections), which keeps the file's layout while the training stays cheap.
ACTIVE = 2


def attention(q, k, v, heads, mask=None):
    """Multi-head attention over [B, T, D] inputs, written with contiguous
    3-D batched products (the CPU's fast path)."""
    B, T, Dm = q.shape
    S = k.shape[1]
    h = Dm // heads
    q = q.view(B, T, heads, h).permute(0, 2, 1, 3).reshape(B * heads, T, h)
    kt = k.view(B, S, heads, h).permute(0, 2, 3, 1).reshape(B * heads, h, S)
    v = v.view(B, S, heads, h).permute(0, 2, 1, 3).reshape(B * heads, S, h)
    s = torch.bmm(q, kt) / math.sqrt(h)
    if mask is not None:
        s = s + mask
    o = torch.bmm(torch.softmax(s, dim=-1), v)
    return o.view(B, heads, T, h).permute(0, 2, 1, 3).reshape(B, T, Dm)


class Layer(nn.Module):
    """One encoder layer of the whisper-style classifier (pre-norm attention
    and feed-forward, the key projection without bias)."""

    def __init__(self, d=D, heads=HEADS, ffn=FFN):
        super().__init__()
        self.heads = heads
        self.ln1 = nn.LayerNorm(d, eps=1e-5)
        self.q = nn.Linear(d, d)
        self.k = nn.Linear(d, d, bias=False)
        self.v = nn.Linear(d, d)
        self.o = nn.Linear(d, d)
        self.ln2 = nn.LayerNorm(d, eps=1e-5)
        self.fc1 = nn.Linear(d, ffn)
        self.fc2 = nn.Linear(ffn, d)

    def forward(self, x):
        a = self.ln1(x)
        o = attention(self.q(a), self.k(a), self.v(a), self.heads)
        x = x + self.o(o)
        f = F.gelu(self.fc1(self.ln2(x)), approximate="tanh")
        return x + self.fc2(f)


class Classifier(nn.Module):
    def __init__(self):
        super().__init__()
        self.conv1 = nn.Conv1d(N_MELS, D, 3, padding=1)
        self.conv2 = nn.Conv1d(D, D, 3, stride=2, padding=1)
        self.pos = nn.Parameter(torch.randn(POS, D) * 0.02)
        self.layers = nn.ModuleList([Layer() for _ in range(ACTIVE)])
        self.ln = nn.LayerNorm(D, eps=1e-5)
        self.proj = nn.Linear(D, PROJ)
        self.cls = nn.Linear(PROJ, len(LABELS))

    def forward(self, mel):  # [B, n_mels, T]
        x = F.gelu(self.conv1(mel), approximate="tanh")
        x = F.gelu(self.conv2(x), approximate="tanh").transpose(1, 2) + self.pos
        for l in self.layers:
            x = l(x)
        p = self.proj(self.ln(x)).mean(dim=1)
        return self.cls(p)


FB = torch.from_numpy(slaney_filters(16000, N_FFT, N_MELS))


def batch_mel(clips):
    x = torch.zeros(len(clips), SAMPLES)
    for i, c in enumerate(clips):
        c = c[:SAMPLES]
        x[i, :len(c)] = torch.from_numpy(c)
    return whisper_logmel(x, FB, N_FFT, HOP, SAMPLES, FRAMES)


def features(clips, path, seed):
    """Log-mel of every clip (after a seeded lead-in of silence on half of
    them), computed once and kept as float16 next to the run."""
    if os.path.exists(path):
        return torch.from_numpy(np.load(path))
    out = np.zeros((len(clips), N_MELS, FRAMES), np.float16)
    for i in range(0, len(clips), 32):
        batch = []
        for j in range(i, min(i + 32, len(clips))):
            rng = rng_for(seed, "lid-lead-in", j)
            c = clips[j]
            if rng.random() < 0.5:
                c = np.concatenate([np.zeros(int(rng.integers(0, 16000)), np.float32), c])
            batch.append(c)
        out[i:i + len(batch)] = batch_mel(batch).numpy().astype(np.float16)
    np.save(path + ".tmp.npy", out)
    os.replace(path + ".tmp.npy", path)
    return torch.from_numpy(out)


def augment(x, rng):
    """Voice-invariance on log-mel batches [B, n_mels, T]: a shift of the
    mel bands by up to 3 (a longer or shorter vocal tract), one band mask and
    two time masks filled with each clip's floor."""
    out = x.clone()
    for b in range(x.shape[0]):
        k = int(rng.integers(-3, 4))
        if k > 0:
            out[b, k:] = x[b, :-k]
            out[b, :k] = x[b, :1]
        elif k < 0:
            out[b, :k] = x[b, -k:]
            out[b, k:] = x[b, -1:]
        floor = out[b].min()
        f0, fw = int(rng.integers(0, N_MELS)), int(rng.integers(0, 9))
        out[b, f0:f0 + fw] = floor
        for _ in range(2):
            t0, tw = int(rng.integers(0, FRAMES)), int(rng.integers(0, 41))
            out[b, :, t0:t0 + tw] = floor
    return out


def evaluate(model, feats, langs):
    model.eval()
    right, per = 0, {}
    with torch.no_grad():
        for i in range(0, len(feats), 32):
            pred = model(feats[i:i + 32].float()).argmax(-1).tolist()
            for p, l in zip(pred, langs[i:i + 32]):
                ok = LABELS[p] == l
                right += ok
                per.setdefault(l, [0, 0])
                per[l][0] += ok
                per[l][1] += 1
    model.train()
    return right / len(feats), per


def encoder_tensors(sd, mel_filters, d, ffn, layers, active):
    """The front end's and the encoder's tensors under the engine's names,
    weight matrices F16; layers from `active` on are written as identities
    (zero output projections and feed-forward outputs)."""
    f16 = np.float16
    t = [("mel_filters", mel_filters),
         ("encoder.conv1.weight", sd["conv1.weight"].astype(f16)), ("encoder.conv1.bias", sd["conv1.bias"][:, None]),
         ("encoder.conv2.weight", sd["conv2.weight"].astype(f16)), ("encoder.conv2.bias", sd["conv2.bias"][:, None]),
         ("encoder.embed_positions.weight", sd["pos"])]
    ident = {"ln1.weight": np.ones(d, np.float32), "ln2.weight": np.ones(d, np.float32),
             "fc1.weight": np.zeros((ffn, d), np.float32), "fc1.bias": np.zeros(ffn, np.float32),
             "fc2.weight": np.zeros((d, ffn), np.float32)}
    sd = dict(sd)
    for i in range(active, layers):
        for n in ("ln1", "q", "k", "v", "o", "ln2", "fc1", "fc2"):
            for kind in ("weight", "bias"):
                if n == "k" and kind == "bias":
                    continue
                key = "%s.%s" % (n, kind)
                shape = (d, d) if n in ("q", "k", "v", "o") and kind == "weight" else (d,)
                sd["layers.%d.%s" % (i, key)] = ident.get(key, np.zeros(shape, np.float32))
    for i in range(layers):
        s, p = "layers.%d." % i, "encoder.layers.%d." % i
        t += [(p + "self_attn_layer_norm.weight", sd[s + "ln1.weight"]), (p + "self_attn_layer_norm.bias", sd[s + "ln1.bias"]),
              (p + "self_attn.q_proj.weight", sd[s + "q.weight"].astype(f16)), (p + "self_attn.q_proj.bias", sd[s + "q.bias"]),
              (p + "self_attn.k_proj.weight", sd[s + "k.weight"].astype(f16)),
              (p + "self_attn.v_proj.weight", sd[s + "v.weight"].astype(f16)), (p + "self_attn.v_proj.bias", sd[s + "v.bias"]),
              (p + "self_attn.out_proj.weight", sd[s + "o.weight"].astype(f16)), (p + "self_attn.out_proj.bias", sd[s + "o.bias"]),
              (p + "final_layer_norm.weight", sd[s + "ln2.weight"]), (p + "final_layer_norm.bias", sd[s + "ln2.bias"]),
              (p + "fc1.weight", sd[s + "fc1.weight"].astype(f16)), (p + "fc1.bias", sd[s + "fc1.bias"]),
              (p + "fc2.weight", sd[s + "fc2.weight"].astype(f16)), (p + "fc2.bias", sd[s + "fc2.bias"])]
    t += [("encoder.layer_norm.weight", sd["ln.weight"]), ("encoder.layer_norm.bias", sd["ln.bias"])]
    return t


def classifier_keys(name, samples, frames, positions, d, heads, layers, ffn, proj, labels):
    k = "whisper_classifier."
    return [("general.name", name), ("general.file_type", 1),
            (k + "sample_rate", 16000), (k + "n_fft", N_FFT), (k + "hop_length", HOP), (k + "n_mels", N_MELS),
            (k + "max_source_positions", positions), (k + "expected_frames", frames), (k + "max_input_samples", samples),
            (k + "d_model", d), (k + "n_heads", heads), (k + "n_layers", layers), (k + "ffn_dim", ffn),
            (k + "classifier_proj_size", proj), (k + "num_labels", len(labels)), (k + "layer_norm_eps", 1e-5),
            (k + "labels", labels)]


def f16_rounded(sd, keep=("pos",)):
    """The state dict with its weight matrices rounded to F16 as the file stores them."""
    sd = dict(sd)
    for k in sd:
        if k.endswith("weight") and sd[k].dim() >= 2 and k not in keep:
            sd[k] = sd[k].half().float()
    return sd


def export(model, path):
    f16 = np.float16
    sd = {k: v.detach().float().numpy() for k, v in model.state_dict().items()}
    t = encoder_tensors(sd, FB.numpy(), D, FFN, LAYERS, ACTIVE)
    t += [("projector.weight", sd["proj.weight"].astype(f16)), ("projector.bias", sd["proj.bias"]),
          ("classifier.weight", sd["cls.weight"].astype(f16)), ("classifier.bias", sd["cls.bias"])]
    keys = classifier_keys("whisper-classifier", SAMPLES, FRAMES, POS, D, HEADS, LAYERS, FFN, PROJ, LABELS)
    gguf_write(path, "whisper-classifier", keys, t)


def reference_signal():
    """2 s of two tones, one of them gliding; the engine's test builds the same."""
    n = np.arange(32000, dtype=np.float64)
    x = 0.3 * np.sin(2 * np.pi * (200.0 + 300.0 * n / 32000.0) * n / 16000.0) + 0.1 * np.sin(2 * np.pi * 1234.0 * n / 16000.0)
    return x.astype(np.float32)


def write_reference(model, path):
    """Logits of the reference signal with the exported (F16-rounded) weights,
    for the engine's test that the file computes what PyTorch computes."""
    m = Classifier()
    m.load_state_dict(f16_rounded(model.state_dict()))
    m.eval()
    with torch.no_grad():
        logits = m(batch_mel([reference_signal()]))[0].tolist()
    with open(path, "w") as f:
        f.write("logits %d %s\n" % (len(logits), " ".join("%.9g" % v for v in logits)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("corpus")
    ap.add_argument("run")
    ap.add_argument("--steps", type=int, default=600)
    ap.add_argument("--batch", type=int, default=32)
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--seed", type=int, default=49)
    ap.add_argument("--export", default="")
    ap.add_argument("--langs", default=",".join(LID_LANGS), help="languages to train on (comma-separated)")
    ap.add_argument("--augment-from", type=int, default=None, help="first step with band shifts and masks (default: none)")
    a = ap.parse_args()
    torch.set_num_threads(a.threads)
    torch.manual_seed(a.seed)
    os.makedirs(a.run, exist_ok=True)
    keep = set(a.langs.split(","))

    def subset(c, l):
        pairs = [(x, y) for x, y in zip(c, l) if y in keep]
        return [x for x, _ in pairs], [y for _, y in pairs]

    clips, langs = subset(*load(os.path.join(a.corpus, "train.npz")))
    hclips, hlangs = subset(*load(os.path.join(a.corpus, "heldout.npz")))
    y_all = torch.tensor([LABELS.index(l) for l in langs])
    feats = features(clips, os.path.join(a.run, "train_mel.npy"), a.seed)
    hfeats = features(hclips, os.path.join(a.run, "heldout_mel.npy"), a.seed + 1)
    print("features ready", tuple(feats.shape), flush=True)
    model = Classifier()
    opt = torch.optim.AdamW(model.parameters(), lr=1e-3, weight_decay=0.01)
    ck = os.path.join(a.run, "ckpt.pt")
    step = load_checkpoint(ck, model, opt)
    t0 = time.time()
    while step < a.steps:
        rng = rng_for(a.seed, "lid-batch", step)
        idx = rng.integers(0, len(clips), a.batch)
        lr = 1e-3 * min(1.0, (step + 1) / 100) * 0.5 * (1 + math.cos(math.pi * step / a.steps))
        for g in opt.param_groups:
            g["lr"] = lr
        x = feats[idx].float()
        if a.augment_from is not None and step >= a.augment_from:
            x = augment(x, rng)
        logits = model(x)
        loss = F.cross_entropy(logits, y_all[idx])
        opt.zero_grad()
        loss.backward()
        torch.nn.utils.clip_grad_norm_(model.parameters(), 1.0)
        opt.step()
        step += 1
        if step % 5 == 0:
            print("step %d loss %.4f lr %.2e %.1fs" % (step, loss.item(), lr, time.time() - t0), flush=True)
        if step % 100 == 0 or step == a.steps:
            acc, per = evaluate(model, hfeats, hlangs)
            print("step %d heldout accuracy %.3f %s" % (step, acc, {k: "%d/%d" % tuple(v) for k, v in per.items()}), flush=True)
            save_checkpoint(ck, model, opt, step)
            if a.export:
                export(model, a.export)
    acc, per = evaluate(model, hfeats, hlangs)
    print("final heldout accuracy %.3f %s" % (acc, {k: "%d/%d" % tuple(v) for k, v in per.items()}), flush=True)
    if a.export:
        export(model, a.export)
        write_reference(model, os.path.splitext(a.export)[0] + "_reference.txt")
        print("wrote", a.export, os.path.getsize(a.export), "bytes", flush=True)


if __name__ == "__main__":
    main()

"""Trains the NKF echo canceller's Kalman-gain network (KGNet) on the
sentences of chain_corpus.py: the system track's speech played into a
synthetic room (a delay of 10-200 ms, or the few milliseconds left once the
echo detector has lined the tracks up, and a decaying impulse response) and
added to near-end speech (on half of the clips) on the microphone. Exports
it in the layout of the carried image. Two stages:

- "teacher": the filter follows a Kalman filter that knows the near-end and
  noise power of every bin (the gains a Kalman filter with the true
  statistics takes), and the network learns those gains from the features
  the canceller gives it along that path;
- "erle": the canceller's own arithmetic over whole clips from a still
  filter, the loss the residual echo against the echo (minus the echo
  return loss enhancement, in dB) plus a term for the near-end speech the
  filter takes away in double talk.

    /usr/bin/python3 nkf_train.py CORPUS_DIR RUN_DIR --stage teacher|erle [--init CKPT] [--steps N] [--threads 1] [--export out.gguf]

Checkpoints go to RUN_DIR/ckpt.pt every 50 steps; a rerun resumes there.
"""
import argparse
import math
import os
import time

import blas_threads  # noqa: F401  (before numpy)
import numpy as np  # noqa: E402
import torch  # noqa: E402
import torch.nn as nn  # noqa: E402

from chain_corpus import load  # noqa: E402
from common import (SR, frames_stft, gguf_write, load_checkpoint, overlap_add, placeholder_tensors, rng_for,  # noqa: E402
                    save_checkpoint)
from gtcrn_train import crop  # noqa: E402

NFFT, HOP, L = 1024, 256, 4


def prelu(x, a):
    return torch.where(x >= 0, x, a * x)


def gru_cell(x, h, p, prefix):
    gi = x @ p[prefix + ".w_ih"].t() + p[prefix + ".b_ih"]
    gh = h @ p[prefix + ".w_hh"].t() + p[prefix + ".b_hh"]
    n = h.shape[-1]
    r = torch.sigmoid(gi[..., :n] + gh[..., :n])
    z = torch.sigmoid(gi[..., n:2 * n] + gh[..., n:2 * n])
    c = torch.tanh(gi[..., 2 * n:] + r * gh[..., 2 * n:])
    return (1 - z) * c + z * h


class KGNet(nn.Module):
    """The gain network; parameters carry the file's names ("." as "__") and
    row-major shapes."""

    def __init__(self, keys, tensors):
        super().__init__()
        self.keys = keys
        self.names = [n for n, _ in tensors]
        self.rnn = dict(keys)["kgnet.rnn_dim"]
        for n, a in tensors:
            self.register_parameter(n.replace(".", "__"), nn.Parameter(torch.tensor(a, dtype=torch.float32)))

    def p(self):
        return {n: getattr(self, n.replace(".", "__")) for n in self.names}

    def step(self, x, h):
        """x complex [..., 2L+1]; h four states [..., rnn] -> (gains complex [..., L], states)."""
        p = self.p()
        lin = lambda v, n: v @ p[n + ".w"].t() + p[n + ".b"]  # noqa: E731
        a_re = prelu(lin(x.real, "fc_in.real"), p["fc_in.prelu"])
        a_im = prelu(lin(x.imag, "fc_in.imag"), p["fc_in.prelu"])
        h = (gru_cell(a_re, h[0], p, "gru_r"), gru_cell(a_im, h[1], p, "gru_r"),
             gru_cell(a_re, h[2], p, "gru_i"), gru_cell(a_im, h[3], p, "gru_i"))
        b_re = prelu(lin(h[0] - h[3], "fc_out0.real"), p["fc_out.prelu"])
        b_im = prelu(lin(h[2] + h[1], "fc_out0.imag"), p["fc_out.prelu"])
        return torch.complex(lin(b_re, "fc_out2.real"), lin(b_im, "fc_out2.imag")), h

    def tensors(self):
        p = self.p()
        return [(n, p[n].detach().float().numpy().copy()) for n in self.names]


def window():
    n = torch.arange(NFFT, dtype=torch.float64)
    return (torch.sin(torch.pi * n / (NFFT - 1)) ** 2).float()


def stft(x):
    """[N, S] -> [N, T, 513]: the canceller's frames (1 024 samples up to 256 (t + 1))."""
    return frames_stft(x, NFFT, HOP, window())


def ola(spec):
    """The canceller's synthesis."""
    return overlap_add(spec, NFFT, HOP, window())


def cancel(net, X, Y, bins=None):
    """The canceller's filter over whole clips: X, Y [N, T, F] complex -> E [N, T, F].
    Bins of all clips run as one batch of rows. Every bin's filter and
    network rows are independent of the others', so training may give a
    subset of the bins (`bins`: their indices among the 513)."""
    N, T, Fb = X.shape
    Xr = X.transpose(0, 1).reshape(T, N * Fb)
    Yr = Y.transpose(0, 1).reshape(T, N * Fb)
    hist = X.new_zeros(N * Fb, L)
    h_prior = X.new_zeros(N * Fb, L)
    h_post = X.new_zeros(N * Fb, L)
    st = tuple(X.real.new_zeros(N * Fb, net.rnn) for _ in range(4))
    idx = torch.arange(Fb) if bins is None else torch.as_tensor(bins)
    end = ((idx == 0) | (idx == NFFT // 2)).repeat(N)
    out = []
    for t in range(T):
        hist = torch.cat([hist[:, 1:], Xr[t, :, None]], dim=1)
        dh = h_post - h_prior
        h_prior = h_post
        e = Yr[t] - (hist * h_prior).sum(-1)
        kg, st = net.step(torch.cat([hist, e[:, None], dh], dim=1), st)
        h_post = h_prior + kg * e[:, None]
        E = Yr[t] - (hist * h_post).sum(-1)
        out.append(torch.where(end, E.real.to(E.dtype), E))
    return torch.stack(out, dim=0).reshape(T, N, Fb).transpose(0, 1)


def room(x, rng, delay_ms=(10.0, 200.0)):
    """The far end's speech as the microphone hears it: a delay in delay_ms
    and a decaying noise impulse response of 50-300 ms."""
    delay = int(rng.uniform(*delay_ms) / 1000 * SR)
    n = int(rng.uniform(0.05, 0.3) * SR)
    ir = rng.standard_normal(n) * np.exp(-np.arange(n) / (n / rng.uniform(4.0, 8.0)))
    ir[0] = rng.uniform(1.0, 3.0)
    ir = np.concatenate([np.zeros(delay), ir])
    y = np.convolve(x, ir)[:len(x)]
    return y / (np.max(np.abs(y)) + 1e-9) * np.max(np.abs(x)), delay


LINED_UP = (0.0, 15.0)  # what the echo detector leaves: its estimate is truncated to whole samples


def scene(far, near, rng, talk, delay_ms=(10.0, 200.0)):
    """(reference, microphone, echo, near-end, delay) of one clip, float32."""
    x = far * rng.uniform(0.2, 1.0)
    d, delay = room(x, rng, delay_ms)
    d = d * 10 ** (rng.uniform(-12.0, 0.0) / 20)
    s = near * rng.uniform(0.2, 1.0) if talk else np.zeros_like(x)
    if talk:  # near-end to echo power ratio -5..10 dB
        ps, pd = float(np.mean(s ** 2)) + 1e-12, float(np.mean(d ** 2)) + 1e-12
        s = s * np.sqrt(pd / ps * 10 ** (rng.uniform(-5.0, 10.0) / 10))
    y = d + s + rng.standard_normal(len(x)) * 1e-4
    f32 = lambda v: np.asarray(v, np.float32)  # noqa: E731
    return f32(x), f32(y), f32(d), f32(s), delay


def heldout_set(path, seed, delay_ms=(10.0, 200.0), tag=""):
    """32 clips of 2 s in held-out voices, every other one with near-end
    speech; tag "" keeps the clips of the first recipe (10-200 ms)."""
    _, kinds, wholes, _, _ = load(path)
    clips = [w for w, k in zip(wholes, kinds) if k == "complete"]
    items = []
    for i in range(0, len(clips), 2):  # every other one: 32 clips
        rng = rng_for(seed, "nkf-heldout" + tag, i)
        far = crop(clips[i], 2 * SR, rng)
        near = crop(clips[(i + 7) % len(clips)], 2 * SR, rng)
        items.append(scene(far, near, rng, (i // 2) % 2 == 1, delay_ms))
    return items


def heldout_sets(path, seed):
    return {"lined up": heldout_set(path, seed, LINED_UP, "-lined"),
            "10-100 ms": heldout_set(path, seed, (10.0, 100.0), "-100"),
            "10-200 ms": heldout_set(path, seed)}


def erle(net, items):
    """Echo return loss enhancement in dB over each clip after its first
    0.5 s: echo-only clips (microphone = echo), and double talk (the
    residual after taking out the near-end speech as the same synthesis
    gives it); and in double talk the near-end speech's level in the
    output (its projection on the near-end speech through the same
    synthesis, in dB)."""
    net.eval()
    res = {"echo only": [], "double talk": [], "near end dB": []}
    with torch.no_grad():
        for x, y, d, s, delay in items:
            E = cancel(net, stft(torch.from_numpy(x)[None]), stft(torch.from_numpy(y)[None]))
            out = ola(E)[0]
            dd, ss = ola(stft(torch.from_numpy(d)[None]))[0], ola(stft(torch.from_numpy(s)[None]))[0]
            a = SR // 2
            r = out[a:] - ss[a:]
            ratio = float((dd[a:] ** 2).sum()) / (float((r ** 2).sum()) + 1e-12)
            v = 10 * math.log10(ratio) if math.isfinite(ratio) and ratio > 0 else -99.0
            talk = float(np.abs(s).max()) > 0
            res["double talk" if talk else "echo only"].append(v)
            if talk:
                g = float((out[a:] * ss[a:]).sum()) / (float((ss[a:] ** 2).sum()) + 1e-12)
                res["near end dB"].append(20 * math.log10(max(g, 1e-3)))
    net.train()
    return {k: round(float(np.mean(v)), 2) for k, v in res.items() if v}


def oracle_kalman(X, Y, S, Nz, bins, q=1e-3, p0=1.0, floor=1e-2):
    """The path of a Kalman filter that knows the near-end and noise power
    of every bin and frame (R), over whole clips: X, Y, S, Nz [N, T, F] ->
    features [T, rows, 9] complex and its gains [T, rows, L]. The state is the
    canceller's filter (e = Y - x.h_prior, h_post = h_prior + K e); R also
    carries a floor of `floor` times the bin's mean echo power for what 4
    taps do not model. Rows are clip-major like cancel()'s."""
    N, T, Fb = X.shape
    tr = lambda A: A.transpose(0, 1).reshape(T, N * Fb)  # noqa: E731
    Xr, Yr = tr(X), tr(Y)
    D = Y - S - Nz
    R = tr(S).abs() ** 2 + tr(Nz).abs() ** 2 + floor * tr(D).abs().pow(2).mean(0, keepdim=True) + 1e-8
    rows = N * Fb
    eye = torch.eye(L, dtype=X.dtype)
    P = (p0 * eye).repeat(rows, 1, 1)
    hist = X.new_zeros(rows, L)
    h_prior = X.new_zeros(rows, L)
    h_post = X.new_zeros(rows, L)
    feats, gains = [], []
    for t in range(T):
        hist = torch.cat([hist[:, 1:], Xr[t, :, None]], dim=1)
        dh = h_post - h_prior
        h_prior = h_post
        e = Yr[t] - (hist * h_prior).sum(-1)
        P = P + q * eye
        Pc = P @ hist.conj()[:, :, None]  # [rows, L, 1]
        den = (hist[:, None, :] @ Pc)[:, 0, 0].real + R[t]
        K = Pc[:, :, 0] / den[:, None]
        P = P - K[:, :, None] @ (hist[:, None, :] @ P)
        feats.append(torch.cat([hist, e[:, None], dh], dim=1))
        gains.append(K)
        h_post = h_prior + K * e[:, None]
    return torch.stack(feats), torch.stack(gains), R


def teacher_loss(net, feats, gains, Y, end):
    """The network along the oracle's path: its gains against the oracle's,
    weighted by how far each would move the echo estimate (|x|^2 |e|^2),
    each row's weights scaled to the row's microphone power."""
    T, rows, _ = feats.shape
    st = tuple(feats.real.new_zeros(rows, net.rnn) for _ in range(4))
    scale = Y.abs().pow(2).mean(0) + 1e-8  # [rows]
    tot = 0.0
    for t in range(T):
        kg, st = net.step(feats[t], st)
        x, e = feats[t, :, :L], feats[t, :, L]
        w = (x.abs() ** 2).sum(-1) * e.abs() ** 2 / scale
        w = torch.where(end, 0.0 * w, w)
        tot = tot + (w[:, None] * (kg - gains[t]).abs() ** 2).sum(-1).mean()
    return tot / T


def erle_loss(E, S, D, talk, start=8, near_weight=3.0, per_bin=0.5):
    """Minus the echo return loss enhancement in dB of each clip's bins from
    frame `start` on (a share 1 - per_bin over the clip's summed power,
    per_bin the mean over its bins), plus near_weight times the near-end
    level the output loses in double-talk clips (dB of its projection on the
    near-end spectra)."""
    E, S, D = E[:, start:], S[:, start:], D[:, start:]
    r = (E - S).abs() ** 2
    d = D.abs() ** 2
    whole = 10 * torch.log10((r.sum((1, 2)) + 1e-6) / (d.sum((1, 2)) + 1e-6))
    bins = 10 * torch.log10((r.sum(1) + 1e-6) / (d.sum(1) + 1e-6)).mean(1)
    loss = ((1 - per_bin) * whole + per_bin * bins).mean()
    if talk.any():
        g = (E.conj() * S).real.sum((1, 2)) / (S.abs().pow(2).sum((1, 2)) + 1e-6)
        lost = -20 * torch.log10(torch.clamp(g, min=1e-2, max=1.0))
        loss = loss + near_weight * (lost * talk).sum() / talk.sum()
    return loss


def batch(wholes, rng, n, hops):
    """n training clips of `hops` hops: half with near-end speech; half
    lined up, 40 % 10-100 ms late, 10 % 100-200 ms late."""
    out = []
    for _ in range(n):
        u = rng.random()
        delay = LINED_UP if u < 0.5 else ((10.0, 100.0) if u < 0.9 else (100.0, 200.0))
        out.append(scene(crop(wholes[int(rng.integers(len(wholes)))], hops * HOP, rng),
                         crop(wholes[int(rng.integers(len(wholes)))], hops * HOP, rng), rng, rng.random() < 0.5, delay))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("corpus")
    ap.add_argument("run")
    ap.add_argument("--stage", choices=("teacher", "erle"), default="erle")
    ap.add_argument("--init", default="", help="a checkpoint whose network this run starts from")
    ap.add_argument("--steps", type=int, default=1000)
    ap.add_argument("--batch", type=int, default=8)
    ap.add_argument("--hops", type=int, default=64, help="hops per training clip")
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--seed", type=int, default=49)
    ap.add_argument("--lr", type=float, default=1e-3)
    ap.add_argument("--near-weight", type=float, default=3.0)
    ap.add_argument("--per-bin", type=float, default=0.5, help="share of the per-bin mean in the ERLE loss")
    ap.add_argument("--bins", type=int, default=128, help="frequency bins per training clip")
    ap.add_argument("--eval-every", type=int, default=250)
    ap.add_argument("--export", default="")
    a = ap.parse_args()
    torch.set_num_threads(a.threads)
    torch.manual_seed(a.seed)
    os.makedirs(a.run, exist_ok=True)
    _, _, wholes, _, _ = load(os.path.join(a.corpus, "train.npz"))
    held = heldout_sets(os.path.join(a.corpus, "heldout.npz"), a.seed)
    keys, tensors = placeholder_tensors("nkf")
    net = KGNet(keys, tensors)  # zero gains at the start: the filter starts still, never diverging
    if a.init:
        net.load_state_dict(torch.load(a.init)["model"])
        print("network from", a.init, flush=True)
    opt = torch.optim.AdamW(net.parameters(), lr=a.lr, weight_decay=0.0)
    ck = os.path.join(a.run, "ckpt.pt")
    step = load_checkpoint(ck, net, opt)
    if step == 0 or step >= a.steps:
        print("step %d heldout %s" % (step, {k: erle(net, v) for k, v in held.items() if k != "10-200 ms"}), flush=True)
    t0 = time.time()
    spectra = lambda sc, i, bins: stft(torch.from_numpy(np.stack([c[i] for c in sc])))[:, :, bins]  # noqa: E731
    while step < a.steps:
        rng = rng_for(a.seed, "nkf-" + a.stage, step)
        sc = batch(wholes, rng, a.batch, a.hops)
        bins = np.sort(rng.choice(NFFT // 2 + 1, a.bins, replace=False))
        X, Y, D, S = (spectra(sc, i, bins) for i in range(4))
        lr = a.lr * min(1.0, (step + 1) / 50) * 0.5 * (1 + math.cos(math.pi * step / a.steps))
        for g in opt.param_groups:
            g["lr"] = lr
        if a.stage == "teacher":
            with torch.no_grad():
                feats, gains, _ = oracle_kalman(X, Y, S, Y - D - S, bins)
            end = torch.from_numpy((bins == 0) | (bins == NFFT // 2)).repeat(a.batch)
            Yr = Y.transpose(0, 1).reshape(a.hops, -1)
            loss = teacher_loss(net, feats, gains, Yr, end)
        else:
            talk = torch.tensor([float(np.abs(c[3]).max() > 0) for c in sc])
            E = cancel(net, X, Y, bins)
            loss = erle_loss(E, S, D, talk, near_weight=a.near_weight, per_bin=a.per_bin)
        if not torch.isfinite(loss):
            print("step %d: loss not finite, skipped" % step, flush=True)
            step += 1
            continue
        opt.zero_grad()
        loss.backward()
        torch.nn.utils.clip_grad_norm_(net.parameters(), 1.0)
        opt.step()
        step += 1
        if step % 10 == 0:
            print("step %d loss %.4f lr %.2e %.1fs" % (step, loss.item(), lr, time.time() - t0), flush=True)
        if step % 50 == 0 or step == a.steps:
            save_checkpoint(ck, net, opt, step)
        if step % a.eval_every == 0 or step == a.steps:
            sets = held if step == a.steps else {k: v for k, v in held.items() if k != "10-200 ms"}
            print("step %d heldout %s" % (step, {k: erle(net, v) for k, v in sets.items()}), flush=True)
    if a.export:
        gguf_write(a.export, "kgnet", keys, net.tensors())
        write_reference(net, os.path.splitext(a.export)[0] + "_reference.txt")
        print("wrote", a.export, os.path.getsize(a.export), "bytes", flush=True)


def reference_inputs(frames=3, bins=513, width=2 * L + 1):
    """Feature rows the engine's test rebuilds from the same formula."""
    t = np.arange(frames, dtype=np.float64)[:, None, None]
    f = np.arange(bins, dtype=np.float64)[None, :, None]
    j = np.arange(width, dtype=np.float64)[None, None, :]
    re = 2.0 * np.cos(0.11 * f + 0.7 * j + 0.9 * t) / (1.0 + f / 50.0)
    im = 2.0 * np.sin(0.07 * f - 0.3 * j + 0.4 * t) / (1.0 + f / 50.0)
    return re.astype(np.float32), im.astype(np.float32)


def write_reference(net, path):
    re, im = reference_inputs()
    net.eval()
    st = tuple(torch.zeros(re.shape[1], net.rnn) for _ in range(4))
    with open(path, "w") as f, torch.no_grad():
        for t in range(re.shape[0]):
            kg, st = net.step(torch.complex(torch.from_numpy(re[t]), torch.from_numpy(im[t])), st)
            for name, v in (("kg_re_%d" % t, kg.real), ("kg_im_%d" % t, kg.imag)):
                f.write(name + " %d " % v.numel() + " ".join("%.9g" % x for x in v.flatten().tolist()) + "\n")


if __name__ == "__main__":
    main()

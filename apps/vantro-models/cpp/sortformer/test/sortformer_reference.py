#!/usr/bin/python3
"""NumPy reference of Sortformer diarization, written from the maths.

The model is read with gguf-py (build/_deps/llama.cpp/gguf-py on PYTHONPATH);
arithmetic is float64. Inputs and outputs are raw little-endian float32.

    forward  MODEL MEL N_MELS W OUT    MEL: band-major n_mels x W; OUT: T x n_spk
    offline  MODEL PCM OUT             PCM: 16 kHz samples; OUT: T x n_spk
    compress PROBS N N_SPK K OUT       PROBS: N x n_spk cache probabilities;
                                       OUT: the K kept flattened indices (float32)
"""
import os
import sys

import numpy as np
from gguf import GGUFReader
from gguf.quants import dequantize

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "mel", "test", "fixtures"))


def load(path):
    r = GGUFReader(path)
    w = {}
    for t in r.tensors:
        ne = [int(x) for x in t.shape]
        a = np.asarray(dequantize(t.data, t.tensor_type), dtype=np.float64)
        w[t.name] = a.reshape(tuple(reversed(ne)))
    hp = {}
    for k, f in r.fields.items():
        if k.startswith("sortformer."):
            hp[k[len("sortformer."):]] = f.parts[f.data[0]][0]
    return w, hp


def ln(x, w, b):
    mu = x.mean(-1, keepdims=True)
    var = ((x - mu) ** 2).mean(-1, keepdims=True)
    return (x - mu) / np.sqrt(var + 1e-5) * w.ravel() + b.ravel()


def lin(x, W, b=None):
    W = W.reshape(W.shape[0], -1)  # [out, in]
    y = x @ W.T
    return y if b is None else y + b.ravel()


def silu(x):
    return x / (1.0 + np.exp(-x))


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def softmax(x):
    x = x - x.max(-1, keepdims=True)
    e = np.exp(x)
    return e / e.sum(-1, keepdims=True)


def conv2d(x, k, stride, pad):
    """x [Cin, H, W], k [Cout, Cin, 3, 3] -> [Cout, H', W'] (explicit taps)."""
    cin, H, W = x.shape
    xp = np.pad(x, ((0, 0), (pad, pad), (pad, pad)))
    kh, kw = k.shape[2], k.shape[3]
    Ho = (H + 2 * pad - kh) // stride + 1
    Wo = (W + 2 * pad - kw) // stride + 1
    out = np.zeros((k.shape[0], Ho, Wo))
    for i in range(kh):
        for j in range(kw):
            patch = xp[:, i:i + stride * Ho:stride, j:j + stride * Wo:stride]
            out += np.einsum("oc,chw->ohw", k[:, :, i, j], patch)
    return out


def dwconv2d(x, k, stride, pad):
    C, H, W = x.shape
    xp = np.pad(x, ((0, 0), (pad, pad), (pad, pad)))
    Ho = (H + 2 * pad - 3) // stride + 1
    Wo = (W + 2 * pad - 3) // stride + 1
    out = np.zeros((C, Ho, Wo))
    kk = k.reshape(C, 3, 3)
    for i in range(3):
        for j in range(3):
            out += kk[:, i, j][:, None, None] * xp[:, i:i + stride * Ho:stride, j:j + stride * Wo:stride]
    return out


def pre_encoder(w, mel):
    """mel band-major [n_mels, W] -> [u, d]."""
    x = mel.T[None, :, :]  # [1, time, freq]
    C = w["enc.pre.conv.0.bias"].size
    b = lambda n: w[n].reshape(-1)[:, None, None]
    x = np.maximum(conv2d(x, w["enc.pre.conv.0.weight"].reshape(C, 1, 3, 3), 2, 1) + b("enc.pre.conv.0.bias"), 0)
    x = dwconv2d(x, w["enc.pre.conv.2.weight"], 2, 1) + b("enc.pre.conv.2.bias")
    x = np.maximum(np.einsum("oc,chw->ohw", w["enc.pre.conv.3.weight"].reshape(C, C), x) + b("enc.pre.conv.3.bias"), 0)
    x = dwconv2d(x, w["enc.pre.conv.5.weight"], 2, 1) + b("enc.pre.conv.5.bias")
    x = np.maximum(np.einsum("oc,chw->ohw", w["enc.pre.conv.6.weight"].reshape(C, C), x) + b("enc.pre.conv.6.bias"), 0)
    Cc, T, F = x.shape
    x = x.transpose(1, 0, 2).reshape(T, Cc * F)  # channel by channel, frequency fastest
    return lin(x, w["enc.pre.out.weight"], w["enc.pre.out.bias"])


def g(w, n):
    return w.get(n)


def network(w, hp, x):
    T, d = x.shape
    H = hp["encoder.n_heads"]
    hd = d // H
    K = hp["encoder.conv_kernel"]
    x = x * np.sqrt(d)
    r = np.arange(2 * T - 1)
    pos = (T - 1 - r).astype(np.float64)[:, None]
    j = np.arange(d)
    ang = pos / 10000.0 ** ((j - j % 2) / d)
    pe = np.where(j % 2 == 0, np.sin(ang), np.cos(ang))
    for L in range(hp["encoder.n_layers"]):
        p = "enc.l.%d" % L
        W = lambda n: w[p + n]
        def ff(x, nm):
            y = ln(x, W(".norm_" + nm + ".weight"), W(".norm_" + nm + ".bias"))
            y = lin(silu(lin(y, W("." + nm + ".l1.weight"), g(w, p + "." + nm + ".l1.bias"))),
                    W("." + nm + ".l2.weight"), g(w, p + "." + nm + ".l2.bias"))
            return x + 0.5 * y
        x = ff(x, "ff1")
        y = ln(x, W(".norm_sa.weight"), W(".norm_sa.bias"))
        q = lin(y, W(".sa.q.weight"), W(".sa.q.bias")).reshape(T, H, hd)
        k = lin(y, W(".sa.k.weight"), W(".sa.k.bias")).reshape(T, H, hd)
        v = lin(y, W(".sa.v.weight"), W(".sa.v.bias")).reshape(T, H, hd)
        pp = lin(pe, W(".sa.pos_w.weight")).reshape(2 * T - 1, H, hd)
        u_ = W(".sa.pos_bias_u").reshape(H, hd)
        v_ = W(".sa.pos_bias_v").reshape(H, hd)
        out = np.zeros((T, H, hd))
        for hh in range(H):
            s = np.zeros((T, T))
            for i in range(T):
                for jj in range(T):
                    rr = T - 1 - (i - jj)
                    s[i, jj] = ((q[i, hh] + u_[hh]) @ k[jj, hh] + (q[i, hh] + v_[hh]) @ pp[rr, hh]) / np.sqrt(hd)
            out[:, hh] = softmax(s) @ v[:, hh]
        x = x + lin(out.reshape(T, d), W(".sa.out.weight"), g(w, p + ".sa.out.bias"))
        y = ln(x, W(".norm_c.weight"), W(".norm_c.bias"))
        y = lin(y, W(".conv.pw1.weight"), g(w, p + ".conv.pw1.bias"))
        y = y[:, :d] * sigmoid(y[:, d:])
        taps = W(".conv.dw.weight").reshape(d, K)
        yp = np.pad(y, ((K // 2, K // 2), (0, 0)))
        z = np.zeros_like(y)
        for t in range(K):
            z += yp[t:t + T] * taps[:, t]
        z += W(".conv.dw.bias").ravel()
        bn_w, bn_b = W(".conv.bn.weight").ravel(), W(".conv.bn.bias").ravel()
        mu, var = W(".conv.bn.mean").ravel(), W(".conv.bn.var").ravel()
        z = (z - mu) / np.sqrt(var + 1e-5) * bn_w + bn_b
        z = lin(silu(z), W(".conv.pw2.weight"), g(w, p + ".conv.pw2.bias"))
        x = x + z
        x = ff(x, "ff2")
        x = ln(x, W(".norm_out.weight"), W(".norm_out.bias"))
    x = lin(x, w["sf_mod.enc_proj.weight"], g(w, "sf_mod.enc_proj.bias"))
    h = x.shape[1]
    Ht = hp["transformer.n_heads"]
    hh_ = h // Ht
    for L in range(hp["transformer.n_layers"]):
        p = "tf_enc.layers.%d" % L
        W = lambda n: w[p + n]
        q = lin(x, W(".attn.q.weight"), W(".attn.q.bias")).reshape(T, Ht, hh_) * hh_ ** -0.25
        k = lin(x, W(".attn.k.weight"), W(".attn.k.bias")).reshape(T, Ht, hh_) * hh_ ** -0.25
        v = lin(x, W(".attn.v.weight"), W(".attn.v.bias")).reshape(T, Ht, hh_)
        o = np.stack([softmax(q[:, i] @ k[:, i].T) @ v[:, i] for i in range(Ht)], axis=1).reshape(T, h)
        x = ln(x + lin(o, W(".attn.out_proj.weight"), g(w, p + ".attn.out_proj.bias")), W(".ln1.weight"), W(".ln1.bias"))
        f = lin(np.maximum(lin(x, W(".ffn.fc_in.weight"), g(w, p + ".ffn.fc_in.bias")), 0),
                W(".ffn.fc_out.weight"), g(w, p + ".ffn.fc_out.bias"))
        x = ln(x + f, W(".ln2.weight"), W(".ln2.bias"))
    y = np.maximum(x, 0)
    y = np.maximum(lin(y, w["sf_mod.head_fc1.weight"], g(w, "sf_mod.head_fc1.bias")), 0)
    return sigmoid(lin(y, w["sf_mod.head_fc2.weight"], g(w, "sf_mod.head_fc2.bias")))


def log_mel_of(hp, pcm):
    import gen_mel_fixtures as M
    fb = M.filter_bank(16000, hp["n_fft"], hp["n_mels"], 0.0, 0.0, True, True)
    return M.log_mel(pcm, fb, hp["n_fft"], hp["window_samples"], hp["hop_samples"], preemph=0.97, prev=0.0,
                     log_kind=1, log_offset=2.0 ** -24, symmetric=True, centered=True).astype(np.float64)


def compress(p, K, slots=3):
    N, ns = p.shape
    R = N + slots
    quota = float(K // ns - slots)
    k1, k2, min_pos = int(quota * 0.75), int(quota * 1.5), int(quota * 0.5)
    S = np.full((R, ns), -np.inf, dtype=np.float32)
    p32 = p.astype(np.float32)
    f = np.float32(0.25)
    L = np.log(np.maximum(1 - p32, f)).sum(1)
    S[:N] = np.log(np.maximum(p32, f)) - np.log(np.maximum(1 - p32, f)) + L[:, None] + np.float32(0.6931472)
    S[:N][p32 <= 0.5] = -np.inf
    for s in range(ns):
        col = S[:N, s]
        if (col > 0).sum() >= min_pos:
            col[(col <= 0) & (p32[:, s] > 0.5)] = -np.inf
    S[K:N] += np.float32(0.05)
    for k, scale in ((k1, 2.0), (k2, 1.0)):
        for s in range(ns):
            order = sorted(range(R), key=lambda i: (-S[i, s], i))[:min(k, R)]
            for i in order:
                if S[i, s] != -np.inf:
                    S[i, s] += np.float32(scale * 0.6931472)
    S[N:] = np.inf
    flat = [(S[x % R, x // R], x) for x in range(R * ns)]
    kept = sorted(flat, key=lambda e: (-e[0], e[1]))[:K]
    idx = sorted(99999 if sc == -np.inf else x for sc, x in kept)
    return np.array(idx, dtype=np.float32)


def main():
    cmd = sys.argv[1]
    rd = lambda f: np.fromfile(f, dtype=np.float32).astype(np.float64)
    if cmd == "forward":
        w, hp = load(sys.argv[2])
        n_mels, W = int(sys.argv[4]), int(sys.argv[5])
        mel = rd(sys.argv[3]).reshape(n_mels, W)
        out = network(w, hp, pre_encoder(w, mel))
        out.astype(np.float32).tofile(sys.argv[6])
    elif cmd == "offline":
        w, hp = load(sys.argv[2])
        x = np.fromfile(sys.argv[3], dtype=np.float32)
        peak = np.abs(x).max()
        if peak > 0:
            x = x * np.float32(1.0 / (peak + 1e-5))
        mel = log_mel_of(hp, x)
        network(w, hp, pre_encoder(w, mel)).astype(np.float32).tofile(sys.argv[4])
    elif cmd == "compress":
        N, ns, K = int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
        compress(rd(sys.argv[2]).reshape(N, ns), K).tofile(sys.argv[6])


if __name__ == "__main__":
    main()

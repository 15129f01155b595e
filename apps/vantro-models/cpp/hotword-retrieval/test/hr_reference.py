#!/usr/bin/python3
"""NumPy reference of the hot-word retrieval model, for the C++ tests.

  hr_reference.py fbank <pcm.bin> <out.bin>
  hr_reference.py features <model.gguf> <pcm.bin> <out.bin>
  hr_reference.py audio <model.gguf> <pcm.bin> <d> <heads> <taps> <out.bin>
  hr_reference.py text <model.gguf> <ids.txt> <out.bin>

Arrays are raw little-endian float32; ids.txt holds one text per line as
space-separated token ids. The weights are read from the GGUF file with
gguf-py (from the llama.cpp tree of the build).
"""
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "vx_test_support", "python"))
from vx_reference import load_gguf  # noqa: E402


def mel(f):
    return 1127.0 * np.log(1.0 + f / 700.0)


def mel_bank(n_mels, n_fft, sr=16000.0, lo=20.0, hi=8000.0):
    n_bins = n_fft // 2
    c = mel(lo) + np.arange(n_mels + 2) * (mel(hi) - mel(lo)) / (n_mels + 1)
    m = mel(np.arange(n_bins) * sr / n_fft)
    bank = np.zeros((n_mels, n_bins))
    for i in range(n_mels):
        up = (m > c[i]) & (m <= c[i + 1])
        down = (m > c[i + 1]) & (m < c[i + 2])
        bank[i, up] = (m[up] - c[i]) / (c[i + 1] - c[i])
        bank[i, down] = (c[i + 2] - m[down]) / (c[i + 2] - c[i + 1])
    return bank


def fbank(x):
    x = x.astype(np.float64)
    n = len(x)
    if n < 400:
        N = n
        frames = [x]
    else:
        N = 400
        L = 1 + (n - 400) // 160
        frames = [x[t * 160:t * 160 + 400] for t in range(L)]
    nfft = 1
    while nfft < N:
        nfft *= 2
    win = 0.54 - 0.46 * np.cos(2 * np.pi * np.arange(N) / (N - 1)) if N > 1 else np.ones(1)
    bank = mel_bank(80, nfft)
    out = []
    for f in frames:
        f = f * 32768.0
        f = f - f.mean()
        y = f.copy()
        y[1:] = f[1:] - 0.97 * f[:-1]
        y[0] = (1 - 0.97) * f[0]
        spec = np.fft.rfft(y * win, nfft)
        p = np.abs(spec[:nfft // 2]) ** 2
        out.append(np.log(np.maximum(bank @ p, 2.0 ** -23)))
    return np.array(out)


def features(t, x):
    fb = fbank(x)
    L = fb.shape[0]
    padded = np.concatenate([np.repeat(fb[:1], 3, axis=0), fb], axis=0)
    T = (L + 5) // 6
    rows = []
    for i in range(T):
        idx = [min(i * 6 + j, L + 2) for j in range(7)]
        rows.append(np.concatenate([padded[k] for k in idx]))
    rows = np.array(rows)
    return (rows + t["cmvn.shift"].reshape(-1)) * t["cmvn.scale"].reshape(-1)


def layer_norm(x, w, b, eps=1e-5):
    mu = x.mean(-1, keepdims=True)
    var = ((x - mu) ** 2).mean(-1, keepdims=True)
    return (x - mu) / np.sqrt(var + eps) * w + b


def gelu(x):
    return 0.5 * x * (1 + np.tanh(math.sqrt(2 / math.pi) * (x + 0.044715 * x ** 3)))


def softmax(x):
    x = x - x.max(-1, keepdims=True)
    e = np.exp(x)
    return e / e.sum(-1, keepdims=True)


def f16(x):
    return x.astype(np.float16).astype(np.float64)


def sanm_block(t, p, x, d, heads, taps):
    g = lambda n: t[p + "." + n].astype(np.float64)
    n1 = layer_norm(x, g("norm1.weight"), g("norm1.bias"))
    qkv = n1 @ g("self_attn.linear_q_k_v.weight").T + g("self_attn.linear_q_k_v.bias")
    q, k, v = qkv[:, :d], qkv[:, d:2 * d], qkv[:, 2 * d:]
    T = x.shape[0]
    ker = f16(g("self_attn.fsmn_block.weight").reshape(d, taps))
    pad = (taps - 1) // 2
    vp = np.concatenate([np.zeros((pad, d)), f16(v), np.zeros((pad, d))])
    conv = np.zeros((T, d))
    for j in range(taps):
        conv += vp[j:j + T] * ker[:, j]
    fsmn = v + conv
    dk = d // heads
    qh = q.reshape(T, heads, dk).transpose(1, 0, 2)
    kh = k.reshape(T, heads, dk).transpose(1, 0, 2)
    vh = v.reshape(T, heads, dk).transpose(1, 0, 2)
    s = softmax(qh @ kh.transpose(0, 2, 1) / math.sqrt(dk))
    ctx = (s @ vh).transpose(1, 0, 2).reshape(T, d)
    attn = ctx @ g("self_attn.linear_out.weight").T + g("self_attn.linear_out.bias")
    sa = attn + fsmn
    r = x + sa if x.shape[1] == d else sa
    n2 = layer_norm(r, g("norm2.weight"), g("norm2.bias"))
    h = np.maximum(n2 @ g("feed_forward.w_1.weight").T + g("feed_forward.w_1.bias"), 0)
    return r + h @ g("feed_forward.w_2.weight").T + g("feed_forward.w_2.bias")


def proj_head(t, p, x):
    g = lambda n: t[p + "." + n].astype(np.float64)
    h = gelu(x @ g("net.0.weight").T + g("net.0.bias"))
    y = h @ g("net.3.weight").T + g("net.3.bias")
    z = layer_norm(y, g("out_norm.weight"), g("out_norm.bias"))
    return z / np.clip(np.linalg.norm(z, axis=-1, keepdims=True), 1e-12, 3.4028235e38)


def position_encoding(T, D):
    half = D // 2
    inv = np.exp(-np.arange(half) * math.log(10000.0) / (half - 1))
    p = np.arange(1, T + 1)[:, None] * inv[None, :]
    return np.concatenate([np.sin(p), np.cos(p)], axis=1)


def audio(t, x, d, heads, taps):
    feats = features(t, x)
    T = feats.shape[0]
    h = feats * math.sqrt(d) + position_encoding(T, 560)
    names = sorted({n.split(".")[3] for n in t if n.startswith("audio.encoder.encoders.")}, key=int)
    tp = sorted({n.split(".")[3] for n in t if n.startswith("audio.encoder.tp_encoders.")}, key=int)
    h = sanm_block(t, "audio.encoder.encoders0.0", h, d, heads, taps)
    for i in names:
        h = sanm_block(t, "audio.encoder.encoders." + i, h, d, heads, taps)
    h = layer_norm(h, t["audio.encoder.after_norm.weight"], t["audio.encoder.after_norm.bias"])
    for i in tp:
        h = sanm_block(t, "audio.encoder.tp_encoders." + i, h, d, heads, taps)
    h = layer_norm(h, t["audio.encoder.tp_norm.weight"], t["audio.encoder.tp_norm.bias"])
    return proj_head(t, "audio_proj", h)


def rms(x, w, eps):
    return x / np.sqrt((x ** 2).mean(-1, keepdims=True) + eps) * w


def rope(x, pos, theta):
    # x [T, H, hd], NEOX pairs (i, i + hd/2)
    hd = x.shape[-1]
    half = hd // 2
    freq = theta ** (-np.arange(half) * 2.0 / hd)
    ang = pos[:, None] * freq[None, :]
    c, s = np.cos(ang)[:, None, :], np.sin(ang)[:, None, :]
    x0, x1 = x[..., :half], x[..., half:]
    return np.concatenate([x0 * c - x1 * s, x0 * s + x1 * c], axis=-1)


def text_one(t, kv, ids):
    jina = kv.get("hr.text_arch", "gemma3_embed") == "jina_eurobert"
    L = int(kv["hr.text.n_layers"])
    D = int(kv["hr.text.d_model"])
    nq = int(kv["hr.text.n_q_heads"])
    hd = int(kv["hr.text.head_dim"])
    nkv = nq if jina else int(kv["hr.text.n_kv_heads"])
    eps = float(kv.get("hr.text.rms_eps", 1e-5 if jina else 1e-6))
    tf = float(kv.get("hr.text.rope_theta_full", 1e6))
    tl = float(kv.get("hr.text.rope_theta_local", 1e4))
    root = "text." if jina else "text.model."
    g = lambda n: t[n].astype(np.float64)
    nw = (lambda n: g(n)) if jina else (lambda n: 1.0 + g(n))
    x = g(root + "embed_tokens.weight")[ids]
    if not jina:
        x = x * math.sqrt(D)
    T = len(ids)
    pos = np.arange(T, dtype=np.float64)
    for i in range(L):
        p = root + "layers.%d." % i
        theta = tl if (not jina and (i + 1) % 6 != 0) else tf
        h = rms(x, nw(p + "input_layernorm.weight"), eps)
        q = (h @ g(p + "self_attn.q_proj.weight").T).reshape(T, nq, hd)
        k = (h @ g(p + "self_attn.k_proj.weight").T).reshape(T, nkv, hd)
        v = (h @ g(p + "self_attn.v_proj.weight").T).reshape(T, nkv, hd)
        if not jina:
            q = rms(q, nw(p + "self_attn.q_norm.weight"), eps)
            k = rms(k, nw(p + "self_attn.k_norm.weight"), eps)
        q, k = rope(q, pos, theta), rope(k, pos, theta)
        rep = nq // nkv
        ctx = np.zeros((T, nq, hd))
        for hh in range(nq):
            kk, vv = k[:, hh // rep], v[:, hh // rep]
            s = softmax(q[:, hh] @ kk.T / math.sqrt(hd))
            ctx[:, hh] = s @ vv
        o = ctx.reshape(T, nq * hd) @ g(p + "self_attn.o_proj.weight").T
        if jina:
            x = x + o
            m = rms(x, nw(p + "post_attention_layernorm.weight"), eps)
            gt = m @ g(p + "mlp.gate_proj.weight").T
            ff = (gt / (1 + np.exp(-gt)) * (m @ g(p + "mlp.up_proj.weight").T)) @ g(p + "mlp.down_proj.weight").T
            x = x + ff
        else:
            x = x + rms(o, nw(p + "post_attention_layernorm.weight"), eps)
            m = rms(x, nw(p + "pre_feedforward_layernorm.weight"), eps)
            ff = (gelu(m @ g(p + "mlp.gate_proj.weight").T) * (m @ g(p + "mlp.up_proj.weight").T)) @ g(
                p + "mlp.down_proj.weight").T
            x = x + rms(ff, nw(p + "post_feedforward_layernorm.weight"), eps)
    x = rms(x, nw(root + "norm.weight"), eps)
    if jina:
        pooled = x[-1]
    else:
        pooled = x.mean(0) @ g("text.dense_layers.0.weight").T @ g("text.dense_layers.1.weight").T
    return proj_head(t, "text_proj", pooled[None, :])[0]


def main():
    cmd = sys.argv[1]
    if cmd == "fbank":
        x = np.fromfile(sys.argv[2], dtype=np.float32)
        fbank(x).astype(np.float32).tofile(sys.argv[3])
        return
    t, kv = load_gguf(sys.argv[2], np.float32)
    if cmd == "features":
        x = np.fromfile(sys.argv[3], dtype=np.float32)
        features(t, x).astype(np.float32).tofile(sys.argv[4])
    elif cmd == "audio":
        x = np.fromfile(sys.argv[3], dtype=np.float32)
        d, heads, taps = int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
        audio(t, x, d, heads, taps).astype(np.float32).tofile(sys.argv[7])
    elif cmd == "text":
        rows = []
        for line in open(sys.argv[3]):
            ids = [int(v) for v in line.split()]
            rows.append(text_one(t, kv, ids))
        np.array(rows, dtype=np.float32).tofile(sys.argv[4])
    else:
        raise SystemExit("unknown command " + cmd)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""NumPy reference of the Surya OCR model, for the C++ tests.

  surya_reference.py <model.gguf> <image.bin> <H> <W> <max_tokens> <out.txt>

image.bin holds the planar float32 image (3 x H x W). Writes the arrays
"features" (image rows after the position embedding), "logits0" (the
prompt's logits), "tokens" (the greedy tokens, end-of-sequence excluded)
and "margin" (the smallest gap between the best and second-best logit over
the greedy steps) in the format vx_test::ReferenceFile reads.

Weights are read with gguf-py (from the llama.cpp tree of the build). The
attention inputs are rounded to float16 as the model's attention kernel and
KV cache store them; everything else runs in float64.
"""
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "vx_test_support", "python"))
from vx_reference import load_gguf, write_arrays  # noqa: E402


def f16(x):
    return x.astype(np.float16).astype(np.float64)


def rms(x, w, eps):
    return x / np.sqrt(np.mean(x * x, axis=-1, keepdims=True) + eps) * w


def lin(x, w, b=None):
    y = x @ w.T
    return y if b is None else y + b


def silu(x):
    return x / (1.0 + np.exp(-x))


def gelu_tanh(x):
    return 0.5 * x * (1.0 + np.tanh(math.sqrt(2.0 / math.pi) * (x + 0.044715 * x ** 3)))


def attention(q, k, v, scale, mask=None):
    """q [nq, heads, hd], k/v [nk, kvh, hd]; query head h reads kv head h // (heads / kvh)."""
    heads, kvh = q.shape[1], k.shape[1]
    out = np.zeros(q.shape)
    for h in range(heads):
        g = h // (heads // kvh)
        s = f16(q[:, h, :]) @ f16(k[:, g, :]).T * scale
        if mask is not None:
            s = s + mask
        s = s - s.max(axis=1, keepdims=True)
        p = np.exp(s)
        p /= p.sum(axis=1, keepdims=True)
        out[:, h, :] = p @ f16(v[:, g, :])
    return out


def patch_order(gh, gw, m):
    for R in range(gh // m):
        for Q in range(gw // m):
            for r in range(m):
                for c in range(m):
                    yield R * m + r, Q * m + c


def encode(t, kv, img):
    C, H, W = img.shape
    p = kv["surya.patch_size"]
    m = kv["surya.merge_size"]
    E = kv["surya.hidden_size"]
    heads = kv["surya.enc.num_heads"]
    hd = E // heads
    gh, gw = H // p, W // p
    order = list(patch_order(gh, gw, m))
    patches = np.array([img[:, y * p:(y + 1) * p, x * p:(x + 1) * p].reshape(-1) for y, x in order])
    n = len(order)
    quarter = hd // 4
    inv = 1.0 / 10000.0 ** (2.0 * np.arange(quarter) / (hd / 2))
    ang = np.zeros((n, hd))
    for i, (y, x) in enumerate(order):
        a = np.concatenate([y * inv, x * inv])
        ang[i] = np.concatenate([a, a])
    cos, sin = np.cos(ang)[:, None, :], np.sin(ang)[:, None, :]

    def rope(z):
        rot = np.concatenate([-z[..., hd // 2:], z[..., :hd // 2]], axis=-1)
        return z * cos + rot * sin

    x = patches @ t["enc.patch_embed.w"].T
    for l in range(kv["surya.enc.depth"]):
        b = "enc.blk.%d." % l
        a = rms(x, t[b + "ln1.w"], 1e-6)
        qkv = lin(a, t[b + "attn_qkv.w"], t[b + "attn_qkv.b"])
        q = rope(qkv[:, :E].reshape(n, heads, hd))
        k = rope(qkv[:, E:2 * E].reshape(n, heads, hd))
        v = qkv[:, 2 * E:].reshape(n, heads, hd)
        o = attention(q, k, v, 1.0 / math.sqrt(hd)).reshape(n, E)
        x = x + lin(o, t[b + "attn_o.w"], t[b + "attn_o.b"])
        bb = rms(x, t[b + "ln2.w"], 1e-6)
        h = silu(lin(bb, t[b + "mlp_gate.w"], t[b + "mlp_gate.b"])) * lin(bb, t[b + "mlp_up.w"], t[b + "mlp_up.b"])
        x = x + lin(h, t[b + "mlp_down.w"], t[b + "mlp_down.b"])
    x = rms(x, t["enc.merger.ln.w"], 1e-6).reshape(n // (m * m), m * m * E)
    y = lin(gelu_tanh(lin(x, t["enc.merger.mlp0.w"], t["enc.merger.mlp0.b"])), t["enc.merger.mlp2.w"],
            t["enc.merger.mlp2.b"])
    Hm, Wm = gh // m, gw // m
    rows = kv["surya.image_embed_encoding_size"]
    mult = kv["surya.image_embed_encoding_multiplier"]

    def index(i, nn):
        return 0 if nn == 1 else min(int(np.float32(i) / np.float32(nn - 1) * np.float32(mult)), rows - 1)

    for i in range(Hm):
        for j in range(Wm):
            y[i * Wm + j] += t["img_h_embed.w"][index(i, Hm)] + t["img_w_embed.w"][index(j, Wm)]
    return y


def decode_logits(t, kv, x):
    """Logits of the last row of the embedding sequence x [n, D], attending causally."""
    n, D = x.shape
    heads = kv["surya.dec.num_heads"]
    kvh = kv["surya.dec.num_kv_heads"]
    hd = kv["surya.hidden_size"] // heads
    eps = kv["surya.dec.rms_norm_eps"]
    theta = kv["surya.dec.rope_theta"]
    pos = np.arange(n)[:, None]
    ang = pos * theta ** (-2.0 * np.arange(hd // 2) / hd)
    cos, sin = np.cos(ang)[:, None, :], np.sin(ang)[:, None, :]

    def rope(z):
        a, b = z[..., :hd // 2], z[..., hd // 2:]
        return np.concatenate([a * cos - b * sin, a * sin + b * cos], axis=-1)

    mask = np.where(np.arange(n)[None, :] <= np.arange(n)[:, None], 0.0, -np.inf)
    for l in range(kv["surya.dec.num_layers"]):
        b = "dec.blk.%d." % l
        a = rms(x, t[b + "ln1.w"], eps)
        q = rope(lin(a, t[b + "attn_q.w"], t[b + "attn_q.b"]).reshape(n, heads, hd))
        k = rope(lin(a, t[b + "attn_k.w"], t[b + "attn_k.b"]).reshape(n, kvh, hd))
        v = lin(a, t[b + "attn_v.w"], t[b + "attn_v.b"]).reshape(n, kvh, hd)
        o = attention(q, k, v, 1.0 / math.sqrt(hd), mask).reshape(n, D)
        x = x + o @ t[b + "attn_o.w"].T
        bb = rms(x, t[b + "ln2.w"], eps)
        x = x + (silu(bb @ t[b + "mlp_gate.w"].T) * (bb @ t[b + "mlp_up.w"].T)) @ t[b + "mlp_down.w"].T
    h = rms(x[-1], t["dec.ln_f.w"], eps)
    return h @ t["tok_embed.w"].T + t["lm_head.b"]


def main():
    path, image, H, W, max_tokens, out = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(
        sys.argv[5]), sys.argv[6]
    t, kv = load_gguf(path)
    img = np.fromfile(image, dtype=np.float32).astype(np.float64).reshape(3, H, W)
    feats = encode(t, kv, img)
    emb = t["tok_embed.w"]
    regs = [emb[kv["surya.token.reg%d" % i]] for i in range(kv["surya.num_register_tokens"])]
    seq = np.vstack([feats] + regs + [emb[kv["surya.token.bos_ocr_wb"]], emb[kv["surya.token.eoi"]]])
    eos = kv["surya.token.eos"]
    tokens, margin, logits0 = [], np.inf, None
    for _ in range(max_tokens):
        logits = decode_logits(t, kv, seq)
        if logits0 is None:
            logits0 = logits
        top = np.sort(logits)[-2:]
        margin = min(margin, top[1] - top[0])
        tok = int(np.argmax(logits))
        if tok == eos:
            break
        tokens.append(tok)
        seq = np.vstack([seq, emb[tok]])
    write_arrays(out, [("features", feats), ("logits0", logits0), ("tokens", np.array(tokens, dtype=np.float64)),
                       ("margin", np.array([margin]))])


if __name__ == "__main__":
    main()

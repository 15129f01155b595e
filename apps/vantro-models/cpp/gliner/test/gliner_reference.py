#!/usr/bin/python3
"""NumPy reference of the GLiNER recogniser, for the C++ tests.

  gliner_reference.py <model.gguf> <inputs.txt> <out.txt>

inputs.txt holds one token sequence per line as three space-separated lists
of integers joined by " | ": token ids, the first-piece index of every word,
and the marker index of every label. For each line i, out.txt gets the span
scores "scores_i" (N x W x K, start word, then width, then label) and the
entities "entities_i" (start word, end word, label, score per entity) that a
flat, single-label decoding at threshold 0.5 keeps. The weights are read
from the GGUF file with gguf-py (from the llama.cpp tree of the build).
"""
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "vx_test_support", "python"))
from vx_reference import load_gguf, write_arrays  # noqa: E402


def layer_norm(x, w, b, eps):
    m = x.mean(-1, keepdims=True)
    v = ((x - m) ** 2).mean(-1, keepdims=True)
    return (x - m) / np.sqrt(v + eps) * w + b


def lin(t, name, x):
    return x @ t[name + ".weight"].T + t[name + ".bias"]


def mlp(t, name, x):
    return lin(t, name + ".fc2", np.maximum(lin(t, name + ".fc1", x), 0.0))


_erf = np.frompyfunc(math.erf, 1, 1)


def gelu(x):
    return 0.5 * x * (1.0 + _erf(x / math.sqrt(2.0)).astype(np.float64))


def bucket(r, P, M):
    mid = P // 2
    if abs(r) <= mid:
        b = r
    else:
        b = int(np.sign(r)) * (mid + int(math.ceil(math.log(abs(r) / mid) / math.log((M - 1) / mid) * (mid - 1))))
    return min(max(P + b, 0), 2 * P - 1)


def encoder(t, kv, ids):
    d = int(kv["gliner.encoder.embedding_length"])
    H = int(kv["gliner.encoder.attention.head_count"])
    P = int(kv["gliner.encoder.position_buckets"])
    M = int(kv["gliner.encoder.max_relative_positions"])
    L = int(kv["gliner.encoder.layer_count"])
    eps = float(kv["gliner.encoder.layer_norm_eps"])
    h = d // H
    T = len(ids)
    x = layer_norm(t["gliner.token_embd.weight"][ids], t["gliner.embd_norm.weight"], t["gliner.embd_norm.bias"], eps)
    rel = layer_norm(t["gliner.rel_pos_embd.weight"][:M], t["gliner.encoder_out_norm.weight"],
                     t["gliner.encoder_out_norm.bias"], eps)
    bk = np.array([[bucket(i - j, P, M) for j in range(T)] for i in range(T)])
    for n in range(L):
        p = "gliner.blk.%d." % n
        q, k, v = lin(t, p + "attn_q", x), lin(t, p + "attn_k", x), lin(t, p + "attn_v", x)
        pk, pq = lin(t, p + "attn_k", rel), lin(t, p + "attn_q", rel)
        ctx = np.zeros((T, d))
        for a in range(H):
            s = slice(a * h, (a + 1) * h)
            qh, kh, vh = q[:, s], k[:, s], v[:, s]
            pkh, pqh = pk[:, s], pq[:, s]
            c2c = qh @ kh.T
            c2p = np.einsum("ih,ijh->ij", qh, pkh[bk])
            p2c = np.einsum("jh,ijh->ij", kh, pqh[bk])
            sc = (c2c + c2p + p2c) / math.sqrt(3 * h)
            sc = np.exp(sc - sc.max(-1, keepdims=True))
            sc /= sc.sum(-1, keepdims=True)
            ctx[:, s] = sc @ vh
        y = layer_norm(lin(t, p + "attn_out", ctx) + x, t[p + "attn_norm.weight"], t[p + "attn_norm.bias"], eps)
        f = lin(t, p + "ffn_down", gelu(lin(t, p + "ffn_up", y)))
        x = layer_norm(f + y, t[p + "ffn_norm.weight"], t[p + "ffn_norm.bias"], eps)
    return lin(t, "gliner.proj", x)


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def lstm(t, name, xs):
    Hh = t[name + "_hh.weight"].shape[1]
    h, c = np.zeros(Hh), np.zeros(Hh)
    out = []
    for x in xs:
        g = lin(t, name + "_ih", x) + lin(t, name + "_hh", h)
        i, f, gg, o = sigmoid(g[:Hh]), sigmoid(g[Hh:2 * Hh]), np.tanh(g[2 * Hh:3 * Hh]), sigmoid(g[3 * Hh:])
        c = f * c + i * gg
        h = o * np.tanh(c)
        out.append(h)
    return np.array(out)


def span_scores(t, kv, rep, word_starts, ent_positions):
    W = int(kv["gliner.span.max_width"])
    words, prompts = rep[word_starts], rep[ent_positions]
    N = len(words)
    hw = np.concatenate([lstm(t, "gliner.lstm.fwd", words), lstm(t, "gliner.lstm.bwd", words[::-1])[::-1]], axis=1)
    st, en = mlp(t, "gliner.span.start", hw), mlp(t, "gliner.span.end", hw)
    labels = mlp(t, "gliner.prompt_mlp", prompts)
    scores = np.zeros((N, W, len(prompts)))
    for j in range(N):
        for w in range(W):
            e = min(j + w, N - 1)
            span = mlp(t, "gliner.span.out", np.maximum(np.concatenate([st[j], en[e]]), 0.0))
            scores[j, w] = sigmoid(labels @ span)
    return scores


def decode_flat(scores, threshold=0.5):
    N, W, K = scores.shape
    cand = [(scores[j, w, k], j, j + w, k) for j in range(N) for w in range(W) for k in range(K)
            if j + w < N and scores[j, w, k] > threshold]
    cand.sort(key=lambda c: -c[0])
    kept = []
    for s, a, b, k in cand:
        if all(b < ka or kb < a for _, ka, kb, _ in kept):
            kept.append((s, a, b, k))
    kept.sort(key=lambda c: c[1])
    return [[a, b, k, s] for s, a, b, k in kept]


def main():
    t, kv = load_gguf(sys.argv[1])
    arrays = []
    with open(sys.argv[2]) as f:
        for i, line in enumerate(f):
            parts = [[int(v) for v in p.split()] for p in line.strip().split("|")]
            rep = encoder(t, kv, parts[0])
            sc = span_scores(t, kv, rep, parts[1], parts[2])
            arrays.append(("scores_%d" % i, sc))
            arrays.append(("entities_%d" % i, np.array(decode_flat(sc)).ravel()))
    write_arrays(sys.argv[3], arrays)


main()

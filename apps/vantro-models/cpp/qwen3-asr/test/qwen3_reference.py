#!/usr/bin/python3
"""NumPy reference of the Qwen3-ASR audio encoder and text decoder.

Written from the maths of the model, not from the ggml graphs: the
convolutions as sums over kernel taps, attention with explicit softmax,
rotary positions on head halves, the decoder without any cache (every
position recomputed). The model is read with gguf-py (put
build/_deps/llama.cpp/gguf-py on PYTHONPATH); arithmetic is float64.

    encode  MODEL MEL N_FRAMES OUT       mel: 128 x N_FRAMES float32 (bin-major);
                                         writes n_tokens x out_dim float32
    logits  MODEL TOKENS AUDIO POS OUT   tokens: int32 list; audio: n_audio x
                                         n_embd float32 (may be empty) spliced
                                         at POS; writes T x n_vocab float32
                                         (the logits of every position)
    greedy  MODEL MEL N_FRAMES PROMPT MAXTOK STOPS OUT
                                         encode, build the prompt around the
                                         audio (PROMPT: int32 file of the prompt
                                         with the placeholders), then greedy
                                         decoding up to MAXTOK tokens or a stop
                                         id (STOPS: "a,b"); writes the ids
                                         (int32), stop excluded

Run with Debian's Python (it has NumPy): /usr/bin/python3.
"""
import math
import sys

import numpy as np
from gguf import GGUFReader
from gguf.quants import dequantize


def load(path):
    r = GGUFReader(path)
    weights = {}
    for t in r.tensors:
        ne = [int(x) for x in t.shape]
        a = np.asarray(dequantize(t.data, t.tensor_type), dtype=np.float64)
        weights[t.name] = a.reshape(tuple(reversed(ne)))
    keys = {}
    for name, f in r.fields.items():
        if not name.startswith("qwen3-asr."):
            continue
        v = f.parts[f.data[0]]
        keys[name] = v.item() if hasattr(v, "item") and np.size(v) == 1 else v
    return weights, keys


def hp(keys, name, default):
    return keys.get("qwen3-asr." + name, default)


def gelu(x):
    # tanh approximation (ggml_gelu)
    return 0.5 * x * (1.0 + np.tanh(math.sqrt(2.0 / math.pi) * (x + 0.044715 * x ** 3)))


def layer_norm(x, w, b, eps):
    mu = x.mean(axis=-1, keepdims=True)
    var = ((x - mu) ** 2).mean(axis=-1, keepdims=True)
    y = (x - mu) / np.sqrt(var + eps)
    if w is not None:
        y = y * w
    if b is not None:
        y = y + b
    return y


def rms_norm(x, w, eps):
    return x / np.sqrt((x * x).mean(axis=-1, keepdims=True) + eps) * w


def linear(W, x, b=None):
    # W as read: numpy shape (out, in)
    y = x @ W.T
    return y + b if b is not None else y


def conv2d_s2(x, w, b):
    """x: (cin, H, W); w: (cout, cin, 3, 3) over (H, W); stride 2, padding 1."""
    cin, H, W = x.shape
    cout = w.shape[0]
    Ho, Wo = (H - 1) // 2 + 1, (W - 1) // 2 + 1
    xp = np.zeros((cin, H + 2, W + 2))
    xp[:, 1:H + 1, 1:W + 1] = x
    out = np.zeros((cout, Ho, Wo))
    for kh in range(3):
        for kw in range(3):
            patch = xp[:, kh:kh + 2 * Ho:2, kw:kw + 2 * Wo:2]  # (cin, Ho, Wo)
            out += np.einsum("oc,chw->ohw", w[:, :, kh, kw], patch)
    if b is not None:
        out += b[:, None, None]
    return out


def positions(m, d):
    half = d // 2
    j = np.arange(half, dtype=np.float32)
    w = np.exp(np.float32(-9.2103405) * j / np.float32(half - 1)).astype(np.float32)
    a = (np.arange(m, dtype=np.float32)[:, None] * w[None, :]).astype(np.float32)
    return np.concatenate([np.sin(a), np.cos(a)], axis=1).astype(np.float64)


def encode(W, K, mel):
    n_layer = hp(K, "audio.encoder.layer_count", 18)
    d = hp(K, "audio.encoder.embedding_length", 896)
    n_head = hp(K, "audio.encoder.attention.head_count", 14)
    eps = hp(K, "audio.layer_norm_eps", 1e-5)
    n_mels, n_frames = mel.shape
    seq = []
    for start in range(0, n_frames, 100):
        chunk = mel[:, start:start + 100]  # (mel, time): H = mel, W = time
        x = chunk[None, :, :]
        for i in (1, 2, 3):
            x = gelu(conv2d_s2(x, W["encoder.conv%d.weight" % i], W.get("encoder.conv%d.bias" % i)))
        c, fr, t = x.shape
        feats = x.transpose(2, 0, 1).reshape(t, c * fr)  # feature = channel * F' + freq
        if "encoder.conv_out.weight" in W:
            feats = linear(W["encoder.conv_out.weight"], feats)
        seq.append(feats + positions(t, d))
    x = np.concatenate(seq, axis=0)
    T = x.shape[0]
    hs = d // n_head
    for l in range(n_layer):
        p = "audio.encoder.blk.%d." % l
        g = lambda n: W.get(p + n)
        h = layer_norm(x, g("attn_norm.weight"), g("attn_norm.bias"), eps)
        q = linear(g("attn_q.weight"), h, g("attn_q.bias")).reshape(T, n_head, hs)
        k = linear(g("attn_k.weight"), h, g("attn_k.bias")).reshape(T, n_head, hs)
        v = linear(g("attn_v.weight"), h, g("attn_v.bias")).reshape(T, n_head, hs)
        s = np.einsum("qhd,khd->hqk", q, k) / math.sqrt(hs)
        s = np.exp(s - s.max(axis=-1, keepdims=True))
        s /= s.sum(axis=-1, keepdims=True)
        a = np.einsum("hqk,khd->qhd", s, v).reshape(T, d)
        x1 = linear(g("attn_out.weight"), a, g("attn_out.bias")) + x
        h2 = layer_norm(x1, g("ffn_norm.weight"), g("ffn_norm.bias"), eps)
        f = gelu(linear(g("ffn_up.weight"), h2, g("ffn_up.bias")))
        x = linear(g("ffn_down.weight"), f, g("ffn_down.bias")) + x1
    if "encoder.ln_post.weight" in W:
        x = layer_norm(x, W["encoder.ln_post.weight"], W.get("encoder.ln_post.bias"), eps)
    if "encoder.proj1.weight" in W:
        x = gelu(linear(W["encoder.proj1.weight"], x, W.get("encoder.proj1.bias")))
    if "encoder.proj2.weight" in W:
        x = linear(W["encoder.proj2.weight"], x, W.get("encoder.proj2.bias"))
    return x


def rope_neox(x, pos, theta):
    """x: (T, heads, hd); the two halves of a head rotate together."""
    hd = x.shape[-1]
    half = hd // 2
    inv = theta ** (-np.arange(half, dtype=np.float64) * 2.0 / hd)
    ang = pos[:, None] * inv[None, :]  # (T, half)
    cos, sin = np.cos(ang)[:, None, :], np.sin(ang)[:, None, :]
    a, b = x[..., :half], x[..., half:]
    return np.concatenate([a * cos - b * sin, a * sin + b * cos], axis=-1)


def decoder_logits(W, K, tokens, audio, audio_pos):
    n_layer = hp(K, "block_count", 28)
    n_head = hp(K, "attention.head_count", 16)
    n_kv = hp(K, "attention.head_count_kv", 8)
    hd = hp(K, "attention.key_length", 128)
    eps = hp(K, "attention.layer_norm_rms_epsilon", 1e-6)
    theta = hp(K, "rope.freq_base", 1000000.0)
    emb = W["token_embd.weight"]
    x = emb[np.asarray(tokens)]
    if audio is not None and len(audio):
        x[audio_pos:audio_pos + len(audio)] = audio
    T = x.shape[0]
    pos = np.arange(T, dtype=np.float64)
    causal = np.tril(np.ones((T, T), dtype=bool))
    for l in range(n_layer):
        p = "blk.%d." % l
        g = lambda n: W.get(p + n)
        h = rms_norm(x, g("attn_norm.weight"), eps)
        q = linear(g("attn_q.weight"), h).reshape(T, n_head, hd)
        k = linear(g("attn_k.weight"), h).reshape(T, n_kv, hd)
        v = linear(g("attn_v.weight"), h).reshape(T, n_kv, hd)
        if g("attn_q_norm.weight") is not None:
            q = rms_norm(q, g("attn_q_norm.weight"), eps)
        if g("attn_k_norm.weight") is not None:
            k = rms_norm(k, g("attn_k_norm.weight"), eps)
        q, k = rope_neox(q, pos, theta), rope_neox(k, pos, theta)
        rep = n_head // n_kv
        k, v = np.repeat(k, rep, axis=1), np.repeat(v, rep, axis=1)
        s = np.einsum("qhd,khd->hqk", q, k) / math.sqrt(hd)
        s = np.where(causal[None], s, -np.inf)
        s = np.exp(s - s.max(axis=-1, keepdims=True))
        s /= s.sum(axis=-1, keepdims=True)
        a = np.einsum("hqk,khd->qhd", s, v).reshape(T, n_head * hd)
        x1 = linear(g("attn_output.weight"), a) + x
        h2 = rms_norm(x1, g("ffn_norm.weight"), eps)
        gate = linear(g("ffn_gate.weight"), h2)
        up = linear(g("ffn_up.weight"), h2)
        x = linear(g("ffn_down.weight"), gate / (1.0 + np.exp(-gate)) * up) + x1
    y = rms_norm(x, W["output_norm.weight"], eps)
    return y @ emb.T


def read(path, dtype):
    return np.fromfile(path, dtype=dtype)


def main():
    cmd = sys.argv[1]
    W, K = load(sys.argv[2])
    if cmd == "encode":
        n_frames = int(sys.argv[4])
        mel = read(sys.argv[3], np.float32).astype(np.float64).reshape(-1, n_frames)
        encode(W, K, mel).astype(np.float32).tofile(sys.argv[5])
    elif cmd == "logits":
        tokens = read(sys.argv[3], np.int32)
        n_embd = hp(K, "embedding_length", 1024)
        audio = read(sys.argv[4], np.float32).astype(np.float64).reshape(-1, n_embd)
        decoder_logits(W, K, tokens, audio, int(sys.argv[5])).astype(np.float32).tofile(sys.argv[6])
    elif cmd == "greedy":
        n_frames = int(sys.argv[4])
        mel = read(sys.argv[3], np.float32).astype(np.float64).reshape(-1, n_frames)
        prompt = list(read(sys.argv[5], np.int32))
        max_tokens = int(sys.argv[6])
        stops = [int(s) for s in sys.argv[7].split(",")]
        audio = encode(W, K, mel)
        pad = hp(K, "audio.pad_token_id", 151676)
        audio_pos = prompt.index(pad)
        out = []
        tokens = list(prompt)
        while len(out) < max_tokens:
            logits = decoder_logits(W, K, tokens, audio, audio_pos)[-1]
            t = int(np.argmax(logits))
            if t in stops:
                break
            out.append(t)
            tokens.append(t)
        np.asarray(out, dtype=np.int32).tofile(sys.argv[8])
    else:
        raise SystemExit("unknown command " + cmd)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Independent NumPy forward pass of a whisper-style classifier GGUF file.

    PYTHONPATH=<llama.cpp>/gguf-py /usr/bin/python3 reference_forward.py model.gguf a.f32 [b.f32 ...]

Each .f32 file holds one mono waveform (little-endian float32). Prints one
line of logits per waveform. The log-mel features use numpy's FFT; the
encoder, pooling and head follow the PyTorch formulation of the model
(conv1d weights [out, in, k], linear weights [out, in]). Where the ggml CPU
kernels round to half precision (the im2col of each convolution, GELU's
lookup table, activations multiplied with half-precision weights) the same
rounding is applied here, so the comparison can be tight.
"""
import sys

import numpy as np
from gguf import GGUFReader


def f16(x):
    return np.asarray(x, dtype=np.float32).astype(np.float16).astype(np.float32)


def load(path):
    r = GGUFReader(path)
    keys = {}
    for name, field in r.fields.items():
        if name.startswith("whisper_classifier."):
            keys[name[len("whisper_classifier."):]] = field.contents()
    tensors = {}
    for t in r.tensors:
        shape = [int(n) for n in reversed(t.shape.tolist())]
        a = np.array(t.data)
        tensors[t.name] = (a.reshape(shape).astype(np.float32), a.dtype == np.float16)
    return keys, tensors


def log_mel(x, k, filters):
    n_fft, hop, n = int(k["n_fft"]), int(k["hop_length"]), int(k["max_input_samples"])
    w = np.zeros(n, dtype=np.float64)
    m = min(n, len(x))
    w[:m] = x[:m]
    p = n_fft // 2
    padded = np.pad(w, (p, p), mode="reflect")
    frames = 1 + (len(padded) - n_fft) // hop
    window = 0.5 * (1 - np.cos(2 * np.pi * np.arange(n_fft) / n_fft))
    spec = np.stack([np.fft.rfft(padded[i * hop:i * hop + n_fft] * window) for i in range(frames)])
    power = np.abs(spec) ** 2                       # [frames, n_freqs]
    mel = filters.astype(np.float64) @ power.T      # [n_mels, frames]
    mel = mel[:, :int(k["expected_frames"])]
    mel = np.log10(np.maximum(mel, 1e-10))
    mel = np.maximum(mel, mel.max() - 8.0)
    return ((mel + 4.0) / 4.0).astype(np.float32)


def gelu(x):
    x = f16(x)
    y = 0.5 * x * (1.0 + np.tanh(np.sqrt(2.0 / np.pi) * (x + 0.044715 * x ** 3)))
    return np.where(x <= -10, 0.0, np.where(x >= 10, x, f16(y))).astype(np.float32)


def conv1d(x, w, b, stride):
    """x [C_in, T], w [C_out, C_in, K] -> [C_out, T'] with padding 1."""
    x, w = f16(x), f16(w)
    xp = np.pad(x, ((0, 0), (1, 1)))
    k = w.shape[2]
    t_out = (xp.shape[1] - k) // stride + 1
    cols = np.stack([xp[:, t * stride:t * stride + k] for t in range(t_out)])  # [T', C_in, K]
    return np.einsum("tik,oik->ot", cols, w) + b.reshape(-1, 1)


def layer_norm(x, w, b, eps):
    mu = x.mean(axis=-1, keepdims=True)
    var = ((x - mu) ** 2).mean(axis=-1, keepdims=True)
    return (x - mu) / np.sqrt(var + eps) * w.reshape(-1) + b.reshape(-1)


def forward(mel, k, T):
    def W(name):
        return T[name][0]

    def linear(x, name):
        w, half = T[name + ".weight"]
        xin = f16(x) if half else x
        return xin @ w.T + T[name + ".bias"][0].reshape(-1)

    d, H, eps = int(k["d_model"]), int(k["n_heads"]), float(k["layer_norm_eps"])
    h = d // H
    x = gelu(conv1d(mel, W("encoder.conv1.weight"), W("encoder.conv1.bias"), 1))
    x = gelu(conv1d(x, W("encoder.conv2.weight"), W("encoder.conv2.bias"), 2))
    x = x.T + W("encoder.embed_positions.weight")  # [P, d]
    for i in range(int(k["n_layers"])):
        p = "encoder.layers.%d." % i
        a = layer_norm(x, W(p + "self_attn_layer_norm.weight"), W(p + "self_attn_layer_norm.bias"), eps)
        q = linear(a, p + "self_attn.q_proj")
        kw, half = T[p + "self_attn.k_proj.weight"]
        kk = (f16(a) if half else a) @ kw.T
        v = linear(a, p + "self_attn.v_proj")
        heads = []
        for j in range(H):
            s = slice(j * h, (j + 1) * h)
            sc = q[:, s] @ kk[:, s].T / np.sqrt(h)
            sc = np.exp(sc - sc.max(axis=1, keepdims=True))
            heads.append((sc / sc.sum(axis=1, keepdims=True)) @ v[:, s])
        x = x + linear(np.concatenate(heads, axis=1), p + "self_attn.out_proj")
        f = layer_norm(x, W(p + "final_layer_norm.weight"), W(p + "final_layer_norm.bias"), eps)
        x = x + linear(gelu(linear(f, p + "fc1")), p + "fc2")
    x = layer_norm(x, W("encoder.layer_norm.weight"), W("encoder.layer_norm.bias"), eps)
    if k.get("pooling_type", "mean") == "attention":
        s = np.tanh(linear(x, "pool_attention.0"))
        e = linear(s, "pool_attention.2").reshape(-1)
        e = np.exp(e - e.max())
        pooled = (e / e.sum()) @ x
        c = linear(pooled, "classifier.0")
        c = gelu(layer_norm(c, W("classifier.1.weight"), W("classifier.1.bias"), eps))
        c = gelu(linear(c, "classifier.4"))
        return linear(c, "classifier.6")
    pooled = linear(x, "projector").mean(axis=0)
    return linear(pooled, "classifier")


def main():
    keys, tensors = load(sys.argv[1])
    filters = tensors["mel_filters"][0]
    for path in sys.argv[2:]:
        pcm = np.fromfile(path, dtype="<f4")
        logits = forward(log_mel(pcm, keys, filters), keys, tensors)
        print(" ".join("%.9g" % v for v in np.asarray(logits).reshape(-1)))


if __name__ == "__main__":
    main()

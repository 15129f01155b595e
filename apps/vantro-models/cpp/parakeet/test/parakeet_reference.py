#!/usr/bin/python3
"""NumPy reference of the Parakeet-TDT encoder and greedy TDT decoder.

Written from the maths, not from the ggml graphs: convolutions as explicit
loops over kernel taps, attention with the relative-position index computed
directly, the decoder loop in plain Python. The model is read with gguf-py
(put build/_deps/llama.cpp/gguf-py on PYTHONPATH), all arithmetic is float64.

    encode   MODEL FEATURES T B MODE OUT   features: B x T x 128 float32
                                           (frame-major); writes B x T' x d
                                           float32. MODE "single" or "batch":
                                           both graphs compute the conformer
                                           convolution module in full
                                           precision, so the two agree.
    decode   MODEL FRAMES T D OUT [BOOST]  frames: T x D float32; writes one
                                           "token frame" line per emission.
                                           BOOST: a file of lines
                                           "alpha context depth unmatched flat"
                                           then one token list per line.

Run with Debian's Python (it has NumPy): /usr/bin/python3.
"""
import math
import sys

import numpy as np
from gguf import GGUFReader
from gguf.quants import dequantize

POS_ROWS = 9999
POS_CENTER = POS_ROWS // 2  # 4999


def load(path):
    weights = {}
    for t in GGUFReader(path).tensors:
        ne = [int(x) for x in t.shape]
        a = np.asarray(dequantize(t.data, t.tensor_type), dtype=np.float64)
        weights[t.name] = a.reshape(tuple(reversed(ne)))  # numpy order: last ggml dim first
    return weights


def f16(x):
    return np.asarray(x).astype(np.float16).astype(np.float64)


def silu(x):
    return x / (1.0 + np.exp(-x))


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def layer_norm(x, w, b):
    mu = x.mean(axis=-1, keepdims=True)
    var = ((x - mu) ** 2).mean(axis=-1, keepdims=True)
    return (x - mu) / np.sqrt(var + 1e-5) * w + b


def out_len(n, k, stride, pad):
    return (n + 2 * pad - k) // stride + 1


def conv2d(x, w, b, stride, pad):
    """x (C, H, W); w (OC, C, KH, KW); cross-correlation with zero padding."""
    c, h, wd = x.shape
    oc, _, kh, kw = w.shape
    ho, wo = out_len(h, kh, stride, pad), out_len(wd, kw, stride, pad)
    xp = np.pad(x, ((0, 0), (pad, pad), (pad, pad)))
    out = np.zeros((oc, ho, wo))
    for i in range(kh):
        for j in range(kw):
            patch = xp[:, i:i + stride * (ho - 1) + 1:stride, j:j + stride * (wo - 1) + 1:stride]
            out += np.einsum("oc,chw->ohw", w[:, :, i, j], patch)
    return out + b[:, None, None]


def dwconv2d(x, w, b, stride, pad):
    """Depthwise: x (C, H, W); w (C, 1, KH, KW)."""
    c, h, wd = x.shape
    _, _, kh, kw = w.shape
    ho, wo = out_len(h, kh, stride, pad), out_len(wd, kw, stride, pad)
    xp = np.pad(x, ((0, 0), (pad, pad), (pad, pad)))
    out = np.zeros((c, ho, wo))
    for i in range(kh):
        for j in range(kw):
            patch = xp[:, i:i + stride * (ho - 1) + 1:stride, j:j + stride * (wo - 1) + 1:stride]
            out += w[:, 0, i, j][:, None, None] * patch
    return out + b[:, None, None]


def pos_table(d):
    table = np.zeros((POS_ROWS, d))
    p = (POS_CENTER - np.arange(POS_ROWS, dtype=np.float64))[:, None]
    div = np.exp(2.0 * np.arange(d // 2) * (-math.log(10000.0) / d))[None, :]
    table[:, 0::2] = np.sin(p * div)
    table[:, 1::2] = np.cos(p * div)
    return table.astype(np.float32).astype(np.float64)  # the graph holds the table as float


def subsample(W, feats):
    """feats (T, mels) -> (T', d). The full convolutions take F16 operands
    (ggml's im2col); the depthwise ones run directly on F16 kernels."""
    pre = "encoder.pre_encode."
    g = lambda n: W[pre + n]
    x = feats[None, :, :]  # one channel, height = frames, width = bands
    x = np.maximum(conv2d(f16(x), f16(g("conv.0.weight")), g("conv.0.bias"), 2, 1), 0)
    x = dwconv2d(x, f16(g("conv.2.weight")), g("conv.2.bias"), 2, 1)
    x = np.maximum(conv2d(f16(x), f16(g("conv.3.weight")), g("conv.3.bias"), 1, 0), 0)
    x = dwconv2d(x, f16(g("conv.5.weight")), g("conv.5.bias"), 2, 1)
    x = np.maximum(conv2d(f16(x), f16(g("conv.6.weight")), g("conv.6.bias"), 1, 0), 0)
    c, t, f = x.shape
    x = x.transpose(1, 0, 2).reshape(t, c * f)  # per frame: channel-major
    return x @ g("out.weight").T + g("out.bias")


def attention(W, p, x, heads, table):
    t, d = x.shape
    s = d // heads
    y = layer_norm(x, W[p + "norm_self_att.weight"], W[p + "norm_self_att.bias"])
    split = lambda m: m.reshape(t, heads, s).transpose(1, 0, 2)  # (H, T', s)
    q = split(y @ W[p + "self_attn.linear_q.weight"].T)
    k = split(y @ W[p + "self_attn.linear_k.weight"].T)
    v = split(y @ W[p + "self_attn.linear_v.weight"].T)
    rows = table[POS_CENTER - t:POS_CENTER - t + 2 * t - 1]  # (2T'-1, d)
    pe = (rows @ W[p + "self_attn.linear_pos.weight"].T).reshape(2 * t - 1, heads, s).transpose(1, 0, 2)
    u = W[p + "self_attn.pos_bias_u"][:, None, :]  # (H, 1, s)
    vb = W[p + "self_attn.pos_bias_v"][:, None, :]
    ac = np.einsum("hid,hkd->hik", q + u, k)
    bd_full = np.einsum("hid,hcd->hic", q + vb, pe)  # (H, T', 2T'-1)
    i = np.arange(t)[:, None]
    kk = np.arange(t)[None, :]
    bd = bd_full[:, i, t - 1 - i + kk]  # query i, key k: column T'-1-i+k
    scores = (ac + bd) / math.sqrt(s)
    scores = np.exp(scores - scores.max(axis=-1, keepdims=True))
    scores /= scores.sum(axis=-1, keepdims=True)
    ctx = np.einsum("hik,hkd->hid", scores, v).transpose(1, 0, 2).reshape(t, d)
    return x + ctx @ W[p + "self_attn.linear_out.weight"].T


def conv_module(W, p, x):
    t, d = x.shape
    y = layer_norm(x, W[p + "norm_conv.weight"], W[p + "norm_conv.bias"])
    w1 = W[p + "conv.pointwise_conv1.weight"][:, :, 0]  # (2d, d)
    y = y @ w1.T
    y = y[:, :d] * sigmoid(y[:, d:])
    wd = W[p + "conv.depthwise_conv.weight"][:, 0, :]  # (d, K)
    kernel = wd.shape[1]
    yp = np.pad(y, ((kernel // 2, kernel // 2), (0, 0)))
    z = np.zeros((t, d))
    for j in range(kernel):
        z += yp[j:j + t, :] * wd[:, j][None, :]
    bn = lambda n: W[p + "conv.batch_norm." + n].astype(np.float32)
    scale = (bn("weight") / np.sqrt(bn("running_var") + np.float32(1e-5))).astype(np.float32)
    shift = (bn("bias") - scale * bn("running_mean")).astype(np.float32)
    z = silu(z * scale + shift)
    w2 = W[p + "conv.pointwise_conv2.weight"][:, :, 0]
    return x + z @ w2.T


def feed_forward(W, p, which, x):
    h = layer_norm(x, W[p + "norm_feed_forward%d.weight" % which], W[p + "norm_feed_forward%d.bias" % which])
    h = silu(h @ W[p + "feed_forward%d.linear1.weight" % which].T)
    return x + 0.5 * (h @ W[p + "feed_forward%d.linear2.weight" % which].T)


def encode(W, feats):
    heads = W["encoder.layers.0.self_attn.pos_bias_u"].shape[0]
    x = subsample(W, feats)
    table = pos_table(x.shape[1])
    i = 0
    while "encoder.layers.%d.norm_out.weight" % i in W:
        p = "encoder.layers.%d." % i
        x = feed_forward(W, p, 1, x)
        x = attention(W, p, x, heads, table)
        x = conv_module(W, p, x)
        x = feed_forward(W, p, 2, x)
        x = layer_norm(x, W[p + "norm_out.weight"], W[p + "norm_out.bias"])
        i += 1
    return x


class Boost:
    def __init__(self, lists, vocab, alpha, context, depth_scaling, unmatched, flat):
        self.alpha, self.unmatched, self.vocab = alpha, unmatched, vocab
        # node: [token_score, cumulative, terminal, fail, backoff, children]
        self.nodes = [[0.0, 0.0, False, 0, 0.0, {}]]
        for lst in lists:
            cur = 0
            for i, w in enumerate(lst):
                depth = i + 1
                ch = self.nodes[cur][5]
                if w in ch:
                    c = self.nodes[ch[w]]
                    c[0] = max(context, c[0])
                    c[1] = self.nodes[cur][1] + c[0]
                    c[2] = c[2] or depth == len(lst)
                    cur = ch[w]
                    continue
                sc = context if (i == 0 or flat) else context * depth_scaling + math.log(depth)
                self.nodes.append([sc, self.nodes[cur][1] + sc, depth == len(lst), 0, 0.0, {}])
                ch[w] = len(self.nodes) - 1
                cur = ch[w]
        queue = list(self.nodes[0][5].values())
        while queue:
            u = queue.pop(0)
            for tok, v in self.nodes[u][5].items():
                f = self.nodes[u][3]
                while f != 0 and tok not in self.nodes[f][5]:
                    f = self.nodes[f][3]
                self.nodes[v][3] = self.nodes[f][5].get(tok, f)
                queue.append(v)
        for n in self.nodes[1:]:
            n[4] = 0.0 if (n[2] and not flat) else self.nodes[n[3]][1] - n[1]

    def bias(self, state):
        bias, nxt, done = np.zeros(self.vocab), np.zeros(self.vocab, dtype=int), set()
        acc, r = 0.0, state
        while True:
            for tok, c in self.nodes[r][5].items():
                if tok not in done:
                    bias[tok], nxt[tok] = acc + self.nodes[c][0], c
                    done.add(tok)
            if r == 0:
                break
            acc += self.nodes[r][4]
            r = self.nodes[r][3]
        for tok in range(self.vocab):
            if tok not in done:
                bias[tok] = acc + self.unmatched
        return bias, nxt


def decode(W, frames, boost=None):
    emb = W["decoder.prediction.embed.weight"]  # (V+1, E)
    vocab = emb.shape[0] - 1
    lstm = [(W["decoder.prediction.dec_rnn.lstm.%d.Wx" % l], W["decoder.prediction.dec_rnn.lstm.%d.Wh" % l],
             W["decoder.prediction.dec_rnn.lstm.%d.bias" % l]) for l in (0, 1)]
    hidden = lstm[0][1].shape[1]
    enc_w, enc_b = W["joint.enc.weight"], W["joint.enc.bias"]
    pred_w, pred_b = W["joint.pred.weight"], W["joint.pred.bias"]
    out_w, out_b = W["joint.joint_net.2.weight"], W["joint.joint_net.2.bias"]
    n_dur = out_w.shape[0] - vocab - 1
    state = [np.zeros(hidden) for _ in range(4)]  # h0, c0, h1, c1
    last, s, t, stall, out = -1, 0, 0, 0, []
    while t < len(frames):
        saved = [a.copy() for a in state]
        x = np.zeros(emb.shape[1]) if last < 0 else emb[last]
        for l, (wx, wh, b) in enumerate(lstm):
            h, c = state[2 * l], state[2 * l + 1]
            a = wx @ x + wh @ h + b
            i, f, g, o = (sigmoid(a[:hidden]), sigmoid(a[hidden:2 * hidden]), np.tanh(a[2 * hidden:3 * hidden]),
                          sigmoid(a[3 * hidden:]))
            c = f * c + i * g
            h = o * np.tanh(c)
            state[2 * l], state[2 * l + 1] = h, c
            x = h
        z = np.maximum(enc_w @ frames[t] + enc_b + pred_w @ x + pred_b, 0)
        logits = out_w @ z + out_b
        nxt = None
        if boost is not None and len(boost.nodes) >= 2 and boost.alpha != 0:
            bias, nxt = boost.bias(s)
            logits[:vocab] += boost.alpha * bias
        k = int(np.argmax(logits[:vocab + 1]))
        d = int(np.argmax(logits[vocab + 1:])) if n_dur > 1 else 0
        if k == vocab:
            state = saved
        else:
            out.append((k, t))
            last = k
            if nxt is not None:
                s = int(nxt[k])
        if d > 0:
            t, stall = t + d, 0
        elif stall > 8:
            t, stall = t + 1, 0
        else:
            stall += 1
    return out


def main(argv):
    cmd = argv[1]
    W = load(argv[2])
    if cmd == "encode":
        t, b, mode, out = int(argv[4]), int(argv[5]), argv[6], argv[7]
        feats = np.fromfile(argv[3], dtype=np.float32).astype(np.float64).reshape(b, t, -1)
        res = [encode(W, feats[i]) for i in range(b)]
        np.stack(res).astype(np.float32).tofile(out)
    elif cmd == "decode":
        t, d, out = int(argv[4]), int(argv[5]), argv[6]
        frames = np.fromfile(argv[3], dtype=np.float32).astype(np.float64).reshape(t, d)
        boost = None
        if len(argv) > 7:
            lines = [l.split() for l in open(argv[7]) if l.strip()]
            alpha, context, depth, unmatched, flat = (float(v) for v in lines[0])
            vocab = W["decoder.prediction.embed.weight"].shape[0] - 1
            boost = Boost([[int(v) for v in l] for l in lines[1:]], vocab, alpha, context, depth, unmatched,
                          flat != 0)
        with open(out, "w") as f:
            for k, fr in decode(W, frames, boost):
                f.write("%d %d\n" % (k, fr))
    else:
        raise SystemExit("unknown command " + cmd)


if __name__ == "__main__":
    main(sys.argv)

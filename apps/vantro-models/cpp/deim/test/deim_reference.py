#!/usr/bin/python3
"""NumPy reference of the DEIM detector, for the C++ tests.

  deim_reference.py <model.gguf> <rgb.bin> <width> <height> <taps> <out.txt>

rgb.bin holds width * height * 3 bytes (RGB, rows top to bottom); taps are
the three backbone blocks feeding the levels, comma-separated. Writes the
network input ("pixels"), the three encoder maps ("enc_out_0" .. 2, channel,
then row, then column), the indices of the selected tokens ("selected"), and
for every query in selection order its class, score and corners in pixels
("dets", six values per query) and its final box cx, cy, w, h ("boxes").
Everything is computed in double precision from the weights in the file,
read with gguf-py (from the llama.cpp tree of the build).
"""
import math
import sys

import numpy as np
from gguf import GGUFReader
from vx_reference import write_arrays

erf = np.vectorize(math.erf)


def load(path):
    r = GGUFReader(path)
    t = {}
    for x in r.tensors:
        t[x.name] = np.array(x.data, dtype=np.float64).reshape([int(v) for v in reversed(x.shape.tolist())])
    kv = {}
    for f in r.fields.values():
        if len(f.types) == 1 and f.types[0] != 8:
            kv[f.name] = int(f.parts[f.data[0]][0])
    return t, kv


def gelu(x):
    return 0.5 * x * (1.0 + erf(x / math.sqrt(2.0)))


def silu(x):
    return x / (1.0 + np.exp(-x))


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def softmax(x, axis=-1):
    e = np.exp(x - x.max(axis=axis, keepdims=True))
    return e / e.sum(axis=axis, keepdims=True)


def layer_norm(x, w, b):
    mu = x.mean(-1, keepdims=True)
    var = ((x - mu) ** 2).mean(-1, keepdims=True)
    y = (x - mu) / np.sqrt(var + 1e-5) * w
    return y + b if b is not None else y


def patches(x, kh, kw, s, p):
    """x [C, H, W] -> columns [C, kh, kw, OH, OW] of a zero-padded convolution."""
    c, h, w = x.shape
    xp = np.pad(x, ((0, 0), (p, p), (p, p)))
    oh, ow = (h + 2 * p - kh) // s + 1, (w + 2 * p - kw) // s + 1
    cols = np.empty((c, kh, kw, oh, ow))
    for i in range(kh):
        for j in range(kw):
            cols[:, i, j] = xp[:, i:i + s * oh:s, j:j + s * ow:s]
    return cols


def conv(x, w, b, s=1, p=0):
    y = np.tensordot(w, patches(x, w.shape[2], w.shape[3], s, p), axes=([1, 2, 3], [0, 1, 2]))
    return y + b[:, None, None] if b is not None else y


def conv_dw(x, w, b, s, p):
    cols = patches(x, w.shape[2], w.shape[3], s, p)
    y = np.einsum("cij,cijhw->chw", w[:, 0], cols)
    return y + b[:, None, None] if b is not None else y


def max_pool(x, k, s, p):
    c, h, w = x.shape
    xp = np.pad(x, ((0, 0), (p, p), (p, p)), constant_values=-np.inf)
    oh, ow = (h + 2 * p - k) // s + 1, (w + 2 * p - k) // s + 1
    out = np.full((c, oh, ow), -np.inf)
    for i in range(k):
        for j in range(k):
            out = np.maximum(out, xp[:, i:i + s * oh:s, j:j + s * ow:s])
    return out


def resize_bilinear(x, oh, ow):
    """Half-pixel bilinear resize with edge clamping (as ggml's interpolate)."""
    c, ih, iw = x.shape

    def axis(o, i):
        sf = o / i
        pos = (np.arange(o) + 0.5) / sf - 0.5
        p0 = np.floor(pos).astype(int)
        p1 = np.clip(p0 + 1, 0, i - 1)
        p0 = np.clip(p0, 0, i - 1)
        d = np.clip(pos - p0, 0.0, 1.0)
        return p0, p1, d

    y0, y1, dy = axis(oh, ih)
    x0, x1, dx = axis(ow, iw)
    a = x[:, y0][:, :, x0]
    b = x[:, y0][:, :, x1]
    cc = x[:, y1][:, :, x0]
    d = x[:, y1][:, :, x1]
    dx, dy = dx[None, None, :], dy[None, :, None]
    return a * (1 - dx) * (1 - dy) + b * dx * (1 - dy) + cc * (1 - dx) * dy + d * dx * dy


def preprocess(rgb, width, height, s):
    img = rgb.reshape(height, width, 3).astype(np.float32) / np.float32(255.0)
    out = np.zeros((3, s, s), dtype=np.float64)
    mean = np.array([0.485, 0.456, 0.406], dtype=np.float32)
    std = np.array([0.229, 0.224, 0.225], dtype=np.float32)
    for i in range(s):
        sy = np.float32(height) * np.float32(i) / np.float32(s)
        y0 = int(sy)
        y1 = y0 + 1 if y0 + 1 < height else y0
        fy = np.float32(sy - np.float32(y0))
        for j in range(s):
            sx = np.float32(width) * np.float32(j) / np.float32(s)
            x0 = int(sx)
            x1 = x0 + 1 if x0 + 1 < width else x0
            fx = np.float32(sx - np.float32(x0))
            v = ((1 - fy) * (1 - fx) * img[y0, x0] + (1 - fy) * fx * img[y0, x1] + fy * (1 - fx) * img[y1, x0] +
                 fy * fx * img[y1, x1])
            out[:, i, j] = (v.astype(np.float32) - mean) / std
    return out


class Model:
    def __init__(self, path, taps):
        self.t, kv = load(path)
        g = lambda k, d: kv.get(k, d)
        self.D = g("deim.backbone.embed_dim", 192)
        self.Hb = g("deim.backbone.num_heads", 3)
        self.layers = g("deim.backbone.num_layers", 12)
        self.P = g("deim.backbone.patch_size", 16)
        self.C = g("deim.encoder.hidden_dim", 192)
        self.He = g("deim.encoder.num_heads", 8)
        self.L = g("deim.decoder.num_layers", 4)
        self.Hd = g("deim.decoder.num_heads", 8)
        self.K = g("deim.decoder.num_queries", 300)
        self.R = g("deim.decoder.reg_max", 32)
        self.N = g("deim.num_classes", 6)
        self.S = g("deim.image_size", 640)
        self.taps = taps

    def w(self, name):
        return self.t[name]

    def opt(self, name):
        return self.t.get(name)

    def lin(self, x, p):
        y = x @ self.w(p + ".weight").reshape(-1, x.shape[-1]).T
        b = self.opt(p + ".bias")
        return y + b.ravel() if b is not None else y

    def cv(self, x, p, s=1, pad=0):
        return conv(x, self.w(p + ".weight"), self.opt(p + ".bias"), s, pad)

    # ---- backbone ----
    def backbone(self, img):
        D, Hb, P, S = self.D, self.Hb, self.P, self.S
        G, hb = S // P, D // self.Hb
        np_ = hb // 4
        e = self.cv(img, "backbone.patch_embed", P, 0)  # [D, G, G]
        x = np.concatenate([self.w("backbone.cls_token").reshape(1, D), e.reshape(D, G * G).T], 0)  # [T, D]
        periods = self.w("backbone.rope_periods").ravel()[:np_]
        two_pi = float(np.float32(6.2831855))
        r = np.repeat(np.arange(G), G)
        c = np.tile(np.arange(G), G)
        yy = ((r + 0.5) * 2 / G - 1) * two_pi
        xx = ((c + 0.5) * 2 / G - 1) * two_pi
        ay, ax = yy[:, None] / periods[None], xx[:, None] / periods[None]
        sin = np.concatenate([np.sin(ay), np.sin(ax), np.sin(ay), np.sin(ax)], 1)
        cos = np.concatenate([np.cos(ay), np.cos(ax), np.cos(ay), np.cos(ax)], 1)

        def rope(z):  # [Hb, T, hb]
            p = z[:, 1:]
            rot = np.concatenate([-p[..., hb // 2:], p[..., :hb // 2]], -1)
            return np.concatenate([z[:, :1], p * cos + rot * sin], 1)

        taps = [None] * 3
        for i in range(self.layers):
            p = "backbone.blk.%d" % i
            h = layer_norm(x, self.w(p + ".ln1.weight"), self.opt(p + ".ln1.bias"))
            qkv = self.lin(h, p + ".attn.qkv")
            heads = lambda m: m.reshape(-1, Hb, hb).transpose(1, 0, 2)
            q, k, v = heads(qkv[:, :D]), heads(qkv[:, D:2 * D]), heads(qkv[:, 2 * D:])
            q, k = rope(q), rope(k)
            a = softmax(q @ k.transpose(0, 2, 1) / math.sqrt(hb)) @ v
            a = a.transpose(1, 0, 2).reshape(-1, D)
            x = x + self.lin(a, p + ".attn.proj")
            h = layer_norm(x, self.w(p + ".ln2.weight"), self.opt(p + ".ln2.bias"))
            x = x + self.lin(gelu(self.lin(h, p + ".mlp.fc1")), p + ".mlp.fc2")
            for t in range(3):
                if self.taps[t] == i:
                    taps[t] = x[1:].T.reshape(D, G, G)
        s = gelu(self.cv(img, "backbone.sta.stem", 2, 1))
        s = max_pool(s, 3, 2, 1)
        c2 = self.cv(s, "backbone.sta.conv2", 2, 1)
        c3 = self.cv(gelu(c2), "backbone.sta.conv3", 2, 1)
        c4 = self.cv(gelu(c3), "backbone.sta.conv4", 2, 1)
        l0 = self.cv(np.concatenate([resize_bilinear(taps[0], 2 * G, 2 * G), c2], 0), "backbone.proj.0")
        l1 = self.cv(np.concatenate([taps[1], c3], 0), "backbone.proj.1")
        l2 = self.cv(np.concatenate([resize_bilinear(taps[2], G // 2, G // 2), c4], 0), "backbone.proj.2")
        return l0, l1, l2

    # ---- hybrid encoder ----
    def csp(self, q, z):
        z = silu(self.cv(z, q + ".conv1"))
        h = z.shape[0] // 2
        z0, z1 = z[:h], z[h:]
        for j in range(2):
            b = q + ".bottlenecks.%d" % j
            z1 = silu(self.cv(z1, b + ".conv1", 1, 1) + self.cv(z1, b + ".conv2"))
        s = z0 + z1
        return silu(self.cv(s, q + ".conv3")) if (q + ".conv3.weight") in self.t else s

    def fusion(self, p, x):
        y = silu(self.cv(x, p + ".cv1"))
        h = y.shape[0] // 2
        a = self.csp(p + ".cv2.0", y[h:])
        b = self.csp(p + ".cv3.0", a)
        return silu(self.cv(np.concatenate([y[:h], y[h:], a, b], 0), p + ".cv4"))

    def down(self, p, x):
        d = self.cv(x, p + ".cv1")
        return conv_dw(d, self.w(p + ".cv2.weight"), self.opt(p + ".cv2.bias"), 2, 1)

    def encoder(self, l0, l1, l2):
        C, He = self.C, self.He
        he = C // He
        _, fh, fw = l2.shape
        F = self.S // 32
        t = C // 4
        om = 1.0 / (10000.0 ** (np.arange(t) / t))
        r = np.repeat(np.arange(F), F)[:, None] * om[None]
        c = np.tile(np.arange(F), F)[:, None] * om[None]
        pos = np.zeros((F * F, C))
        pos[:, :4 * t] = np.concatenate([np.sin(r), np.cos(r), np.sin(c), np.cos(c)], 1)
        tok = l2.reshape(C, -1).T
        e = "encoder.enc."
        qkv1 = self.lin(tok + pos, e + "sa_qkv")
        qkv2 = self.lin(tok, e + "sa_qkv")
        heads = lambda m: m.reshape(-1, He, he).transpose(1, 0, 2)
        q, k, v = heads(qkv1[:, :C]), heads(qkv1[:, C:2 * C]), heads(qkv2[:, 2 * C:])
        o = (softmax(q @ k.transpose(0, 2, 1) / math.sqrt(he)) @ v).transpose(1, 0, 2).reshape(-1, C)
        x = layer_norm(tok + self.lin(o, e + "sa_proj"), self.w(e + "ln1.weight"), self.opt(e + "ln1.bias"))
        x = layer_norm(x + self.lin(gelu(self.lin(x, e + "ffn1")), e + "ffn2"), self.w(e + "ln2.weight"),
                       self.opt(e + "ln2.bias"))
        f5 = x.T.reshape(C, fh, fw)
        up = lambda m: m.repeat(2, 1).repeat(2, 2)
        lat0 = self.cv(f5, "enc.lateral_convs.0")
        in1 = self.fusion("enc.fpn_blocks.0", up(lat0) + l1)
        lat1 = self.cv(in1, "enc.lateral_convs.1")
        out0 = self.fusion("enc.fpn_blocks.1", up(lat1) + l0)
        out1 = self.fusion("enc.pan_blocks.0", self.down("enc.downsample_convs.0.0", out0) + lat1)
        out2 = self.fusion("enc.pan_blocks.1", self.down("enc.downsample_convs.1.0", out1) + lat0)
        return out0, out1, out2

    # ---- decoder ----
    def head3(self, x, p):
        return self.lin(silu(self.lin(silu(self.lin(x, p + ".0")), p + ".1")), p + ".2")

    def decoder(self, outs, width, height):
        C, Hd, K, R, N = self.C, self.Hd, self.K, self.R, self.N
        hd = C // Hd
        shapes = [o.shape[1:] for o in outs]
        starts = np.cumsum([0] + [h * w for h, w in shapes])
        mem = np.concatenate([o.reshape(C, -1).T for o in outs], 0)
        mem = mem * self.w("decoder.valid_mask").ravel()[:, None]
        logits = self.lin(mem, "decoder.enc_score")
        best = logits.max(1)
        sel = np.argsort(-best, kind="stable")[:K]
        tgt = mem[sel]
        anchors = self.w("decoder.anchors").reshape(-1, 4)[sel]
        ref = sigmoid(self.head3(tgt, "decoder.enc_bbox") + anchors)
        qpos = np.clip(self.head3(ref, "decoder.query_pos"), -10, 10)

        up = self.t["decoder.up"].ravel()[0] if "decoder.up" in self.t else 0.0
        reg = self.w("decoder.reg_scale").ravel()[0]
        a, rs = abs(up * reg), abs(reg)
        half = R // 2
        step = (a + 1) ** (2.0 / (R - 2))
        W = np.zeros(R + 1)
        W[0], W[R] = -2 * a, 2 * a
        for i in range(1, half):
            W[i] = 1 - step ** (half - i)
            W[half + i] = step ** i - 1
        pts = [3, 6, 3]
        lvl_of_point = np.repeat(np.arange(3), pts)

        def rms(x, g):
            return x / np.sqrt((x * x).mean(-1, keepdims=True) + 1e-6) * g

        prev_corners = np.zeros((K, 4 * (R + 1)))
        prev_tgt = np.zeros_like(tgt)
        init_ref = None
        for l in range(self.L):
            p = "decoder.layer.%d" % l
            qkv1 = self.lin(tgt + qpos, p + ".sa_qkv")
            qkv2 = self.lin(tgt, p + ".sa_qkv")
            heads = lambda m: m.reshape(K, Hd, hd).transpose(1, 0, 2)
            q, k, v = heads(qkv1[:, :C]), heads(qkv1[:, C:2 * C]), heads(qkv2[:, 2 * C:])
            o = (softmax(q @ k.transpose(0, 2, 1) / math.sqrt(hd)) @ v).transpose(1, 0, 2).reshape(K, C)
            tgt = rms(tgt + self.lin(o, p + ".sa_proj"), self.w(p + ".rms1.scale").ravel())
            qin = tgt + qpos
            off = self.lin(qin, p + ".ca_offsets").reshape(K, Hd, 12, 2)
            aw = softmax(self.lin(qin, p + ".ca_weights").reshape(K, Hd, 12), -1)
            ps = self.w(p + ".ca_pts_scale").ravel()
            ca = np.zeros((K, C))
            for qi in range(K):
                cx, cy, bw, bh = ref[qi]
                for h in range(Hd):
                    for pt in range(12):
                        lv = lvl_of_point[pt]
                        Hl, Wl = shapes[lv]
                        c = ps[pt] * 0.5
                        x = (cx + off[qi, h, pt, 0] * c * bw) * Wl - 0.5
                        y = (cy + off[qi, h, pt, 1] * c * bh) * Hl - 0.5
                        x0, y0 = math.floor(x), math.floor(y)
                        fx, fy = x - x0, y - y0
                        for nx, ny, nw in ((x0, y0, (1 - fx) * (1 - fy)), (x0 + 1, y0, fx * (1 - fy)),
                                           (x0, y0 + 1, (1 - fx) * fy), (x0 + 1, y0 + 1, fx * fy)):
                            if 0 <= nx < Wl and 0 <= ny < Hl:
                                row = mem[starts[lv] + ny * Wl + nx]
                                ca[qi, h * hd:(h + 1) * hd] += nw * aw[qi, h, pt] * row[h * hd:(h + 1) * hd]
            g = sigmoid(self.lin(np.concatenate([tgt, ca], 1), p + ".gate"))
            tgt = rms(g[:, :C] * tgt + g[:, C:] * ca, self.w(p + ".gate_rms.scale").ravel())
            hmid = self.lin(tgt, p + ".ffn_w12")
            F = hmid.shape[1]
            act = silu(hmid[:, :F // 2]) * hmid[:, F // 2:]
            tgt = np.clip(tgt + self.lin(act, p + ".ffn_w3"), -65504, 65504)
            tgt = rms(tgt, self.w(p + ".rms3.scale").ravel())
            if l == 0:
                pre = self.head3(tgt, "decoder.pre_bbox")
                init_ref = sigmoid(pre + np.log(ref / (1 - ref + 1e-8)))
            corners = self.head3(tgt + prev_tgt, "decoder.bbox.%d" % l) + prev_corners
            prob = softmax(corners.reshape(K, 4, R + 1), -1)
            dist = prob @ W
            cx, cy, bw, bh = init_ref.T
            x1 = cx - (0.5 * rs + dist[:, 0]) * (bw / rs)
            y1 = cy - (0.5 * rs + dist[:, 1]) * (bh / rs)
            x2 = cx + (0.5 * rs + dist[:, 2]) * (bw / rs)
            y2 = cy + (0.5 * rs + dist[:, 3]) * (bh / rs)
            ref = np.stack([(x1 + x2) / 2, (y1 + y2) / 2, x2 - x1, y2 - y1], 1)
            prev_corners = corners
            if l < self.L - 1:
                prev_tgt = tgt
        lz = self.L - 1
        cls = self.lin(tgt, "decoder.score.%d" % lz)
        prob = softmax(prev_corners.reshape(K, 4, R + 1), -1)
        top = -np.sort(-prob, -1)[..., :6]
        feat = np.concatenate([top, top.sum(-1, keepdims=True) / 6], -1).reshape(K, 28)
        hid = np.maximum(0, self.lin(feat, "decoder.lqe.%d.0" % lz))
        qual = hid @ self.w("decoder.lqe.%d.1.weight" % lz).ravel() + self.w("decoder.lqe.%d.1.bias" % lz).ravel()[0]
        scores = sigmoid(cls + qual[:, None])
        cid = scores.argmax(1)
        best = scores.max(1)
        cx, cy, bw, bh = ref.T
        dets = np.stack([cid, best, (cx - bw / 2) * width, (cy - bh / 2) * height, (cx + bw / 2) * width,
                         (cy + bh / 2) * height], 1)
        return sel, dets, ref


def main():
    path, rgb_path, width, height, taps, out = sys.argv[1:7]
    width, height = int(width), int(height)
    m = Model(path, [int(v) for v in taps.split(",")])
    rgb = np.fromfile(rgb_path, dtype=np.uint8)
    img = preprocess(rgb, width, height, m.S)
    outs = m.encoder(*m.backbone(img))
    sel, dets, boxes = m.decoder(outs, width, height)
    write_arrays(out, [("pixels", img)] + [("enc_out_%d" % i, o) for i, o in enumerate(outs)] +
                 [("selected", sel), ("dets", dets), ("boxes", boxes)])


if __name__ == "__main__":
    main()

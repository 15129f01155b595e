"""The Sortformer diarizer in PyTorch, computing what the engine computes
(apps/vantro-models/cpp/sortformer): the log-mel front end, the subsampling
pre-encoder, the conformer with relative-position attention, the projection,
the post-norm transformer and the sigmoid head, and the GGUF export under the
engine's tensor names.

The engine's front end has 256 channels; the trained network uses the first
`channels` of them and the export writes zeros for the rest (a zero channel
stays zero through every convolution and ReLU, so the file computes exactly
what PyTorch computes). The batch normalisation of the convolution module is
trained as a per-channel scale and shift and written as mean 0, variance 1."""
import math

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

SR = 16000
N_MELS = 128
N_FFT = 512
WIN = 400
HOP = 160
SUB = 8
FRONT_CHANNELS = 256  # fixed by the engine
FRAME_S = HOP * SUB / SR  # 0.08 s per output frame


def hparams(d=128, enc_layers=4, enc_heads=4, conv_kernel=9, ff_expansion=4, h=96, tf_layers=2, tf_heads=4,
            inner=384, n_spk=4, channels=32):
    return dict(d=d, enc_layers=enc_layers, enc_heads=enc_heads, conv_kernel=conv_kernel, ff_expansion=ff_expansion,
                h=h, tf_layers=tf_layers, tf_heads=tf_heads, inner=inner, n_spk=n_spk, channels=channels)


class LogMel(nn.Module):
    """The engine's Sortformer log-mel: pre-emphasis 0.97 (previous sample 0),
    reflect padding of n_fft / 2, a symmetric Hann window of 400 samples in the
    middle of the 512-point frame, power spectrum, Slaney filter bank,
    ln(max(v, 0) + 2^-24); samples / hop + 1 frames. [B, N] -> [B, n_mels, frames]."""

    def __init__(self):
        super().__init__()
        from common import slaney_filters
        self.register_buffer("fb", torch.from_numpy(slaney_filters(SR, N_FFT, N_MELS)), persistent=False)
        w = torch.zeros(N_FFT)
        w[(N_FFT - WIN) // 2:(N_FFT - WIN) // 2 + WIN] = torch.hann_window(WIN, periodic=False, dtype=torch.float64).float()
        self.register_buffer("window", w, persistent=False)

    def forward(self, x, prev=0.0):
        """`prev`: the sample before x[:, 0] (for the pre-emphasis)."""
        n = x.shape[1]
        y = torch.cat([x[:, :1] - 0.97 * prev, x[:, 1:] - 0.97 * x[:, :-1]], dim=1)
        y = F.pad(y[:, None, :], (N_FFT // 2, N_FFT // 2), mode="reflect")[:, 0]
        spec = torch.stft(y, n_fft=N_FFT, hop_length=HOP, win_length=N_FFT, window=self.window, center=False,
                          return_complex=True)
        power = spec.real ** 2 + spec.imag ** 2
        mel = torch.matmul(self.fb, power)[:, :, :n // HOP + 1]
        return torch.log(torch.clamp(mel, min=0.0) + 2.0 ** -24)


def out_frames(n_mel):
    for _ in range(3):
        n_mel = (n_mel + 1) // 2
    return n_mel


class PreEncoder(nn.Module):
    def __init__(self, d, C):
        super().__init__()
        self.conv0 = nn.Conv2d(1, C, 3, stride=2, padding=1)
        self.conv2 = nn.Conv2d(C, C, 3, stride=2, padding=1, groups=C)
        self.conv3 = nn.Conv2d(C, C, 1)
        self.conv5 = nn.Conv2d(C, C, 3, stride=2, padding=1, groups=C)
        self.conv6 = nn.Conv2d(C, C, 1)
        self.out = nn.Linear(C * (N_MELS // 8), d)

    def forward(self, mel):  # [B, n_mels, W] -> [B, u, d]
        # The first convolution (one input channel) as a matrix product over
        # the nine taps of the padded input: the input needs no gradient.
        x = F.pad(mel.transpose(1, 2), (1, 1, 1, 1))  # [B, time + 2, freq + 2]
        B, Tp, Fp = x.shape
        To, Fo = (Tp - 2) // 2 + (Tp - 2) % 2, (Fp - 2) // 2 + (Fp - 2) % 2
        taps = torch.stack([x[:, i:i + 2 * To - 1:2, j:j + 2 * Fo - 1:2] for i in range(3) for j in range(3)], dim=-1)
        w0 = self.conv0.weight.view(self.conv0.out_channels, 9)
        x = F.relu(torch.matmul(taps, w0.t()) + self.conv0.bias).permute(0, 3, 1, 2)  # [B, C, time/2, freq/2]
        x = F.relu(self.conv3(self.conv2(x)))
        x = F.relu(self.conv6(self.conv5(x)))
        B, C, T, Fq = x.shape
        return self.out(x.permute(0, 2, 1, 3).reshape(B, T, C * Fq))


def pos_table(T, d):
    r = torch.arange(2 * T - 1, dtype=torch.float32)
    pos = (T - 1 - r)[:, None]
    j = torch.arange(d)
    ang = pos / torch.pow(torch.tensor(10000.0), (j - j % 2).float() / d)
    return torch.where(j % 2 == 0, torch.sin(ang), torch.cos(ang))


class FF(nn.Module):
    def __init__(self, d, inner):
        super().__init__()
        self.norm = nn.LayerNorm(d)
        self.l1 = nn.Linear(d, inner)
        self.l2 = nn.Linear(inner, d)

    def forward(self, x):
        return self.l2(F.silu(self.l1(self.norm(x))))


class ConformerLayer(nn.Module):
    def __init__(self, d, H, K, ffx, dropout):
        super().__init__()
        self.d, self.H, self.K = d, H, K
        self.ff1 = FF(d, ffx * d)
        self.ff2 = FF(d, ffx * d)
        self.norm_sa = nn.LayerNorm(d)
        self.q = nn.Linear(d, d)
        self.k = nn.Linear(d, d)
        self.v = nn.Linear(d, d)
        self.out = nn.Linear(d, d)
        self.pos_w = nn.Linear(d, d, bias=False)
        self.pos_bias_u = nn.Parameter(torch.zeros(H, d // H))
        self.pos_bias_v = nn.Parameter(torch.zeros(H, d // H))
        self.norm_c = nn.LayerNorm(d)
        self.pw1 = nn.Conv1d(d, 2 * d, 1)
        self.dw = nn.Conv1d(d, d, K, padding=K // 2, groups=d)
        self.bn_scale = nn.Parameter(torch.ones(d))
        self.bn_shift = nn.Parameter(torch.zeros(d))
        self.pw2 = nn.Conv1d(d, d, 1)
        self.norm_out = nn.LayerNorm(d)
        self.drop = nn.Dropout(dropout)

    def attention(self, y, pe, rel_idx):
        B, T, d = y.shape
        H, hd = self.H, d // self.H
        q = self.q(y).view(B, T, H, hd)
        k = self.k(y).view(B, T, H, hd).transpose(1, 2)
        v = self.v(y).view(B, T, H, hd).transpose(1, 2)
        p = self.pos_w(pe).view(-1, H, hd).permute(1, 2, 0)  # [H, hd, 2T-1]
        qu = (q + self.pos_bias_u).transpose(1, 2)
        qv = (q + self.pos_bias_v).transpose(1, 2)
        ac = torch.matmul(qu, k.transpose(2, 3))
        bd = torch.matmul(qv, p)  # [B, H, T, 2T-1]
        bd = torch.gather(bd, 3, rel_idx.expand(B, H, T, T))
        att = torch.softmax((ac + bd) / math.sqrt(hd), dim=-1)
        o = torch.matmul(self.drop(att), v).transpose(1, 2).reshape(B, T, d)
        return self.out(o)

    def conv(self, y):
        y = self.pw1(y.transpose(1, 2))
        y = y[:, :self.d] * torch.sigmoid(y[:, self.d:])
        y = self.dw(y)
        y = y * self.bn_scale[:, None] + self.bn_shift[:, None]
        return self.pw2(F.silu(y)).transpose(1, 2)

    def forward(self, x, pe, rel_idx):
        x = x + 0.5 * self.drop(self.ff1(x))
        x = x + self.drop(self.attention(self.norm_sa(x), pe, rel_idx))
        x = x + self.drop(self.conv(self.norm_c(x)))
        x = x + 0.5 * self.drop(self.ff2(x))
        return self.norm_out(x)


class TransformerLayer(nn.Module):
    def __init__(self, h, H, inner, dropout):
        super().__init__()
        self.H = H
        self.q = nn.Linear(h, h)
        self.k = nn.Linear(h, h)
        self.v = nn.Linear(h, h)
        self.out_proj = nn.Linear(h, h)
        self.ln1 = nn.LayerNorm(h)
        self.fc_in = nn.Linear(h, inner)
        self.fc_out = nn.Linear(inner, h)
        self.ln2 = nn.LayerNorm(h)
        self.drop = nn.Dropout(dropout)

    def forward(self, x):
        B, T, h = x.shape
        H, hd = self.H, h // self.H
        s = hd ** -0.25
        q = (self.q(x) * s).view(B, T, H, hd).transpose(1, 2)
        k = (self.k(x) * s).view(B, T, H, hd).transpose(1, 2)
        v = self.v(x).view(B, T, H, hd).transpose(1, 2)
        att = torch.softmax(torch.matmul(q, k.transpose(2, 3)), dim=-1)
        o = torch.matmul(self.drop(att), v).transpose(1, 2).reshape(B, T, h)
        x = self.ln1(x + self.drop(self.out_proj(o)))
        return self.ln2(x + self.drop(self.fc_out(F.relu(self.fc_in(x)))))


class Sortformer(nn.Module):
    def __init__(self, hp, dropout=0.0):
        super().__init__()
        self.hp = hp
        d, h = hp["d"], hp["h"]
        self.mel = LogMel()
        self.pre = PreEncoder(d, hp["channels"])
        self.enc = nn.ModuleList(ConformerLayer(d, hp["enc_heads"], hp["conv_kernel"], hp["ff_expansion"], dropout)
                                 for _ in range(hp["enc_layers"]))
        self.enc_proj = nn.Linear(d, h)
        self.tf = nn.ModuleList(TransformerLayer(h, hp["tf_heads"], hp["inner"], dropout) for _ in range(hp["tf_layers"]))
        self.head_fc1 = nn.Linear(h, h)
        self.head_fc2 = nn.Linear(h, hp["n_spk"])

    def network(self, emb, hidden=False):
        """Embeddings [B, T, d] -> logits [B, T, n_spk] (the engine's main graph
        before the sigmoid); with `hidden`, also the encoder's projected
        frames [B, T, h] that the transformer reads."""
        B, T, d = emb.shape
        pe = pos_table(T, d).to(emb.dtype)
        i = torch.arange(T)
        rel_idx = (T - 1 - i[:, None] + i[None, :]).view(1, 1, T, T)
        x = emb * math.sqrt(d)
        for L in self.enc:
            x = L(x, pe, rel_idx)
        x = self.enc_proj(x)
        z = x
        for L in self.tf:
            x = L(x)
        y = F.relu(self.head_fc1(F.relu(x)))
        return (self.head_fc2(y), z) if hidden else self.head_fc2(y)

    def forward(self, pcm, hidden=False):
        """16 kHz samples [B, N] -> logits [B, T, n_spk] (and the encoder's frames with `hidden`)."""
        with torch.no_grad():
            mel = self.mel(pcm)
        return self.network(self.pre(mel), hidden)


def export(model, path):
    """Writes the model in the engine's GGUF layout (F16 matrices, F32 vectors)."""
    from common import gguf_write
    hp = model.hp
    C, Cf = FRONT_CHANNELS, hp["channels"]
    sd = {k: v.detach().double().numpy() for k, v in model.state_dict().items()}
    t = {}

    def pad0(a, shape):
        z = np.zeros(shape)
        z[tuple(slice(0, s) for s in a.shape)] = a
        return z

    def mat(name, a):
        t[name] = a.astype(np.float16)

    def vec(name, a):
        t[name] = a.astype(np.float32)

    vec("enc.pre.conv.0.weight", pad0(sd["pre.conv0.weight"], (C, 1, 3, 3)))
    vec("enc.pre.conv.0.bias", pad0(sd["pre.conv0.bias"], (C,)))
    for a, b in (("2", "conv2"), ("5", "conv5")):
        vec("enc.pre.conv.%s.weight" % a, pad0(sd["pre.%s.weight" % b], (C, 1, 3, 3)))
        vec("enc.pre.conv.%s.bias" % a, pad0(sd["pre.%s.bias" % b], (C,)))
    for a, b in (("3", "conv3"), ("6", "conv6")):
        vec("enc.pre.conv.%s.weight" % a, pad0(sd["pre.%s.weight" % b], (C, C, 1, 1)))
        vec("enc.pre.conv.%s.bias" % a, pad0(sd["pre.%s.bias" % b], (C,)))
    Fq = N_MELS // 8
    w = sd["pre.out.weight"].reshape(-1, Cf, Fq)
    mat("enc.pre.out.weight", pad0(w, (w.shape[0], C, Fq)).reshape(w.shape[0], C * Fq))
    vec("enc.pre.out.bias", sd["pre.out.bias"])
    for i in range(hp["enc_layers"]):
        p, q = "enc.l.%d" % i, "enc.%d." % i
        for a, b in (("norm_ff1", "ff1.norm"), ("norm_sa", "norm_sa"), ("norm_c", "norm_c"), ("norm_ff2", "ff2.norm"),
                     ("norm_out", "norm_out")):
            vec(p + "." + a + ".weight", sd[q + b + ".weight"])
            vec(p + "." + a + ".bias", sd[q + b + ".bias"])
        for f in ("ff1", "ff2"):
            for l in ("l1", "l2"):
                mat("%s.%s.%s.weight" % (p, f, l), sd[q + f + "." + l + ".weight"])
                vec("%s.%s.%s.bias" % (p, f, l), sd[q + f + "." + l + ".bias"])
        for a in ("q", "k", "v", "out"):
            mat(p + ".sa." + a + ".weight", sd[q + a + ".weight"])
            vec(p + ".sa." + a + ".bias", sd[q + a + ".bias"])
        mat(p + ".sa.pos_w.weight", sd[q + "pos_w.weight"])
        vec(p + ".sa.pos_bias_u", sd[q + "pos_bias_u"])
        vec(p + ".sa.pos_bias_v", sd[q + "pos_bias_v"])
        mat(p + ".conv.pw1.weight", sd[q + "pw1.weight"])
        vec(p + ".conv.pw1.bias", sd[q + "pw1.bias"])
        vec(p + ".conv.dw.weight", sd[q + "dw.weight"])
        vec(p + ".conv.dw.bias", sd[q + "dw.bias"])
        # scale = w / sqrt(var + 1e-5) with var = 1 - 1e-5 gives scale = w.
        vec(p + ".conv.bn.weight", sd[q + "bn_scale"])
        vec(p + ".conv.bn.bias", sd[q + "bn_shift"])
        vec(p + ".conv.bn.mean", np.zeros(hp["d"]))
        vec(p + ".conv.bn.var", np.full(hp["d"], 1.0 - 1e-5))
        mat(p + ".conv.pw2.weight", sd[q + "pw2.weight"])
        vec(p + ".conv.pw2.bias", sd[q + "pw2.bias"])
    mat("sf_mod.enc_proj.weight", sd["enc_proj.weight"])
    vec("sf_mod.enc_proj.bias", sd["enc_proj.bias"])
    for i in range(hp["tf_layers"]):
        p, q = "tf_enc.layers.%d" % i, "tf.%d." % i
        for a in ("ln1", "ln2"):
            vec(p + "." + a + ".weight", sd[q + a + ".weight"])
            vec(p + "." + a + ".bias", sd[q + a + ".bias"])
        for a in ("q", "k", "v", "out_proj"):
            mat(p + ".attn." + a + ".weight", sd[q + a + ".weight"])
            vec(p + ".attn." + a + ".bias", sd[q + a + ".bias"])
        for a in ("fc_in", "fc_out"):
            mat(p + ".ffn." + a + ".weight", sd[q + a + ".weight"])
            vec(p + ".ffn." + a + ".bias", sd[q + a + ".bias"])
    for a in ("head_fc1", "head_fc2"):
        mat("sf_mod." + a + ".weight", sd[a + ".weight"])
        vec("sf_mod." + a + ".bias", sd[a + ".bias"])
    keys = {"sample_rate": SR, "n_mels": N_MELS, "n_fft": N_FFT, "window_samples": WIN, "hop_samples": HOP,
            "encoder.d_model": hp["d"], "encoder.n_layers": hp["enc_layers"], "encoder.n_heads": hp["enc_heads"],
            "encoder.conv_kernel": hp["conv_kernel"], "encoder.subsampling_factor": SUB,
            "encoder.ff_expansion": hp["ff_expansion"], "transformer.d_model": hp["h"],
            "transformer.n_layers": hp["tf_layers"], "transformer.n_heads": hp["tf_heads"],
            "transformer.inner_size": hp["inner"], "n_speakers": hp["n_spk"]}
    keys = [("sortformer." + k, int(v)) for k, v in keys.items()] + [("sortformer.dither", 1e-5)]
    gguf_write(path, "sortformer", keys, list(t.items()))


def round_to_file(model):
    """Rounds the matrices the export writes in F16, so PyTorch computes what the file holds."""
    with torch.no_grad():
        for n, p in model.named_parameters():
            if p.dim() == 2 and not n.endswith(("pos_bias_u", "pos_bias_v")):
                p.copy_(p.half().float())
            if n.endswith(("pw1.weight", "pw2.weight")):
                p.copy_(p.half().float())


def load_file(model, path):
    """Loads a file written by `export` (the first `channels` of the front
    end) into the model, so PyTorch computes what that file computes."""
    from common import import_gguf
    gguf = import_gguf()
    r = gguf.GGUFReader(path)
    t = {x.name: np.array(x.data, dtype=np.float64) for x in r.tensors}
    hp, Cf, Fq = model.hp, model.hp["channels"], N_MELS // 8
    sd = {}
    sd["pre.conv0.weight"] = t["enc.pre.conv.0.weight"].reshape(-1, 1, 3, 3)[:Cf]
    sd["pre.conv0.bias"] = t["enc.pre.conv.0.bias"][:Cf]
    for a, b in (("2", "conv2"), ("5", "conv5")):
        sd["pre.%s.weight" % b] = t["enc.pre.conv.%s.weight" % a].reshape(-1, 1, 3, 3)[:Cf]
        sd["pre.%s.bias" % b] = t["enc.pre.conv.%s.bias" % a][:Cf]
    for a, b in (("3", "conv3"), ("6", "conv6")):
        w = t["enc.pre.conv.%s.weight" % a]
        C = int(round(math.sqrt(w.size)))
        sd["pre.%s.weight" % b] = w.reshape(C, C, 1, 1)[:Cf, :Cf]
        sd["pre.%s.bias" % b] = t["enc.pre.conv.%s.bias" % a][:Cf]
    w = t["enc.pre.out.weight"]
    sd["pre.out.weight"] = w.reshape(w.shape[0], -1, Fq)[:, :Cf].reshape(w.shape[0], Cf * Fq)
    sd["pre.out.bias"] = t["enc.pre.out.bias"]
    for i in range(hp["enc_layers"]):
        p, q = "enc.l.%d" % i, "enc.%d." % i
        for a, b in (("norm_ff1", "ff1.norm"), ("norm_sa", "norm_sa"), ("norm_c", "norm_c"), ("norm_ff2", "ff2.norm"),
                     ("norm_out", "norm_out")):
            sd[q + b + ".weight"] = t[p + "." + a + ".weight"]
            sd[q + b + ".bias"] = t[p + "." + a + ".bias"]
        for f in ("ff1", "ff2"):
            for l in ("l1", "l2"):
                sd[q + f + "." + l + ".weight"] = t["%s.%s.%s.weight" % (p, f, l)]
                sd[q + f + "." + l + ".bias"] = t["%s.%s.%s.bias" % (p, f, l)]
        for a in ("q", "k", "v", "out"):
            sd[q + a + ".weight"] = t[p + ".sa." + a + ".weight"]
            sd[q + a + ".bias"] = t[p + ".sa." + a + ".bias"]
        sd[q + "pos_w.weight"] = t[p + ".sa.pos_w.weight"]
        sd[q + "pos_bias_u"] = t[p + ".sa.pos_bias_u"]
        sd[q + "pos_bias_v"] = t[p + ".sa.pos_bias_v"]
        sd[q + "pw1.weight"] = t[p + ".conv.pw1.weight"]
        sd[q + "pw1.bias"] = t[p + ".conv.pw1.bias"]
        sd[q + "dw.weight"] = t[p + ".conv.dw.weight"]
        sd[q + "dw.bias"] = t[p + ".conv.dw.bias"]
        var = t[p + ".conv.bn.var"]
        sd[q + "bn_scale"] = t[p + ".conv.bn.weight"] / np.sqrt(var + 1e-5)
        sd[q + "bn_shift"] = t[p + ".conv.bn.bias"] - t[p + ".conv.bn.mean"] * sd[q + "bn_scale"]
        sd[q + "pw2.weight"] = t[p + ".conv.pw2.weight"]
        sd[q + "pw2.bias"] = t[p + ".conv.pw2.bias"]
    sd["enc_proj.weight"] = t["sf_mod.enc_proj.weight"]
    sd["enc_proj.bias"] = t["sf_mod.enc_proj.bias"]
    for i in range(hp["tf_layers"]):
        p, q = "tf_enc.layers.%d" % i, "tf.%d." % i
        for a in ("ln1", "ln2"):
            sd[q + a + ".weight"] = t[p + "." + a + ".weight"]
            sd[q + a + ".bias"] = t[p + "." + a + ".bias"]
        for a in ("q", "k", "v", "out_proj"):
            sd[q + a + ".weight"] = t[p + ".attn." + a + ".weight"]
            sd[q + a + ".bias"] = t[p + ".attn." + a + ".bias"]
        for a in ("fc_in", "fc_out"):
            sd[q + a + ".weight"] = t[p + ".ffn." + a + ".weight"]
            sd[q + a + ".bias"] = t[p + ".ffn." + a + ".bias"]
    for a in ("head_fc1", "head_fc2"):
        sd[a + ".weight"] = t["sf_mod." + a + ".weight"]
        sd[a + ".bias"] = t["sf_mod." + a + ".bias"]
    own = model.state_dict()
    model.load_state_dict({k: torch.from_numpy(v.reshape(own[k].shape)).float() for k, v in sd.items()})

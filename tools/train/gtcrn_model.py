"""The GTCRN noise suppressor in PyTorch, computing over whole sequences what
the engine computes frame by frame (its causal caches are the front padding
of the time convolutions, its carried GRU states the time recurrences).

Parameters carry the file's tensor names ("." as "__") and its row-major
shapes (ggml's shapes reversed), so export writes them as they are. Spectra
are [N, T, F] complex (the suppressor's unnormalised 512-point frames).
"""
import torch
import torch.nn as nn
import torch.nn.functional as F

from common import frames_stft, overlap_add

DILATIONS = (1, 2, 5)


def prelu(x, a):
    return torch.where(x >= 0, x, a * x)


def gru_seq(x, w_ih, w_hh, b_ih, b_hh):
    """PyTorch's GRU (nn.GRU's own kernel) over [B, L, in] from a zero state
    with the given weights -> [B, L, hidden]."""
    h0 = x.new_zeros(1, x.shape[0], w_hh.shape[1])
    out, _ = torch._VF.gru(x, h0, [w_ih, w_hh, b_ih, b_hh], True, 1, 0.0, False, False, True)
    return out


def gru(x, p, prefix, reverse=False):
    w = lambda n: p[prefix + "." + n]  # noqa: E731
    if reverse:
        return gru_seq(x.flip(1), w("w_ih"), w("w_hh"), w("b_ih"), w("b_hh")).flip(1)
    return gru_seq(x, w("w_ih"), w("w_hh"), w("b_ih"), w("b_hh"))


class Gtcrn(nn.Module):
    def __init__(self, keys, tensors):
        super().__init__()
        kv = dict(keys)
        self.F, self.S1, self.S2 = kv["gtcrn.fft_size"], kv["gtcrn.erb_subband_1"], kv["gtcrn.erb_subband_2"]
        self.C = kv["gtcrn.hidden_ch"]
        self.H = self.C // 2
        self.W = kv["gtcrn.dpgrnn_width"]
        self.keys = keys
        self.names = [n for n, _ in tensors]
        self.fixed = {"erb.w", "erb.iw"}
        for n, a in tensors:
            t = torch.tensor(a, dtype=torch.float32)
            if n in self.fixed:
                self.register_buffer(n.replace(".", "__"), t)
            else:
                self.register_parameter(n.replace(".", "__"), nn.Parameter(t))

    def p(self):
        return {n: getattr(self, n.replace(".", "__")) for n in self.names}

    # --- blocks over [N, C, T, W] ------------------------------------------------

    @staticmethod
    def sfe(x):  # [N, c, T, W] -> [N, 3c, T, W]: each channel's bins f-1, f, f+1
        xp = F.pad(x, (1, 1))
        W = x.shape[-1]
        return torch.stack([xp[..., k:k + W] for k in range(3)], dim=2).flatten(1, 2)

    @staticmethod
    def fconv(x, w, b, stride, pad, groups=1):
        """Convolution along frequency only, w [Cout, Cin/groups, K]."""
        return F.conv2d(x, w[:, :, None, :], b, stride=(1, stride), padding=(0, pad), groups=groups)

    @staticmethod
    def fconv_t(x, w, b, groups=1):
        """Transposed convolution along frequency, stride 2, two outputs cut at each end; w [Cin, Cout/groups, K]."""
        y = F.conv_transpose2d(x, w[:, :, None, :], None, stride=(1, 2), groups=groups)
        return y[..., 2:-2] + b[None, :, None, None]

    def gt_block(self, p, name, x, d, dec):
        H, C = self.H, self.C
        x1, x2 = x[:, :H], x[:, H:]
        pc1 = p[name + ".pc1.w"][:, :, 0]
        pc1 = pc1.t() if dec else pc1
        y = prelu(torch.einsum("oi,nitw->notw", pc1, self.sfe(x1)) + p[name + ".pc1.b"][None, :, None, None],
                  p[name + ".pa1"])
        # Causal dilated depthwise convolution: time taps at t-2d, t-d, t.
        z = F.conv2d(F.pad(y, (1, 1, 2 * d, 0)), p[name + ".dc.w"][:, None], p[name + ".dc.b"], dilation=(d, 1),
                     groups=C)
        z = prelu(z, p[name + ".da"])
        pc2 = p[name + ".pc2.w"][:, :, 0]
        pc2 = pc2.t() if dec else pc2
        h = torch.einsum("oi,nitw->notw", pc2, z) + p[name + ".pc2.b"][None, :, None, None]
        g = gru((h ** 2).mean(dim=3).transpose(1, 2), p, name + ".tra.gru")  # [N, T, C]
        a = torch.sigmoid(g @ p[name + ".tra.fc.w"].t() + p[name + ".tra.fc.b"])  # [N, T, H]
        h = h * a.transpose(1, 2)[..., None]
        return torch.stack([h, x2], dim=2).flatten(1, 2)  # channels h0, x2_0, h1, x2_1, ...

    def layer_norm(self, u, w, b):  # u [N, C, T, W]; w, b numpy (W, C)
        m = u.mean(dim=(1, 3), keepdim=True)
        v = ((u - m) ** 2).mean(dim=(1, 3), keepdim=True)
        return (u - m) / torch.sqrt(v + 1e-8) * w.t()[None, :, None, :] + b.t()[None, :, None, :]

    def dp_block(self, p, dp, x):
        N, C, T, W = x.shape
        H = self.H
        halves = []
        for q, r in enumerate(("r1", "r2")):
            xin = x[:, q * H:(q + 1) * H].permute(0, 2, 3, 1).reshape(N * T, W, H)
            fw = gru(xin, p, "%s.ia.%s.fwd" % (dp, r))
            rv = gru(xin, p, "%s.ia.%s.rev" % (dp, r), reverse=True)
            halves.append(torch.cat([fw, rv], dim=2))
        u = torch.cat(halves, dim=2) @ p[dp + ".ia.fc.w"].t() + p[dp + ".ia.fc.b"]  # [N*T, W, C]
        u = u.reshape(N, T, W, C).permute(0, 3, 1, 2)
        x = x + self.layer_norm(u, p[dp + ".ia.ln.w"], p[dp + ".ia.ln.b"])
        new = []
        for q, r in enumerate(("r1", "r2")):
            xin = x[:, q * H:(q + 1) * H].permute(0, 3, 2, 1).reshape(N * W, T, H)
            new.append(gru(xin, p, "%s.ie.%s" % (dp, r)))
        v = torch.cat(new, dim=2) @ p[dp + ".ie.fc.w"].t() + p[dp + ".ie.fc.b"]  # [N*W, T, C]
        v = v.reshape(N, W, T, C).permute(0, 3, 2, 1)
        return x + self.layer_norm(v, p[dp + ".ie.ln.w"], p[dp + ".ie.ln.b"])

    def forward(self, spec):
        """spec [N, T, F] complex -> enhanced [N, T, F] complex."""
        p = self.p()
        S1, H = self.S1, self.H
        re, im = spec.real, spec.imag
        X = torch.stack([torch.sqrt(re ** 2 + im ** 2 + 1e-12), re, im], dim=1)  # [N, 3, T, F]
        X = torch.cat([X[..., :S1], X[..., S1:] @ p["erb.w"].t()], dim=3)
        X = self.sfe(X)
        e0 = prelu(self.fconv(X, p["enc.0.w"][:, :, 0, :], p["enc.0.b"], 2, 2), p["enc.0.act"])
        e1 = prelu(self.fconv(e0, p["enc.1.w"], p["enc.1.b"], 2, 2, groups=2), p["enc.1.act"])
        x = e1
        skips = []
        for k, d in enumerate(DILATIONS):
            x = self.gt_block(p, "enc.%d" % (k + 2), x, d, False)
            skips.append(x)
        x = self.dp_block(p, "dp1", x)
        x = self.dp_block(p, "dp2", x)
        for k, (d, skip) in enumerate(zip(reversed(DILATIONS), reversed(skips))):
            x = self.gt_block(p, "dec.%d" % k, x + skip, d, True)
        x = x + e1
        x = prelu(self.fconv_t(x, p["dec.3.w"], p["dec.3.b"], groups=2), p["dec.3.act"])
        mask = torch.tanh(self.fconv_t(x + e0, p["dec.4.w"], p["dec.4.b"]))  # [N, 2, T, B]
        M = torch.cat([mask[..., :S1], mask[..., S1:] @ p["erb.iw"].t()], dim=3)
        return torch.complex(re * M[:, 0] - im * M[:, 1], im * M[:, 0] + re * M[:, 1])

    def tensors(self):
        """(name, numpy array) in file order, for the GGUF writer."""
        p = self.p()
        return [(n, p[n].detach().float().numpy().copy()) for n in self.names]


# --- the suppressor's STFT (512-point frames every 256 samples, square-root Hann) ---

NFFT, HOP = 512, 256


def window():
    n = torch.arange(NFFT, dtype=torch.float64)
    return torch.sqrt(0.5 * (1 - torch.cos(2 * torch.pi * n / (NFFT - 1)))).float()


def stft(x):
    """[N, S] samples -> [N, T, 257] spectra of the frames the suppressor sees."""
    return frames_stft(x, NFFT, HOP, window())


def istft(spec):
    """The suppressor's overlap-add of the windowed inverse frames."""
    return overlap_add(spec, NFFT, HOP, window())

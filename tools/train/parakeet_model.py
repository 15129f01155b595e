"""A narrow Parakeet-TDT in PyTorch that computes exactly what the engine's
full-width network (width 1024, 8 heads of 128, 24 blocks, 256 subsampling
channels) computes when the narrow weights sit in its first channels and
every other weight is zero: layer norms take their statistics over the full
width (the zero channels included), attention uses the real head size, the
blocks after the trained ones keep only their final layer norm (their
residual branches are zero). The front end is the engine's Parakeet log-mel.
"""
import math

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

from common import SR, slaney_filters

D_FULL = 1024
HEAD = 128
LAYERS_FULL = 24
SUB_FULL = 256
MELS = 128
POS_ROWS = 9999
POS_CENTER = POS_ROWS // 2
PAD_BLOCK = 8192  # the engine pads every input to a multiple of this
ENC_HOP = 1280  # samples per encoder frame


class Frontend(nn.Module):
    """16 kHz, FFT 512, symmetric Hann 400, hop 160, 128 Slaney bands,
    pre-emphasis 0.97, ln(x + 2^-24), per-band standardisation, zero pad,
    n / 160 + 1 frames. [B, N] -> [B, frames, 128] (frame-major)."""

    def __init__(self):
        super().__init__()
        self.register_buffer("fb", torch.from_numpy(slaney_filters(SR, 512, MELS)))
        w = 0.5 * (1.0 - np.cos(2.0 * np.pi * np.arange(400) / 399.0))
        self.register_buffer("win", torch.from_numpy(w.astype(np.float32)))

    def forward(self, x):
        x = torch.cat([x[:, :1], x[:, 1:] - 0.97 * x[:, :-1]], dim=1)
        spec = torch.stft(x, n_fft=512, hop_length=160, win_length=400, window=self.win, center=True,
                          pad_mode="constant", return_complex=True)
        power = spec.real ** 2 + spec.imag ** 2
        mel = torch.log(torch.matmul(self.fb, power).clamp_min(0) + 2.0 ** -24)
        mean = mel.mean(dim=2, keepdim=True)
        std = torch.sqrt(((mel - mean) ** 2).mean(dim=2, keepdim=True)) + 1e-5
        return ((mel - mean) / std).transpose(1, 2)


def pad_to_block(x):
    """Zero-extends [B, N] to the next multiple of the engine's block."""
    n = x.shape[1]
    m = ((n + PAD_BLOCK - 1) // PAD_BLOCK) * PAD_BLOCK
    return F.pad(x, (0, m - n)) if m != n else x


def ln_full(x, w, b, eps=1e-5):
    """Layer norm of the full-width vector whose channels past x's are zero."""
    d = x.shape[-1]
    m = x.sum(-1, keepdim=True) / D_FULL
    var = (((x - m) ** 2).sum(-1, keepdim=True) + (D_FULL - d) * m * m) / D_FULL
    y = (x - m) / torch.sqrt(var + eps)
    return y if w is None else y * w + b


class LN(nn.Module):
    def __init__(self, d):
        super().__init__()
        self.weight = nn.Parameter(torch.ones(d))
        self.bias = nn.Parameter(torch.zeros(d))

    def forward(self, x):
        return ln_full(x, self.weight, self.bias)


def pos_table(pos_in):
    """The engine's relative positional table (full width), first pos_in columns."""
    p = (POS_CENTER - np.arange(POS_ROWS, dtype=np.float64))[:, None]
    div = np.exp(2.0 * np.arange(D_FULL // 2) * (-math.log(10000.0) / D_FULL))[None, :]
    t = np.zeros((POS_ROWS, D_FULL))
    t[:, 0::2] = np.sin(p * div)
    t[:, 1::2] = np.cos(p * div)
    return torch.from_numpy(t[:, :pos_in].astype(np.float32))


class Block(nn.Module):
    def __init__(self, d, ff, kernel, pos_in, dropout):
        super().__init__()
        self.d, self.heads = d, d // HEAD
        self.norm_feed_forward1, self.norm_self_att, self.norm_conv = LN(d), LN(d), LN(d)
        self.norm_feed_forward2, self.norm_out = LN(d), LN(d)
        self.ff1_1, self.ff1_2 = nn.Linear(d, ff, bias=False), nn.Linear(ff, d, bias=False)
        self.ff2_1, self.ff2_2 = nn.Linear(d, ff, bias=False), nn.Linear(ff, d, bias=False)
        self.q, self.k, self.v = (nn.Linear(d, d, bias=False) for _ in range(3))
        self.out = nn.Linear(d, d, bias=False)
        self.pos = nn.Linear(pos_in, d, bias=False)
        self.pos_bias_u = nn.Parameter(torch.zeros(self.heads, HEAD))
        self.pos_bias_v = nn.Parameter(torch.zeros(self.heads, HEAD))
        self.pw1 = nn.Linear(d, 2 * d, bias=False)
        self.dw = nn.Parameter(torch.randn(d, kernel) / math.sqrt(kernel))
        self.bn_weight = nn.Parameter(torch.ones(d))
        self.bn_bias = nn.Parameter(torch.zeros(d))
        self.pw2 = nn.Linear(d, d, bias=False)
        self.drop = nn.Dropout(dropout)
        for lin in (self.ff1_2, self.ff2_2, self.out, self.pw2):
            nn.init.normal_(lin.weight, std=0.02)

    def attention(self, y, table):
        b, t, d = y.shape
        h = self.heads
        split = lambda m: m.view(b, t, h, HEAD).transpose(1, 2)  # [B, H, T, s]
        q, k, v = split(self.q(y)), split(self.k(y)), split(self.v(y))
        rows = table[POS_CENTER - t:POS_CENTER - t + 2 * t - 1]  # [2T-1, pos_in]
        pe = self.pos(rows).view(2 * t - 1, h, HEAD).transpose(0, 1)  # [H, 2T-1, s]
        ac = torch.matmul(q + self.pos_bias_u[None, :, None, :], k.transpose(-1, -2))
        bd_full = torch.matmul(q + self.pos_bias_v[None, :, None, :], pe.transpose(-1, -2)[None])  # [B,H,T,2T-1]
        i = torch.arange(t)[:, None]
        kk = torch.arange(t)[None, :]
        idx = (t - 1 - i + kk).expand(b, h, t, t)
        bd = torch.gather(bd_full, 3, idx)
        att = torch.softmax((ac + bd) / math.sqrt(HEAD), dim=-1)
        ctx = torch.matmul(att, v).transpose(1, 2).reshape(b, t, d)
        return self.out(ctx)

    def conv(self, y):
        a = self.pw1(y)
        y = a[..., :self.d] * torch.sigmoid(a[..., self.d:])
        kernel = self.dw.shape[1]
        y = F.conv1d(y.transpose(1, 2), self.dw[:, None, :], padding=kernel // 2, groups=self.d).transpose(1, 2)
        scale = self.bn_weight / math.sqrt(1.0 + 1e-5)
        y = F.silu(y * scale + self.bn_bias)
        return self.pw2(y)

    def forward(self, x, table):
        x = x + 0.5 * self.drop(self.ff1_2(F.silu(self.ff1_1(self.norm_feed_forward1(x)))))
        x = x + self.drop(self.attention(self.norm_self_att(x), table))
        x = x + self.drop(self.conv(self.norm_conv(x)))
        x = x + 0.5 * self.drop(self.ff2_2(F.silu(self.ff2_1(self.norm_feed_forward2(x)))))
        return self.norm_out(x)


class Encoder(nn.Module):
    def __init__(self, d=128, sub=64, ff=512, kernel=9, layers=3, pos_in=128, dropout=0.1):
        super().__init__()
        assert d % HEAD == 0 and d <= D_FULL and sub <= SUB_FULL and layers <= LAYERS_FULL
        self.d, self.sub, self.n_layers = d, sub, layers
        self.conv0 = nn.Conv2d(1, sub, 3, stride=2, padding=1)
        self.conv2 = nn.Conv2d(sub, sub, 3, stride=2, padding=1, groups=sub)
        self.conv3 = nn.Conv2d(sub, sub, 1)
        self.conv5 = nn.Conv2d(sub, sub, 3, stride=2, padding=1, groups=sub)
        self.conv6 = nn.Conv2d(sub, sub, 1)
        self.pre_out = nn.Linear(sub * 16, d)
        self.blocks = nn.ModuleList([Block(d, ff, kernel, pos_in, dropout) for _ in range(layers)])
        self.register_buffer("table", pos_table(pos_in), persistent=False)

    def forward(self, feats):
        x = feats[:, None]  # [B, 1, T, 128]: height = frames, width = bands
        x = F.relu(self.conv0(x))
        x = self.conv2(x)
        x = F.relu(self.conv3(x))
        x = self.conv5(x)
        x = F.relu(self.conv6(x))  # [B, C, T', 16]
        b, c, t, f = x.shape
        x = self.pre_out(x.permute(0, 2, 1, 3).reshape(b, t, c * f))  # per frame: channel-major
        for blk in self.blocks:
            x = blk(x, self.table)
        ones = torch.ones(self.d)
        zeros = torch.zeros(self.d)
        for _ in range(LAYERS_FULL - self.n_layers):
            x = ln_full(x, ones, zeros)
        return x


class Decoder(nn.Module):
    """Prediction network (embedding, two LSTM layers) and joint network."""

    def __init__(self, vocab, d, emb=128, hidden=256, joint=256, n_dur=9):
        super().__init__()
        self.vocab, self.n_dur = vocab, n_dur
        self.embed = nn.Embedding(vocab + 1, emb)
        self.lstm = nn.LSTM(emb, hidden, num_layers=2, batch_first=True)
        self.enc = nn.Linear(d, joint)
        self.pred = nn.Linear(hidden, joint)
        self.out = nn.Linear(joint, vocab + 1 + n_dur)

    def predict(self, tokens):
        """tokens [B, U] -> prediction outputs [B, U + 1, H]: the first one for
        the empty history (a zero embedding, as the engine feeds)."""
        e = self.embed(tokens)
        e = torch.cat([torch.zeros_like(e[:, :1]), e], dim=1)
        g, _ = self.lstm(e)
        return g

    def joint(self, enc_proj, pred_proj):
        return self.out(F.relu(enc_proj + pred_proj))

    @torch.no_grad()
    def greedy(self, frames):
        """The engine's greedy TDT loop on one utterance [T', d] -> (token, frame) list."""
        V = self.vocab
        hid = self.lstm.hidden_size
        cells = [(getattr(self.lstm, "weight_ih_l%d" % l), getattr(self.lstm, "weight_hh_l%d" % l),
                  getattr(self.lstm, "bias_ih_l%d" % l) + getattr(self.lstm, "bias_hh_l%d" % l)) for l in (0, 1)]
        enc = self.enc(frames)
        state = [torch.zeros(hid) for _ in range(4)]
        last, t, stall, out = -1, 0, 0, []
        T = frames.shape[0]
        while t < T:
            saved = list(state)
            x = torch.zeros(self.embed.embedding_dim) if last < 0 else self.embed.weight[last]
            new = []
            for l, (wx, wh, bias) in enumerate(cells):
                h, c = state[2 * l], state[2 * l + 1]
                a = wx @ x + wh @ h + bias
                i, f, g, o = a[:hid].sigmoid(), a[hid:2 * hid].sigmoid(), a[2 * hid:3 * hid].tanh(), a[3 * hid:].sigmoid()
                c = f * c + i * g
                h = o * torch.tanh(c)
                new += [h, c]
                x = h
            state = new
            logits = self.joint(enc[t], self.pred(x))
            k = int(torch.argmax(logits[:V + 1]))
            d = int(torch.argmax(logits[V + 1:])) if self.n_dur > 1 else 0
            if k == V:
                state = saved
            else:
                out.append((k, t))
                last = k
            if d > 0:
                t, stall = t + d, 0
            elif stall > 8:
                t, stall = t + 1, 0
            else:
                stall += 1
        return out


def tdt_loss(logits, targets, lengths, n_dur):
    """Transducer loss with durations 1..n_dur-1 (a step always moves on).
    logits [B, T, U + 1, V + 1 + n_dur]; targets [B, U] token ids; lengths [B]
    the token counts. A path ends when it reaches frame T or beyond with every
    token emitted. Returns the mean negative log-likelihood per utterance."""
    B, T, U1, N = logits.shape
    V1 = N - n_dur
    lp_tok = torch.log_softmax(logits[..., :V1], dim=-1)
    lp_dur = torch.log_softmax(logits[..., V1:], dim=-1)
    blank = lp_tok[..., V1 - 1]  # [B, T, U+1]
    idx = torch.cat([targets, torch.zeros_like(targets[:, :1])], dim=1)  # pad the last row
    emit = torch.gather(lp_tok, 3, idx[:, None, :, None].expand(B, T, U1, 1))[..., 0]  # [B, T, U+1]
    neg = torch.full((B, U1), -1e30)
    alpha = [neg.clone() for _ in range(T)]
    alpha[0] = torch.cat([torch.zeros(B, 1), neg[:, 1:]], dim=1)
    final = neg.clone()
    for t in range(T):
        a = alpha[t]
        for d in range(1, n_dur):
            stay = a + blank[:, t] + lp_dur[:, t, :, d]
            move = a[:, :-1] + emit[:, t, :-1] + lp_dur[:, t, :-1, d]
            move = torch.cat([neg[:, :1], move], dim=1)
            arrive = torch.logaddexp(stay, move)
            if t + d < T:
                alpha[t + d] = torch.logaddexp(alpha[t + d], arrive)
            else:
                final = torch.logaddexp(final, arrive)
    ll = torch.gather(final, 1, lengths[:, None])[:, 0]
    return -ll.mean()


def tdt_brute_force(logits, target, n_dur):
    """Sum over every path by enumeration (one utterance), for checking tdt_loss."""
    T, U1, N = logits.shape
    V1 = N - n_dur
    lp_tok = torch.log_softmax(logits[..., :V1], dim=-1)
    lp_dur = torch.log_softmax(logits[..., V1:], dim=-1)
    U = U1 - 1
    total = []

    def walk(t, u, acc):
        if t >= T:
            if u == U:
                total.append(acc)
            return
        for d in range(1, n_dur):
            walk(t + d, u, acc + lp_tok[t, u, V1 - 1] + lp_dur[t, u, d])
            if u < U:
                walk(t + d, u + 1, acc + lp_tok[t, u, target[u]] + lp_dur[t, u, d])

    walk(0, 0, torch.tensor(0.0, dtype=logits.dtype))
    return -torch.logsumexp(torch.stack(total), dim=0)

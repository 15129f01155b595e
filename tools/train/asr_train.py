"""Trains the small Qwen3-ASR recogniser on the corpus of word_clips.py and
exports it in the engine's GGUF layout.

    /usr/bin/python3 asr_train.py CORPUS_DIR RUN_DIR [--threads 4] [--export out.gguf]

The encoder learns to listen first, with frame targets: clips joined from
single-word renderings have known word spans, so every encoder frame (12.5
per second) is told the word it belongs to (or silence) and the word before
it; CTC over the same head trains it on natural sentences. The decoder then
learns to write "language English" and the words, ending with the end-of-turn
token, first on a frozen encoder and with one attention head told which
frames hold the word it writes, then together with the encoder.

Checkpoints go to RUN_DIR/ckpt.pt every 100 steps; a rerun resumes there.
"""
import argparse
import math
import os
import sys
import time

import blas_threads  # noqa: F401  (before numpy)
import numpy as np  # noqa: E402
import torch  # noqa: E402
import torch.nn as nn  # noqa: E402
import torch.nn.functional as F  # noqa: E402

from common import gguf_write, load_checkpoint, save_checkpoint, import_gguf, llama_src, read_gguf, rng_for, slaney_filters, whisper_logmel  # noqa: E402
from lid_train import attention  # noqa: E402
from texts import ASR_WORDS  # noqa: E402
from word_clips import WordBank, gate, load_texts, random_words  # noqa: E402

# Layout of the file (Part of the engine's contract: keys and tensor names).
N_MELS, BUCKET, CHUNK = 128, 8192, 100
C, D, ENC_HEADS, ENC_LAYERS, ENC_FF = 32, 192, 3, 3, 768
E, DEC_LAYERS, HEADS, KV_HEADS, HEAD_DIM, DEC_FF = 128, 2, 4, 2, 32, 512
ROPE_BASE, RMS_EPS, LN_EPS = 10000.0, 1e-6, 1e-5
VOCAB = 151936
IM_START, IM_END, EOT, NL = 151644, 151645, 151643, 198
SYSTEM, USER, ASSISTANT = 8948, 872, 77091
AUDIO_START, AUDIO_END, AUDIO_PAD = 151669, 151670, 151676
LANGUAGE, ENGLISH = 11528, 6364  # "language", " English": the tag the runtime strips

FB = torch.from_numpy(slaney_filters(16000, 400, N_MELS))


def qwen2_vocab(cache_dir):
    """Token strings and merges of the Qwen2 vocabulary (the llama.cpp tree's
    copy), kept as JSON in cache_dir after the first (slow) read."""
    import json
    cache = os.path.join(cache_dir, "qwen2_vocab.json")
    if os.path.exists(cache):
        with open(cache) as f:
            v = json.load(f)
        return v["tokens"], v["merges"]
    r = import_gguf().GGUFReader(os.path.join(llama_src(), "models", "ggml-vocab-qwen2.gguf"))
    f = r.fields["tokenizer.ggml.tokens"]
    toks = [bytes(f.parts[i]).decode("utf-8") for i in f.data]
    m = r.fields["tokenizer.ggml.merges"]
    merges = [bytes(m.parts[i]).decode("utf-8") for i in m.data]
    tmp = "%s.tmp%d" % (cache, os.getpid())  # data-parallel ranks write it side by side
    with open(tmp, "w") as f:
        json.dump({"tokens": toks, "merges": merges}, f)
    os.replace(tmp, cache)
    return toks, merges


def word_token_ids(toks):
    idx = {t: i for i, t in enumerate(toks)}
    ids = [idx.get("\u0120" + w) for w in ASR_WORDS]
    missing = [w for w, i in zip(ASR_WORDS, ids) if i is None]
    if missing:
        sys.exit("words that are not one token: %s" % missing)
    return ids


def prompt_ids(n_audio):
    return ([IM_START, SYSTEM, NL, IM_END, NL, IM_START, USER, NL, AUDIO_START] + [AUDIO_PAD] * n_audio +
            [AUDIO_END, IM_END, NL, IM_START, ASSISTANT, NL])


AUDIO_POS = 9


def n_frames(n_samples):
    return n_samples // 160  # the engine's rule with the last frame dropped


def chunk_tokens(frames):
    out = []
    for s in range(0, frames, CHUNK):
        f = min(CHUNK, frames - s)
        out.append((f - 1) // 8 + 1)
    return out


def token_centres(frames):
    """Sample index at the middle of each encoder frame's span."""
    c = []
    for k, s in enumerate(range(0, frames, CHUNK)):
        f = min(CHUNK, frames - s)
        for j in range((f - 1) // 8 + 1):
            c.append((s + min(8 * j, f - 1)) * 160)  # conv3's output j is centred on frame 8j
    return np.array(c)


def positions(m, d):
    half = d // 2
    j = torch.arange(half, dtype=torch.float32)
    w = torch.exp(torch.tensor(-9.2103405, dtype=torch.float32) * j / float(half - 1))
    a = torch.arange(m, dtype=torch.float32)[:, None] * w[None, :]
    return torch.cat([torch.sin(a), torch.cos(a)], dim=1)


class EncLayer(nn.Module):
    def __init__(self):
        super().__init__()
        self.ln1 = nn.LayerNorm(D, eps=LN_EPS)
        self.q, self.k, self.v, self.o = (nn.Linear(D, D) for _ in range(4))
        self.ln2 = nn.LayerNorm(D, eps=LN_EPS)
        self.up = nn.Linear(D, ENC_FF)
        self.down = nn.Linear(ENC_FF, D)

    def forward(self, x):
        h = self.ln1(x)
        x = x + self.o(attention(self.q(h), self.k(h), self.v(h), ENC_HEADS))
        return x + self.down(F.gelu(self.up(self.ln2(x)), approximate="tanh"))


class Encoder(nn.Module):
    def __init__(self):
        super().__init__()
        self.conv1 = nn.Conv2d(1, C, 3, stride=2, padding=1)
        self.conv2 = nn.Conv2d(C, C, 3, stride=2, padding=1)
        self.conv3 = nn.Conv2d(C, C, 3, stride=2, padding=1)
        self.conv_out = nn.Linear(C * 16, D, bias=False)
        self.layers = nn.ModuleList([EncLayer() for _ in range(ENC_LAYERS)])
        self.ln_post = nn.LayerNorm(D, eps=LN_EPS)
        self.proj1 = nn.Linear(D, D)
        self.proj2 = nn.Linear(D, E)
        # Variance-keeping start: with the default init the stem's output is
        # some 35 times smaller than the positional rows added to it, and the
        # encoder takes thousands of steps to hear anything.
        for conv in (self.conv1, self.conv2, self.conv3):
            nn.init.kaiming_normal_(conv.weight, nonlinearity="relu")
            nn.init.zeros_(conv.bias)
        nn.init.normal_(self.conv_out.weight, std=2.0 / math.sqrt(C * 16))

    def stem(self, x):  # [N, 1, mel, f] -> [N, t, D]
        for conv in (self.conv1, self.conv2, self.conv3):
            x = F.gelu(conv(x), approximate="tanh")
        n, c, fr, t = x.shape
        x = self.conv_out(x.permute(0, 3, 1, 2).reshape(n, t, c * fr))
        return x + positions(t, D)

    def forward(self, mel):  # [B, mel, T] -> [B, tokens, E]
        B, _, T = mel.shape
        full = T // CHUNK
        parts = []
        if full:
            m = mel[:, :, :full * CHUNK].reshape(B, N_MELS, full, CHUNK).permute(0, 2, 1, 3)
            h = self.stem(m.reshape(B * full, 1, N_MELS, CHUNK))
            parts.append(h.reshape(B, full * h.shape[1], D))
        if T % CHUNK:
            parts.append(self.stem(mel[:, None, :, full * CHUNK:]))
        x = torch.cat(parts, dim=1)
        for l in self.layers:
            x = l(x)
        x = F.gelu(self.proj1(self.ln_post(x)), approximate="tanh")
        return self.proj2(x)


class RMSNorm(nn.Module):
    def __init__(self, n):
        super().__init__()
        self.weight = nn.Parameter(torch.ones(n))

    def forward(self, x):
        return x * torch.rsqrt((x * x).mean(-1, keepdim=True) + RMS_EPS) * self.weight


def rope(x, pos):  # x [B, T, H, hd], NEOX: halves rotate together
    half = HEAD_DIM // 2
    inv = ROPE_BASE ** (-torch.arange(half, dtype=torch.float32) * 2.0 / HEAD_DIM)
    ang = pos[:, None].float() * inv[None, :]
    cos, sin = torch.cos(ang)[None, :, None, :], torch.sin(ang)[None, :, None, :]
    a, b = x[..., :half], x[..., half:]
    return torch.cat([a * cos - b * sin, a * sin + b * cos], dim=-1)


class DecLayer(nn.Module):
    def __init__(self):
        super().__init__()
        self.attn_norm = RMSNorm(E)
        self.q = nn.Linear(E, HEADS * HEAD_DIM, bias=False)
        self.k = nn.Linear(E, KV_HEADS * HEAD_DIM, bias=False)
        self.v = nn.Linear(E, KV_HEADS * HEAD_DIM, bias=False)
        self.o = nn.Linear(HEADS * HEAD_DIM, E, bias=False)
        self.q_norm = RMSNorm(HEAD_DIM)
        self.k_norm = RMSNorm(HEAD_DIM)
        self.ffn_norm = RMSNorm(E)
        self.gate = nn.Linear(E, DEC_FF, bias=False)
        self.up = nn.Linear(E, DEC_FF, bias=False)
        self.down = nn.Linear(DEC_FF, E, bias=False)

    def forward(self, x, mask, want_attn=False):
        B, T, _ = x.shape
        h = self.attn_norm(x)
        pos = torch.arange(T)
        q = rope(self.q_norm(self.q(h).view(B, T, HEADS, HEAD_DIM)), pos)
        k = rope(self.k_norm(self.k(h).view(B, T, KV_HEADS, HEAD_DIM)), pos)
        v = self.v(h).view(B, T, KV_HEADS, HEAD_DIM)
        rep = HEADS // KV_HEADS
        k = k.repeat_interleave(rep, dim=2)
        v = v.repeat_interleave(rep, dim=2)
        s = torch.einsum("bqhd,bkhd->bhqk", q, k) / math.sqrt(HEAD_DIM) + mask
        p = torch.softmax(s, dim=-1)
        a = torch.einsum("bhqk,bkhd->bqhd", p, v).reshape(B, T, HEADS * HEAD_DIM)
        x = x + self.o(a)
        f = self.ffn_norm(x)
        x = x + self.down(F.silu(self.gate(f)) * self.up(f))
        return x, (p if want_attn else None)


class Decoder(nn.Module):
    """Qwen3-style decoder over the used rows of the vocabulary: `ids` are
    the vocabulary ids of the trained rows; every other row of the exported
    token embedding is zero, so its logit is 0."""

    def __init__(self, ids):
        super().__init__()
        self.ids = list(ids)
        self.row = {t: i for i, t in enumerate(self.ids)}
        self.embd = nn.Parameter(torch.randn(len(self.ids), E) * 0.02)
        self.layers = nn.ModuleList([DecLayer() for _ in range(DEC_LAYERS)])
        self.norm = RMSNorm(E)

    def rows(self, tokens):
        return torch.tensor([[self.row[t] for t in seq] for seq in tokens])

    def forward(self, rows, audio, want_attn=False):
        """rows [B, T] (indices into self.ids), audio [B, n_audio, E] spliced
        at AUDIO_POS. Returns logits over the used rows [B, T, K] and the
        attention of the last layer."""
        x = self.embd[rows]
        n = audio.shape[1]
        x = torch.cat([x[:, :AUDIO_POS], audio, x[:, AUDIO_POS + n:]], dim=1)
        T = x.shape[1]
        mask = torch.full((T, T), float("-inf")).triu(1)
        attn = None
        for i, l in enumerate(self.layers):
            x, a = l(x, mask, want_attn and i == len(self.layers) - 1)
            attn = a if a is not None else attn
        return self.norm(x) @ self.embd.t(), attn


def full_vocab_loss(logits, target, mask):
    """Cross-entropy over the whole vocabulary: the unused rows are zero, so
    they add (VOCAB - K) logits of 0, one extra class of log-weight
    log(VOCAB - K)."""
    K = logits.shape[-1]
    rest = torch.full(logits.shape[:-1] + (1,), math.log(VOCAB - K))
    z = torch.cat([logits, rest], dim=-1)
    ce = F.cross_entropy(z.reshape(-1, K + 1), target.reshape(-1), reduction="none").view(target.shape)
    return (ce * mask).sum() / mask.sum().clamp(min=1)


def batch_mel(clips):
    """Pads every clip with zeros to the batch's largest bucket (a multiple of
    8192 samples, as the engine pads) and computes the engine's log-mel."""
    n = max(-(-max(len(c), 1) // BUCKET) * BUCKET for c in clips)
    x = torch.zeros(len(clips), n)
    for i, c in enumerate(clips):
        x[i, :len(c)] = torch.from_numpy(c[:n])
    return whisper_logmel(x, FB, 400, 160, drop_last=True), n


class Data:
    """Training batches: clips joined from the word bank (frame targets and
    word spans known) and natural sentences (text only)."""

    def __init__(self, corpus, seed, word_rows):
        self.bank = WordBank(os.path.join(corpus, "bank.npz"))
        self.sent, self.sent_text = load_texts(os.path.join(corpus, "sentences.npz"))
        self.seed = seed
        self.word_index = {w: i for i, w in enumerate(ASR_WORDS)}
        self.word_rows = word_rows

    def road_dictations(self, road, step, b, p_stream=0.3):
        """b dictations of the road corpus as a route gets them: the one-shot
        view (voiced frames joined), or for some of those up to 15 s the
        streaming segment (pauses kept). Dictations longer than the one-shot
        limit of 30 s of voiced audio are not drawn."""
        rng = rng_for(self.seed, "asr-road-batch", step)
        clips, words = [], []
        while len(clips) < b:
            i = int(rng.integers(len(road)))
            x = road.oneshot_view(i)
            if rng.random() < p_stream:
                y = road.stream_view(i)
                if len(y) <= 15 * 16000:
                    x = y
            if len(x) < 1024 or len(x) > 30 * 16000:
                continue
            clips.append(x)
            words.append([self.word_index[w] for w in road.texts[i].split()])
        return clips, words

    def road_long(self, road, step, b, oneshot_s=30.0, stream_s=15.0, p_stream=0.3):
        """b utterances of several road dictations one after the other, as a
        long dictation reaches the recogniser: the one-shot route's voiced
        frames of 15-30 s (on half of them 50-300 ms of silence between the
        dictations), or for some the streaming route's segments of 7.5-15 s
        (pauses kept, a short silence between). Mostly one voice, as one
        speaker dictates."""
        rng = rng_for(self.seed, "asr-road-long", step)
        if not hasattr(road, "by_voice"):
            road.by_voice = {}
            for i, v in enumerate(road.voices):
                road.by_voice.setdefault(v, []).append(i)
        clips, words = [], []
        while len(clips) < b:
            stream = rng.random() < p_stream
            limit = int((stream_s if stream else oneshot_s) * 16000)
            target = rng.uniform(0.5, 1.0) * limit
            gaps = stream or rng.random() < 0.5
            first = int(rng.integers(len(road)))
            same = road.by_voice[road.voices[first]] if rng.random() < 0.7 else None
            parts, ws, n = [], [], 0
            for k in range(16):
                i = first if k == 0 else int(same[rng.integers(len(same))] if same and rng.random() < 0.8
                                              else rng.integers(len(road)))
                x = road.stream_view(i) if stream else road.oneshot_view(i)
                if len(x) < 1024:
                    continue
                gap = np.zeros(int(rng.uniform(0.05, 0.3) * 16000) if parts and gaps else 0, np.float32)
                if n + len(gap) + len(x) > limit:
                    continue
                parts += [gap, x]
                ws += road.texts[i].split()
                n += len(gap) + len(x)
                if n >= target:
                    break
            if len(parts) < 4:  # one dictation alone is what road_dictations gives
                continue
            clips.append(np.concatenate(parts))
            words.append([self.word_index[w] for w in ws])
        return clips, words

    def joined(self, step, b, max_words, p_gate=0.5, min_words=1):
        rng = rng_for(self.seed, "asr-batch", step, b)
        clips, labels, words = [], [], []
        for _ in range(b):
            ws = [self.word_index[w] for w in random_words(rng, int(rng.integers(min_words, max_words + 1)))]
            x, lab = self.bank.clip(rng, ws)
            if rng.random() < p_gate:
                x, lab = gate(x, rng, lab)
            clips.append(x)
            labels.append(lab)
            words.append(ws)
        return clips, labels, words

    def sentences(self, step, b, max_words=10, p_gate=0.5):
        """b natural renderings of at most max_words words; above 10 words a
        clip is several sentences one after the other (small gaps), as a
        oneshot dictation hands over all its voiced audio at once."""
        rng = rng_for(self.seed, "asr-sent-batch", step)
        clips, words = [], []
        while len(clips) < b:
            parts, ws = [], []
            for _ in range(1 + int(rng.integers(max(1, max_words // 8)))):
                i = int(rng.integers(len(self.sent)))
                w = self.sent_text[i].split()
                if len(ws) + len(w) > max_words:
                    continue
                if parts:
                    parts.append(np.zeros(int(rng.uniform(0, 0.3) * 16000), np.float32))
                parts.append(self.sent[i])
                ws += w
            if not ws:
                continue
            x = np.concatenate(parts)
            if rng.random() < p_gate:
                x = gate(x, rng)
            clips.append(x)
            words.append([self.word_index[w] for w in ws])
        return clips, words


def frame_targets(labels, words, n_samples, n_tok):
    """Per encoder frame: the word there (class 1 + vocabulary index, 0 for
    silence) and the word before it (1 + index, 0 at the start)."""
    cur = np.zeros((len(labels), n_tok), np.int64)
    prev = np.zeros((len(labels), n_tok), np.int64)
    pos = np.full((len(labels), n_tok), -1, np.int64)  # word position in the utterance
    centres = token_centres(n_samples // 160)
    for b, (lab, ws) in enumerate(zip(labels, words)):
        last = -1
        for t, s in enumerate(centres[:n_tok]):
            k = int(lab[s]) if s < len(lab) else -1
            if k >= 0:
                cur[b, t] = 1 + ws[k]
                pos[b, t] = k
                prev[b, t] = 1 + ws[k - 1] if k > 0 else 0
                last = k
            else:
                prev[b, t] = 1 + ws[last] if last >= 0 else 0
    return torch.from_numpy(cur), torch.from_numpy(prev), pos


class Model(nn.Module):
    def __init__(self, token_ids):
        super().__init__()
        self.enc = Encoder()
        self.cur_head = nn.Linear(E, len(ASR_WORDS) + 1)
        self.prev_head = nn.Linear(E, len(ASR_WORDS) + 1)
        self.dec = Decoder(token_ids)


# the frame classifiers on the encoder output; not part of the exported file
FRAME_HEADS = ("cur_head.", "prev_head.")


def decoder_batch(model, words, word_tok, n_audio, noise=0.0, rng=None):
    """Teacher-forced inputs and targets: prompt, then "language English",
    the words and the end of turn. With `noise`, that share of the input
    words is replaced by random words (the targets stay): the decoder has to
    follow the audio rather than its own last words, as it must once it has
    written a wrong one."""
    seqs = [[LANGUAGE, ENGLISH] + [word_tok[w] for w in ws] + [IM_END] for ws in words]
    L = max(len(s) for s in seqs)
    prompt = prompt_ids(n_audio)
    T0 = len(prompt)
    inp, tgt, msk = [], [], []
    for s in seqs:
        given = list(s[:-1])
        if noise > 0:
            for j in range(2, len(given)):
                if rng.random() < noise:
                    given[j] = word_tok[int(rng.integers(len(word_tok)))]
        full = prompt + given + [IM_END] * (L - len(s))
        inp.append(full)
        tgt.append(s + [IM_END] * (L - len(s)))
        msk.append([1.0] * len(s) + [0.0] * (L - len(s)))
    rows = model.dec.rows(inp)
    target = model.dec.rows(tgt)
    return rows, target, torch.tensor(msk), T0


def guide_loss(attn, pos, words, T0, n_audio):
    """Head 0 of the last layer, at the position that writes word k, is told
    to look at the encoder frames of word k."""
    B = attn.shape[0]
    L = max(len(w) for w in words)
    pos = torch.as_tensor(np.asarray(pos)[:, :n_audio])  # [B, n_audio]: word position per frame, -1 none
    k = torch.arange(L)
    m = (pos[:, None, :] == k[None, :, None]).float()  # [B, L, n_audio]
    valid = m.sum(-1) > 0
    valid &= k[None, :] < torch.tensor([len(w) for w in words])[:, None]
    q = T0 - 1 + 2 + k  # the query that predicts word k (after "language English")
    a = attn[:, 0, q][:, :, AUDIO_POS:AUDIO_POS + n_audio]  # [B, L, n_audio]
    mass = (a * m).sum(-1)
    if not bool(valid.any()):
        return mass.sum() * 0.0
    return -torch.log(mass[valid] + 1e-6).mean()


def ctc_align(logp, words):
    """Best CTC path of `words` (vocabulary indices) through the frame
    log-probabilities logp [T, classes] (class 0 blank, 1 + index a word):
    per frame the position of the word it is given to, or -1. None when the
    frames are too few."""
    ext = [0]
    for w in words:
        ext += [1 + w, 0]
    T, S = logp.shape[0], len(ext)
    if T < len(words) * 2 - 1 or not words:
        return None
    neg = -1e30
    dp = np.full((T, S), neg)
    back = np.zeros((T, S), np.int64)
    dp[0, 0] = logp[0, ext[0]]
    dp[0, 1] = logp[0, ext[1]]
    e = np.array(ext)
    skip = np.zeros(S, bool)
    skip[2:] = (e[2:] != 0) & (e[2:] != e[:-2])
    for t in range(1, T):
        stay = dp[t - 1]
        one = np.concatenate([[neg], dp[t - 1, :-1]])
        two = np.where(skip, np.concatenate([[neg, neg], dp[t - 1, :-2]]), neg)
        cand = np.stack([stay, one, two])
        best = cand.argmax(0)
        dp[t] = cand[best, np.arange(S)] + logp[t, e]
        back[t] = np.arange(S) - best
    s = S - 1 if dp[T - 1, S - 1] >= dp[T - 1, S - 2] else S - 2
    pos = np.full(T, -1, np.int64)
    for t in range(T - 1, -1, -1):
        if ext[s] != 0:
            pos[t] = (s - 1) // 2
        s = back[t, s]
    return pos


@torch.no_grad()
def greedy(model, clips, word_tok, max_new=16):
    """Greedy decoding over the full vocabulary (unused rows give logit 0),
    one clip at a time at its own bucket, as the engine runs it. Per clip:
    the ids (stop excluded), the words, whether a stop token ended it."""
    inv = {t: w for w, t in zip(ASR_WORDS, word_tok)}
    out = []
    for c in clips:
        mel, _ = batch_mel([c])
        audio = model.enc(mel)
        n_audio = audio.shape[1]
        seq = prompt_ids(n_audio)
        gen, stopped = [], False
        for _ in range(max(max_new, n_audio // 2 + 4)):
            logits, _ = model.dec(model.dec.rows([seq]), audio)
            z = logits[0, -1]
            best = int(z.argmax())
            if float(z[best]) <= 0.0:  # an unused token (logit 0) would win
                gen.append(0)  # the engine would write token 0 here
                break
            t = model.dec.ids[best]
            if t in (IM_END, EOT):
                stopped = True
                break
            gen.append(t)
            seq = seq + [t]
        words = [inv[t] for t in gen if t in inv]
        out.append((gen, words, stopped))
    return out


def ctc_guide_loss(logp, words, attn, T0, n_audio):
    """The attention guide on the frames the CTC head gives each word
    (logp [B, T, classes] as numpy), over the rows it can align; None when
    it aligns none."""
    spos = [ctc_align(logp[b], words[b]) for b in range(len(words))]
    keep = [b for b, p_ in enumerate(spos) if p_ is not None]
    if not keep:
        return None
    return guide_loss(attn[keep], np.stack([spos[b] for b in keep]), [words[b] for b in keep], T0, n_audio)


def wer(refs, hyps):
    errs, n = 0, 0
    for r, h in zip(refs, hyps):
        r = r.split()
        d = list(range(len(h) + 1))
        for i in range(1, len(r) + 1):
            prev, d[0] = d[0], i
            for j in range(1, len(h) + 1):
                cur = min(d[j] + 1, d[j - 1] + 1, prev + (r[i - 1] != h[j - 1]))
                prev, d[j] = d[j], cur
        errs += d[len(h)]
        n += len(r)
    return errs / max(n, 1)


def longest_repeat(words):
    """The most times one run of one to four words follows itself back to
    back (1 when nothing repeats): a decoder that runs away repeats."""
    best = 1 if words else 0
    for n in range(1, 5):
        for i in range(len(words) - n + 1):
            k = 1
            while words[i + k * n:i + (k + 1) * n] == words[i:i + n]:
                k += 1
            best = max(best, k)
    return best


def ctc_greedy_words(logits):
    ids = logits.argmax(-1).tolist()
    out, last = [], 0
    for i in ids:
        if i != last and i != 0:
            out.append(ASR_WORDS[i - 1])
        last = i
    return out


@torch.no_grad()
def evaluate(model, clips, texts, word_tok, decode=True):
    model.eval()
    ctc_hyp = []
    for c in clips:
        mel, _ = batch_mel([c])
        ctc_hyp.append(ctc_greedy_words(model.cur_head(model.enc(mel))[0]))
    res = {"ctc_wer": wer(texts, ctc_hyp)}
    if decode:
        dec = greedy(model, clips, word_tok)
        res["wer"] = wer(texts, [w for _, w, _ in dec])
        res["stopped"] = sum(s for _, _, s in dec) / max(len(dec), 1)
        res["repeat"] = max(longest_repeat(w) for _, w, _ in dec)
        res["example"] = " ".join(dec[0][1])
    model.train()
    return res


TAG = [LANGUAGE, ENGLISH]


def export(model, path, toks, merges):
    f16 = np.float16
    sd = {k: v.detach().float().numpy() for k, v in model.state_dict().items()}
    t = []
    for i in (1, 2, 3):
        t += [("encoder.conv%d.weight" % i, sd["enc.conv%d.weight" % i].astype(f16)),
              ("encoder.conv%d.bias" % i, sd["enc.conv%d.bias" % i])]
    t += [("encoder.conv_out.weight", sd["enc.conv_out.weight"].astype(f16)),
          ("encoder.ln_post.weight", sd["enc.ln_post.weight"]), ("encoder.ln_post.bias", sd["enc.ln_post.bias"]),
          ("encoder.proj1.weight", sd["enc.proj1.weight"].astype(f16)), ("encoder.proj1.bias", sd["enc.proj1.bias"]),
          ("encoder.proj2.weight", sd["enc.proj2.weight"].astype(f16)), ("encoder.proj2.bias", sd["enc.proj2.bias"])]
    for i in range(ENC_LAYERS):
        s, p = "enc.layers.%d." % i, "audio.encoder.blk.%d." % i
        for ours, theirs in (("q", "attn_q"), ("k", "attn_k"), ("v", "attn_v"), ("o", "attn_out"), ("up", "ffn_up"),
                             ("down", "ffn_down")):
            t += [(p + theirs + ".weight", sd[s + ours + ".weight"].astype(f16)), (p + theirs + ".bias", sd[s + ours + ".bias"])]
        t += [(p + "attn_norm.weight", sd[s + "ln1.weight"]), (p + "attn_norm.bias", sd[s + "ln1.bias"]),
              (p + "ffn_norm.weight", sd[s + "ln2.weight"]), (p + "ffn_norm.bias", sd[s + "ln2.bias"])]
    emb = np.zeros((VOCAB, E), np.float32)
    emb[model.dec.ids] = sd["dec.embd"]
    t += [("token_embd.weight", emb.astype(f16)), ("output_norm.weight", sd["dec.norm.weight"])]
    for i in range(DEC_LAYERS):
        s, p = "dec.layers.%d." % i, "blk.%d." % i
        for ours, theirs in (("q", "attn_q"), ("k", "attn_k"), ("v", "attn_v"), ("o", "attn_output"),
                             ("gate", "ffn_gate"), ("up", "ffn_up"), ("down", "ffn_down")):
            t.append((p + theirs + ".weight", sd[s + ours + ".weight"].astype(f16)))
        t += [(p + "attn_norm.weight", sd[s + "attn_norm.weight"]), (p + "ffn_norm.weight", sd[s + "ffn_norm.weight"]),
              (p + "attn_q_norm.weight", sd[s + "q_norm.weight"]), (p + "attn_k_norm.weight", sd[s + "k_norm.weight"])]
    k = "qwen3-asr."
    keys = [("general.name", "qwen3-asr-small-synthetic"), ("general.file_type", 1),
            (k + "audio.encoder.layer_count", ENC_LAYERS), (k + "audio.encoder.embedding_length", D),
            (k + "audio.encoder.attention.head_count", ENC_HEADS), (k + "audio.encoder.feed_forward_length", ENC_FF),
            (k + "audio.conv_channels", C), (k + "audio.num_mel_bins", N_MELS), (k + "audio.n_window_infer", 800),
            (k + "audio.layer_norm_eps", LN_EPS), (k + "embedding_length", E), (k + "block_count", DEC_LAYERS),
            (k + "attention.head_count", HEADS), (k + "attention.head_count_kv", KV_HEADS),
            (k + "feed_forward_length", DEC_FF), (k + "attention.layer_norm_rms_epsilon", RMS_EPS),
            (k + "vocab_size", VOCAB), (k + "attention.key_length", HEAD_DIM), (k + "rope.freq_base", ROPE_BASE),
            (k + "audio.start_token_id", AUDIO_START), (k + "audio.end_token_id", AUDIO_END),
            (k + "audio.pad_token_id", AUDIO_PAD), ("tokenizer.ggml.tokens", toks)]
    gguf_write(path, "qwen3-asr", keys, t)


def load_gguf(model, path):
    """Starts the model from an exported file (the inverse of export): its
    encoder, decoder and the used rows of the token embedding. The frame
    heads are not in the file and keep their fresh start."""
    _, t = read_gguf(path)
    sd = model.state_dict()
    names = {"enc.conv%d.%s" % (i, w): "encoder.conv%d.%s" % (i, w) for i in (1, 2, 3) for w in ("weight", "bias")}
    names.update({"enc.conv_out.weight": "encoder.conv_out.weight", "enc.ln_post.weight": "encoder.ln_post.weight",
                  "enc.ln_post.bias": "encoder.ln_post.bias", "dec.norm.weight": "output_norm.weight"})
    for w in ("weight", "bias"):
        names["enc.proj1." + w] = "encoder.proj1." + w
        names["enc.proj2." + w] = "encoder.proj2." + w
    for i in range(ENC_LAYERS):
        s_, p_ = "enc.layers.%d." % i, "audio.encoder.blk.%d." % i
        for ours, theirs in (("q", "attn_q"), ("k", "attn_k"), ("v", "attn_v"), ("o", "attn_out"), ("up", "ffn_up"),
                             ("down", "ffn_down")):
            for w in ("weight", "bias"):
                names[s_ + ours + "." + w] = p_ + theirs + "." + w
        for ours, theirs in (("ln1", "attn_norm"), ("ln2", "ffn_norm")):
            for w in ("weight", "bias"):
                names[s_ + ours + "." + w] = p_ + theirs + "." + w
    for i in range(DEC_LAYERS):
        s_, p_ = "dec.layers.%d." % i, "blk.%d." % i
        for ours, theirs in (("q", "attn_q"), ("k", "attn_k"), ("v", "attn_v"), ("o", "attn_output"), ("gate", "ffn_gate"),
                             ("up", "ffn_up"), ("down", "ffn_down"), ("attn_norm", "attn_norm"), ("ffn_norm", "ffn_norm"),
                             ("q_norm", "attn_q_norm"), ("k_norm", "attn_k_norm")):
            names[s_ + ours + ".weight"] = p_ + theirs + ".weight"
    # A model deeper than the file (--enc-layers, --dec-layers) keeps the
    # file's layers and starts the layers it adds as identities: their
    # output projections are zero, so it begins where the file ends.
    grown = [k for k, v in names.items() if v not in t]
    if any(not k.startswith(("enc.layers.", "dec.layers.")) for k in grown):
        sys.exit("%s: not in the file" % ", ".join(names[k] for k in grown))
    with torch.no_grad():
        for k in grown:
            if k.endswith((".o.weight", ".o.bias", ".down.weight", ".down.bias")):
                sd[k].zero_()
        for ours, theirs in names.items():
            if ours in grown:
                continue
            v = torch.from_numpy(t[theirs].astype(np.float32))
            if v.shape != sd[ours].shape:
                sys.exit("%s: shape %s in the file, %s in the model" % (theirs, tuple(v.shape), tuple(sd[ours].shape)))
            sd[ours].copy_(v)
        sd["dec.embd"].copy_(torch.from_numpy(t["token_embd.weight"].astype(np.float32)[model.dec.ids]))
    layers = sorted({".".join(k.split(".")[:3]) for k in grown})
    print("started from", path, ("(new layers from identity: %s)" % ", ".join(layers)) if layers else "", flush=True)


def rounded(model):
    """A copy whose F16-stored weights are rounded as the file stores them."""
    import copy
    m = copy.deepcopy(model)
    with torch.no_grad():
        for name, p in m.named_parameters():
            if p.dim() >= 2 and "head" not in name:
                p.copy_(p.half().float())
    m.eval()
    return m


# Held-out renderings whose ids the engine's test compares with PyTorch's:
# plain espeak-ng in voices training never heard, converted as the test does.
REFERENCE_CASES = [("en-us+m8", 1), ("en-gb+f5", 2), ("en-us+klatt3", 3), ("en-us+quincy", 5), ("en-gb+anika", 8),
                   ("en-us+travis", 11)]


def plain_render(text, voice, tmp):
    import subprocess
    wav, raw = os.path.join(tmp, "say.wav"), os.path.join(tmp, "say.f32")
    subprocess.run(["espeak-ng", "-v", voice, "-w", wav, text], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    subprocess.run(["sox", wav, "-r", "16000", "-c", "1", "-e", "floating-point", "-b", "32", "-t", "raw", raw],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return np.fromfile(raw, dtype=np.float32)


def write_reference(model, path, word_tok):
    """Greedy ids of the F16-rounded model (the stop token excluded) on the
    reference renderings, one line per case: voice, text, ids."""
    import tempfile
    from texts import ASR_HELDOUT
    m = rounded(model)
    lines, refs, hyps = [], [], []
    with tempfile.TemporaryDirectory() as tmp:
        for voice, s in REFERENCE_CASES:
            x = plain_render(ASR_HELDOUT[s], voice, tmp)
            x = np.concatenate([x, np.zeros(-len(x) % BUCKET, np.float32)])
            (gen, words, _), = greedy(m, [x], word_tok)
            lines.append("%s\t%s\t%s" % (voice, ASR_HELDOUT[s], " ".join(str(t) for t in gen)))
            refs.append(ASR_HELDOUT[s])
            hyps.append(words)
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return wer(refs, hyps)


def in_groups(clips, size):
    """Indices of the clips by length, in groups of `size`, so that a group
    pads little (the engine pads each clip to its own 8192-sample bucket)."""
    order = sorted(range(len(clips)), key=lambda i: len(clips[i]))
    return [order[k:k + size] for k in range(0, len(order), size)]


class Ranks:
    """Data-parallel fine-tuning over --ranks processes of this machine (one
    PyTorch process scales poorly past a few threads on these small
    matrices): every rank draws its own batches (draw index step x ranks +
    rank), the gradients are averaged once per step, and rank 0 alone
    evaluates, checkpoints and prints. One rank is the plain single-process
    run."""

    def __init__(self, a):
        self.n, self.rank = a.ranks, a.rank
        if self.n > 1:
            import torch.distributed as dist
            self.dist = dist
            dist.init_process_group("gloo", init_method="file://" + os.path.abspath(os.path.join(a.run, "ranks-%d" % a.ranks_id)),
                                    rank=self.rank, world_size=self.n)

    @property
    def lead(self):
        return self.rank == 0

    def draw(self, step):
        return step * self.n + self.rank if self.n > 1 else step

    def sync(self, model):
        """All ranks start from rank 0's parameters."""
        if self.n > 1:
            with torch.no_grad():
                for p in model.parameters():
                    self.dist.broadcast(p.data, 0)

    def average(self, params):
        if self.n == 1:
            return
        # every rank runs the same code, so the same parameters have gradients
        params = [p for p in params if p.grad is not None]
        flat = torch.cat([p.grad.reshape(-1) for p in params])
        self.dist.all_reduce(flat)
        flat /= self.n
        at = 0
        for p in params:
            k = p.numel()
            p.grad = flat[at:at + k].view_as(p).clone()
            at += k

    def barrier(self):
        if self.n > 1:
            self.dist.barrier()


def finetune(a, model, data, word_tok, hclips, htexts, toks, merges):
    """Fine-tunes an exported file on what the road gives it: joined clips of
    the word bank (frame targets, exact word spans for the guided head, up to
    --max-words words) and dictations of the road corpus (CTC and the
    decoder, the guided head from the CTC alignment once the fresh frame
    head has learnt for --guide-from steps)."""
    from road_corpus import Road
    road = Road(os.path.join(a.road, "road.npz"))
    held = Road(os.path.join(a.road, "road_heldout.npz"))
    rh = [held.oneshot_view(i) for i in range(0, len(held), max(1, len(held) // a.road_eval))]
    rt = [held.texts[i] for i in range(0, len(held), max(1, len(held) // a.road_eval))]
    print("road corpus: %d dictations, %d held out (%d evaluated)" % (len(road), len(held), len(rh)), flush=True)
    evals = [("road heldout", rh, rt)]
    if a.long_batch:
        lh, lt = data.road_long(held, "heldout", a.long_eval, p_stream=0.0)
        sh, st = data.road_long(held, "heldout-stream", max(1, a.long_eval // 2), p_stream=1.0)
        inv = list(ASR_WORDS)
        evals += [("long heldout", lh, [" ".join(inv[w] for w in ws) for ws in lt]),
                  ("long stream heldout", sh, [" ".join(inv[w] for w in ws) for ws in st])]
        print("long held out: %d one-shot of %.1f-%.1f s, %d streaming of %.1f-%.1f s" % (
            len(lh), min(map(len, lh)) / 16000, max(map(len, lh)) / 16000,
            len(sh), min(map(len, sh)) / 16000, max(map(len, sh)) / 16000), flush=True)
    heads, rest = [], []
    for n, p in model.named_parameters():
        (heads if n.startswith(FRAME_HEADS) else rest).append(p)
    if a.heads_warmup:
        opt = torch.optim.AdamW([{"params": rest}, {"params": heads}], lr=a.lr, weight_decay=0.01)
    else:
        opt = torch.optim.AdamW(model.parameters(), lr=a.lr, weight_decay=0.01)
    ranks = Ranks(a)
    ck = os.path.join(a.run, "ckpt.pt")
    step = load_checkpoint(ck, model, opt)
    if step == 0:
        load_gguf(model, a.init)
        if a.heads_from:
            # the frame heads of the run that wrote the file: the CTC guide works from step 0
            st = torch.load(a.heads_from)["model"]
            with torch.no_grad():
                for k, v in model.state_dict().items():
                    if k.startswith(FRAME_HEADS):
                        v.copy_(st[k])
            print("frame heads from", a.heads_from, flush=True)
        if ranks.lead:
            for name, c, t_ in evals:
                print("step 0 %s %s" % (name, evaluate(model, c, t_, word_tok)), flush=True)
    ranks.sync(model)
    best = None
    ctc = nn.CTCLoss(blank=0, zero_infinity=True)
    nw = len(ASR_WORDS) + 1
    t0 = time.time()
    N = a.joint_steps
    end = min(N, a.stop_at) if a.stop_at else N
    while step < end:
        lr = a.lr * min(1.0, (step + 1) / a.warmup) * (0.1 + 0.9 * 0.5 * (1 + math.cos(math.pi * step / N)))
        for g in opt.param_groups:
            g["lr"] = lr
        if step < a.heads_warmup:
            opt.param_groups[1]["lr"] = a.heads_lr
        logs = {}
        opt.zero_grad()
        draw = ranks.draw(step)
        clips, labels, words = data.joined(draw, a.batch, a.max_words)
        rclips, rwords = data.road_dictations(road, draw, a.road_batch)
        if a.long_batch:
            lclips, lwords = data.road_long(road, draw, a.long_batch)
            rclips, rwords = rclips + lclips, rwords + lwords
        parts = len(clips) + len(rclips)
        nrng = rng_for(a.seed, "asr-input-noise", draw)
        for grp in in_groups(clips, a.group):
            gc, gl, gw = [clips[i] for i in grp], [labels[i] for i in grp], [words[i] for i in grp]
            mel, n_samples = batch_mel(gc)
            audio = model.enc(mel)
            n_tok = audio.shape[1]
            cur, prev, pos = frame_targets(gl, gw, n_samples, n_tok)
            wsil = torch.where(cur > 0, 1.0, 0.3).reshape(-1)
            lc = (F.cross_entropy(model.cur_head(audio).reshape(-1, nw), cur.reshape(-1), reduction="none") * wsil).sum() / wsil.sum()
            lp = (F.cross_entropy(model.prev_head(audio).reshape(-1, nw), prev.reshape(-1), reduction="none") * wsil).sum() / wsil.sum()
            rows, target, msk, T0 = decoder_batch(model, gw, word_tok, n_tok, a.input_noise, nrng)
            logits, attn = model.dec(rows, audio, want_attn=True)
            ld = full_vocab_loss(logits[:, T0 - 1:], target, msk)
            lg_ = guide_loss(attn, pos, gw, T0, n_tok)
            loss = lc + 0.5 * lp + ld + a.guide_weight * lg_
            (loss * len(grp) / parts).backward()
            for k, v in (("frame", lc), ("dec", ld), ("guide", lg_)):
                logs[k] = logs.get(k, 0.0) + v.item() * len(grp) / len(clips)
        for grp in in_groups(rclips, a.group):
            gc, gw = [rclips[i] for i in grp], [rwords[i] for i in grp]
            mel, _ = batch_mel(gc)
            audio = model.enc(mel)
            lgp = F.log_softmax(model.cur_head(audio), -1)
            tg = torch.cat([torch.tensor(w) + 1 for w in gw])
            lctc = ctc(lgp.transpose(0, 1), tg, torch.full((len(gw),), lgp.shape[1], dtype=torch.long),
                       torch.tensor([len(w) for w in gw]))
            rows, target, msk, T0 = decoder_batch(model, gw, word_tok, audio.shape[1], a.input_noise, nrng)
            guided = step >= a.guide_from
            logits, sattn = model.dec(rows, audio, want_attn=guided)
            ls = full_vocab_loss(logits[:, T0 - 1:], target, msk)
            loss = 0.5 * lctc + a.road_weight * ls
            gs = ctc_guide_loss(lgp.detach().numpy(), gw, sattn, T0, audio.shape[1]) if guided else None
            if gs is not None:
                loss = loss + a.guide_weight * gs
                logs["guide_road"] = logs.get("guide_road", 0.0) + gs.item() * len(grp) / len(rclips)
            (loss * len(grp) / parts).backward()
            for k, v in (("ctc", lctc), ("dec_road", ls)):
                logs[k] = logs.get(k, 0.0) + v.item() * len(grp) / len(rclips)
        if step < a.heads_warmup:
            # fresh frame heads learn on the file's encoder before their
            # large first gradients reach it
            for p in rest:
                p.grad = None
        ranks.average(model.parameters())
        torch.nn.utils.clip_grad_norm_(model.parameters(), 1.0)
        opt.step()
        step += 1
        if step % 10 == 0 and ranks.lead:
            print("step %d lr %.2e %s %.0fs" % (step, lr, " ".join("%s %.3f" % kv for kv in logs.items()),
                                                time.time() - t0), flush=True)
        evaluating = step % a.eval_every == 0 or step == N
        saving = step % 50 == 0 or step == end
        if not ranks.lead:
            if evaluating or saving:
                ranks.barrier()  # while rank 0 evaluates or saves
            continue
        if evaluating:
            print("step %d heldout %s" % (step, evaluate(model, hclips, htexts, word_tok)), flush=True)
            score = 0.0
            for name, c, t_ in evals:
                res = evaluate(model, c, t_, word_tok)
                print("step %d %s %s" % (step, name, res), flush=True)
                score += res["wer"]
            if a.long_batch and (best is None or score < best):
                # a candidate at every improving evaluation (road, long and long streaming together)
                best = score
                save_checkpoint(os.path.join(a.run, "cand-%d.pt" % step), model, opt, step)
                print("step %d candidate (sum of road word errors %.3f)" % (step, score), flush=True)
        if saving:
            save_checkpoint(ck, model, opt, step)
        if evaluating or saving:
            ranks.barrier()
    return step >= N and ranks.lead


def main():
    global ENC_LAYERS, DEC_LAYERS
    ap = argparse.ArgumentParser()
    ap.add_argument("corpus")
    ap.add_argument("run")
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--seed", type=int, default=49)
    ap.add_argument("--enc-steps", type=int, default=1500)
    ap.add_argument("--dec-steps", type=int, default=1500)
    ap.add_argument("--joint-steps", type=int, default=1000)
    ap.add_argument("--batch", type=int, default=24)
    ap.add_argument("--eval-every", type=int, default=250)
    ap.add_argument("--enc-cosine", type=int, default=0, help="length of the encoder stage's cosine (default: its steps)")
    ap.add_argument("--guide-weight", type=float, default=0.3)
    ap.add_argument("--max-words", type=int, default=10, help="longest clip of the decoder's curriculum, in words")
    ap.add_argument("--guide-sentences", action="store_true", help="guide attention on natural sentences by CTC alignment")
    ap.add_argument("--ctc-from", type=int, default=None, help="first step with CTC (default: half the encoder stage)")
    ap.add_argument("--stop-at", type=int, default=0, help="end this call after that step (the schedule still spans all stages)")
    ap.add_argument("--export", default="")
    ap.add_argument("--init", default="", help="fine-tune this exported file (only --joint-steps run)")
    ap.add_argument("--road", default="", help="road corpus directory (road_corpus.py) for the fine-tune")
    ap.add_argument("--road-batch", type=int, default=12, help="road dictations per step")
    ap.add_argument("--road-weight", type=float, default=1.0)
    ap.add_argument("--road-eval", type=int, default=24, help="held-out road dictations decoded at each evaluation")
    ap.add_argument("--group", type=int, default=8, help="clips per forward pass, by length")
    ap.add_argument("--guide-from", type=int, default=100, help="first fine-tune step that guides on road dictations")
    ap.add_argument("--lr", type=float, default=5e-4, help="peak learning rate of the fine-tune")
    ap.add_argument("--warmup", type=int, default=50, help="warm-up steps of the fine-tune")
    ap.add_argument("--long-batch", type=int, default=0,
                    help="utterances of several road dictations per step, up to the routes' limits (and a candidate "
                         "checkpoint at each improving evaluation)")
    ap.add_argument("--long-eval", type=int, default=8, help="held-out long one-shot utterances decoded at each evaluation")
    ap.add_argument("--input-noise", type=float, default=0.0,
                    help="share of the decoder's input words replaced by random ones in the fine-tune")
    ap.add_argument("--heads-from", default="", help="checkpoint whose frame heads the fine-tune starts from")
    ap.add_argument("--export-ckpt", default="", help="export this checkpoint (and check it) instead of training")
    ap.add_argument("--ranks", type=int, default=1, help="data-parallel processes of the fine-tune (see train_asr_deep.sh)")
    ap.add_argument("--rank", type=int, default=0)
    ap.add_argument("--ranks-id", type=int, default=0, help="names the rendezvous file of one launch")
    ap.add_argument("--heads-warmup", type=int, default=0, help="first fine-tune steps that train only the fresh frame heads")
    ap.add_argument("--heads-lr", type=float, default=3e-3, help="their learning rate then")
    ap.add_argument("--enc-layers", type=int, default=ENC_LAYERS, help="encoder layers (a fine-tune adds them as identities)")
    ap.add_argument("--dec-layers", type=int, default=DEC_LAYERS, help="decoder layers (a fine-tune adds them as identities)")
    a = ap.parse_args()
    ENC_LAYERS, DEC_LAYERS = a.enc_layers, a.dec_layers
    torch.set_num_threads(a.threads)
    torch.manual_seed(a.seed)
    os.makedirs(a.run, exist_ok=True)
    toks, merges = qwen2_vocab(a.run)
    print("vocabulary read", flush=True)
    word_tok = word_token_ids(toks)
    used = sorted(set([IM_START, IM_END, EOT, NL, SYSTEM, USER, ASSISTANT, AUDIO_START, AUDIO_END, AUDIO_PAD] + TAG +
                      word_tok))
    model = Model(used)
    data = Data(a.corpus, a.seed, None)
    hclips, htexts = load_texts(os.path.join(a.corpus, "heldout.npz"))
    if a.export_ckpt:
        st = torch.load(a.export_ckpt)
        model.load_state_dict(st["model"])
        print("exporting the checkpoint of step", st["step"], flush=True)
        export_and_check(a, model, hclips, htexts, word_tok, toks, merges)
        return
    if a.init:
        if finetune(a, model, data, word_tok, hclips, htexts, toks, merges) and a.export:
            export_and_check(a, model, hclips, htexts, word_tok, toks, merges)
        return
    total = a.enc_steps + a.dec_steps + a.joint_steps
    opt = torch.optim.AdamW(model.parameters(), lr=1e-3, weight_decay=0.01)
    ck = os.path.join(a.run, "ckpt.pt")
    step = load_checkpoint(ck, model, opt)
    t0 = time.time()
    ctc = nn.CTCLoss(blank=0, zero_infinity=True)
    end = min(total, a.stop_at) if a.stop_at else total
    while step < end:
        phase = "enc" if step < a.enc_steps else ("dec" if step < a.enc_steps + a.dec_steps else "joint")
        s0 = {"enc": 0, "dec": a.enc_steps, "joint": a.enc_steps + a.dec_steps}[phase]
        n = {"enc": a.enc_cosine or a.enc_steps, "dec": a.dec_steps, "joint": a.joint_steps}[phase]
        lr = 1e-3 * min(1.0, (step - s0 + 1) / 100) * (0.1 + 0.9 * 0.5 * (1 + math.cos(math.pi * (step - s0) / n)))
        for g in opt.param_groups:
            g["lr"] = lr
        prog = (step - s0) / n
        # the decoder's curriculum: 1-2 words first, whole sentences later
        max_words = 8 if phase == "enc" else max(2, min(a.max_words, int(2 + 14 * prog)))
        logs = {}
        loss = torch.zeros(())
        enc_train = phase != "dec"
        dec_train = phase != "enc"

        def encode(m):
            with torch.set_grad_enabled(enc_train):
                out = model.enc(m)
            return out if enc_train else out.detach()

        clips, labels, words = data.joined(step, a.batch, max_words)
        mel, n_samples = batch_mel(clips)
        audio = encode(mel)
        n_tok = audio.shape[1]
        cur, prev, pos = frame_targets(labels, words, n_samples, n_tok)
        if enc_train:
            lg_cur = model.cur_head(audio)
            # speech frames count more than the many silent ones
            wsil = torch.where(cur > 0, 1.0, 0.3).reshape(-1)
            nw = len(ASR_WORDS) + 1
            lc = (F.cross_entropy(lg_cur.reshape(-1, nw), cur.reshape(-1), reduction="none") * wsil).sum() / wsil.sum()
            lp = (F.cross_entropy(model.prev_head(audio).reshape(-1, nw), prev.reshape(-1), reduction="none") * wsil).sum() / wsil.sum()
            loss = loss + lc + 0.5 * lp
            sp = cur > 0
            logs["speech_acc"] = (lg_cur.argmax(-1)[sp] == cur[sp]).float().mean().item()
            logs["frame"] = lc.item()
        if dec_train:
            rows, target, msk, T0 = decoder_batch(model, words, word_tok, n_tok)
            logits, attn = model.dec(rows, audio, want_attn=True)
            ld = full_vocab_loss(logits[:, T0 - 1:], target, msk)
            lg_ = guide_loss(attn, pos, words, T0, n_tok)
            loss = loss + ld + a.guide_weight * lg_
            logs["dec"] = ld.item()
            logs["guide"] = lg_.item()
        ctc_on = enc_train and step >= (a.enc_steps // 2 if a.ctc_from is None else a.ctc_from)
        if ctc_on or dec_train:
            # natural sentences: CTC for the encoder, the text for the decoder
            sclips, swords = data.sentences(step, a.batch // 2, 10 if phase == "enc" else max(10, max_words))
            smel, _ = batch_mel(sclips)
            saudio = encode(smel)
            if ctc_on:
                lg = F.log_softmax(model.cur_head(saudio), -1).transpose(0, 1)
                tg = torch.cat([torch.tensor(w) + 1 for w in swords])
                lctc = ctc(lg, tg, torch.full((len(swords),), lg.shape[0], dtype=torch.long),
                           torch.tensor([len(w) for w in swords]))
                loss = loss + 0.5 * lctc
                logs["ctc"] = lctc.item()
            if dec_train:
                rows, target, msk, T0 = decoder_batch(model, swords, word_tok, saudio.shape[1])
                logits, sattn = model.dec(rows, saudio, want_attn=a.guide_sentences)
                ls = full_vocab_loss(logits[:, T0 - 1:], target, msk)
                loss = loss + ls
                logs["dec_sent"] = ls.item()
                if a.guide_sentences:
                    # the frames CTC gives each word guide the attention here too
                    with torch.no_grad():
                        lp = F.log_softmax(model.cur_head(saudio), -1).numpy()
                    gs = ctc_guide_loss(lp, swords, sattn, T0, saudio.shape[1])
                    if gs is not None:
                        loss = loss + a.guide_weight * gs
                        logs["guide_sent"] = gs.item()
        opt.zero_grad()
        loss.backward()
        torch.nn.utils.clip_grad_norm_(model.parameters(), 1.0)
        opt.step()
        step += 1
        if step % 10 == 0:
            print("step %d %s lr %.2e words<=%d %s %.0fs" % (step, phase, lr, max_words,
                  " ".join("%s %.3f" % kv for kv in logs.items()), time.time() - t0), flush=True)
        if step % a.eval_every == 0 or step == total:
            res = evaluate(model, hclips, htexts, word_tok, decode=step > a.enc_steps)
            print("step %d heldout %s" % (step, res), flush=True)
        if step % 100 == 0 or step == end:
            save_checkpoint(ck, model, opt, step)
    if step < total:
        return
    if a.export:
        export_and_check(a, model, hclips, htexts, word_tok, toks, merges)


def export_and_check(a, model, hclips, htexts, word_tok, toks, merges):
    """Writes the file, the held-out figure of its F16-rounded weights and the
    reference ids of the engine's test."""
    export(model, a.export, toks, merges)
    m = rounded(model)
    res = evaluate(m, hclips, htexts, word_tok)
    print("exported", a.export, os.path.getsize(a.export), "bytes; F16-rounded heldout", res, flush=True)
    ref = os.path.splitext(a.export)[0] + "_reference.txt"
    print("reference renderings: wer %.3f, written to %s" % (write_reference(model, ref, word_tok), ref), flush=True)


if __name__ == "__main__":
    main()

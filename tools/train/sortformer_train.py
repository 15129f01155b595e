"""Trains the small Sortformer diarizer on synthetic conversations.

    sortformer_train.py RUN_DIR --corpus CORPUS_DIR [--steps N] [--threads T]
    sortformer_train.py RUN_DIR --corpus CORPUS_DIR --export OUT.gguf [--reference DIR]
    sortformer_train.py RUN_DIR --corpus CORPUS_DIR --from-file FILE.gguf --reference DIR

Every batch is drawn from the seed and the step (sortformer_corpus.mixture):
an easy start of one or two voices, then up to three, then up to four, a
late arrival in some conversations. The loss: the per-frame binary
cross-entropy against targets sorted by first arrival, plus the same under
the best order of columns (permutation-invariant), plus a contrastive loss
on each speaker's pooled encoder frames and a clustering loss on the
encoder's frames, optionally a linear classifier of the encoder's frames
for the speaker's voice variant and linear guesses of its pitch and speed
(left out of the export), optionally a per-frame speaker loss on batches
of the training speakers' sentences, two speakers to an item (with
`--diar 0` the encoder trains on it alone, as a speaker network); late in
the run some steps also
train chunk steps of the low-latency stream (sortformer_stream.py). A
checkpoint every 50 steps in RUN_DIR; a rerun resumes."""
import blas_threads  # noqa: F401  (before numpy and torch)
import argparse
import copy
import itertools
import math
import os
import sys
import time

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import load_checkpoint, rng_for, save_checkpoint  # noqa: E402
import sortformer_corpus as corpus  # noqa: E402
import sortformer_stream as stream  # noqa: E402
import words  # noqa: E402
from sortformer_model import Sortformer, export, hparams, load_file, round_to_file  # noqa: E402

SPEAKERS = None
NAMES = {}
VOICE_OF = None  # training speaker -> (index of its voice variant, pitch, speed), the last two standardised


def _init(corpus_dir, twins=False, seed=49, voices=False):
    global SPEAKERS, NAMES, VOICE_OF
    SPEAKERS = corpus.load_speakers(corpus_dir, twins=twins)
    NAMES = {s.name: i for i, s in enumerate(SPEAKERS)}
    if not voices:
        return
    variants = sorted({s.variant for s in SPEAKERS})
    rows = []
    for s in SPEAKERS:
        # The corpus keeps the voice of each speaker; its pitch and speed
        # come from the seed that drew it.
        made = (corpus.twin_speaker if s.name.startswith("twin") else corpus.train_speaker)(seed, int(s.name[-3:]))
        if made["voice"] != s.voice:
            raise SystemExit("%s: the corpus was rendered with another seed (%s, not %s)" % (s.name, s.voice, made["voice"]))
        rows.append((variants.index(s.variant), (made["pitch"] - 50.0) / 20.0, (made["speed"] - 175.0) / 32.0))
    VOICE_OF = torch.tensor(rows, dtype=torch.float32)


def stage(step, a):
    """The mixtures of a step: an easy start of one or two voices with few
    overlaps, then up to three, then everything."""
    if step < a.easy_until:
        return dict(spk_p=(0.15, 0.85), max_spk=2, overlap_p=0.1, noise_p=a.easy_noise)
    if step < a.easy3_until:
        return dict(spk_p=(0.1, 0.5, 0.4), max_spk=3, overlap_p=0.2)
    return dict(spk_p=(0.1, 0.35, 0.35, 0.2), max_spk=4, overlap_p=0.3)


def batch_for(args):
    seed, step, a = args
    rng = rng_for(seed, "sortformer-step", step)
    stream = step >= a.stream_from * a.steps and rng.random() < a.stream_share
    if stream:
        seconds, B = float(rng.uniform(30, 60)), 2
    else:
        r = rng.random()
        seconds = float(rng.uniform(8, 20) if r < 0.75 else rng.uniform(20, 45) if r < 0.95 else rng.uniform(45, 90))
        B = max(1, int(round(a.audio_per_step / seconds)))
    xs, ys, ids = [], [], []
    for _ in range(B):
        names = []
        x, y, _ = corpus.mixture(rng, SPEAKERS, seconds, late_p=a.late if step >= a.easy_until or a.easy_late else 0.0, names=names,
                                 same_p=a.same_variant, accent_p=a.same_accent, gap_p=a.gaps, **stage(step, a))
        xs.append(x)
        ys.append(y)
        ids.append([NAMES[n] for n in names] + [-1] * (4 - len(names)))
    return np.stack(xs), np.stack(ys), np.array(ids, dtype=np.int64), stream


PERMS = torch.tensor(list(itertools.permutations(range(4))), dtype=torch.long)


def order_costs(logits, y):
    """The per-frame cross-entropy summed over each conversation under each
    column order (column i against target PERMS[p, i]): [B, 24]."""
    A = F.softplus(logits).sum(1)  # [B, 4]
    M = A[:, :, None] - torch.einsum("bti,btj->bij", logits, y)  # column i against target j
    return M[:, torch.arange(4)[None, :], PERMS].sum(-1)


def pil_bce(logits, y):
    """The per-frame cross-entropy under the column order that fits each
    conversation best: [B, T, 4] logits and targets."""
    return order_costs(logits, y).min(1).values.sum() / (logits.shape[0] * logits.shape[1] * 4)


def best_order(logits, y):
    """Per conversation, the target each column fits best as a whole
    ([B, 4] indices into the targets' columns): the order pil_bce takes."""
    return PERMS[order_costs(logits, y).argmin(1)]


def in_order(y, order):
    """Targets [B, T, 4] with column i taken from target order[b, i]."""
    return torch.gather(y, 2, order[:, None, :].expand(-1, y.shape[1], -1))


def embedding_loss(z, y, ids, tau=0.3, min_frames=8):
    """A supervised contrastive loss on the encoder's frames: each speaker's
    frames where it speaks alone, pooled over the first and the second half
    of them; the two halves of one speaker (and the same training speaker in
    other conversations of the batch) attract, other speakers repel."""
    embs, labels = [], []
    solo = (y.sum(2, keepdim=True) == 1) & (y > 0.5)  # [B, T, 4]
    for b in range(z.shape[0]):
        for c in range(4):
            if ids[b, c] < 0:
                continue
            t = torch.nonzero(solo[b, :, c]).flatten()
            if len(t) < 2 * min_frames:
                continue
            h = len(t) // 2
            for part in (t[:h], t[h:]):
                embs.append(z[b, part].mean(0))
                labels.append(int(ids[b, c]))
    if len(set(labels)) < 2:
        return z.sum() * 0.0
    e = F.normalize(torch.stack(embs), dim=1)
    lab = torch.tensor(labels)
    sim = e @ e.t() / tau
    eye = torch.eye(len(labels), dtype=torch.bool)
    sim = sim.masked_fill(eye, -1e9)
    logp = sim - torch.logsumexp(sim, dim=1, keepdim=True)
    pos = (lab[:, None] == lab[None, :]) & ~eye
    return -(logp * pos).sum(1).div(pos.sum(1).clamp(min=1)).mean()


def cluster_loss(z, y):
    """Frames of one speaker alike, of two speakers apart: over the frames
    where one speaker speaks alone, the squared difference between the
    cosine similarities of the encoder's frames and the same-speaker matrix
    (|V'V|^2 - 2|V'Y|^2 + |Y'Y|^2 over the square of their number)."""
    m = (y.sum(2, keepdim=True) == 1).float()
    V = F.normalize(z, dim=2) * m
    Y = y * m
    n = m.sum((1, 2)).clamp(min=1.0)
    vv = torch.einsum("bti,btj->bij", V, V).pow(2).sum((1, 2))
    vy = torch.einsum("bti,btj->bij", V, Y).pow(2).sum((1, 2))
    yy = torch.einsum("bti,btj->bij", Y, Y).pow(2).sum((1, 2))
    return ((vv - 2 * vy + yy) / n ** 2).mean()


class VoiceHeads(torch.nn.Module):
    """A linear classifier of the encoder's frames [B, T, h] for the voice
    variant of the speaker, and linear guesses of its pitch and speed. They
    keep timbre and pitch in the frames the transformer reads (without
    them those frames keep the accent and little else of a voice);
    training only, the export leaves them out."""

    def __init__(self, h, n_variants):
        super().__init__()
        self.variant = torch.nn.Linear(h, n_variants)
        self.cues = torch.nn.Linear(h, 2)


def voice_loss(heads, z, y, ids):
    """Over the frames where one speaker speaks alone: the variant's
    cross-entropy plus the squared errors of the standardised pitch and
    speed; and the share of those frames whose variant is named."""
    solo = y.sum(2) == 1
    spk = torch.gather(ids, 1, y.argmax(2))  # [B, T]: the training speaker of each frame's column
    m = solo & (spk >= 0)
    if not bool(m.any()):
        return z.sum() * 0.0, 0.0
    zf, want = z[m], VOICE_OF[spk[m]]
    lv = heads.variant(zf)
    loss = F.cross_entropy(lv, want[:, 0].long()) + F.mse_loss(heads.cues(zf), want[:, 1:], reduction="sum") / len(zf)
    return loss, float((lv.argmax(1) == want[:, 0].long()).float().mean())


def speaker_batch(args):
    """A batch of the speaker loss: `n_spk` training speakers (a share of
    them in pairs of one voice variant, when the corpus has twins), each
    saying `per` sentences, two sentences of two speakers to an item after
    a pause, each at its own level, some reverberant, some noisy. Returns
    the samples [B, N] and each 80 ms frame's training speaker [B, T]
    (-1 where nobody or less than half a frame speaks)."""
    seed, step, n_spk, per = args
    rng = rng_for(seed, "sortformer-speakers", step)
    by_variant = {}
    for k, s in enumerate(SPEAKERS):
        by_variant.setdefault(s.variant, []).append(k)
    chosen, seen = [], set()
    for k in rng.permutation(len(SPEAKERS)):
        if k in seen:
            continue
        chosen.append(int(k))
        seen.add(k)
        mates = [m for m in by_variant[SPEAKERS[k].variant] if m not in seen]
        if mates and len(chosen) < n_spk and rng.random() < 0.5:
            m = mates[rng.integers(len(mates))]
            chosen.append(int(m))
            seen.add(m)
        if len(chosen) >= n_spk:
            break
    segs = [c for c in chosen for _ in range(per)]
    while True:
        order = [segs[i] for i in rng.permutation(len(segs))]
        if all(order[i] != order[i + 1] for i in range(0, len(order), 2)):
            break
    items = []
    for i in range(0, len(order), 2):
        parts, spans, at = [np.zeros(int(rng.uniform(0.0, 0.4) * corpus.SR), np.float32)], [], 0
        at = len(parts[0])
        for j, k in enumerate(order[i:i + 2]):
            if j:
                gap = np.zeros(int(rng.uniform(0.1, 0.6) * corpus.SR), np.float32)
                parts.append(gap)
                at += len(gap)
            spk = SPEAKERS[k]
            u = spk.pieces[rng.integers(len(spk.pieces))]
            if len(u) > 4 * corpus.SR:
                a0 = int(rng.integers(len(u) - 4 * corpus.SR))
                u = u[a0:a0 + 4 * corpus.SR]
            u = u * np.float32(rng.uniform(0.3, 1.0))
            if rng.random() < 0.25:
                u = words.reverb(u, rng)
            parts.append(u)
            spans.append((k, at, at + len(u)))
            at += len(u)
        items.append((np.concatenate(parts), spans))
    N = max(len(x) for x, _ in items) + int(0.2 * corpus.SR)
    T = corpus.n_frames(N)
    xs = np.zeros((len(items), N), np.float32)
    lab = np.full((len(items), T), -1, np.int64)
    for b, (x, spans) in enumerate(items):
        x = words.noise(x, rng, 10.0, 40.0, 0.3)
        xs[b, :len(x)] = x / (np.abs(x).max() + 1e-6) * np.float32(np.exp(rng.uniform(np.log(0.1), 0.0)))
        for k, a0, b0 in spans:
            f0, f1 = (a0 + corpus.FRAME // 2) // corpus.FRAME, (b0 - corpus.FRAME // 2) // corpus.FRAME
            lab[b, f0:f1 + 1] = k
    return xs, lab


class SpeakerHead(torch.nn.Module):
    """Training only (left out of the export): the scale and bias of the
    cosine logits of the prototypical loss, and a cosine classifier of every
    training speaker."""

    def __init__(self, h, n_speakers):
        super().__init__()
        self.w = torch.nn.Parameter(torch.tensor(10.0))
        self.b = torch.nn.Parameter(torch.tensor(-5.0))
        self.classes = torch.nn.Parameter(torch.randn(n_speakers, h) * 0.1)


def speaker_loss(head, z, lab):
    """Per frame of the encoder [B, T, h] with its training speaker: a
    prototypical loss (each frame against the mean frame of every speaker
    of the batch over the other items, so a frame has to carry its voice
    rather than its item's) plus a cosine
    softmax over all training speakers at half weight. Returns the loss and
    the share of frames whose speaker the prototypes name."""
    m = lab >= 0
    # Centred on the batch: what every frame shares (and what would keep
    # all cosines near 1) says nothing of a voice.
    zf = z[m]
    e = F.normalize(zf - zf.mean(0, keepdim=True), dim=1)  # [N, h]
    spk = lab[m]
    item = torch.arange(z.shape[0])[:, None].expand_as(lab)[m]
    ids, own = torch.unique(spk, return_inverse=True)
    S = len(ids)
    tot = torch.zeros(S, e.shape[1]).index_add(0, own, e)
    part = torch.zeros(z.shape[0] * S, e.shape[1]).index_add(0, item * S + own, e).view(z.shape[0], S, -1)
    # Every speaker's mean over the items other than the frame's own: the
    # two voices of an item share its level, noise and room, which must
    # not name them.
    cos = torch.einsum("nh,nsh->ns", e, F.normalize(tot[None] - part[item], dim=2))  # [N, S]
    logits = head.w.clamp(min=1.0) * cos + head.b
    l_proto = F.cross_entropy(logits, own)
    l_cls = F.cross_entropy(15.0 * e @ F.normalize(head.classes, dim=1).t(), spk)
    return l_proto + 0.5 * l_cls, float((logits.argmax(1) == own).float().mean())


def voice_gaps(model, pairs):
    """The encoder's frames on the voice pairs: per pair, the mean cosine of
    two turns of one voice minus that of two turns of two voices (the
    turns' mean frames, centred on the clip). Returns the pairs' gaps and
    the meeting pair's."""
    out, meeting = [], None
    with torch.no_grad():
        for kind, x, turns in pairs:
            if kind == "mic":
                continue
            xn = x / (np.abs(x).max() + 1e-5)
            _, z = model(torch.from_numpy(xn.astype(np.float32))[None], hidden=True)
            z = z[0].numpy()
            zc = z - z.mean(0)
            means = np.stack([zc[a // corpus.FRAME:b // corpus.FRAME].mean(0) for _, a, b in turns])
            means /= np.linalg.norm(means, axis=1, keepdims=True) + 1e-9
            c = means @ means.T
            who = np.array([s for s, _, _ in turns])
            same = (who[:, None] == who[None, :]) & ~np.eye(len(who), dtype=bool)
            diff = who[:, None] != who[None, :]
            g = float(c[same].mean() - c[diff].mean())
            if kind == "meeting":
                meeting = g
            else:
                out.append(g)
    return out, meeting


def heldout_set(corpus_dir, seed, n=16, seconds=30):
    spk = corpus.load_speakers(corpus_dir, heldout=True)
    rng = rng_for(seed, "sortformer-heldout")
    return [corpus.mixture(rng, spk, seconds, n_spk=1 + k % 4) for k in range(n)]


def heldout_long(corpus_dir, seed, n=1, seconds=75):
    spk = corpus.load_speakers(corpus_dir, heldout=True)
    rng = rng_for(seed, "sortformer-heldout-long")
    return [corpus.mixture(rng, spk, seconds, n_spk=3, overlap_p=0.1) for k in range(n)]


# The meeting script's voices (tools/conversation.mjs): the two remote ones
# and the microphone's.
MEETING_PAIR = (("en-us+m3", 165, 35), ("en-gb+f2", 155, 70))
MEETING_MIC = ("en-us+m7", 160, 50)
PAIR_ORDER = [0, 1, 1, 0, 0, 1, 1, 0, 0]


def _pair_clip(voices, texts):
    from word_clips import render_batch
    pieces = [render_batch(texts, v) for v in voices]
    out, turns, at = [np.zeros(int(1.5 * corpus.SR), np.float32)], [], int(1.5 * corpus.SR)
    for k, s in enumerate(PAIR_ORDER if len(voices) == 2 else [0] * len(PAIR_ORDER)):
        if k:
            out.append(np.zeros(int(0.8 * corpus.SR), np.float32))
            at += int(0.8 * corpus.SR)
        c = pieces[s][k]
        out.append(c)
        turns.append((s, at, at + len(c)))
        at += len(c)
    out.append(np.zeros(corpus.SR, np.float32))
    return np.concatenate(out), turns


def voice_pairs(path, seed, n=24):
    """Conversations of two voices taking turns A B B A A B B A A after
    0.8 s pauses, the voices drawn as the corpus draws speakers (of
    different variants, half of them training variants, half held-out
    ones), then the meeting script's two remote voices and its microphone
    voice alone. Rendered once into `path`."""
    if os.path.exists(path):
        z = np.load(path, allow_pickle=True)
        return list(z["clips"])
    from texts import HELDOUT_VARIANTS, TRAIN_VARIANTS
    import words
    rng = rng_for(seed, "sortformer-pairs")
    texts = list(words.HELDOUT_SENTENCES[:len(PAIR_ORDER)])

    def draw(pool):
        return (corpus.ACCENTS[rng.integers(len(corpus.ACCENTS))] + "+" + pool[rng.integers(len(pool))],
                int(rng.uniform(120, 230)), int(rng.uniform(15, 85)))
    out = []
    for k in range(n):
        pool = HELDOUT_VARIANTS if k % 2 else TRAIN_VARIANTS
        a, b = draw(pool), draw(pool)
        while b[0].split("+")[1] == a[0].split("+")[1]:
            b = draw(pool)
        out.append(("pair",) + _pair_clip((a, b), texts))
    out.append(("meeting",) + _pair_clip(MEETING_PAIR, texts))
    out.append(("mic",) + _pair_clip((MEETING_MIC,), texts))
    clips = np.empty(len(out), dtype=object)
    clips[:] = out
    np.savez(path + ".tmp.npz", clips=clips)
    os.replace(path + ".tmp.npz", path)
    return out


def split_pair(probs, turns):
    """Whether each of the two voices has a column of its own on more than
    70 % of its turns' frames."""
    share = []
    for s in (0, 1):
        rows = np.concatenate([probs[a // corpus.FRAME:b // corpus.FRAME] for c, a, b in turns if c == s])
        share.append((rows > 0.5).mean(0))
    ca, cb = int(np.argmax(share[0])), int(np.argmax(share[1]))
    return ca != cb and share[0][ca] > 0.7 and share[1][cb] > 0.7


def frame_error(probs, targets):
    """(missed + false alarm + confusion) / speech, frame by frame, columns as given."""
    hyp = probs > 0.5
    ref = targets > 0.5
    nr, nh = ref.sum(1), hyp.sum(1)
    correct = np.logical_and(ref, hyp).sum(1)
    err = np.maximum(nr, nh) - correct
    return float(err.sum()) / max(1.0, float(nr.sum()))


def der(turns, probs, seconds, collar=0.25, mapping=False):
    """Diarization error rate on a 10 ms grid with `collar` seconds around
    every reference boundary left out, under the best mapping of columns to
    speakers (as the engine's test computes it). turns: (speaker, start,
    end) in samples."""
    n = int(seconds * 100)
    n_ref = 1 + max([t[0] for t in turns], default=0)
    ns = probs.shape[1]
    r = np.zeros((n_ref, n), bool)
    skip = np.zeros(n, bool)
    for c, a, b in turns:
        a, b = a / corpus.SR, b / corpus.SR
        r[c, max(0, int(a * 100)):min(n, int(b * 100))] = True
        for x in (a, b):
            skip[max(0, int((x - collar) * 100)):min(n, int((x + collar) * 100))] = True
    f = np.arange(n) // 8
    h = np.zeros((ns, n), bool)
    ok = f < len(probs)
    h[:, ok] = (probs[f[ok]] > 0.5).T
    keep = ~skip
    r, h = r[:, keep], h[:, keep]
    speech = r.sum()
    base = np.maximum(r.sum(0), h.sum(0)).sum()
    O = (h[:, None, :] & r[None, :, :]).sum(2)  # [ns, n_ref]
    best, best_perm = -1, None
    for perm in itertools.permutations(range(max(n_ref, ns)), ns):
        hit = sum(O[s, k] for s, k in enumerate(perm) if k < n_ref)
        if hit > best:
            best, best_perm = hit, perm
    d = float(base - best) / float(speech) if speech else 0.0
    return (d, best_perm) if mapping else d


def offline_probs(model, x):
    xn = x / (np.abs(x).max() + 1e-5)
    with torch.no_grad():
        return torch.sigmoid(model(torch.from_numpy(xn.astype(np.float32))[None]))[0].numpy()


def evaluate(model, held, long=(), pairs=()):
    """Held-out frame error, DER by number of voices (offline) and the long
    conversations' DER offline and streamed at the low-latency preset; over
    the voice pairs, their DER offline and the share told apart, the
    meeting's pair offline and streamed, its microphone voice streamed."""
    model.eval()
    errs, ders, first, order = [], {}, [], []
    for x, y, turns in held:
        p = offline_probs(model, x)
        errs.append(frame_error(p, y))
        n = 1 + max(t[0] for t in turns)
        d, perm = der(turns, p, len(x) / corpus.SR, mapping=True)
        ders.setdefault(n, []).append(d)
        if n >= 2:
            # Which column each speaker (in order of arrival) was found in.
            found = {k: s for s, k in enumerate(perm) if k < n}
            first.append(found.get(0) == 0)
            order.append(all(found.get(k) == k for k in range(n)))
    out = dict(frame=float(np.mean(errs)), **{"der%d" % k: float(np.mean(v)) for k, v in sorted(ders.items())},
               first_col0=float(np.mean(first)), in_order=float(np.mean(order)))
    lo, ls = [], []
    for x, y, turns in long:
        lo.append(der(turns, offline_probs(model, x), len(x) / corpus.SR))
        ls.append(der(turns, stream.stream_probs(model, x), len(x) / corpus.SR))
    if long:
        out.update(long_off=float(np.mean(lo)), long_stream=float(np.mean(ls)))
    pd, ps = [], []
    for kind, x, turns in pairs:
        sec = len(x) / corpus.SR
        if kind == "pair":
            p = offline_probs(model, x)
            pd.append(der(turns, p, sec))
            ps.append(split_pair(p, turns))
        elif kind == "meeting":
            out.update(meeting_off=der(turns, offline_probs(model, x), sec),
                       meeting_str=der(turns, stream.stream_probs(model, x), sec))
        else:
            out.update(mic_str=der(turns, stream.stream_probs(model, x), sec))
    if pd:
        out.update(pairs=float(np.mean(pd)), pairs_split=float(np.mean(ps)))
    if pairs:
        out.update(gaps(model, pairs))
    model.train()
    return out


def gaps(model, pairs):
    g, gm = voice_gaps(model, pairs)
    return dict(gap_pairs=float(np.mean(g)), gap_min=float(np.min(g)), gap_over_half=float(np.mean(np.array(g) > 0.5)),
                gap_meeting=gm)


def export_candidate(model, path, step, figures, log):
    m = copy.deepcopy(model)
    m.eval()
    round_to_file(m)
    tmp = path + ".tmp"
    export(m, tmp)
    os.replace(tmp, path)
    with open(log, "a") as f:
        f.write("step %d, %s\n" % (step, ", ".join("%s %.3f" % kv for kv in figures.items())))


# The stream of the reference clip: the low-latency chunks with a FIFO and a
# speaker cache small enough to be compressed many times in 8 s.
REFERENCE_STREAM = dict(chunk_len=6, right_context=7, left_context=1, fifo_len=12, cache_update_period=6,
                        spkcache_len=24)


def write_reference(model, corpus_dir, seed, out_dir):
    """An 8 s conversation of two held-out speakers (16-bit samples) and the
    probabilities PyTorch gives for it on the engine's offline road
    (peak-normalised) and as a stream (REFERENCE_STREAM, pushes of 2048
    samples, as they are)."""
    spk = corpus.load_speakers(corpus_dir, heldout=True)
    x, _, _ = corpus.mixture(rng_for(seed, "sortformer-reference"), spk, 8.0, n_spk=2, level=(0.3, 0.6))
    s16 = np.clip(np.round(x * 32768), -32768, 32767).astype("<i2")
    os.makedirs(out_dir, exist_ok=True)
    s16.tofile(os.path.join(out_dir, "trained_reference.s16"))
    raw = s16.astype(np.float32) / np.float32(32768)
    x = raw * np.float32(1.0 / (np.abs(raw).max() + 1e-5))
    model.eval()
    with torch.no_grad():
        p = torch.sigmoid(model(torch.from_numpy(x)[None]))[0].numpy()
    ps = stream.stream_probs(model, raw, REFERENCE_STREAM)
    for name, rows in (("trained_reference.txt", p), ("trained_reference_stream.txt", ps)):
        with open(os.path.join(out_dir, name), "w") as f:
            for row in rows:
                f.write(" ".join("%.6f" % v for v in row) + "\n")
    print("wrote the reference clip,", len(p), "offline and", len(ps), "streamed frames of probabilities to", out_dir)


BCE = torch.nn.BCEWithLogitsLoss()


def diar_step(model, batch, a, w_pil, heads, step):
    """The diarization losses of one batch of conversations (and, on a
    streaming step, of its chunk steps)."""
    x, y, ids, streaming = batch
    bce = BCE
    xt, yt = torch.from_numpy(x), torch.from_numpy(y)
    with torch.no_grad():
        mel = model.mel(xt)
    logits, z = model.network(model.pre(mel), hidden=True)
    l_sort, l_pil = bce(logits, yt), pil_bce(logits, yt)
    l_emb = embedding_loss(z, yt, ids, tau=a.tau)
    l_dc = cluster_loss(z, yt)
    w_sort = 1.0 if a.pil_sum else 1 - w_pil
    loss = w_sort * l_sort + w_pil * l_pil + a.emb * l_emb + a.cluster * l_dc
    l_voice, voice_acc = torch.zeros(()), 0.0
    if heads is not None:
        l_voice, voice_acc = voice_loss(heads, z, yt, torch.from_numpy(ids))
        loss = loss + a.voice * l_voice
    # Each speaker's column in the whole conversation's offline pass.
    order = best_order(logits.detach(), yt) if a.prefix > 0 or (streaming and a.view_order == "offline") else None
    if a.prefix > 0:
        # The stream's first seconds: the network over the first 1.5-6 s of
        # each conversation gives every speaker that column.
        n = int(rng_for(a.seed, "sortformer-prefix", step).integers(150, 601))
        lp = model.network(model.pre(mel[:, :, :n]))
        loss = loss + a.prefix * bce(lp, in_order(yt[:, :lp.shape[1]], order))
    l_str = torch.zeros(())
    if streaming:
        # The chunk steps of the low-latency stream: cache and FIFO rows
        # keep the columns the frames had, the new chunk joins them.
        probs = torch.sigmoid(logits.detach()).numpy()
        rng = rng_for(a.seed, "sortformer-views", step)
        views = list(stream.training_view(model, mel, probs, a.stream_views, rng, early=a.early_views))
        for xv, idx in views:
            yv = torch.from_numpy(np.where(idx[:, :, None] >= 0, y[np.arange(len(y))[:, None], np.maximum(idx, 0)], 0.0)
                                  .astype(np.float32))
            lv = model.network(xv)
            if a.view_order == "offline":
                # From the stream's first step on, in the offline columns.
                l_str = l_str + bce(lv, in_order(yv, order)) / len(views)
            else:
                l_str = l_str + (w_sort * bce(lv, yv) + w_pil * pil_bce(lv, yv)) / len(views)
        loss = loss + l_str
    return loss, l_sort, l_pil, l_emb, l_dc, l_str, l_voice, voice_acc, streaming, x


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("run_dir")
    ap.add_argument("--corpus", required=True)
    ap.add_argument("--seed", type=int, default=49)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--steps", type=int, default=3000)
    ap.add_argument("--stop-at", type=int, default=0)
    ap.add_argument("--lr", type=float, default=1e-3)
    ap.add_argument("--warmup", type=int, default=100)
    ap.add_argument("--audio-per-step", type=float, default=96.0, help="seconds of audio in a batch")
    ap.add_argument("--pil", type=float, nargs=2, default=(0.8, 0.8),
                    help="share of the permutation-invariant loss beside the arrival-sorted one, at the start and at the end")
    # The two encoder losses are weighted so that their gradients stay below
    # the diarization loss's: with a gradient norm clipped to 1, a larger
    # share starves the transformer and the head (they learnt nothing).
    ap.add_argument("--emb", type=float, default=0.1, help="weight of the speaker-embedding loss")
    ap.add_argument("--cluster", type=float, default=0.5, help="weight of the frame clustering loss")
    ap.add_argument("--tau", type=float, default=0.3, help="temperature of the speaker-embedding loss")
    ap.add_argument("--pil-sum", action="store_true",
                    help="the arrival-sorted loss at full weight plus the permutation-invariant one at its weight")
    ap.add_argument("--easy-noise", type=float, default=0.3, help="share of noisy conversations in the easy start")
    ap.add_argument("--easy-late", action="store_true", help="late arrivals in the easy start too")
    ap.add_argument("--easy-until", type=int, default=1000, help="steps of one or two voices")
    ap.add_argument("--easy3-until", type=int, default=1500, help="steps of up to three voices")
    ap.add_argument("--late", type=float, default=0.2, help="share of conversations with a late arrival")
    ap.add_argument("--stream-from", type=float, default=0.6, help="share of the run before streaming steps")
    ap.add_argument("--stream-share", type=float, default=0.3, help="share of streaming steps after that")
    ap.add_argument("--view-order", choices=("free", "offline"), default="free",
                    help="the targets of the streaming chunk steps: in the order that fits each step best (free), or "
                         "in the order the whole conversation's offline pass takes (offline)")
    ap.add_argument("--early-views", choices=("", "all", "half"), default="",
                    help="streaming chunk steps drawn from the stream's first step on (all), or half of them before "
                         "the FIFO is full (half); by default only steps with a full FIFO")
    ap.add_argument("--prefix", type=float, default=0.0,
                    help="weight of the loss over each conversation's first seconds in its offline column order")
    ap.add_argument("--gaps", type=float, default=0.0,
                    help="share of the pauses between turns that last 3-12 s (a meeting track while the other talks)")
    ap.add_argument("--stream-views", type=int, default=3, help="chunk steps trained per streaming step")
    ap.add_argument("--same-variant", type=float, default=0.0,
                    help="share of conversations whose first two speakers have one voice variant")
    ap.add_argument("--same-accent", type=float, default=0.0,
                    help="share of the other conversations whose first two speakers have one accent and two variants")
    ap.add_argument("--voice", type=float, default=0.0,
                    help="weight of the voice variant, pitch and speed read from the encoder's frames")
    ap.add_argument("--twins", action="store_true", help="train on the corpus's twin speakers too")
    ap.add_argument("--speaker", type=float, default=0.0,
                    help="weight of the per-frame speaker loss on batches of single-speaker sentences")
    ap.add_argument("--speaker-every", type=int, default=1, help="a batch of the speaker loss every this many steps")
    ap.add_argument("--speaker-batch", type=int, nargs=2, default=(32, 4), metavar=("SPEAKERS", "SENTENCES"),
                    help="speakers in a batch of the speaker loss and sentences of each")
    ap.add_argument("--diar", type=float, default=1.0,
                    help="weight of the diarization losses; 0 trains the encoder alone on the speaker loss")
    ap.add_argument("--init", default="",
                    help="start from the network of this checkpoint or exported .gguf file (a fresh optimiser at step 0)")
    ap.add_argument("--freeze-encoder", action="store_true",
                    help="train only what follows the conformer (its projection, the transformer and the head)")
    ap.add_argument("--pairs", type=int, default=0, help="voice pairs evaluated beside the held-out conversations")
    ap.add_argument("--eval-every", type=int, default=300)
    ap.add_argument("--candidate", default="", help="export a file here at every evaluation that improves on the last")
    ap.add_argument("--export", default="")
    ap.add_argument("--reference", default="", help="folder for the engine test's reference clip and probabilities")
    ap.add_argument("--from-file", default="", help="with --reference: the probabilities of this exported file")
    a = ap.parse_args()
    torch.set_num_threads(a.threads)
    torch.manual_seed(a.seed)
    os.makedirs(a.run_dir, exist_ok=True)
    model = Sortformer(hparams(), dropout=0.05)
    if a.freeze_encoder:
        # The front end and the conformer keep the frames that tell voices
        # apart; only the layers that turn them into columns learn.
        for p in itertools.chain(model.pre.parameters(), model.enc.parameters()):
            p.requires_grad_(False)
    opt = torch.optim.AdamW(model.parameters(), lr=a.lr, weight_decay=0.01)
    ck = os.path.join(a.run_dir, "checkpoint.pt")
    if a.from_file and a.reference:
        load_file(model, a.from_file)
        write_reference(model, a.corpus, a.seed, a.reference)
        return
    if a.init and not os.path.exists(ck):
        # A checkpoint stays on the machine that trained it; an exported file
        # (the committed one) lets a fine-tune start anywhere.
        if a.init.endswith(".gguf"):
            load_file(model, a.init)
        else:
            model.load_state_dict(torch.load(a.init)["model"])
        print("network from", a.init, flush=True)
    step = load_checkpoint(ck, model, opt)
    if a.export:
        model.eval()
        round_to_file(model)
        export(model, a.export)
        print("wrote", a.export, "at step", step)
        if a.reference:
            write_reference(model, a.corpus, a.seed, a.reference)
        return
    held = heldout_set(a.corpus, a.seed)
    long = heldout_long(a.corpus, a.seed)
    pairs = voice_pairs(os.path.join(a.run_dir, "pairs%d.npz" % a.pairs), a.seed, a.pairs) if a.pairs else ()
    _init(a.corpus, a.twins, a.seed, voices=a.voice > 0)
    heads = opt_h = None
    if a.voice > 0:
        # The heads have their own file beside the checkpoint, so a
        # checkpoint without them (an earlier leg) still resumes.
        heads = VoiceHeads(model.hp["h"], int(VOICE_OF[:, 0].max()) + 1)
        opt_h = torch.optim.AdamW(heads.parameters(), lr=a.lr, weight_decay=0.01)
        if os.path.exists(ck + ".voice"):
            st = torch.load(ck + ".voice")
            heads.load_state_dict(st["heads"])
            opt_h.load_state_dict(st["opt"])
    shead = opt_s = None
    if a.speaker > 0:
        shead = SpeakerHead(model.hp["h"], len(SPEAKERS))
        opt_s = torch.optim.AdamW(shead.parameters(), lr=a.lr, weight_decay=0.0)
        if os.path.exists(ck + ".spk"):
            st = torch.load(ck + ".spk")
            shead.load_state_dict(st["head"])
            opt_s.load_state_dict(st["opt"])
    import multiprocessing as mp
    pool = mp.get_context("fork").Pool(2 if a.speaker > 0 and a.diar > 0 else 1)
    end = a.stop_at or a.steps

    def job(s):
        if a.diar > 0:
            d = pool.apply_async(batch_for, ((a.seed, s, a),))
        else:
            d = None
        if a.speaker > 0 and s % a.speaker_every == 0:
            return d, pool.apply_async(speaker_batch, ((a.seed, s) + tuple(a.speaker_batch),))
        return d, None
    pending = [job(s) for s in range(step, min(step + 2, end))]
    t0 = time.time()
    parts = np.zeros(9)
    best_score = 1e9
    while step < end:
        dj, sj = pending.pop(0)
        if step + 2 < end:
            pending.append(job(step + 2))
        lr = a.lr * min(1.0, (step + 1) / a.warmup) * 0.5 * (1 + math.cos(math.pi * min(1.0, step / a.steps)))
        for g in opt.param_groups:
            g["lr"] = lr
        if opt_s is not None:
            for g in opt_s.param_groups:
                g["lr"] = 10 * lr  # the logits' scale has far to go
        if opt_h is not None:
            for g in opt_h.param_groups:
                g["lr"] = 10 * lr  # fresh heads beside a trained network
        w_pil = a.pil[0] + (a.pil[1] - a.pil[0]) * min(1.0, step / a.steps)
        l_spk, spk_acc = torch.zeros(()), 0.0
        if sj is not None:
            xs_, lab_ = sj.get()
            with torch.no_grad():
                mel_s = model.mel(torch.from_numpy(xs_))
            _, zs = model.network(model.pre(mel_s), hidden=True)
            l_spk, spk_acc = speaker_loss(shead, zs, torch.from_numpy(lab_))
        if dj is None:
            loss = a.speaker * l_spk
            l_sort = l_pil = l_emb = l_dc = l_str = l_voice = torch.zeros(())
            voice_acc, streaming, x = 0.0, False, xs_
        else:
            loss, l_sort, l_pil, l_emb, l_dc, l_str, l_voice, voice_acc, streaming, x = diar_step(
                model, dj.get(), a, w_pil, heads, step)
            loss = a.diar * loss + a.speaker * l_spk
        opt.zero_grad()
        for o in (opt_h, opt_s):
            if o is not None:
                o.zero_grad()
        loss.backward()
        torch.nn.utils.clip_grad_norm_(model.parameters(), 1.0)
        opt.step()
        for o in (opt_h, opt_s):
            if o is not None:
                o.step()
        step += 1
        parts += [l_sort.item(), l_pil.item(), l_emb.item(), l_dc.item(), l_str.item(), l_voice.item(), voice_acc,
                  l_spk.item(), spk_acc]
        if step % 10 == 0:
            print("step %d loss %.4f (sorted %.4f pil %.4f emb %.3f cluster %.3f stream %.4f voice %.3f, variant named "
                  "%.2f, speaker %.3f, named %.2f) lr %.2e batch %dx%.1fs %.1fs/step" %
                  ((step, loss.item()) + tuple(parts / 10) + (lr, x.shape[0], x.shape[1] / 16000, (time.time() - t0) / 10)),
                  flush=True)
            parts[:] = 0
            t0 = time.time()
        if step % 50 == 0 or step == end:
            if heads is not None:
                torch.save({"heads": heads.state_dict(), "opt": opt_h.state_dict()}, ck + ".voice.tmp")
                os.replace(ck + ".voice.tmp", ck + ".voice")
            if shead is not None:
                torch.save({"head": shead.state_dict(), "opt": opt_s.state_dict()}, ck + ".spk.tmp")
                os.replace(ck + ".spk.tmp", ck + ".spk")
            save_checkpoint(ck, model, opt, step)
            if step % a.eval_every == 0 or step == end:
                te = time.time()
                if a.diar == 0:
                    # The head is untrained: only what the encoder's frames hold.
                    model.eval()
                    fig = gaps(model, pairs) if pairs else {}
                    model.train()
                    print("step %d pairs %s (%.0f s)" % (step, " ".join("%s %.3f" % kv for kv in fig.items()),
                                                         time.time() - te), flush=True)
                    t0 = time.time()
                    continue
                fig = evaluate(model, held, long, pairs)
                print("step %d held-out %s (%.0f s)" % (step, " ".join("%s %.3f" % kv for kv in fig.items()),
                                                         time.time() - te), flush=True)
                keys = ("der2", "der3", "der4", "long_stream") + (("pairs", "meeting_str", "mic_str") if pairs else ())
                score = np.mean([fig.get(k, 1.0) for k in keys])
                if a.candidate and score < best_score:
                    best_score = score
                    export_candidate(model, a.candidate, step, fig, os.path.join(os.path.dirname(a.candidate),
                                                                                  "CANDIDATES.txt"))
            t0 = time.time()
    pool.terminate()


if __name__ == "__main__":
    main()

"""Speakers and conversations of the diarizer's synthetic corpus.

A speaker is an espeak-ng voice: accent, voice variant, speed and pitch.
Every speaker's sentences are rendered once (`render`, seeded, one file per
speaker); mixtures are drawn from them on the fly (`mixture`): 1-4 speakers
taking turns with pauses or overlaps of 0-20 % of a turn, each at its own
level, some turns reverberant, noise over the whole, and per 80 ms frame the
targets sorted by first arrival (the first to speak is column 0).

    sortformer_corpus.py render OUT_DIR [--jobs N] [--seed S]

    sortformer_corpus.py render OUT_DIR --twins N

also renders N "twins": training speakers of the voice variant of train000,
train001, ... in another accent and at another pitch and speed, for
conversations whose speakers differ in those alone (`mixture`'s `same_p`).

Held-out speakers use voice variants that training never hears and the
held-out sentences."""
import argparse
import os
import sys
from multiprocessing import Pool

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import SR, rng_for  # noqa: E402
from texts import HELDOUT_VARIANTS, TRAIN_VARIANTS  # noqa: E402
import words  # noqa: E402

ACCENTS = ["en-us", "en-gb", "en-gb-x-rp", "en-029", "en-gb-scotland"]
N_TRAIN_SPEAKERS = 200
SENTENCES_PER_SPEAKER = 24
FRAME = 1280  # samples per output frame (80 ms)


def train_speaker(seed, i):
    rng = rng_for(seed, "spk-voice", i)
    variant = TRAIN_VARIANTS[rng.integers(len(TRAIN_VARIANTS))]
    return dict(name="train%03d" % i, voice=ACCENTS[rng.integers(len(ACCENTS))] + "+" + variant, variant=variant,
                speed=float(rng.uniform(120, 230)), pitch=float(rng.uniform(15, 85)))


def twin_speaker(seed, i):
    """A speaker of train%03d's voice variant in another accent, at a pitch
    at least 20 away and another speed."""
    base = train_speaker(seed, i)
    rng = rng_for(seed, "spk-twin", i)
    accent = [a for a in ACCENTS if not base["voice"].startswith(a + "+")][rng.integers(len(ACCENTS) - 1)]
    pitch = base["pitch"]
    while abs(pitch - base["pitch"]) < 20:
        pitch = float(rng.uniform(15, 85))
    return dict(name="twin%03d" % i, voice=accent + "+" + base["variant"], variant=base["variant"],
                speed=float(rng.uniform(120, 230)), pitch=pitch)


def heldout_speakers():
    out = []
    for i, v in enumerate(HELDOUT_VARIANTS):
        for j in range(3):
            out.append(dict(name="held%s%d" % (v, j), voice=ACCENTS[(i + j) % len(ACCENTS)] + "+" + v, variant=v,
                            speed=140.0 + 25 * j, pitch=30.0 + 20 * j))
    return out


def _render(args):
    spk, texts, out = args
    from word_clips import render_batch
    pieces = render_batch(texts, (spk["voice"], spk["speed"], spk["pitch"]))
    lens = np.array([len(p) for p in pieces], dtype=np.int64)
    np.savez(out + ".tmp.npz", audio=np.concatenate(pieces).astype(np.float32), lens=lens,
             voice=spk["voice"], variant=spk["variant"])
    os.replace(out + ".tmp.npz", out + ".npz")
    return spk["name"]


def render(out_dir, seed=49, jobs=4, twins=0):
    os.makedirs(out_dir, exist_ok=True)
    work = []
    for i in range(min(twins, N_TRAIN_SPEAKERS)):
        rng = rng_for(seed, "spk-twin-texts", i)
        texts = [" ".join(words.sentence(rng)) for _ in range(SENTENCES_PER_SPEAKER)]
        work.append((twin_speaker(seed, i), texts, os.path.join(out_dir, "twin%03d" % i)))
    for i in range(N_TRAIN_SPEAKERS):
        spk = train_speaker(seed, i)
        rng = rng_for(seed, "spk-texts", i)
        texts = [" ".join(words.sentence(rng)) for _ in range(SENTENCES_PER_SPEAKER)]
        work.append((spk, texts, os.path.join(out_dir, spk["name"])))
    for spk in heldout_speakers():
        work.append((spk, list(words.HELDOUT_SENTENCES), os.path.join(out_dir, spk["name"])))
    work = [w for w in work if not os.path.exists(w[2] + ".npz")]
    with Pool(jobs) as p:
        for n in p.imap_unordered(_render, work):
            pass
    print("rendered", len(work), "speakers into", out_dir, flush=True)


class Speaker:
    def __init__(self, path):
        z = np.load(path)
        self.name = os.path.basename(path)[:-4]
        self.variant = str(z["variant"])
        self.voice = str(z["voice"])
        self.accent = self.voice.split("+")[0]
        off = np.concatenate([[0], np.cumsum(z["lens"])])
        a = z["audio"]
        self.pieces = [a[off[k]:off[k + 1]] for k in range(len(z["lens"]))]


def load_speakers(corpus_dir, heldout=False, twins=False):
    """The training speakers (with the twins when `twins`) or the held-out ones."""
    kinds = ("held",) if heldout else ("train", "twin") if twins else ("train",)
    names = sorted(f for f in os.listdir(corpus_dir) if f.endswith(".npz") and f.startswith(kinds))
    return [Speaker(os.path.join(corpus_dir, f)) for f in names]


def n_frames(n_samples):
    n = n_samples // 160 + 1
    for _ in range(3):
        n = (n + 1) // 2
    return n


def frame_targets(spans, n_samples, n_spk=4):
    """spans: (column, start, end) in samples -> [frames, n_spk] targets; a
    frame is active for a speaker when at least half of it is that speaker's speech."""
    T = n_frames(n_samples)
    act = np.zeros((n_spk, T * FRAME + FRAME), dtype=np.int8)
    for c, s, e in spans:
        act[c, max(0, s):max(0, min(e, n_samples))] = 1
    cov = act[:, :T * FRAME].reshape(n_spk, T, FRAME).sum(2)
    return (cov >= FRAME // 2).astype(np.float32).T


def mixture(rng, speakers, seconds, n_spk=None, max_spk=4, overlap_p=0.3, noise_p=0.7, level=(0.05, 1.0),
            late_p=0.0, spk_p=(0.15, 0.4, 0.3, 0.15), names=None, same_p=0.0, accent_p=0.0, gap_p=0.0):
    """One conversation of exactly `seconds` seconds. Returns the samples, the
    targets [frames, 4] in order of first arrival, and the turns
    (column, start, end in samples). With probability `late_p` the last
    speaker to arrive first speaks only after 30-70 % of the conversation.
    `names`, when a list, receives the speakers' names in column order.
    With probability `same_p` the second speaker has the first one's voice
    variant (when the speakers hold another of it) and differs in accent,
    pitch or speed alone; otherwise, with probability `accent_p`, the second
    speaker has the first one's accent and another variant, so the two
    differ in timbre, pitch and speed but not in how they pronounce.
    With probability `gap_p` a pause between turns lasts 3-12 s, as one track
    of a meeting falls quiet while the other side talks."""
    if n_spk is None:
        w = np.array(spk_p[:max_spk], dtype=np.float64)
        n_spk = int(rng.choice([1, 2, 3, 4][:max_spk], p=w / w.sum()))
    # Speakers of one conversation have different voice variants, but for
    # the pair of one variant that `same_p` asks for.
    order = rng.permutation(len(speakers))
    chosen, seen = [], set()
    if same_p > 0 and n_spk >= 2 and rng.random() < same_p:
        first = speakers[order[0]]
        mates = [k for k in order[1:] if speakers[k].variant == first.variant]
        if mates:
            chosen = [first, speakers[mates[0]]]
            seen.add(first.variant)
            order = [k for k in order if k != order[0] and k != mates[0]]
    elif accent_p > 0 and n_spk >= 2 and rng.random() < accent_p:
        first = speakers[order[0]]
        mates = [k for k in order[1:] if speakers[k].accent == first.accent and speakers[k].variant != first.variant]
        if mates:
            chosen = [first, speakers[mates[0]]]
            seen.update((first.variant, speakers[mates[0]].variant))
            order = [k for k in order if k != order[0] and k != mates[0]]
    for k in order:
        if speakers[k].variant not in seen:
            chosen.append(speakers[k])
            seen.add(speakers[k].variant)
        if len(chosen) >= n_spk:
            break
    chosen = chosen[:n_spk]
    n_spk = len(chosen)
    N = int(seconds * SR)
    gains = rng.uniform(0.3, 1.0, size=n_spk)
    x = np.zeros(N + SR, dtype=np.float32)
    turns = []  # (speaker, start, end)
    t = int(rng.uniform(0.0, 1.5) * SR)
    late_at = int(rng.uniform(0.3, 0.7) * N) if n_spk >= 2 and rng.random() < late_p else 0
    last, spoken = -1, []
    while t < N:
        fresh = [s for s in range(n_spk) if s not in spoken]
        if late_at and t < late_at and fresh == [n_spk - 1] and spoken:
            fresh = []
        if late_at and t >= late_at and fresh == [n_spk - 1]:
            s = fresh[0]
        elif fresh and (not spoken or rng.random() < 0.5):
            s = fresh[0]
        else:
            others = [s for s in spoken if s != last] or spoken
            s = others[rng.integers(len(others))]
        if s not in spoken:
            spoken.append(s)
        spk = chosen[s]
        parts = []
        for k in range(int(rng.integers(1, 4))):
            if k:
                parts.append(np.zeros(int(rng.uniform(0.1, 0.5) * SR), np.float32))
            parts.append(spk.pieces[rng.integers(len(spk.pieces))])
        bounds, pos = [], 0
        for p in parts:
            if p.any():
                bounds.append((pos, pos + len(p)))
            pos += len(p)
        u = np.concatenate(parts) * np.float32(gains[s] * rng.uniform(0.7, 1.0))
        if rng.random() < 0.25:
            u = words.reverb(u, rng)
        if turns and last != s and rng.random() < overlap_p:
            start = max(0, t - int(rng.uniform(0.0, 0.2) * len(u)))
        elif turns:
            pause = rng.uniform(0.1, 1.5)
            if gap_p > 0 and rng.random() < gap_p:
                pause = rng.uniform(3.0, 12.0)
            start = t + int(pause * SR)
        else:
            start = t
        if start >= N:
            break
        end = min(start + len(u), N + SR)
        x[start:end] += u[:end - start]
        for a, b in bounds:
            if start + a < N:
                turns.append((s, start + a, min(start + b, N)))
        t = max(t, start + len(u))
        last = s
    x = x[:N]
    # Columns in order of first arrival.
    first = {}
    for s, a, b in turns:
        first[s] = min(first.get(s, a), a)
    col = {s: c for c, s in enumerate(sorted(first, key=lambda s: first[s]))}
    turns = [(col[s], a, b) for s, a, b in turns]
    if names is not None:
        names.extend(chosen[s].name for s in sorted(first, key=lambda s: first[s]))
    x = words.noise(x, rng, 5.0, 40.0, noise_p)
    peak = float(np.abs(x).max()) + 1e-6
    x = x / peak * np.float32(np.exp(rng.uniform(np.log(level[0]), np.log(level[1]))))
    return x.astype(np.float32), frame_targets(turns, N), turns


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("cmd", choices=["render"])
    ap.add_argument("out")
    ap.add_argument("--seed", type=int, default=49)
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--twins", type=int, default=0, help="speakers of a training speaker's variant in other accents")
    a = ap.parse_args()
    render(a.out, a.seed, a.jobs, a.twins)


if __name__ == "__main__":
    main()

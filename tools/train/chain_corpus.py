"""Seeded sentence corpus of the audio chain's networks (end-of-turn
classifier, noise suppressor, echo canceller), rendered by espeak-ng in the
recognisers' closed vocabulary.

Every item is one voice and one sentence of the grammar of words.py: the
whole sentence ("complete"), and for the end-of-turn classifier either the
same rendering cut part-way ("cut") or its first words said as a clause that
goes on ("pause": the words end in a comma, so espeak-ng gives them the
rising, unfinished tune), plus an earlier sentence in the same voice on most
items (the history the detector hears before the turn). Held out: the
sentences of HELDOUT_SENTENCES in held-out voice variants.

    /usr/bin/python3 chain_corpus.py OUT_DIR [--seed 49] [--items 3000] [--jobs 3]
"""
import argparse
import os
from multiprocessing import Pool

import numpy as np

from common import rng_for
from parakeet_corpus import HELDOUT_BASES, TRAIN_BASES, voice_of
from texts import HELDOUT_VARIANTS, TRAIN_VARIANTS
from words import HELDOUT_SENTENCES, render_sentence, sentence

KINDS = ("complete", "cut", "pause")
HELDOUT_VOICES = HELDOUT_VARIANTS[:4]


def cut(x, rng):
    """The rendering cut at 25-80 % of its length, half of the time at the
    quietest 10 ms around that point (a word boundary), with a 5 ms fade."""
    at = int(len(x) * rng.uniform(0.25, 0.8))
    if rng.random() < 0.5:
        lo, hi = max(0, at - 3200), min(len(x) - 160, at + 3200)
        if hi > lo:
            e = [float(np.sum(x[i:i + 160] ** 2)) for i in range(lo, hi, 80)]
            at = lo + 80 * int(np.argmin(e))
    y = x[:max(at, 1600)].copy()
    n = min(80, len(y))
    y[-n:] *= np.linspace(1.0, 0.0, n, dtype=np.float32)
    return y


def render(words, voice, kind, rng, context):
    name, speed, pitch = voice
    whole = render_sentence(" ".join(words) + ".", name, speed, pitch)
    if kind == "complete":
        turn = whole
    elif kind == "cut":
        turn = cut(whole, rng)
    else:
        k = int(rng.integers(2, max(3, len(words) - 1)))
        turn = render_sentence(" ".join(words[:k]) + ",", name, speed, pitch)
    ctx = render_sentence(" ".join(context) + ".", name, speed, pitch) if context else np.zeros(0, np.float32)
    return whole, turn, ctx


def train_item(args):
    seed, i = args
    rng = rng_for(seed, "chain-train", i)
    voice = voice_of(rng, TRAIN_BASES, TRAIN_VARIANTS)
    words = sentence(rng, 4, 10)
    kind = KINDS[0] if rng.random() < 0.5 else KINDS[1 + int(rng.integers(2))]
    context = sentence(rng, 3, 10) if rng.random() < 0.6 else None
    return ("%s %d %d" % voice, kind) + render(words, voice, kind, rng, context)


def heldout_item(args):
    seed, s, v, kind = args
    rng = rng_for(seed, "chain-heldout", s, v, kind)
    voice = (HELDOUT_BASES[s % 2] + "+" + HELDOUT_VOICES[v], int(rng.integers(130, 211)), int(rng.integers(30, 71)))
    context = HELDOUT_SENTENCES[(s + 5) % len(HELDOUT_SENTENCES)].split() if rng.random() < 0.6 else None
    return ("%s %d %d" % voice, kind) + render(HELDOUT_SENTENCES[s].split(), voice, kind, rng, context)


def save(path, items):
    arrays = {}
    for i, (_, _, whole, turn, ctx) in enumerate(items):
        arrays["w%d" % i] = whole.astype(np.float16)
        arrays["t%d" % i] = turn.astype(np.float16)
        arrays["c%d" % i] = ctx.astype(np.float16)
    np.savez(path, voices=np.array([v for v, *_ in items]), kinds=np.array([k for _, k, *_ in items]), **arrays)


def load(path):
    """(voices, kinds, wholes, turns, contexts) of a saved part."""
    z = np.load(path)
    n = len(z["kinds"])
    get = lambda p: [z["%s%d" % (p, i)].astype(np.float32) for i in range(n)]  # noqa: E731
    return list(z["voices"]), list(z["kinds"]), get("w"), get("t"), get("c")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--seed", type=int, default=49)
    ap.add_argument("--items", type=int, default=3000)
    ap.add_argument("--jobs", type=int, default=3)
    a = ap.parse_args()
    os.makedirs(a.out, exist_ok=True)
    with Pool(a.jobs) as pool:
        held = [(a.seed, s, v, k) for s in range(len(HELDOUT_SENTENCES)) for v in range(len(HELDOUT_VOICES)) for k in KINDS]
        save(os.path.join(a.out, "heldout.npz"), pool.map(heldout_item, held, chunksize=4))
        save(os.path.join(a.out, "train.npz"), pool.map(train_item, [(a.seed, i) for i in range(a.items)], chunksize=16))
    print("corpus written to", a.out)


if __name__ == "__main__":
    main()

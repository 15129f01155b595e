"""Seeded corpus of the Parakeet-TDT recogniser: word banks (every vocabulary
word in one voice, for clips joined from single words with known spans),
whole sentences of the grammar in training voices, and held-out whole
sentences in held-out voices.

    /usr/bin/python3 parakeet_corpus.py OUT_DIR [--seed 49] [--banks 140] [--sentences 2400] [--jobs 4]
"""
import argparse
import os
from multiprocessing import Pool

import numpy as np

from common import rng_for
from texts import HELDOUT_VARIANTS, TRAIN_VARIANTS
from words import HELDOUT_SENTENCES, VOCAB, render_bank, render_sentence, sentence

TRAIN_BASES = ["en-us", "en-us", "en-us", "en-gb", "en-gb", "en-gb-x-rp", "en-029", "en-gb-scotland"]
HELDOUT_BASES = ["en-us", "en-gb"]


def voice_of(rng, bases, variants):
    base = bases[rng.integers(len(bases))]
    v = variants[rng.integers(len(variants))] if rng.random() < 0.9 else ""
    return base + ("+" + v if v else ""), int(rng.integers(120, 231)), int(rng.integers(20, 81))


def bank_item(args):
    seed, kind, i = args
    rng = rng_for(seed, "pkt-bank", kind, i)
    if kind == "train":
        voice = voice_of(rng, TRAIN_BASES, TRAIN_VARIANTS)
    else:
        voice = (HELDOUT_BASES[i % 2] + "+" + HELDOUT_VARIANTS[(i // 2) % len(HELDOUT_VARIANTS)],
                 int(rng.integers(130, 211)), int(rng.integers(30, 71)))
    bank = render_bank(*voice)
    return voice, bank


def sentence_item(args):
    seed, i = args
    rng = rng_for(seed, "pkt-sentence", i)
    words = sentence(rng)
    voice = voice_of(rng, TRAIN_BASES, TRAIN_VARIANTS)
    return " ".join(words), voice, render_sentence(" ".join(words), *voice)


def heldout_item(args):
    seed, i = args
    rng = rng_for(seed, "pkt-heldout", i)
    text = HELDOUT_SENTENCES[i % len(HELDOUT_SENTENCES)]
    variant = HELDOUT_VARIANTS[i % len(HELDOUT_VARIANTS)]
    voice = (HELDOUT_BASES[(i // len(HELDOUT_SENTENCES)) % 2] + "+" + variant, int(rng.integers(140, 191)),
             int(rng.integers(35, 66)))
    return text, voice, render_sentence(text, *voice)


def save_banks(path, items):
    arrays, meta = {}, []
    for j, (voice, bank) in enumerate(items):
        if len(bank) != len(VOCAB):
            continue
        meta.append("%s %d %d" % voice)
        for k, w in enumerate(VOCAB):
            arrays["b%d_%d" % (len(meta) - 1, k)] = bank[w].astype(np.float16)
    np.savez(path, voices=np.array(meta), **arrays)


def load_banks(path):
    z = np.load(path)
    voices = list(z["voices"])
    return voices, [{w: z["b%d_%d" % (j, k)].astype(np.float32) for k, w in enumerate(VOCAB)}
                    for j in range(len(voices))]


def save_clips(path, items):
    texts = np.array([t for t, _, _ in items])
    voices = np.array(["%s %d %d" % v for _, v, _ in items])
    np.savez(path, texts=texts, voices=voices, **{"a%d" % i: a.astype(np.float16) for i, (_, _, a) in enumerate(items)})


def load_clips(path):
    z = np.load(path)
    texts = list(z["texts"])
    return texts, list(z["voices"]), [z["a%d" % i].astype(np.float32) for i in range(len(texts))]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--seed", type=int, default=49)
    ap.add_argument("--banks", type=int, default=140)
    ap.add_argument("--heldout-banks", type=int, default=14)
    ap.add_argument("--sentences", type=int, default=2400)
    ap.add_argument("--heldout", type=int, default=32)
    ap.add_argument("--jobs", type=int, default=4)
    a = ap.parse_args()
    os.makedirs(a.out, exist_ok=True)
    with Pool(a.jobs) as pool:
        save_banks(os.path.join(a.out, "banks_train.npz"),
                   pool.map(bank_item, [(a.seed, "train", i) for i in range(a.banks)], chunksize=2))
        save_banks(os.path.join(a.out, "banks_heldout.npz"),
                   pool.map(bank_item, [(a.seed, "heldout", i) for i in range(a.heldout_banks)], chunksize=1))
        save_clips(os.path.join(a.out, "heldout.npz"),
                   pool.map(heldout_item, [(a.seed, i) for i in range(a.heldout)], chunksize=4))
        save_clips(os.path.join(a.out, "sentences.npz"),
                   pool.map(sentence_item, [(a.seed, i) for i in range(a.sentences)], chunksize=16))
    print("corpus written to", a.out)


if __name__ == "__main__":
    main()

"""Seeded language-identification corpus: random word runs of each language
(training) and whole held-out sentences in held-out voices (test), rendered
by espeak-ng.

    /usr/bin/python3 lid_corpus.py OUT_DIR [--seed 49] [--per-lang 450] [--jobs 4]
"""
import argparse
import os
from multiprocessing import Pool

import numpy as np

from common import add_noise, espeak, rng_for
from texts import ESPEAK_ALT, ESPEAK_VOICE, HELDOUT_VARIANTS, LID_HELDOUT, LID_LANGS, LID_TRAIN, TRAIN_VARIANTS

MAX_SAMPLES = 80000


def voice_name(lang, variant, rng, alt_ok=True):
    base = ESPEAK_VOICE[lang]
    if alt_ok and lang in ESPEAK_ALT and rng.random() < 0.35:
        base = ESPEAK_ALT[lang]
    return base + ("+" + variant if variant else "")


def train_item(args):
    seed, lang, i = args
    rng = rng_for(seed, "lid-train", lang, i)
    words = " ".join(LID_TRAIN[lang]).replace(",", "").split()
    if rng.random() < 0.3:
        text = LID_TRAIN[lang][rng.integers(len(LID_TRAIN[lang]))]
    else:
        n = int(rng.integers(3, 15))
        text = " ".join(words[j] for j in rng.integers(0, len(words), n))
    variant = ([""] + TRAIN_VARIANTS)[rng.integers(len(TRAIN_VARIANTS) + 1)]
    x = espeak(text, voice_name(lang, variant, rng), rng.uniform(120, 220), rng.uniform(20, 80), rng)
    x = add_noise(x, rng)
    if len(x) > MAX_SAMPLES:
        start = int(rng.integers(0, len(x) - MAX_SAMPLES + 1))
        x = x[start:start + MAX_SAMPLES]
    return lang, x


def heldout_item(args):
    seed, lang, s, variant = args
    rng = rng_for(seed, "lid-heldout", lang, s, variant)
    x = espeak(LID_HELDOUT[lang][s], ESPEAK_VOICE[lang] + ("+" + variant if variant else ""), rng.uniform(140, 190),
               rng.uniform(35, 65), rng, reverb=False)
    return lang, add_noise(x, rng, 20.0, 40.0, p=0.5)[:MAX_SAMPLES]


def save(path, items):
    langs = [l for l, _ in items]
    lens = np.array([len(x) for _, x in items], dtype=np.int64)
    audio = np.concatenate([np.clip(x * 32767, -32768, 32767).astype(np.int16) for _, x in items])
    np.savez(path, audio=audio, lens=lens, langs=np.array(langs))


def load(path):
    z = np.load(path)
    audio, lens = z["audio"], z["lens"]
    offs = np.concatenate([[0], np.cumsum(lens)])
    clips = [audio[offs[i]:offs[i + 1]].astype(np.float32) / 32768.0 for i in range(len(lens))]
    return clips, [str(l) for l in z["langs"]]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--seed", type=int, default=49)
    ap.add_argument("--per-lang", type=int, default=450)
    ap.add_argument("--jobs", type=int, default=4)
    a = ap.parse_args()
    os.makedirs(a.out, exist_ok=True)
    with Pool(a.jobs) as pool:
        held = pool.map(heldout_item, [(a.seed, l, s, v) for l in LID_LANGS for s in range(len(LID_HELDOUT[l]))
                                       for v in HELDOUT_VARIANTS])
        save(os.path.join(a.out, "heldout.npz"), held)
        train = pool.map(train_item, [(a.seed, l, i) for i in range(a.per_lang) for l in LID_LANGS], chunksize=16)
        save(os.path.join(a.out, "train.npz"), train)
    print("train clips", len(train), "hours %.2f" % (sum(len(x) for _, x in train) / 16000 / 3600),
          "heldout clips", len(held))


if __name__ == "__main__":
    main()

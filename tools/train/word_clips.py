"""Speech corpus of the recognisers, shared by their training scripts: the
closed English vocabulary of texts.py rendered word by word (a word bank, so
clips joined from it have known word boundaries) and as whole sentences, in
many espeak-ng voices, plus the gating the shipped road applies before the
recogniser (only 64 ms blocks with voice pass).

    /usr/bin/python3 word_clips.py OUT_DIR [--seed 49] [--voices 48] [--sentences 6000] [--jobs 4]

writes OUT_DIR/bank.npz (every word in every training voice), sentences.npz
(natural renderings of random word runs) and heldout.npz (ASR_HELDOUT in
four held-out voices).
"""
import argparse
import os
import subprocess
from multiprocessing import Pool

import numpy as np

from common import SR, add_noise, espeak, rng_for, trim
from texts import ASR_FUNCTION_WORDS, ASR_HELDOUT, ASR_WORDS, HELDOUT_VARIANTS, TRAIN_VARIANTS

BLOCK = 1024  # samples per processed frame of the shipped road (64 ms)


def train_voice(seed, v):
    """Training voice v: accent, variant, speed (words/min) and pitch."""
    rng = rng_for(seed, "asr-voice", v)
    base = "en-gb" if rng.random() < 0.3 else "en-us"
    variant = ([""] + TRAIN_VARIANTS)[rng.integers(len(TRAIN_VARIANTS) + 1)]
    return base + ("+" + variant if variant else ""), float(rng.uniform(130, 210)), float(rng.uniform(25, 75))


def heldout_voice(i):
    variant = HELDOUT_VARIANTS[i % len(HELDOUT_VARIANTS)]
    return ("en-gb" if i % 3 == 2 else "en-us") + "+" + variant, 150.0 + 10 * (i % 4), 40.0 + 5 * (i % 5)


def random_words(rng, n):
    """n words: a third from the frequent short words, the rest uniform."""
    out = []
    for _ in range(n):
        pool = ASR_FUNCTION_WORDS if rng.random() < 0.33 else ASR_WORDS
        out.append(pool[rng.integers(len(pool))])
    return out


def render_batch(texts, voice, rng=None):
    """Renders several texts in one espeak-ng call (SSML, a 900 ms break after
    each) and cuts the result at the breaks; falls back to one call per text
    when the cut does not find as many pieces. Float32 pieces, each with
    10 ms of its surrounding silence."""
    name, speed, pitch = voice
    ssml = "<speak>" + "".join('%s<break time="900ms"/>' % t for t in texts) + "</speak>"
    say = subprocess.run(["espeak-ng", "-m", "-v", name, "-s", str(int(speed)), "-p", str(int(pitch)), "--stdout", ssml],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True)
    conv = subprocess.run(["sox", "-q", "-t", "wav", "-", "-t", "raw", "-r", str(SR), "-e", "float", "-b", "32", "-c",
                           "1", "-", "vol", "0.8"], input=say.stdout, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                          check=True)
    x = np.frombuffer(conv.stdout, dtype=np.float32).copy()
    idx = np.nonzero(np.abs(x) > 2e-3)[0]
    if len(idx):
        cut = np.nonzero(np.diff(idx) > SR // 2)[0]
        starts = np.concatenate([[idx[0]], idx[cut + 1]])
        ends = np.concatenate([idx[cut], [idx[-1]]])
        if len(starts) == len(texts):
            return [x[max(0, s - 160):e + 161] for s, e in zip(starts, ends)]
    rng = rng if rng is not None else np.random.default_rng(0)
    return [trim(espeak(t, name, speed, pitch, rng, reverb=False), thr=2e-3, keep=160) for t in texts]


def _bank_item(args):
    seed, v = args
    return render_batch(ASR_WORDS, train_voice(seed, v))


def _sentence_item(args):
    """A batch of 25 sentences of random words in one voice."""
    seed, b, nvoices = args
    rng = rng_for(seed, "asr-sentence", b)
    texts = [" ".join(random_words(rng, int(rng.integers(1, 11)))) for _ in range(25)]
    clips = render_batch(texts, train_voice(seed, int(rng.integers(nvoices))), rng)
    return [(t, add_noise(x * np.float32(rng.uniform(0.3, 1.2)), rng, 15.0, 40.0, p=0.5)) for t, x in zip(texts, clips)]


def _heldout_item(args):
    seed, i = args
    rng = rng_for(seed, "asr-heldout", i)
    clips = render_batch(ASR_HELDOUT, heldout_voice(i), rng)
    return [(t, add_noise(x, rng, 25.0, 40.0, p=0.5)) for t, x in zip(ASR_HELDOUT, clips)]


def save_texts(path, items):
    """(text, float32 samples) pairs as int16 audio, lengths and texts."""
    lens = np.array([len(x) for _, x in items], dtype=np.int64)
    audio = np.concatenate([np.clip(x * 32767, -32768, 32767).astype(np.int16) for _, x in items])
    np.savez(path, audio=audio, lens=lens, texts=np.array([t for t, _ in items]))


def load_texts(path):
    z = np.load(path)
    audio, lens = z["audio"], z["lens"]
    offs = np.concatenate([[0], np.cumsum(lens)])
    return ([audio[offs[i]:offs[i + 1]].astype(np.float32) / 32768.0 for i in range(len(lens))],
            [str(t) for t in z["texts"]])


class WordBank:
    """Every vocabulary word in every training voice: bank[v][w] is float32."""

    def __init__(self, path):
        z = np.load(path)
        self.nvoices, self.nwords = z["lens"].shape
        offs = np.concatenate([[0], np.cumsum(z["lens"].reshape(-1))])
        flat = z["audio"]
        self.clips = [[flat[offs[v * self.nwords + w]:offs[v * self.nwords + w + 1]].astype(np.float32) / 32768.0
                       for w in range(self.nwords)] for v in range(self.nvoices)]

    @staticmethod
    def save(path, rows):
        lens = np.array([[len(x) for x in r] for r in rows], dtype=np.int64)
        audio = np.concatenate([np.clip(x * 32767, -32768, 32767).astype(np.int16) for r in rows for x in r])
        np.savez(path, audio=audio, lens=lens)

    def clip(self, rng, words, max_gap=0.2, lead=0.2):
        """Joins the renderings of `words` (vocabulary indices) of one random
        voice with random gaps, level and noise. Returns the samples and a
        per-sample label: the word's position in `words`, or -1 for silence."""
        v = int(rng.integers(self.nvoices))
        parts, labels = [np.zeros(int(rng.uniform(0, lead) * SR), np.float32)], []
        labels.append(np.full(len(parts[0]), -1, np.int32))
        for k, w in enumerate(words):
            x = self.clips[v][w]
            parts.append(x)
            labels.append(np.full(len(x), k, np.int32))
            gap = np.zeros(int(rng.uniform(0, max_gap) * SR) if rng.random() < 0.8 else 0, np.float32)
            parts.append(gap)
            labels.append(np.full(len(gap), -1, np.int32))
        tail = np.zeros(int(rng.uniform(0, lead) * SR), np.float32)
        parts.append(tail)
        labels.append(np.full(len(tail), -1, np.int32))
        x = np.concatenate(parts) * np.float32(rng.uniform(0.25, 1.0))
        return add_noise(x, rng, 15.0, 40.0, p=0.5), np.concatenate(labels)


def gate(x, rng, labels=None, rel=0.05):
    """Keeps only the 64 ms blocks that sound, as the shipped road keeps only
    voiced frames: a block passes when its RMS reaches `rel` (jittered) of the
    loudest block's. Labels, when given, follow the samples."""
    n = len(x) // BLOCK
    if n == 0:
        return (x, labels) if labels is not None else x
    blocks = x[:n * BLOCK].reshape(n, BLOCK)
    rms = np.sqrt((blocks ** 2).mean(axis=1))
    keep = rms >= rms.max() * rel * rng.uniform(0.5, 2.0)
    if not keep.any():
        keep[:] = True
    y = blocks[keep].reshape(-1)
    if labels is None:
        return y
    return y, labels[:n * BLOCK].reshape(n, BLOCK)[keep].reshape(-1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--seed", type=int, default=49)
    ap.add_argument("--voices", type=int, default=48)
    ap.add_argument("--sentences", type=int, default=6000)
    ap.add_argument("--jobs", type=int, default=4)
    a = ap.parse_args()
    os.makedirs(a.out, exist_ok=True)
    held = set(ASR_HELDOUT)
    with Pool(a.jobs) as pool:
        if not os.path.exists(os.path.join(a.out, "heldout.npz")):
            items = [it for b in pool.map(_heldout_item, [(a.seed, i) for i in range(4)]) for it in b]
            save_texts(os.path.join(a.out, "heldout.npz"), items)
        if not os.path.exists(os.path.join(a.out, "bank.npz")):
            rows = pool.map(_bank_item, [(a.seed, v) for v in range(a.voices)])
            WordBank.save(os.path.join(a.out, "bank.npz"), rows)
        if not os.path.exists(os.path.join(a.out, "sentences.npz")):
            batches = pool.map(_sentence_item, [(a.seed, b, a.voices) for b in range(a.sentences // 25)])
            items = [it for b in batches for it in b if it[0] not in held]
            save_texts(os.path.join(a.out, "sentences.npz"), items)
    print("corpus ready in", a.out, flush=True)


if __name__ == "__main__":
    main()

"""Dictations as the shipped road hands them to a recogniser: espeak-ng
speech in every English accent it has, at 100-250 words a minute, up to
30 s (one sentence; several with pauses; several in one breath), with
silence around it as a dictation has, a level, sometimes reverberation and
noise, then through the dictation session's own chain (`dictation_road`:
the converter, voice activity, SNR and the trained noise suppressor).

    /usr/bin/python3 road_corpus.py OUT_DIR --road build/.../dictation_road [--seed 49] [--items 4000] [--jobs 4]

writes OUT_DIR/road.npz (training) and OUT_DIR/road_heldout.npz: per
dictation its text, voice, kind and the frames the session hands its route
(1024 samples each, int16) with their speech probabilities and whether the
suppressor was on. The one-shot route keeps the frames of probability 0.5
or more (`oneshot_view`); the streaming route segments all of them.

Held out: dictations of the held-out sentences (`ASR_HELDOUT`) in the
held-out voice variants, and in accent/variant pairs that training never
renders (`held_pair`).
"""
import argparse
import os
import struct
import subprocess
from multiprocessing import Pool

import numpy as np

from common import SR, add_noise, rng_for
from texts import ASR_HELDOUT, HELDOUT_VARIANTS, TRAIN_VARIANTS
from word_clips import random_words

ACCENTS = ["en-us", "en-gb", "en-gb-x-rp", "en-gb-scotland", "en-gb-x-gbclan", "en-gb-x-gbcwmd", "en-us-nyc", "en-029"]
KINDS = ["one", "pauses", "breath"]
FRAME = 1024
MAX_SECONDS = 30.0


def held_pair(seed, accent, variant):
    """About one accent/variant pair in twelve is never rendered for training."""
    return rng_for(seed, "road-held-pair", accent, variant).random() < 1.0 / 12


def train_voice(seed, rng):
    while True:
        accent = ACCENTS[rng.integers(len(ACCENTS))]
        variant = ([""] + TRAIN_VARIANTS)[rng.integers(len(TRAIN_VARIANTS) + 1)]
        if not variant or not held_pair(seed, accent, variant):
            return accent, variant


def ssml(sentences, pauses):
    body = sentences[0]
    for s, p in zip(sentences[1:], pauses):
        body += '<break time="%dms"/>%s' % (int(p * 1000), s)
    return "<speak>" + body + "</speak>"


def render(text, voice, speed, pitch, rng):
    say = subprocess.run(["espeak-ng", "-m", "-v", voice, "-s", str(int(speed)), "-p", str(int(pitch)), "--stdout", text],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True)
    effects = ["vol", "%.3f" % rng.uniform(0.15, 1.0)]
    if rng.random() < 0.2:
        effects += ["reverb", "%d" % rng.integers(10, 50), "50", "%d" % rng.integers(20, 70)]
    conv = subprocess.run(["sox", "-q", "-t", "wav", "-", "-t", "raw", "-r", str(SR), "-e", "float", "-b", "32", "-c", "1",
                           "-", "remix", "-"] + effects,
                          input=say.stdout, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True)
    x = np.frombuffer(conv.stdout, dtype=np.float32).copy()
    idx = np.nonzero(np.abs(x) > 1e-3)[0]
    if len(idx):
        x = x[max(0, idx[0] - 800): idx[-1] + 1600]
    lead = np.zeros(int(rng.uniform(0.3, 1.0) * SR), np.float32)
    tail = np.zeros(int(rng.uniform(0.5, 1.5) * SR), np.float32)
    return np.concatenate([lead, x, tail])


def dictation(rng, speed, sentences_of):
    """Text (plain words), its espeak-ng input and its kind."""
    kind = KINDS[rng.choice(3, p=[0.3, 0.35, 0.35])]
    wps = speed / 60.0
    if kind == "one":
        s = sentences_of(1, rng)
        return s[0], s[0], kind
    target = rng.uniform(4.0, 27.0)
    budget = int(target * wps * (0.7 if kind == "pauses" else 0.9))
    sents, n = [], 0
    while n < max(budget, 4):
        s = sentences_of(1, rng)[0]
        sents.append(s)
        n += len(s.split())
        if len(sents) > 1 and n > budget:
            break
    if len(sents) == 1:
        sents += sentences_of(1, rng)
    text = " ".join(sents)
    if kind == "breath":
        return text, text, kind
    return text, ssml(sents, rng.uniform(0.3, 2.5, size=len(sents) - 1)), kind


def train_sentences(n, rng):
    held = set(ASR_HELDOUT)
    out = []
    while len(out) < n:
        s = " ".join(random_words(rng, int(rng.integers(3, 13))))
        if s not in held:
            out.append(s)
    return out


def heldout_sentences(n, rng):
    return [ASR_HELDOUT[i] for i in rng.choice(len(ASR_HELDOUT), size=n, replace=False)]


def make_item(seed, i, split):
    """Raw samples and description of dictation i of a split."""
    rng = rng_for(seed, "road", split, i)
    for attempt in range(6):
        if split == "train":
            accent, variant = train_voice(seed, rng)
            sentences_of = train_sentences
        elif split == "variants":
            accent = ACCENTS[i % len(ACCENTS)]
            variant = HELDOUT_VARIANTS[(i // len(ACCENTS)) % len(HELDOUT_VARIANTS)]
            sentences_of = heldout_sentences
        else:  # held-out accent/variant pairs
            pairs = [(a, v) for a in ACCENTS for v in TRAIN_VARIANTS if held_pair(seed, a, v)]
            accent, variant = pairs[int(rng_for(seed, "road-pair", i).integers(len(pairs)))]
            sentences_of = heldout_sentences
        speed = rng.uniform(100, 250)
        voice = accent + ("+" + variant if variant else "")
        text, say, kind = dictation(rng, speed, sentences_of)
        x = render(say, voice, speed, rng.uniform(20, 80), rng)
        if len(x) <= MAX_SECONDS * SR + 2.5 * SR:
            break
    x = add_noise(x, rng, 5.0, 35.0, p=0.5)
    return {"text": text, "voice": voice, "speed": speed, "kind": kind, "x": x}


def through_road(road, items):
    """Every item's samples through one dictation_road process."""
    buf = bytearray()
    for it in items:
        x = np.clip(it["x"], -1.0, 1.0).astype(np.float32)
        buf += struct.pack("<II", len(x), SR) + x.tobytes()
    out = subprocess.run([road], input=bytes(buf), stdout=subprocess.PIPE, check=True).stdout
    at = 0
    for it in items:
        (n,) = struct.unpack_from("<I", out, at)
        at += 4
        fr = np.frombuffer(out, dtype=np.float32, count=n * (FRAME + 2), offset=at).reshape(n, FRAME + 2)
        at += n * (FRAME + 2) * 4
        it["vad"] = fr[:, 0].copy()
        it["ns"] = fr[:, 1] > 0.5
        it["frames"] = np.clip(fr[:, 2:] * 32767, -32768, 32767).astype(np.int16)
        del it["x"]
    return items


def _task(args):
    seed, split, lo, hi, road = args
    return through_road(road, [make_item(seed, i, split) for i in range(lo, hi)])


def save(path, items):
    np.savez(path, frames=np.concatenate([it["frames"] for it in items]),
             vad=np.concatenate([it["vad"] for it in items]).astype(np.float16),
             ns=np.concatenate([it["ns"] for it in items]),
             counts=np.array([len(it["vad"]) for it in items], np.int64),
             texts=np.array([it["text"] for it in items]), voices=np.array([it["voice"] for it in items]),
             kinds=np.array([it["kind"] for it in items]), speeds=np.array([it["speed"] for it in items], np.float32))


class Road:
    """A saved road corpus: dictation i's frames, probabilities and text."""

    def __init__(self, path):
        z = np.load(path)
        self.frames, self.vad, self.ns = z["frames"], z["vad"].astype(np.float32), z["ns"]
        self.offs = np.concatenate([[0], np.cumsum(z["counts"])])
        self.texts = [str(t) for t in z["texts"]]
        self.voices = [str(v) for v in z["voices"]]
        self.kinds = [str(k) for k in z["kinds"]]
        self.speeds = z["speeds"]

    def __len__(self):
        return len(self.texts)

    def oneshot_view(self, i):
        """The voiced frames, joined, as the one-shot route receives them."""
        a, b = self.offs[i], self.offs[i + 1]
        keep = self.vad[a:b] >= 0.5
        return self.frames[a:b][keep].reshape(-1).astype(np.float32) / 32768.0

    def stream_view(self, i):
        """The frames from the first voiced one to the last, pauses included,
        as the streaming route's segmenter hands a segment over."""
        a, b = self.offs[i], self.offs[i + 1]
        v = np.nonzero(self.vad[a:b] >= 0.5)[0]
        if len(v) == 0:
            return np.zeros(0, np.float32)
        return self.frames[a + v[0]:a + v[-1] + 1].reshape(-1).astype(np.float32) / 32768.0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--road", required=True, help="the dictation_road tool of the build")
    ap.add_argument("--seed", type=int, default=49)
    ap.add_argument("--items", type=int, default=4000)
    ap.add_argument("--heldout", type=int, default=48, help="dictations in held-out variants (and a third as many in held-out pairs)")
    ap.add_argument("--jobs", type=int, default=4)
    a = ap.parse_args()
    os.makedirs(a.out, exist_ok=True)
    per = 40
    with Pool(a.jobs) as pool:
        hp = os.path.join(a.out, "road_heldout.npz")
        if not os.path.exists(hp):
            tasks = [(a.seed, "variants", lo, min(lo + per, a.heldout), a.road) for lo in range(0, a.heldout, per)]
            npair = a.heldout // 3
            tasks += [(a.seed, "pairs", lo, min(lo + per, npair), a.road) for lo in range(0, npair, per)]
            save(hp, [it for b in pool.map(_task, tasks) for it in b])
        tp = os.path.join(a.out, "road.npz")
        if not os.path.exists(tp):
            tasks = [(a.seed, "train", lo, min(lo + per, a.items), a.road) for lo in range(0, a.items, per)]
            items = [it for b in pool.imap(_task, tasks) for it in b]
            save(tp, items)
            secs = sum(len(it["vad"]) for it in items) * FRAME / SR
            voiced = sum(int((it["vad"] >= 0.5).sum()) for it in items) * FRAME / SR
            print("%d dictations, %.2f h through the road (%.2f h voiced)" % (len(items), secs / 3600, voiced / 3600),
                  flush=True)
    print("road corpus ready in", a.out, flush=True)


if __name__ == "__main__":
    main()

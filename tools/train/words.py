"""The recognisers' closed English vocabulary, a small grammar that makes
3-10-word sentences of it, and clips built by joining single-word espeak-ng
renderings, so that the time span of every word in a clip is known.

A word bank holds every vocabulary word rendered in one voice (one espeak-ng
call for all words, split at the long pauses between them); a clip takes the
words of one bank and joins them with small gaps.
"""
import subprocess

import numpy as np

from common import SR

DET = "the a my your our their this that every some one two three four five six seven eight nine ten".split()
ADJ = ("big small new old good bad long short red blue green black white warm cold quick slow happy quiet early "
       "late little large bright dark clean fresh heavy empty full simple strong soft hard young busy free").split()
NOUN = ("man woman child friend teacher doctor family team office house room door window table chair car train bus "
        "road street city town country river water tree garden book letter paper report meeting project computer "
        "phone screen message picture music song movie game market shop bank school class lesson question answer "
        "idea plan problem story word name number money price time day night week month year morning evening hour "
        "minute food bread coffee tea apple dinner lunch breakfast dog cat bird fish horse ball box bag key map "
        "ticket station hotel hospital kitchen bed").split()
VERB_T = ("see saw find found make made take took give gave send sent read write wrote bring brought buy bought "
          "open closed call called need want like love help keep leave left get got show showed tell told ask asked "
          "watch watched start started finish finished move moved carry carried clean cleaned build built fix "
          "fixed").split()
VERB_I = "run ran walk walked sleep slept wait waited work worked stay stayed arrive arrived smile laughed talk talked " \
         "sing sang play played rest".split()
ADV = "quickly slowly quietly today tomorrow yesterday tonight now later soon again always never often here there".split()
PREP = "in on at near with from to for under behind after before".split()
PRON = "i you we they he she it".split()
AUX = "will can should must did".split()
MISC = "please and but very not".split()

VOCAB = sorted(set(DET + ADJ + NOUN + VERB_T + VERB_I + ADV + PREP + PRON + AUX + MISC))

# Held-out sentences: never rendered for training (neither whole nor word by word
# in this order); every sentence generated for training that equals one is redrawn.
HELDOUT_SENTENCES = [
    "please send the report to my teacher tomorrow",
    "the old man walked slowly to the station",
    "we found a small red box under the bed",
    "my friend will call you after the meeting",
    "they bought fresh bread and coffee at the market",
    "she read the letter in the kitchen",
    "the new computer is very quiet",
    "i need a ticket for the train tonight",
    "our team finished the project before lunch",
    "the children played in the garden",
    "he left his phone in the office again",
    "can you open the window please",
    "two dogs waited near the door",
    "the doctor asked a simple question",
    "we watched a long movie yesterday",
    "your family stayed at a big hotel",
]


def _np(rng):
    out = []
    if rng.random() < 0.8:
        out.append(_pick(rng, DET))
    if rng.random() < 0.45:
        if rng.random() < 0.15:
            out.append("very")
        out.append(ADJ[rng.integers(len(ADJ))])
    out.append(NOUN[rng.integers(len(NOUN))])
    return out


def _pick(rng, words):
    return words[rng.integers(len(words))]


def sentence(rng, min_words=3, max_words=10):
    """A random sentence of the grammar with min_words..max_words words."""
    for _ in range(100):
        kind = rng.random()
        subj = [_pick(rng, PRON)] if rng.random() < 0.4 else _np(rng)
        if kind < 0.45:
            words = subj + ([_pick(rng, AUX)] if rng.random() < 0.3 else []) + [_pick(rng, VERB_T)] + _np(rng)
        elif kind < 0.7:
            words = subj + [_pick(rng, VERB_I)] + ([_pick(rng, ADV)] if rng.random() < 0.5 else [])
        elif kind < 0.85:
            words = ["please"] + [_pick(rng, VERB_T)] + _np(rng)
        else:
            words = [_pick(rng, AUX)] + [_pick(rng, PRON)] + [_pick(rng, VERB_T)] + _np(rng)
        if rng.random() < 0.5:
            words += [_pick(rng, PREP)] + _np(rng)
        if rng.random() < 0.25:
            words += [_pick(rng, ADV)]
        if rng.random() < 0.15:
            words += ["and"] + subj[-1:] + [_pick(rng, VERB_I)]
        text = " ".join(words)
        if min_words <= len(words) <= max_words and text not in HELDOUT_SENTENCES:
            return words
    return words[:max_words]


def random_words(rng, n):
    """n vocabulary words drawn uniformly (for clips that need no grammar)."""
    return [VOCAB[i] for i in rng.integers(len(VOCAB), size=n)]


def _espeak_raw(args, text):
    out = subprocess.run(["espeak-ng"] + args + ["--stdout", text], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, check=True).stdout
    # espeak-ng writes a 44-byte WAV header at 22050 Hz, 16-bit mono.
    return np.frombuffer(out[44:], dtype=np.int16)


def _resample(x16, sr_in):
    conv = subprocess.run(["sox", "-q", "-t", "raw", "-r", str(sr_in), "-e", "signed", "-b", "16", "-c", "1", "-",
                           "-t", "raw", "-r", str(SR), "-e", "float", "-b", "32", "-c", "1", "-"],
                          input=x16.tobytes(), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True)
    return np.frombuffer(conv.stdout, dtype=np.float32).copy()


def render_bank(voice, speed, pitch, words=VOCAB, espeak_sr=22050):
    """Renders every word in one espeak-ng call with long pauses between them
    and cuts the result at those pauses. Returns {word: float32 16 kHz samples};
    words whose cut did not come out (the count of pieces differs) are missing."""
    ssml = "<speak>" + "".join('%s<break time="400ms"/>' % w for w in words) + "</speak>"
    x = _espeak_raw(["-m", "-v", voice, "-s", str(int(speed)), "-p", str(int(pitch))], ssml)
    nz = np.nonzero(x != 0)[0]
    if len(nz) == 0:
        return {}
    gaps = np.nonzero(np.diff(nz) > int(0.25 * espeak_sr))[0]
    starts = np.concatenate([[nz[0]], nz[gaps + 1]])
    ends = np.concatenate([nz[gaps], [nz[-1]]]) + 1
    if len(starts) != len(words):
        return {}
    y = _resample(x, espeak_sr)
    scale = SR / espeak_sr
    bank = {}
    for w, s, e in zip(words, starts, ends):
        bank[w] = y[int(s * scale):int(np.ceil(e * scale))].copy()
    return bank


def render_sentence(text, voice, speed, pitch):
    """One whole sentence in one espeak-ng call, 16 kHz float32, silence trimmed."""
    y = _resample(_espeak_raw(["-v", voice, "-s", str(int(speed)), "-p", str(int(pitch))], text), 22050)
    nz = np.nonzero(np.abs(y) > 1e-3)[0]
    if len(nz) == 0:
        return y
    return y[max(0, nz[0] - 800):nz[-1] + 800]


def reverb(x, rng):
    """A short synthetic room: convolution with decaying noise."""
    n = int(rng.uniform(0.05, 0.3) * SR)
    ir = rng.standard_normal(n).astype(np.float32) * np.exp(-np.arange(n) / (n / 6.0)).astype(np.float32)
    ir[0] = 1.0 / rng.uniform(0.15, 0.6)
    from scipy.signal import fftconvolve
    y = fftconvolve(x, ir)[:len(x)]
    return (y * (np.max(np.abs(x)) + 1e-6) / (np.max(np.abs(y)) + 1e-6)).astype(np.float32)


def degrade(x, rng, p_reverb=0.25, p_noise=0.8):
    """Level change, sometimes reverberation, usually noise (seeded)."""
    x = x * np.float32(rng.uniform(0.2, 1.0))
    if rng.random() < p_reverb:
        x = reverb(x, rng)
    return noise(x, rng, 5.0, 40.0, p_noise)


def noise(x, rng, snr_lo, snr_hi, p):
    """Seeded white or low-frequency noise at a random SNR (the low-frequency
    kind: integrated white noise minus its 400-sample moving average)."""
    if rng.random() >= p or len(x) == 0:
        return x
    n = rng.standard_normal(len(x)).astype(np.float32)
    if rng.random() < 0.5:
        n = np.cumsum(n) * 0.05
        c = np.concatenate([[0.0], np.cumsum(n, dtype=np.float64)])
        lo = np.clip(np.arange(len(n)) - 200, 0, len(n))
        hi = np.clip(np.arange(len(n)) + 200, 0, len(n))
        n = (n - (c[hi] - c[lo]) / 400.0).astype(np.float32)
    ps = float(np.mean(x ** 2)) + 1e-12
    pn = float(np.mean(n ** 2)) + 1e-12
    snr = rng.uniform(snr_lo, snr_hi)
    return (x + n * np.sqrt(ps / pn / 10 ** (snr / 10))).astype(np.float32)


def join_clip(bank, words, rng, gap=(0.0, 0.2), lead=(0.05, 0.4), tail=(0.05, 0.4)):
    """Joins the bank's renderings of the words with random gaps. Returns the
    samples and each word's (start, end) sample span."""
    parts, spans = [], []
    pos = int(rng.uniform(*lead) * SR)
    parts.append(np.zeros(pos, np.float32))
    for i, w in enumerate(words):
        if i:
            g = int(rng.uniform(*gap) * SR)
            parts.append(np.zeros(g, np.float32))
            pos += g
        seg = bank[w]
        spans.append((pos, pos + len(seg)))
        parts.append(seg)
        pos += len(seg)
    parts.append(np.zeros(int(rng.uniform(*tail) * SR), np.float32))
    return np.concatenate(parts), spans

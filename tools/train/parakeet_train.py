"""Trains the small Parakeet-TDT recogniser on the corpus of parakeet_corpus.py
and writes its compact GGUF file (the narrow tensors; the build pads them to
the engine's layout).

Every step draws its clips from the seed and the step number, so a run that
is stopped resumes from its last checkpoint with the same data. Losses:
  - clips joined from single words (known spans): a per-frame word
    classifier on the encoder output, and the joint network on every lattice
    cell near the known path (the next word where it is due or late, blank
    with the frames to the next word where it is early or done);
  - from --tdt-from on, the TDT loss (all paths, durations 1..8) on whole
    espeak sentences and on joined clips.

With --init the run starts from a compact file (its ids on the engine test's
reference clips are checked first) and with --road it also trains, with the
TDT loss, on dictations of the road corpus (road_corpus.py) as the one-shot
and streaming routes get them. The road's texts are in the other
recogniser's vocabulary (texts.py), so the tokenizer then covers both
vocabularies; --bank adds clips joined from that recogniser's word bank
(word_clips.py) for the words the own banks lack.

    /usr/bin/python3 parakeet_train.py CORPUS RUN [--steps 3000] [--threads 3] [--export FILE]
    /usr/bin/python3 parakeet_train.py CORPUS RUN --init COMPACT --fixtures DIR --road ROAD --bank BANK ...
"""
import argparse
import math
import os
import subprocess
import sys
import time

if __name__ == "__main__":  # OpenBLAS reads its thread count when it loads
    for _i, _arg in enumerate(sys.argv):
        if _arg == "--threads" and _i + 1 < len(sys.argv):
            os.environ["OPENBLAS_NUM_THREADS"] = os.environ["OMP_NUM_THREADS"] = sys.argv[_i + 1]
import numpy as np
import torch
import torch.nn.functional as F

from common import SR, rng_for
from parakeet_model import (ENC_HOP, Decoder, Encoder, Frontend, pad_to_block, tdt_loss)
from texts import ASR_WORDS
from word_clips import WordBank, gate
from word_clips import random_words as road_words
from words import VOCAB, degrade, join_clip, random_words, sentence

N_DUR = 9
MAX_DUR = N_DUR - 1


def load_banks(path):
    z = np.load(path)
    voices = list(z["voices"])
    return voices, [[z["b%d_%d" % (j, k)] for k in range(len(VOCAB))] for j in range(len(voices))]


def load_clips(path):
    z = np.load(path)
    texts = list(z["texts"])
    return texts, list(z["voices"]), [z["a%d" % i] for i in range(len(texts))]


def make_tokenizer(run, words=VOCAB):
    """Word pieces, one per vocabulary word, trained by spm_train. Returns
    the model bytes, the pieces in id order and the word -> id map."""
    os.makedirs(run, exist_ok=True)
    corpus = os.path.join(run, "spm_corpus.txt")
    with open(corpus, "w") as f:
        f.write("\n".join(words) + "\n")
    prefix = os.path.join(run, "spm")
    # Relative names: the model records its trainer's arguments, and the file
    # should not depend on where the run lives.
    subprocess.run(["spm_train", "--input=spm_corpus.txt", "--model_prefix=spm", "--model_type=word",
                    "--vocab_size=%d" % (len(words) + 1), "--bos_id=-1", "--eos_id=-1", "--unk_id=0",
                    "--character_coverage=1.0", "--minloglevel=2"], check=True, cwd=run, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    pieces = [line.split("\t")[0] for line in open(prefix + ".vocab", encoding="utf-8")]
    ids = {p[1:]: i for i, p in enumerate(pieces) if p.startswith("\u2581")}
    assert all(w in ids for w in words), "the tokenizer lost a word"
    return open(prefix + ".model", "rb").read(), pieces, ids


class Data:
    def __init__(self, corpus, seed, ids, bank="", road=""):
        self.seed, self.ids = seed, ids
        _, self.banks = load_banks(os.path.join(corpus, "banks_train.npz"))
        _, self.held_banks = load_banks(os.path.join(corpus, "banks_heldout.npz"))
        self.sent_texts, _, self.sent_audio = load_clips(os.path.join(corpus, "sentences.npz"))
        self.held_texts, self.held_voices, self.held_audio = load_clips(os.path.join(corpus, "heldout.npz"))
        self.bank = WordBank(bank) if bank else None
        self.road = self.road_held = None
        if road:
            from road_corpus import Road
            self.road = Road(os.path.join(road, "road.npz"))
            self.road_held = Road(os.path.join(road, "road_heldout.npz"))

    def joined_bank(self, rng, max_words, p_gate=0.0):
        """A clip joined from the other recogniser's word bank (its words)."""
        words = road_words(rng, int(rng.integers(1, max_words + 1)))
        x, labels = self.bank.clip(rng, [ASR_WORDS.index(w) for w in words])
        if p_gate > 0 and rng.random() < p_gate:
            y, lab = gate(x, rng, labels)
            if all((lab == j).any() for j in range(len(words))):
                x, labels = y, lab
        spans = []
        for j in range(len(words)):
            idx = np.nonzero(labels == j)[0]
            if len(idx) == 0:  # an empty rendering in the bank: a clip of the own banks instead
                return self.joined(rng, self.banks, max_words, p_gate)
            spans.append((int(idx[0]), int(idx[-1]) + 1))
        return x.astype(np.float32), words, spans

    def road_dictation(self, rng, max_seconds, p_stream=0.3):
        """A road dictation as a route gets it: the voiced frames joined (the
        one-shot route), or for some of those up to 15 s the segment from the
        first voiced frame to the last, pauses kept (the streaming route)."""
        while True:
            i = int(rng.integers(len(self.road)))
            x = self.road.oneshot_view(i)
            if rng.random() < p_stream:
                y = self.road.stream_view(i)
                if len(y) <= 15 * SR:
                    x = y
            if 1024 <= len(x) <= max_seconds * SR:
                return x, self.road.texts[i].split()

    def joined(self, rng, banks, max_words, p_gate=0.0):
        bank = banks[rng.integers(len(banks))]
        if rng.random() < 0.35:
            words = random_words(rng, int(rng.integers(1, min(4, max_words) + 1)))
        else:
            words = sentence(rng, 3, max(3, max_words))
        lookup = {w: bank[k].astype(np.float32) for k, w in enumerate(VOCAB) if w in words}
        x, spans = join_clip(lookup, words, rng)
        x = degrade(x, rng)
        if p_gate > 0 and rng.random() < p_gate:
            x, spans = gate_spans(x, spans, rng)
        return x, words, spans

    def natural(self, rng, p_gate=0.0):
        i = int(rng.integers(len(self.sent_texts)))
        x = self.sent_audio[i].astype(np.float32)
        lead = np.zeros(int(rng.uniform(0.02, 0.3) * SR), np.float32)
        tail = np.zeros(int(rng.uniform(0.02, 0.3) * SR), np.float32)
        x = degrade(np.concatenate([lead, x, tail]), rng)
        if p_gate > 0 and rng.random() < p_gate:
            x = gate(x, rng)
        return x, self.sent_texts[i].split()

    def batches(self, items, batch):
        """Sorts by length and cuts into batches of similar length."""
        items = sorted(items, key=lambda it: len(it[0]))
        return [items[i:i + batch] for i in range(0, len(items), batch)]


def gate_spans(x, spans, rng):
    """The shipped road's voice-block gating of a joined clip; the word spans
    follow the kept samples (a word whose every block went keeps none)."""
    labels = np.full(len(x), -1, np.int32)
    for j, (s, e) in enumerate(spans):
        labels[s:e] = j
    y, lab = gate(x, rng, labels)
    out = []
    for j in range(len(spans)):
        idx = np.nonzero(lab == j)[0]
        if len(idx) == 0:
            return x, spans  # a word vanished: keep the clip ungated
        out.append((int(idx[0]), int(idx[-1]) + 1))
    return y, out


def chunks(items, n):
    return [items[i:i + n] for i in range(0, len(items), n)]


def to_batch(items):
    n = max(len(it[0]) for it in items)
    x = torch.zeros(len(items), n)
    for i, it in enumerate(items):
        x[i, :len(it[0])] = torch.from_numpy(it[0])
    return pad_to_block(x)


def dense_targets(items, tprime, ids, vocab):
    """Frame labels and lattice cells of joined clips with known spans."""
    B = len(items)
    frame_lab = torch.full((B, tprime), vocab, dtype=torch.long)
    cells = []  # (b, t, u, token, duration)
    for b, (_, words, spans) in enumerate(items):
        toks = [ids[w] for w in words]
        centers = np.arange(tprime) * ENC_HOP + ENC_HOP // 2
        ev = []
        for j, (s, e) in enumerate(spans):
            frame_lab[b, torch.from_numpy((centers >= s) & (centers < e))] = toks[j]
            f = s // ENC_HOP
            if ev:
                f = max(f, ev[-1] + 1)
            ev.append(min(f, tprime - 1))
        U = len(toks)
        for u in range(U + 1):
            lo = ev[u - 1] + 1 if u > 0 else 0
            hi = ev[u + 1] if u + 1 < U else tprime
            nxt = ev[u] if u < U else tprime
            for t in range(lo, hi):
                if u < U and t >= ev[u]:
                    after = ev[u + 1] if u + 1 < U else tprime
                    cells.append((b, t, u, toks[u], max(1, min(MAX_DUR, after - t))))
                else:
                    cells.append((b, t, u, vocab, max(1, min(MAX_DUR, nxt - t))))
    return frame_lab, torch.tensor(cells, dtype=torch.long)


def token_tensor(word_lists, ids):
    U = max(1, max(len(w) for w in word_lists))
    t = torch.zeros(len(word_lists), U, dtype=torch.long)
    for i, w in enumerate(word_lists):
        t[i, :len(w)] = torch.tensor([ids[x] for x in w], dtype=torch.long)
    return t, torch.tensor([len(w) for w in word_lists], dtype=torch.long)


def wer(ref, hyp):
    r, h = ref.split(), hyp.split()
    d = list(range(len(h) + 1))
    for i in range(1, len(r) + 1):
        prev, d[0] = d[0], i
        for j in range(1, len(h) + 1):
            cur = min(d[j] + 1, d[j - 1] + 1, prev + (r[i - 1] != h[j - 1]))
            prev, d[j] = d[j], cur
    return d[len(h)], len(r)


class Model(torch.nn.Module):
    def __init__(self, vocab, a):
        super().__init__()
        self.front = Frontend()
        self.encoder = Encoder(d=a.width, sub=a.sub, ff=a.ff, kernel=a.kernel, layers=a.layers, pos_in=a.pos_in,
                               dropout=a.dropout)
        self.decoder = Decoder(vocab, a.width, emb=a.emb, hidden=a.hidden, joint=a.joint, n_dur=N_DUR)
        self.frame_head = torch.nn.Linear(a.width, vocab + 1)

    def encode(self, x):
        return self.encoder(self.front(x))


def transcribe(model, x, pieces):
    """Engine-equivalent transcription of one waveform (numpy) -> (ids, text)."""
    with torch.no_grad():
        enc = model.encode(pad_to_block(torch.from_numpy(np.asarray(x, np.float32))[None]))[0]
        ids = [k for k, _ in model.decoder.greedy(enc)]
    return ids, " ".join(pieces[i].lstrip("\u2581") for i in ids)


def evaluate(model, data, pieces, rng_seed, n_joined=32, n_road=16, log=None):
    """Held-out word error rates: whole sentences as rendered, the same gated
    as the shipped road gates them, clips joined from held-out banks, and
    (with a road corpus) held-out road dictations in the one-shot and the
    streaming view."""
    model.eval()
    errs = np.zeros((5, 2))
    lines = []
    grng = rng_for(rng_seed, "heldout-gate")
    for text, voice, audio in zip(data.held_texts, data.held_voices, data.held_audio):
        x = audio.astype(np.float32)
        for k, clip in enumerate((x, gate(x, grng))):
            _, hyp = transcribe(model, clip, pieces)
            errs[k] += wer(text, hyp)
            if k == 0:
                lines.append("%s | %s | %s" % (voice, text, hyp))
    rng = rng_for(rng_seed, "heldout-joined")
    for _ in range(n_joined):
        x, words, _ = data.joined(rng, data.held_banks, 10)
        _, hyp = transcribe(model, x, pieces)
        errs[2] += wer(" ".join(words), hyp)
    if data.road_held is not None:
        held = data.road_held
        for i in range(0, len(held), max(1, len(held) // n_road)):
            for k, clip in enumerate((held.oneshot_view(i), held.stream_view(i))):
                _, hyp = transcribe(model, clip, pieces)
                errs[3 + k] += wer(held.texts[i], hyp)
                if k == 0 and i % 4 == 0:
                    lines.append("road %s %.0f/min | %s | %s" % (held.voices[i], held.speeds[i], held.texts[i], hyp))
    model.train()
    if log:
        for l in lines[:6] + [l for l in lines if l.startswith("road ")][:6]:
            log(l)
    return errs[:, 0] / np.maximum(1, errs[:, 1])


def read_compact(path):
    """Tensors (numpy, the shapes export writes) and pieces of a compact file."""
    from common import read_gguf
    r, tensors = read_gguf(path)
    tok = r.fields["tokenizer.ggml.tokens"]
    return tensors, [bytes(tok.parts[i]).decode("utf-8") for i in tok.data]


def load_compact(model, tensors):
    """Puts a compact file's tensors into a model of the same sizes (export's inverse)."""
    enc, dec = model.encoder, model.decoder
    t = lambda name: torch.from_numpy(np.asarray(tensors[name], np.float32).copy())
    with torch.no_grad():
        pre = "encoder.pre_encode."
        for name, conv in (("conv.0", enc.conv0), ("conv.2", enc.conv2), ("conv.3", enc.conv3),
                           ("conv.5", enc.conv5), ("conv.6", enc.conv6)):
            conv.weight.copy_(t(pre + name + ".weight"))
            conv.bias.copy_(t(pre + name + ".bias"))
        enc.pre_out.weight.copy_(t(pre + "out.weight"))
        enc.pre_out.bias.copy_(t(pre + "out.bias"))
        for i, blk in enumerate(enc.blocks):
            p = "encoder.layers.%d." % i
            for n in ("norm_feed_forward1", "norm_self_att", "norm_conv", "norm_feed_forward2", "norm_out"):
                getattr(blk, n).weight.copy_(t(p + n + ".weight"))
                getattr(blk, n).bias.copy_(t(p + n + ".bias"))
            blk.ff1_1.weight.copy_(t(p + "feed_forward1.linear1.weight"))
            blk.ff1_2.weight.copy_(t(p + "feed_forward1.linear2.weight"))
            blk.ff2_1.weight.copy_(t(p + "feed_forward2.linear1.weight"))
            blk.ff2_2.weight.copy_(t(p + "feed_forward2.linear2.weight"))
            for n, lin in (("linear_q", blk.q), ("linear_k", blk.k), ("linear_v", blk.v), ("linear_out", blk.out),
                           ("linear_pos", blk.pos)):
                lin.weight.copy_(t(p + "self_attn." + n + ".weight"))
            blk.pos_bias_u.copy_(t(p + "self_attn.pos_bias_u"))
            blk.pos_bias_v.copy_(t(p + "self_attn.pos_bias_v"))
            blk.pw1.weight.copy_(t(p + "conv.pointwise_conv1.weight")[:, :, 0])
            blk.dw.copy_(t(p + "conv.depthwise_conv.weight")[:, 0, :])
            blk.bn_weight.copy_(t(p + "conv.batch_norm.weight"))
            blk.bn_bias.copy_(t(p + "conv.batch_norm.bias"))
            blk.pw2.weight.copy_(t(p + "conv.pointwise_conv2.weight")[:, :, 0])
        dec.embed.weight.copy_(t("decoder.prediction.embed.weight"))
        for l in (0, 1):
            getattr(dec.lstm, "weight_ih_l%d" % l).copy_(t("decoder.prediction.dec_rnn.lstm.%d.Wx" % l))
            getattr(dec.lstm, "weight_hh_l%d" % l).copy_(t("decoder.prediction.dec_rnn.lstm.%d.Wh" % l))
            getattr(dec.lstm, "bias_ih_l%d" % l).copy_(t("decoder.prediction.dec_rnn.lstm.%d.bias" % l))
            getattr(dec.lstm, "bias_hh_l%d" % l).zero_()
        dec.enc.weight.copy_(t("joint.enc.weight"))
        dec.enc.bias.copy_(t("joint.enc.bias"))
        dec.pred.weight.copy_(t("joint.pred.weight"))
        dec.pred.bias.copy_(t("joint.pred.bias"))
        dec.out.weight.copy_(t("joint.joint_net.2.weight"))
        dec.out.bias.copy_(t("joint.joint_net.2.bias"))


def check_fixtures(model, pieces, folder):
    """The engine test's reference clips: the loaded model must give the ids
    recorded for them (the file was read back as it was written)."""
    import wave
    bad = []
    lines = [l.split("|") for l in open(os.path.join(folder, "parakeet_reference.txt")).read().splitlines() if l]
    for name, _, want, _ in lines:
        with wave.open(os.path.join(folder, name)) as w:
            x = np.frombuffer(w.readframes(w.getnframes()), "<i2").astype(np.float32) / 32768.0
        ids, text = transcribe(model.eval(), x, pieces)
        if ids != [int(v) for v in want.split()]:
            bad.append("%s: %s (ids %s, want %s)" % (name, text, ids, want))
    model.train()
    if bad:
        raise SystemExit("the loaded file does not give the reference ids:\n" + "\n".join(bad))
    return len(lines)


def file_layers(tensors):
    """How many encoder blocks a compact file trained (the others are its zero blocks)."""
    n = 0
    while "encoder.layers.%d.feed_forward1.linear1.weight" % n in tensors:
        n += 1
    return n


def grow_encoder(src, dst):
    """Copies a trained encoder into one with as many blocks or more. An added
    block starts with zero residual branches, which is what the engine's
    untrained blocks are (their final layer norm alone acts), so the grown
    network computes what the file does until its new blocks learn."""
    own = dst.state_dict()
    own.update(src.state_dict())
    dst.load_state_dict(own)
    with torch.no_grad():
        for blk in dst.blocks[len(src.blocks):]:
            for lin in (blk.ff1_2, blk.ff2_2, blk.out, blk.pw2):
                lin.weight.zero_()


def widen_vocab(old, model, old_pieces, pieces):
    """Copies a trained decoder into one with a larger word list: every old
    word keeps its embedding and output row under its new id, as do the
    blank and the durations; new words start with small output weights and
    the lowest old bias, so they are not written before they are learnt."""
    V0, V = len(old_pieces), len(pieces)
    new_of = {p: i for i, p in enumerate(pieces)}
    rows = [(new_of[p], i) for i, p in enumerate(old_pieces) if p in new_of]
    assert len(rows) == V0, "a word of the file is missing from the new word list"
    src, dst = old.decoder, model.decoder
    grow_encoder(old.encoder, model.encoder)
    with torch.no_grad():
        dst.lstm.load_state_dict(src.lstm.state_dict())
        dst.enc.load_state_dict(src.enc.state_dict())
        dst.pred.load_state_dict(src.pred.state_dict())
        fresh = sorted(set(range(V)) - {n for n, _ in rows})
        dst.out.weight[fresh] *= 0.1
        dst.out.bias[fresh] = src.out.bias[:V0].min()
        for n, o in rows + [(V, V0)]:
            dst.embed.weight[n] = src.embed.weight[o]
            dst.out.weight[n] = src.out.weight[o]
            dst.out.bias[n] = src.out.bias[o]
        dst.out.weight[V + 1:] = src.out.weight[V0 + 1:]
        dst.out.bias[V + 1:] = src.out.bias[V0 + 1:]


def export(model, path, spm_bytes, pieces, a):
    """The compact file: narrow tensors under the engine's names, F16 encoder
    matrices, F32 vectors and decoder; tokenizer keys as the engine reads them."""
    enc, dec = model.encoder, model.decoder
    T = {}
    f16 = lambda t: t.detach().float().numpy().astype(np.float16)
    f32 = lambda t: t.detach().float().numpy().astype(np.float32)
    pre = "encoder.pre_encode."
    for name, conv in (("conv.0", enc.conv0), ("conv.2", enc.conv2), ("conv.3", enc.conv3), ("conv.5", enc.conv5),
                       ("conv.6", enc.conv6)):
        T[pre + name + ".weight"] = f16(conv.weight)
        T[pre + name + ".bias"] = f32(conv.bias)
    T[pre + "out.weight"] = f16(enc.pre_out.weight)
    T[pre + "out.bias"] = f32(enc.pre_out.bias)
    for i, blk in enumerate(enc.blocks):
        p = "encoder.layers.%d." % i
        for n in ("norm_feed_forward1", "norm_self_att", "norm_conv", "norm_feed_forward2", "norm_out"):
            T[p + n + ".weight"] = f32(getattr(blk, n).weight)
            T[p + n + ".bias"] = f32(getattr(blk, n).bias)
        T[p + "feed_forward1.linear1.weight"] = f16(blk.ff1_1.weight)
        T[p + "feed_forward1.linear2.weight"] = f16(blk.ff1_2.weight)
        T[p + "feed_forward2.linear1.weight"] = f16(blk.ff2_1.weight)
        T[p + "feed_forward2.linear2.weight"] = f16(blk.ff2_2.weight)
        for n, lin in (("linear_q", blk.q), ("linear_k", blk.k), ("linear_v", blk.v), ("linear_out", blk.out),
                       ("linear_pos", blk.pos)):
            T[p + "self_attn." + n + ".weight"] = f16(lin.weight)
        T[p + "self_attn.pos_bias_u"] = f32(blk.pos_bias_u)
        T[p + "self_attn.pos_bias_v"] = f32(blk.pos_bias_v)
        T[p + "conv.pointwise_conv1.weight"] = f16(blk.pw1.weight)[:, :, None]
        T[p + "conv.depthwise_conv.weight"] = f16(blk.dw)[:, None, :]
        T[p + "conv.batch_norm.weight"] = f32(blk.bn_weight)
        T[p + "conv.batch_norm.bias"] = f32(blk.bn_bias)
        T[p + "conv.batch_norm.running_mean"] = np.zeros(enc.d, np.float32)
        T[p + "conv.batch_norm.running_var"] = np.ones(enc.d, np.float32)
        T[p + "conv.pointwise_conv2.weight"] = f16(blk.pw2.weight)[:, :, None]
    for i in range(enc.n_layers, 24):
        T["encoder.layers.%d.norm_out.weight" % i] = np.ones(enc.d, np.float32)
    T["decoder.prediction.embed.weight"] = f32(dec.embed.weight)
    for l in (0, 1):
        T["decoder.prediction.dec_rnn.lstm.%d.Wx" % l] = f32(getattr(dec.lstm, "weight_ih_l%d" % l))
        T["decoder.prediction.dec_rnn.lstm.%d.Wh" % l] = f32(getattr(dec.lstm, "weight_hh_l%d" % l))
        T["decoder.prediction.dec_rnn.lstm.%d.bias" % l] = f32(getattr(dec.lstm, "bias_ih_l%d" % l) +
                                                            getattr(dec.lstm, "bias_hh_l%d" % l))
    T["joint.enc.weight"] = f32(dec.enc.weight)
    T["joint.enc.bias"] = f32(dec.enc.bias)
    T["joint.pred.weight"] = f32(dec.pred.weight)
    T["joint.pred.bias"] = f32(dec.pred.bias)
    T["joint.joint_net.2.weight"] = f32(dec.out.weight)
    T["joint.joint_net.2.bias"] = f32(dec.out.bias)
    write_gguf(path, "parakeet-tdt-compact", spm_bytes, pieces, enc.n_layers, T)


def write_gguf(path, arch, spm_bytes, pieces, trained_layers, tensors):
    from common import import_gguf
    gguf = import_gguf()
    w = gguf.GGUFWriter(path, arch)
    w.add_key_value("tokenizer.spm.model_bytes", np.frombuffer(spm_bytes, np.uint8).tolist(),
                    gguf.GGUFValueType.ARRAY, sub_type=gguf.GGUFValueType.UINT8)
    w.add_array("tokenizer.ggml.tokens", pieces)
    w.add_uint32("parakeet.compact.trained_layers", trained_layers)
    for name, arr in tensors.items():
        w.add_tensor(name, np.ascontiguousarray(arr))
    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()


def write_wav(path, x16):
    import wave
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(SR)
        w.writeframes(x16.astype("<i2").tobytes())


def write_reference(model, data, pieces, outdir, picks=(0, 9, 21)):
    """Held-out clips as 16-bit WAVs and the ids the model, with the encoder
    matrices rounded to F16 as the file stores them, gives for each."""
    import copy
    m = copy.deepcopy(model).eval()
    with torch.no_grad():
        for p in m.encoder.parameters():
            if p.dim() >= 2:
                p.copy_(p.half().float())
    os.makedirs(outdir, exist_ok=True)
    lines = []
    for i in picks:
        x16 = np.clip(np.round(data.held_audio[i].astype(np.float32) * 32768.0), -32768, 32767).astype(np.int16)
        name = "heldout_%d.wav" % i
        write_wav(os.path.join(outdir, name), x16)
        ids, text = transcribe(m, x16.astype(np.float32) / 32768.0, pieces)
        lines.append("%s|%s|%s|%s" % (name, data.held_texts[i], " ".join(map(str, ids)), text))
    with open(os.path.join(outdir, "parakeet_reference.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")
    return lines


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("corpus")
    ap.add_argument("run")
    ap.add_argument("--seed", type=int, default=49)
    ap.add_argument("--steps", type=int, default=3000)
    ap.add_argument("--stop-at", type=int, default=0, help="end this call after that step (the schedule still spans --steps)")
    ap.add_argument("--batch", type=int, default=24)
    ap.add_argument("--micro", type=int, default=6)
    ap.add_argument("--lr", type=float, default=1.5e-3)
    ap.add_argument("--threads", type=int, default=3)
    ap.add_argument("--width", type=int, default=128)
    ap.add_argument("--sub", type=int, default=64)
    ap.add_argument("--ff", type=int, default=512)
    ap.add_argument("--kernel", type=int, default=9)
    ap.add_argument("--layers", type=int, default=3)
    ap.add_argument("--pos-in", type=int, default=128)
    ap.add_argument("--emb", type=int, default=128)
    ap.add_argument("--hidden", type=int, default=256)
    ap.add_argument("--joint", type=int, default=256)
    ap.add_argument("--dropout", type=float, default=0.1)
    ap.add_argument("--tdt-from", type=int, default=1200)
    ap.add_argument("--natural", type=int, default=0, help="whole sentences per step with the TDT loss (default: half the batch)")
    ap.add_argument("--eval-every", type=int, default=250)
    ap.add_argument("--gate", type=float, default=0.5, help="share of clips gated as the shipped road gates them")
    ap.add_argument("--gate-from", type=int, default=1 << 30, help="step from which clips are gated")
    ap.add_argument("--warmup", type=int, default=200)
    ap.add_argument("--init", default="", help="compact file to start from")
    ap.add_argument("--fixtures", default="", help="reference clips and ids the --init file must give")
    ap.add_argument("--road", default="", help="road corpus directory (road_corpus.py)")
    ap.add_argument("--road-batch", type=int, default=8, help="road dictations per step (TDT loss)")
    ap.add_argument("--road-seconds", type=float, default=20.0, help="longest road dictation drawn")
    ap.add_argument("--road-eval", type=int, default=16, help="held-out road dictations decoded per evaluation")
    ap.add_argument("--bank", default="", help="word bank of the other recogniser (word_clips.py)")
    ap.add_argument("--bank-share", type=float, default=0.5, help="share of joined clips drawn from --bank")
    ap.add_argument("--export", default="")
    ap.add_argument("--reference", default="", help="folder for the held-out WAVs and their PyTorch ids")
    a = ap.parse_args()
    torch.set_num_threads(a.threads)
    os.makedirs(a.run, exist_ok=True)
    logf = open(os.path.join(a.run, "train.log"), "a")

    def log(s):
        line = "%s %s" % (time.strftime("%H:%M:%S"), s)
        print(line, flush=True)
        logf.write(line + "\n")
        logf.flush()

    words = sorted(set(VOCAB) | set(ASR_WORDS)) if a.road else VOCAB
    spm_bytes, pieces, ids = make_tokenizer(a.run, words)
    V = len(pieces)
    data = Data(a.corpus, a.seed, ids, a.bank, a.road)
    torch.manual_seed(a.seed)
    model = Model(V, a)
    opt = torch.optim.AdamW(model.parameters(), lr=a.lr, weight_decay=0.01)
    ckpt = os.path.join(a.run, "ckpt.pt")
    step = 0
    if a.init and not os.path.exists(ckpt):
        tensors, old_pieces = read_compact(a.init)
        old = Model(len(old_pieces), argparse.Namespace(**{**vars(a), "layers": file_layers(tensors)}))
        load_compact(old, tensors)
        if a.fixtures:
            log("%s gives the reference ids on %d clips" % (a.init, check_fixtures(old, old_pieces, a.fixtures)))
        widen_vocab(old, model, old_pieces, pieces)
        log("started from %s (%d words, now %d; %d trained blocks, now %d)" % (
            a.init, len(old_pieces) - 1, V - 1, len(old.encoder.blocks), a.layers))
        w = evaluate(model, data, pieces, a.seed, n_road=a.road_eval, log=log)
        log("step 0 held-out WER: whole sentences %.1f %% (gated %.1f %%), joined words %.1f %%, "
            "road one-shot %.1f %%, streaming %.1f %%" % tuple(100 * w))
    if os.path.exists(ckpt):
        st = torch.load(ckpt)
        model.load_state_dict(st["model"])
        opt.load_state_dict(st["opt"])
        step = st["step"]
        log("resumed at step %d" % step)
    t0 = time.time()
    end = min(a.steps, a.stop_at) if a.stop_at else a.steps
    while step < end:
        lr = a.lr * min(1.0, (step + 1) / a.warmup) * (0.5 * (1 + math.cos(math.pi * step / a.steps)) * 0.95 + 0.05)
        for g in opt.param_groups:
            g["lr"] = lr
        rng = rng_for(a.seed, "step", step)
        torch.manual_seed(a.seed * 100003 + step)
        max_words = 10 if step > 300 else 4
        p_gate = a.gate if step >= a.gate_from else 0.0
        items = sorted((data.joined_bank(rng, max_words, p_gate) if data.bank and rng.random() < a.bank_share
                        else data.joined(rng, data.banks, max_words, p_gate) for _ in range(a.batch)),
                       key=lambda it: len(it[0]))
        opt.zero_grad()
        sums = np.zeros(4)
        for chunk in chunks(items, a.micro):
            x = to_batch(chunk)
            enc = model.encode(x)
            frame_lab, cells = dense_targets(chunk, enc.shape[1], ids, V)
            frame_loss = F.cross_entropy(model.frame_head(enc).reshape(-1, V + 1), frame_lab.reshape(-1))
            toks, _ = token_tensor([it[1] for it in chunk], ids)
            pp = model.decoder.pred(model.decoder.predict(toks))
            ep = model.decoder.enc(enc)
            b, t, u = cells[:, 0], cells[:, 1], cells[:, 2]
            lg = model.decoder.joint(ep[b, t], pp[b, u])
            tok_loss = F.cross_entropy(lg[:, :V + 1], cells[:, 3])
            dur_loss = F.cross_entropy(lg[:, V + 1:], cells[:, 4])
            w = len(chunk) / a.batch
            ((frame_loss + tok_loss + dur_loss) * w).backward()
            sums[:3] += w * np.array([frame_loss.item(), tok_loss.item(), dur_loss.item()])
        if step >= a.tdt_from:
            nat = [data.natural(rng, p_gate) for _ in range(a.natural or a.batch // 2)]
            nat += [(it[0], it[1]) for it in items[::4]]
            if data.road is not None:
                nat += [data.road_dictation(rng, a.road_seconds) for _ in range(a.road_batch)]
            nat.sort(key=lambda it: len(it[0]))
            for chunk in chunks(nat, a.micro):
                en = model.encode(to_batch(chunk))
                tk, ln = token_tensor([c[1] for c in chunk], ids)
                gn = model.decoder.predict(tk)
                full = model.decoder.joint(model.decoder.enc(en)[:, :, None], model.decoder.pred(gn)[:, None])
                tdt = tdt_loss(full, tk, ln, N_DUR) / max(1.0, float(ln.float().mean()))
                w = len(chunk) / len(nat)
                (tdt * w).backward()
                sums[3] += w * tdt.item()
        frame_loss, tok_loss, dur_loss, tdt = sums
        torch.nn.utils.clip_grad_norm_(model.parameters(), 5.0)
        opt.step()
        step += 1
        if step % 25 == 0:
            log("step %d lr %.2e frame %.3f tok %.3f dur %.3f tdt/token %.3f (%.1f s/step)" % (
                step, lr, frame_loss, tok_loss, dur_loss, tdt,
                (time.time() - t0) / 25))
            t0 = time.time()
        if step % a.eval_every == 0 or step == end:
            state = {"model": model.state_dict(), "opt": opt.state_dict(), "step": step}
            torch.save(state, ckpt + ".tmp")
            os.replace(ckpt + ".tmp", ckpt)
            if a.road:  # the fine-tune keeps every evaluated step, to export the best one
                torch.save(state, os.path.join(a.run, "ckpt_%d.pt" % step))
            w = evaluate(model, data, pieces, a.seed, n_road=a.road_eval, log=log)
            log("step %d held-out WER: whole sentences %.1f %% (gated %.1f %%), joined words %.1f %%, "
                "road one-shot %.1f %%, streaming %.1f %%" % ((step,) + tuple(100 * w)))
            t0 = time.time()
    if step < a.steps:
        return
    if a.export:
        model.eval()
        export(model, a.export, spm_bytes, pieces, a)
        log("wrote " + a.export)
    if a.reference:
        for line in write_reference(model, data, pieces, a.reference):
            log("reference " + line)


if __name__ == "__main__":
    main()

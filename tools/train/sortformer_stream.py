"""The engine's streaming road in PyTorch (apps/vantro-models/cpp/sortformer,
streaming.cpp): the mel frames as pushes of 2048 samples build them, the
chunk windows of the stream configuration, the FIFO of recent frames and
the speaker cache with its score-based compression.

`stream_probs` runs a recording through it as the engine does and returns
the probabilities the engine returns; `training_view` gives the network's
inputs at chosen chunk steps of a batch (cache, FIFO and window) with the
targets of every input row, for a loss that keeps the columns of the
cached frames and of the new chunk the same."""
import math

import numpy as np
import torch

SUB = 8
HOP = 160
LOW_LATENCY = dict(chunk_len=6, right_context=7, left_context=1, fifo_len=188, cache_update_period=144,
                   spkcache_len=188)
DEFAULT = dict(chunk_len=340, right_context=40, left_context=1, fifo_len=40, cache_update_period=300,
               spkcache_len=188)
SILENCE_SLOTS = 3
SILENCE_THRESHOLD = np.float32(0.2)
SCORE_FLOOR = np.float32(0.25)
NEWEST_BONUS = np.float32(0.05)
LN2 = np.float32(0.6931472)
EMPTY = 99999


def stream_mel(model, pcm, push=2048):
    """Mel frames [n_mels, F] of a stream fed `push` samples at a time: the
    first push computes all its frames, each later one recomputes from four
    frames before the last it has and keeps the frames up to the whole hops
    of audio so far."""
    x = torch.from_numpy(np.ascontiguousarray(pcm, dtype=np.float32))
    cols, avail = [], 0
    S = 0
    with torch.no_grad():
        while S < len(x):
            S = min(len(x), S + push)
            if not cols:
                v = model.mel(x[None, :S])[0]
                cols.append(v)
                avail = v.shape[1]
                continue
            F = S // HOP
            if avail >= F:
                continue
            start = avail - 4
            i0 = HOP * start
            prev = float(x[i0 - 1]) if i0 >= 1 else 0.0
            v = model.mel(x[None, i0:S], prev)[0]
            l = v.shape[1]
            skip = avail - start
            add = min(l - skip, F - avail)
            if add >= 1:
                cols.append(v[:, skip:skip + add])
                avail += add
    return torch.cat(cols, dim=1)


def steps(avail, cfg, flush=True):
    """The chunk steps over `avail` mel frames: (first mel, chunk end, end of
    right context, left rows, right rows) of each."""
    out, nxt = [], 0
    while True:
        need = SUB * (cfg["chunk_len"] + cfg["right_context"])
        if avail - nxt < need:
            if not flush or avail - nxt < 1:
                break
        end = min(avail, nxt + SUB * cfg["chunk_len"])
        right = min(avail - end, SUB * cfg["right_context"])
        left = min(nxt, SUB * cfg["left_context"])
        out.append((nxt - left, nxt, end, end + right, (left + SUB // 2) // SUB, (right + SUB - 1) // SUB))
        nxt = end
    return out


def _top_k(values, k):
    """Indices of the k highest values, ties to the lower index."""
    order = np.lexsort((np.arange(len(values)), -values.astype(np.float64)))
    return order[:min(k, len(values))]


def compress(probs, K, ns):
    """The cache compression: which of the N cached rows (index) or silence
    slots (-1) make the K rows of the compressed cache, in order."""
    N = probs.shape[0]
    R = N + SILENCE_SLOTS
    quota = np.float32(K // ns - SILENCE_SLOTS)
    k1, k2 = int(quota * np.float32(0.75)), int(quota * np.float32(1.5))
    min_pos = int(quota * np.float32(0.5))
    p = probs.astype(np.float32)
    S = np.full((R, ns), -np.inf, dtype=np.float32)
    L = np.zeros(N, dtype=np.float32)
    for t in range(ns):
        L = L + np.log(np.maximum(np.float32(1) - p[:, t], SCORE_FLOOR))
    with np.errstate(divide="ignore"):
        sc = (np.log(np.maximum(p, SCORE_FLOOR)) - np.log(np.maximum(np.float32(1) - p, SCORE_FLOOR)) + L[:, None]) + LN2
    S[:N] = np.where(p <= 0.5, -np.inf, sc).astype(np.float32)
    for s in range(ns):
        if int((S[:N, s] > 0).sum()) >= min_pos:
            kill = (S[:N, s] <= 0) & (p[:, s] > 0.5)
            S[:N, s][kill] = -np.inf
    if N > K:
        S[K:N] = S[K:N] + NEWEST_BONUS
    for kk, scale in ((k1, np.float32(2.0)), (k2, np.float32(1.0))):
        for s in range(ns):
            idx = _top_k(S[:, s], kk)
            idx = idx[S[idx, s] != -np.inf]
            S[idx, s] = S[idx, s] + scale * LN2
    S[N:] = np.inf
    flat = S.T.reshape(-1)  # speaker-major: x = s * R + i
    keep = _top_k(flat, K)
    keep = np.where(flat[keep] == -np.inf, EMPTY, keep)
    keep = np.sort(keep)
    rows = np.where((keep == EMPTY) | (keep % R >= N), -1, keep % R)
    return rows


class State:
    """The streaming state of B tracks stepped together (their row counts are
    the same at every step). Rows of the cache and FIFO carry the output
    frame they came from (-1: the silence profile), for training targets."""

    def __init__(self, B, e, ns, cfg):
        self.cfg, self.ns, self.B = cfg, ns, B
        self.cache_emb = torch.zeros(B, 0, e)
        self.cache_probs = np.zeros((B, 0, ns), np.float32)
        self.cache_idx = np.zeros((B, 0), np.int64)
        self.fifo_emb = torch.zeros(B, 0, e)
        self.fifo_probs = np.zeros((B, 0, ns), np.float32)
        self.fifo_idx = np.zeros((B, 0), np.int64)
        self.silence = torch.zeros(B, e)
        self.n_silence = np.zeros(B, np.int64)

    def assemble(self, window):
        return torch.cat([self.cache_emb, self.fifo_emb, window], dim=1)

    def update(self, P, window, lc, rc, first_frame):
        """P [B, T, ns] the probabilities of the assembled rows; returns the chunk's rows."""
        n, fn = self.cache_emb.shape[1], self.fifo_emb.shape[1]
        C = window.shape[1] - lc - rc
        base = n + fn
        chunk = P[:, base + lc:base + lc + C]
        if fn >= 1:
            self.fifo_probs = P[:, n:base].copy()
        self.fifo_emb = torch.cat([self.fifo_emb, window[:, lc:lc + C]], dim=1)
        self.fifo_probs = np.concatenate([self.fifo_probs, chunk], axis=1)
        idx = np.broadcast_to(np.arange(first_frame + lc, first_frame + lc + C), (self.B, C))
        self.fifo_idx = np.concatenate([self.fifo_idx, idx], axis=1)
        fn += C
        if fn <= self.cfg["fifo_len"]:
            return chunk
        pop = min(fn, max(self.cfg["cache_update_period"], fn - self.cfg["fifo_len"]))
        for b in range(self.B):
            for i in range(pop):
                s = np.float32(0)
                for t in range(self.ns):
                    s = np.float32(s + self.fifo_probs[b, i, t])
                if s < SILENCE_THRESHOLD:
                    self.n_silence[b] += 1
                    w = np.float32(1.0) / np.float32(self.n_silence[b])
                    self.silence[b] = self.silence[b] + float(w) * (self.fifo_emb[b, i] - self.silence[b])
        self.cache_emb = torch.cat([self.cache_emb, self.fifo_emb[:, :pop]], dim=1)
        self.cache_probs = np.concatenate([self.cache_probs, self.fifo_probs[:, :pop]], axis=1)
        self.cache_idx = np.concatenate([self.cache_idx, self.fifo_idx[:, :pop]], axis=1)
        self.fifo_emb = self.fifo_emb[:, pop:]
        self.fifo_probs = self.fifo_probs[:, pop:]
        self.fifo_idx = self.fifo_idx[:, pop:]
        K = self.cfg["spkcache_len"]
        if self.cache_emb.shape[1] > K:
            embs, probs, idxs = [], [], []
            for b in range(self.B):
                rows = compress(self.cache_probs[b], K, self.ns)
                r = torch.from_numpy(np.maximum(rows, 0))
                sil = torch.from_numpy(rows < 0)[:, None]
                embs.append(torch.where(sil, self.silence[b][None, :], self.cache_emb[b][r]))
                probs.append(np.where(rows[:, None] < 0, np.float32(0), self.cache_probs[b][np.maximum(rows, 0)]))
                idxs.append(np.where(rows < 0, -1, self.cache_idx[b][np.maximum(rows, 0)]))
            self.cache_emb = torch.stack(embs)
            self.cache_probs = np.stack(probs).astype(np.float32)
            self.cache_idx = np.stack(idxs)
        return chunk


def stream_probs(model, pcm, cfg=LOW_LATENCY, push=2048, mel=None):
    """The probabilities [frames, ns] the engine's stream returns for a
    recording pushed `push` samples at a time and flushed."""
    model.eval()
    with torch.no_grad():
        m = stream_mel(model, pcm, push) if mel is None else mel
        ns = model.hp["n_spk"]
        st = State(1, model.hp["d"], ns, cfg)
        rows = []
        for first, nxt, end, stop, lc, rc in steps(m.shape[1], cfg):
            win = model.pre(m[None, :, first:stop])
            C = win.shape[1] - lc - rc
            if C <= 0:
                break
            P = torch.sigmoid(model.network(st.assemble(win))).numpy()
            rows.append(st.update(P, win, lc, rc, nxt // SUB - lc)[0])
    return np.concatenate(rows, axis=0) if rows else np.zeros((0, ns), np.float32)


def training_view(model, mel, probs, n_views, rng, cfg=LOW_LATENCY, early=""):
    """Inputs of the network at `n_views` chunk steps of a batch, the cache
    and FIFO filled by the engine's rules from the probabilities `probs`
    [B, T, ns] (of an offline pass, no gradient). Yields (assembled input
    [B, t, d] with the window's gradient, frame index of every row [B, t],
    -1 for the silence profile)."""
    B = mel.shape[0]
    ns = probs.shape[2]
    plan = steps(mel.shape[2], cfg, flush=False)
    if not plan:
        return
    # Views late enough for the FIFO to be full and the cache in use; with
    # `early` "all", from the first step on; with "half", half of them
    # (rounded up) before the FIFO is full, the others anywhere.
    lo = min(len(plan) - 1, cfg["fifo_len"] // cfg["chunk_len"])
    if early == "half":
        n_early = (n_views + 1) // 2
        chosen = set(int(j) for j in rng.integers(0, max(1, lo), size=n_early))
        chosen |= set(int(j) for j in rng.integers(0, len(plan), size=n_views - n_early))
    else:
        chosen = set(int(j) for j in rng.integers(0 if early == "all" else lo, len(plan), size=n_views))
    st = State(B, model.hp["d"], ns, cfg)
    T = probs.shape[1]
    for j, (first, nxt, end, stop, lc, rc) in enumerate(plan):
        f0 = nxt // SUB - lc
        if j in chosen:
            win = model.pre(mel[:, :, first:stop])
            x = st.assemble(win)
            widx = np.broadcast_to(np.arange(f0, f0 + win.shape[1]), (B, win.shape[1]))
            yield x, np.concatenate([st.cache_idx, st.fifo_idx, np.minimum(widx, T - 1)], axis=1)
            if j == max(chosen):
                return
        with torch.no_grad():
            win = model.pre(mel[:, :, first:stop])
        # What the step predicts for its rows, from the offline pass.
        n, fn = st.cache_emb.shape[1], st.fifo_emb.shape[1]
        P = np.zeros((B, n + fn + win.shape[1], ns), np.float32)
        P[:, :n] = st.cache_probs
        if fn:
            P[:, n:n + fn] = probs[np.arange(B)[:, None], st.fifo_idx]
        w = np.minimum(np.arange(f0, f0 + win.shape[1]), T - 1)
        P[:, n + fn:] = probs[:, w]
        st.update(P, win, lc, rc, f0)

// Streaming diarization: the per-track state (speaker cache, FIFO, silence
// profile) with its score-based cache compression, the incremental mel
// buffer, the single-track stream and the batch of equal-length tracks.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <numeric>

#include "sortformer_internal.h"
#include "vx_common/c_boundary.hpp"
#include "vx_common/compute_team.hpp"

namespace sortformer {

namespace {

constexpr float kLn2 = 0.6931472f;
const float kInf = std::numeric_limits<float>::infinity();

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The buffers are kept at their largest size and `have` says how many rows are live, so the
// vector's size is not the row count. Rows beyond `have` are overwritten. `src` must not point
// into `dst`, since the resize can move it.
void append_rows(std::vector<float>& dst, int32_t have, const float* src, int32_t rows, int32_t width) {
  const size_t need = static_cast<size_t>(have + rows) * width;
  if (dst.size() < need) dst.resize(need);
  std::copy(src, src + static_cast<size_t>(rows) * width, dst.begin() + static_cast<ptrdiff_t>(have) * width);
}

// The ranges overlap, which std::copy permits because the destination starts before the source.
// The vector keeps its size; the caller lowers its own row count.
void drop_front_rows(std::vector<float>& v, int32_t have, int32_t rows, int32_t width) {
  std::copy(v.begin() + static_cast<ptrdiff_t>(rows) * width, v.begin() + static_cast<ptrdiff_t>(have) * width,
            v.begin());
}

// The k highest entries of `score` over `n` candidates (ties: the lower
// index stays), in no particular order.
std::vector<int32_t> top_k(int32_t n, int32_t k, const std::function<float(int32_t)>& score) {
  std::vector<int32_t> idx(static_cast<size_t>(n));
  std::iota(idx.begin(), idx.end(), 0);
  k = std::min(k, n);
  // Breaking ties by index makes the order total, so the chosen set is the same from run to run
  // even when many scores are equal, as the infinite ones are.
  std::partial_sort(idx.begin(), idx.begin() + k, idx.end(), [&](int32_t a, int32_t b) {
    const float sa = score(a), sb = score(b);
    return sa > sb || (sa == sb && a < b);
  });
  idx.resize(static_cast<size_t>(k));
  return idx;
}

}  // namespace

bool config_valid(const SortformerStreamConfig& c, int32_t n_spk) {
  if (c.chunk_len < 1 || c.right_context < 0 || c.left_context < 0 || c.fifo_len < 0 ||
      c.cache_update_period < 1 || c.spkcache_len < 1 || n_spk < 1)
    return false;
  // The cache holds at most spkcache_len + fifo_len + chunk_len rows before a
  // compression; every flattened score index must stay below the sentinel.
  const int64_t rows = int64_t{c.spkcache_len} + c.fifo_len + c.chunk_len + CompressionConstants{}.silence_slots;
  // With 4 speakers this admits at most 24999 rows, since 24999 * 4 = 99996 stays below 99999 and
  // 25000 * 4 does not. The sum is taken in 64 bits so that large fields cannot wrap. The other
  // limits keep the products with the subsampling factor in step_geometry and trim within 32 bits.
  return rows * n_spk < kEmptySlot && c.chunk_len < (1 << 20) && c.right_context < (1 << 20) &&
         c.left_context < (1 << 20);
}

// The cached graphs hold buffers allocated from the backend, so they are released before it. A
// borrowed backend is left to its owner.
StreamingState::~StreamingState() {
  graph.reset();
  pre.reset();
  if (owns_backend && backend) ggml_backend_free(backend);
}

// Uses the given backend without owning it, or starts one with its own pool when given null.
// Returns false when there is no backend in the end. The model is kept by pointer and must outlive
// the state.
bool init_streaming_state(StreamingState& st, const SortformerModel* model, const SortformerStreamConfig& cfg,
                          ggml_backend_t backend) {
  st.model = model;
  st.cfg = cfg;
  st.emb_dim = model->hp.enc_d_model;
  st.n_spk = model->hp.n_speakers;
  const size_t e = static_cast<size_t>(st.emb_dim), s = static_cast<size_t>(st.n_spk);
  st.cache_emb.assign(cfg.spkcache_len * e, 0.0f);
  st.cache_probs.assign(cfg.spkcache_len * s, 0.0f);
  st.fifo_emb.assign(static_cast<size_t>(cfg.fifo_len + cfg.chunk_len) * e, 0.0f);
  st.fifo_probs.assign(static_cast<size_t>(cfg.fifo_len + cfg.chunk_len) * s, 0.0f);
  st.silence_emb.assign(e, 0.0f);
  // These are starting sizes that spare reallocations while the stream runs; append_rows grows a
  // buffer that turns out too short. The live rows are given by spkcache_n and fifo_n, both zero
  // here.
  st.assembly.assign(
      static_cast<size_t>(cfg.spkcache_len + cfg.fifo_len + 2 * cfg.chunk_len + cfg.left_context + cfg.right_context) *
          e,
      0.0f);
  st.spkcache_n = st.fifo_n = st.n_silence = 0;
  st.cache_probs_valid = false;
  if (backend) {
    st.backend = backend;
    st.owns_backend = false;
  } else {
    st.backend = start_backend();
    st.owns_backend = true;
    st.own_pool.attach(st.backend, 0, vx_common::PoolWait::Sleep);
  }
  return st.backend != nullptr;
}

// The row order of cache, FIFO and window is a contract with update_speaker_cache, which finds its
// rows in the network's output by the same offsets. With 188 cache rows, 40 FIFO rows and a window
// of 14, T is 242.
int32_t assemble_input(StreamingState& st, const float* window, int32_t u) {
  const int32_t e = st.emb_dim;
  append_rows(st.assembly, 0, st.cache_emb.data(), st.spkcache_n, e);
  append_rows(st.assembly, st.spkcache_n, st.fifo_emb.data(), st.fifo_n, e);
  append_rows(st.assembly, st.spkcache_n + st.fifo_n, window, u, e);
  return st.spkcache_n + st.fifo_n + u;
}

// Scores each (frame, speaker) pair, raises the best pairs of each speaker so that no one speaker
// fills the cache, and keeps the K highest pairs overall. A frame can be kept more than once, for
// different speakers. The kept rows are grouped by speaker and in time order within a speaker, not
// in time order overall.
std::vector<int32_t> compress_speaker_cache(StreamingState& st) {
  const CompressionConstants& k = st.k;
  const int32_t N = st.spkcache_n, K = st.cfg.spkcache_len, ns = st.n_spk, R = N + k.silence_slots;
  // Each speaker's share of the cache less its silence slots. For K = 188 and 4 speakers the quota
  // is 47 - 3 = 44, giving k1 = 33, k2 = 66 and min_pos = 22. The division K / ns is an integer
  // one.
  const float quota = static_cast<float>(K / ns - k.silence_slots);
  const int32_t k1 = static_cast<int32_t>(quota * k.first_boost_rate);
  const int32_t k2 = static_cast<int32_t>(quota * k.second_boost_rate);
  const int32_t min_pos = static_cast<int32_t>(quota * k.positive_quota_rate);
  // Rows N to R - 1 stand for the silence slots. They stay at minus infinity through the boosts so
  // that they take no boost from a real frame.
  std::vector<float> S(static_cast<size_t>(R) * ns, -kInf);  // S[i * ns + s]
  const float* p = st.cache_probs.data();
  for (int32_t i = 0; i < N; ++i) {
    float L = 0.0f;
    for (int32_t t = 0; t < ns; ++t) L += std::log(std::max(1.0f - p[i * ns + t], k.score_floor));
    for (int32_t s = 0; s < ns; ++s) {
      const float q = p[i * ns + s];
      // The speaker's own 1 - q term cancels against the one in L, which leaves ln(2q) plus the
      // log of the other speakers' silence. A lone speaker at 0.9 scores ln 1.8 = 0.59; a second
      // speaker at 0.9 in the same frame adds ln 0.25 and brings it to -0.80. Clean single-speaker
      // frames therefore rank above overlaps. The floor keeps the logs finite at probability 1.
      S[i * ns + s] = q <= 0.5f ? -kInf
                                : std::log(std::max(q, k.score_floor)) - std::log(std::max(1.0f - q, k.score_floor)) +
                                      L + kLn2;
    }
  }
  for (int32_t s = 0; s < ns; ++s) {
    int32_t pos = 0;
    for (int32_t i = 0; i < N; ++i) pos += S[i * ns + s] > 0.0f;
    // A speaker with enough positive frames loses the weaker ones, mostly overlaps. One with fewer
    // keeps them as candidates, so a speaker heard mainly in overlap is still represented.
    if (pos >= min_pos)
      for (int32_t i = 0; i < N; ++i)
        if (S[i * ns + s] <= 0.0f && p[i * ns + s] > 0.5f) S[i * ns + s] = -kInf;
  }
  // Rows from K on are the newest in the cache, and the small bonus tips near-ties towards them.
  // Adding it to minus infinity changes nothing, so discarded pairs stay discarded.
  if (k.newest_bonus > 0.0f)
    for (int32_t i = K; i < N; ++i)
      for (int32_t s = 0; s < ns; ++s) S[i * ns + s] += k.newest_bonus;
  // The second pass ranks the scores the first one raised, and k2 is the larger count, so a
  // speaker's best k1 pairs gain 3 ln 2 in total and the following ones up to k2 gain ln 2. top_k
  // returns its list before any score is changed, so a pass does not disturb its own ranking.
  for (auto [kk, scale] : {std::pair<int32_t, float>{k1, 2.0f}, {k2, 1.0f}}) {
    for (int32_t s = 0; s < ns; ++s) {
      for (int32_t i : top_k(R, kk, [&](int32_t r) { return S[r * ns + s]; }))
        if (S[i * ns + s] != -kInf) S[i * ns + s] += scale * kLn2;
    }
  }
  // Set only after the boosts. At plus infinity these slots come first in the final choice, which
  // reserves silence_slots rows per speaker for the silence profile.
  for (int32_t i = N; i < R; ++i)
    for (int32_t s = 0; s < ns; ++s) S[i * ns + s] = kInf;
  // The flat index is speaker * R + frame, whereas S is stored frame by frame. With R = 203, x =
  // 410 is speaker 2, frame 4. The sort below relies on this numbering to group the kept rows by
  // speaker.
  auto flat = [&](int32_t x) { return S[(x % R) * ns + x / R]; };
  std::vector<int32_t> keep = top_k(R * ns, K, flat);
  // When fewer than K usable pairs exist, discarded ones were picked as well. They become the
  // sentinel, which config_valid keeps above every real index, so they sort to the end.
  for (int32_t& x : keep)
    if (flat(x) == -kInf) x = kEmptySlot;
  std::sort(keep.begin(), keep.end());
  const size_t e = static_cast<size_t>(st.emb_dim);
  std::vector<float> emb(static_cast<size_t>(K) * e), probs(static_cast<size_t>(K) * ns, 0.0f);
  for (int32_t r = 0; r < K; ++r) {
    const int32_t x = keep[static_cast<size_t>(r)];
    const int32_t frame = x % R;
    // The sentinel is tested first because its remainder modulo R could look like a real frame.
    // Both kinds of empty row get the mean silence embedding and keep the zero probabilities they
    // were created with.
    if (x == kEmptySlot || frame >= N) {
      std::copy(st.silence_emb.begin(), st.silence_emb.end(), emb.begin() + r * e);
    } else {
      std::copy_n(st.cache_emb.begin() + frame * e, e, emb.begin() + r * e);
      std::copy_n(st.cache_probs.begin() + frame * ns, ns, probs.begin() + r * ns);
    }
  }
  // The new vectors are built apart from the old ones because rows are reordered and repeated.
  // They hold exactly K rows, so the next append_rows grows them again.
  st.cache_emb = std::move(emb);
  st.cache_probs = std::move(probs);
  st.spkcache_n = K;
  return keep;
}

// P must have one row per row of the assembled input, laid out as assemble_input lays it out.
// Returns the probabilities of the chunk, without the context rows, and moves the state on: the
// chunk enters the FIFO, the oldest FIFO rows move into the cache when the FIFO is over its
// length, and the cache is compressed when it is over its own.
std::vector<float> update_speaker_cache(StreamingState& st, const float* P, const float* window, int32_t u,
                                        int32_t lc, int32_t rc) {
  const int32_t ns = st.n_spk, e = st.emb_dim, C = u - lc - rc;
  const int32_t base = st.spkcache_n + st.fifo_n;
  // Skips the cache, the FIFO and the left context. With 188 cache rows, 40 FIFO rows, lc = 1 and
  // C = 6, these are rows 229 to 234 of P.
  std::vector<float> chunk(P + static_cast<size_t>(base + lc) * ns, P + static_cast<size_t>(base + lc + C) * ns);
  // The FIFO frames were scored again in this pass, so their stored probabilities are replaced.
  // This has to precede the append, while fifo_n still counts the old rows.
  if (st.fifo_n >= 1)
    std::copy(P + static_cast<size_t>(st.spkcache_n) * ns, P + static_cast<size_t>(base) * ns, st.fifo_probs.begin());
  // The context rows stay out of the FIFO. The right context comes back as part of a later chunk,
  // and storing it here would enter those frames twice.
  append_rows(st.fifo_emb, st.fifo_n, window + static_cast<size_t>(lc) * e, C, e);
  append_rows(st.fifo_probs, st.fifo_n, chunk.data(), C, ns);
  st.fifo_n += C;
  if (st.fifo_n <= st.cfg.fifo_len) return chunk;

  // Takes out at least cache_update_period rows, so that the cache changes in larger and rarer
  // steps, and enough to bring the FIFO back to its length, but no more than it holds. With
  // fifo_len 100 and a period of 30, 110 rows give up 30 and 150 rows give up 50.
  const int32_t pop = std::min(st.fifo_n, std::max(st.cfg.cache_update_period, st.fifo_n - st.cfg.fifo_len));
  for (int32_t i = 0; i < pop; ++i) {
    float s = 0.0f;
    for (int32_t t = 0; t < ns; ++t) s += st.fifo_probs[static_cast<size_t>(i) * ns + t];
    // A frame whose speaker probabilities sum to less than the threshold counts as silence and
    // enters a running mean of the embeddings. The first one has weight 1 and replaces the zero
    // vector, the second has weight 1/2. Frames are counted as they leave the FIFO, so each is
    // counted once.
    if (s < st.k.silence_threshold) {
      st.n_silence += 1;
      const float w = 1.0f / static_cast<float>(st.n_silence);
      for (int32_t j = 0; j < e; ++j) {
        float& m = st.silence_emb[static_cast<size_t>(j)];
        m = m + w * (st.fifo_emb[static_cast<size_t>(i) * e + j] - m);
      }
    }
  }
  // Once set, the cache's probabilities travel with their rows and are not refreshed from later
  // passes. From the state init_streaming_state leaves, the cache is still empty at the first
  // visit and the copy moves no rows.
  if (!st.cache_probs_valid) {
    if (st.cache_probs.size() < static_cast<size_t>(st.spkcache_n) * ns)
      st.cache_probs.resize(static_cast<size_t>(st.spkcache_n) * ns);
    std::copy(P, P + static_cast<size_t>(st.spkcache_n) * ns, st.cache_probs.begin());
    st.cache_probs_valid = true;
  }
  // The popped rows are copied into the cache before drop_front_rows overwrites them, and both
  // appends use the old spkcache_n. Embeddings and probabilities must move together, since the
  // same row number refers to both.
  append_rows(st.cache_emb, st.spkcache_n, st.fifo_emb.data(), pop, e);
  append_rows(st.cache_probs, st.spkcache_n, st.fifo_probs.data(), pop, ns);
  st.spkcache_n += pop;
  drop_front_rows(st.fifo_emb, st.fifo_n, pop, e);
  drop_front_rows(st.fifo_probs, st.fifo_n, pop, ns);
  st.fifo_n -= pop;
  if (st.spkcache_n > st.cfg.spkcache_len) compress_speaker_cache(st);
  return chunk;
}

// The flag reports whether the network ran. On failure the cache, FIFO and silence profile are
// untouched, because update_speaker_cache has not been called, so the same window can be tried
// again.
std::vector<float> forward_with_cache(StreamingState& st, const float* window, int32_t u, int32_t lc, int32_t rc,
                                      bool* ok) {
  const int32_t t = assemble_input(st, window, u);
  const auto P = run_main_graph(st.graph, *st.model, st.assembly.data(), t, st.backend);
  *ok = !P.empty();
  if (P.empty()) return {};
  return update_speaker_cache(st, P.data(), window, u, lc, rc);
}

// --- Mel and PCM buffers of one track --------------------------------------

struct TrackBuffers {
  std::vector<float> pcm;
  std::vector<std::vector<float>> mel;  // one row per band
  // next_mel, mel_avail and the two offsets count from the start of the stream, not from the start
  // of the buffers: pcm[0] is sample pcm_offset and column 0 of mel is frame mel_offset. After an
  // update, mel_avail equals mel_offset + mel_cols. next_mel is the first frame not yet consumed
  // by a chunk, and total_frames counts output frames.
  int32_t mel_cols = 0, samples_seen = 0, next_mel = 0, mel_avail = 0, total_frames = 0, pcm_offset = 0,
          mel_offset = 0;
  // The sample just before pcm[0] once trim has cut the buffer. The mel processor takes the
  // preceding sample as an argument, so a cut must not lose it.
  float last_dropped_sample = 0.0f;
};

// chunk_end is a mel frame counted from the start of the stream; right and left are numbers of mel
// frames on either side of the chunk.
struct Geometry {
  int32_t chunk_end = 0, right = 0, left = 0;
};

namespace {

int32_t frames_of(int32_t n, int32_t hop) { return n > 0 ? n / hop + 1 : 0; }

// Extends the mel rows by the frames the new samples allow, recomputing a short overlap instead of
// the whole buffer. A call without new samples returns at once.
void stream_update_mel(TrackBuffers& tb, const mel::MelProcessor& proc, const SortformerModel& m) {
  const int32_t hop = m.hp.hop_samples, n_mels = m.hp.n_mels;
  const int32_t S = tb.pcm_offset + static_cast<int32_t>(tb.pcm.size());
  if (S == tb.samples_seen) return;
  if (tb.mel.empty() || tb.mel_cols == 0) {
    const auto v = proc.compute(tb.pcm.data(), tb.pcm.size(), 0.0f);
    const int32_t cols = static_cast<int32_t>(v.size() / n_mels);
    tb.mel.assign(static_cast<size_t>(n_mels), {});
    for (int32_t b = 0; b < n_mels; ++b)
      tb.mel[b].assign(v.begin() + static_cast<ptrdiff_t>(b) * cols, v.begin() + static_cast<ptrdiff_t>(b + 1) * cols);
    tb.mel_cols = cols;
    tb.samples_seen = S;
    tb.mel_avail = tb.mel_offset + tb.mel_cols;
    return;
  }
  const int32_t F = S / hop;
  if (tb.mel_avail < F) {
    // Restarts four frames before the first missing one, because the first frames of a span are
    // computed without the samples before it. At a hop of 160 that is 640 samples, more than the
    // 256 of half a 512-point transform. The repeated frames are skipped below.
    const int32_t start = std::max(tb.mel_avail - 4, tb.mel_offset);
    const int32_t i0 = hop * start - tb.pcm_offset;
    const int32_t L = S - hop * start;
    // The sample before the span comes from the buffer, is 0 at the very start of the stream, or
    // is the one trim saved when the span begins at the buffer's first sample.
    const float prev = i0 >= 1 ? tb.pcm[static_cast<size_t>(i0 - 1)] : (hop * start == 0 ? 0.0f : tb.last_dropped_sample);
    const auto v = proc.compute(tb.pcm.data() + i0, static_cast<size_t>(L), prev);
    const int32_t l = frames_of(L, hop);
    const int32_t skip = std::max(tb.mel_offset + tb.mel_cols - start, 0);
    // The limit F leaves out the processor's closing frame. With hop 160, 11 frames present and
    // 3200 samples in all: F = 20, start = 7, L = 2080, l = 14, skip = 4, and add = min(10, 9) =
    // 9, which brings mel_avail to 20.
    const int32_t add = std::min(l - skip, F - tb.mel_avail);
    // On an unexpected output size nothing is appended and mel_avail stays, so the next push
    // computes the same frames again.
    if (add >= 1 && static_cast<size_t>(l) * n_mels == v.size()) {
      for (int32_t b = 0; b < n_mels; ++b) {
        const auto row = v.begin() + static_cast<ptrdiff_t>(b) * l + skip;
        tb.mel[b].insert(tb.mel[b].end(), row, row + add);
      }
      tb.mel_cols += add;
      tb.mel_avail = tb.mel_offset + tb.mel_cols;
    }
  }
  tb.samples_seen = S;
}

// A normal step waits for a full chunk and its full right context: with factor 8, a chunk of 6 and
// a right context of 7 it needs 104 mel frames. A flush step runs on a single remaining frame,
// with a shorter chunk and whatever look-ahead is left. The left context is shorter near the start
// of the stream, and zero at the first step.
bool step_geometry(const TrackBuffers& tb, const SortformerStreamConfig& c, int32_t sub, bool flush, Geometry& g) {
  const int32_t need = flush ? 1 : sub * (c.chunk_len + c.right_context);
  if (tb.mel_avail - tb.next_mel < need) return false;
  g.chunk_end = std::min(tb.mel_avail, tb.next_mel + sub * c.chunk_len);
  g.right = std::min(tb.mel_avail - g.chunk_end, sub * c.right_context);
  g.left = std::min(tb.next_mel, sub * c.left_context);
  return true;
}

// The band-major window of a step, or empty when it is not in the buffer.
std::vector<float> copy_window(const TrackBuffers& tb, const Geometry& g, int32_t next_mel, int32_t n_mels,
                               int32_t* w_out) {
  const int32_t first = next_mel - g.left, end = g.chunk_end + g.right, w = end - first;
  *w_out = w;
  if (first < tb.mel_offset || end > tb.mel_offset + tb.mel_cols || w < 1) return {};
  std::vector<float> out(static_cast<size_t>(n_mels) * w);
  for (int32_t b = 0; b < n_mels; ++b)
    std::copy_n(tb.mel[b].begin() + (first - tb.mel_offset), w, out.begin() + static_cast<ptrdiff_t>(b) * w);
  return out;
}

// Drops the history that no later window or mel update reads. It keeps the left context of the
// next chunk and 8 frames more, which covers the 4 that stream_update_mel goes back. With next_mel
// = 100 and a left context of 8 mel frames, the frames before 84 go.
void trim(TrackBuffers& tb, const SortformerStreamConfig& c, int32_t sub, int32_t hop) {
  const int32_t keep_from = tb.next_mel - sub * c.left_context;
  const int32_t d = keep_from < 9 ? 0 : keep_from - 8;
  const int32_t drop = d - tb.mel_offset;
  if (drop <= 0) return;
  if (tb.mel_cols - drop > 0) {
    for (auto& row : tb.mel) row.erase(row.begin(), row.begin() + drop);
    tb.mel_cols -= drop;
    tb.mel_offset += drop;
  }
  // The samples are cut at the same frame as the mel rows, so a span starting at mel_offset or
  // later is still in the buffer. The last dropped sample has to be read before the erase.
  const int32_t s = d * hop - tb.pcm_offset;
  if (s > 0 && s < static_cast<int32_t>(tb.pcm.size())) {
    tb.last_dropped_sample = tb.pcm[static_cast<size_t>(s - 1)];
    tb.pcm.erase(tb.pcm.begin(), tb.pcm.begin() + s);
    tb.pcm_offset += s;
  }
}

SortformerStreamConfig config_or_default(const SortformerStreamConfig* c) {
  return c ? *c : sortformer_stream_config_default();
}

}  // namespace

}  // namespace sortformer

using sortformer::logger;

// The model is borrowed and must outlive the stream; the state and the mel processor are built
// from it too.
struct SortformerStream {
  SortformerModel* model = nullptr;
  SortformerStreamConfig cfg{};
  sortformer::StreamingState state;
  std::unique_ptr<mel::MelProcessor> proc;
  sortformer::TrackBuffers tb;
  bool finished = false;

  // One chunk step; appends the chunk's rows to `rows` and returns its frames.
  int32_t step(bool flush, std::vector<float>& rows) {
    using namespace sortformer;
    const int32_t sub = model->hp.enc_subsampling, n_mels = model->hp.n_mels;
    Geometry g;
    // A return of 0 ends the caller's loop, whether audio is lacking or something failed. Until
    // the network has succeeded nothing in tb has moved, so a later push can try the same chunk
    // again.
    if (!step_geometry(tb, cfg, sub, flush, g)) return 0;
    int32_t w = 0;
    const auto win = copy_window(tb, g, tb.next_mel, n_mels, &w);
    if (win.empty()) return 0;
    const float* window = win.data();
    const auto emb = run_pre_encoder_batch(state.pre, *model, &window, n_mels, w, 1, state.backend);
    if (emb.empty()) return 0;
    const int32_t u = static_cast<int32_t>(emb.size() / state.emb_dim);
    // Converts the context from mel frames to output frames. The right side rounds up because it
    // can be a partial group during a flush: with factor 8, left 8, chunk 48 and right 20, the
    // window of 76 gives u = 10, lc = 1 and rc = 3, so C = 6.
    const int32_t lc = (g.left + sub / 2) / sub, rc = (g.right + sub - 1) / sub, C = u - lc - rc;
    if (C <= 0) return 0;
    bool ok = false;
    const auto chunk = forward_with_cache(state, emb.data(), u, lc, rc, &ok);
    if (!ok) return 0;
    tb.next_mel = g.chunk_end;
    tb.total_frames += C;
    rows.insert(rows.end(), chunk.begin(), chunk.end());
    return C;
  }
};

extern "C" {

SortformerStream* sortformer_stream_create(SortformerModel* model, const SortformerStreamConfig* config) {
  if (!model) return nullptr;
  const auto t0 = std::chrono::steady_clock::now();
  const SortformerStreamConfig cfg = sortformer::config_or_default(config);
  if (!sortformer::config_valid(cfg, model->hp.n_speakers)) {
    logger()->error("stream configuration refused");
    return nullptr;
  }
  return vx_common::guard_c_call<SortformerStream*>(nullptr, [&]() -> SortformerStream* {
    // Owned until it is handed out, so a throw while setting up frees it.
    auto s = std::make_unique<SortformerStream>();
    s->model = model;
    s->cfg = cfg;
    sortformer::init_streaming_state(s->state, model, cfg, model->backend);
    s->proc = sortformer::make_mel_processor(*model, model->backend);
    if (!s->proc) {
      logger()->error("failed to create mel spectrogram processor");
      return nullptr;
    }
    logger()->info("stream created in {} ms", static_cast<int64_t>(sortformer::ms_since(t0)));
    return s.release();
  }, [](const char* what) { logger()->error("stream creation failed: {}", what); });
}

// One push can complete several chunks or none. Null is also returned when no chunk was completed,
// so it does not by itself signal an error. The result's times count from the start of the stream.
SortformerResult* sortformer_stream_push(SortformerStream* s, const float* pcm, int32_t n_samples, float threshold) {
  if (!s || !pcm || n_samples <= 0 || s->finished) return nullptr;
  return vx_common::guard_c_call<SortformerResult*>(nullptr, [&]() -> SortformerResult* {
    vx_log::InferenceScope scope("sortformer", "stream_push");
    const SortformerModel& m = *s->model;
    s->tb.pcm.insert(s->tb.pcm.end(), pcm, pcm + n_samples);
    sortformer::stream_update_mel(s->tb, *s->proc, m);
    // Read before the steps, which advance total_frames. After 12 earlier output frames the result
    // starts at 0.96 s.
    const float start = static_cast<float>(s->tb.total_frames) * sortformer::kFrameSeconds;
    std::vector<float> rows;
    int32_t frames = 0;
    while (int32_t c = s->step(false, rows)) frames += c;
    // Runs after the loop, since each step still reads its left context from the buffer.
    sortformer::trim(s->tb, s->cfg, m.hp.enc_subsampling, m.hp.hop_samples);
    if (frames == 0) return nullptr;
    return sortformer::build_diar_result(std::move(rows), frames, m.hp.n_speakers, threshold, start);
  }, [](const char* what) { logger()->error("stream push failed: {}", what); });
}

SortformerResult* sortformer_stream_flush(SortformerStream* s, float threshold) {
  if (!s || s->finished) return nullptr;
  // Set before the work, so that a flush that fails or throws also ends the stream: later pushes
  // and flushes return null.
  s->finished = true;
  return vx_common::guard_c_call<SortformerResult*>(nullptr, [&]() -> SortformerResult* {
    const auto t0 = std::chrono::steady_clock::now();
    const SortformerModel& m = *s->model;
    sortformer::stream_update_mel(s->tb, *s->proc, m);
    const float start = static_cast<float>(s->tb.total_frames) * sortformer::kFrameSeconds;
    std::vector<float> rows;
    int32_t frames = 0, steps = 0;
    // Each round consumes up to one chunk of mel frames, and the loop ends when next_mel reaches
    // mel_avail or a step fails.
    while (int32_t c = s->step(true, rows)) {
      frames += c;
      ++steps;
    }
    if (frames == 0) {
      logger()->info("stream flush: no output ({} ms)", static_cast<int64_t>(sortformer::ms_since(t0)));
      return nullptr;
    }
    logger()->info("stream flush ({} chunks, {} frames): {} ms", steps, frames,
                   static_cast<int64_t>(sortformer::ms_since(t0)));
    return sortformer::build_diar_result(std::move(rows), frames, m.hp.n_speakers, threshold, start);
  }, [](const char* what) { logger()->error("stream flush failed: {}", what); });
}

void sortformer_stream_free(SortformerStream* s) { delete s; }

}  // extern "C"

// --- Batched streaming ------------------------------------------------------

struct SortformerStreamBatch {
  SortformerModel* model = nullptr;
  SortformerStreamConfig cfg{};
  int32_t n_tracks = 0;
  vx_common::ThreadPool pool;  // of the backend; freed after it
  ggml_backend_t backend = nullptr;
  std::unique_ptr<mel::MelProcessor> proc;
  // One state and one buffer set per track, at the same index. The tracks advance in step, while
  // the two graph caches below are shared and run all tracks at once.
  std::vector<std::unique_ptr<sortformer::StreamingState>> states;
  std::vector<sortformer::TrackBuffers> tracks;
  sortformer::GraphCache graph;
  sortformer::PreEncoderCache pre;
  bool finished = false;
  // Per track, the stretch its caller found quiet ([from, until) in
  // samples); none at first.
  std::vector<std::pair<int64_t, int64_t>> quiet;
  int64_t quiet_steps = 0;
  // The team the steps run on: a live batch's steps come one per chunk of
  // audio and take a small part of that time, and then run on one thread
  // (vx_common::PacedTeam).
  vx_common::PacedTeam team{1};

  // Reports a finished network step to the pacing team and resizes the pool only when the team's
  // thread count has changed. Steps over quiet audio return before this call and are not reported.
  void choose_team(std::chrono::steady_clock::time_point start, double took, double estimated) {
    const int before = team.threads();
    const int after = team.after_step(std::chrono::duration<double>(start.time_since_epoch()).count(), took, estimated);
    if (after != before) pool.set_n_threads(after);
  }

  // The processor, states and graphs use the backend, so they are released first. The states
  // borrow it and do not free it. The pool is a member and is destroyed after this body.
  ~SortformerStreamBatch() {
    proc.reset();
    states.clear();
    graph.reset();
    pre.reset();
    if (backend) ggml_backend_free(backend);
  }

  // One step of all tracks; appends each track's rows and returns the frames per track.
  int32_t step(bool flush, std::vector<std::vector<float>>& rows) {
    using namespace sortformer;
    const int32_t sub = model->hp.enc_subsampling, n_mels = model->hp.n_mels, e = model->hp.enc_d_model;
    Geometry g;
    // The first track stands for all: every push gives the tracks the same number of samples, so
    // their frame counts agree.
    if (!step_geometry(tracks[0], cfg, sub, flush, g)) return 0;
    const int32_t next = tracks[0].next_mel;
    // Every track's window (the same length) through one pre-encoder graph.
    std::vector<std::vector<float>> wins(static_cast<size_t>(n_tracks));
    std::vector<const float*> mels(static_cast<size_t>(n_tracks));
    int32_t w = 0;
    for (int32_t t = 0; t < n_tracks; ++t) {
      wins[t] = copy_window(tracks[t], g, next, n_mels, &w);
      if (wins[t].empty()) {
        logger()->warn("batch step: window of track {} is not buffered; step skipped", t);
        return 0;
      }
      mels[t] = wins[t].data();
    }
    const auto started = std::chrono::steady_clock::now();
    const double work_before = vx_common::estimated_work_ns();
    const auto all = run_pre_encoder_batch(pre, *model, mels.data(), n_mels, w, n_tracks, backend);
    if (all.empty()) return 0;
    const int32_t u = static_cast<int32_t>(all.size() / e / n_tracks);
    std::vector<const float*> emb(static_cast<size_t>(n_tracks));
    for (int32_t t = 0; t < n_tracks; ++t) emb[t] = all.data() + static_cast<size_t>(t) * u * e;
    const int32_t lc = (g.left + sub / 2) / sub, rc = (g.right + sub - 1) / sub, C = u - lc - rc;
    if (C <= 0) return 0;
    // Tested after the pre-encoder because the quiet path still needs the embeddings for the FIFO;
    // what it saves is the main graph.
    if (window_quiet(g, next)) {
      ++quiet_steps;
      for (int32_t t = 0; t < n_tracks; ++t) {
        const auto chunk = quiet_step(*states[t], emb[t], u, lc, rc);
        rows[t].insert(rows[t].end(), chunk.begin(), chunk.end());
        tracks[t].next_mel = g.chunk_end;
        tracks[t].total_frames += C;
      }
      return C;
    }
    // sortformer_streaming_step_batch: one graph for all tracks.
    std::vector<const float*> inputs(static_cast<size_t>(n_tracks));
    int32_t t0 = 0;
    bool mismatch = false;
    for (int32_t t = 0; t < n_tracks; ++t) {
      // Row counts agree across tracks because the pops and the compression in
      // update_speaker_cache depend on counts, not on the audio. The check covers all tracks
      // before any state changes, so a mismatch leaves every cache and FIFO as it was.
      const int32_t tt = assemble_input(*states[t], emb[t], u);
      if (t == 0) t0 = tt;
      if (tt != t0) {
        logger()->warn(
            "batch step: total_frames mismatch (session[0]={}, session[{}]={}). All sessions must be pushed in sync.",
            t0, t, tt);
        mismatch = true;
      }
      inputs[t] = states[t]->assembly.data();
    }
    if (mismatch) return 0;  // no track's rows may be read beyond its own length
    const auto P = run_batch_graph(graph, *model, inputs.data(), t0, n_tracks, backend);
    if (P.empty()) return 0;
    choose_team(started, ms_since(started) / 1e3, (vx_common::estimated_work_ns() - work_before) / 1e9);
    // The output holds one T x speakers block per track, one after another.
    const size_t per = static_cast<size_t>(t0) * model->hp.n_speakers;
    for (int32_t t = 0; t < n_tracks; ++t) {
      const auto chunk = update_speaker_cache(*states[t], P.data() + t * per, emb[t], u, lc, rc);
      rows[t].insert(rows[t].end(), chunk.begin(), chunk.end());
      tracks[t].next_mel = g.chunk_end;
      tracks[t].total_frames += C;
    }
    return C;
  }

  // Whether every track's caller found the step's whole window quiet: the
  // samples its first mel frame reaches back to, up to those its chunk's
  // last frame reaches (the look-ahead beyond the chunk needs only no speech
  // heard in it).
  bool window_quiet(const sortformer::Geometry& g, int32_t next) const {
    if (quiet.empty()) return false;
    const int64_t hop = model->hp.hop_samples, half = model->hp.n_fft / 2;
    // With hop 160, a 512-point transform, next = 48, left = 8 and a chunk end of 96, the quiet
    // stretch must cover samples 6144 to 15616. The clamp handles the start of the stream, where
    // half a transform reaches before sample 0.
    const int64_t first = std::max<int64_t>(0, int64_t{next - g.left} * hop - half);
    const int64_t chunk_end = int64_t{g.chunk_end} * hop + half;
    for (const auto& [from, until] : quiet)
      if (first < from || chunk_end > until) return false;
    return true;
  }

  // A step over quiet audio: the chunk's frames get zero probabilities and
  // go into the FIFO with the embeddings the pre-encoder gave them, as if
  // the network had found nobody speaking; what the FIFO and the cache hold
  // keeps the probabilities it had.
  static std::vector<float> quiet_step(sortformer::StreamingState& st, const float* emb, int32_t u, int32_t lc,
                                       int32_t rc) {
    const size_t ns = static_cast<size_t>(st.n_spk);
    // Laid out like the network's output, so update_speaker_cache works unchanged. The window rows
    // stay zero, and their sum is below the silence threshold, so these frames feed the silence
    // profile if they leave the FIFO with those values.
    std::vector<float> P(static_cast<size_t>(st.spkcache_n + st.fifo_n + u) * ns, 0.0f);
    std::copy_n(st.cache_probs.begin(), static_cast<size_t>(st.spkcache_n) * ns, P.begin());
    std::copy_n(st.fifo_probs.begin(), static_cast<size_t>(st.fifo_n) * ns,
                P.begin() + static_cast<ptrdiff_t>(st.spkcache_n * ns));
    return sortformer::update_speaker_cache(st, P.data(), emb, u, lc, rc);
  }

  // Turns the rows into one result per track, owned by the caller. With no frames, every entry of
  // out is set to null.
  int32_t deliver(std::vector<std::vector<float>>& rows, int32_t frames, SortformerResult** out, float threshold) {
    const int32_t ns = model->hp.n_speakers;
    if (frames == 0) {
      for (int32_t t = 0; t < n_tracks; ++t) out[t] = nullptr;
      return 0;
    }
    for (int32_t t = 0; t < n_tracks; ++t) {
      const int32_t n = static_cast<int32_t>(rows[t].size() / ns);
      // The steps have already added this call's frames to total_frames, so they are taken off
      // again: 18 in total with 6 new ones start at 0.96 s.
      const float offset = static_cast<float>(tracks[t].total_frames - n) * sortformer::kFrameSeconds;
      out[t] = sortformer::build_diar_result(std::move(rows[t]), n, ns, threshold, offset);
    }
    return frames;
  }
};

extern "C" {

SortformerStreamBatch* sortformer_stream_batch_create(SortformerModel* model, const SortformerStreamConfig* config,
                                                      int32_t n_tracks) {
  if (!model || n_tracks <= 0) return nullptr;
  const SortformerStreamConfig cfg = sortformer::config_or_default(config);
  if (!sortformer::config_valid(cfg, model->hp.n_speakers) || n_tracks > 64) {
    logger()->error("batch configuration refused");
    return nullptr;
  }
  return vx_common::guard_c_call<SortformerStreamBatch*>(nullptr, [&]() -> SortformerStreamBatch* {
    auto* b = new (std::nothrow) SortformerStreamBatch();
    if (!b) return nullptr;
    b->model = model;
    b->cfg = cfg;
    b->n_tracks = n_tracks;
    b->backend = sortformer::start_backend();
    // The batch runs on a backend of its own, with the model's thread setting. The pool is
    // attached before the team is built, because the team starts from the pool's thread count.
    b->pool.attach(b->backend, model->cpu_threads, vx_common::PoolWait::Sleep);
    b->team = vx_common::PacedTeam(b->pool.n_threads());
    b->proc = sortformer::make_mel_processor(*model, b->backend);
    if (!b->proc) {
      logger()->error("failed to create mel spectrogram processor for batch");
      delete b;
      return nullptr;
    }
    b->tracks.resize(static_cast<size_t>(n_tracks));
    for (int32_t t = 0; t < n_tracks; ++t) {
      b->states.push_back(std::make_unique<sortformer::StreamingState>());
      // Passing the batch's backend makes each state borrow it, so the tracks do not start
      // backends of their own.
      sortformer::init_streaming_state(*b->states.back(), model, cfg, b->backend);
    }
    return b;
  }, [](const char* what) { logger()->error("batch creation failed: {}", what); });
}

// Returns the number of new output frames per track, 0 when no chunk was completed. All track
// pointers are checked before any samples are appended, so a null one cannot put the tracks out of
// step. Calls refused by these checks leave out unwritten.
int32_t sortformer_stream_batch_push(SortformerStreamBatch* b, const float* const* pcm, int32_t n_samples,
                                     SortformerResult** out, float threshold) {
  if (!b || !pcm || !out || n_samples < 1 || b->finished) return 0;
  for (int32_t t = 0; t < b->n_tracks; ++t)
    if (!pcm[t]) return 0;
  return vx_common::guard_c_call<int32_t>(0, [&]() -> int32_t {
    const SortformerModel& m = *b->model;
    for (int32_t t = 0; t < b->n_tracks; ++t) {
      b->tracks[t].pcm.insert(b->tracks[t].pcm.end(), pcm[t], pcm[t] + n_samples);
      sortformer::stream_update_mel(b->tracks[t], *b->proc, m);
    }
    std::vector<std::vector<float>> rows(static_cast<size_t>(b->n_tracks));
    int32_t frames = 0;
    while (int32_t c = b->step(false, rows)) frames += c;
    // Trims all tracks with the same settings after the last step, which keeps their buffer
    // offsets equal as well.
    for (auto& tb : b->tracks) sortformer::trim(tb, b->cfg, m.hp.enc_subsampling, m.hp.hop_samples);
    return b->deliver(rows, frames, out, threshold);
  }, [&](const char* what) {
    // The caller may free whatever out holds, so after an exception the entries are cleared and
    // not left undefined.
    for (int32_t t = 0; t < b->n_tracks; ++t) out[t] = nullptr;
    logger()->error("batch push failed: {}", what);
  });
}

int32_t sortformer_stream_batch_flush(SortformerStreamBatch* b, SortformerResult** out, float threshold) {
  if (!b || !out || b->finished) return 0;
  // Set before the work, so the batch accepts nothing more even if the flush throws.
  b->finished = true;
  return vx_common::guard_c_call<int32_t>(0, [&]() -> int32_t {
    const auto t0 = std::chrono::steady_clock::now();
    for (auto& tb : b->tracks) sortformer::stream_update_mel(tb, *b->proc, *b->model);
    std::vector<std::vector<float>> rows(static_cast<size_t>(b->n_tracks));
    int32_t frames = 0, steps = 0;
    while (int32_t c = b->step(true, rows)) {
      frames += c;
      ++steps;
    }
    const auto ms = static_cast<int64_t>(sortformer::ms_since(t0));
    if (frames == 0)
      logger()->info("batch flush: no output ({} tracks, {} ms)", b->n_tracks, ms);
    else
      logger()->info("batch flush ({} tracks, {} chunks, {} frames): {} ms", b->n_tracks, steps, frames, ms);
    return b->deliver(rows, frames, out, threshold);
  }, [&](const char* what) {
    for (int32_t t = 0; t < b->n_tracks; ++t) out[t] = nullptr;
    logger()->error("batch flush failed: {}", what);
  });
}

int32_t sortformer_stream_batch_set_quiet(SortformerStreamBatch* b, int32_t track, int64_t quiet_from,
                                          int64_t heard_until) {
  if (!b || track < 0 || track >= b->n_tracks) return 0;
  // Tracks that have not reported yet get an empty stretch that no window fits in, so the network
  // is skipped only once every track has a stretch covering the window. A later call for the same
  // track replaces its stretch.
  if (b->quiet.empty()) b->quiet.assign(static_cast<size_t>(b->n_tracks), {INT64_MAX, 0});
  b->quiet[static_cast<size_t>(track)] = {quiet_from, heard_until};
  return 1;
}

void sortformer_stream_batch_free(SortformerStreamBatch* b) { delete b; }

}  // extern "C"

#ifdef KAVLO_TEST_HOOKS
int64_t sortformer::batch_quiet_steps(const SortformerStreamBatch* b) { return b->quiet_steps; }

void sortformer::stream_buffered(const SortformerStream* s, int32_t* pcm_samples, int32_t* mel_frames) {
  *pcm_samples = static_cast<int32_t>(s->tb.pcm.size());
  *mel_frames = s->tb.mel_cols;
}
#endif

// The batch driver: texts into words and tokens, long texts cut into chunks
// at word boundaries, short chunks packed into shared encoder rows (kept
// apart by document ids), rows grouped into length buckets, then the
// encoder and the span head in batches, and the span scores decoded into
// entities with byte ranges of the input texts.
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>

#include "gliner_internal.h"

namespace gliner {

namespace {

using Clock = std::chrono::steady_clock;

// Fractions of a microsecond are dropped on each call, so two stages of 1.9 us add up to 2, and
// the stage sums can fall short of the total.
int64_t micros(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration_cast<std::chrono::microseconds>(b - a).count();
}

// The leading decimal number of a variable as atoi reads it (0 without one),
// clamped to int.
int env_int(const char* name) {
  // An unset variable and one without a number both give 0, which the callers treat as "use the
  // default". strtoll saturates on overflow, so the clamp also handles numbers too long for long
  // long.
  const char* v = std::getenv(name);
  if (v == nullptr) return 0;
  const long long n = std::strtoll(v, nullptr, 10);
  return static_cast<int>(std::clamp<long long>(n, INT_MIN, INT_MAX));
}

// One encoder input cut from a text. text is the index into the caller's texts, and word_offset is
// the chunk's first word within that text, added to chunk-local word numbers when entities are
// built.
struct TextChunk {
  EncoderInput input;
  size_t text = 0;
  int32_t word_offset = 0;
};

}  // namespace

// Unset, non-numeric, zero and negative values all fall back to the defaults, so the limits are at
// least 1 and the batch loops can advance.
BatchLimits batch_limits_from_env() {
  BatchLimits l;
  const int t = env_int("GLINER_T_PACK_TARGET");
  l.t_pack = t > 0 ? t : 64;
  const int b = env_int("GLINER_B_MAX");
  l.b_max = b >= 1 ? b : 32;
  const int s = env_int("GLINER_SPAN_B_MAX");
  l.span_b_max = s >= 1 ? s : 64;
  // Only the presence of the variable counts; a value of 0 also turns the buckets off.
  l.disable_bucket = std::getenv("GLINER_DISABLE_BUCKET") != nullptr;
  return l;
}

// With t_pack 64, chunks of 30, 40 and 20 tokens give two packs: 40 does not fit beside 30 (70),
// but 20 does (50), so the first pack holds chunks 0 and 2. Pack order is therefore not chunk
// order. Chunks must not be longer than t_max.
std::vector<TokenPack> pack_chunks(const std::vector<const std::vector<int32_t>*>& chunk_ids, int t_pack, int t_max) {
  std::vector<TokenPack> packs;
  for (size_t c = 0; c < chunk_ids.size(); ++c) {
    const std::vector<int32_t>& ids = *chunk_ids[c];
    const int32_t n = static_cast<int32_t>(ids.size());
    // The limit follows the incoming chunk. One of 100 tokens gets a limit of 100 and so a pack of
    // its own, and a later chunk of 20 cannot join it, as 120 exceeds 64.
    const int32_t limit = std::min(std::max(n, t_pack), t_max);
    TokenPack* target = nullptr;
    for (TokenPack& p : packs)
      if (p.length + n <= limit) {
        target = &p;
        break;
      }
    if (target == nullptr) target = &packs.emplace_back();
    // Numbered before the member is added, so documents start at 1 and 0 stays free for padding.
    const int32_t doc = static_cast<int32_t>(target->members.size()) + 1;
    target->members.emplace_back(c, target->length);
    target->ids.insert(target->ids.end(), ids.begin(), ids.end());
    target->doc_ids.insert(target->doc_ids.end(), ids.size(), doc);
    target->length += n;
  }
  return packs;
}

// Each chunk starts where the last one ended, so the ranges cover all words without gaps or
// overlap. Zero words give no chunks and true.
bool split_chunks(size_t n, const std::function<bool(size_t, size_t)>& fits,
                  std::vector<std::pair<size_t, size_t>>* chunks, size_t* failed_at) {
  chunks->clear();
  for (size_t a = 0; a < n;) {
    size_t best = 0, unfit = 0;
    // If everything fits and n is 40, the ends tried are 1, 2, 4, 8, 16 and 32; 48 is past n, so
    // the chunk is [0, 32) and the next round yields [32, 40).
    for (size_t e = a + 1, step = 1; e <= n; e += step, step = std::min<size_t>(step * 2, 16)) {
      if (!fits(a, e)) {
        unfit = e;
        break;
      }
      best = e;
      if (e == n) break;
    }
    // Ends start at a + 1, so 0 can stand for "nothing fitted".
    if (best == 0) {
      *failed_at = a;
      return false;
    }
    // If 32 fits, 48 does not and the true limit is 37, this tries 47 down to 37 and stops. The
    // gap is at most 16, so it costs no more than 15 further calls of fits.
    for (size_t e = unfit ? unfit - 1 : 0; unfit && e > best; --e)
      if (fits(a, e)) {
        best = e;
        break;
      }
    chunks->emplace_back(a, best);
    a = best;
  }
  return true;
}

// For T = 512 and 12 heads a row takes 3,145,728 scores, so 10 rows fit in 2^25. A row over the
// budget still goes alone. T must be positive, as it ends up in the divisor.
size_t encoder_rows_per_call(int T, uint32_t heads) {
  const size_t per_row = static_cast<size_t>(T) * static_cast<size_t>(T) * std::max<uint32_t>(heads, 1);
  return std::max<size_t>(1, kMaxScoresPerCall / per_row);
}

// 512 gives 64, 128, 256, 512 and 100 gives 64, 100. The last entry is t_max itself, so every pack
// has a bucket.
std::vector<int> bucket_lengths(int t_max, bool disable_bucket) {
  if (disable_bucket || t_max < 65) return {t_max};
  std::vector<int> out;
  for (int v = 64; v < t_max; v *= 2) out.push_back(v);
  out.push_back(t_max);
  return out;
}

}  // namespace gliner

using gliner::EncoderInput;
using gliner::PredictedEntity;

// The result has one entry per text, empty for a text without words. After a failure it still
// holds the entities decoded so far, so callers must look at error to tell the cases apart.
std::vector<std::vector<PredictedEntity>> Gliner::predict_batch(const std::vector<std::string>& texts,
                                                                const std::vector<std::string>& labels,
                                                                bool flat_spans, bool multi_label, float threshold,
                                                                GlinerBatchStats* stats) {
  using gliner::Clock;
  error.clear();
  const Clock::time_point t0 = Clock::now();
  std::vector<std::vector<PredictedEntity>> result(texts.size());
  GlinerBatchStats local{};
  auto finish = [&] {
    local.total_us = gliner::micros(t0, Clock::now());
    if (stats) *stats = local;
    return result;
  };
  if (!tokenizer || !encoder || !span_head) {
    error = "Gliner not initialized";
    return finish();
  }
  if (texts.empty() || labels.empty()) return finish();

  const gliner::Hparams& hp = loader->hparams();
  const gliner::BatchLimits lim = gliner::batch_limits_from_env();
  const int T_max = static_cast<int>(hp.max_pos);
  const int T_pack = std::min(lim.t_pack, T_max);
  const int D = static_cast<int>(hp.d_proj), K = static_cast<int>(labels.size());
  const size_t Dz = static_cast<size_t>(D);

  // Words and chunks.
  std::vector<std::vector<std::pair<uint32_t, uint32_t>>> offsets(texts.size());
  std::vector<gliner::TextChunk> chunks;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (texts[i].empty()) continue;
    EncoderInput whole = tokenizer->tokenize_text(texts[i], labels);
    if (whole.words.empty()) continue;
    // Copied before whole may be moved away below. These are offsets for the full text and serve
    // all of its chunks.
    offsets[i] = whole.word_offsets;
    if (whole.input_ids.size() <= static_cast<size_t>(T_max)) {
      chunks.push_back({std::move(whole), i, 0});
      continue;
    }
    const std::vector<std::string>& words = whole.words;
    // Each trial tokenizes the words again together with all labels, so the measured length
    // includes the prompt and every chunk carries its own label markers.
    auto build = [&](size_t a, size_t e) {
      return tokenizer->build_encoder_input(std::vector<std::string>(words.begin() + a, words.begin() + e), labels);
    };
    std::vector<std::pair<size_t, size_t>> ranges;
    size_t failed_at = 0;
    if (!gliner::split_chunks(
            words.size(), [&](size_t a, size_t e) { return build(a, e).input_ids.size() <= static_cast<size_t>(T_max); },
            &ranges, &failed_at)) {
      error = "long-text split: single-word chunk exceeds T_max at word " + std::to_string(failed_at) + " of text " +
              std::to_string(i);
      return finish();
    }
    for (const auto& [a, e] : ranges) chunks.push_back({build(a, e), i, static_cast<int32_t>(a)});
  }
  local.prep_us = gliner::micros(t0, Clock::now());
  if (chunks.empty()) return finish();

  // Rows, buckets and the encoder.
  std::vector<const std::vector<int32_t>*> chunk_ids;
  // These pointers refer into chunks, which must not grow or be reordered while they are in use.
  for (const auto& c : chunks) chunk_ids.push_back(&c.input.input_ids);
  std::vector<gliner::TokenPack> packs = gliner::pack_chunks(chunk_ids, T_pack, T_max);
  const std::vector<int> buckets = gliner::bucket_lengths(T_max, lim.disable_bucket);
  std::vector<std::vector<size_t>> in_bucket(buckets.size());
  for (size_t p = 0; p < packs.size(); ++p) {
    size_t b = 0;
    while (b + 1 < buckets.size() && buckets[b] < packs[p].length) ++b;
    in_bucket[b].push_back(p);
  }
  std::vector<size_t> region(packs.size());
  std::vector<int32_t> padded(packs.size());
  size_t store_size = 0;
  for (const auto& members : in_bucket) {
    int32_t T_b = 0;
    // Rows are padded to the longest one present, not to the bucket's length: rows of 70 and 90 in
    // the 128 bucket are both padded to 90.
    for (size_t p : members) T_b = std::max(T_b, packs[p].length);
    for (size_t p : members) {
      packs[p].ids.resize(static_cast<size_t>(T_b), hp.pad_token);
      packs[p].doc_ids.resize(static_cast<size_t>(T_b), 0);
      padded[p] = T_b;
      // Counted in floats, not tokens: a row takes T_b x D places in the store.
      region[p] = store_size;
      store_size += static_cast<size_t>(T_b) * Dz;
    }
  }
  std::vector<float> store(store_size);
  std::vector<float> enc_out;
  for (const auto& members : in_bucket) {
    for (size_t first = 0, count = 0; first < members.size(); first += count) {
      const int T_b = padded[members[first]];
      // All three terms are at least 1, so first moves on each round.
      count = std::min({members.size() - first, static_cast<size_t>(lim.b_max), gliner::encoder_rows_per_call(T_b, hp.n_heads)});
      std::vector<int32_t> ids, docs;
      for (size_t m = first; m < first + count; ++m) {
        ids.insert(ids.end(), packs[members[m]].ids.begin(), packs[members[m]].ids.end());
        docs.insert(docs.end(), packs[members[m]].doc_ids.begin(), packs[members[m]].doc_ids.end());
      }
      const Clock::time_point te = Clock::now();
      std::string err;
      if (!encoder->forward_batch(static_cast<int>(count), T_b, ids, docs, &enc_out, &err)) {
        error = "encoder: " + err;
        return finish();
      }
      local.encoder_us += gliner::micros(te, Clock::now());
      const size_t block = static_cast<size_t>(T_b) * Dz;
      // The output buffer is reused by the next call, so each row is copied to its pack's region
      // now.
      for (size_t m = 0; m < count; ++m)
        std::copy(enc_out.begin() + m * block, enc_out.begin() + (m + 1) * block, store.begin() + region[members[first + m]]);
    }
  }

  // Items, the span head and decoding.
  struct Item {
    size_t chunk;
    size_t pos;  // first token representation in the store
  };
  std::vector<Item> items;
  // Items follow pack order, so the chunks of a long text, and with them its entities, may come
  // out of text order.
  for (size_t p = 0; p < packs.size(); ++p)
    for (const auto& [chunk, tok] : packs[p].members)
      items.push_back({chunk, region[p] + static_cast<size_t>(tok) * Dz});
  const int W = static_cast<int>(hp.max_width);
  for (size_t first = 0, count = 0; first < items.size(); first += count) {
    // Up to SPAN_B_MAX chunks, fewer when their padded spans would exceed
    // the budget (every chunk is padded to the batch's longest).
    count = 0;
    size_t n_max = 0;
    while (first + count < items.size() && count < static_cast<size_t>(lim.span_b_max)) {
      const size_t n = std::max(n_max, chunks[items[first + count].chunk].input.word_starts.size());
      // Four chunks of up to 100 words with W = 12 need 4800 spans; adding one of 300 words would
      // pad all five to 300 and need 18000, over 16384, so it starts the next batch. The count > 0
      // test lets an oversized chunk run alone.
      if (count > 0 && (count + 1) * n * static_cast<size_t>(W) > gliner::kMaxSpansPerCall) break;
      n_max = n;
      ++count;
    }
    // Sized once up front because inputs keeps pointers to the inner vectors, which must stay put
    // until forward_batch returns.
    std::vector<std::vector<float>> word_reps(count), label_reps(count);
    std::vector<gliner::BatchedInput> inputs(count);
    for (size_t m = 0; m < count; ++m) {
      const Item& it = items[first + m];
      const EncoderInput& in = chunks[it.chunk].input;
      // A word is represented by the encoder output of its first piece, a label by that of its
      // entity marker in the same chunk.
      for (int32_t ws : in.word_starts) {
        const float* src = store.data() + it.pos + static_cast<size_t>(ws) * Dz;
        word_reps[m].insert(word_reps[m].end(), src, src + Dz);
      }
      for (int32_t ep : in.ent_positions) {
        const float* src = store.data() + it.pos + static_cast<size_t>(ep) * Dz;
        label_reps[m].insert(label_reps[m].end(), src, src + Dz);
      }
      inputs[m] = {&word_reps[m], static_cast<int32_t>(in.word_starts.size()), &label_reps[m]};
    }
    std::vector<gliner::SpanOutput> outs;
    const Clock::time_point ts = Clock::now();
    std::string err;
    if (!span_head->forward_batch(inputs, D, K, &outs, &err)) {
      error = "span_head: " + err;
      return finish();
    }
    const Clock::time_point td = Clock::now();
    local.span_us += gliner::micros(ts, td);
    for (size_t m = 0; m < count; ++m) {
      const gliner::TextChunk& chunk = chunks[items[first + m].chunk];
      const gliner::SpanOutput& o = outs[m];
      const auto& offs = offsets[chunk.text];
      const std::string& text = texts[chunk.text];
      for (const gliner::SpanCandidate& s :
           gliner::decode_spans(o.scores.data(), o.n_words, W, K, o.n_words, flat_spans, multi_label, threshold)) {
        PredictedEntity e;
        e.start_word = s.start + chunk.word_offset;
        e.end_word = s.end + chunk.word_offset;
        e.label = labels[static_cast<size_t>(s.label)];
        e.score = s.score;
        // Word numbers are now those of the whole text, matching offs: word 3 of a chunk starting
        // at word 32 is word 35. The slice runs to the end of the last word, since end_word is
        // inclusive, and keeps the original spacing.
        if (!offs.empty() && static_cast<size_t>(e.end_word) < offs.size()) {
          e.start = static_cast<int32_t>(offs[static_cast<size_t>(e.start_word)].first);
          e.end = static_cast<int32_t>(offs[static_cast<size_t>(e.end_word)].second);
          e.text = text.substr(static_cast<size_t>(e.start), static_cast<size_t>(e.end - e.start));
        } else {
          // Without offsets the text is rebuilt from the chunk's own words, hence the local
          // indices, joined by single spaces; start and end stay 0.
          for (int32_t w = s.start; w <= s.end; ++w) {
            if (w > s.start) e.text += ' ';
            e.text += chunk.input.words[static_cast<size_t>(w)];
          }
        }
        result[chunk.text].push_back(std::move(e));
      }
    }
    local.decode_us += gliner::micros(td, Clock::now());
  }
  return finish();
}

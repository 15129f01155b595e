/*
 * Searches the recent audio of a oneshot dictation for words from a prepared pool and adds the
 * good matches to the recogniser's hot words. run_oneshot_hotword_retrieval() gets a model from
 * its source or the global loader, has it score the audio against the pool, merges the hits with
 * the engine's list and pushes the result to the backend if it grew. A failed search leaves the
 * current hot words as they are. The pool must have been encoded with the dimension the model
 * uses.
 */
#include "vantro/session_runtime/dictation_engine/oneshot_retrieval.hpp"

#include <chrono>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "hotword_retrieval.h"
#include "kavlo/base/log.hpp"
#include "kavlo/base/utf8.hpp"
#include "vantro/models/retrieval/hotword.hpp"

namespace vantro::session_runtime {

namespace vm = vantro::models;

namespace {

// Guards hooks_slot(): the setter and the getter lock it and move in or copy out, so no reference
// to the slot leaves the lock.
std::mutex g_hooks_mu;
OneshotRetrievalHooks& hooks_slot() {
  static auto* h = new OneshotRetrievalHooks();
  return *h;
}

class GlobalRetrievalModel final : public OneshotRetrievalModel {
 public:
  explicit GlobalRetrievalModel(vm::ModelGuard<vm::HotwordRetrievalRuntime> guard) : guard_(std::move(guard)) {}
  kavlo::Result<std::vector<RetrievedHotword>> retrieve(std::span<const float> audio,
                                                        const HotwordRetrievalPool& pool) override {
    return retrieve_hot_words_with_runtime(*guard_, audio, pool);
  }

 private:
  vm::ModelGuard<vm::HotwordRetrievalRuntime> guard_;
};

class GlobalPoolEncoder final : public HotwordPoolEncoder {
 public:
  explicit GlobalPoolEncoder(vm::ModelGuard<vm::HotwordRetrievalRuntime> guard) : guard_(std::move(guard)) {}
  kavlo::Result<HotwordRetrievalPool> encode_pool(const std::vector<std::string>& texts) override {
    auto encoded = vm::hotword_retrieval_encode_pool(*guard_, texts);
    if (!encoded) return kavlo::fail(std::move(encoded.error()));
    // Texts and embeddings come from the same encoding, so entry i in one belongs to row i in the
    // other, which the index lookup after hr_top_k relies on.
    return HotwordRetrievalPool{std::move(encoded->texts), std::move(encoded->embeddings), encoded->dim};
  }

 private:
  vm::ModelGuard<vm::HotwordRetrievalRuntime> guard_;
};

}  // namespace

kavlo::Result<std::shared_ptr<HotwordPoolEncoder>> global_hotword_pool_encoder() {
  auto guard = vm::global_hotword_retrieval_model();
  if (!guard) return kavlo::fail(std::move(guard.error()));
  return std::shared_ptr<HotwordPoolEncoder>(std::make_shared<GlobalPoolEncoder>(std::move(*guard)));
}

// Appends to the current words the retrieved ones that reach the gate and are not there yet,
// ignoring case and outer spaces. With current "Lisbon", hits " lisbon " and "Porto" above the
// gate and "Faro" below it, words becomes Lisbon, Porto; added is 1, gated_low_score is 1 and
// recorded holds all three.
HotwordMerge merge_retrieved_hot_words(const std::vector<std::string>& current,
                                       const std::vector<RetrievedHotword>& retrieved) {
  HotwordMerge m;
  m.words = current;
  const auto keys = hot_word_keys(current);
  for (const auto& r : retrieved) {
    const std::string text(kavlo::trim_unicode_space(r.text));
    if (text.empty()) continue;
    // The first non-blank hit supplies the top score, so the input has to come best first.
    if (!m.top_score) m.top_score = r.score;
    // Recorded ahead of the gate and the duplicate check, so the report also shows hits that were
    // not added.
    m.recorded.push_back({text, r.score});
    if (r.score < kRetrievalScoreGate) {
      ++m.gated_low_score;
      continue;
    }
    if (keys.count(kavlo::unicode_lower(text))) continue;
    m.words.push_back(text);
    m.added_words.push_back(text);
    if (m.top_preview.size() < kRetrievalPreviewWords) m.top_preview.push_back(text);
    ++m.added;
  }
  return m;
}

kavlo::Result<std::shared_ptr<OneshotRetrievalModel>> global_oneshot_retrieval_model() {
  auto guard = vm::global_hotword_retrieval_model();
  if (!guard) return kavlo::fail(std::move(guard.error()));
  return std::shared_ptr<OneshotRetrievalModel>(std::make_shared<GlobalRetrievalModel>(std::move(*guard)));
}

// Encodes the audio into frames and ranks the pool against them. The runtime's lock is held from
// start to end because both native calls use the same model.
kavlo::Result<std::vector<RetrievedHotword>> retrieve_hot_words_with_runtime(const vm::HotwordRetrievalRuntime& rt,
                                                                             std::span<const float> audio,
                                                                             const HotwordRetrievalPool& pool) {
  std::lock_guard lk(rt.lock);
  const size_t n = audio.size();
  if (n == 0) return kavlo::fail("encode_audio called with empty waveform");
  const size_t max_frames = rt.max_audio_frames;
  // Rounds up, so one sample past a full frame counts as another frame: kRetrievalFrameSamples + 1
  // samples need 2. Checked before encoding because the output buffer has room for max_frames
  // rows.
  if ((n + kRetrievalFrameSamples - 1) / kRetrievalFrameSamples > max_frames)
    return kavlo::failf(
        "encode_audio: waveform too long ({} samples, ~{}s); max supported is ~{}s ({} frames at 60 ms hop)", n,
        n / 16000, max_frames * kRetrievalFrameSamples / 16000, max_frames);
  std::vector<float> frames(max_frames * rt.proj_dim);
  size_t t = 0;
  const int status = hr_encode_audio(rt.model, audio.data(), n, frames.data(), max_frames, &t);
  if (status != HR_OK) return kavlo::failf("hr_encode_audio failed: {} ({})", vm::hr_error_text(status), status);
  const size_t audio_dim = rt.output_dim;
  // hr_top_k gets bare pointers and no dimension, so a mismatch has to be caught here.
  if (rt.proj_dim != audio_dim || pool.dim != rt.proj_dim)
    return kavlo::failf("proj_dim mismatch: model={} audio={} pool={}", rt.proj_dim, audio_dim, pool.dim);
  // k cannot exceed the pool size; an empty pool gives an empty result and not an error.
  const size_t k = std::min(pool.texts.size(), kRetrievalMaxEntries);
  std::vector<RetrievedHotword> out;
  if (k == 0) return out;
  // The native call is told the number of texts but not the length of the embeddings, so an array
  // that is too short must not get that far.
  if (pool.embeddings.size() < pool.texts.size() * pool.dim)
    return kavlo::fail("hot-word pool holds fewer embeddings than texts");
  std::vector<int32_t> idx(k);
  std::vector<float> scores(k);
  const int st = hr_top_k(rt.model, frames.data(), t, pool.embeddings.data(), pool.texts.size(), k, idx.data(),
                          scores.data());
  if (st != HR_OK) return kavlo::failf("hr_top_k failed: {} ({})", vm::hr_error_text(st), st);
  // Indices outside the pool are skipped, so fewer than k hits may come back.
  for (size_t i = 0; i < k; ++i)
    if (idx[i] >= 0 && static_cast<size_t>(idx[i]) < pool.texts.size())
      out.push_back({pool.texts[static_cast<size_t>(idx[i])], scores[i]});
  return out;
}

void set_oneshot_retrieval_hooks(OneshotRetrievalHooks hooks) {
  std::lock_guard lk(g_hooks_mu);
  hooks_slot() = std::move(hooks);
}

OneshotRetrievalHooks oneshot_retrieval_hooks() {
  std::lock_guard lk(g_hooks_mu);
  return hooks_slot();
}

// Empty audio gives a report without entries; a missing model or a failed search gives nullopt and
// leaves the engine untouched; otherwise the report lists the hits, added or not.
std::optional<HotwordRetrievalReport> run_oneshot_hotword_retrieval(const std::string& session_id,
                                                                    uint64_t generation,
                                                                    std::span<const float> retrieval_audio,
                                                                    const HotwordRetrievalPool& pool, AsrEngine& engine,
                                                                    const OneshotRetrievalModelSource& source) {
  HotwordRetrievalReport report;
  report.session_id = session_id;
  report.generation = generation;
  report.audio_samples = retrieval_audio.size();
  report.pool_size = pool.texts.size();
  if (retrieval_audio.empty()) {
    KLOG_DEBUG(kRetrievalTarget, "Retrieval: empty audio buffer; skipping retrieve_topk", {{"session_id", session_id}});
    return report;
  }
  auto model = source ? source() : global_oneshot_retrieval_model();
  if (!model) {
    KLOG_WARN(kRetrievalTarget, "Retrieval: hotword retriever no longer available at finalize",
              {{"session_id", session_id}, {"error", model.error().display()}});
    return std::nullopt;
  }
  // Started after the model is obtained, so retrieve_ms leaves loading out.
  const auto start = std::chrono::steady_clock::now();
  auto retrieved = (*model)->retrieve(retrieval_audio, pool);
  if (!retrieved) {
    KLOG_WARN(kRetrievalTarget, "Retrieval: retrieve_topk failed; keeping existing hot_words",
              {{"session_id", session_id}, {"error", retrieved.error().display()}});
    return std::nullopt;
  }
  report.retrieve_ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  HotwordMerge m = merge_retrieved_hot_words(engine.hot_words, *retrieved);
  std::vector<kavlo::log::Field> fields = {{"session_id", session_id},
                                           {"added", m.added},
                                           {"gated_low_score", m.gated_low_score},
                                           {"min_score_threshold", kRetrievalScoreGate}};
  if (m.top_score) fields.emplace_back("top_score", *m.top_score);
  auto info = fields;
  info.emplace_back("total", m.words.size());
  info.emplace_back("audio_samples", retrieval_audio.size());
  info.emplace_back("retrieve_ms", report.retrieve_ms);
  info.emplace_back("pool_size", pool.texts.size());
  info.emplace_back("top_preview", fmt::format("[{}]", fmt::join(m.top_preview, ", ")));
  KLOG_INFO(kRetrievalTarget, "Retrieval: top-K hot_words pushed into oneshot ASR engine", std::move(info));
  // The complete list of added words goes to the debug log only; the info line has the shortened
  // preview.
  auto debug = fields;
  debug.emplace_back("audio_samples", retrieval_audio.size());
  debug.emplace_back("retrieve_ms", report.retrieve_ms);
  debug.emplace_back("pool_size", pool.texts.size());
  debug.emplace_back("added_words", fmt::format("[{}]", fmt::join(m.added_words, ", ")));
  KLOG_DEBUG(kRetrievalTarget, "Focused hotword pool introduced ASR hot_words via retrieval", std::move(debug));
  report.entries = std::move(m.recorded);
  // With nothing added the backend is left alone. The engine's list is set by copy first, as the
  // words are then moved into the backend.
  if (m.added > 0) {
    engine.hot_words = m.words;
    if (engine.backend) engine.backend->set_hot_words(std::move(m.words));
  }
  return report;
}

}  // namespace vantro::session_runtime

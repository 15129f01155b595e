#include "vantro/session_runtime/dictation_session/focused_hotwords.hpp"

#include <chrono>
#include <mutex>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kavlo/base/log.hpp"
#include "kavlo/base/thread.hpp"
#include "kavlo/base/utf8.hpp"

namespace vantro::session_runtime {

namespace {

constexpr const char* kTarget = kFocusedHotwordsTarget;

std::mutex g_services_mu;
FocusedHotwordsServices& services_slot() {
  static auto* s = new FocusedHotwordsServices();
  return *s;
}

uint64_t ms_since(std::chrono::steady_clock::time_point t) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count());
}

std::string list_text(const std::vector<std::string>& words) { return fmt::format("[{}]", fmt::join(words, ", ")); }

// The capture hook's answer as a dictation context with only its text set.
std::optional<DictationContext> context_of(const std::optional<FocusedTextContext>& captured) {
  if (!captured || !captured->text) return std::nullopt;
  DictationContext c;
  DictationTextContext text;
  text.current_value = *captured->text;
  if (captured->selected_text) text.selection = DictationTextSelection{captured->selected_text, std::nullopt, std::nullopt};
  c.text = std::move(text);
  return c;
}

kavlo::Result<std::shared_ptr<HotwordPoolEncoder>> retrieval_encoder() {
  auto s = focused_hotwords_services();
  if (!s.retrieval) return kavlo::fail("hotword retrieval model is not available in this build");
  return s.retrieval();
}

std::vector<FocusedNerEntity> run_entities(std::vector<std::string> texts, size_t cap) {
  auto s = focused_hotwords_services();
  if (!s.entities) return {};
  return s.entities(std::move(texts), cap);
}

size_t char_total(const std::vector<std::string>& texts) {
  size_t n = 0;
  for (const auto& t : texts) n += kavlo::utf8_char_count(t);
  return n;
}

}  // namespace

std::string hot_word_key(std::string_view text) { return kavlo::unicode_lower(kavlo::trim_unicode_space(text)); }

std::unordered_set<std::string> hot_word_keys(const std::vector<std::string>& words) {
  std::unordered_set<std::string> keys;
  for (const auto& w : words) {
    std::string k = hot_word_key(w);
    if (!k.empty()) keys.insert(std::move(k));
  }
  return keys;
}

const std::vector<std::string>& focused_ner_labels() {
  static const auto* labels = new std::vector<std::string>{"person", "place", "organization", "product", "brand",
                                                           "app",    "title", "movie",        "song",    "book"};
  return *labels;
}

void set_focused_hotwords_services(FocusedHotwordsServices services) {
  std::lock_guard lk(g_services_mu);
  services_slot() = std::move(services);
}

FocusedHotwordsServices focused_hotwords_services() {
  std::lock_guard lk(g_services_mu);
  return services_slot();
}

// ---- the steps ----

FocusedHotwordsUpdate merge_focused_pool_hot_words(const std::string& session_id,
                                                   const std::vector<std::string>& hot_words,
                                                   const std::vector<std::string>& pool) {
  std::vector<std::string> words = hot_words;
  auto keys = hot_word_keys(hot_words);
  std::vector<std::string> added_words;
  for (const auto& entry : pool) {
    if (added_words.size() >= kFocusedAdditionLimit) break;
    const std::string_view trimmed = kavlo::trim_unicode_space(entry);
    if (trimmed.empty()) continue;
    if (!keys.insert(kavlo::unicode_lower(trimmed)).second) continue;
    words.emplace_back(trimmed);
    added_words.emplace_back(trimmed);
  }
  if (added_words.empty()) return FocusedHotwordsUnchanged{};
  KLOG_INFO(kTarget, "Merged focused-window pool entries into dictation hot_words",
            {{"session_id", session_id}, {"added", added_words.size()}, {"total", words.size()}});
  KLOG_DEBUG(kTarget, "Focused hotword pool introduced ASR hot_words",
             {{"session_id", session_id}, {"focused_hotword_pool_size", pool.size()}, {"added", added_words.size()},
              {"total", words.size()}, {"added_words", list_text(added_words)}});
  return FocusedHotWords{std::move(words)};
}

std::vector<std::string> focused_text_ner_input(const std::string& session_id,
                                                const std::optional<DictationContext>& context) {
  std::vector<std::string> texts;
  if (context && context->text) {
    const std::string_view v = kavlo::trim_unicode_space(context->text->current_value);
    if (!v.empty()) texts.emplace_back(v);
  }
  auto s = focused_hotwords_services();
  kavlo::Result<std::vector<std::string>> screen =
      s.screen_texts ? s.screen_texts() : kavlo::Result<std::vector<std::string>>(kavlo::fail("screen text is not available"));
  if (!screen) {
    KLOG_WARN(kTarget, "vantro-screen snapshot failed; NER input limited to current_value",
              {{"session_id", session_id}, {"error", screen.error().display()}});
    return texts;
  }
  for (auto& t : *screen) texts.push_back(std::move(t));
  return texts;
}

void extend_hot_words_from_ner(const std::string& session_id, std::vector<std::string>& hot_words,
                               const std::vector<FocusedNerEntity>& entities, size_t ner_input_chars) {
  const auto keys = hot_word_keys(hot_words);
  std::vector<std::string> added_words;
  for (const auto& e : entities) {
    if (added_words.size() >= kFocusedAdditionLimit) break;
    const std::string_view trimmed = kavlo::trim_unicode_space(e.text);
    if (trimmed.empty() || keys.count(kavlo::unicode_lower(trimmed))) continue;
    hot_words.emplace_back(trimmed);
    added_words.emplace_back(trimmed);
  }
  if (added_words.empty()) {
    KLOG_DEBUG(kTarget, "Focused-text NER yielded no new hot_words entities",
               {{"session_id", session_id}, {"total", hot_words.size()}, {"ner_input_chars", ner_input_chars}});
    return;
  }
  KLOG_INFO(kTarget, "Auto-extended dictation hot_words from focused-text NER entities",
            {{"session_id", session_id}, {"added", added_words.size()}, {"total", hot_words.size()},
             {"ner_input_chars", ner_input_chars}});
  KLOG_DEBUG(kTarget, "Focused-text NER introduced ASR hot_words",
             {{"session_id", session_id}, {"added", added_words.size()}, {"total", hot_words.size()},
              {"ner_input_chars", ner_input_chars}, {"added_words", list_text(added_words)}});
}

FocusedHotwordsUpdate ner_direct_hot_words(const std::string& session_id, const std::vector<std::string>& hot_words,
                                           const std::vector<FocusedNerEntity>& entities, size_t ner_input_chars) {
  std::vector<std::string> words = hot_words;
  extend_hot_words_from_ner(session_id, words, entities, ner_input_chars);
  if (words.size() == hot_words.size()) return FocusedHotwordsUnchanged{};
  return FocusedHotWords{std::move(words)};
}

namespace {

struct EncodedCandidates {
  std::optional<HotwordRetrievalPool> pool;  // none: the encoding failed (warned)
  uint64_t encode_ms = 0;
};

// Encodes the candidates and lets the model go; a failure is warned with
// `failure` (which names the fallback).
EncodedCandidates encode_candidates(const std::string& session_id, std::shared_ptr<HotwordPoolEncoder> encoder,
                                    const std::vector<std::string>& candidates, const char* failure) {
  const auto start = std::chrono::steady_clock::now();
  auto pool = encoder->encode_pool(candidates);
  EncodedCandidates out{std::nullopt, ms_since(start)};
  encoder.reset();
  if (!pool)
    KLOG_WARN(kTarget, failure, {{"session_id", session_id}, {"error", pool.error().display()}});
  else
    out.pool = std::move(*pool);
  return out;
}

// Case B: a pool from the front end on the oneshot route.
FocusedHotwordsUpdate encode_focused_pool(const FocusedHotwordsRequest& r) {
  const auto keys = hot_word_keys(r.hot_words);
  std::vector<std::string> candidates;
  for (const auto& entry : r.pool) {
    if (candidates.size() >= kFocusedPoolCandidateLimit) break;
    const std::string_view trimmed = kavlo::trim_unicode_space(entry);
    if (trimmed.empty() || keys.count(kavlo::unicode_lower(trimmed))) continue;
    candidates.emplace_back(trimmed);
  }
  if (candidates.empty()) return FocusedHotwordsUnchanged{};
  auto encoder = retrieval_encoder();
  if (!encoder) {
    KLOG_WARN(kTarget, "Retrieval pool: hotword retriever unavailable; falling back to direct pool hot_words",
              {{"session_id", r.session_id}, {"error", encoder.error().display()}});
    return merge_focused_pool_hot_words(r.session_id, r.hot_words, r.pool);
  }
  auto encoded = encode_candidates(r.session_id, std::move(*encoder), candidates,
                                   "Retrieval pool: encode_pool failed; falling back to direct pool hot_words");
  if (!encoded.pool) return merge_focused_pool_hot_words(r.session_id, r.hot_words, r.pool);
  KLOG_INFO(kTarget, "Retrieval pool encoded from background snapshot; awaiting oneshot finalize for top-K retrieval",
            {{"session_id", r.session_id}, {"candidates", candidates.size()}, {"encode_ms", encoded.encode_ms}});
  return std::make_shared<const HotwordRetrievalPool>(std::move(*encoded.pool));
}

// Case C: entities of the focused text and the screen.
FocusedHotwordsUpdate entity_hot_words(const FocusedHotwordsRequest& r, const std::optional<DictationContext>& context) {
  std::vector<std::string> texts = focused_text_ner_input(r.session_id, context);
  if (texts.empty()) return FocusedHotwordsUnchanged{};
  const size_t ner_input_chars = char_total(texts);
  if (r.route == FocusedRouteKind::Streaming) {
    const auto entities = run_entities(std::move(texts), kFocusedStreamingEntityLimit);
    return ner_direct_hot_words(r.session_id, r.hot_words, entities, ner_input_chars);
  }
  const auto ner_start = std::chrono::steady_clock::now();
  const auto entities = run_entities(std::move(texts), kFocusedOneshotEntityLimit);
  const uint64_t ner_ms = ms_since(ner_start);
  if (entities.empty()) {
    KLOG_DEBUG(kTarget, "Retrieval pool: NER yielded no candidates; skipping pool encode",
               {{"session_id", r.session_id}, {"ner_input_chars", ner_input_chars}});
    return FocusedHotwordsUnchanged{};
  }
  auto encoder = retrieval_encoder();
  if (!encoder) {
    KLOG_WARN(kTarget, "Retrieval pool: hotword retriever unavailable; falling back to NER-direct hot_words",
              {{"session_id", r.session_id}, {"error", encoder.error().display()}});
    return ner_direct_hot_words(r.session_id, r.hot_words, entities, ner_input_chars);
  }
  const auto keys = hot_word_keys(r.hot_words);
  size_t low_score = 0, user_hotword = 0;
  std::vector<std::string> candidates;
  for (const auto& e : entities) {
    if (e.score < kMinNerScore) {
      ++low_score;
    } else if (keys.count(hot_word_key(e.text))) {
      ++user_hotword;
    } else {
      candidates.push_back(e.text);
    }
  }
  if (candidates.empty()) {
    KLOG_INFO(kTarget, "Retrieval pool: all NER entities pre-filtered, skipping encode",
              {{"session_id", r.session_id}, {"total_ner", entities.size()}, {"pre_filtered_low_score", low_score},
               {"pre_filtered_user_hotword", user_hotword}, {"min_ner_score", kMinNerScore}});
    encoder->reset();
    return ner_direct_hot_words(r.session_id, r.hot_words, entities, ner_input_chars);
  }
  auto encoded = encode_candidates(r.session_id, std::move(*encoder), candidates,
                                   "Retrieval pool: encode_pool failed; falling back to NER-direct hot_words");
  if (!encoded.pool) return ner_direct_hot_words(r.session_id, r.hot_words, entities, ner_input_chars);
  KLOG_INFO(kTarget, "Retrieval pool encoded; awaiting oneshot finalize for top-K retrieval",
            {{"session_id", r.session_id}, {"total_ner", entities.size()}, {"candidates", candidates.size()},
             {"pre_filtered_low_score", low_score}, {"pre_filtered_user_hotword", user_hotword},
             {"min_ner_score", kMinNerScore}, {"ner_ms", ner_ms}, {"encode_ms", encoded.encode_ms},
             {"ner_input_chars", ner_input_chars}});
  return std::make_shared<const HotwordRetrievalPool>(std::move(*encoded.pool));
}

}  // namespace

FocusedHotwordsUpdate focused_hotwords_update(const FocusedHotwordsRequest& r,
                                              const std::optional<DictationContext>& context) {
  if (!r.pool.empty()) {
    if (r.route == FocusedRouteKind::Streaming) return merge_focused_pool_hot_words(r.session_id, r.hot_words, r.pool);
    return encode_focused_pool(r);
  }
  return entity_hot_words(r, context);
}

// ---- the worker ----

void capture_focused_text_context(FocusedHotwordsRequest request) {
  std::optional<DictationContext> context;
  if (request.context) {
    KLOG_INFO(kTarget, "Dictation context already set; skip focused text capture", {{"session_id", request.session_id}});
    context = request.context;
  } else {
    if (request.platform && request.platform->focused_text)
      context = context_of(request.platform->focused_text->capture_focused_text());
    if (context)
      KLOG_INFO(kTarget, "Captured focused text context for dictation", {{"session_id", request.session_id}});
    else
      KLOG_INFO(kTarget, "No focused text context available for dictation", {{"session_id", request.session_id}});
  }
  FocusedHotwordsUpdate update = focused_hotwords_update(request, context);
  if (request.abandoned && request.abandoned->load(std::memory_order_acquire)) return;
  if (!request.results.try_send(FocusedHotwordsResult{std::move(context), std::move(update)}))
    KLOG_DEBUG(kTarget, "Focused hot words enrichment result dropped; session no longer active",
               {{"session_id", request.session_id}});
}

std::optional<FocusedHotwordsSlot> spawn_focused_hotwords_worker(FocusedHotwordsStart start) {
  auto [tx, rx] = kavlo::make_channel<FocusedHotwordsResult>(1);
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  FocusedHotwordsRequest request{std::move(start.context), start.session_id, std::move(start.hot_words),
                                 std::move(start.pool),    std::move(start.platform), std::move(tx),
                                 abandoned,                start.route};
  try {
    std::thread t = kavlo::spawn_named(fmt::format("dictation-hotwords-{}", start.session_id),
                                       [request = std::move(request)]() mutable {
                                         capture_focused_text_context(std::move(request));
                                       });
    t.detach();
  } catch (const std::system_error& e) {
    KLOG_WARN(kTarget, "Failed to spawn focused hot words enrichment worker",
              {{"session_id", start.session_id}, {"error", e.what()}});
    return std::nullopt;
  }
  KLOG_INFO(kTarget, "Started focused hot words enrichment in background", {{"session_id", start.session_id}});
  return FocusedHotwordsSlot{std::move(rx), std::move(abandoned)};
}

std::optional<FocusedHotwordsResult> poll_focused_hotwords(FocusedHotwordsSlot& slot, const std::string& session_id,
                                                           bool& gone) {
  gone = false;
  auto r = slot.results.try_recv();
  if (r) return std::move(*r);
  if (r.error() == kavlo::RecvError::Disconnected) {
    KLOG_DEBUG(kTarget, "Focused hot words enrichment worker exited without a result", {{"session_id", session_id}});
    gone = true;
  }
  return std::nullopt;
}

void cancel_focused_hotwords(FocusedHotwordsSlot& slot) {
  if (slot.abandoned) slot.abandoned->store(true, std::memory_order_release);
  slot.results = {};
}

}  // namespace vantro::session_runtime

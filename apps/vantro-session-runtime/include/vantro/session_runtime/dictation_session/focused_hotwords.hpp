// Hot words from the focused window for an on-device dictation. When the
// dictation starts, a background thread ("dictation-hotwords-{id}") captures
// the focused field's text as the dictation context (when the front end sent
// none) and gathers candidates: the configuration's focused-window pool, or
// else named entities of the field's text and the window's visible lines.
// The streaming route gets them as extra hot words; the oneshot route gets
// them encoded as a retrieval pool, from which its finalisation keeps the
// entries that match the recorded audio. The session thread only ever polls.
//
//   set_focused_hotwords_services(services);         // at runtime start
//   auto slot = spawn_focused_hotwords_worker(start);  // session thread
//   if (auto r = poll_focused_hotwords(*slot, id, gone)) apply(*r);
//   cancel_focused_hotwords(*slot);                    // at stop
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "kavlo/base/channel.hpp"
#include "kavlo/base/error.hpp"
#include "vantro/session_runtime/platform_services/platform_services.hpp"
#include "vantro/session_runtime/records/dictation.hpp"

namespace vantro::session_runtime {

inline constexpr const char* kFocusedHotwordsTarget = "vantro_voice_engine::dictation::session::focused_hotwords";
inline constexpr size_t kFocusedPoolCandidateLimit = 1024;
inline constexpr size_t kFocusedStreamingEntityLimit = 50;
inline constexpr size_t kFocusedOneshotEntityLimit = 1024;
inline constexpr size_t kFocusedAdditionLimit = 50;
inline constexpr float kMinNerScore = 0.6f;

// The embedded hot-word pool of a oneshot dictation.
struct HotwordRetrievalPool {
  std::vector<std::string> texts;
  std::vector<float> embeddings;  // one row of dim floats per text
  size_t dim = 0;
};

// A text trimmed of Unicode white space and lower-cased: how hot words are
// compared.
std::string hot_word_key(std::string_view text);
// The non-empty keys of `words`.
std::unordered_set<std::string> hot_word_keys(const std::vector<std::string>& words);

// The labels asked of the entity recogniser.
const std::vector<std::string>& focused_ner_labels();

struct FocusedNerEntity {
  std::string text;
  std::string label;
  float score = 0.0f;
};

struct FocusedHotwordsUnchanged {
  bool operator==(const FocusedHotwordsUnchanged&) const = default;
};
// The complete new hot-word list.
struct FocusedHotWords {
  std::vector<std::string> words;
  bool operator==(const FocusedHotWords&) const = default;
};
using FocusedHotwordsUpdate =
    std::variant<FocusedHotwordsUnchanged, FocusedHotWords, std::shared_ptr<const HotwordRetrievalPool>>;

// The pool encoding of the retrieval model (held while the encoder lives).
class HotwordPoolEncoder {
 public:
  virtual ~HotwordPoolEncoder() = default;
  virtual kavlo::Result<HotwordRetrievalPool> encode_pool(const std::vector<std::string>& texts) = 0;
};

// What the worker uses of the screen, the entity recogniser and the
// retrieval model; the runtime installs the real ones. Absent services act
// as unavailable (no screen texts, no entities, no encoder).
struct FocusedHotwordsServices {
  // The focused window's texts for entity extraction (snapshot and viewport pick).
  std::function<kavlo::Result<std::vector<std::string>>()> screen_texts;
  // Entities of the texts, at most `cap`; empty when the recogniser is unavailable.
  std::function<std::vector<FocusedNerEntity>(std::vector<std::string> texts, size_t cap)> entities;
  // The process-wide retrieval model's pool encoder.
  std::function<kavlo::Result<std::shared_ptr<HotwordPoolEncoder>>()> retrieval;
};
void set_focused_hotwords_services(FocusedHotwordsServices services);
FocusedHotwordsServices focused_hotwords_services();

enum class FocusedRouteKind : uint8_t { Oneshot, Streaming };

struct FocusedHotwordsResult {
  std::optional<DictationContext> context;  // the request's, or the captured one
  FocusedHotwordsUpdate update;
};

struct FocusedHotwordsRequest {
  std::optional<DictationContext> context;
  std::string session_id;
  std::vector<std::string> hot_words;
  std::vector<std::string> pool;
  SharedPlatformServices platform;
  kavlo::Sender<FocusedHotwordsResult> results;
  std::shared_ptr<std::atomic<bool>> abandoned;
  FocusedRouteKind route = FocusedRouteKind::Streaming;
};

// The session's side of a running enrichment.
struct FocusedHotwordsSlot {
  kavlo::Receiver<FocusedHotwordsResult> results;
  std::shared_ptr<std::atomic<bool>> abandoned;
};

// What the session hands the starter.
struct FocusedHotwordsStart {
  std::string session_id;
  std::optional<DictationContext> context;
  std::vector<std::string> hot_words;
  std::vector<std::string> pool;
  SharedPlatformServices platform;
  FocusedRouteKind route = FocusedRouteKind::Streaming;
};
// Starts the detached worker; nothing when it cannot be started (warned).
std::optional<FocusedHotwordsSlot> spawn_focused_hotwords_worker(FocusedHotwordsStart start);

// One non-blocking poll: the result when it has arrived; `gone` is set when
// the worker ended without one (logged at debug level).
std::optional<FocusedHotwordsResult> poll_focused_hotwords(FocusedHotwordsSlot& slot, const std::string& session_id,
                                                           bool& gone);
// Abandons a running worker: its result is dropped silently.
void cancel_focused_hotwords(FocusedHotwordsSlot& slot);

// The worker's body.
void capture_focused_text_context(FocusedHotwordsRequest request);

// The steps of the worker, exposed for their tests.
FocusedHotwordsUpdate merge_focused_pool_hot_words(const std::string& session_id,
                                                   const std::vector<std::string>& hot_words,
                                                   const std::vector<std::string>& pool);
std::vector<std::string> focused_text_ner_input(const std::string& session_id,
                                                const std::optional<DictationContext>& context);
void extend_hot_words_from_ner(const std::string& session_id, std::vector<std::string>& hot_words,
                               const std::vector<FocusedNerEntity>& entities, size_t ner_input_chars);
FocusedHotwordsUpdate ner_direct_hot_words(const std::string& session_id, const std::vector<std::string>& hot_words,
                                           const std::vector<FocusedNerEntity>& entities, size_t ner_input_chars);
// Case B and C of the worker: the update for a route.
FocusedHotwordsUpdate focused_hotwords_update(const FocusedHotwordsRequest& request,
                                              const std::optional<DictationContext>& context);

}  // namespace vantro::session_runtime

// Hot-word retrieval at the end of an on-device oneshot dictation: the
// session's recent voiced audio is embedded by the retrieval model, the
// entries of its hot-word pool that match it best are merged into the
// recogniser's hot words, and a report goes to the session's registry
// entry, before the oneshot worker is asked for its text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kavlo/base/error.hpp"
#include "vantro/session_runtime/dictation_engine/asr_engine.hpp"
#include "vantro/session_runtime/dictation_session/focused_hotwords.hpp"

namespace vantro::models {
struct HotwordRetrievalRuntime;
}

namespace vantro::session_runtime {

inline constexpr const char* kRetrievalTarget = "vantro_voice_engine::dictation::session::oneshot_finalize";
inline constexpr float kRetrievalScoreGate = 0.3f;
inline constexpr size_t kRetrievalMaxEntries = 30;
inline constexpr size_t kRetrievalPreviewWords = 5;
inline constexpr size_t kRetrievalAudioSamples = 960000;  // 60 s at 16 kHz
inline constexpr size_t kRetrievalFrameSamples = 960;     // one 60 ms embedding frame

struct RetrievedHotword {
  std::string text;
  float score = 0.0f;
};

struct HotwordRetrievalReport {
  std::string session_id;
  uint64_t generation = 0;
  uint64_t retrieve_ms = 0;
  size_t audio_samples = 0;
  size_t pool_size = 0;
  std::vector<RetrievedHotword> entries;
};

// The merge of retrieved entries into the current hot words.
struct HotwordMerge {
  std::vector<std::string> words;  // the current words, then the added ones
  std::vector<std::string> added_words;
  std::vector<std::string> top_preview;  // the first five added
  size_t added = 0;
  size_t gated_low_score = 0;
  std::optional<float> top_score;        // of the first non-empty entry
  std::vector<RetrievedHotword> recorded;  // trimmed non-empty entries, for the report
};
HotwordMerge merge_retrieved_hot_words(const std::vector<std::string>& current,
                                       const std::vector<RetrievedHotword>& retrieved);

// The retrieval model as the finalisation uses it: encode the audio and rank
// the pool against it, under the model's lock.
class OneshotRetrievalModel {
 public:
  virtual ~OneshotRetrievalModel() = default;
  virtual kavlo::Result<std::vector<RetrievedHotword>> retrieve(std::span<const float> audio,
                                                                const HotwordRetrievalPool& pool) = 0;
};
// Gives the model for one finalisation (holding its reference until dropped).
using OneshotRetrievalModelSource = std::function<kavlo::Result<std::shared_ptr<OneshotRetrievalModel>>()>;
// The process-wide retrieval model.
kavlo::Result<std::shared_ptr<OneshotRetrievalModel>> global_oneshot_retrieval_model();

// The process-wide retrieval model's pool encoding (its embedding cache
// included), for the focused-text hot words.
kavlo::Result<std::shared_ptr<HotwordPoolEncoder>> global_hotword_pool_encoder();

// Encode and top-K on a loaded runtime (the lock is taken here). Errors:
// "encode_audio called with empty waveform", "encode_audio: waveform too
// long (...)", "hr_encode_audio failed: ...", "proj_dim mismatch: ...",
// "hr_top_k failed: ...".
kavlo::Result<std::vector<RetrievedHotword>> retrieve_hot_words_with_runtime(const models::HotwordRetrievalRuntime& rt,
                                                                             std::span<const float> audio,
                                                                             const HotwordRetrievalPool& pool);

// Where a session's retrieval report goes (discarded without a listener)
// and which model retrieves (the pool itself comes from the session's
// focused-text enrichment, through the route).
struct OneshotRetrievalHooks {
  std::function<void(const HotwordRetrievalReport&)> report;
  OneshotRetrievalModelSource model;  // null: the process-wide model
};
void set_oneshot_retrieval_hooks(OneshotRetrievalHooks hooks);
OneshotRetrievalHooks oneshot_retrieval_hooks();

// Retrieval before the oneshot worker finishes: with audio, the model is
// asked for the best entries, which are merged into the engine's hot words
// (set on its back end when any were added). Returns the report to hand to
// the registry, or nothing when retrieval failed (logged at warn level; the
// hot words stay as they were).
std::optional<HotwordRetrievalReport> run_oneshot_hotword_retrieval(const std::string& session_id,
                                                                    uint64_t generation,
                                                                    std::span<const float> retrieval_audio,
                                                                    const HotwordRetrievalPool& pool, AsrEngine& engine,
                                                                    const OneshotRetrievalModelSource& model);

}  // namespace vantro::session_runtime

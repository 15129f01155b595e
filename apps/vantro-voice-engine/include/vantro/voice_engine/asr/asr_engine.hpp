// The one front door through which on-device dictation (and the local
// meeting engine) turns 16 kHz mono audio into text: the recogniser choice
// (Parakeet-TDT or Qwen3-ASR), hot-word biasing, spoken-language
// identification, and the cut of long audio at its quietest frame.
//
//   AsrEngine engine = make_asr_engine(settings);              // model-backed
//   auto text = detect_language_and_transcribe(engine, samples, language_input);
//
// Every failure of a recognition comes back as an error text, never a crash.
// Engines are cheap to copy; copies share the back end and the language slot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kavlo/base/error.hpp"
#include "vantro/voice_engine/llm_cleanup/asr_language.hpp"

namespace vantro::voice_engine::asr {

inline constexpr const char* kAsrTarget = "vantro_voice_engine::dictation::engine::asr";

using llm_cleanup::AsrModelKind;
// "ParakeetTdt", "Qwen3Asr", "Cohere".
std::string_view asr_model_kind_name(AsrModelKind kind);

inline constexpr const char* kCohereNotBuilt = "cohere ASR not built; rebuild with --features cohere";

// A recognition error as the routes report it.
struct AsrError {
  enum class Kind : uint8_t { SegmentFailed, InputDropped, WorkerDisconnected, CountMismatch };
  Kind kind = Kind::SegmentFailed;
  std::string text;        // SegmentFailed
  size_t results = 0;      // CountMismatch
  size_t segments = 0;     // CountMismatch
  static AsrError segment_failed(std::string t) { return {Kind::SegmentFailed, std::move(t), 0, 0}; }
  static AsrError input_dropped() { return {Kind::InputDropped, {}, 0, 0}; }
  std::string display() const;
};

using AsrText = kavlo::Result<std::string>;

// The shared recogniser object. The model-backed one is made by
// make_asr_engine; tests hand in their own.
class AsrBackend {
 public:
  virtual ~AsrBackend() = default;
  virtual AsrText transcribe(std::span<const float> samples, AsrModelKind kind,
                             const std::optional<std::string>& language) = 0;
  virtual std::vector<AsrText> transcribe_batch(const std::vector<std::span<const float>>& slices, AsrModelKind kind,
                                                const std::optional<std::string>& language, size_t batch_size) = 0;
  virtual std::optional<std::string> detect_language(std::span<const float> samples,
                                                     const std::set<std::string>* allowed) = 0;
  virtual std::vector<std::optional<std::string>> detect_language_batch(
      const std::vector<std::span<const float>>& slices, size_t batch_size, const std::set<std::string>* allowed) = 0;
  virtual void set_hot_words(std::vector<std::string> words) = 0;
};

struct AsrLanguageSlot {
  std::mutex mu;
  std::optional<std::string> value;
};

struct AsrEngineSettings {
  std::vector<std::string> languages;
  std::vector<std::string> hot_words;
  std::optional<std::string> session_id;
  std::optional<std::string> inference_surface;
  float hot_words_boosting_alpha = 1.5f;
  float hot_words_context_score = 1.0f;
  float hot_words_depth_scaling = 2.0f;
  AsrModelKind model_kind = AsrModelKind::Qwen3Asr;
};

// The settings it was built with, the shared back end and language slot.
struct AsrEngine : AsrEngineSettings {
  std::shared_ptr<AsrBackend> backend;
  std::shared_ptr<AsrLanguageSlot> last_language = std::make_shared<AsrLanguageSlot>();
};

// An engine over the process-wide models.
AsrEngine make_asr_engine(const AsrEngineSettings& settings);
// An engine over the given back end (the settings' hot words are not sent to it).
AsrEngine make_asr_engine(const AsrEngineSettings& settings, std::shared_ptr<AsrBackend> backend);

// Test builds only: the hot words the model-backed back end of `engine`
// holds for the recogniser `kind`; none for another back end.
std::optional<std::vector<std::string>> model_backend_hot_words_for_tests(const AsrEngine& engine, AsrModelKind kind);

// ---- the one construction of the dictation and meeting engines ----

struct AsrEngineConfig {
  std::optional<std::vector<std::string>> languages;
  std::optional<std::vector<std::string>> hot_words;
  std::optional<std::string> session_hint;   // never set by meetings
  std::optional<std::string> context_label;  // "dictation_local", "meeting_stream", "meeting_offline"
  std::optional<float> boosting_alpha, context_score, depth_scaling;  // unset: 1.5, 1.0, 2.0
  uint8_t asr_language_mode = 1;
  AsrModelKind model_kind = AsrModelKind::Qwen3Asr;  // meetings keep the default
};

// The ASR engine with what the meeting routes read of its configuration.
struct MeetingAsrEngine {
  AsrEngineConfig config;
  std::vector<std::string> sorted_hot_words;  // bytewise ascending
  std::vector<std::string> hot_words;         // as configured
  float boosting_alpha = 1.5f, context_score = 1.0f, depth_scaling = 2.0f;
  uint8_t asr_language_mode = 1;
  AsrEngine engine;
};

using AsrEngineMaker = std::function<AsrEngine(const AsrEngineSettings&)>;

// Never fails; `make` defaults to the engine over the process-wide models.
// The engine gets the hot words in their configured order (Qwen3-ASR prompts
// with them as given; the Parakeet back end sorts a copy of its own).
MeetingAsrEngine create_asr_engine(const AsrEngineConfig& config, const AsrEngineMaker& make = {});

// The single explicit configured language and the recogniser's language
// hint (asr_language.hpp).
using llm_cleanup::first_explicit_language;
using llm_cleanup::resolve_asr_language;

// Identifies the language (unless one is fixed), then recognises `samples`.
// `language_input` (default: the samples) is what identification listens to,
// at most its last 5 s.
AsrText detect_language_and_transcribe(const AsrEngine& engine, std::span<const float> samples,
                                       std::optional<std::span<const float>> language_input = std::nullopt);
std::optional<std::string> last_language_snapshot(const AsrEngine& engine);

// The codes identification may choose from, or none for any language.
std::optional<std::set<std::string>> normalize_language_codes(const std::vector<std::string>& languages);

struct Qwen3HotwordPrompt {
  std::string prompt;  // "Vocabulary: {}."
  std::string joined;  // the hot words joined with ", "
  size_t count = 0;
};
std::optional<Qwen3HotwordPrompt> qwen3_hotword_prompt(const std::vector<std::string>& hot_words);
// Whether a recognised text merely repeats the prompt.
bool qwen3_text_echoes_prompt(std::string_view text, const Qwen3HotwordPrompt& prompt);

struct AsrSegment {
  std::vector<float> samples;
  std::vector<float> scores;  // one voice probability per 1024-sample frame
};
// Cuts at a 1024-sample boundary at most `limit` samples in, after the
// quietest of the last 47 candidate frames. Without scores: the whole input
// and an empty rest.
std::pair<AsrSegment, AsrSegment> split_audio_for_asr(AsrSegment segment, size_t limit);
// The frame count of the head split_audio_for_asr would cut.
size_t split_frame_count(size_t n_samples, std::span<const float> scores, size_t limit);

}  // namespace vantro::voice_engine::asr

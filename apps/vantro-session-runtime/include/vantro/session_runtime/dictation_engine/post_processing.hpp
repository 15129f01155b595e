// The end of an on-device dictation: turns the recogniser's raw transcript
// into the final result (quick edit, selection quick edit, or cleanup by
// the local LLM or the configured API model under a 55 s watchdog and a
// language guard, then English spelling) and publishes every step as a
// DictationStateUpdate. LLM failures fall back to the raw transcript; only
// quick edit reports its failure as a dictation error.
//
//   run_local_post_processing(input, publish_to_registry(registry), state, raw, error, language);
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kavlo/base/clock.hpp"
#include "vantro/session_runtime/records/dictation.hpp"
#include "vantro/session_runtime/state/runtime_state.hpp"
#include "vantro/session_runtime/types/state.hpp"
#include "vantro/voice_engine/llm_cleanup/cleanup.hpp"
#include "vantro/voice_engine/llm_cleanup/quick_edit.hpp"

namespace vantro::session_runtime {

inline constexpr const char* kPostProcessingTarget = "vantro_session_runtime::dictation_engine::post_processing";
inline constexpr std::chrono::milliseconds kCleanupWatchdogBudget{55000};

// What post-processing reads of the dictation session.
struct LocalPostProcessingInput {
  std::string session_id;
  uint64_t generation = 0;
  // Set by the session driver when the capture fails; stops post-processing.
  std::shared_ptr<std::atomic<bool>> cancelled;
  std::optional<DictationContext> context;
  bool quick_edit_mode = false;
  InferenceBackend inference_backend = InferenceBackend::Local;
  std::optional<std::string> llm_prompt;
  std::optional<std::string> llm_user_prompt;
  std::optional<std::string> llm_prompt_revision;
  std::optional<LlmMode> llm_mode;
  std::optional<voice_engine::llm_cleanup::EnglishSpellingPreference> spelling;
  std::optional<UserContext> user_context;
  std::vector<std::string> hot_words;
  // The audio diagnostics line of the session at stage "empty_result".
  std::string empty_result_diagnostics;
};

using DictationUpdateSink = std::function<void(DictationStateUpdate)>;
DictationUpdateSink publish_to_registry(SessionRegistry registry);

// Where post-processing gets its LLM work and its time; every member left
// empty takes the real one.
struct PostProcessingServices {
  std::function<voice_engine::llm_cleanup::CleanupStart(const voice_engine::llm_cleanup::CleanupInputs&,
                                                        vantro::models::llm::CancelFlag)>
      start_cleanup;
  std::function<kavlo::Result<std::string>(const voice_engine::llm_cleanup::QuickEditRequest&)> quick_edit;
  std::function<bool()> local_llm_enabled;
  std::function<bool()> api_model_configured;
  std::function<bool()> language_guard_enabled;
  kavlo::Clock* clock = nullptr;
};

void run_local_post_processing(const LocalPostProcessingInput& input, const DictationUpdateSink& publish,
                               TranscriptState state, std::string raw, std::optional<std::string> error,
                               std::optional<std::string> detected_language,
                               const PostProcessingServices& services = {});

// A phase update: status waiting, no texts, no transcript state.
void publish_lifecycle_phase(const DictationUpdateSink& publish, const std::string& session_id, uint64_t generation,
                             DictationLifecyclePhase phase, std::optional<CleanupInferenceMetrics> metrics,
                             std::optional<uint64_t> timestamp_ms);

// The quick-edit request of a dictation context.
voice_engine::llm_cleanup::QuickEditRequest quick_edit_request(const DictationContext& context,
                                                               std::string instruction,
                                                               const std::optional<UserContext>& user_context);

}  // namespace vantro::session_runtime

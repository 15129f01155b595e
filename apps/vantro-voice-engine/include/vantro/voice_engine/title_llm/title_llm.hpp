// Titles and the rolling summary shared by the notes generators. Everything
// runs through the local LLM worker and blocks the calling thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vantro/models/utils/model_settings.hpp"

namespace vantro::voice_engine::title_llm {

using vantro::models::LocalLlmConfig;

inline constexpr size_t kRollingChunkTokens = 6000;
inline constexpr uint64_t kDefaultSummaryOverhead = 200;

// n_ctx - max_tokens - 256, each step clamped at 0.
uint32_t available_ctx(const LocalLlmConfig& config);

std::optional<std::string> title_prompt(std::string_view text, const std::optional<std::string>& language,
                                        LocalLlmConfig config);

std::string rolling_summary_prompt(const std::optional<std::string>& summary, std::string_view chunk,
                                   const std::optional<std::string>& language);
uint64_t rolling_summary_request(const LocalLlmConfig& config, std::string_view system_prompt);
std::optional<std::string> truncate_rolling_summary(const LocalLlmConfig& config, const std::string& summary,
                                                    uint64_t overhead);

// (summary, recent transcript) -> notes user prompt.
using FinalPromptBuilder = std::function<std::string(const std::string& summary, const std::string& recent)>;
using ProgressReporter = std::function<void(double)>;

// Nothing when the rolling summary is unavailable.
std::optional<std::string> build_rolling_notes_prompt(const LocalLlmConfig& config, std::string_view transcript,
                                                      uint32_t available, std::string_view notes_system_prompt,
                                                      std::string_view summary_system_prompt,
                                                      const FinalPromptBuilder& final_prompt,
                                                      const std::optional<std::string>& language,
                                                      const ProgressReporter& progress, bool detailed_logs);

}  // namespace vantro::voice_engine::title_llm

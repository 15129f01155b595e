// The language hint handed to an on-device recogniser, from the dictation's
// configured languages ("auto" leaves the choice to the recogniser) and an
// optional caller-chosen language.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vantro::voice_engine::llm_cleanup {

enum class AsrModelKind { ParakeetTdt, Qwen3Asr, Cohere };

// The one explicit (non-"auto") entry, trimmed and lower-cased; nothing
// when there is none or more than one.
std::optional<std::string> first_explicit_language(const std::vector<std::string>& languages);

std::optional<std::string> resolve_asr_language(const std::vector<std::string>& languages, AsrModelKind kind,
                                                const std::optional<std::string>& override_language);

}  // namespace vantro::voice_engine::llm_cleanup

// The language hint handed to an on-device recogniser, from the dictation's
// configured languages ("auto" leaves the choice to the recogniser) and an
// optional caller-chosen language.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantro::voice_engine::llm_cleanup {

enum class AsrModelKind : uint8_t { ParakeetTdt = 0, Qwen3Asr = 1, Cohere = 2 };

// A configured language entry as it is compared: surrounding white space
// removed, lower-cased (full Unicode lower-casing).
std::string normalize_language_entry(std::string_view entry);

// The one explicit (non-"auto") entry, trimmed and lower-cased; nothing
// when there is none or more than one.
std::optional<std::string> first_explicit_language(const std::vector<std::string>& languages);

std::optional<std::string> resolve_asr_language(const std::vector<std::string>& languages, AsrModelKind kind,
                                                const std::optional<std::string>& override_language);

}  // namespace vantro::voice_engine::llm_cleanup

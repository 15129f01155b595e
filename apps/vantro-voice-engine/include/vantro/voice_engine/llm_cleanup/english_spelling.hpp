// English spelling normalisation: rewrites American spellings of English
// words into British or Australian ones with a fixed word table, keeping
// each word's case pattern and leaving URLs, e-mail addresses, paths, code
// and file or domain names alone. Pure; callable from any thread.
//
//   normalize_english_spelling("The color of the center", British) == "The colour of the centre"
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vantro/voice_engine/llm_cleanup/cleanup_prompt.hpp"

namespace vantro::voice_engine::llm_cleanup {

struct SpellingPair {
  std::string_view key;    // American form, lower case
  std::string_view value;  // the form written instead
};

std::string normalize_english_spelling(std::string_view text, EnglishSpellingPreference preference);

// A copy of `text` without a preference; normalize_english_spelling otherwise.
std::string apply_english_spelling(std::optional<EnglishSpellingPreference> preference, std::string_view text);

// The preference the configured languages ask for: a British code ("en-gb",
// "en-uk") gives British, "en-au" gives Australian; both or neither give none.
std::optional<EnglishSpellingPreference> english_spelling_preference(const std::vector<std::string>& languages);

// The word tables, each sorted by key in byte order.
std::span<const SpellingPair> english_spelling_main_table();
std::span<const SpellingPair> english_spelling_override_table(EnglishSpellingPreference preference);

}  // namespace vantro::voice_engine::llm_cleanup

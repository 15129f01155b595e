// Text helpers for payload decoding and paste verification.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vantro::ai_helper {

// Standard base64 with padding and nothing else: any other character,
// including line breaks and blanks, makes the text invalid.
std::optional<std::string> decode_base64_strict(std::string_view text);

// Well-formed UTF-8 (no overlong forms, surrogates or code points past
// U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Both combined: the text behind a `textBase64` field.
std::optional<std::string> decode_base64_utf8(std::string_view text);

// Removes CR, LF, U+200B..U+200F and U+FEFF; nothing else changes.
std::string normalize_for_comparison(std::string_view utf8);

// User-perceived characters (extended grapheme clusters).
std::size_t grapheme_count(std::string_view utf8);

// Comparisons under canonical equivalence: a precomposed letter equals its
// decomposed form. Containment matches whole characters only, and the empty
// text is never contained.
bool canonical_contains(std::string_view haystack, std::string_view needle);
bool canonical_equals(std::string_view a, std::string_view b);

}  // namespace vantro::ai_helper

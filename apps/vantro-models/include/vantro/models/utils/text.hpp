// The environment-variable rules of the model runtime.
//
// Every variable the runtime reads follows the same rules: a value that is
// not valid UTF-8 counts as unset, values are trimmed of Unicode white space,
// and a malformed number silently falls back to its default.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kavlo/base/utf8.hpp"  // is_valid_utf8, lossy_utf8, trim_unicode_space

namespace vantro::models {

// The raw value of `name`; nullopt when unset or not valid UTF-8.
std::optional<std::string> env_utf8(const char* name);

// The trimmed value of `name`; nullopt when unset, not valid UTF-8 or empty
// after trimming.
std::optional<std::string> env_text(const char* name);

// Parses an unsigned 32-bit decimal number with an optional leading "+";
// nullopt for an empty text, a sign other than "+", any other character or
// a value above 4294967295.
std::optional<uint32_t> parse_u32(std::string_view s);

// The trimmed value of `name` parsed with parse_u32, or `fallback` when the
// variable is unset, not valid UTF-8 or does not parse.
uint32_t env_u32(const char* name, uint32_t fallback);

}  // namespace vantro::models

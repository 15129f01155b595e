// Text forms used in conversion error messages (no Node-API here).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kavlo::desktop::js {

// A real number as conversion messages show it: plain decimal notation
// without exponent, the shortest digits that read back the same value, ".0"
// appended when no decimal point results; "NaN", "inf", "-inf".
std::string format_real(double x);

// `text` in double quotes, with \" \\ \t \r \n escapes and \u{hex} for
// other non-printable characters. `text` must be valid UTF-8.
std::string quote_text(std::string_view text);

// True when `bytes` are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// The decimal digits of the magnitude held in little-endian 64-bit words.
std::string decimal_of_words(std::span<const uint64_t> words);

}  // namespace kavlo::desktop::js

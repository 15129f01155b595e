// UTF-8 checks for text that crosses from C code (model library messages,
// native error texts).
//
//   kavlo::is_valid_utf8("caf\xc3\xa9")    == true
//   kavlo::lossy_utf8("ab\xff")            == "ab\xef\xbf\xbd"   (U+FFFD)
//   kavlo::trim_unicode_space("\xc2\xa0x ") == "x"                (U+00A0)
//   kavlo::echo_text(std::string(500, 'a'))   == 200 a's + "… (500 characters)"
#pragma once

#include <string>
#include <string_view>

namespace kavlo {

// True when `s` is well-formed UTF-8 (no overlong forms, surrogates or code
// points above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// `s` with every ill-formed sequence replaced by U+FFFD (one replacement per
// maximal ill-formed subpart, as the Unicode standard recommends).
std::string lossy_utf8(std::string_view s);

// `s` without leading and trailing Unicode white space (the White_Space
// property, as ICU has it). An ill-formed byte is not white space, so
// trimming stops there; the rest of `s` is kept as it is.
std::string_view trim_unicode_space(std::string_view s);
// True when `c` has the Unicode White_Space property (as ICU has it).
bool is_unicode_space(char32_t c);
// Full Unicode lower case of `s` (root locale, final sigma included);
// ill-formed sequences read as U+FFFD.
std::string unicode_lower(std::string_view s);
// The Unicode scalar values of `s`; each ill-formed sequence reads as U+FFFD.
std::u32string utf8_scalars(std::string_view s);
// UTF-8 of the scalar values (a surrogate or a value above U+10FFFF becomes U+FFFD).
std::string utf8_from_scalars(std::u32string_view s);
// Number of Unicode scalar values of `s` (an ill-formed sequence counts one).
size_t utf8_char_count(std::string_view s);

// An outside value that an error message repeats is shown by its first
// kEchoChars characters at most, so that a huge value does not make a huge
// message. `shown` is that beginning (whole characters); `cut` tells that
// the value goes on, and `chars` how many characters it has in all.
inline constexpr size_t kEchoChars = 200;
struct Echo {
  std::string_view shown;
  bool cut = false;
  size_t chars = 0;
  // "" when not cut, else "… (N characters)".
  std::string rest() const;
};
Echo echo_of(std::string_view s, size_t limit = kEchoChars);
// The value as plain message text: itself, or its beginning and rest().
std::string echo_text(std::string_view s, size_t limit = kEchoChars);

}  // namespace kavlo

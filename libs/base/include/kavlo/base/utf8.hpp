// UTF-8 checks for text that crosses from C code (model library messages,
// native error texts).
//
//   kavlo::is_valid_utf8("caf\xc3\xa9")    == true
//   kavlo::lossy_utf8("ab\xff")            == "ab\xef\xbf\xbd"   (U+FFFD)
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

}  // namespace kavlo

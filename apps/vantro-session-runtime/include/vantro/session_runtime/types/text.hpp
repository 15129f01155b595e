// Text helpers.
#pragma once

#include <string_view>

#include "kavlo/base/utf8.hpp"

namespace vantro::session_runtime {

// `s` without leading and trailing Unicode white space (UTF-8).
inline std::string_view trim_whitespace(std::string_view s) { return kavlo::trim_unicode_space(s); }

}  // namespace vantro::session_runtime

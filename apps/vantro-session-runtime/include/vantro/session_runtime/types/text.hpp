// Text helpers.
#pragma once

#include <string_view>

namespace vantro::session_runtime {

// `s` without leading and trailing Unicode white space (UTF-8).
std::string_view trim_whitespace(std::string_view s);

}  // namespace vantro::session_runtime

// Whether pasted text arrived in the focused field.
#pragma once

#include <string>

#include <kavlo/platform/helper_input.hpp>

#include "protocol.hpp"

namespace vantro::ai_helper {

// Reads the focused application and element now and compares their value and
// selection with `text` (already decoded).
VerifyPasteResult verify_paste_now(kavlo::platform::HelperPlatform& p, const std::string& text);

// The reply to a payload whose text does not decode.
VerifyPasteResult invalid_verify_paste_payload();

}  // namespace vantro::ai_helper

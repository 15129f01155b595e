#include "paste_verification.hpp"

#include "accessibility.hpp"
#include "text.hpp"

namespace vantro::ai_helper {

VerifyPasteResult verify_paste_now(kavlo::platform::HelperPlatform& p, const std::string& text) {
  const std::string expected = normalize_for_comparison(text);
  VerifyPasteResult r;
  r.has_focused_app = copy_focused_application(p).has_value();
  auto element = copy_authoritative_focused_element(p);
  if (!element) return r;

  r.role = copy_ax_string_attribute(p, *element, "AXRole");
  r.subrole = copy_ax_string_attribute(p, *element, "AXSubrole");
  r.editable = is_base_editable_role(r.role.value_or(""));
  if (auto value = copy_ax_string_attribute(p, *element, "AXValue")) {
    r.field_value_length = static_cast<std::int64_t>(grapheme_count(*value));
    r.content_includes = canonical_contains(normalize_for_comparison(*value), expected);
  }
  if (auto selected = copy_ax_string_attribute(p, *element, "AXSelectedText")) {
    r.selected_text_matches = canonical_equals(normalize_for_comparison(*selected), expected);
  }
  r.has_insertion_point = true;
  r.verified = r.has_focused_app && r.editable && (r.content_includes || r.selected_text_matches);
  return r;
}

VerifyPasteResult invalid_verify_paste_payload() {
  VerifyPasteResult r;
  r.error = "invalid_payload";
  return r;
}

}  // namespace vantro::ai_helper

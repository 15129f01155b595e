#include "accessibility.hpp"

#include <variant>

namespace vantro::ai_helper {

bool is_base_editable_role(std::string_view role) {
  return role == "AXTextField" || role == "AXTextArea" || role == "AXSearchField" || role == "AXComboBox";
}

bool is_multiline(std::string_view role, const std::optional<std::string>& subrole) {
  return (subrole && (*subrole == "AXMultiLineTextField" || *subrole == "AXMultiLineTextArea")) ||
         role == "AXTextArea";
}

std::optional<std::string> copy_ax_string_attribute(HelperPlatform& p, AXElement element,
                                                    const std::string& attribute) {
  auto value = p.ax_copy_attribute(element, attribute);
  if (!value) return std::nullopt;
  if (auto* s = std::get_if<std::string>(&*value)) return *s;
  return std::nullopt;
}

std::vector<AXElement> copy_ax_element_array_attribute(HelperPlatform& p, AXElement element,
                                                       const std::string& attribute) {
  auto value = p.ax_copy_attribute(element, attribute);
  if (!value) return {};
  if (auto* list = std::get_if<std::vector<AXElement>>(&*value)) return *list;
  return {};
}

std::optional<AXElement> copy_ax_element_attribute(HelperPlatform& p, AXElement element,
                                                   const std::string& attribute) {
  auto value = p.ax_copy_attribute(element, attribute);
  if (!value) return std::nullopt;
  if (auto* el = std::get_if<AXElement>(&*value); el && *el != 0) return *el;
  return std::nullopt;
}

std::optional<AXElement> copy_focused_application(HelperPlatform& p) {
  if (auto app = p.frontmost_application()) return p.ax_application(app->pid);
  return copy_ax_element_attribute(p, p.ax_system_wide(), "AXFocusedApplication");
}

std::optional<AXElement> copy_authoritative_focused_element(HelperPlatform& p) {
  if (auto app = p.frontmost_application()) {
    if (auto focused = copy_ax_element_attribute(p, p.ax_application(app->pid), "AXFocusedUIElement")) {
      return focused;
    }
  }
  return copy_ax_element_attribute(p, p.ax_system_wide(), "AXFocusedUIElement");
}

std::optional<FocusedElementInfo> get_focused_element_info(HelperPlatform& p) {
  auto element = copy_authoritative_focused_element(p);
  if (!element) return std::nullopt;
  FocusedElementInfo info;
  info.role = copy_ax_string_attribute(p, *element, "AXRole").value_or("");
  info.subrole = copy_ax_string_attribute(p, *element, "AXSubrole");
  info.editable = is_base_editable_role(info.role);
  info.multiline = is_multiline(info.role, info.subrole);
  return info;
}

std::optional<AXElement> find_child_with_role(HelperPlatform& p, AXElement in, const std::string& role,
                                              int max_depth) {
  if (max_depth <= 0) return std::nullopt;
  for (AXElement child : copy_ax_element_array_attribute(p, in, "AXChildren")) {
    if (copy_ax_string_attribute(p, child, "AXRole").value_or("") == role) return child;
    if (auto found = find_child_with_role(p, child, role, max_depth - 1)) return found;
  }
  return std::nullopt;
}

std::optional<std::string> get_active_window_url(HelperPlatform& p) {
  auto app = copy_focused_application(p);
  if (!app) return std::nullopt;
  auto window = copy_ax_element_attribute(p, *app, "AXFocusedWindow");
  if (!window) return std::nullopt;
  if (auto doc = copy_ax_string_attribute(p, *window, "AXDocument"); doc && !doc->empty()) return doc;
  auto web_area = find_child_with_role(p, *window, "AXWebArea", 6);
  if (!web_area) return std::nullopt;
  if (auto doc = copy_ax_string_attribute(p, *web_area, "AXDocument"); doc && !doc->empty()) return doc;
  return std::nullopt;
}

}  // namespace vantro::ai_helper

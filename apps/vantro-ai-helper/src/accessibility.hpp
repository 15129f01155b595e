// Accessibility queries: the focused element, its role, and the document
// address of the front window. Every failure reads as nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <kavlo/platform/helper_input.hpp>

#include "protocol.hpp"

namespace vantro::ai_helper {

using kavlo::platform::AXElement;
using kavlo::platform::HelperPlatform;

inline constexpr std::string_view kEnhancedUserInterfaceAttribute = "AXEnhancedUserInterface";

// AXTextField, AXTextArea, AXSearchField, AXComboBox.
bool is_base_editable_role(std::string_view role);
bool is_multiline(std::string_view role, const std::optional<std::string>& subrole);

std::optional<std::string> copy_ax_string_attribute(HelperPlatform& p, AXElement element, const std::string& attribute);
std::vector<AXElement> copy_ax_element_array_attribute(HelperPlatform& p, AXElement element,
                                                       const std::string& attribute);
std::optional<AXElement> copy_ax_element_attribute(HelperPlatform& p, AXElement element, const std::string& attribute);

std::optional<AXElement> copy_focused_application(HelperPlatform& p);
std::optional<AXElement> copy_authoritative_focused_element(HelperPlatform& p);

std::optional<FocusedElementInfo> get_focused_element_info(HelperPlatform& p);
std::optional<std::string> get_active_window_url(HelperPlatform& p);
// Depth-first: a child's whole subtree before its next sibling.
std::optional<AXElement> find_child_with_role(HelperPlatform& p, AXElement in, const std::string& role, int max_depth);

}  // namespace vantro::ai_helper

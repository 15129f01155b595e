// The accessibility-tree walk shared by the meeting analyzers, the reading
// of an element's text and rectangle, and the Google Meet page searches.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavlo/desktop/meeting_analyzer/meeting_analyzer.hpp"
#include "kavlo/platform/ax_element.hpp"

namespace kavlo::desktop::meeting_analyzer {

namespace ax = kavlo::platform::accessibility;
using AxRef = ax::AXUIElementRef;

enum class TreeVisitResult { Continue = 0, SkipChildren = 1, StopWalk = 2 };

inline constexpr int kMaxAxWalkDepth = 100;
// The Google Meet meeting-page address.
inline constexpr std::string_view kMeetUrlPrefix = "https://meet.google.com/";

class TreeVisitor {
 public:
  virtual ~TreeVisitor() = default;
  virtual TreeVisitResult enter(const AxRef& element) = 0;
  virtual void leave(const AxRef& element) = 0;
};

// Depth-first walk: enter, children (AXChildren) when the enter step
// answers Continue, then leave. Null children are passed over.
TreeVisitResult walk_ax_tree(const AxRef& root, TreeVisitor& visitor);

// The application element of `pid`.
AxRef ax_application(int32_t pid);
// An attribute as a string; nullopt when absent or not a string.
std::optional<std::string> ax_string(const AxRef& element, const char* attribute);
// The element's AXRole as a string.
std::optional<std::string> ax_role(const AxRef& element);
// The element's AXChildren (empty when absent or not an array).
std::vector<AxRef> ax_children(const AxRef& element);
// AXPosition and AXSize; nullopt when either is missing.
std::optional<ElementBounds> element_bounds(const AxRef& element);
// AXValue, else AXTitle, else AXValueDescription, else AXDescription (the
// first that is a string, even empty), cleaned.
std::string element_text(const AxRef& element);

// The depth bookkeeping shared by the analyzers' visitors: enter counts up,
// leave counts down, never below 0.
struct DepthCounter {
  int depth = 0;
  int limit = kMaxAxWalkDepth;
  // True when the element just entered lies above the limit.
  bool enter() { return ++depth > limit; }
  void leave() {
    if (depth > 0) --depth;
  }
};

// The AXWindow elements below `root`, not descending into windows, to the
// given depth (the root counts as depth 1).
std::vector<AxRef> collect_ax_windows(const AxRef& root, int depth_limit);

// A text on screen with its rectangle (screen points until moved).
struct TextElement {
  std::string text;
  double x = 0, y = 0, width = 0, height = 0;
};

std::optional<AxRef> find_meet_web_area(const AxRef& root, std::string_view prefix);
std::optional<AxRef> find_pip_web_area(const AxRef& root);
std::vector<TextElement> collect_static_texts(const AxRef& root);

}  // namespace kavlo::desktop::meeting_analyzer

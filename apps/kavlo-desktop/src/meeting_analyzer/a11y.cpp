/*
 * Reads accessibility trees through ax::element_server(), with typed attribute getters at the
 * bottom, a recursive walker over them, and searches for windows, web areas and static texts on
 * top. Each search is a local TreeVisitor: its enter() steers the walk and collects, and its
 * leave() keeps the depth counter balanced. A missing or wrongly typed attribute gives an empty
 * result, not an error. Nothing is cached here, so each call asks the server again.
 */
#include "kavlo/desktop/meeting_analyzer/a11y.hpp"

#include <fmt/format.h>

#include "kavlo/base/log.hpp"
#include "kavlo/base/utf8.hpp"
#include "kavlo/desktop/meeting_analyzer/patterns.hpp"

namespace kavlo::desktop::meeting_analyzer {

namespace {
// A null element is answered here without asking the server, so the getters built on this accept a
// null reference.
std::optional<ax::AXValue> attr(const AxRef& element, const char* name) {
  if (!element) return std::nullopt;
  return ax::element_server()->copy_attribute_value(element, name);
}

// The prefix is compared in lower case, but the meeting id is matched against the title as it
// stands: "abc-defg-hij" counts anywhere in it, "ABC-DEFG-HIJ" does not.
bool is_meet_window_title(const std::string& title) {
  return unicode_lower(title).starts_with("meet -") || contains_match(meeting_id_re(), title);
}
}  // namespace

AxRef ax_application(int32_t pid) { return ax::element_server()->create_application(pid); }

std::optional<std::string> ax_string(const AxRef& element, const char* attribute) {
  auto v = attr(element, attribute);
  if (!v) return std::nullopt;
  if (auto* s = std::get_if<std::string>(&*v)) return *s;
  return std::nullopt;
}

std::optional<std::string> ax_role(const AxRef& element) { return ax_string(element, "AXRole"); }

std::vector<AxRef> ax_children(const AxRef& element) {
  auto v = attr(element, "AXChildren");
  if (!v) return {};
  if (auto* c = std::get_if<std::vector<AxRef>>(&*v)) return *c;
  return {};
}

// Visits a node before its children. SkipChildren prunes only the node that returned it, while
// StopWalk from a child ends the loops of all its ancestors.
TreeVisitResult walk_ax_tree(const AxRef& root, TreeVisitor& visitor) {
  TreeVisitResult r = visitor.enter(root);
  if (r == TreeVisitResult::Continue) {
    for (const auto& child : ax_children(root)) {
      if (!child) continue;
      if (walk_ax_tree(child, visitor) == TreeVisitResult::StopWalk) {
        r = TreeVisitResult::StopWalk;
        break;
      }
    }
  }
  // Runs for each node entered, also after SkipChildren or StopWalk; the visitors rely on this
  // pairing for their depth counters and window flag.
  visitor.leave(root);
  return r;
}

std::optional<ElementBounds> element_bounds(const AxRef& element) {
  auto p = attr(element, "AXPosition");
  auto s = attr(element, "AXSize");
  if (!p || !s) return std::nullopt;
  auto* pt = std::get_if<ax::AXPoint>(&*p);
  auto* sz = std::get_if<ax::AXSize>(&*s);
  if (!pt || !sz) return std::nullopt;
  return ElementBounds{pt->x, pt->y, sz->width, sz->height};
}

// The first attribute that holds a string wins, even an empty one: with AXValue "" and AXTitle
// "Ana" the result is "".
std::string element_text(const AxRef& element) {
  for (const char* name : {"AXValue", "AXTitle", "AXValueDescription", "AXDescription"})
    if (auto s = ax_string(element, name)) return clean_element_text(*s);
  return {};
}

std::vector<AxRef> collect_ax_windows(const AxRef& root, int depth_limit) {
  struct Collector final : TreeVisitor {
    DepthCounter d;
    std::vector<AxRef> windows;
    TreeVisitResult enter(const AxRef& e) override {
      // A node refused for its depth still gets its leave(), so the counter is stepped back for it
      // as well.
      if (d.enter()) return TreeVisitResult::SkipChildren;
      if (ax_role(e) == "AXWindow") {
        windows.push_back(e);
        // Windows nested inside a window are therefore not collected.
        return TreeVisitResult::SkipChildren;
      }
      return TreeVisitResult::Continue;
    }
    void leave(const AxRef&) override { d.leave(); }
  } c;
  c.d.limit = depth_limit;
  walk_ax_tree(root, c);
  // The vector is a member of `c`, not a local variable, so without the move it would be copied.
  return std::move(c.windows);
}

std::optional<AxRef> find_meet_web_area(const AxRef& root, std::string_view prefix) {
  struct Search final : TreeVisitor {
    std::string_view prefix;
    DepthCounter d;
    std::optional<AxRef> found;
    TreeVisitResult enter(const AxRef& e) override {
      if (d.enter()) return TreeVisitResult::SkipChildren;
      if (found) return TreeVisitResult::StopWalk;
      if (ax_role(e) != "AXWebArea") return TreeVisitResult::Continue;
      auto v = attr(e, "AXURL");
      // A web area whose URL cannot be read is closed to the search, just like another page's.
      if (!v) return TreeVisitResult::SkipChildren;
      std::string url;
      // The URL is accepted both as a URL value and as a plain string.
      if (auto* u = std::get_if<ax::AXUrl>(&*v)) url = u->string;
      else if (auto* s = std::get_if<std::string>(&*v)) url = *s;
      else return TreeVisitResult::SkipChildren;
      if (url.starts_with(prefix)) {
        found = e;
        return TreeVisitResult::StopWalk;
      }
      // Another page's web area: its inside is not searched.
      return TreeVisitResult::SkipChildren;
    }
    void leave(const AxRef&) override { d.leave(); }
  } s;
  s.prefix = prefix;
  walk_ax_tree(root, s);
  return s.found;
}

// Finds the first web area inside a window with a Meet title, without looking at its URL. Other
// windows are skipped whole, and a window without a title counts as one of those.
std::optional<AxRef> find_pip_web_area(const AxRef& root) {
  struct Search final : TreeVisitor {
    DepthCounter d;
    std::optional<AxRef> found;
    bool inside_meet_window = false;
    TreeVisitResult enter(const AxRef& e) override {
      if (d.enter()) return TreeVisitResult::SkipChildren;
      if (found) return TreeVisitResult::StopWalk;
      const auto role = ax_role(e);
      if (role == "AXWindow") {
        if (is_meet_window_title(ax_string(e, "AXTitle").value_or(""))) {
          inside_meet_window = true;
          return TreeVisitResult::Continue;
        }
        return TreeVisitResult::SkipChildren;
      }
      if (role == "AXWebArea" && inside_meet_window) {
        found = e;
        return TreeVisitResult::StopWalk;
      }
      return TreeVisitResult::Continue;
    }
    void leave(const AxRef& e) override {
      d.leave();
      // Clearing the flag keeps a web area that comes after the Meet window from being taken for
      // one inside it.
      if (ax_role(e) == "AXWindow") inside_meet_window = false;
    }
  } s;
  walk_ax_tree(root, s);
  return s.found;
}

// Returns the texts in walk order. Text and position are read for each static text before the
// filters decide.
std::vector<TextElement> collect_static_texts(const AxRef& root) {
  struct Collect final : TreeVisitor {
    DepthCounter d;
    std::vector<TextElement> texts;
    TreeVisitResult enter(const AxRef& e) override {
      if (d.enter()) return TreeVisitResult::SkipChildren;
      const auto role = ax_role(e);
      if (role == "AXStaticText") {
        std::string text = element_text(e);
        auto b = element_bounds(e);
        // Without bounds the text is dropped, but its children are still visited.
        if (!b) return TreeVisitResult::Continue;
        // Logged ahead of the filter, so the log also shows texts that are then left out.
        KLOG_DEBUG(kTarget, fmt::format("Text: {}, Position: ElementBounds {{ x: {}, y: {}, width: {}, height: {} }}",
                                        text, b->x, b->y, b->width, b->height));
        // Trimming only tests for blank text; what is stored keeps its outer spaces.
        if (b->width >= 2 && b->height >= 2 && !is_meet_ui_noise(text) && !kavlo::trim_unicode_space(text).empty())
          texts.push_back(TextElement{std::move(text), b->x, b->y, b->width, b->height});
        return TreeVisitResult::Continue;
      }
      // Nothing below a heading is collected either.
      if (role == "AXHeading") return TreeVisitResult::SkipChildren;
      return TreeVisitResult::Continue;
    }
    void leave(const AxRef&) override { d.leave(); }
  } c;
  walk_ax_tree(root, c);
  return std::move(c.texts);
}

}  // namespace kavlo::desktop::meeting_analyzer

/*
 * Models windows, their chrome and their notifications on top of one process-wide State. Creating
 * a window registers it and its content view there; closing drops only the window's entry. Windows
 * own their view while views point back weakly, so the two never keep each other alive. Chrome
 * setters measure the chrome before and after a change and shift the frame by the difference.
 * Full-screen changes go through the notification center, whose handlers run synchronously and may
 * change registrations during a post.
 */
#include "kavlo/platform/appkit_window.hpp"

#include <unistd.h>

#include <algorithm>
#include <utility>

namespace kavlo::platform::appkit {

namespace {

// The screen a window fills in full screen.
constexpr Rect kScreenFrame{0, 0, 1920, 1080};

// `windows` holds the owning reference that keeps an open window alive without callers. Entries in
// `views` are never erased, so a view's address cannot be reused by a later view and a handle
// stays unambiguous.
struct State {
  NotificationCenter center;
  std::int64_t next_window = 1;
  std::uint64_t next_toolbar = 1;
  std::map<std::int64_t, std::shared_ptr<Window>> windows;
  std::map<std::uintptr_t, std::shared_ptr<View>> views;
};

// Never destroyed: windows released at exit would otherwise reach a
// notification center that is already gone.
State& state() {
  static State* s = new State;
  return *s;
}

}  // namespace

// On Linux the main thread's id equals the process id.
bool is_main_thread() { return gettid() == getpid(); }

std::string_view color_name(Color c) {
  switch (c) {
    case Color::White: return "white";
    case Color::Clear: return "clear";
    case Color::WindowBackground: break;
  }
  return "windowBackground";
}

Toolbar::Toolbar(std::string identifier) : identifier_(std::move(identifier)), serial_(state().next_toolbar++) {}

Window::Window(Rect frame, StyleMask mask)
    : number_(state().next_window++), frame_(frame), restore_frame_(frame), style_mask_(mask) {}

Window::~Window() {
  // Release what the window retains while the rest of it is still whole.
  auto associations = std::move(associations_);
  associations.clear();
}

// A titled window with a toolbar gives 28 + 24 = 52; full screen or full-size content gives 0
// whatever else is set.
double Window::chrome_height() const {
  if (full_screen() || (style_mask_ & kStyleMaskFullSizeContentView) != 0) return 0;
  double h = 0;
  if ((style_mask_ & kStyleMaskTitled) != 0) h += kTitleBarHeight;
  if (toolbar_) h += kToolbarHeight;
  return h;
}

// `old_chrome` must be measured before the change. Since y is the bottom edge, adding a toolbar to
// y 200, height 600 gives delta 24, so y 176 and height 624, with the top still at 800.
void Window::keep_content_height(double old_chrome) {
  double delta = chrome_height() - old_chrome;
  frame_.height += delta;
  frame_.y -= delta;  // the top edge stays where it was
}

// Only explicit calls are counted; chrome and full-screen changes write frame_ directly and leave
// frame_sets() alone.
void Window::set_frame(Rect frame, bool display) {
  frame_ = frame;
  ++frame_sets_;
  last_frame_display_ = display;
}

void Window::set_style_mask(StyleMask mask) {
  double old = chrome_height();
  style_mask_ = mask;
  keep_content_height(old);
}

void Window::set_toolbar(std::shared_ptr<Toolbar> toolbar) {
  double old = chrome_height();
  toolbar_ = std::move(toolbar);
  keep_content_height(old);
}

// The modulo keeps an out-of-range value inside the array: 3 lands on the Close button.
Button& Window::standard_window_button(WindowButton b) { return buttons_[static_cast<std::size_t>(b) % 3]; }
const Button& Window::standard_window_button(WindowButton b) const {
  return buttons_[static_cast<std::size_t>(b) % 3];
}

void Window::set_associated_object(const void* key, std::shared_ptr<void> value, AssociationPolicy policy) {
  // Declared first so the previous value is released on return, after the map is updated. A
  // destructor that calls back into the window then sees the new state.
  Association old;
  auto it = associations_.find(key);
  if (it != associations_.end()) old = std::move(it->second);
  if (!value) {
    if (it != associations_.end()) associations_.erase(it);
    return;  // `old` releases the previous value here
  }
  Association a;
  // The weak reference is set for both policies because lookups go through it; it must be taken
  // before `value` is moved into `strong`.
  a.weak = value;
  if (policy == AssociationPolicy::RetainNonatomic) a.strong = std::move(value);
  associations_[key] = std::move(a);
}

std::shared_ptr<void> Window::associated_object(const void* key) const {
  auto it = associations_.find(key);
  return it == associations_.end() ? nullptr : it->second.weak.lock();
}

std::size_t Window::associated_object_count() const {
  return static_cast<std::size_t>(
      std::count_if(associations_.begin(), associations_.end(), [](const auto& kv) { return !kv.second.weak.expired(); }));
}

bool Window::enter_full_screen() {
  if (full_screen()) return false;
  // Keeps the window alive through both posts, even if a handler closes it.
  auto self = shared_from_this();
  NotificationCenter::default_center().post(kWillEnterFullScreen, self);
  // Saved after the "will" handlers have run, so a frame they set is the one restored on exit.
  restore_frame_ = frame_;
  style_mask_ |= kStyleMaskFullScreen;
  frame_ = kScreenFrame;
  NotificationCenter::default_center().post(kDidEnterFullScreen, self);
  return true;
}

bool Window::exit_full_screen() {
  if (!full_screen()) return false;
  auto self = shared_from_this();
  NotificationCenter::default_center().post(kWillExitFullScreen, self);
  style_mask_ &= ~kStyleMaskFullScreen;
  frame_ = restore_frame_;
  NotificationCenter::default_center().post(kDidExitFullScreen, self);
  return true;
}

NotificationCenter& NotificationCenter::default_center() { return state().center; }

void NotificationCenter::add_observer(const void* observer, Handler handler, std::string_view name,
                                      const Window& object) {
  // Stores the window's number rather than a reference, so a registration does not keep the window
  // alive and outlasts its closing until remove_observer is called.
  registrations_.push_back(Registration{next_id_++, observer, std::string(name), object.number(),
                                        std::make_shared<Handler>(std::move(handler))});
}

// Drops the observer's registrations for all names and windows at once.
void NotificationCenter::remove_observer(const void* observer) {
  std::erase_if(registrations_, [&](const Registration& r) { return r.observer == observer; });
}

void NotificationCenter::post(std::string_view name, const std::shared_ptr<Window>& object) {
  if (!object) return;
  // A snapshot, because handlers may add or remove registrations. Sharing the handler keeps it
  // alive while it removes itself, and observers added during the post are not called by it.
  std::vector<std::pair<std::uint64_t, std::shared_ptr<Handler>>> due;
  for (const auto& r : registrations_) {
    if (r.name == name && r.window_number == object->number()) due.emplace_back(r.id, r.handler);
  }
  Notification note{std::string(name), object};
  for (auto& [id, handler] : due) {
    // Matches by id, not observer, so one removed and added again during this post waits for the
    // next.
    bool still_registered = std::any_of(registrations_.begin(), registrations_.end(),
                                        [id = id](const Registration& r) { return r.id == id; });
    if (still_registered) (*handler)(note);
  }
}

std::vector<std::string> NotificationCenter::observed_names(std::int64_t window_number) const {
  std::vector<std::string> names;
  for (const auto& r : registrations_) {
    if (r.window_number == window_number) names.push_back(r.name);
  }
  return names;
}

std::shared_ptr<Window> create_window(Rect frame, StyleMask mask) {
  auto window = std::make_shared<Window>(frame, mask);
  auto view = std::make_shared<View>();
  view->window_ = window;
  window->content_view_ = view;
  state().views.emplace(view->handle(), view);
  state().windows.emplace(window->number(), window);
  return window;
}

std::shared_ptr<Window> find_window(std::int64_t number) {
  auto it = state().windows.find(number);
  return it == state().windows.end() ? nullptr : it->second;
}

bool close_window(std::int64_t number) {
  auto it = state().windows.find(number);
  if (it == state().windows.end()) return false;
  // Taken out before the erase so the window is destroyed only once the map no longer lists it.
  auto window = std::move(it->second);
  state().windows.erase(it);
  return true;  // `window` goes here unless a caller still holds it
}

std::shared_ptr<View> find_view(std::uintptr_t handle) {
  auto it = state().views.find(handle);
  return it == state().views.end() ? nullptr : it->second;
}

void remove_from_window(View& view) {
  // The view survives losing this reference because `views` still owns it.
  if (auto window = view.window_.lock(); window && window->content_view_.get() == &view) window->content_view_.reset();
  view.window_.reset();
}

}  // namespace kavlo::platform::appkit

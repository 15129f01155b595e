// In-memory stand-in for the slice of AppKit and the object runtime that the
// window-chrome addon drives: windows with their content view, toolbars,
// standard window buttons, the default notification center and associated
// objects.
//
// Like AppKit, the model belongs to the main thread: every function here must
// be called on it (callers check `is_main_thread()` first). Nothing is locked.
//
// Native handles. A view is known to the outside by its address, as an
// `NSView*` is; `find_view` turns such a value back into the view only when it
// names a live view of the model and answers null for anything else, so a
// stray handle is rejected instead of dereferenced.
//
// Frames. The model keeps a window's content height when its chrome changes,
// as AppKit does: setting the style mask or attaching/removing a toolbar grows
// or shrinks the frame by the title bar (28 pt, titled windows) and the toolbar
// (24 pt) unless the content runs under them (full-size content view) or the
// window is in full screen; the top edge stays in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kavlo::platform::appkit {

// True on the process's main thread, the one AppKit calls the main thread.
bool is_main_thread();

using StyleMask = std::uint64_t;
inline constexpr StyleMask kStyleMaskTitled = 0x0001;
inline constexpr StyleMask kStyleMaskClosable = 0x0002;
inline constexpr StyleMask kStyleMaskMiniaturizable = 0x0004;
inline constexpr StyleMask kStyleMaskResizable = 0x0008;
inline constexpr StyleMask kStyleMaskFullScreen = 0x4000;
inline constexpr StyleMask kStyleMaskFullSizeContentView = 0x8000;

inline constexpr double kTitleBarHeight = 28;
inline constexpr double kToolbarHeight = 24;

// NSWindowTitleVisibility
enum class TitleVisibility : std::int64_t { Visible = 0, Hidden = 1 };
// NSWindowToolbarStyle
enum class ToolbarStyle : std::int64_t { Automatic = 0, Expanded = 1, Preference = 2, Unified = 3, UnifiedCompact = 4 };
// NSToolbarDisplayMode
enum class ToolbarDisplayMode : std::uint64_t { Default = 0, IconAndLabel = 1, IconOnly = 2, LabelOnly = 3 };
// NSWindowButton (the three standard title-bar buttons)
enum class WindowButton : std::uint64_t { Close = 0, Miniaturize = 1, Zoom = 2 };
// The window background colours the model tells apart.
enum class Color { WindowBackground, White, Clear };
// objc_AssociationPolicy: Assign keeps no reference, RetainNonatomic keeps one.
enum class AssociationPolicy : std::uintptr_t { Assign = 0, RetainNonatomic = 1 };

std::string_view color_name(Color c);

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

class Window;
class View;
std::shared_ptr<Window> create_window(Rect frame, StyleMask mask);
void remove_from_window(View& view);

class Toolbar {
 public:
  explicit Toolbar(std::string identifier);
  const std::string& identifier() const { return identifier_; }
  // Distinguishes toolbars in inspection: 1, 2, ... in order of creation.
  std::uint64_t serial() const { return serial_; }

  ToolbarDisplayMode display_mode() const { return display_mode_; }
  void set_display_mode(ToolbarDisplayMode m) { display_mode_ = m; }
  bool allows_user_customization() const { return allows_user_customization_; }
  void set_allows_user_customization(bool v) { allows_user_customization_ = v; }
  bool autosaves_configuration() const { return autosaves_configuration_; }
  void set_autosaves_configuration(bool v) { autosaves_configuration_ = v; }
  bool visible() const { return visible_; }
  void set_visible(bool v) { visible_ = v; }

 private:
  std::string identifier_;
  std::uint64_t serial_;
  ToolbarDisplayMode display_mode_ = ToolbarDisplayMode::Default;
  bool allows_user_customization_ = false;
  bool autosaves_configuration_ = false;
  bool visible_ = true;
};

class View {
 public:
  // The view's window; null once the view is taken out of it or the window is gone.
  std::shared_ptr<Window> window() const { return window_.lock(); }
  std::uintptr_t handle() const { return reinterpret_cast<std::uintptr_t>(this); }

 private:
  friend std::shared_ptr<Window> create_window(Rect frame, StyleMask mask);
  friend void remove_from_window(View& view);
  std::weak_ptr<Window> window_;
};

struct Button {
  bool hidden = false;
  void set_hidden(bool h) { hidden = h; }
};

class Window : public std::enable_shared_from_this<Window> {
 public:
  Window(Rect frame, StyleMask mask);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Unique for the life of the process, never reused.
  std::int64_t number() const { return number_; }
  std::shared_ptr<View> content_view() const { return content_view_; }

  Rect frame() const { return frame_; }
  void set_frame(Rect frame, bool display);
  StyleMask style_mask() const { return style_mask_; }
  void set_style_mask(StyleMask mask);
  bool titlebar_appears_transparent() const { return titlebar_transparent_; }
  void set_titlebar_appears_transparent(bool v) { titlebar_transparent_ = v; }
  TitleVisibility title_visibility() const { return title_visibility_; }
  void set_title_visibility(TitleVisibility v) { title_visibility_ = v; }
  ToolbarStyle toolbar_style() const { return toolbar_style_; }
  void set_toolbar_style(ToolbarStyle s) { toolbar_style_ = s; }
  const std::shared_ptr<Toolbar>& toolbar() const { return toolbar_; }
  void set_toolbar(std::shared_ptr<Toolbar> toolbar);
  bool opaque() const { return opaque_; }
  void set_opaque(bool v) { opaque_ = v; }
  Color background_color() const { return background_; }
  void set_background_color(Color c) { background_ = c; }
  bool has_shadow() const { return has_shadow_; }
  void set_has_shadow(bool v) { has_shadow_ = v; }
  void invalidate_shadow() { ++shadow_invalidations_; }
  Button& standard_window_button(WindowButton b);
  const Button& standard_window_button(WindowButton b) const;

  // Associated objects: a value stored under `key` (any address) with
  // RetainNonatomic lives as long as the window or until it is replaced;
  // Assign stores a reference that does not keep the value alive.
  void set_associated_object(const void* key, std::shared_ptr<void> value, AssociationPolicy policy);
  std::shared_ptr<void> associated_object(const void* key) const;
  std::size_t associated_object_count() const;

  bool full_screen() const { return (style_mask_ & kStyleMaskFullScreen) != 0; }
  // The whole transition as AppKit runs it: the "will" notification, the
  // change of state and frame, then the "did" notification. False when the
  // window is already in (or out of) full screen.
  bool enter_full_screen();
  bool exit_full_screen();

  // What inspection reads besides the properties.
  int frame_sets() const { return frame_sets_; }
  bool last_frame_set_displayed() const { return last_frame_display_; }
  int shadow_invalidations() const { return shadow_invalidations_; }

 private:
  friend std::shared_ptr<Window> create_window(Rect frame, StyleMask mask);
  friend void remove_from_window(View& view);
  double chrome_height() const;
  void keep_content_height(double old_chrome);

  std::int64_t number_;
  std::shared_ptr<View> content_view_;
  Rect frame_;
  Rect restore_frame_;
  StyleMask style_mask_;
  bool titlebar_transparent_ = false;
  TitleVisibility title_visibility_ = TitleVisibility::Visible;
  ToolbarStyle toolbar_style_ = ToolbarStyle::Automatic;
  std::shared_ptr<Toolbar> toolbar_;
  bool opaque_ = true;
  Color background_ = Color::WindowBackground;
  bool has_shadow_ = true;
  Button buttons_[3];
  struct Association {
    std::shared_ptr<void> strong;
    std::weak_ptr<void> weak;
  };
  std::map<const void*, Association> associations_;
  int frame_sets_ = 0;
  bool last_frame_display_ = false;
  int shadow_invalidations_ = 0;
};

inline constexpr std::string_view kWillEnterFullScreen = "NSWindowWillEnterFullScreenNotification";
inline constexpr std::string_view kDidEnterFullScreen = "NSWindowDidEnterFullScreenNotification";
inline constexpr std::string_view kWillExitFullScreen = "NSWindowWillExitFullScreenNotification";
inline constexpr std::string_view kDidExitFullScreen = "NSWindowDidExitFullScreenNotification";

struct Notification {
  std::string name;
  std::shared_ptr<Window> object;
};

// The default notification center. Observers are registered for one name and
// one window; a post reaches the observers registered for that pair at the
// moment each is due, so an observer removed by an earlier handler of the same
// post is not called.
class NotificationCenter {
 public:
  using Handler = std::function<void(const Notification&)>;
  static NotificationCenter& default_center();

  void add_observer(const void* observer, Handler handler, std::string_view name, const Window& object);
  void remove_observer(const void* observer);
  void post(std::string_view name, const std::shared_ptr<Window>& object);

  // Registrations for the window with this number (it may be gone already).
  std::vector<std::string> observed_names(std::int64_t window_number) const;

 private:
  struct Registration {
    std::uint64_t id;
    const void* observer;
    std::string name;
    std::int64_t window_number;
    std::shared_ptr<Handler> handler;
  };
  std::uint64_t next_id_ = 1;
  std::vector<Registration> registrations_;
};

// The application's windows. A window lives until it is closed; views live
// for the life of the process (so a handle stays recognisable after its window
// is gone), with their window held weakly.
std::shared_ptr<Window> create_window(Rect frame, StyleMask mask);
std::shared_ptr<Window> find_window(std::int64_t number);
bool close_window(std::int64_t number);
std::shared_ptr<View> find_view(std::uintptr_t handle);
// Takes the view out of its window: afterwards its window is null.
void remove_from_window(View& view);

}  // namespace kavlo::platform::appkit

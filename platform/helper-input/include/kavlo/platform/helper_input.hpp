// The helper program's view of the desktop session: the keyboard event tap
// and synthetic key posting, the session's key and modifier state, secure
// input, accessibility trust, the accessibility tree, the general pasteboard
// and the workspace's frontmost application.
//
// One interface for all of it, because the helper uses these services
// together and always from the same few threads. `ScriptedHelperPlatform` is
// the in-memory implementation the Linux build runs on; tests drive it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace kavlo::platform {

// ---- keyboard ---------------------------------------------------------------

// Event types as the system numbers them.
inline constexpr std::uint32_t kEventKeyDown = 10;
inline constexpr std::uint32_t kEventKeyUp = 11;
inline constexpr std::uint32_t kEventFlagsChanged = 12;
inline constexpr std::uint32_t kEventTapDisabledByTimeout = 0xFFFFFFFEu;
inline constexpr std::uint32_t kEventTapDisabledByUserInput = 0xFFFFFFFFu;

// One event seen by the tap. For the two "tap disabled" notices only `type`
// is meaningful.
struct TapEvent {
  std::uint32_t type = 0;
  std::int64_t key_code = 0;    // keycode field
  std::uint64_t flags = 0;      // event flags
  std::int64_t autorepeat = 0;  // autorepeat field
  std::int64_t user_data = 0;   // source user-data field
};

// Returns true to let the event pass, false to swallow it.
using TapCallback = std::function<bool(const TapEvent&)>;

// One synthetic keyboard event to post at the HID level.
struct SyntheticKeyEvent {
  std::int64_t key_code = 0;
  bool key_down = false;
  std::uint64_t flags = 0;
  std::int64_t user_data = 0;
  bool as_flags_changed = false;  // turn the event into a flagsChanged event
};

// ---- accessibility ----------------------------------------------------------

// Opaque handle of an accessibility element; 0 is no element.
using AXElement = std::uint64_t;

// A value read from an attribute: text, boolean, number, element or list of
// elements.
using AXValue = std::variant<std::string, bool, double, AXElement, std::vector<AXElement>>;

// ---- pasteboard -------------------------------------------------------------

// One type of a pasteboard item with what the item gives for it: raw bytes,
// a property list (held in serialized form), or neither.
struct PasteboardEntry {
  std::string type;
  std::optional<std::string> data;
  std::optional<std::string> property_list;

  bool operator==(const PasteboardEntry&) const = default;
};

struct PasteboardItem {
  std::vector<PasteboardEntry> entries;  // in the item's type order

  bool operator==(const PasteboardItem&) const = default;
};

// ---- workspace --------------------------------------------------------------

struct RunningApplication {
  std::int64_t pid = 0;
  std::optional<std::string> bundle_id;
};

// ---- the interface ------------------------------------------------------------

class HelperPlatform {
 public:
  virtual ~HelperPlatform() = default;

  // Event tap. `create_event_tap` installs one active session tap for the
  // event types in `mask`; false when the system refuses it. The callback is
  // invoked on the main thread.
  virtual bool create_event_tap(std::uint64_t mask, TapCallback callback) = 0;
  virtual bool tap_exists() = 0;
  virtual void set_tap_enabled(bool enabled) = 0;
  virtual bool tap_enabled() = 0;

  // Combined session state.
  virtual std::uint64_t modifier_flags_state() = 0;
  virtual bool key_state(std::uint16_t key_code) = 0;
  virtual bool secure_input_enabled() = 0;
  virtual bool accessibility_trusted() = 0;

  // Posts one event; false when its event source or the event could not be
  // created, in which case nothing was posted.
  virtual bool post_keyboard_event(const SyntheticKeyEvent& event) = 0;

  // Application object: accessory activation policy and finish launching, and
  // a latency-critical process activity held for the life of the process.
  virtual void prepare_background_application() = 0;
  virtual void begin_latency_critical_activity(const std::string& reason) = 0;

  // Workspace.
  virtual std::optional<RunningApplication> frontmost_application() = 0;

  // Accessibility. Reads give nothing when they fail or the attribute has no
  // value; writes report success.
  virtual AXElement ax_system_wide() = 0;
  virtual AXElement ax_application(std::int64_t pid) = 0;
  virtual std::optional<AXValue> ax_copy_attribute(AXElement element, const std::string& attribute) = 0;
  virtual bool ax_set_bool_attribute(AXElement element, const std::string& attribute, bool value) = 0;

  // General pasteboard.
  virtual std::vector<PasteboardItem> pasteboard_items() = 0;
  virtual void pasteboard_clear() = 0;
  // Prepares for new contents with the current-host-only option; empties it.
  virtual void pasteboard_prepare_current_host_only() = 0;
  // Appends the items in one call; true on success.
  virtual bool pasteboard_write(const std::vector<PasteboardItem>& items) = 0;
};

// ---- the scriptable implementation -----------------------------------------

// An accessibility attribute as scripted: a failing read, or a value whose
// element references name other scripted elements.
struct ScriptedAXFailure {};
struct ScriptedAXRef {
  std::string id;
};
struct ScriptedAXRefs {
  std::vector<std::string> ids;
};
using ScriptedAXAttribute = std::variant<ScriptedAXFailure, std::string, bool, double, ScriptedAXRef, ScriptedAXRefs>;

struct ScriptedAXWorld {
  std::map<std::string, std::map<std::string, ScriptedAXAttribute>> elements;
  std::optional<std::string> system_wide;           // element id of the system-wide element
  std::map<std::int64_t, std::string> applications;  // pid -> element id
};

struct RecordedAXWrite {
  std::string element;  // element id
  std::string attribute;
  bool value = false;
};

struct RecordedPasteboardWrite {
  std::vector<PasteboardItem> items;
  bool current_host_only = false;
};

// Thread-safe; every scripting call may come from any thread. Tap events are
// delivered on the caller's thread, which must be the helper's main thread.
class ScriptedHelperPlatform final : public HelperPlatform {
 public:
  ScriptedHelperPlatform();

  // Scripting.
  void set_tap_creation_fails(bool fails);
  void set_modifier_flags_state(std::uint64_t flags);
  void set_keys_down(std::set<std::int64_t> key_codes);
  void set_secure_input(bool enabled);
  void set_accessibility_trusted(bool trusted);
  void set_frontmost_application(std::optional<RunningApplication> app);
  void set_ax_world(ScriptedAXWorld world);
  void set_pasteboard(std::vector<PasteboardItem> items);
  // The next `count` pasteboard writes fail.
  void fail_next_pasteboard_writes(int count);
  // The event posted `after` events from now fails, and every one after it,
  // until reset with a negative value.
  void fail_posts_after(int after);

  // Delivers a key event to the tap callback; nothing when the tap does not
  // exist or is disabled, else whether the callback let the event pass.
  std::optional<bool> deliver_tap_event(const TapEvent& event);
  // The system disables the tap; with `notify` the callback gets the notice.
  void disable_tap(std::uint32_t notice_type, bool notify);

  // Observation.
  std::vector<SyntheticKeyEvent> take_posted_events();
  std::vector<RecordedAXWrite> take_ax_writes();
  std::vector<RecordedPasteboardWrite> take_pasteboard_writes();
  std::string latency_activity_reason();
  bool background_application_prepared();

  // HelperPlatform.
  bool create_event_tap(std::uint64_t mask, TapCallback callback) override;
  bool tap_exists() override;
  void set_tap_enabled(bool enabled) override;
  bool tap_enabled() override;
  std::uint64_t modifier_flags_state() override;
  bool key_state(std::uint16_t key_code) override;
  bool secure_input_enabled() override;
  bool accessibility_trusted() override;
  bool post_keyboard_event(const SyntheticKeyEvent& event) override;
  void prepare_background_application() override;
  void begin_latency_critical_activity(const std::string& reason) override;
  std::optional<RunningApplication> frontmost_application() override;
  AXElement ax_system_wide() override;
  AXElement ax_application(std::int64_t pid) override;
  std::optional<AXValue> ax_copy_attribute(AXElement element, const std::string& attribute) override;
  bool ax_set_bool_attribute(AXElement element, const std::string& attribute, bool value) override;
  std::vector<PasteboardItem> pasteboard_items() override;
  void pasteboard_clear() override;
  void pasteboard_prepare_current_host_only() override;
  bool pasteboard_write(const std::vector<PasteboardItem>& items) override;

 private:
  AXElement handle_for_locked(const std::string& id);

  std::mutex mu_;
  bool tap_creation_fails_ = false;
  bool tap_exists_ = false;
  bool tap_enabled_ = false;
  std::uint64_t tap_mask_ = 0;
  std::shared_ptr<TapCallback> callback_;
  std::uint64_t flags_ = 0;
  std::set<std::int64_t> keys_down_;
  bool secure_input_ = false;
  bool trusted_ = false;
  bool app_prepared_ = false;
  std::string activity_reason_;
  std::optional<RunningApplication> frontmost_;
  ScriptedAXWorld world_;
  std::vector<std::string> handle_ids_;  // handle - 1 -> element id
  std::map<std::string, AXElement> handles_;
  std::vector<RecordedAXWrite> ax_writes_;
  std::vector<PasteboardItem> pasteboard_;
  bool pasteboard_current_host_only_ = false;
  int failing_pasteboard_writes_ = 0;
  std::vector<RecordedPasteboardWrite> pasteboard_writes_;
  int posts_before_failure_ = -1;
  std::vector<SyntheticKeyEvent> posted_;
};

}  // namespace kavlo::platform

/*
 * Keeps the whole desktop session as plain fields behind one mutex. Tests set the state through
 * the scripting calls, the helper reads and changes it through the `HelperPlatform` overrides, and
 * the `take_` calls hand back what it posted or wrote and empty the record. Tap callbacks run
 * outside the lock, since they call back into the object. Accessibility elements are known by
 * string ids in the script and by numeric handles outside, with a table translating between them.
 */
#include "kavlo/platform/helper_input.hpp"

#include <utility>

namespace kavlo::platform {

ScriptedHelperPlatform::ScriptedHelperPlatform() = default;

void ScriptedHelperPlatform::set_tap_creation_fails(bool fails) {
  std::lock_guard lock(mu_);
  tap_creation_fails_ = fails;
}

void ScriptedHelperPlatform::set_modifier_flags_state(std::uint64_t flags) {
  std::lock_guard lock(mu_);
  flags_ = flags;
}

void ScriptedHelperPlatform::set_keys_down(std::set<std::int64_t> key_codes) {
  std::lock_guard lock(mu_);
  keys_down_ = std::move(key_codes);
}

void ScriptedHelperPlatform::set_secure_input(bool enabled) {
  std::lock_guard lock(mu_);
  secure_input_ = enabled;
}

void ScriptedHelperPlatform::set_accessibility_trusted(bool trusted) {
  std::lock_guard lock(mu_);
  trusted_ = trusted;
}

void ScriptedHelperPlatform::set_frontmost_application(std::optional<RunningApplication> app) {
  std::lock_guard lock(mu_);
  frontmost_ = std::move(app);
}

// Handles given out earlier stay valid: they stand for ids, which are now looked up in the new
// world.
void ScriptedHelperPlatform::set_ax_world(ScriptedAXWorld world) {
  std::lock_guard lock(mu_);
  world_ = std::move(world);
}

// Replaces the contents without recording a write, so `take_pasteboard_writes` reports only the
// helper's own.
void ScriptedHelperPlatform::set_pasteboard(std::vector<PasteboardItem> items) {
  std::lock_guard lock(mu_);
  pasteboard_ = std::move(items);
}

void ScriptedHelperPlatform::fail_next_pasteboard_writes(int count) {
  std::lock_guard lock(mu_);
  failing_pasteboard_writes_ = count;
}

// With 2, the next two posts succeed and the third and later ones fail; 0 fails from the next one
// on, and a negative value turns failing off.
void ScriptedHelperPlatform::fail_posts_after(int after) {
  std::lock_guard lock(mu_);
  posts_before_failure_ = after;
}

std::optional<bool> ScriptedHelperPlatform::deliver_tap_event(const TapEvent& event) {
  std::shared_ptr<TapCallback> callback;
  {
    std::lock_guard lock(mu_);
    // No value means that the event did not reach the callback, which differs from false, an event
    // it swallowed.
    if (!tap_exists_ || !tap_enabled_ || !callback_) return std::nullopt;
    // The mask has one bit per event type, so key down, 10, needs bit 1 << 10 = 1024. The "tap
    // disabled" notices have numbers near 2^32, far too large for a shift of a 64-bit value, and
    // therefore skip the filter.
    if (event.type < 32 && (tap_mask_ & (std::uint64_t{1} << event.type)) == 0) return std::nullopt;
    // Sharing ownership keeps the callback alive through the call, even if a new tap replaces it
    // meanwhile.
    callback = callback_;
  }
  // The callback calls back into this object, so it runs unlocked.
  return (*callback)(event);
}

void ScriptedHelperPlatform::disable_tap(std::uint32_t notice_type, bool notify) {
  std::shared_ptr<TapCallback> callback;
  {
    std::lock_guard lock(mu_);
    if (!tap_exists_) return;
    // Disabled before the notice goes out, so the callback finds the tap off, and if it switches
    // it on again, that lasts.
    tap_enabled_ = false;
    if (!notify) return;
    callback = callback_;
  }
  if (callback) {
    TapEvent notice;
    notice.type = notice_type;
    (*callback)(notice);
  }
}

std::vector<SyntheticKeyEvent> ScriptedHelperPlatform::take_posted_events() {
  std::lock_guard lock(mu_);
  return std::exchange(posted_, {});
}

std::vector<RecordedAXWrite> ScriptedHelperPlatform::take_ax_writes() {
  std::lock_guard lock(mu_);
  return std::exchange(ax_writes_, {});
}

std::vector<RecordedPasteboardWrite> ScriptedHelperPlatform::take_pasteboard_writes() {
  std::lock_guard lock(mu_);
  return std::exchange(pasteboard_writes_, {});
}

std::string ScriptedHelperPlatform::latency_activity_reason() {
  std::lock_guard lock(mu_);
  return activity_reason_;
}

bool ScriptedHelperPlatform::background_application_prepared() {
  std::lock_guard lock(mu_);
  return app_prepared_;
}

// A refusal leaves an existing tap as it was; a success replaces its mask and callback. The new
// tap starts disabled and delivers nothing until `set_tap_enabled(true)`.
bool ScriptedHelperPlatform::create_event_tap(std::uint64_t mask, TapCallback callback) {
  std::lock_guard lock(mu_);
  if (tap_creation_fails_) return false;
  tap_exists_ = true;
  tap_enabled_ = false;
  tap_mask_ = mask;
  callback_ = std::make_shared<TapCallback>(std::move(callback));
  return true;
}

bool ScriptedHelperPlatform::tap_exists() {
  std::lock_guard lock(mu_);
  return tap_exists_;
}

void ScriptedHelperPlatform::set_tap_enabled(bool enabled) {
  std::lock_guard lock(mu_);
  // Without a tap the request is dropped, not remembered for a later one.
  if (tap_exists_) tap_enabled_ = enabled;
}

bool ScriptedHelperPlatform::tap_enabled() {
  std::lock_guard lock(mu_);
  return tap_exists_ && tap_enabled_;
}

std::uint64_t ScriptedHelperPlatform::modifier_flags_state() {
  std::lock_guard lock(mu_);
  return flags_;
}

bool ScriptedHelperPlatform::key_state(std::uint16_t key_code) {
  std::lock_guard lock(mu_);
  return keys_down_.contains(key_code);
}

bool ScriptedHelperPlatform::secure_input_enabled() {
  std::lock_guard lock(mu_);
  return secure_input_;
}

bool ScriptedHelperPlatform::accessibility_trusted() {
  std::lock_guard lock(mu_);
  return trusted_;
}

bool ScriptedHelperPlatform::post_keyboard_event(const SyntheticKeyEvent& event) {
  std::lock_guard lock(mu_);
  // The count stops at 0 and stays there, so failing goes on until `fail_posts_after` sets it
  // again. A failed post is not recorded.
  if (posts_before_failure_ == 0) return false;
  if (posts_before_failure_ > 0) --posts_before_failure_;
  posted_.push_back(event);
  return true;
}

void ScriptedHelperPlatform::prepare_background_application() {
  std::lock_guard lock(mu_);
  app_prepared_ = true;
}

void ScriptedHelperPlatform::begin_latency_critical_activity(const std::string& reason) {
  std::lock_guard lock(mu_);
  activity_reason_ = reason;
}

std::optional<RunningApplication> ScriptedHelperPlatform::frontmost_application() {
  std::lock_guard lock(mu_);
  return frontmost_;
}

// Gives an id the same handle each time, numbering from 1 so that 0 remains "no element": the
// first id gets handle 1 and sits at `handle_ids_[0]`. The caller must hold `mu_`, which can't be
// locked twice by one thread.
AXElement ScriptedHelperPlatform::handle_for_locked(const std::string& id) {
  auto it = handles_.find(id);
  if (it != handles_.end()) return it->second;
  handle_ids_.push_back(id);
  AXElement handle = handle_ids_.size();
  handles_.emplace(id, handle);
  return handle;
}

AXElement ScriptedHelperPlatform::ax_system_wide() {
  std::lock_guard lock(mu_);
  // Without a scripted id the handle stands for "system-wide", which answers reads only if the
  // world has an element of that name.
  return handle_for_locked(world_.system_wide.value_or("system-wide"));
}

AXElement ScriptedHelperPlatform::ax_application(std::int64_t pid) {
  std::lock_guard lock(mu_);
  auto it = world_.applications.find(pid);
  // Like the system, an element is made for any pid; one that was not
  // scripted answers no reads.
  return handle_for_locked(it != world_.applications.end() ? it->second : "app:" + std::to_string(pid));
}

std::optional<AXValue> ScriptedHelperPlatform::ax_copy_attribute(AXElement element, const std::string& attribute) {
  std::lock_guard lock(mu_);
  // Rejects 0 and handles not given out yet, which would index outside the table.
  if (element == 0 || element > handle_ids_.size()) return std::nullopt;
  auto el = world_.elements.find(handle_ids_[element - 1]);
  if (el == world_.elements.end()) return std::nullopt;
  auto attr = el->second.find(attribute);
  if (attr == el->second.end()) return std::nullopt;
  const ScriptedAXAttribute& value = attr->second;
  if (std::holds_alternative<ScriptedAXFailure>(value)) return std::nullopt;
  if (auto* s = std::get_if<std::string>(&value)) return AXValue{*s};
  if (auto* b = std::get_if<bool>(&value)) return AXValue{*b};
  if (auto* d = std::get_if<double>(&value)) return AXValue{*d};
  // A reference gets its handle on first use, even if the world has no such element; reads on that
  // handle then give nothing. Making handles doesn't touch `world_`, so `value` stays valid
  // throughout.
  if (auto* r = std::get_if<ScriptedAXRef>(&value)) return AXValue{handle_for_locked(r->id)};
  const auto& refs = std::get<ScriptedAXRefs>(value);
  std::vector<AXElement> out;
  out.reserve(refs.ids.size());
  for (const auto& id : refs.ids) out.push_back(handle_for_locked(id));
  return AXValue{std::move(out)};
}

bool ScriptedHelperPlatform::ax_set_bool_attribute(AXElement element, const std::string& attribute, bool value) {
  std::lock_guard lock(mu_);
  if (element == 0 || element > handle_ids_.size()) return false;
  const std::string& id = handle_ids_[element - 1];
  // Recorded before the element is looked up, so an attempt on an unscripted element shows in
  // `take_ax_writes` although it returns false.
  ax_writes_.push_back({id, attribute, value});
  auto el = world_.elements.find(id);
  if (el == world_.elements.end()) return false;
  // Adds the attribute or replaces it whatever it held, even a scripted failure, so later reads
  // return this boolean.
  el->second[attribute] = value;
  return true;
}

std::vector<PasteboardItem> ScriptedHelperPlatform::pasteboard_items() {
  std::lock_guard lock(mu_);
  return pasteboard_;
}

void ScriptedHelperPlatform::pasteboard_clear() {
  std::lock_guard lock(mu_);
  pasteboard_.clear();
  // Ends the current-host-only option, which otherwise holds for each write that follows the
  // prepare call.
  pasteboard_current_host_only_ = false;
}

void ScriptedHelperPlatform::pasteboard_prepare_current_host_only() {
  std::lock_guard lock(mu_);
  pasteboard_.clear();
  pasteboard_current_host_only_ = true;
}

bool ScriptedHelperPlatform::pasteboard_write(const std::vector<PasteboardItem>& items) {
  std::lock_guard lock(mu_);
  // Each failing write uses up one of the scripted failures and leaves both contents and record
  // alone. After a count of 2, the third write succeeds.
  if (failing_pasteboard_writes_ > 0) {
    --failing_pasteboard_writes_;
    return false;
  }
  // Appends to what is there, so replacing the contents takes a clear or prepare call first.
  pasteboard_.insert(pasteboard_.end(), items.begin(), items.end());
  pasteboard_writes_.push_back({items, pasteboard_current_host_only_});
  return true;
}

}  // namespace kavlo::platform

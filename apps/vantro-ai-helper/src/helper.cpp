#include "helper.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <pthread.h>
#include <unistd.h>

#include "accessibility.hpp"
#include "key_events.hpp"
#include "paste_verification.hpp"
#include "pasteboard.hpp"
#include "text.hpp"

namespace vantro::ai_helper {

using kavlo::platform::TapEvent;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kTapEventMask = (1u << kavlo::platform::kEventKeyDown) |
                                        (1u << kavlo::platform::kEventKeyUp) |
                                        (1u << kavlo::platform::kEventFlagsChanged);
constexpr auto kHeartbeatInterval = 30s;
constexpr auto kInsertTextRestoreDelay = 500ms;
constexpr auto kEmojiKeyboardDelay = 50ms;
constexpr auto kEnhancedUserInterfaceWarmupDelay = 30ms;

std::string flag(bool b) { return b ? "1" : "0"; }

std::string hex_flags(std::uint64_t flags) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(flags));
  return buf;
}

bool holds_fn(const KeySet& keys) { return keys.contains(kKeyFn) || keys.contains(kKeyGlobe); }

}  // namespace

void block_termination_signal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A reader that went away makes writes fail (EPIPE) instead of killing the
  // process; the standard-output writer then ends the helper.
  std::signal(SIGPIPE, SIG_IGN);
}

Helper::Helper(kavlo::platform::HelperPlatform& platform, HelperOptions options)
    : platform_(platform),
      options_(std::move(options)),
      queue_(options_.manual_clock),
      out_(1, [] {
        // Nobody reads the helper's output any more (the front end went away):
        // end cleanly rather than run on unheard.
        stderr_write_line("Standard output is closed; the helper exits");
        std::_Exit(kExitStatusOutputClosed);
      }),
      key_suppression_bindings_(std::make_shared<const std::vector<KeySuppressionBinding>>()) {}

void Helper::exit_process(int status) {
  // Lines already handed to the writer still go out.
  out_.flush(2s);
  std::_Exit(status);
}

void Helper::run() {
  // Keyboard tap.
  bool created = platform_.create_event_tap(kTapEventMask, [this](const TapEvent& e) { return event_tap_callback(e); });
  if (!created) {
    stderr_write_json_line(fatal_error_envelope("event_tap_create_failed", "Failed to create event tap", true));
    std::_Exit(1);
  }

  const char* debug = std::getenv("VANTRO_FN_DEBUG");
  debug_enabled_ = debug != nullptr && std::strcmp(debug, "1") == 0;

  // The first secure-input report goes out whatever the state.
  bool secure = platform_.secure_input_enabled();
  last_secure_event_input_enabled_ = secure;
  dbg("secureInput", {{"enabled", flag(secure)}});
  send_event("secure_input_state", Json{{"enabled", secure}});

  platform_.prepare_background_application();
  platform_.begin_latency_critical_activity("Global keyboard event tap must respond promptly");

  start_stdin_command_loop();

  platform_.set_tap_enabled(true);

  send_event("accessibility_status", Json{{"trusted", platform_.accessibility_trusted()}});

  std::uint64_t flags = platform_.modifier_flags_state();
  auto desynced = reconcile_with_system(flags);
  emit_physical_state_snapshot("modifierResync", flags, desynced);

  queue_.schedule_repeating(kHeartbeatInterval, kHeartbeatInterval, [this] { heartbeat(); });

  start_signal_watcher();

  queue_.run();
  std::_Exit(0);
}

void Helper::start_signal_watcher() {
  std::thread([this] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0 && sig == SIGTERM) {
        queue_.post([this] { exit_process(0); });
        return;
      }
    }
  }).detach();
}

void Helper::start_stdin_command_loop() {
  std::thread([this] {
    std::string buf(64 * 1024, '\0');
    for (;;) {
      ssize_t n = ::read(0, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      // End of file (or a broken stream) ends command reading only.
      if (n <= 0) return;
      handle_input_bytes(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    }
  }).detach();
}

void Helper::handle_input_bytes(std::string_view bytes) {
  for (const LineFramer::Line& line : stdin_framer_.push(bytes)) {
    auto envelope = line.overlong ? std::nullopt : decode_command_envelope(line.text);
    if (!envelope) {
      stderr_write_line("Invalid helper command line: " + echo_of_line(line.text, line.overlong));
      continue;
    }
    handle_helper_command(envelope->command, envelope->request_id, envelope->payload);
  }
}

void Helper::handle_helper_command(const std::string& command, const std::string& request_id,
                                   const std::optional<CommandPayload>& payload) {
  auto text = [&] { return payload && payload->text_base64 ? *payload->text_base64 : std::string(); };
  if (command == "paste_cmd_v") {
    queue_.post([this, request_id] { trigger_paste_command(request_id); });
  } else if (command == "get_focused_element_info") {
    queue_.post([this, request_id] { write_focused_element_info(request_id); });
  } else if (command == "get_current_input_state") {
    queue_.post([this, request_id] { write_current_input_state(request_id); });
  } else if (command == "submit_focused_input") {
    queue_.post([this, request_id] { trigger_submit_focused_input(request_id); });
  } else if (command == "emoji_keyboard") {
    queue_.post([this, request_id] { trigger_emoji_keyboard(request_id); });
  } else if (command == "insert_text") {
    queue_.post([this, request_id, encoded = text()] { trigger_insert_text(request_id, encoded); });
  } else if (command == "verify_paste") {
    queue_.post([this, request_id, encoded = text()] { verify_paste(request_id, encoded); });
  } else if (command == "get_frontmost_bundle_id") {
    auto app = platform_.frontmost_application();
    if (app && app->bundle_id && !app->bundle_id->empty()) {
      reply(request_id, command, true, Json{{"bundleId", *app->bundle_id}});
    } else {
      reply(request_id, command, true);
    }
  } else if (command == "get_active_url") {
    auto url = get_active_window_url(platform_);
    if (url && !url->empty()) reply(request_id, command, true, Json{{"url", *url}});
    else reply(request_id, command, true);
  } else if (command == "set_key_suppression_bindings") {
    auto decoded = std::make_shared<const std::vector<KeySuppressionBinding>>(
        decode_key_suppression_bindings(payload ? payload->suppression_bindings : std::nullopt));
    {
      std::lock_guard lock(bindings_mu_);
      key_suppression_bindings_ = std::move(decoded);
    }
    reply(request_id, command, true);
  } else {
    reply(request_id, command, false, std::nullopt, "unknown_command");
  }
}

void Helper::reply(const std::string& request_id, const std::string& command, bool ok, std::optional<Json> payload,
                   std::optional<std::string> error) {
  out_.write_json_line(response_envelope(request_id, command, ok, std::move(payload), std::move(error)));
}

void Helper::send_event(const std::string& event, Json payload) {
  out_.write_json_line(event_envelope(event, std::move(payload)));
}

void Helper::dbg(const std::string& name, Fields fields) {
  if (!debug_enabled_) return;
  ++debug_seq_;
  auto set = [&fields](const std::string& key, std::string value) {
    for (auto& [k, v] : fields) {
      if (k == key) {
        v = std::move(value);
        return;
      }
    }
    fields.emplace_back(key, std::move(value));
  };
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  set("kind", name);
  set("timestampMs", std::to_string(ms.count()));
  set("seq", std::to_string(debug_seq_));
  out_.write_json_line(log_envelope("[vantro-ai-helper] " + name, fields));
}

// ---- keyboard tap -------------------------------------------------------------

std::shared_ptr<const std::vector<KeySuppressionBinding>> Helper::current_bindings() {
  std::lock_guard lock(bindings_mu_);
  return key_suppression_bindings_;
}

bool Helper::tap_is_enabled() { return platform_.tap_exists() && platform_.tap_enabled(); }

std::vector<std::string> Helper::reconcile_with_system(std::uint64_t flags) {
  return reconcile_pressed_key_codes_with_system(flags, pressed_key_codes_, fn_chord_pressed_key_codes_,
                                                 [this](KeyCode c) {
                                                   return platform_.key_state(static_cast<std::uint16_t>(c));
                                                 });
}

void Helper::emit_secure_event_input_state() {
  bool secure = platform_.secure_input_enabled();
  if (last_secure_event_input_enabled_ && *last_secure_event_input_enabled_ == secure) return;
  last_secure_event_input_enabled_ = secure;
  dbg("secureInput", {{"enabled", flag(secure)}});
  send_event("secure_input_state", Json{{"enabled", secure}});
}

void Helper::emit_physical_state_snapshot(const std::string& source, std::optional<std::uint64_t> flags,
                                          std::optional<std::vector<std::string>> desynced) {
  std::uint64_t f = flags ? *flags : platform_.modifier_flags_state();
  PhysicalState s;
  s.desynced_modifiers = desynced ? std::move(*desynced) : desynced_modifier_families(f, pressed_key_codes_);
  s.seq = ++input_seq_;
  s.source = source;
  s.pressed_key_codes = pressed_key_codes_;
  s.modifiers = build_modifier_snapshot(pressed_key_codes_);
  s.tap_enabled = tap_is_enabled();
  s.secure_input_enabled = platform_.secure_input_enabled();
  send_event("physical_state", to_json(s));
}

bool Helper::event_tap_callback(const TapEvent& event) {
  using namespace kavlo::platform;
  emit_secure_event_input_state();

  if (event.type == kEventTapDisabledByTimeout || event.type == kEventTapDisabledByUserInput) {
    const bool timeout = event.type == kEventTapDisabledByTimeout;
    std::uint64_t flags = platform_.modifier_flags_state();
    dbg("tapDisabled", {{"type", timeout ? "timeout" : "userInput"},
                        {"fnIsDown", flag(aggregate_modifier_state(flags, "fn"))},
                        {"pressedKeyCount", std::to_string(pressed_key_codes_.size())}});
    if (platform_.tap_exists()) platform_.set_tap_enabled(true);
    send_event("tap_state",
               Json{{"reason", timeout ? "disabled_by_timeout" : "disabled_by_user_input"}, {"enabled", true}});
    auto desynced = reconcile_with_system(flags);
    emit_physical_state_snapshot("tapReset", flags, desynced);
    return true;
  }

  const std::uint64_t flags = event.flags;
  const KeyCode code = event.key_code;
  const std::string flags_text = hex_flags(flags);
  const KeySet before = pressed_key_codes_;
  const bool fn_was_down = holds_fn(before);

  if (event.user_data == kSyntheticEventMarker) return true;

  if (event.type == kEventFlagsChanged) {
    dbg("flagsChanged",
        {{"flags", flags_text}, {"containsFn", flag((flags & kFlagFn) != 0)}, {"fnIsDown", flag(fn_was_down)}});
    if (!is_recognized_modifier_key_code(code)) return true;
    apply_flags_changed_modifier_event(code, flags, pressed_key_codes_);
    emit_physical_state_snapshot("flagsChanged", flags, desynced_modifier_families(flags, pressed_key_codes_));
    return !should_suppress_key_event(event.type, code, before, pressed_key_codes_, *current_bindings());
  }

  if (event.type == kEventKeyDown || event.type == kEventKeyUp) {
    const bool down = event.type == kEventKeyDown;
    const bool tracked_fn_chord = is_tracked_fn_chord_key(code, fn_chord_pressed_key_codes_);
    if (debug_enabled_ && (tracked_fn_chord || fn_was_down || (flags & kFlagFn) != 0 || (flags & 0x1E0000) != 0 ||
                           navigation_alias(code).has_value())) {
      dbg(down ? "keyDown" : "keyUp", {{"repeat", std::to_string(event.autorepeat)},
                                       {"flags", flags_text},
                                       {"containsFn", flag((flags & kFlagFn) != 0)},
                                       {"fnIsDown", flag(fn_was_down)},
                                       {"trackedFnChord", flag(tracked_fn_chord)}});
    }
    if (down) {
      pressed_key_codes_.insert(code);
      if (fn_was_down && !is_fn_key_code(code)) fn_chord_pressed_key_codes_.insert(code);
    } else {
      auto alias = navigation_alias(code);
      pressed_key_codes_.erase(code);
      if (alias) pressed_key_codes_.erase(*alias);
      if (tracked_fn_chord && !is_fn_key_code(code)) {
        fn_chord_pressed_key_codes_.erase(code);
        if (alias) fn_chord_pressed_key_codes_.erase(*alias);
      }
    }
    emit_physical_state_snapshot(down ? "keyDown" : "keyUp", flags,
                                 desynced_modifier_families(flags, pressed_key_codes_));
    return !should_suppress_key_event(event.type, code, before, pressed_key_codes_, *current_bindings());
  }

  return true;
}

void Helper::heartbeat() {
  emit_secure_event_input_state();
  std::uint64_t flags = platform_.modifier_flags_state();
  auto desynced = reconcile_with_system(flags);
  emit_physical_state_snapshot("heartbeat", flags, desynced);
  send_event("heartbeat", Json{{"tapEnabled", tap_is_enabled()}});
}

// ---- key actions and text insertion ----------------------------------------------

void Helper::trigger_paste_command(const std::string& request_id) {
  if (post_command_v(platform_)) reply(request_id, "paste_cmd_v", true);
  else reply(request_id, "paste_cmd_v", false, std::nullopt, "post_failed");
}

void Helper::trigger_submit_focused_input(const std::string& request_id) {
  if (post_return(platform_)) reply(request_id, "submit_focused_input", true);
  else reply(request_id, "submit_focused_input", false, std::nullopt, "post_failed");
}

void Helper::trigger_emoji_keyboard(const std::string& request_id) {
  // A release that cannot be posted does not stop the picker.
  post_fn_release(platform_);
  queue_.post_after(kEmojiKeyboardDelay, [this, request_id] {
    if (post_emoji_keyboard(platform_)) reply(request_id, "emoji_keyboard", true);
    else reply(request_id, "emoji_keyboard", false, std::nullopt, "post_failed");
  });
}

void Helper::trigger_insert_text(const std::string& request_id, const std::string& encoded_text) {
  auto text = decode_base64_utf8(encoded_text);
  if (!text) {
    reply(request_id, "insert_text", false, std::nullopt, "invalid_payload");
    return;
  }
  auto archive = save_pasteboard(platform_);
  if (!write_transient_string_to_pasteboard(platform_, *text)) {
    restore_pasteboard(platform_, archive);
    reply(request_id, "insert_text", false, std::nullopt, "write_failed");
    return;
  }
  bool did_post_paste = post_command_v(platform_);
  schedule_insert_text_pasteboard_restore(
      std::move(archive), did_post_paste, request_id, kInsertTextRestoreDelay,
      [this](std::chrono::nanoseconds delay, std::function<void()> block) {
        queue_.post_after(delay, std::move(block));
      },
      [this](const std::vector<ArchivedPasteboardItem>& a) { restore_pasteboard(platform_, a); },
      [this](const std::string& id) { reply(id, "insert_text", true); },
      [this](const std::string& id, const std::string& code) { reply(id, "insert_text", false, std::nullopt, code); });
}

// ---- accessibility ------------------------------------------------------------------

void Helper::prepare_focused_application_accessibility_tree(std::function<void()> completion) {
  auto app = platform_.frontmost_application();
  if (!app || (app->bundle_id && *app->bundle_id == options_.own_bundle_id)) {
    completion();
    return;
  }
  AXElement app_element = platform_.ax_application(app->pid);
  AXElement target = copy_ax_element_attribute(platform_, app_element, "AXFocusedUIElement").value_or(app_element);
  platform_.ax_set_bool_attribute(target, std::string(kEnhancedUserInterfaceAttribute), true);
  queue_.post_after(kEnhancedUserInterfaceWarmupDelay, std::move(completion));
}

void Helper::write_focused_element_info(const std::string& request_id) {
  prepare_focused_application_accessibility_tree([this, request_id] {
    auto info = get_focused_element_info(platform_);
    if (info) reply(request_id, "get_focused_element_info", true, to_json(*info));
    else reply(request_id, "get_focused_element_info", true);
  });
}

void Helper::write_current_input_state(const std::string& request_id) {
  prepare_focused_application_accessibility_tree([this, request_id] {
    CurrentInputState state;
    if (auto info = get_focused_element_info(platform_)) {
      state.role = info->role;
      state.subrole = info->subrole;
      state.editable = info->editable;
      state.multiline = info->multiline;
    } else {
      state.error = "no_focused_element";
    }
    reply(request_id, "get_current_input_state", true, to_json(state));
  });
}

void Helper::verify_paste(const std::string& request_id, const std::string& encoded_text) {
  auto text = decode_base64_utf8(encoded_text);
  if (!text) {
    reply(request_id, "verify_paste", true, to_json(invalid_verify_paste_payload()));
    return;
  }
  prepare_focused_application_accessibility_tree([this, request_id, text = std::move(*text)] {
    reply(request_id, "verify_paste", true, to_json(verify_paste_now(platform_, text)));
  });
}

}  // namespace vantro::ai_helper

#include "test_channel.hpp"

#include <cerrno>
#include <stdexcept>
#include <thread>

#include <unistd.h>

#include "text.hpp"

namespace vantro::ai_helper {

namespace plat = kavlo::platform;

namespace {

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    std::uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                      static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (i < bytes.size()) {
    std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::vector<plat::PasteboardItem> items_from_json(const Json& j) {
  std::vector<plat::PasteboardItem> items;
  for (const Json& item : j) {
    plat::PasteboardItem out;
    for (const Json& e : item) {
      plat::PasteboardEntry entry;
      entry.type = e.at("type").get<std::string>();
      if (e.contains("data")) {
        auto bytes = decode_base64_strict(e.at("data").get<std::string>());
        if (!bytes) throw std::runtime_error("pasteboard data is not base64");
        entry.data = *bytes;
      }
      if (e.contains("plist")) entry.property_list = e.at("plist").dump();
      out.entries.push_back(std::move(entry));
    }
    items.push_back(std::move(out));
  }
  return items;
}

Json items_to_json(const std::vector<plat::PasteboardItem>& items) {
  Json out = Json::array();
  for (const auto& item : items) {
    Json entries = Json::array();
    for (const auto& e : item.entries) {
      Json entry = {{"type", e.type}};
      if (e.data) entry["data"] = base64_encode(*e.data);
      if (e.property_list) entry["plist"] = Json::parse(*e.property_list);
      entries.push_back(std::move(entry));
    }
    out.push_back(std::move(entries));
  }
  return out;
}

plat::ScriptedAXAttribute attribute_from_json(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>();
  if (v.is_object() && v.contains("ref")) return plat::ScriptedAXRef{v.at("ref").get<std::string>()};
  if (v.is_object() && v.contains("refs")) return plat::ScriptedAXRefs{v.at("refs").get<std::vector<std::string>>()};
  return plat::ScriptedAXFailure{};
}

plat::ScriptedAXWorld world_from_json(const Json& j) {
  plat::ScriptedAXWorld world;
  if (j.contains("elements")) {
    for (const auto& [id, attrs] : j.at("elements").items()) {
      auto& element = world.elements[id];
      for (const auto& [name, value] : attrs.items()) element[name] = attribute_from_json(value);
    }
  }
  if (j.contains("systemWide") && j.at("systemWide").is_string()) {
    world.system_wide = j.at("systemWide").get<std::string>();
  }
  if (j.contains("applications")) {
    for (const auto& [pid, id] : j.at("applications").items()) world.applications[std::stoll(pid)] = id.get<std::string>();
  }
  return world;
}

std::optional<plat::RunningApplication> app_from_json(const Json& j) {
  if (j.is_null()) return std::nullopt;
  plat::RunningApplication app;
  app.pid = j.at("pid").get<std::int64_t>();
  if (j.contains("bundleId") && j.at("bundleId").is_string()) app.bundle_id = j.at("bundleId").get<std::string>();
  return app;
}

std::uint32_t notice_type(const std::string& reason) {
  return reason == "timeout" ? plat::kEventTapDisabledByTimeout : plat::kEventTapDisabledByUserInput;
}

}  // namespace

TestChannel::TestChannel(int fd, plat::ScriptedHelperPlatform& platform) : fd_(fd), platform_(platform) {}

std::optional<std::string> TestChannel::read_line() {
  for (;;) {
    auto lf = buffer_.find('\n');
    if (lf != std::string::npos) {
      std::string line = buffer_.substr(0, lf);
      buffer_.erase(0, lf + 1);
      return line;
    }
    char buf[4096];
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

void TestChannel::send(Json reply, Helper* helper) {
  reply["stdoutLines"] = helper ? helper->stdout_writer().lines_queued() : 0;
  std::string text = reply.dump() + "\n";
  std::lock_guard lock(write_mu_);
  write_all(fd_, text);
}

void TestChannel::configure(HelperOptions& options) {
  while (auto line = read_line()) {
    Json request = Json::parse(*line, nullptr, false);
    if (request.is_discarded()) continue;
    if (request.value("op", "") == "start") {
      options.manual_clock = request.value("manualClock", false);
      send({{"id", request.value("id", 0)}, {"ok", true}}, nullptr);
      return;
    }
    Json reply = apply(request, nullptr);
    send(std::move(reply), nullptr);
  }
}

void TestChannel::serve(Helper& helper) {
  std::thread([this, &helper] {
    while (auto line = read_line()) {
      Json request = Json::parse(*line, nullptr, false);
      if (request.is_discarded()) continue;
      helper.main_queue().post([this, &helper, request] {
        Json reply = apply(request, &helper);
        if (!reply.is_null()) send(std::move(reply), &helper);
      });
    }
  }).detach();
}

Json TestChannel::apply(const Json& request, Helper* helper) {
  Json reply = {{"id", request.value("id", 0)}, {"ok", true}};
  const std::string op = request.value("op", "");
  try {
    if (op == "set_tap_creation_fails") {
      platform_.set_tap_creation_fails(request.at("fails").get<bool>());
    } else if (op == "set_flags") {
      platform_.set_modifier_flags_state(request.at("flags").get<std::uint64_t>());
    } else if (op == "set_keys_down") {
      platform_.set_keys_down(request.at("keyCodes").get<std::set<std::int64_t>>());
    } else if (op == "set_secure_input") {
      platform_.set_secure_input(request.at("enabled").get<bool>());
    } else if (op == "set_trusted") {
      platform_.set_accessibility_trusted(request.at("trusted").get<bool>());
    } else if (op == "set_frontmost") {
      platform_.set_frontmost_application(app_from_json(request.at("app")));
    } else if (op == "set_ax") {
      platform_.set_ax_world(world_from_json(request.at("world")));
    } else if (op == "set_pasteboard") {
      platform_.set_pasteboard(items_from_json(request.at("items")));
    } else if (op == "get_pasteboard") {
      reply["items"] = items_to_json(platform_.pasteboard_items());
    } else if (op == "take_pasteboard_writes") {
      Json writes = Json::array();
      for (const auto& w : platform_.take_pasteboard_writes()) {
        writes.push_back({{"items", items_to_json(w.items)}, {"currentHostOnly", w.current_host_only}});
      }
      reply["writes"] = std::move(writes);
    } else if (op == "fail_pasteboard_writes") {
      platform_.fail_next_pasteboard_writes(request.at("count").get<int>());
    } else if (op == "fail_posts_after") {
      platform_.fail_posts_after(request.at("after").get<int>());
    } else if (op == "take_posted") {
      Json events = Json::array();
      for (const auto& e : platform_.take_posted_events()) {
        events.push_back({{"keyCode", e.key_code},
                          {"keyDown", e.key_down},
                          {"flags", e.flags},
                          {"userData", e.user_data},
                          {"flagsChanged", e.as_flags_changed}});
      }
      reply["events"] = std::move(events);
    } else if (op == "take_ax_writes") {
      Json writes = Json::array();
      for (const auto& w : platform_.take_ax_writes()) {
        writes.push_back({{"element", w.element}, {"attribute", w.attribute}, {"value", w.value}});
      }
      reply["writes"] = std::move(writes);
    } else if (op == "status") {
      reply["appPrepared"] = platform_.background_application_prepared();
      reply["activityReason"] = platform_.latency_activity_reason();
      reply["tapEnabled"] = platform_.tap_enabled();
    } else if (op == "key_event") {
      plat::TapEvent e;
      e.type = request.at("type").get<std::uint32_t>();
      e.key_code = request.value("keyCode", std::int64_t{0});
      e.flags = request.value("flags", std::uint64_t{0});
      e.autorepeat = request.value("autorepeat", std::int64_t{0});
      e.user_data = request.value("userData", std::int64_t{0});
      auto passed = platform_.deliver_tap_event(e);
      reply["delivered"] = passed.has_value();
      if (passed) reply["passed"] = *passed;
    } else if (op == "disable_tap") {
      platform_.disable_tap(notice_type(request.value("reason", "timeout")), request.value("notify", true));
    } else if (op == "advance") {
      if (!helper || !helper->main_queue().manual_clock()) throw std::runtime_error("the clock is not manual");
      helper->main_queue().advance(std::chrono::milliseconds(request.at("ms").get<std::int64_t>()));
      // Timers now due run before this queued reply.
      helper->main_queue().post([this, helper, reply] { send(reply, helper); });
      return nullptr;
    } else if (op == "sync") {
      // Nothing to do: the reply itself marks the point in the main queue.
    } else {
      throw std::runtime_error("unknown op: " + op);
    }
  } catch (const std::exception& e) {
    reply["ok"] = false;
    reply["error"] = e.what();
  }
  return reply;
}

}  // namespace vantro::ai_helper

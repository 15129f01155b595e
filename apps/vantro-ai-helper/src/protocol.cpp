#include "protocol.hpp"

#include <cmath>
#include <limits>

namespace vantro::ai_helper {

namespace {

using Raw = nlohmann::json;

// A member that must be present with a string value.
std::optional<std::string> required_string(const Raw& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Whether an optional member is absent (missing or null).
bool absent(const Raw& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() || it->is_null();
}

std::optional<std::int64_t> as_int64(const Raw& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_float()) {
    // A number written with a fraction or exponent is taken when its value
    // is a whole number inside the range.
    double d = v.get<double>();
    if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
    if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

std::optional<std::vector<std::int64_t>> as_int64_array(const Raw& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<std::int64_t> out;
  out.reserve(v.size());
  for (const Raw& e : v) {
    auto n = as_int64(e);
    if (!n) return std::nullopt;
    out.push_back(*n);
  }
  return out;
}

std::optional<KeySuppressionBindingPayload> decode_binding(const Raw& v) {
  if (!v.is_object()) return std::nullopt;
  KeySuppressionBindingPayload b;
  auto type = required_string(v, "type");
  if (!type) return std::nullopt;
  b.type = *type;
  if (!absent(v, "keyCodes")) {
    auto codes = as_int64_array(v.at("keyCodes"));
    if (!codes) return std::nullopt;
    b.key_codes = std::move(*codes);
  }
  if (!absent(v, "keyCodeGroups")) {
    const Raw& groups = v.at("keyCodeGroups");
    if (!groups.is_array()) return std::nullopt;
    std::vector<std::vector<std::int64_t>> out;
    for (const Raw& g : groups) {
      auto codes = as_int64_array(g);
      if (!codes) return std::nullopt;
      out.push_back(std::move(*codes));
    }
    b.key_code_groups = std::move(out);
  }
  return b;
}

std::optional<CommandPayload> decode_payload(const Raw& v) {
  if (!v.is_object()) return std::nullopt;
  CommandPayload p;
  if (!absent(v, "textBase64")) {
    const Raw& t = v.at("textBase64");
    if (!t.is_string()) return std::nullopt;
    p.text_base64 = t.get<std::string>();
  }
  if (!absent(v, "suppressionBindings")) {
    const Raw& list = v.at("suppressionBindings");
    if (!list.is_array()) return std::nullopt;
    std::vector<KeySuppressionBindingPayload> out;
    for (const Raw& e : list) {
      auto b = decode_binding(e);
      if (!b) return std::nullopt;
      out.push_back(std::move(*b));
    }
    p.suppression_bindings = std::move(out);
  }
  return p;
}

}  // namespace

std::optional<CommandEnvelope> decode_command_envelope(std::string_view line) {
  Raw v = Raw::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  auto kind = required_string(v, "kind");
  auto command = required_string(v, "command");
  auto request_id = required_string(v, "requestId");
  if (!kind || !command || !request_id || *kind != "command") return std::nullopt;
  CommandEnvelope env;
  env.command = std::move(*command);
  env.request_id = std::move(*request_id);
  if (!absent(v, "payload")) {
    auto payload = decode_payload(v.at("payload"));
    if (!payload) return std::nullopt;
    env.payload = std::move(*payload);
  }
  return env;
}

Json to_json(const FocusedElementInfo& v) {
  Json j = Json::object();
  j["role"] = v.role;
  if (v.subrole) j["subrole"] = *v.subrole;
  j["editable"] = v.editable;
  j["multiline"] = v.multiline;
  return j;
}

Json to_json(const CurrentInputState& v) {
  Json j = Json::object();
  if (v.role) j["role"] = *v.role;
  if (v.subrole) j["subrole"] = *v.subrole;
  if (v.editable) j["editable"] = *v.editable;
  if (v.multiline) j["multiline"] = *v.multiline;
  if (v.error) j["error"] = *v.error;
  return j;
}

Json to_json(const VerifyPasteResult& v) {
  Json j = Json::object();
  j["verified"] = v.verified;
  j["hasFocusedApp"] = v.has_focused_app;
  j["hasInsertionPoint"] = v.has_insertion_point;
  j["editable"] = v.editable;
  j["contentIncludes"] = v.content_includes;
  j["selectedTextMatches"] = v.selected_text_matches;
  if (v.role) j["role"] = *v.role;
  if (v.subrole) j["subrole"] = *v.subrole;
  if (v.field_value_length) j["fieldValueLength"] = *v.field_value_length;
  if (v.error) j["error"] = *v.error;
  return j;
}

Json to_json(const ModifierSnapshot& v) {
  Json j = Json::object();
  j["meta"] = v.meta;
  j["control"] = v.control;
  j["alt"] = v.alt;
  j["shift"] = v.shift;
  j["fn"] = v.fn;
  j["leftMeta"] = v.left_meta;
  j["rightMeta"] = v.right_meta;
  j["leftAlt"] = v.left_alt;
  j["rightAlt"] = v.right_alt;
  j["leftShift"] = v.left_shift;
  j["rightShift"] = v.right_shift;
  return j;
}

Json to_json(const PhysicalState& v) {
  Json j = Json::object();
  j["seq"] = v.seq;
  j["source"] = v.source;
  Json codes = Json::array();
  for (KeyCode c : v.pressed_key_codes) codes.push_back(c);  // a std::set is ascending
  j["pressedKeyCodes"] = std::move(codes);
  j["modifiers"] = to_json(v.modifiers);
  j["desyncedModifiers"] = v.desynced_modifiers;
  j["tapEnabled"] = v.tap_enabled;
  j["secureInputEnabled"] = v.secure_input_enabled;
  return j;
}

Json response_envelope(const std::string& request_id, const std::string& command, bool ok,
                       std::optional<Json> payload, std::optional<std::string> error) {
  Json j = Json::object();
  j["kind"] = "response";
  j["requestId"] = request_id;
  j["command"] = command;
  j["ok"] = ok;
  if (payload) j["payload"] = std::move(*payload);
  if (error) j["error"] = *error;
  return j;
}

Json event_envelope(const std::string& event, Json payload) {
  Json j = Json::object();
  j["kind"] = "event";
  j["event"] = event;
  j["payload"] = std::move(payload);
  return j;
}

Json log_envelope(const std::string& message, const std::vector<std::pair<std::string, std::string>>& fields) {
  Json f = Json::object();
  for (const auto& [k, v] : fields) f[k] = v;
  Json j = Json::object();
  j["kind"] = "log";
  j["level"] = "debug";
  j["message"] = message;
  j["fields"] = std::move(f);
  return j;
}

Json fatal_error_envelope(const std::string& code, const std::string& message, bool expected_environment_failure) {
  Json j = Json::object();
  j["kind"] = "fatal_error";
  j["code"] = code;
  j["message"] = message;
  j["expectedEnvironmentFailure"] = expected_environment_failure;
  return j;
}

std::optional<std::string> encode_json_line(const Json& value) {
  std::string text;
  try {
    text = value.dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  // Outside strings compact JSON has no "/", so every one is inside a string.
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '/') out += "\\/";
    else out.push_back(c);
  }
  return out;
}

}  // namespace vantro::ai_helper

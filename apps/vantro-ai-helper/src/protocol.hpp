// The JSON-lines wire format: command envelopes read from standard input,
// and the replies, events and log lines written to standard output.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "key_state.hpp"

namespace vantro::ai_helper {

using Json = nlohmann::ordered_json;

// ---- input --------------------------------------------------------------------

struct KeySuppressionBindingPayload {
  std::string type;
  std::optional<std::vector<std::int64_t>> key_codes;
  std::optional<std::vector<std::vector<std::int64_t>>> key_code_groups;
};

struct CommandPayload {
  std::optional<std::string> text_base64;
  std::optional<std::vector<KeySuppressionBindingPayload>> suppression_bindings;
};

struct CommandEnvelope {
  std::string command;
  std::string request_id;
  std::optional<CommandPayload> payload;
};

// Decodes one line. Nothing when the line is not a JSON object of the
// envelope's shape: a required key missing, a value of the wrong JSON type,
// a fractional or out-of-range integer, or `kind` other than "command".
// Unknown keys are ignored; an optional key holding null counts as absent.
std::optional<CommandEnvelope> decode_command_envelope(std::string_view line);

// ---- output payloads -----------------------------------------------------------

struct FocusedElementInfo {
  std::string role;
  std::optional<std::string> subrole;
  bool editable = false;
  bool multiline = false;
};

struct CurrentInputState {
  std::optional<std::string> role;
  std::optional<std::string> subrole;
  std::optional<bool> editable;
  std::optional<bool> multiline;
  std::optional<std::string> error;
};

struct VerifyPasteResult {
  bool verified = false;
  bool has_focused_app = false;
  bool has_insertion_point = false;
  bool editable = false;
  bool content_includes = false;
  bool selected_text_matches = false;
  std::optional<std::string> role;
  std::optional<std::string> subrole;
  std::optional<std::int64_t> field_value_length;
  std::optional<std::string> error;
};

struct PhysicalState {
  std::uint64_t seq = 0;
  std::string source;
  KeySet pressed_key_codes;
  ModifierSnapshot modifiers;
  std::vector<std::string> desynced_modifiers;
  bool tap_enabled = false;
  bool secure_input_enabled = false;
};

Json to_json(const FocusedElementInfo& v);
Json to_json(const CurrentInputState& v);
Json to_json(const VerifyPasteResult& v);
Json to_json(const ModifierSnapshot& v);
Json to_json(const PhysicalState& v);

// ---- envelopes ----------------------------------------------------------------

Json response_envelope(const std::string& request_id, const std::string& command, bool ok,
                       std::optional<Json> payload = std::nullopt,
                       std::optional<std::string> error = std::nullopt);
Json event_envelope(const std::string& event, Json payload);
Json log_envelope(const std::string& message, const std::vector<std::pair<std::string, std::string>>& fields);
Json fatal_error_envelope(const std::string& code, const std::string& message, bool expected_environment_failure);

// Compact JSON text with "/" written as "\/"; nothing when the value cannot
// be encoded (a string that is not UTF-8).
std::optional<std::string> encode_json_line(const Json& value);

}  // namespace vantro::ai_helper

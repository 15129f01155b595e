// metadata.json: the exact pretty writer and the strict reader.
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json_text.hpp"
#include "vantro/session_runtime/checkpoint/checkpoint.hpp"
#include "vantro/session_runtime/types/debug_text.hpp"

namespace vantro::session_runtime {

namespace {
using nlohmann::json;

// The position in this list is the index read_field switches on and also the position in the array
// form. Reordering it means changing read_field, the required indexes in from_object and the
// defaults in from_array as well.
constexpr std::string_view kFieldNames[] = {"session_id", "generation", "start_timestamp", "num_bands", "kind"};
constexpr std::size_t kFieldCount = std::size(kFieldNames);

// Carries an error from the field readers up to parse_checkpoint_metadata, which catches it and
// returns it as a Result; it must not leave this file.
struct FieldError {
  std::string message;
};

uint64_t read_u64(const json& v) {
  // The parser stores a non-negative integer as unsigned, so an integer that gets past this line
  // is negative. That makes -1 an invalid value, while 1.5 or null is an invalid type.
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer())
    throw FieldError{fmt::format("invalid value: integer `{}`, expected u64", v.get<int64_t>())};
  throw FieldError{fmt::format("invalid type: {}, expected u64", checkpoint_json::unexpected_text(v))};
}

std::string read_string(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  throw FieldError{fmt::format("invalid type: {}, expected a string", checkpoint_json::unexpected_text(v))};
}

CheckpointKind read_kind(const json& v) {
  // Both accepted forms end here, so an unknown name gives the same error text in either.
  auto variant = [](const std::string& name) {
    auto kind = deserialize_checkpoint_kind(name);
    if (!kind) throw FieldError{kind.error().message()};
    return *kind;
  };
  if (v.is_string()) return variant(v.get<std::string>());
  // The tagged form of a unit variant: {"meeting": null}.
  if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) return variant(v.begin().key());
  throw FieldError{
      fmt::format("invalid type: {}, expected enum CheckpointKind", checkpoint_json::unexpected_text(v))};
}

// Index 4, the kind, is the default case; callers pass only indexes below kFieldCount.
void read_field(CheckpointMetadata& out, std::size_t index, const json& v) {
  switch (index) {
    case 0: out.session_id = read_string(v); break;
    case 1: out.generation = read_u64(v); break;
    case 2: out.start_timestamp = read_u64(v); break;
    case 3: out.num_bands = read_u64(v); break;
    default: out.kind = read_kind(v); break;
  }
}

// Starts from the struct's defaults, which stay in place for the optional fields that the object
// leaves out.
CheckpointMetadata from_object(const json& obj) {
  CheckpointMetadata out;
  bool seen[kFieldCount] = {};
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    // A key that matches no name is skipped without an error, whatever its value. Repeated keys
    // were already refused by parse_strict, so a field is read at most once.
    for (std::size_t i = 0; i < kFieldCount; ++i) {
      if (it.key() != kFieldNames[i]) continue;
      seen[i] = true;
      read_field(out, i, it.value());
    }
  }
  // Indexes 0, 2 and 3 are the required fields; generation and kind are optional. The first one
  // missing in this order is reported, so {} names `session_id`.
  for (std::size_t i : {0u, 2u, 3u})
    if (!seen[i]) throw FieldError{fmt::format("missing field `{}`", kFieldNames[i])};
  return out;
}

// The length in the error is the index of the first missing field without a default, not the
// array's size. For ["s"], index 0 is read, index 1 falls back to its default, and index 2 fails
// with "invalid length 2".
CheckpointMetadata from_array(const json& arr) {
  CheckpointMetadata out;
  for (std::size_t i = 0; i < kFieldCount; ++i) {
    if (i < arr.size()) {
      read_field(out, i, arr[i]);
      continue;
    }
    if (i == 1) continue;   // generation defaults to 1
    if (i == 4) break;      // kind defaults to meeting
    throw FieldError{fmt::format("invalid length {}, expected struct CheckpointMetadata with 5 elements", i)};
  }
  // Tested after the fields are read, so a wrong type among the first five is reported before a
  // surplus element.
  if (arr.size() > kFieldCount) throw FieldError{"trailing characters"};
  return out;
}
}  // namespace

// The layout is fixed by hand: two-space indent, this key order, no newline at the end. Only
// session_id needs escaping; the rest are numbers and a fixed word.
std::string serialize_checkpoint_metadata(const CheckpointMetadata& m) {
  return fmt::format(
      "{{\n  \"session_id\": {},\n  \"generation\": {},\n  \"start_timestamp\": {},\n  \"num_bands\": {},\n"
      "  \"kind\": \"{}\"\n}}",
      checkpoint_json::quote(m.session_id), m.generation, m.start_timestamp, m.num_bands,
      checkpoint_kind_text(m.kind));
}

kavlo::Result<CheckpointMetadata> parse_checkpoint_metadata(std::string_view text) {
  auto parsed = checkpoint_json::parse_strict(text);
  if (!parsed) return kavlo::fail(std::move(parsed.error()));
  const json& v = *parsed;
  // Covers the field readers for both forms; the first FieldError ends the reading and no partly
  // filled value gets out.
  try {
    if (v.is_object()) return from_object(v);
    if (v.is_array()) return from_array(v);
    throw FieldError{fmt::format("invalid type: {}, expected struct CheckpointMetadata",
                                 checkpoint_json::unexpected_text(v))};
  } catch (const FieldError& e) {
    return kavlo::fail(e.message);
  }
}

// The outer message names the file and the cause holds the OS text. The folder must exist already,
// because the file is opened without creating parents.
kavlo::Status write_checkpoint_metadata(const CheckpointPaths& paths, const CheckpointMetadata& metadata) {
  std::string text = serialize_checkpoint_metadata(metadata);
  auto failed = [&](std::string cause) {
    return kavlo::fail(kavlo::Error(fmt::format("Failed to write metadata file: {}", debug_quote(paths.metadata.string())))
                           .caused_by(kavlo::Error(std::move(cause))));
  };
  if (auto st = checkpoint_json::write_text_file(paths.metadata, text); !st) return failed(st.error().message());
  return {};
}

// The outer message tells the two stages apart: "Failed to read" for opening, size and UTF-8
// problems, "Failed to deserialize" for text that was read but is not valid metadata.
kavlo::Result<CheckpointMetadata> read_checkpoint_metadata(const CheckpointPaths& paths) {
  auto text = checkpoint_json::read_text_file(paths.metadata, checkpoint_json::kMaxMetadataBytes);
  if (!text)
    return kavlo::fail(kavlo::Error(fmt::format("Failed to read metadata file: {}", debug_quote(paths.metadata.string())))
                           .caused_by(std::move(text.error())));
  auto parsed = parse_checkpoint_metadata(*text);
  if (!parsed)
    return kavlo::fail(kavlo::Error("Failed to deserialize checkpoint metadata").caused_by(std::move(parsed.error())));
  return parsed;
}

}  // namespace vantro::session_runtime

// JSON helpers shared by the checkpoint files.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kavlo/base/error.hpp"

namespace vantro::session_runtime::checkpoint_json {

// A JSON string literal (ill-formed UTF-8 becomes U+FFFD).
std::string quote(std::string_view s);

// How a reading error names a value of the wrong type: `string "x"`,
// "integer `5`", "floating point `1.5`", "boolean `true`", "null",
// "sequence", "map".
std::string unexpected_text(const nlohmann::json& v);

// Parses one JSON value; a key given twice in one object is the error
// "duplicate field `<key>`", anything but white space after the value is
// "trailing characters".
kavlo::Result<nlohmann::json> parse_strict(std::string_view text);

// The file's whole content, which must be UTF-8 and at most `max_bytes`
// long (a checkpoint folder is outside input: a huge file must not exhaust
// memory).
// Creates or truncates `path` (0666 before the umask) and writes `text`;
// a symbolic link at the path is refused, never followed. The error is
// the OS error text.
kavlo::Status write_text_file(const std::filesystem::path& path, std::string_view text);
kavlo::Result<std::string> read_text_file(const std::filesystem::path& path, std::size_t max_bytes);

// metadata.json is a few hundred bytes; the analysis log and the people
// list grow with a meeting.
inline constexpr std::size_t kMaxMetadataBytes = 1 << 20;
inline constexpr std::size_t kMaxLogBytes = std::size_t{256} << 20;

// The text of errno, as "No such file or directory (os error 2)".
std::string last_os_error();
std::string os_error_text(int err);
// The text for a failed open of a file read back: the OS error, or "not a
// regular file".
std::string open_error_text(int err);

}  // namespace vantro::session_runtime::checkpoint_json

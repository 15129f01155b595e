// Environment variables and the ".env" file.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantro::session_runtime::telemetry {

// The value of `name` with leading and trailing Unicode white space removed;
// nullopt when the variable is absent, not valid UTF-8, or blank.
std::optional<std::string> env_var_trimmed(const char* name);

bool is_valid_utf8(std::string_view s);
// `s` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view s);

struct DotenvEntry {
  std::string key;
  std::string value;
};

// Parses ".env" text: KEY=VALUE lines, optional "export " prefix, "#"
// comments, blank lines, 'single' (literal) and "double" (escapes \n \r \t
// \" \\ \$) quoted values that may span lines, and $VAR / ${VAR} in
// unquoted and double-quoted values, resolved through `lookup` and then
// against earlier entries of the text. Parsing stops at the first line that does
// not parse; the entries before it are returned.
using DotenvLookup = std::function<std::optional<std::string>(std::string_view)>;
std::vector<DotenvEntry> parse_dotenv(std::string_view text, const DotenvLookup& lookup);

// Looks for ".env" in `start` and then in each parent up to the root and
// loads the first one found: each variable is set only when the process has
// no value for it (a value that is not valid UTF-8 counts as none). A
// missing or unreadable file or a bad line is ignored. Returns the file
// loaded, if any.
std::optional<std::filesystem::path> load_dotenv(const std::filesystem::path& start);

}  // namespace vantro::session_runtime::telemetry

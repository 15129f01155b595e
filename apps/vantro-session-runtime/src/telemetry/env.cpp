/*
 * Validates and repairs UTF-8, reads trimmed environment variables, and loads a .env file into the
 * process environment. load_dotenv climbs from a start directory to the first regular .env file,
 * parses its full text through parse_dotenv, and only then sets variables, so references are
 * resolved against the environment as it was before loading. The parser walks one cursor through
 * the text; a helper that succeeds leaves it after what it consumed.
 */
#include "vantro/session_runtime/telemetry/env.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "kavlo/base/utf8.hpp"

namespace vantro::session_runtime::telemetry {

namespace {

// Decodes one UTF-8 scalar at `i`; returns its length, 0 when invalid.
size_t decode_utf8(std::string_view s, size_t i, char32_t& cp) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  size_t len;
  char32_t min;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xe0) == 0xc0) {
    // min is the smallest value that needs this length. It rejects overlong forms: C0 AF decodes
    // to 0x2F, which is below 0x80.
    len = 2, cp = c & 0x1f, min = 0x80;
  } else if ((c & 0xf0) == 0xe0) {
    len = 3, cp = c & 0x0f, min = 0x800;
  } else if ((c & 0xf8) == 0xf0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the input is invalid; this also keeps the loop below in
  // bounds.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xc0) != 0x80) return 0;
    // Appends six payload bits per byte: C3 A9 starts as 0x03 and becomes 0xC0 | 0x29 = 0xE9.
    cp = (cp << 6) | (b(i + k) & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return len;
}

bool is_key_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_key_char(char c) { return is_key_start(c) || (c >= '0' && c <= '9') || c == '.'; }

class DotenvParser {
 public:
  DotenvParser(std::string_view text, const DotenvLookup& lookup) : s_(text), lookup_(lookup) {}

  std::vector<DotenvEntry> run() {
    std::vector<DotenvEntry> out;
    while (pos_ < s_.size()) {
      skip_blanks();
      if (at_line_end()) {
        next_line();
        continue;
      }
      if (s_[pos_] == '#') {
        skip_to_line_end();
        next_line();
        continue;
      }
      DotenvEntry e;
      // The first malformed entry ends parsing; entries read before it are still returned.
      if (!entry(e)) break;
      local_.push_back(e);
      out.push_back(std::move(e));
    }
    return out;
  }

 private:
  bool at_line_end() const {
    // A '\r' counts only before '\n' or at the end of the text; elsewhere it is ordinary content.
    return pos_ >= s_.size() || s_[pos_] == '\n' || (s_[pos_] == '\r' && (pos_ + 1 >= s_.size() || s_[pos_ + 1] == '\n'));
  }
  void skip_blanks() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
  }
  void skip_to_line_end() {
    while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
  }
  void next_line() {
    if (pos_ < s_.size() && s_[pos_] == '\r') ++pos_;
    if (pos_ < s_.size() && s_[pos_] == '\n') ++pos_;
  }

  // After a value: only blanks and an optional comment may follow.
  bool finish_line() {
    skip_blanks();
    if (pos_ < s_.size() && s_[pos_] == '#') skip_to_line_end();
    if (!at_line_end()) return false;
    next_line();
    return true;
  }

  bool entry(DotenvEntry& e) {
    // Needs a blank after the word, so in export=1 the key is export itself.
    if (s_.substr(pos_, 7) == "export " || s_.substr(pos_, 7) == "export\t") {
      pos_ += 7;
      skip_blanks();
    }
    if (pos_ >= s_.size() || !is_key_start(s_[pos_])) return false;
    const size_t k0 = pos_;
    while (pos_ < s_.size() && is_key_char(s_[pos_])) ++pos_;
    e.key.assign(s_.substr(k0, pos_ - k0));
    skip_blanks();
    if (pos_ >= s_.size() || s_[pos_] != '=') return false;
    ++pos_;
    skip_blanks();
    if (pos_ < s_.size() && s_[pos_] == '\'') return single_quoted(e.value) && finish_line();
    if (pos_ < s_.size() && s_[pos_] == '"') return double_quoted(e.value) && finish_line();
    return unquoted(e.value);
  }

  // Takes the text literally, with no escapes or substitution, and may run over several lines.
  bool single_quoted(std::string& out) {
    const size_t end = s_.find('\'', pos_ + 1);
    if (end == std::string_view::npos) return false;
    out.assign(s_.substr(pos_ + 1, end - pos_ - 1));
    pos_ = end + 1;
    return true;
  }

  bool double_quoted(std::string& out) {
    ++pos_;
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\\') {
        if (pos_ + 1 >= s_.size()) return false;
        const char n = s_[pos_ + 1];
        switch (n) {
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '$': out += '$'; break;
          case '\'': out += '\''; break;
          default: return false;
        }
        pos_ += 2;
        continue;
      }
      if (c == '$') {
        if (!substitute(out)) return false;
        continue;
      }
      out += c;
      ++pos_;
    }
    return false;  // no closing quote
  }

  bool unquoted(std::string& out) {
    while (!at_line_end()) {
      const char c = s_[pos_];
      // A '#' opens a comment only at the start or after a blank: a#b stays whole, while a #b
      // gives a.
      if (c == '#' && (out.empty() || out.back() == ' ' || out.back() == '\t')) {
        skip_to_line_end();
        break;
      }
      if (c == '"' || c == '\'') return false;
      if (c == '$') {
        if (!substitute(out)) return false;
        continue;
      }
      out += c;
      ++pos_;
    }
    while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
    next_line();
    return true;
  }

  // At a '$': appends the value of $NAME or ${NAME} (empty when unset);
  // a '$' not followed by a name stays as it is.
  bool substitute(std::string& out) {
    ++pos_;
    std::string name;
    if (pos_ < s_.size() && s_[pos_] == '{') {
      const size_t end = s_.find('}', pos_);
      if (end == std::string_view::npos) return false;
      name.assign(s_.substr(pos_ + 1, end - pos_ - 1));
      if (name.empty() || !is_key_start(name[0])) return false;
      for (char c : name)
        if (!is_key_char(c)) return false;
      pos_ = end + 1;
    } else {
      // The name takes as many characters as it can, dots included, so $A.B looks up A.B; braces
      // set the end, as in ${A}.B.
      while (pos_ < s_.size() && (name.empty() ? is_key_start(s_[pos_]) : is_key_char(s_[pos_])))
        name += s_[pos_++];
      if (name.empty()) {
        out += '$';
        return true;
      }
    }
    // The lookup wins over earlier lines. Those are searched backwards, so a key defined twice
    // gives its latest value.
    if (auto v = lookup_(name)) {
      out += *v;
    } else {
      for (auto it = local_.rbegin(); it != local_.rend(); ++it)
        if (it->key == name) {
          out += it->value;
          break;
        }
    }
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
  // Held by reference, as the text is by view, so both must outlive the parser.
  const DotenvLookup& lookup_;
  std::vector<DotenvEntry> local_;
};

}  // namespace

bool is_valid_utf8(std::string_view s) {
  char32_t cp;
  for (size_t i = 0; i < s.size();) {
    const size_t n = decode_utf8(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string to_valid_utf8(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  char32_t cp;
  for (size_t i = 0; i < s.size();) {
    const size_t n = decode_utf8(s, i, cp);
    if (n == 0) {
      // U+FFFD, one per bad byte, because the scan moves on by a single byte: a cut-off E2 82
      // gives two of them.
      out += "\xef\xbf\xbd";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::optional<std::string> env_var_trimmed(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  std::string_view v(raw);
  // Unset, invalid UTF-8 and blank text give the same result, so callers cannot tell them apart.
  if (!is_valid_utf8(v)) return std::nullopt;
  std::string t(kavlo::trim_unicode_space(v));
  if (t.empty()) return std::nullopt;
  return t;
}

std::vector<DotenvEntry> parse_dotenv(std::string_view text, const DotenvLookup& lookup) {
  return DotenvParser(text, lookup).run();
}

std::optional<std::filesystem::path> load_dotenv(const std::filesystem::path& start) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::absolute(start, ec);
  if (ec) return std::nullopt;
  for (;;) {
    const auto candidate = dir / ".env";
    if (std::filesystem::is_regular_file(candidate, ec)) {
      std::ifstream in(candidate, std::ios::binary);
      // A file that exists but cannot be opened ends the search; parent directories are not tried.
      if (!in) return std::nullopt;
      std::stringstream buf;
      buf << in.rdbuf();
      // References resolve against the process environment first, then
      // against earlier lines of the file.
      const DotenvLookup lookup = [](std::string_view key) -> std::optional<std::string> {
        const char* v = std::getenv(std::string(key).c_str());
        if (v == nullptr) return std::nullopt;
        return std::string(v);
      };
      const std::string text = buf.str();
      for (const auto& e : parse_dotenv(text, lookup)) {
        const char* existing = std::getenv(e.key.c_str());
        // A valid existing value wins, even an empty one, while one that is not valid UTF-8 is
        // overwritten. As variables are set one by one, a key listed twice keeps its first value
        // if that is valid UTF-8.
        if (existing != nullptr && is_valid_utf8(existing)) continue;
        ::setenv(e.key.c_str(), e.value.c_str(), 1);
      }
      return candidate;
    }
    // The root is its own parent, so this is where the climb stops.
    if (!dir.has_parent_path() || dir.parent_path() == dir) return std::nullopt;
    dir = dir.parent_path();
  }
}

}  // namespace vantro::session_runtime::telemetry

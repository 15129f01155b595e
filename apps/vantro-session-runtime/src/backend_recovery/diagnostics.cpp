/*
 * Logs the start and the failures of dictation connect attempts, and replaces credentials,
 * addresses and paths in the failure text with placeholders. The redactor splits the text into
 * words and walks them with a small state machine, which carries a key or an auth scheme over to
 * the words after it, so a secret that is set apart by spaces is still caught. Words without such
 * a key are judged by their shape. Both log calls take their trace id from the same carrier
 * parser, and the failure call redacts its reason before logging it.
 */
#include "vantro/session_runtime/backend_recovery/diagnostics.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

#include "kavlo/base/log.hpp"

namespace vantro::session_runtime {

std::string_view connect_stage_text(ConnectStage s) {
  switch (s) {
    case ConnectStage::ClientIpcStart: return "client_ipc_start";
    case ConnectStage::GrpcConnect: return "grpc_connect";
    case ConnectStage::StreamStart: return "stream_start";
    case ConnectStage::ServerInit: return "server_init";
  }
  // Reached only by a value outside the enum; the switch has no default, so a compiler can warn
  // when a new stage lacks a case.
  return "grpc_connect";
}

// Takes the second dash-separated field of the traceparent header: "00-", 32 hex digits, "-" and
// the rest yields those 32 digits in lower case. The version and the later fields are not checked,
// and a missing second dash is accepted if exactly 32 digits follow the first.
std::optional<std::string> trace_id_from_carrier(const TextMap& carrier) {
  auto it = carrier.find("traceparent");
  if (it == carrier.end()) return std::nullopt;
  const std::string& v = it->second;
  auto first = v.find('-');
  if (first == std::string::npos) return std::nullopt;
  auto second = v.find('-', first + 1);
  std::string cand = v.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  if (cand.size() != 32) return std::nullopt;
  bool all_zero = true;
  for (char& c : cand) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    if (c != '0') all_zero = false;
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  // An all-zero trace id is invalid in the W3C format, so it counts as no id.
  if (all_zero) return std::nullopt;
  return cand;
}

// A carrier without a usable trace id is logged as "none", so the field is present in each event.
void log_connect_session_start(std::string_view session_id, uint64_t generation, const TextMap& carrier) {
  KLOG_INFO(kConnectDiagnosticsTarget, "Cloud dictation StreamDictation session starting",
            {{"event", "dictation_connect_session_start"},
             {"session_id", std::string(session_id)},
             {"generation", generation},
             {"trace_id", trace_id_from_carrier(carrier).value_or("none")}});
}

void log_connect_attempt_failed(std::string_view session_id, uint64_t generation, const TextMap& carrier,
                                ConnectStage stage, std::string_view reason, bool was_streaming,
                                bool unauthenticated) {
  // Redacted before the filter is asked, so the cost does not depend on it.
  std::string redacted = redact_diagnostic_text(reason);
  KLOG_WARN(kConnectDiagnosticsTarget, "Cloud dictation StreamDictation connect/init attempt failed",
            {{"event", "dictation_connect_attempt_failed"},
             {"session_id", std::string(session_id)},
             {"generation", generation},
             {"trace_id", trace_id_from_carrier(carrier).value_or("none")},
             {"stage", std::string(connect_stage_text(stage))},
             {"was_streaming", was_streaming},
             {"unauthenticated", unauthenticated},
             {"redacted_reason", redacted}});
}

// ---- redaction ---------------------------------------------------------------

namespace {

// Entries must be in the form normalize_redaction_key produces, lower-case letters and digits;
// "api_key" here would match nothing. The size must equal the number of entries, because a larger
// one would add empty views and make an empty key count as sensitive.
constexpr std::array<std::string_view, 23> kSensitiveKeys = {
    "pwd",        "pass",        "token",        "passwd",       "secret",        "apikey",
    "idtoken",    "xapikey",     "password",     "apitoken",     "apisecret",     "authtoken",
    "secretkey",  "passphrase",  "credential",   "privatekey",   "signingkey",    "accesstoken",
    "credentials", "clientsecret", "refreshtoken", "sessiontoken", "authorization"};

// The cast matters: passing a negative char, such as a UTF-8 byte, to the cctype functions is
// undefined.
bool is_ascii_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool is_ascii_alpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Length of the Unicode white space (White_Space property) at s[i], or 0.
size_t white_space_len(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
  if (c < 0x80) return 0;
  // Reads past the end give 0, so a sequence cut off at the end of the text matches nothing.
  auto byte = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  if (c == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;
  if (c == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && byte(1) == 0x80) {
    unsigned char b = byte(2);
    if ((b >= 0x80 && b <= 0x8A) || b == 0xA8 || b == 0xA9 || b == 0xAF) return 3;  // U+2000-200A, 2028, 2029, 202F
  }
  if (c == 0xE2 && byte(1) == 0x81 && byte(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Returns views into s, so the text must outlive them. Runs of white space produce no empty words.
std::vector<std::string_view> split_words(std::string_view s) {
  std::vector<std::string_view> out;
  // A start of npos means that no word is open.
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    size_t w = white_space_len(s, i);
    if (w) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
      i += w;
    } else {
      if (start == std::string_view::npos) start = i;
      // One byte at a time is enough in valid UTF-8, because continuation bytes run from 0x80 to
      // 0xBF and cannot equal a lead byte tested above.
      ++i;
    }
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

bool is_separator_word(std::string_view w) { return w == ":" || w == "=" || w == "=>" || w == "->"; }

bool looks_like_url(std::string_view v) {
  auto p = v.find("://");
  if (p == std::string_view::npos || p == 0) return false;
  for (size_t i = 0; i < p; ++i) {
    char c = v[i];
    if (!(is_ascii_alnum(c) || c == '+' || c == '-' || c == '.')) return false;
  }
  return true;
}

// A leading slash alone is not enough: "/etc/hosts" and "/app.log" count as paths, "/start" does
// not. Home paths and drive paths such as "C:\x" are also taken.
bool looks_like_path(std::string_view v) {
  if (!v.empty() && v[0] == '/') {
    auto rest = v.substr(1);
    if (rest.find('/') != std::string_view::npos || rest.find('.') != std::string_view::npos) return true;
  }
  if (v.starts_with("~/")) return true;
  return v.size() >= 3 && is_ascii_alpha(v[0]) && v[1] == ':' && (v[2] == '/' || v[2] == '\\');
}

bool looks_like_host_port(std::string_view v) {
  auto p = v.rfind(':');
  if (p == std::string_view::npos) return false;
  auto port = v.substr(p + 1);
  if (port.empty() || !std::all_of(port.begin(), port.end(), is_ascii_digit)) return false;
  auto host = v.substr(0, p);
  return looks_like_ipv4(host) || looks_like_hostname(host);
}

// Words starting with eyJ count from 16 characters on. Others need 24 characters with both a
// letter and a digit, which leaves long plain words and long numbers readable.
bool looks_like_token(std::string_view v) {
  if (v.size() >= 16 && v.starts_with("eyJ")) return true;
  if (v.size() < 24) return false;
  bool letter = false, digit = false;
  for (char c : v) {
    if (is_ascii_alpha(c)) letter = true;
    else if (is_ascii_digit(c)) digit = true;
    else if (!(c == '+' || c == '-' || c == '.' || c == '/' || c == '=' || c == '_')) return false;
  }
  return letter && digit;
}

std::string classify_word(std::string_view w, std::string_view u) {
  std::string_view v = u;
  while (!v.empty() && v.back() == ':') v.remove_suffix(1);
  if (v.empty()) return std::string(w);
  if (looks_like_url(v)) return "<url>";
  if (looks_like_path(v)) return "<path>";
  if (v.find(':') != std::string_view::npos && looks_like_host_port(v)) return "<host>";
  if (looks_like_ipv4(v)) return "<ip>";
  if (looks_like_hostname(v)) return "<host>";
  if (looks_like_token(v)) return "<token>";
  return std::string(w);
}

}  // namespace

// Makes spellings comparable: "X-Api-Key" becomes "xapikey" and "access_token" becomes
// "accesstoken".
std::string normalize_redaction_key(std::string_view s) {
  std::string out;
  for (char c : s)
    if (is_ascii_alnum(c)) out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return out;
}

bool is_token_delimiter(char c) {
  switch (c) {
    case '"': case '\'': case '(': case ')': case ',': case ';':
    case '<': case '>': case '[': case ']': case '{': case '}':
      return true;
    default:
      return false;
  }
}

std::string_view trim_token_delimiters(std::string_view s) {
  while (!s.empty() && is_token_delimiter(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_token_delimiter(s.back())) s.remove_suffix(1);
  return s;
}

// Expects a key that is already normalized; "Token" as written would not match.
bool is_sensitive_key(std::string_view key) {
  return std::find(kSensitiveKeys.begin(), kSensitiveKeys.end(), key) != kSensitiveKeys.end();
}

bool is_auth_scheme_word(std::string_view s) {
  std::string_view t = trim_token_delimiters(s);
  while (!t.empty() && (t.back() == '=' || t.back() == ':')) t.remove_suffix(1);
  std::string lower;
  for (char c : t) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return lower == "basic" || lower == "bearer";
}

bool looks_like_ipv4(std::string_view s) {
  int parts = 0;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    auto part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // The length limit also keeps std::stoi below from throwing on a long run of digits.
    if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), is_ascii_digit)) return false;
    if (std::stoi(std::string(part)) > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

bool looks_like_hostname(std::string_view s) {
  if (s.find('.') == std::string_view::npos) return false;
  size_t start = 0;
  std::string_view last;
  for (;;) {
    size_t dot = s.find('.', start);
    auto label = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // A word ending in a dot has an empty last label, so "failed." at the end of a sentence is not
    // taken for a host.
    if (label.empty()) return false;
    for (char c : label)
      if (!(is_ascii_alnum(c) || c == '-')) return false;
    last = label;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Requiring letters in the last label keeps version numbers such as "1.2.3" from passing as
  // hosts.
  return last.size() >= 2 && std::all_of(last.begin(), last.end(), is_ascii_alpha);
}

// "Authorization: Bearer abc" becomes "Authorization: Bearer <redacted>": the key asks for a
// value, the scheme word is kept and the wait goes on, and the next word is replaced. Words are
// joined again with single spaces, so the original spacing is lost.
std::string redact_diagnostic_text(std::string_view text) {
  enum class State { Idle, ExpectValue, ExpectSeparator } state = State::Idle;
  std::string out;
  auto emit = [&](std::string_view w) {
    if (!out.empty()) out.push_back(' ');
    out.append(w);
  };
  for (std::string_view w : split_words(text)) {
    if (state == State::ExpectValue) {
      // Separators and scheme words are not the secret itself, so the state stays and the word
      // after them is replaced.
      if (is_separator_word(w) || is_auth_scheme_word(w)) {
        emit(w);
      } else {
        emit("<redacted>");
        state = State::Idle;
      }
      continue;
    }
    // After a lone key name only a separator leads to redaction. In "token = abc" the value is
    // hidden, while in "token expired" the second word falls through and is judged like any other.
    if (state == State::ExpectSeparator) {
      if (is_separator_word(w)) {
        emit(w);
        state = State::ExpectValue;
        continue;
      }
    }
    state = State::Idle;
    const std::string_view u = trim_token_delimiters(w);
    const bool has_sep = u.find_first_of(":=") != std::string_view::npos;
    // a. key and value in one word
    if (has_sep) {
      size_t p = u.find_first_of(":=");
      auto key = u.substr(0, p);
      auto value = u.substr(p + 1);
      // Splitting at the first separator handles quoted JSON too: {"token":"abc"} is trimmed to
      // token":"abc, its key normalizes to "token", and token":<redacted> is emitted.
      if (!value.empty() && is_sensitive_key(normalize_redaction_key(key))) {
        std::string joined(u.substr(0, p + 1));
        if (is_auth_scheme_word(value)) {
          joined.append(value);
          emit(joined);
          // In "authorization=Bearer abc" the secret is the next word, so the wait carries over.
          state = State::ExpectValue;
        } else {
          joined.append("<redacted>");
          emit(joined);
        }
        continue;
      }
    }
    // b. key with a trailing separator
    if (!u.empty() && (u.back() == ':' || u.back() == '=') &&
        is_sensitive_key(normalize_redaction_key(u.substr(0, u.size() - 1)))) {
      emit(w);
      state = State::ExpectValue;
      continue;
    }
    // c. an auth scheme word
    if (is_auth_scheme_word(w)) {
      emit(w);
      state = State::ExpectValue;
      continue;
    }
    // d. a lone key name
    if (!has_sep && is_sensitive_key(normalize_redaction_key(u))) {
      emit(w);
      // Waits for a separator instead of hiding the next word outright, since key names also occur
      // in ordinary sentences.
      state = State::ExpectSeparator;
      continue;
    }
    // e. the word's shape
    emit(classify_word(w, u));
  }
  return out;
}

}  // namespace vantro::session_runtime

/*
 * Sends one chat completion request to an OpenAI-style endpoint and turns the outcome into a
 * completion or a small, fixed set of error labels. run_api_model_cleanup is the outer step: it
 * calls llm_api_chat_completion, which builds the request with plan_api_chat_completion, runs it
 * through libcurl and passes status and body to classify_api_response. Planning and classifying do
 * no network work and can be tested alone. During a transfer the libcurl callbacks share one
 * Transfer, which holds the body and the clock for the timeout.
 */
#include "vantro/voice_engine/llm_cleanup/api_client.hpp"

#include <curl/curl.h>
#include <sys/random.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "kavlo/base/log.hpp"
#include "kavlo/base/utf8.hpp"

namespace vantro::voice_engine::llm_cleanup {
namespace {

using nlohmann::json;
using Kind = ApiCleanupError::Kind;

constexpr const char* kLogTarget = "vantro_voice_engine::llm_cleanup";
// The two outside hosts with endpoint-specific rules.
constexpr std::string_view kOpenAiHost = "api.openai.com";
constexpr std::string_view kGatewayHost = "opencode.ai";
constexpr std::string_view kGatewayPath = "/zen/go/v1";

// The position in this table is cast to and from ApiErrorCode, so the order must match the
// enumerators; a new code has to be added at the same place in both.
constexpr std::array<std::string_view, 6> kCodeNames = {"unsupported_parameter", "unsupported_value",
                                                        "invalid_value",         "invalid_request_error",
                                                        "model_not_found",       "context_length_exceeded"};
// Tied to ApiRequestField by position in the same way.
constexpr std::array<std::string_view, 7> kFieldNames = {"max_tokens", "max_completion_tokens", "temperature",
                                                         "reasoning_effort", "model", "messages", "stream"};

std::string_view trim_unicode(std::string_view s) { return kavlo::trim_unicode_space(s); }

// Changes just A to Z, independent of the locale; other bytes, such as those of UTF-8 text, pass
// through.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The parts of a URL the endpoint rules look at. libcurl's URL parser
// normalises hosts and default ports the way browsers do for http(s).
struct UrlParts {
  std::string scheme;
  std::string host;  // lower-case, IPv6 without brackets
  // Empty as well when the URL names the default port of http or https.
  std::optional<long> explicit_port;
  std::string path;  // as written
};

// Returns nothing for text libcurl cannot parse, for example "api.openai.com/v1", which has no
// scheme. Schemes libcurl does not support still parse here; the protocol list set on the transfer
// refuses them later.
std::optional<UrlParts> parse_url(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> h(curl_url(), &curl_url_cleanup);
  if (!h || curl_url_set(h.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  // libcurl allocates the text of each part, so it is copied and released with curl_free. A part
  // the URL lacks gives an empty optional, and the caller picks the default.
  auto part = [&](CURLUPart p, unsigned flags = 0) -> std::optional<std::string> {
    char* v = nullptr;
    if (curl_url_get(h.get(), p, &v, flags) != CURLUE_OK || !v) return std::nullopt;
    std::string s(v);
    curl_free(v);
    return s;
  };
  UrlParts out;
  out.scheme = lower_ascii(part(CURLUPART_SCHEME).value_or(""));
  std::string host = lower_ascii(part(CURLUPART_HOST).value_or(""));
  // libcurl returns IPv6 hosts in brackets: "[::1]" becomes "::1", the form is_loopback_host
  // compares with.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  out.host = host;
  if (auto p = part(CURLUPART_PORT)) {
    // An explicit port equal to the scheme's default counts as no port.
    long port = std::strtol(p->c_str(), nullptr, 10);
    // The default depends on the scheme: https with 443 counts as no port, http with 443 keeps it.
    bool is_default = (out.scheme == "http" && port == 80) || (out.scheme == "https" && port == 443);
    if (!is_default) out.explicit_port = port;
  }
  out.path = part(CURLUPART_PATH).value_or("/");
  return out;
}

bool is_loopback_host(const std::string& host) {
  if (host == "localhost" || host == "0.0.0.0" || host == "::1" || host == "::") return true;
  unsigned a, b, c, d;
  char tail;
  if (std::sscanf(host.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) == 4)
    return a == 127 && b <= 255 && c <= 255 && d <= 255;
  // Other spellings of ::1 that a parser may keep.
  return host == "0:0:0:0:0:0:0:1" || host == "0:0:0:0:0:0:0:0";
}

std::string strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// Gives 16 random bytes as 32 lower-case hex digits. getrandom may deliver fewer bytes than asked
// or be interrupted, so the loop goes on from what it has.
std::string random_session_id() {
  std::array<unsigned char, 16> bytes{};
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// Finds the table position of a name given either as a string or as an object with one key and a
// null value, such as {"model_not_found": null}. The match is exact and case-sensitive; anything
// else gives nothing.
template <size_t N>
std::optional<size_t> read_wire_name(const json& v, const std::array<std::string_view, N>& names) {
  auto find = [&](std::string_view s) -> std::optional<size_t> {
    for (size_t i = 0; i < N; ++i)
      if (names[i] == s) return i;
    return std::nullopt;
  };
  if (v.is_string()) return find(v.get_ref<const std::string&>());
  if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) return find(v.begin().key());
  return std::nullopt;
}

// Accepts non-negative integers only. A missing, negative, fractional or quoted count is left out
// rather than failing the completion.
std::optional<uint64_t> read_count(const json& usage, const char* key) {
  auto it = usage.find(key);
  if (it == usage.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<uint64_t>();
}

// Runs the process-wide libcurl setup once, even if several threads send their first request
// together; the others wait until it is done.
void ensure_curl_global() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State of one transfer. It sits on the caller's stack and is reached through the user pointers,
// so it must outlive curl_easy_perform.
struct Transfer {
  std::string body;
  // Tells a failure before the response head is complete from one while the body is read.
  bool head_done = false;
  // Start of the current phase, either waiting for the head or reading the body; the timeout is
  // measured from here.
  std::chrono::steady_clock::time_point phase_start;
  std::chrono::milliseconds timeout{};
  bool timed_out = false;
};

// libcurl may deliver the body in several pieces, without a terminating zero. Returning any other
// count than the one received would abort the transfer.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->body.append(data, size * n);
  return size * n;
}

// Called once per header line. The end of a head restarts the clock, so head and body each get the
// full timeout: with 30 s, a head that arrives after 20 s leaves the body until 50 s. After a
// redirect or an interim response the next status line clears head_done again.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  // The blank line ends a head; an interim (1xx) head is followed by another.
  if (line == "\r\n" || line == "\n") {
    t->head_done = true;
    t->phase_start = std::chrono::steady_clock::now();
  } else if (line.starts_with("HTTP/")) {
    t->head_done = false;
  }
  return size * n;
}

// libcurl calls this regularly, also while no data moves, so a silent server is noticed too. A
// non-zero return makes curl_easy_perform stop with an error.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (std::chrono::steady_clock::now() - t->phase_start > t->timeout) {
    t->timed_out = true;
    return 1;
  }
  return 0;
}

// The bytes are read as unsigned, since a signed char would make UTF-8 bytes negative and count
// them as control characters.
bool has_control_char(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

}  // namespace

std::string_view api_error_code_name(ApiErrorCode code) { return kCodeNames[static_cast<size_t>(code)]; }
std::string_view api_request_field_name(ApiRequestField field) { return kFieldNames[static_cast<size_t>(field)]; }

// Builds the label that is logged and sent in the LlmError event. A 400 response with a known code
// and field gives, for example, "api_http_400__unsupported_value__temperature"; without a field
// the last part is dropped.
std::string api_cleanup_error_label(const ApiCleanupError& e) {
  switch (e.kind) {
    case Kind::RequestFailed:
      return "api_request_failed";
    case Kind::BodyReadFailed:
      return "api_body_read_failed";
    case Kind::BadResponse:
      return "api_bad_response";
    case Kind::HttpStatus:
      return "api_http_" + std::to_string(e.status);
    case Kind::ApiError: {
      std::string s = "api_http_" + std::to_string(e.status) + "__" + std::string(api_error_code_name(e.code));
      if (e.field) s += "__" + std::string(api_request_field_name(*e.field));
      return s;
    }
  }
  return "api_request_failed";
}

ApiRequestPlan plan_api_chat_completion(const ApiModelCleanupConfig& config, std::string_view system_prompt,
                                        std::string_view user_prompt, uint32_t max_tokens) {
  ApiRequestPlan plan;
  std::string base(trim_unicode(config.base_url));
  plan.url = strip_trailing_slashes(base) + "/chat/completions";

  json body = json::object();
  body["model"] = config.model;
  body["messages"] = json::array({json{{"role", "system"}, {"content", std::string(system_prompt)}},
                                  json{{"role", "user"}, {"content", std::string(user_prompt)}}});
  body["stream"] = false;
  std::string tokens_key = "max_tokens";
  if (auto url = parse_url(base)) {
    // Decided by the port alone, whatever the host.
    if (url->explicit_port == 11434) body["reasoning_effort"] = "none";
    if (url->host == kOpenAiHost) tokens_key = "max_completion_tokens";
    plan.bypass_proxy = is_loopback_host(url->host);
    // Scheme, host, port and path must all match. Trailing slashes do not matter, so "/zen/go/v1/"
    // qualifies, while a port other than 443 does not.
    plan.gateway_headers = url->scheme == "https" && url->host == kGatewayHost && !url->explicit_port &&
                           strip_trailing_slashes(url->path) == kGatewayPath;
  }
  // The limit goes out under exactly one of the two names.
  body[tokens_key] = max_tokens;
  // nlohmann's object keeps its members in ascending key order.
  plan.body = body.dump(-1, ' ', false, json::error_handler_t::replace);

  if (config.api_key) {
    // A key of nothing but white space counts as no key, so no empty Bearer header is sent.
    std::string_view key = trim_unicode(*config.api_key);
    if (!key.empty()) plan.authorization = "Bearer " + std::string(key);
  }
  return plan;
}

// Turns status and body into a completion or an error. Text from the server's error body is never
// passed on: it is reduced to the known codes and fields, or to the bare status.
std::expected<ApiCompletion, ApiCleanupError> classify_api_response(long status, std::string_view body) {
  auto fail = [](Kind k) { return std::unexpected(ApiCleanupError{k, 0, ApiErrorCode::InvalidRequestError, std::nullopt}); };
  if (status < 200 || status > 299) {
    ApiCleanupError http{Kind::HttpStatus, static_cast<uint16_t>(status), ApiErrorCode::InvalidRequestError, std::nullopt};
    // The body is examined for status 400 alone; a 401 stays HttpStatus even with a detailed JSON
    // error.
    if (status != 400) return std::unexpected(http);
    // With exceptions off, a parse failure gives a discarded value, which is tested next.
    json doc = json::parse(body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::unexpected(http);
    auto err = doc.find("error");
    if (err == doc.end() || !err->is_object()) return std::unexpected(http);
    std::optional<size_t> code;
    if (auto c = err->find("code"); c != err->end()) code = read_wire_name(*c, kCodeNames);
    if (!code) {
      // The type stands in for a missing or unknown code, but just for the general
      // invalid_request_error. A type of "model_not_found" without a usable code stays a plain
      // HTTP status error.
      if (auto t = err->find("type"); t != err->end()) {
        auto by_type = read_wire_name(*t, kCodeNames);
        if (by_type && static_cast<ApiErrorCode>(*by_type) == ApiErrorCode::InvalidRequestError) code = by_type;
      }
    }
    if (!code) return std::unexpected(http);
    ApiCleanupError api{Kind::ApiError, 400, static_cast<ApiErrorCode>(*code), std::nullopt};
    // An unknown or null param leaves the field empty; the error code is kept.
    if (auto p = err->find("param"); p != err->end())
      if (auto f = read_wire_name(*p, kFieldNames)) api.field = static_cast<ApiRequestField>(*f);
    return std::unexpected(api);
  }
  json doc = json::parse(body, nullptr, false);
  // A top-level error member makes even a 2xx response a failure, whatever else it contains.
  if (doc.is_discarded() || !doc.is_object() || doc.contains("error")) return fail(Kind::BadResponse);
  auto choices = doc.find("choices");
  if (choices == doc.end() || !choices->is_array() || choices->empty()) return fail(Kind::BadResponse);
  // Further choices are ignored. The content must be a string: null is a bad response, while an
  // empty string passes.
  const json& first = (*choices)[0];
  if (!first.is_object()) return fail(Kind::BadResponse);
  auto message = first.find("message");
  if (message == first.end() || !message->is_object()) return fail(Kind::BadResponse);
  auto content = message->find("content");
  if (content == message->end() || !content->is_string()) return fail(Kind::BadResponse);
  ApiCompletion out;
  out.content = content->get<std::string>();
  // Token counts are optional, so a response without usage still succeeds.
  if (auto usage = doc.find("usage"); usage != doc.end() && usage->is_object()) {
    out.prompt_tokens = read_count(*usage, "prompt_tokens");
    out.completion_tokens = read_count(*usage, "completion_tokens");
  }
  return out;
}

// Blocks until the response is complete, fails or times out. A bad URL or key is refused before
// libcurl is set up, and reported as RequestFailed like a failed connection.
std::expected<ApiCompletion, ApiCleanupError> llm_api_chat_completion(const ApiModelCleanupConfig& config,
                                                                      std::string_view system_prompt,
                                                                      std::string_view user_prompt,
                                                                      uint32_t max_tokens,
                                                                      const ApiClientOptions& options) {
  auto request_failed = [] { return std::unexpected(ApiCleanupError{Kind::RequestFailed, 0, ApiErrorCode::InvalidRequestError, std::nullopt}); };
  ApiRequestPlan plan = plan_api_chat_completion(config, system_prompt, user_prompt, max_tokens);
  if (!parse_url(std::string(trim_unicode(config.base_url)))) return request_failed();
  // A line break inside the key would end the Authorization header and start another one.
  if (plan.authorization && has_control_char(*plan.authorization)) return request_failed();

  ensure_curl_global();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
  if (!h) return request_failed();
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  // curl_slist_append copies the text, so the temporary string may go away afterwards.
  if (plan.authorization) headers = curl_slist_append(headers, ("Authorization: " + *plan.authorization).c_str());
  if (plan.gateway_headers) {
    headers = curl_slist_append(headers, "User-Agent: VantroDictation/1.0");
    headers = curl_slist_append(headers, ("x-opencode-session: " + random_session_id()).c_str());
  }
  // libcurl adds "Expect: 100-continue" to large bodies; endpoints need none.
  headers = curl_slist_append(headers, "Expect:");
  // The guard takes the list once it is complete. It is declared after the handle and therefore
  // freed before it, when the transfer is already over.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_guard(headers, &curl_slist_free_all);

  Transfer t;
  t.timeout = options.timeout;
  // The first phase covers name lookup, connection, sending and waiting for the head.
  t.phase_start = std::chrono::steady_clock::now();
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, plan.url.c_str());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // libcurl keeps this pointer without copying, so plan.body must stay unchanged until the
  // transfer ends. The explicit size spares it from looking for a terminating zero.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, plan.body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(plan.body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  // Progress calls are off by default; without this line on_progress would not run and the timeout
  // would not be enforced.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  // Keeps libcurl from using signals for timeouts, which does not go together with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // parse_url lets other schemes through, so the limit to http and https is set here, for the
  // first URL and for redirects.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(c, CURLOPT_USERAGENT, nullptr);
  // "*" matches every host, so proxy settings from the environment do not catch requests to a
  // local server.
  if (plan.bypass_proxy) curl_easy_setopt(c, CURLOPT_NOPROXY, "*");

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    // Covers a timeout as well: one that strikes after the head is a body read failure, an earlier
    // one a failed request.
    if (t.head_done) return std::unexpected(ApiCleanupError{Kind::BodyReadFailed, 0, ApiErrorCode::InvalidRequestError, std::nullopt});
    return request_failed();
  }
  long status = 0;
  // After redirects this is the status of the last response.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return classify_api_response(status, t.body);
}

// Sends exactly one event, LlmFinal or LlmError, unless the job was cancelled before it began;
// then it sends none. The cancel flag is read once, ahead of the request.
void run_api_model_cleanup(ApiCleanupJob job) {
  using namespace vantro::models::llm;
  if (is_cancelled(job.cancel)) return;
  if (job.config.api_key && !trim_unicode(*job.config.api_key).empty()) {
    auto url = parse_url(std::string(trim_unicode(job.config.base_url)));
    // Warns and carries on. The log entry names the host but not the key.
    if (url && url->scheme == "http" && !is_loopback_host(url->host))
      KLOG_WARN(kLogTarget, "API key sent over plain http to a non-loopback host", {{"host", url->host}});
  }
  auto r = llm_api_chat_completion(job.config, job.system_prompt, job.user_prompt, job.max_tokens, job.options);
  if (r) {
    LlmFinal final;
    final.text = std::move(r->content);
    final.prompt_tokens = r->prompt_tokens;
    final.generated_tokens = r->completion_tokens;
    final.max_tokens = job.max_tokens;
    (void)job.events.send(std::move(final));
    return;
  }
  std::string label = api_cleanup_error_label(r.error());
  // Logged before the label is moved into the event, since it would be empty or unspecified
  // afterwards.
  KLOG_WARN(kLogTarget, "API model cleanup failed", {{"error_code", label}});
  (void)job.events.send(LlmError{std::move(label)});
}

}  // namespace vantro::voice_engine::llm_cleanup

// OTLP/HTTP exporter over libcurl, resource and header maps.
#include <curl/curl.h>
#include <zlib.h>

#include <charconv>
#include <mutex>

#include "vantro/session_runtime/telemetry/env.hpp"
#include "vantro/session_runtime/telemetry/otlp.hpp"

namespace vantro::session_runtime::telemetry {

namespace {

// Replaces the value of an existing key in place or appends a new one, so keys stay unique and the
// last call for a key wins.
void set_attr(StringAttributes& attrs, std::string key, std::string value) {
  for (auto& [k, v] : attrs)
    if (k == key) {
      v = std::move(value);
      return;
    }
  attrs.emplace_back(std::move(key), std::move(value));
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "k=v,k2=v2" with percent-encoded values; malformed pairs are skipped.
StringAttributes parse_pairs(std::string_view text) {
  StringAttributes out;
  size_t start = 0;
  // The bound is inclusive so that empty text or a trailing comma passes through once more as an
  // empty item, which is then skipped. After the last item start becomes size + 1 and the loop
  // ends.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view item = text.substr(start, comma - start);
    start = comma + 1;
    // Splits at the first "=", so "k=a=b" gives key "k" and value "a=b".
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = trim_ascii(item.substr(0, eq));
    const std::string_view value = trim_ascii(item.substr(eq + 1));
    if (key.empty()) continue;
    // Decoded after the split, so an encoded comma (%2C) can be part of a value. Repeated keys are
    // kept here; set_attr later lets the last one win for the resource.
    out.emplace_back(std::string(key), decode_header_value(value));
  }
  return out;
}

// The whole text must be a decimal number that fits. "100ms", "-1" and an overflowing value all
// count as not set, which leaves the caller's default in place.
std::optional<uint64_t> env_u64(const char* name) {
  auto v = env_var_trimmed(name);
  if (!v) return std::nullopt;
  uint64_t out = 0;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), out);
  if (ec != std::errc() || p != v->data() + v->size()) return std::nullopt;
  return out;
}

std::string signal_upper(Signal s) {
  switch (s) {
    case Signal::Logs: return "LOGS";
    case Signal::Traces: return "TRACES";
    case Signal::Metrics: return "METRICS";
  }
  return "";
}

// Per-signal variable first, then the general one.
std::optional<std::string> otlp_env(Signal s, const char* suffix) {
  // For logs and TIMEOUT this tries OTEL_EXPORTER_OTLP_LOGS_TIMEOUT, then
  // OTEL_EXPORTER_OTLP_TIMEOUT.
  const std::string specific = "OTEL_EXPORTER_OTLP_" + signal_upper(s) + "_" + suffix;
  if (auto v = env_var_trimmed(specific.c_str())) return v;
  const std::string general = std::string("OTEL_EXPORTER_OTLP_") + suffix;
  return env_var_trimmed(general.c_str());
}

kavlo::Result<std::string> gzip(const std::string& in) {
  z_stream zs{};
  // 15 is the largest window size; adding 16 tells zlib to write a gzip header and trailer instead
  // of the zlib ones, to match the Content-Encoding that post sends.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return kavlo::fail("gzip: deflateInit2 failed");
  std::string out;
  // deflateBound gives the worst-case size, so one deflate call with Z_FINISH can complete the
  // stream. Any result but Z_STREAM_END means it did not and is reported as a failure.
  out.resize(deflateBound(&zs, in.size()) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  const size_t n = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return kavlo::fail("gzip: deflate failed");
  out.resize(n);
  return out;
}

// curl takes a smaller return value than the bytes offered as a write error, so the full size is
// claimed. Without a write function the response body would go to stdout.
size_t discard_body(char*, size_t size, size_t nmemb, void*) { return size * nmemb; }

// Global initialisation has to come before the other curl calls, and several exporters are created
// in one process, hence the once flag.
void curl_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// Order decides precedence: defaults first, then OTEL_RESOURCE_ATTRIBUTES, then the values fixed
// here. A service.name, service.namespace or deployment.environment given in that variable is
// therefore replaced, while other keys are kept or override the defaults.
StringAttributes build_telemetry_resource() {
  StringAttributes attrs;
  set_attr(attrs, "service.name", env_var_trimmed("OTEL_SERVICE_NAME").value_or("unknown_service"));
  set_attr(attrs, "telemetry.sdk.name", "kavlo-otlp");
  set_attr(attrs, "telemetry.sdk.language", "cpp");
  set_attr(attrs, "telemetry.sdk.version", "1.0.0");
  if (auto extra = env_var_trimmed("OTEL_RESOURCE_ATTRIBUTES"))
    for (auto& [k, v] : parse_pairs(*extra)) set_attr(attrs, k, v);
  set_attr(attrs, "service.name", kServiceName);
  set_attr(attrs, "service.namespace", "client");
  set_attr(attrs, "deployment.environment", env_var_trimmed("DEPLOYMENT_ENVIRONMENT").value_or("dev"));
  return attrs;
}

// The values are still percent-encoded as configured; HttpExporter::create decodes them.
// Authorization is present even when it is empty.
StringAttributes build_otlp_headers(std::string_view authorization, const char* stream_variable) {
  StringAttributes h;
  h.emplace_back("Authorization", std::string(authorization));
  if (auto stream = env_var_trimmed(stream_variable)) h.emplace_back("stream-name", *stream);
  return h;
}

// Decodes %XX all or nothing. "a%2Cb" becomes "a,b", but a cut-off escape such as "50%", a non-hex
// one such as "%zz", or a result that is not valid UTF-8 returns the input unchanged. A "+" stays
// a "+".
std::string decode_header_value(std::string_view value) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '%') {
      if (i + 2 >= value.size()) return std::string(value);
      const int hi = hex(value[i + 1]), lo = hex(value[i + 2]);
      if (hi < 0 || lo < 0) return std::string(value);
      out += static_cast<char>(hi << 4 | lo);
      i += 2;
    } else {
      out += value[i];
    }
  }
  if (!is_valid_utf8(out)) return std::string(value);
  return out;
}

std::string_view signal_name(Signal s) {
  switch (s) {
    case Signal::Logs: return "logs";
    case Signal::Traces: return "traces";
    case Signal::Metrics: return "metrics";
  }
  return "";
}

std::string_view signal_path(Signal s) {
  switch (s) {
    case Signal::Logs: return "/v1/logs";
    case Signal::Traces: return "/v1/traces";
    case Signal::Metrics: return "/v1/metrics";
  }
  return "";
}

const char* signal_stream_variable(Signal s) {
  switch (s) {
    case Signal::Logs: return "OTLP_LOG_STREAM";
    case Signal::Traces: return "OTLP_TRACE_STREAM";
    case Signal::Metrics: return "OTLP_METRIC_STREAM";
  }
  return "";
}

// False also for an address that curl cannot parse, so a false result does not mean the address is
// encrypted or local. Http to "localhost" gives false, http to another host name gives true.
bool is_plain_http_to_remote(std::string_view url) {
  CURLU* u = curl_url();
  if (!u) return false;
  bool remote = false;
  if (curl_url_set(u, CURLUPART_URL, std::string(url).c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      const std::string h = lower(host);
      // An IPv6 host is matched with and without brackets.
      const bool loopback = h == "localhost" || h.ends_with(".localhost") || h.starts_with("127.") ||
                            h == "[::1]" || h == "::1";
      remote = lower(scheme) == "http" && !loopback;
    }
    // curl allocates both strings, and they may still be null here when a lookup failed; curl_free
    // accepts null.
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(u);
  return remote;
}

// Turns the environment into a Config and passes it to the other overload, which checks the
// address. An unsupported compression name fails the creation, whereas an unreadable timeout keeps
// the default of Config.
kavlo::Result<std::unique_ptr<HttpExporter>> HttpExporter::create(Signal signal, std::string_view endpoint,
                                                                   std::string_view authorization) {
  Config c;
  c.url = std::string(endpoint) + std::string(signal_path(signal));
  // Standard extra headers first; the ones this system sets win.
  if (auto extra = otlp_env(signal, "HEADERS")) c.headers = parse_pairs(*extra);
  for (auto& [k, v] : build_otlp_headers(authorization, signal_stream_variable(signal))) {
    // Header names are case-insensitive in HTTP, so an "authorization" from the extra headers has
    // to go too or both would be sent.
    std::erase_if(c.headers, [&](const auto& kv) { return lower(kv.first) == lower(k); });
    c.headers.emplace_back(k, decode_header_value(v));
  }
  if (auto t = otlp_env(signal, "TIMEOUT")) {
    uint64_t ms = 0;
    auto [p, ec] = std::from_chars(t->data(), t->data() + t->size(), ms);
    // A value of 0 is accepted, and curl takes a zero timeout as no limit.
    if (ec == std::errc() && p == t->data() + t->size()) c.timeout = std::chrono::milliseconds(ms);
  }
  if (auto comp = otlp_env(signal, "COMPRESSION")) {
    const std::string v = lower(*comp);
    if (v == "gzip")
      c.gzip = true;
    else if (v != "none")
      return kavlo::failf("unsupported compression algorithm '{}'", *comp);
  }
  return create(std::move(c));
}

// The address is checked here, so a bad one shows up at set-up and not at the first export.
kavlo::Result<std::unique_ptr<HttpExporter>> HttpExporter::create(Config config) {
  curl_init_once();
  CURLU* u = curl_url();
  if (!u) return kavlo::fail("out of memory");
  const CURLUcode rc = curl_url_set(u, CURLUPART_URL, config.url.c_str(), 0);
  char* scheme = nullptr;
  std::string scheme_text;
  if (rc == CURLUE_OK && curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) scheme_text = lower(scheme);
  // Both are released before the error checks, so none of the returns below leaks them; rc and
  // scheme_text hold what is still needed.
  curl_free(scheme);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return kavlo::failf("invalid endpoint address '{}': {}", config.url, curl_url_strerror(rc));
  if (scheme_text != "http" && scheme_text != "https")
    return kavlo::failf("invalid endpoint address '{}': scheme must be http or https", config.url);
  CURL* curl = curl_easy_init();
  if (!curl) return kavlo::fail("the HTTP client could not start");
  return std::unique_ptr<HttpExporter>(new HttpExporter(std::move(config), curl));
}

HttpExporter::HttpExporter(Config config, void* curl) : config_(std::move(config)), curl_(curl) {}

HttpExporter::~HttpExporter() { curl_easy_cleanup(static_cast<CURL*>(curl_)); }

// Sends one serialized request and blocks until the answer or the timeout. There is no retry; the
// caller decides what a failure means.
kavlo::Status HttpExporter::post(const std::string& body) {
  // One curl handle must not be used by two threads at once, so posts through one exporter queue
  // up here.
  std::lock_guard lk(mu_);
  CURL* curl = static_cast<CURL*>(curl_);
  // Declared outside the if because curl does not copy the data given to CURLOPT_POSTFIELDS; the
  // buffer must live until the transfer is over.
  std::string payload;
  const std::string* send = &body;
  if (config_.gzip) {
    auto z = gzip(body);
    if (!z) return kavlo::fail(z.error());
    payload = std::move(*z);
    send = &payload;
  }
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/x-protobuf");
  // An entry with no value removes the header. curl would otherwise send "Expect: 100-continue"
  // with larger bodies and wait for the server's go-ahead.
  headers = curl_slist_append(headers, "Expect:");
  if (config_.gzip) headers = curl_slist_append(headers, "Content-Encoding: gzip");
  for (const auto& [k, v] : config_.headers) {
    // "Name;" is curl's way to send a header with an empty value.
    const std::string line = v.empty() ? k + ";" : k + ": " + v;
    headers = curl_slist_append(headers, line.c_str());
  }
  char errbuf[CURL_ERROR_SIZE] = {0};
  // Clears the options of the previous post but keeps open connections, so later exports can reuse
  // them.
  curl_easy_reset(curl);
  curl_easy_setopt(curl, CURLOPT_URL, config_.url.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, send->data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(send->size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(config_.timeout.count()));
  // Keeps curl from using signals for its timeouts, which is needed in a process with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard_body);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // The list must outlive the transfer, as curl keeps a pointer to it; it is freed before the
  // returns below.
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) return kavlo::failf("export failed: {}", errbuf[0] ? errbuf : curl_easy_strerror(rc));
  // Redirects are not followed, so a 3xx answer counts as a rejection too.
  if (status < 200 || status >= 300) return kavlo::failf("export rejected with HTTP status {}", status);
  return {};
}

BatchConfig BatchConfig::from_env(const char* prefix, std::chrono::milliseconds default_delay) {
  BatchConfig c;
  c.schedule_delay = default_delay;
  const std::string p(prefix);
  // Zero is ignored for both sizes: a queue of 0 would drop every item, and a batch of 0 would
  // keep the export loop from making progress.
  if (auto v = env_u64((p + "_MAX_QUEUE_SIZE").c_str()); v && *v > 0) c.max_queue_size = *v;
  if (auto v = env_u64((p + "_MAX_EXPORT_BATCH_SIZE").c_str()); v && *v > 0) c.max_export_batch_size = *v;
  if (auto v = env_u64((p + "_SCHEDULE_DELAY").c_str())) c.schedule_delay = std::chrono::milliseconds(*v);
  if (auto v = env_u64((p + "_EXPORT_TIMEOUT").c_str())) c.export_timeout = std::chrono::milliseconds(*v);
  // A queue that holds fewer items than a batch could not fill one, and only the timer or a flush
  // would start an export. With queue 100 and batch 512 the batch becomes 100.
  if (c.max_export_batch_size > c.max_queue_size) c.max_export_batch_size = c.max_queue_size;
  return c;
}

}  // namespace vantro::session_runtime::telemetry

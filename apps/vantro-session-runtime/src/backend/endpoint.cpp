/*
 * Reads backend settings from environment variables and turns them into a URL and a set of
 * connection timings. Every read goes through env_utf8, so a variable that is unset or not valid
 * UTF-8 counts as absent. The number readers then fall back to a default without reporting an
 * error, while the URL lookup fails when neither of its two variables gives a usable value.
 * Nothing is cached, so each call sees the environment as it is at that moment.
 */
#include "vantro/session_runtime/backend/endpoint.hpp"

#include <algorithm>
#include <cstdlib>

#include "kavlo/base/utf8.hpp"
#include "vantro/session_runtime/types/text.hpp"

namespace vantro::session_runtime::backend {

std::optional<std::string> env_utf8(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string s(v);
  if (!kavlo::is_valid_utf8(s)) return std::nullopt;
  return s;
}

bool is_blank(std::string_view s) { return trim_whitespace(s).empty(); }

namespace {

// Slashes are stripped after the blanks, so " host:1// " becomes "host:1". A value of only blanks
// or slashes counts as absent, which lets the caller try its next variable.
std::optional<std::string> url_candidate(const char* name) {
  auto v = env_utf8(name);
  if (!v) return std::nullopt;
  std::string_view t = trim_whitespace(*v);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<uint64_t> env_number(const char* name) {
  auto v = env_utf8(name);
  if (!v) return std::nullopt;
  return parse_unsigned_decimal(*v);
}

Millis env_ms(const char* name, Millis def) {
  auto n = env_number(name);
  if (!n) return def;
  // Durations beyond what milliseconds hold are capped (they are already far
  // beyond any sensible setting).
  constexpr uint64_t kMax = static_cast<uint64_t>(Millis::max().count());
  return Millis(static_cast<Millis::rep>(std::min<uint64_t>(*n, kMax)));
}

Millis env_s(const char* name, Millis def) {
  auto n = env_number(name);
  if (!n) return def;
  // Dividing the limit by 1000 first keeps the multiplication below from overflowing.
  constexpr uint64_t kMax = static_cast<uint64_t>(Millis::max().count()) / 1000;
  return Millis(static_cast<Millis::rep>(std::min<uint64_t>(*n, kMax) * 1000));
}

Millis clamp_ms(Millis v, Millis lo, Millis hi) { return std::clamp(v, lo, hi); }

}  // namespace

kavlo::Result<std::string> ostrel_grpc_url_from_env() {
  auto url = url_candidate("OSTREL_GRPC_URL");
  if (!url) url = url_candidate("OSTREL_API_URL");
  if (!url) return kavlo::fail(kMissingOstrelUrl);
  // A value without a scheme, such as host:1, is taken as plain HTTP.
  if (url->find("://") != std::string::npos) return *url;
  return "http://" + *url;
}

StreamingConnectionConfig streaming_connection_config_from_env() {
  using namespace std::chrono_literals;
  StreamingConnectionConfig c;
  c.connect_timeout = env_s("OSTREL_CONNECT_TIMEOUT_SECONDS", 5s);
  c.connect_phase_budget = clamp_ms(env_s("OSTREL_CONNECT_PHASE_BUDGET_SECONDS", 8s), 2s, 12s);
  // The deadline is never shorter than the budget: 3 s set beside the default 8 s budget gives 8
  // s.
  c.connect_phase_deadline =
      std::max(clamp_ms(env_s("OSTREL_CONNECT_PHASE_DEADLINE_SECONDS", 10s), 2s, 20s), c.connect_phase_budget);
  // A ping value that does not parse counts as unset, so the heartbeat variable is tried next.
  if (auto ping = env_number("OSTREL_PING_INTERVAL_MS"))
    c.ping_interval = env_ms("OSTREL_PING_INTERVAL_MS", 3000ms);
  else
    c.ping_interval = env_ms("OSTREL_HEARTBEAT_INTERVAL_MS", 3000ms);
  c.keepalive_interval = env_ms("OSTREL_KEEPALIVE_INTERVAL_MS", 20000ms);
  c.keepalive_timeout = env_ms("OSTREL_KEEPALIVE_TIMEOUT_MS", 20000ms);
  c.reconnect_backoff = env_ms("OSTREL_RECONNECT_BACKOFF_MS", 200ms);
  c.reconnect_backoff_max = env_ms("OSTREL_RECONNECT_BACKOFF_MAX_MS", 10000ms);
  c.end_of_stream_timeout = env_s("OSTREL_END_OF_STREAM_TIMEOUT_SECONDS", 30s);
  c.offline_poll_interval = env_ms("OSTREL_OFFLINE_POLL_INTERVAL_MS", 500ms);
  c.offline_poll_max_interval = env_ms("OSTREL_OFFLINE_POLL_MAX_INTERVAL_MS", 2000ms);
  c.offline_poll_timeout = env_s("OSTREL_OFFLINE_POLL_TIMEOUT_SECONDS", 1800s);
  uint32_t retries = 2;
  if (auto n = env_number("OSTREL_POLL_TRANSIENT_MAX_RETRIES"); n && *n <= UINT32_MAX)
    retries = static_cast<uint32_t>(*n);
  // The environment can lower the retry count to 0 or 1 but cannot raise it above 2.
  c.poll_transient_max_retries = std::min<uint32_t>(retries, 2);
  const Millis backoff = env_ms("OSTREL_POLL_TRANSIENT_BACKOFF_MS", 250ms);
  c.poll_transient_backoff_max = clamp_ms(env_ms("OSTREL_POLL_TRANSIENT_BACKOFF_MAX_MS", 1000ms), 1ms, 2000ms);
  // Needs the capped maximum computed just above. 0 becomes 1 ms, and 5000 with the default
  // maximum becomes 1000 ms.
  c.poll_transient_backoff = backoff == 0ms ? 1ms : std::min(backoff, c.poll_transient_backoff_max);
  return c;
}

}  // namespace vantro::session_runtime::backend

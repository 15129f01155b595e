// Settings of the meeting worker, the shared back-off, token resolution and
// the meeting state publisher.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "kavlo/base/decimal.hpp"
#include "kavlo/base/log.hpp"
#include "kavlo/base/utf8.hpp"
#include <fmt/format.h>

#include "vantro/session_runtime/backend/auth_token.hpp"
#include "vantro/session_runtime/backend/meeting_auth.hpp"
#include "vantro/session_runtime/backend_recovery/backoff.hpp"
#include "vantro/session_runtime/meeting_grpc/meeting_grpc.hpp"

namespace vantro::session_runtime::meeting_grpc {

namespace {

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name) {
  // getenv returns storage that later changes to the environment may overwrite, so the value is
  // copied out at once. A variable set to nothing counts as set and gives an empty string.
  const char* v = std::getenv(name);
  if (!v || !kavlo::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// Unset, not UTF-8 and not a decimal number all give nullopt, so the helpers below treat a
// malformed setting like a missing one.
std::optional<uint64_t> env_u64(const char* name) {
  auto v = env_text(name);
  if (!v) return std::nullopt;
  return kavlo::parse_unsigned_decimal(*v);
}

// The bound limits only a value read from the environment; the default is returned as it is.
uint64_t u64_or(const char* name, uint64_t def, std::optional<uint64_t> bound = std::nullopt) {
  auto v = env_u64(name);
  if (!v) return def;
  return bound ? std::min(*v, *bound) : *v;
}

uint32_t u32_or(const char* name, uint32_t def, uint32_t bound) {
  auto v = env_u64(name);
  // A number too large for 32 bits is ignored, not clamped. With default 2 and bound 4, "9" gives
  // 4 but "5000000000" gives 2.
  if (!v || *v > UINT32_MAX) return def;
  return static_cast<uint32_t>(std::min<uint64_t>(*v, bound));
}

RetryPolicy policy(const char* retries, uint32_t def_retries, uint32_t retries_bound, const char* backoff,
                   uint64_t def_backoff, const char* backoff_max, uint64_t def_max, uint64_t max_bound) {
  RetryPolicy p;
  p.max_retries = u32_or(retries, def_retries, retries_bound);
  // The cap is read first because the base delay is limited by it. For the submit policy, a base
  // of 9000 with no cap set becomes 2000, and a cap of 60000 is itself cut to 5000.
  p.backoff_max_ms = u64_or(backoff_max, def_max, max_bound);
  p.backoff_ms = std::min(u64_or(backoff, def_backoff), p.backoff_max_ms);
  return p;
}

}  // namespace

SpeakerMatchConfig SpeakerMatchConfig::from_env() {
  SpeakerMatchConfig c;
  c.max_distance = u64_or("SPEAKER_MATCH_MAX_DISTANCE", 4);
  if (auto v = env_text("SPEAKER_MATCH_MAX_DISTANCE_RATIO")) {
    // Standard float syntax and nothing else (strtof also takes hex forms
    // and leading blanks, which are refused here).
    const std::string& t = *v;
    // An x or p marks a hex float. Blanks are refused anywhere in the text, not just at the front.
    const bool plain = !t.empty() && t.find_first_of(" \t\n\r\f\vxXpP") == std::string::npos;
    char* end = nullptr;
    const float f = plain ? std::strtof(t.c_str(), &end) : 0.0f;
    // The whole text must have been consumed, so "0.5abc" keeps the default ratio, as does "nan".
    // Numbers outside the range are clamped: "1.7" and "inf" give 1, "-0.2" gives 0.
    if (plain && end && *end == '\0' && !std::isnan(f)) c.max_distance_ratio = std::clamp(f, 0.0f, 1.0f);
  }
  return c;
}

MeetingGrpcConfig MeetingGrpcConfig::from_env() {
  MeetingGrpcConfig c;
  c.end_of_transcript_timeout_s = u64_or("OSTREL_END_OF_TRANSCRIPT_TIMEOUT_SECONDS", 30);
  c.connect_timeout_s = u64_or("OSTREL_CONNECT_TIMEOUT_SECONDS", 5);
  // The heartbeat variable is a fallback, read only when the ping variable yields no number. A
  // malformed ping value therefore falls through to it as well, while a ping of 0 does not.
  if (auto ping = env_u64("OSTREL_PING_INTERVAL_MS"))
    c.ping_interval_ms = *ping;
  else
    c.ping_interval_ms = u64_or("OSTREL_HEARTBEAT_INTERVAL_MS", 3000);
  // A zero period would spin the ping timer.
  if (c.ping_interval_ms == 0) c.ping_interval_ms = 1;
  c.keepalive_interval_ms = u64_or("OSTREL_KEEPALIVE_INTERVAL_MS", 20000);
  c.keepalive_timeout_ms = u64_or("OSTREL_KEEPALIVE_TIMEOUT_MS", 20000);
  // At least 1 ms, so a setting of 0 cannot turn reconnecting into a loop without delay.
  c.reconnect_backoff_ms = std::max<uint64_t>(1, u64_or("OSTREL_RECONNECT_BACKOFF_MS", 200));
  c.reconnect_backoff_max_ms = u64_or("OSTREL_RECONNECT_BACKOFF_MAX_MS", 10000);
  c.offline_poll_interval_ms = u64_or("OSTREL_OFFLINE_POLL_INTERVAL_MS", 500, 30000);
  c.offline_poll_max_interval_ms = u64_or("OSTREL_OFFLINE_POLL_MAX_INTERVAL_MS", 2000, 30000);
  c.offline_poll_timeout_s = u64_or("OSTREL_OFFLINE_POLL_TIMEOUT_SECONDS", 1800);
  c.submit = policy("OSTREL_SUBMIT_TRANSIENT_MAX_RETRIES", 2, 4, "OSTREL_SUBMIT_TRANSIENT_BACKOFF_MS", 500,
                    "OSTREL_SUBMIT_TRANSIENT_BACKOFF_MAX_MS", 2000, 5000);
  c.lock_contention = policy("OSTREL_LOCK_CONTENTION_MAX_RETRIES", 7, 10, "OSTREL_LOCK_CONTENTION_BACKOFF_MS", 2000,
                             "OSTREL_LOCK_CONTENTION_BACKOFF_MAX_MS", 10000, 15000);
  // The total budget is never smaller than one longest back-off. A setting of 1000 with the
  // default cap of 10000 is raised to 10000.
  c.lock_contention_max_total_wait_ms = std::max(
      u64_or("OSTREL_LOCK_CONTENTION_MAX_TOTAL_WAIT_MS", 300000, 900000), c.lock_contention.backoff_max_ms);
  c.confirm_read = policy("OSTREL_CONFIRM_READ_TRANSIENT_MAX_RETRIES", 3, 5, "OSTREL_CONFIRM_READ_TRANSIENT_BACKOFF_MS",
                          300, "OSTREL_CONFIRM_READ_TRANSIENT_BACKOFF_MAX_MS", 2000, 5000);
  c.preflight = policy("OSTREL_PREFLIGHT_TRANSIENT_MAX_RETRIES", 2, 4, "OSTREL_PREFLIGHT_TRANSIENT_BACKOFF_MS", 500,
                       "OSTREL_PREFLIGHT_TRANSIENT_BACKOFF_MAX_MS", 2000, 5000);
  return c;
}

// The caller keeps k between calls and must reset it to start again from the short delays. The
// delay is computed before k is raised, so the first call uses k as passed in.
uint64_t next_backoff_delay(uint64_t base_ms, uint64_t cap_ms, uint32_t& k) {
  const uint64_t delay = backoff_delay_ms(std::max<uint64_t>(1, base_ms), cap_ms, k);
  // Stops at the maximum; wrapping to 0 would restart the back-off from its shortest delay.
  if (k < UINT32_MAX) ++k;
  return delay;
}

void publish_meeting_state_update(const SessionRegistry& registry, std::string_view session_id, uint64_t generation,
                                  MeetingStatePart part) {
  MeetingStateUpdate u;
  u.session_id = std::string(session_id);
  u.generation = generation;
  u.status = part.status;
  u.state = std::move(part.state);
  // An error that brings no transcripts of its own is published with those the registry holds for
  // this session and generation, so the error update still carries them. Other statuses go out
  // without a state if none was given.
  if (!u.state && part.status == MeetingStreamStatus::Error)
    u.state = session_registry_meeting_transcripts(registry, u.session_id, generation);
  u.error = std::move(part.error);
  u.error_code = std::move(part.error_code);
  u.upload_progress = part.upload_progress;
  u.meeting_job_progress = part.meeting_job_progress;
  u.meeting_job_status = part.meeting_job_status;
  session_registry_apply_stream_update(registry, std::move(u));
}

void invoke_shared_callback(TokenRefreshHolder& holder, std::string_view session_id, std::string_view reason) {
  std::shared_ptr<TokenRefreshCallback> cb;
  {
    // The lock covers only the copy of the pointer. The callback runs unlocked, so it may use the
    // holder itself, and the copy keeps it alive if another thread replaces it meanwhile.
    std::lock_guard lk(holder.mu);
    cb = holder.callback;
  }
  if (cb && *cb) (*cb)(std::string(session_id), std::string(reason));
}

// Separates two failures. A lookup that failed is returned with missing false; a lookup that
// worked but found no token has missing true, which is the only case the refresh loop below
// retries.
std::expected<std::string, MeetingTokenError> resolve_meeting_auth_token(const MeetingContext& ctx) {
  RecorderContextSlot no_context;  // for a context without auth state: nothing pushed
  auto token = backend::resolve_meeting_auth_token(ctx.session_id, ctx.app_user_id, ctx.auth ? *ctx.auth : no_context);
  if (!token) return std::unexpected(MeetingTokenError{false, token.error().display()});
  if (!*token) return std::unexpected(MeetingTokenError{true, backend::kMissingAuthToken});
  return std::move(**token);
}

// Looks the token up, asks for a refresh and waits, until a token appears or the attempts run out.
// With N allowed attempts that makes up to N requests and N + 1 lookups. The parameters are
// references and a view, so what they refer to must outlive the awaited coroutine.
asio::awaitable<std::expected<std::string, std::string>> resolve_auth_token_with_refresh(const MeetingContext& ctx,
                                                                                       TokenRefreshHolder& refresh,
                                                                                       std::string_view label,
                                                                                       AsyncClock& clock) {
  for (uint32_t attempt = 0;; ++attempt) {
    auto token = resolve_meeting_auth_token(ctx);
    if (token) co_return std::move(*token);
    if (!token.error().missing) co_return std::unexpected(token.error().text);
    // Checked after the lookup, so a token that arrives during the last wait is still used.
    if (attempt >= kTokenRefreshAttempts)
      co_return std::unexpected(fmt::format(
          "No Ostrel auth token available after {} bounded token-refresh attempts; renderer has not pushed a token",
          kTokenRefreshAttempts));
    invoke_shared_callback(refresh, ctx.session_id,
                           fmt::format("{}: Ostrel auth token not yet available; requesting token refresh", label));
    // Suspends the coroutine between attempts, leaving its executor free for other work.
    co_await clock.sleep(kTokenRefreshWait);
  }
}

}  // namespace vantro::session_runtime::meeting_grpc

// Bounded retries of idempotent backend reads (upload states and job states
// of the oneshot dictation and meeting routes), and the texts their
// failures are reported with.
//
//   JobRead read{client, req, token};          // a functor: awaitable<expected<T, Status>> operator()()
//   auto r = co_await retry_idempotent_read<Resp>(op, job_id, settings, clock, std::move(read));
//
// Pass named values, never class temporaries (string literals included):
// GCC 12 destroys class temporaries passed to a coroutine twice. For the
// same reason define the functors at namespace scope, not as lambdas inside
// a coroutine.
//
// By default only DeadlineExceeded and Unavailable are retried (a caller
// may name its own transient failures), at most max_retries times after the
// first read, with the exponential back-off of backoff.hpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <grpcpp/support/status.h>

#include "kavlo/base/log.hpp"
#include "vantro/session_runtime/backend/endpoint.hpp"
#include "vantro/session_runtime/backend_recovery/async_clock.hpp"
#include "vantro/session_runtime/backend_recovery/backoff.hpp"

namespace vantro::session_runtime {

inline constexpr const char* kReadRecoveryTarget = "vantro_session_runtime::grpc_read_recovery";

bool is_transient_read_code(grpc::StatusCode code);
// Whether a failed read is worth another try.
using TransientReadTest = bool (*)(const grpc::Status&);
// is_transient_read_code of the status's code.
bool is_transient_read_status(const grpc::Status& s);

struct ReadRecoverySettings {
  uint32_t max_retries = 2;
  std::chrono::milliseconds backoff{250};
  std::chrono::milliseconds backoff_max{1000};
  TransientReadTest transient = is_transient_read_status;
  static ReadRecoverySettings from(const backend::StreamingConnectionConfig& c);
};
// "DeadlineExceeded", "Unavailable", "NotFound", ...
std::string_view grpc_code_name(grpc::StatusCode code);
// The code's description ("Some requested entity was not found", ...).
std::string_view grpc_code_description(grpc::StatusCode code);
// "code: '{description}'" then ", message: {}" when the message is not empty.
std::string grpc_status_text(const grpc::Status& s);
// "{op} failed ({CodeName}): {message}".
std::string read_failure_text(std::string_view op, const grpc::Status& s);

// What the recovery loop does with an Unauthenticated read: Retry makes one
// more read (counters kept), Return ends the loop with that status.
enum class UnauthenticatedAction : uint8_t { Return, Retry };
struct ReturnOnUnauthenticated {
  asio::awaitable<UnauthenticatedAction> operator()() { co_return UnauthenticatedAction::Return; }
};

// A transient failure: retried after `delay`, or (no delay) returned
// because the budget is spent.
struct TransientRead {
  std::string_view op, context;
  const grpc::Status& status;
  uint32_t attempt;  // the retries made, this one included
  uint32_t max_retries;
  std::optional<std::chrono::milliseconds> delay;
};
// The default report: INFO "Transient failure on idempotent gRPC read;
// retrying" for each retry.
struct LogTransientRetry {
  void operator()(const TransientRead& t) const;
};

// `read()` performs one call: awaitable<std::expected<T, grpc::Status>>.
// `on_unauthenticated()` runs for every Unauthenticated status;
// `on_transient(const TransientRead&)` for every transient failure.
template <typename T, typename Read, typename OnUnauthenticated = ReturnOnUnauthenticated,
          typename OnTransient = LogTransientRetry>
asio::awaitable<std::expected<T, grpc::Status>> retry_idempotent_read(std::string op, std::string context,
                                                                      ReadRecoverySettings settings,
                                                                      AsyncClock& clock, Read read,
                                                                      OnUnauthenticated on_unauthenticated = {},
                                                                      OnTransient on_transient = {}) {
  uint32_t retries = 0;
  ExponentialBackoff backoff(settings.backoff, settings.backoff_max);
  for (;;) {
    std::expected<T, grpc::Status> r = co_await read();
    if (r) co_return r;
    const grpc::StatusCode code = r.error().error_code();
    if (code == grpc::StatusCode::UNAUTHENTICATED) {
      if (co_await on_unauthenticated() == UnauthenticatedAction::Retry) continue;
      co_return r;
    }
    if (!settings.transient(r.error())) co_return r;
    if (retries >= settings.max_retries) {
      const TransientRead spent{op, context, r.error(), retries, settings.max_retries, std::nullopt};
      on_transient(spent);
      co_return r;
    }
    ++retries;
    const auto delay = backoff.next();
    const TransientRead retried{op, context, r.error(), retries, settings.max_retries, delay};
    on_transient(retried);
    co_await clock.sleep(delay);
  }
}

}  // namespace vantro::session_runtime

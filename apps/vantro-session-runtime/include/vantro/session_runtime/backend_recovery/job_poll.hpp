// The polling loop of a backend job (oneshot dictation and meeting jobs):
// a time-out check, a sleep that doubles up to the maximum interval, then
// one poll cycle (auth, read with its own recovery, evaluation) that says
// whether to go on, or ends the poll with a value or an error text.
//
//   std::string timed_out = "Oneshot dictation job poll timed out after 1800s";
//   auto r = co_await poll_backend_job<Out>(settings, clock, std::move(timed_out), std::move(cycle));
//   // cycle: a functor, awaitable<JobPollStep<Out>> operator()(); named
//   // arguments only (see read_recovery.hpp on GCC 12).
//
// With the defaults the reads happen about 0.5, 1.5, 3.5, 5.5 s ... after
// the start; a cycle that is under way when the time-out passes is finished
// and evaluated first.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>
#include <fmt/format.h>

#include "vantro/session_runtime/backend/endpoint.hpp"
#include "vantro/session_runtime/backend_recovery/async_clock.hpp"
#include "vantro/session_runtime/backend_recovery/read_recovery.hpp"

namespace vantro::session_runtime {

struct JobPollSettings {
  std::chrono::milliseconds interval{500};
  std::chrono::milliseconds max_interval{2000};
  std::chrono::milliseconds timeout{1800000};
  ReadRecoverySettings reads;
  static JobPollSettings from(const backend::StreamingConnectionConfig& c);
};

template <typename Out>
struct JobPollStep {
  enum class Kind : uint8_t { Continue, Done, Fail } kind = Kind::Continue;
  std::optional<Out> value;
  std::string error;
  static JobPollStep keep_polling() { return {}; }
  static JobPollStep done(Out v) { return {Kind::Done, std::move(v), {}}; }
  static JobPollStep fail(std::string e) { return {Kind::Fail, std::nullopt, std::move(e)}; }
};

// Fails with `timeout_text` on time-out (the caller's words for its time-out).
template <typename Out, typename Cycle>
asio::awaitable<std::expected<Out, std::string>> poll_backend_job(JobPollSettings settings, AsyncClock& clock,
                                                                  std::string timeout_text, Cycle cycle) {
  const auto start = clock.now();
  auto interval = settings.interval;
  for (;;) {
    auto now = clock.now();
    auto elapsed = now > start ? now - start : AsyncClock::TimePoint::duration::zero();
    if (elapsed > settings.timeout) co_return std::unexpected(std::move(timeout_text));
    co_await clock.sleep(interval);
    interval = std::min(interval * 2, settings.max_interval);
    JobPollStep<Out> step = co_await cycle();
    switch (step.kind) {
      case JobPollStep<Out>::Kind::Continue:
        break;
      case JobPollStep<Out>::Kind::Done:
        co_return std::move(*step.value);
      case JobPollStep<Out>::Kind::Fail:
        co_return std::unexpected(std::move(step.error));
    }
  }
}

}  // namespace vantro::session_runtime

/*
 * Checks at intervals whether the backend answers, and publishes reachability, latency and jitter
 * into the session registry. Each round of the loop first tests for idleness, then reads the URL,
 * connects if no channel for that URL is cached, and times a health check. A failed step publishes
 * an unreachable status, clears the latency window and leaves the retry to the next round. The
 * loop has no exit of its own, so it runs until its coroutine is cancelled or an exception leaves
 * it.
 */
#include "vantro/session_runtime/backend/network_monitor.hpp"

#include <limits>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "kavlo/base/log.hpp"
#include "vantro/session_runtime/backend/channel.hpp"
#include "vantro/session_runtime/backend/client.hpp"
#include "vantro/session_runtime/backend/endpoint.hpp"
#include "vantro/session_runtime/backend/shared_client.hpp"
#include "vantro/session_runtime/server/server.hpp"

namespace vantro::session_runtime::backend {

namespace {
constexpr const char* kTarget = "vantro_session_runtime::network_monitor";

// Prefers the platform's clock when one is supplied; otherwise uses steady_clock, whose values are
// not wall-clock times.
uint64_t clock_now(const SessionRegistry& state) {
  if (state.platform && state.platform->host_clock_nanos) return state.platform->host_clock_nanos();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// Idle needs all three: no sessions, no operation in flight, and no activity for at least
// idle_timeout.
bool backend_idle(const SessionRegistry& state, std::chrono::milliseconds idle_timeout) {
  const std::size_t sessions = state.session_states->with([](auto& m) { return m.size(); });
  if (sessions != 0) return false;
  if (ostrel_operations_in_flight().load() != 0) return false;
  const auto last = state.last_activity->copy();
  const auto now = std::chrono::steady_clock::now();
  if (now <= last) return false;  // a clock that went backwards: no time passed
  return now - last >= idle_timeout;
}

OstrelNetworkStatus unreachable(std::string error, uint64_t checked_at) {
  return OstrelNetworkStatus{false, std::nullopt, std::nullopt, std::move(error), checked_at};
}
}  // namespace

std::atomic<uint64_t>& ostrel_operations_in_flight() {
  static std::atomic<uint64_t> n{0};
  return n;
}

void set_ostrel_network_status(const SessionRegistry& state, std::optional<OstrelNetworkStatus> status) {
  // The status is stored before the tick, so that whatever the tick prompts can read the new
  // value.
  state.network_status->set(std::move(status));
  session_registry_tick(state);
}

void LatencyWindow::push(uint64_t ms) {
  samples_.push_back(ms);
  while (samples_.size() > kSize) samples_.pop_front();
}

// Mean absolute difference between neighbouring samples, in whole milliseconds: 40, 50, 45 gives
// (10 + 5) / 2 = 7. Fewer than two samples give no value, which also avoids dividing by zero.
std::optional<uint64_t> LatencyWindow::jitter() const {
  if (samples_.size() < 2) return std::nullopt;
  uint64_t sum = 0;
  for (std::size_t i = 1; i < samples_.size(); ++i) {
    const uint64_t a = samples_[i - 1], b = samples_[i];
    const uint64_t d = a > b ? a - b : b - a;
    // The sum stops at the maximum instead of wrapping around.
    sum = d > std::numeric_limits<uint64_t>::max() - sum ? std::numeric_limits<uint64_t>::max() : sum + d;
  }
  return sum / (samples_.size() - 1);
}

// Both parameters are taken by value so that the coroutine frame owns them for as long as the loop
// runs.
asio::awaitable<void> run_network_monitor(SessionRegistry state, NetworkMonitorSettings settings) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::optional<std::pair<std::string, ChannelPtr>> cached;
  LatencyWindow window;
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    if (std::chrono::steady_clock::now() < next) {
      timer.expires_at(next);
      co_await timer.async_wait(asio::use_awaitable);
    }
    // Advanced before any work, so that the continue paths below still wait for the next slot.
    // Slots are fixed: with a 5 s interval, a round lasting 12 s is followed by two rounds without
    // a wait.
    next += settings.check_interval;

    if (backend_idle(state, settings.idle_timeout)) {
      clear_global_client();
      cached.reset();
      // No status at all is published while idle, which differs from unreachable: the backend was
      // not asked.
      set_ostrel_network_status(state, std::nullopt);
      window.clear();
      continue;
    }

    auto url = ostrel_grpc_url_from_env();
    if (!url) {
      KLOG_WARN(kTarget, "Failed to get Ostrel gRPC URL", {{"error", url.error().display()}});
      cached.reset();
      set_ostrel_network_status(state, unreachable(url.error().display(), clock_now(state)));
      window.clear();
      continue;
    }

    // The channel is reused only while the configured URL stays the same; a change takes effect in
    // the next round.
    if (!cached || cached->first != *url) {
      cached.reset();
      auto ch = co_await connect_ostrel_channel(*url, settings.connect_timeout, settings.keepalive, settings.keepalive,
                                                TlsRootMode::Auto);
      if (!ch) {
        KLOG_WARN(kTarget, "Failed to connect to ostrel", {{"error", ch.error().display()}, {"grpc_url", *url}});
        set_ostrel_network_status(state, unreachable(ch.error().display(), clock_now(state)));
        window.clear();
        continue;
      }
      cached.emplace(*url, std::move(*ch));
    }

    const uint64_t checked_at = clock_now(state);
    const auto start = std::chrono::steady_clock::now();
    auto r = co_await health_check(cached->second, "", start + settings.health_deadline);
    if (!r) {
      std::string error = r.error().error_message();
      KLOG_WARN(kTarget, "Ostrel health check failed", {{"error", error}, {"grpc_url", *url}});
      // Dropping the channel makes the next round connect afresh.
      cached.reset();
      set_ostrel_network_status(state, unreachable(std::move(error), checked_at));
      window.clear();
      continue;
    }
    // Only the health check is timed; the time spent connecting is not part of the latency.
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const uint64_t latency = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    window.push(latency);
    set_ostrel_network_status(state, OstrelNetworkStatus{true, latency, window.jitter(), std::nullopt, checked_at});
  }
}

void install_network_monitor() {
  set_network_monitor_task([](SessionRegistry state) { return run_network_monitor(std::move(state)); });
}

}  // namespace vantro::session_runtime::backend

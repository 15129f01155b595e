// The backend reachability monitor: every 5 s a standard gRPC health check
// over a channel of its own; the result (reachable, latency, jitter or the
// error) lands in the runtime state's `ostrel_network` and so in every
// `state` event. When the backend has been idle for a minute the shared
// client is dropped and the status cleared.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

#include <asio/awaitable.hpp>

#include "vantro/session_runtime/state/runtime_state.hpp"

namespace vantro::session_runtime::backend {

// Backend calls and streams running now (every caller counts itself while it
// runs); the idle rule needs it to be 0.
std::atomic<uint64_t>& ostrel_operations_in_flight();

// Counts one operation for its lifetime.
class InFlightGuard {
 public:
  InFlightGuard() { ostrel_operations_in_flight().fetch_add(1); }
  ~InFlightGuard() { ostrel_operations_in_flight().fetch_sub(1); }
  InFlightGuard(const InFlightGuard&) = delete;
  InFlightGuard& operator=(const InFlightGuard&) = delete;
};

// Stores the status (or none) and publishes the state at once.
void set_ostrel_network_status(const SessionRegistry& state, std::optional<OstrelNetworkStatus> status);

struct NetworkMonitorSettings {
  std::chrono::milliseconds check_interval{5000};
  std::chrono::milliseconds idle_timeout{60000};
  std::chrono::milliseconds connect_timeout{3000};
  std::chrono::milliseconds keepalive{20000};
  // Bounds one check (readiness and the call): a silent peer must not hold
  // the monitor.
  std::chrono::milliseconds health_deadline{5000};
};

// The last six latencies and the jitter over them.
class LatencyWindow {
 public:
  static constexpr std::size_t kSize = 6;
  void push(uint64_t ms);
  void clear() { samples_.clear(); }
  // Mean absolute difference of successive samples (rounded down); none
  // with fewer than two samples.
  std::optional<uint64_t> jitter() const;
  std::size_t size() const { return samples_.size(); }

 private:
  std::deque<uint64_t> samples_;
};

// The task body; runs until cancelled.
asio::awaitable<void> run_network_monitor(SessionRegistry state, NetworkMonitorSettings settings = {});

// Makes rpc_server_run start this monitor when the network-monitor flag is
// set (idempotent).
void install_network_monitor();

}  // namespace vantro::session_runtime::backend

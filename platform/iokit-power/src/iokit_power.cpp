#include "kavlo/platform/iokit_power.hpp"

#include <chrono>

namespace kavlo::platform::iokit_power {

struct NotificationPort {};
struct RunLoopSource {};

namespace {
std::mutex g_mu;
std::shared_ptr<PowerService>& slot() {
  // Never destroyed: detached threads may still use it while the process exits.
  static auto* s = new std::shared_ptr<PowerService>(std::make_shared<InMemoryPowerService>());
  return *s;
}
NotificationPort g_port;
RunLoopSource g_source;
constexpr io_connect_t kConnection = 0x1234;
}  // namespace

std::shared_ptr<PowerService> shared_power_service() {
  std::lock_guard lk(g_mu);
  return slot();
}
PowerService& power_service() { return *shared_power_service(); }
void set_power_service(std::shared_ptr<PowerService> s) {
  std::lock_guard lk(g_mu);
  slot() = s ? std::move(s) : std::make_shared<InMemoryPowerService>();
}

io_connect_t InMemoryPowerService::register_for_system_power(void* refcon, IOServiceInterestCallback callback,
                                                             NotificationPort** port) {
  std::lock_guard lk(mu_);
  ++registrations_;
  refcon_ = refcon;
  callback_ = callback;
  if (port) *port = null_port_ ? nullptr : &g_port;
  return null_connection_ ? 0 : kConnection;
}

RunLoopSource* InMemoryPowerService::notification_port_run_loop_source(NotificationPort* port) {
  std::lock_guard lk(mu_);
  return (port == nullptr || null_source_) ? nullptr : &g_source;
}

void InMemoryPowerService::run_loop_add_source(RunLoopSource*) {}

void InMemoryPowerService::run_loop_run() {
  std::unique_lock lk(mu_);
  running_ = true;
  cv_.notify_all();
  while (true) {
    cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
    if (stop_) break;
    auto [type, arg] = queue_.front();
    queue_.pop_front();
    busy_ = true;
    auto cb = callback_;
    auto refcon = refcon_;
    lk.unlock();
    if (cb) cb(refcon, 0, type, reinterpret_cast<void*>(arg));
    lk.lock();
    busy_ = false;
    cv_.notify_all();
  }
  running_ = false;
}

int32_t InMemoryPowerService::allow_power_change(io_connect_t connection, intptr_t notification_id) {
  std::lock_guard lk(mu_);
  acks_.emplace_back(connection, notification_id);
  return 0;
}

void InMemoryPowerService::set_null_connection(bool v) { std::lock_guard lk(mu_); null_connection_ = v; }
void InMemoryPowerService::set_null_port(bool v) { std::lock_guard lk(mu_); null_port_ = v; }
void InMemoryPowerService::set_null_source(bool v) { std::lock_guard lk(mu_); null_source_ = v; }

void InMemoryPowerService::post(natural_t message_type, intptr_t argument) {
  std::lock_guard lk(mu_);
  queue_.emplace_back(message_type, argument);
  cv_.notify_all();
}

bool InMemoryPowerService::wait_idle(int timeout_ms) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return queue_.empty() && !busy_; });
}

bool InMemoryPowerService::wait_running(int timeout_ms) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return running_; });
}

int InMemoryPowerService::registrations() const { std::lock_guard lk(mu_); return registrations_; }
std::vector<std::pair<io_connect_t, intptr_t>> InMemoryPowerService::acknowledgements() const {
  std::lock_guard lk(mu_);
  return acks_;
}
void InMemoryPowerService::stop() {
  std::lock_guard lk(mu_);
  stop_ = true;
  cv_.notify_all();
}

}  // namespace kavlo::platform::iokit_power

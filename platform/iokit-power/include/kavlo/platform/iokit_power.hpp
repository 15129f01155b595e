// Stand-in for IOKit's system power notifications: IORegisterForSystemPower,
// the notification port's run-loop source, running the run loop, and
// IOAllowPowerChange.
//
// The in-memory service delivers messages that tests post() on the thread
// that runs its run loop, as IOKit does, and records acknowledgements.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace kavlo::platform::iokit_power {

using io_connect_t = uint32_t;
using io_service_t = uint32_t;
using natural_t = uint32_t;

constexpr natural_t kIOMessageCanSystemSleep = 0xe0000270;
constexpr natural_t kIOMessageSystemWillSleep = 0xe0000280;
constexpr natural_t kIOMessageSystemWillNotSleep = 0xe0000290;
constexpr natural_t kIOMessageSystemHasPoweredOn = 0xe0000300;
constexpr natural_t kIOMessageSystemWillPowerOn = 0xe0000320;
constexpr natural_t kIOPMMessageClamshellStateChange = 0xe0034100;

using IOServiceInterestCallback = void (*)(void* refcon, io_service_t service, natural_t message_type,
                                           void* message_argument);

struct NotificationPort;
struct RunLoopSource;

class PowerService {
 public:
  virtual ~PowerService() = default;
  // Returns the root power connection (0 on failure) and fills `port`.
  virtual io_connect_t register_for_system_power(void* refcon, IOServiceInterestCallback callback,
                                                 NotificationPort** port) = 0;
  virtual RunLoopSource* notification_port_run_loop_source(NotificationPort* port) = 0;
  // Adds the source to the calling thread's run loop (default mode).
  virtual void run_loop_add_source(RunLoopSource* source) = 0;
  // Runs the calling thread's run loop; does not return while a source is installed.
  virtual void run_loop_run() = 0;
  virtual int32_t allow_power_change(io_connect_t connection, intptr_t notification_id) = 0;
};

// Process-wide service: an InMemoryPowerService (which never posts by itself) until replaced.
PowerService& power_service();
std::shared_ptr<PowerService> shared_power_service();
void set_power_service(std::shared_ptr<PowerService> s);

class InMemoryPowerService : public PowerService {
 public:
  io_connect_t register_for_system_power(void* refcon, IOServiceInterestCallback callback,
                                         NotificationPort** port) override;
  RunLoopSource* notification_port_run_loop_source(NotificationPort* port) override;
  void run_loop_add_source(RunLoopSource* source) override;
  void run_loop_run() override;
  int32_t allow_power_change(io_connect_t connection, intptr_t notification_id) override;

  // Failure scripting for registration.
  void set_null_connection(bool v);
  void set_null_port(bool v);
  void set_null_source(bool v);

  // Queues a message for the run-loop thread.
  void post(natural_t message_type, intptr_t argument);
  // Waits (up to `timeout_ms`) until every posted message has been handled.
  bool wait_idle(int timeout_ms);
  // Waits (up to `timeout_ms`) until the run loop is running.
  bool wait_running(int timeout_ms);
  int registrations() const;
  std::vector<std::pair<io_connect_t, intptr_t>> acknowledgements() const;
  // Stops the run loop (for tests that own the thread).
  void stop();

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool null_connection_ = false, null_port_ = false, null_source_ = false;
  void* refcon_ = nullptr;
  IOServiceInterestCallback callback_ = nullptr;
  int registrations_ = 0;
  bool running_ = false, stop_ = false, busy_ = false;
  std::deque<std::pair<natural_t, intptr_t>> queue_;
  std::vector<std::pair<io_connect_t, intptr_t>> acks_;
};

}  // namespace kavlo::platform::iokit_power

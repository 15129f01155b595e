// Calls into a Node-API thread-safe function from other threads that stay
// safe after its environment is torn down. Node frees the function then,
// whatever threads still hold it; its finaliser closes the gate first, and
// a call or release made through the gate afterwards does nothing.
//
//   auto gate = std::make_shared<TsfnGate>();   // finaliser: gate->close()
//   gate->use([&] { return napi_call_threadsafe_function(f, data, napi_tsfn_blocking); });
#pragma once

#include <mutex>

#include <node_api.h>

namespace kavlo::desktop {

class TsfnGate {
 public:
  // From the function's finaliser, on the JS thread.
  void close() {
    std::lock_guard lk(mu_);
    open_ = false;
  }
  // Runs `f` (a call or release of the function, which never waits long)
  // while the function exists; napi_closing when it is gone.
  template <typename F>
  napi_status use(F&& f) {
    std::lock_guard lk(mu_);
    if (!open_) return napi_closing;
    return f();
  }

 private:
  std::mutex mu_;
  bool open_ = true;
};

}  // namespace kavlo::desktop

// Whether the caller of a long computation still wants its result.
//
// A caller that may lose interest while it waits opens a scope on its own
// thread; a computation that can give up between its steps asks
// stop_requested() on the same thread and fails early when it answers true.
//
//   kavlo::StopRequestScope scope([&] { return finish_is_queued(); });
//   auto text = recognise(audio);   // may come back failed once it answers true
//
// Scopes nest; stop_requested() is true when any open scope asks to stop.
#pragma once

#include <functional>

namespace kavlo {

class StopRequestScope {
 public:
  explicit StopRequestScope(std::function<bool()> requested);
  ~StopRequestScope();
  StopRequestScope(const StopRequestScope&) = delete;
  StopRequestScope& operator=(const StopRequestScope&) = delete;

 private:
  friend bool stop_requested();
  friend bool stop_request_open();
  std::function<bool()> requested_;
  StopRequestScope* outer_;
};

// Whether a scope open on the calling thread asks to stop now.
bool stop_requested();
// Whether any scope is open on the calling thread.
bool stop_request_open();

}  // namespace kavlo

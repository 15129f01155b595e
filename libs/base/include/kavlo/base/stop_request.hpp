// Whether the caller of a long computation still wants its result.
//
// A caller that may lose interest while it waits opens a scope on its own
// thread; a computation that can give up between its steps asks
// stop_requested() on the same thread (or, from its compute threads, the
// function current_stop_request() gave it) and fails early when it answers
// true.
//
//   kavlo::StopRequestScope scope([&] { return finish_is_queued(); });
//   auto text = recognise(audio);   // may come back failed once it answers true
//
// Scopes nest; the request is true when any open scope asks to stop.
#pragma once

#include <functional>

namespace kavlo {

class StopRequestScope {
 public:
  explicit StopRequestScope(std::function<bool()> requested);
  ~StopRequestScope();
  StopRequestScope(const StopRequestScope&) = delete;
  StopRequestScope& operator=(const StopRequestScope&) = delete;

  // Whether this scope or one it is nested in asks to stop.
  bool asks_to_stop() const;

 private:
  std::function<bool()> requested_;
  const StopRequestScope* outer_;
};

// Whether a scope open on the calling thread asks to stop now.
bool stop_requested();
// Whether any scope is open on the calling thread.
bool stop_request_open();
// The request of the scopes open on the calling thread, to be asked from any
// thread while they stay open (their questions must allow that); empty when
// none is open.
std::function<bool()> current_stop_request();

}  // namespace kavlo

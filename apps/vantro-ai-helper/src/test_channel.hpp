// Test-only control channel, compiled only into test builds. A test that
// starts the helper passes one end of a socket as the file descriptor named
// by VANTRO_HELPER_TEST_FD and scripts the session through it: key events,
// tap resets, modifier and key state, secure input, trust, the frontmost
// application, the accessibility tree, the pasteboard and the clock. It
// never touches the command protocol on standard input and output.
//
// Requests and replies are JSON lines: {"id":N,"op":"...",...} gets
// {"id":N,"ok":true|false,"stdoutLines":M,...}. Before the "start" op the
// requests configure the session that start-up sees; afterwards each one
// runs on the main queue in order, and M is the number of standard-output
// lines queued by then, so a test can wait for them.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include <kavlo/platform/helper_input.hpp>

#include "helper.hpp"
#include "protocol.hpp"

namespace vantro::ai_helper {

class TestChannel {
 public:
  TestChannel(int fd, kavlo::platform::ScriptedHelperPlatform& platform);

  // Applies requests until "start" (or the end of the channel).
  void configure(HelperOptions& options);
  // Serves the later requests on a thread of its own.
  void serve(Helper& helper);

 private:
  std::optional<std::string> read_line();
  // The reply's fields for one request; nothing when the reply is sent later.
  Json apply(const Json& request, Helper* helper);
  void send(Json reply, Helper* helper);

  int fd_;
  kavlo::platform::ScriptedHelperPlatform& platform_;
  std::string buffer_;
  std::mutex write_mu_;
};

}  // namespace vantro::ai_helper

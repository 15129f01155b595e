#include "vantro/session_runtime/worker_utils/command_channel.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "vantro/session_runtime/test_support/log_capture.hpp"

using namespace vantro::session_runtime;
using namespace std::chrono_literals;
using test_support::LogCapture;

TEST(CommandChannel, SendingToAnEndedSessionFailsAtOnce) {
  LogCapture logs;
  auto [tx, rx] = make_command_channel();
  { auto gone = std::move(rx); }
  auto [reply_tx, reply_rx] = make_reply_channel();
  auto r = send_session_command(tx, "s1", SessionCommand{command::Pause{}, reply_tx});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), SessionErrorCode::Internal);
  EXPECT_TRUE(r.error().retryable());
  EXPECT_EQ(r.error().message(), "session command channel closed: sending on a disconnected channel");
  EXPECT_TRUE(logs.contains("Failed to send command to session s1: sending on a disconnected channel"));
}

TEST(CommandChannel, ImmediateReplyIsAckedWithZeroLatency) {
  LogCapture logs;
  auto [cmd_tx, cmd_rx] = make_command_channel();
  auto [reply_tx, reply_rx] = make_reply_channel();
  ASSERT_TRUE(send_session_command(cmd_tx, "s1", SessionCommand{command::Resume{}, std::move(reply_tx)}));
  reply_to_session_command(std::move(cmd_rx.try_recv().value()), SessionCallResult{"s1", 3});
  auto r = send_session_command_and_wait(std::move(reply_rx), "s1", op::kSessionCommand);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (SessionCallResult{"s1", 3}));
  EXPECT_EQ(logs.field("session command acked", "op"), "session command");
  EXPECT_EQ(logs.field("session command acked", "ack_latency_ms"), "0");
  EXPECT_EQ(logs.field("session command acked", "session_id"), "s1");
}

TEST(CommandChannel, WaitOutcomes) {
  struct Case {
    const char* what;
    std::function<void(CommandReceiver&)> session;
    std::string_view label;
    std::string message;
  };
  const Case cases[] = {
      {"no reply in time", [](CommandReceiver&) {}, op::kSessionCommand, "session command timed out after 100ms"},
      {"command dropped", [](CommandReceiver& rx) { (void)rx.try_recv(); }, op::kStopSession,
       "stop_session session worker exited before replying"},
      {"session refuses",
       [](CommandReceiver& rx) {
         reply_to_session_command(std::move(rx.try_recv().value()),
                                  std::unexpected(session_error_new("s1", SessionErrorCode::PermissionDenied, "no")));
       },
       op::kSessionCommand, "no"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture logs;
    auto [cmd_tx, cmd_rx] = make_command_channel();
    auto [reply_tx, reply_rx] = make_reply_channel();
    ASSERT_TRUE(send_session_command(cmd_tx, "s1", SessionCommand{command::Pause{}, std::move(reply_tx)}));
    c.session(cmd_rx);
    auto r = send_session_command_and_wait(std::move(reply_rx), "s1", c.label, 100ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(logs.field("session command failed", "error"), c.message);
    EXPECT_EQ(logs.field("session command failed", "op"), std::string(c.label));
  }
}

TEST(CommandChannel, ALateReplyIsDroppedQuietly) {
  auto [cmd_tx, cmd_rx] = make_command_channel();
  auto [reply_tx, reply_rx] = make_reply_channel();
  ASSERT_TRUE(send_session_command(cmd_tx, "s1", SessionCommand{command::Pause{}, std::move(reply_tx)}));
  auto r = send_session_command_and_wait(std::move(reply_rx), "s1", op::kSessionCommand, 10ms);
  EXPECT_FALSE(r);
  reply_to_session_command(std::move(cmd_rx.try_recv().value()), SessionCallResult{"s1", 1});
}

TEST(CommandChannel, CommandsLogTheirPayloadButNotTheReplyChannel) {
  auto [reply_tx, reply_rx] = make_reply_channel();
  EXPECT_EQ(debug_text(SessionCommand{command::Stop{StopReason::ManualStop, std::nullopt}, reply_tx}),
            "Stop { reason: ManualStop, wait_for: None }");
  EXPECT_EQ(debug_text(SessionCommand{command::Pause{}, reply_tx}), "Pause");
  MeetingConfigUpdate u{"s1", std::vector<PeopleCandidate>{{"Ann", "u1"}}, std::nullopt};
  EXPECT_EQ(debug_text(SessionCommand{command::MeetingConfigUpdate{u}, reply_tx}),
            "MeetingConfigUpdate { update: MeetingConfigUpdate { session_id: \"s1\", people: "
            "Some([PeopleCandidate { name: \"Ann\", uuid: \"u1\" }]), speaker_cues: None } }");
}

TEST(CommandChannel, DurationsAreWrittenShort) {
  EXPECT_EQ(format_duration(15s), "15s");
  EXPECT_EQ(format_duration(250ms), "250ms");
  EXPECT_EQ(format_duration(1500ms), "1.5s");
}

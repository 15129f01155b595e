// How the server talks to a running session: one command at a time with a
// fresh capacity-1 reply channel, and a bounded wait for the one reply.
//
// Handler order: make the reply channel; under the sessions lock look the
// entry up and send_session_command; release the lock; then
// send_session_command_and_wait. Never wait while holding a lock.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "vantro/session_runtime/types/commands.hpp"
#include "vantro/session_runtime/types/session_error.hpp"

namespace vantro::session_runtime {

// Labels of what is awaited, used in messages and logs.
namespace op {
inline constexpr std::string_view kSessionCommand = "session command";
inline constexpr std::string_view kStopSession = "stop_session";
inline constexpr std::string_view kStartSession = "start_session";
inline constexpr std::string_view kReplaySession = "replay_session";
}  // namespace op

inline constexpr std::chrono::milliseconds kAckTimeout{15000};

// The command channel of one session (unbounded: a send never waits).
std::pair<CommandSender, CommandReceiver> make_command_channel();
// A reply channel (capacity 1).
std::pair<ReplySender, ReplyReceiver> make_reply_channel();

// Puts `command` on the session's channel; fails with internal "session
// command channel closed: {}" when the session has dropped its receiver.
std::expected<void, SessionError> send_session_command(CommandSender& commands, std::string_view session_id,
                                                       SessionCommand command);

// Waits up to `timeout` for the one reply and logs the outcome.
SessionReply send_session_command_and_wait(ReplyReceiver reply, std::string_view session_id,
                                           std::string_view label,
                                           std::chrono::milliseconds timeout = kAckTimeout);

// Session side: answers `command` (a waiter that has given up loses it).
void reply_to_session_command(SessionCommand command, SessionReply reply);

// A duration as the messages write it: "15s", "250ms", "1.5s".
std::string format_duration(std::chrono::nanoseconds d);

}  // namespace vantro::session_runtime

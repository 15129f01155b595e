#include "vantro/session_runtime/worker_utils/command_channel.hpp"

#include <limits>

#include <fmt/format.h>

#include "kavlo/base/log.hpp"

namespace vantro::session_runtime {

namespace {
constexpr const char* kTarget = "vantro_session_runtime::worker_utils";
constexpr const char* kDisconnected = "sending on a disconnected channel";
}  // namespace

std::pair<CommandSender, CommandReceiver> make_command_channel() {
  return kavlo::make_channel<SessionCommand>(std::numeric_limits<std::size_t>::max());
}

std::pair<ReplySender, ReplyReceiver> make_reply_channel() { return kavlo::make_channel<SessionReply>(1); }

std::expected<void, SessionError> send_session_command(CommandSender& commands, std::string_view session_id,
                                                       SessionCommand command) {
  if (commands.try_send(std::move(command))) return {};
  // The returned command (and its reply sender) is dropped with the failed send.
  KLOG_ERROR(kTarget, fmt::format("Failed to send command to session {}: {}", session_id, kDisconnected));
  return std::unexpected(session_error_new(session_id, SessionErrorCode::Internal,
                                           fmt::format("session command channel closed: {}", kDisconnected)));
}

std::string format_duration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  auto ns = d.count();
  if (ns % 1'000'000'000 == 0) return fmt::format("{}s", ns / 1'000'000'000);
  if (ns >= 1'000'000'000) return fmt::format("{}s", static_cast<double>(ns) / 1e9);
  if (ns % 1'000'000 == 0) return fmt::format("{}ms", ns / 1'000'000);
  if (ns >= 1'000'000) return fmt::format("{}ms", static_cast<double>(ns) / 1e6);
  if (ns % 1'000 == 0) return fmt::format("{}µs", ns / 1'000);
  return fmt::format("{}ns", ns);
}

SessionReply send_session_command_and_wait(ReplyReceiver reply, std::string_view session_id,
                                           std::string_view label, std::chrono::milliseconds timeout) {
  using clock = std::chrono::steady_clock;
  auto start = clock::now();
  std::expected<SessionReply, kavlo::RecvError> got =
      timeout >= std::chrono::duration_cast<std::chrono::milliseconds>(clock::time_point::max() - start)
          ? reply.recv()
          : reply.recv_deadline(start + timeout);
  SessionReply result = [&]() -> SessionReply {
    if (got) return std::move(*got);
    if (got.error() == kavlo::RecvError::Disconnected)
      return std::unexpected(session_error_new(session_id, SessionErrorCode::Internal,
                                               fmt::format("{} session worker exited before replying", label)));
    return std::unexpected(session_error_new(session_id, SessionErrorCode::Internal,
                                             fmt::format("{} timed out after {}", label, format_duration(timeout))));
  }();
  auto elapsed = clock::now() - start;
  uint64_t ack_latency_ms =
      elapsed.count() < 0 ? 0 : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  if (result) {
    KLOG_INFO(kTarget, "session command acked",
              {{"session_id", session_id}, {"op", label}, {"ack_latency_ms", ack_latency_ms}});
  } else {
    KLOG_WARN(kTarget, "session command failed",
              {{"session_id", session_id},
               {"op", label},
               {"ack_latency_ms", ack_latency_ms},
               {"error", result.error().message()}});
  }
  return result;
}

void reply_to_session_command(SessionCommand command, SessionReply reply) {
  (void)command.reply.try_send(std::move(reply));
}

}  // namespace vantro::session_runtime

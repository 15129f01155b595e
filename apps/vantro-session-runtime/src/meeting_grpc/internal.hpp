// What the streaming worker's task waits on: one queue that the command
// bridge, the running call's response reader and its timers all feed, so the
// task never has to wait on several things at once.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <variant>

#include <grpcpp/support/status.h>

#include "vantro/session_runtime/async_runtime/async_channel.hpp"
#include "vantro/session_runtime/meeting_grpc/meeting_grpc.hpp"

namespace vantro::session_runtime::meeting_grpc::detail {

struct CommandEvent {
  std::optional<MeetingCommand> command;  // none: the recorder closed its channel
};
struct ResponseEvent {
  uint64_t call = 0;
  std::expected<std::optional<v1::MeetingResponse>, grpc::Status> response;
};
struct TickEvent {
  enum class Kind { Ping, Deadline } kind = Kind::Ping;
  uint64_t call = 0;
};
using WorkerEvent = std::variant<CommandEvent, ResponseEvent, TickEvent>;

struct WorkerEvents {
  AsyncSender<WorkerEvent> tx;
  AsyncReceiver<WorkerEvent> rx;
  uint64_t next_call = 0;
  bool commands_closed = false;  // the bridge reported the end
};

// Moves every command of the session's channel into the worker's queue, then
// reports the end. The body of a detached plain thread.
void run_event_bridge(kavlo::Receiver<MeetingCommand> commands, AsyncSender<WorkerEvent> events);

struct StreamSettings {
  std::chrono::seconds end_of_transcript_timeout;
  std::chrono::milliseconds ping_interval;
  std::shared_ptr<std::atomic<bool>> stop;
};

asio::awaitable<MeetingStreamOutcome> stream_meeting(backend::OstrelServiceClient client, const MeetingContext& ctx,
                                                     MeetingStreamState& state, WorkerEvents& events,
                                                     StreamSettings settings, MeetingStreamMode mode,
                                                     const SessionRegistry& registry);

// The request metadata of a backend call. (Built outside the coroutines:
// GCC 12 cannot keep a braced list with string literals across a co_await.)
inline backend::RequestMetadata token_metadata(const std::string& token) { return {{"token", token}}; }

// A gRPC status as the texts show it.
std::string status_text(const grpc::Status& s);

}  // namespace vantro::session_runtime::meeting_grpc::detail

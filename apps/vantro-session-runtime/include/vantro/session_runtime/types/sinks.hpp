// The two interfaces through which code emits RuntimeEvents, and their
// implementations over the events channel.
//
// Every send waits while the channel holds its 10000 undelivered events
// (until JS drains one) and drops the event silently when the receiver is
// gone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <mutex>
#include <string>

#include "kavlo/base/channel.hpp"
#include "vantro/session_runtime/types/state.hpp"

namespace vantro::session_runtime {

using EventSender = kavlo::Sender<RuntimeEvent>;
using EventReceiver = kavlo::Receiver<RuntimeEvent>;

// Emission for code outside the sessions (power monitor, warm-up, the tick).
class RuntimeSink {
 public:
  virtual ~RuntimeSink() = default;
  virtual void emit_event(RuntimeEvent event) = 0;
  virtual void emit_power_event() = 0;
  virtual void emit_grpc_auth_token_refresh_requested(std::string session_id,
                                                      std::optional<std::string> reason) = 0;
  virtual void emit_meeting_capture_stopped(std::string session_id, uint64_t generation,
                                            StopReason reason) = 0;
  virtual void emit_meeting_checkpoint_ready(std::string session_id, uint64_t generation,
                                             StopReason reason) = 0;
  virtual void emit_session_audio_output_ready(std::string session_id, uint64_t generation,
                                               SessionKind session_kind, std::filesystem::path path) = 0;
};

// Accepts every call and does nothing.
class NullRuntimeSink final : public RuntimeSink {
 public:
  void emit_event(RuntimeEvent) override {}
  void emit_power_event() override {}
  void emit_grpc_auth_token_refresh_requested(std::string, std::optional<std::string>) override {}
  void emit_meeting_capture_stopped(std::string, uint64_t, StopReason) override {}
  void emit_meeting_checkpoint_ready(std::string, uint64_t, StopReason) override {}
  void emit_session_audio_output_ready(std::string, uint64_t, SessionKind, std::filesystem::path) override {}
};

// Once closed (when its server has ended) it drops every event, so that
// holders that outlive the server (the process-wide power monitor, the
// network monitor task) do not keep the events channel open.
class ChannelRuntimeSink final : public RuntimeSink {
 public:
  explicit ChannelRuntimeSink(EventSender events) : events_(std::move(events)) {}
  void close();
  void emit_event(RuntimeEvent event) override;
  void emit_power_event() override;
  void emit_grpc_auth_token_refresh_requested(std::string session_id,
                                              std::optional<std::string> reason) override;
  void emit_meeting_capture_stopped(std::string session_id, uint64_t generation, StopReason reason) override;
  void emit_meeting_checkpoint_ready(std::string session_id, uint64_t generation, StopReason reason) override;
  void emit_session_audio_output_ready(std::string session_id, uint64_t generation, SessionKind session_kind,
                                       std::filesystem::path path) override;

 private:
  void send(RuntimeEvent ev);
  std::mutex mu_;
  EventSender events_;
};

// Per-session emission, registered under the session id while the session runs.
class SessionEventSink {
 public:
  virtual ~SessionEventSink() = default;
  virtual void emit_workflow_snapshot(SessionWorkflowSnapshot snapshot) = 0;
  virtual void emit_sync_chunk(SyncChunk chunk) = 0;
  virtual void emit_mic_chunk(MicChunk chunk) = 0;
  virtual void emit_meeting_analysis(RuntimeInfo info) = 0;
  // Takes a pair of texts and discards it; nothing is sent.
  virtual void emit_text_pair(std::string first, std::string second) = 0;
};

class ChannelSessionEventSink final : public SessionEventSink {
 public:
  explicit ChannelSessionEventSink(EventSender events) : events_(std::move(events)) {}
  void emit_workflow_snapshot(SessionWorkflowSnapshot snapshot) override;
  void emit_sync_chunk(SyncChunk chunk) override;
  void emit_mic_chunk(MicChunk chunk) override;
  void emit_meeting_analysis(RuntimeInfo info) override;
  void emit_text_pair(std::string, std::string) override {}

 private:
  EventSender events_;
};

}  // namespace vantro::session_runtime

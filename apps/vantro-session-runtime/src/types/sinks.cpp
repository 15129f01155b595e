#include "vantro/session_runtime/types/sinks.hpp"

namespace vantro::session_runtime {

namespace {
// Blocking send; a closed channel drops the event.
void send_event(EventSender& tx, RuntimeEvent ev) { (void)tx.send(std::move(ev)); }
}  // namespace

void ChannelRuntimeSink::close() {
  EventSender dropped;
  std::lock_guard lk(mu_);
  dropped = std::move(events_);
  events_ = EventSender();
}

// The send happens on a copy, outside the lock: it may wait for room.
void ChannelRuntimeSink::send(RuntimeEvent ev) {
  EventSender tx;
  {
    std::lock_guard lk(mu_);
    tx = events_;
  }
  send_event(tx, std::move(ev));
}

void ChannelRuntimeSink::emit_event(RuntimeEvent event) { send(std::move(event)); }
void ChannelRuntimeSink::emit_power_event() { send(PowerEvent{PowerEventKind::LidClosed}); }
void ChannelRuntimeSink::emit_grpc_auth_token_refresh_requested(std::string session_id,
                                                                std::optional<std::string> reason) {
  send(GrpcAuthTokenRefreshRequested{std::move(session_id), std::move(reason)});
}
void ChannelRuntimeSink::emit_meeting_capture_stopped(std::string session_id, uint64_t generation,
                                                      StopReason reason) {
  send(MeetingCaptureStopped{std::move(session_id), generation, reason});
}
void ChannelRuntimeSink::emit_meeting_checkpoint_ready(std::string session_id, uint64_t generation,
                                                       StopReason reason) {
  send(MeetingCheckpointReady{std::move(session_id), generation, reason});
}
void ChannelRuntimeSink::emit_session_audio_output_ready(std::string session_id, uint64_t generation,
                                                         SessionKind session_kind,
                                                         std::filesystem::path path) {
  send(SessionAudioOutputReady{std::move(session_id), generation, session_kind, std::move(path)});
}

void ChannelSessionEventSink::emit_workflow_snapshot(SessionWorkflowSnapshot snapshot) {
  send_event(events_, Box<SessionWorkflowSnapshot>(std::move(snapshot)));
}
void ChannelSessionEventSink::emit_sync_chunk(SyncChunk chunk) { send_event(events_, std::move(chunk)); }
void ChannelSessionEventSink::emit_mic_chunk(MicChunk chunk) { send_event(events_, std::move(chunk)); }
void ChannelSessionEventSink::emit_meeting_analysis(RuntimeInfo info) { send_event(events_, std::move(info)); }

}  // namespace vantro::session_runtime

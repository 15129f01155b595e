#include "vantro/session_runtime/types/state.hpp"

namespace vantro::session_runtime {

void append_debug(std::string& out, const RecorderState& s) {
  out += variant_name(s.kind);
  if (s.kind == RecorderState::Kind::Error) {
    out += "(";
    append_debug(out, s.error);
    out += ")";
  }
}

std::string_view event_kind(const RuntimeEvent& e) {
  static constexpr std::string_view kinds[] = {
      "sync_chunk",
      "mic_chunk",
      "runtime_info",
      "power_event",
      "meeting_capture_stopped",
      "meeting_checkpoint_ready",
      "session_audio_output_ready",
      "state",
      "session_workflow_snapshot",
      "model_warm_up_status",
      "grpc_auth_token_refresh_requested",
  };
  static_assert(std::size(kinds) == std::variant_size_v<RuntimeEvent>);
  return kinds[e.index()];
}

}  // namespace vantro::session_runtime

#include "vantro/session_runtime/types/state.hpp"

namespace vantro::voice_engine {

namespace {
std::optional<size_t> image_size(const std::optional<std::string>& image) {
  if (!image) return std::nullopt;
  return image->size();
}
}  // namespace

void append_debug(std::string& out, const MeetingAttendee& a) {
  out += "MeetingAttendee { name: ";
  session_runtime::append_debug(out, a.name);
  out += ", uuid: ";
  session_runtime::append_debug(out, a.uuid);
  out += ", match_source: ";
  session_runtime::append_debug(out, a.match_source);
  out += ", is_speaking: ";
  session_runtime::append_debug(out, a.is_speaking);
  out += ", image_size: ";
  session_runtime::append_debug(out, image_size(a.image));
  out += " }";
}

void append_debug(std::string& out, const MeetingAnalysis& a) {
  out += "MeetingAnalysis { title: ";
  session_runtime::append_debug(out, a.title);
  out += ", id: ";
  session_runtime::append_debug(out, a.id);
  out += ", attendees: ";
  session_runtime::append_debug(out, a.attendees);
  out += ", image_size: ";
  session_runtime::append_debug(out, image_size(a.image));
  out += " }";
}

}  // namespace vantro::voice_engine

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

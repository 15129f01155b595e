// The recording session's on-device meeting route: the meeting engine's live
// stream on a thread of its own behind the session's audio channel.
//
//   install_local_meeting_route();   // at runtime start
#pragma once

#include <memory>

#include "vantro/session_runtime/recording_session/recording_session.hpp"
#include "vantro/voice_engine/meeting/engine.hpp"

namespace vantro::session_runtime {

inline constexpr size_t kLocalMeetingInputCapacity = 64;

// The meeting engine's configuration of a meeting from its session
// configuration.
voice_engine::meeting::LocalMeetingStreamConfig local_meeting_config(const MeetingConfig& config);

// Starts the live stream for a meeting; backend requests go to `backend`
// (none: not available in this build).
class LocalMeetingRoutes final : public MeetingRoutes {
 public:
  explicit LocalMeetingRoutes(
      std::shared_ptr<MeetingRoutes> backend = nullptr,
      voice_engine::meeting::MeetingEngineParts parts = voice_engine::meeting::default_meeting_engine_parts())
      : backend_(std::move(backend)), parts_(std::move(parts)) {}
  kavlo::Result<StartedMeetingRoute> start_backend(const MeetingRouteRequest& request) override;
  kavlo::Result<StartedMeetingRoute> start_local(const MeetingRouteRequest& request) override;

 private:
  std::shared_ptr<MeetingRoutes> backend_;
  voice_engine::meeting::MeetingEngineParts parts_;
};

void install_local_meeting_route(std::shared_ptr<MeetingRoutes> backend = nullptr);

}  // namespace vantro::session_runtime

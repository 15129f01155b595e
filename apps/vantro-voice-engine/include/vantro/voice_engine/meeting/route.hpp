// The recording session's on-device meeting route: the live meeting stream
// on a thread of its own behind the session's audio channel.
//
//   install_local_meeting_route();   // at runtime start
#pragma once

#include <memory>

#include "vantro/session_runtime/recording_session/recording_session.hpp"
#include "vantro/voice_engine/meeting/engine.hpp"

namespace vantro::voice_engine::meeting {

inline constexpr size_t kLocalMeetingInputCapacity = 64;

// Starts the live stream for a meeting; backend requests go to `backend`
// (none: not available in this build).
class LocalMeetingRoutes final : public session_runtime::MeetingRoutes {
 public:
  explicit LocalMeetingRoutes(std::shared_ptr<session_runtime::MeetingRoutes> backend = nullptr,
                              MeetingEngineParts parts = default_meeting_engine_parts())
      : backend_(std::move(backend)), parts_(std::move(parts)) {}
  kavlo::Result<session_runtime::StartedMeetingRoute> start_backend(
      const session_runtime::MeetingRouteRequest& request) override;
  kavlo::Result<session_runtime::StartedMeetingRoute> start_local(
      const session_runtime::MeetingRouteRequest& request) override;

 private:
  std::shared_ptr<session_runtime::MeetingRoutes> backend_;
  MeetingEngineParts parts_;
};

void install_local_meeting_route(std::shared_ptr<session_runtime::MeetingRoutes> backend = nullptr);

}  // namespace vantro::voice_engine::meeting

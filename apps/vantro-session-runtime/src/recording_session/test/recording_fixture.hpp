// A running server whose sessions are real recording sessions, over
// synthetic microphone and system-audio tracks paced like devices.
#pragma once

#include "server_fixture.hpp"
#include "vantro/session_runtime/recording_session/recording_session.hpp"
#include "vantro/session_runtime/test_support/synthetic_tracks.hpp"

namespace vantro::session_runtime {

class RecordingServerFixture : public ServerFixture {
 protected:
  RecordingServerFixture() {
    tick = 50ms;
    ack_timeout = 60s;
    drain_events = true;
  }
  std::shared_ptr<SessionBodies> session_bodies() override { return std::make_shared<RecordingSessionBodies>(); }
  SharedPlatformServices platform_services() override {
    fake.microphone = nullptr;
    tracks->clock = [c = fake.clock_ns] { return c->load(); };
    auto services = std::const_pointer_cast<PlatformServices>(fake.services());
    services->microphone = tracks;
    services->system_audio = tracks;
    return services;
  }

  std::shared_ptr<test_support::SyntheticTrackFactory> tracks = std::make_shared<test_support::SyntheticTrackFactory>();
};

}  // namespace vantro::session_runtime

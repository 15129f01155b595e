/*
 * Holds the process-wide object that runs dictation, recording and replay sessions. A lookup
 * prefers the one set explicitly, then the default, and otherwise a fallback that refuses every
 * start. One mutex guards both slots, and callers get their own shared_ptr, so a replaced object
 * lives on while someone still uses it.
 */
#include "vantro/session_runtime/server/session_bodies.hpp"

#include <mutex>

namespace vantro::session_runtime {

namespace {
// Refuses every start: no bodies of that kind are installed.
class UnavailableSessionBodies final : public SessionBodies {
 public:
  kavlo::Status dictation_session_run(DictationSessionArgs args) override {
    return refuse(args.start_reply, args.session_id, "Dictation sessions are not available in this build");
  }
  kavlo::Status recording_session_main(RecordingSessionArgs args) override {
    return refuse(args.start_reply, args.session_id, "Recording sessions are not available in this build");
  }
  kavlo::Status replay_session_run(ReplaySessionArgs) override {
    // The replay thread answers the acknowledgement from this error.
    return kavlo::fail("Meeting replay is not available in this build");
  }

 private:
  // Sends the error to whoever waits for the start and returns the same message as the run's
  // status.
  static kavlo::Status refuse(AckSender& reply, const std::string& session_id, const char* message) {
    reply.send(std::unexpected(session_error_new(session_id, SessionErrorCode::Internal, message)));
    return kavlo::fail(message);
  }
};

std::mutex g_mu;
std::shared_ptr<SessionBodies>& slot() {
  static auto* s = new std::shared_ptr<SessionBodies>();
  return *s;
}
std::shared_ptr<SessionBodies>& default_slot() {
  static auto* s = new std::shared_ptr<SessionBodies>();
  return *s;
}
std::shared_ptr<SessionBodies> default_bodies() {
  // Needs g_mu, which session_bodies already holds. unavailable_session_bodies does not lock it,
  // so the call cannot deadlock.
  if (!default_slot()) default_slot() = unavailable_session_bodies();
  return default_slot();
}
}  // namespace

std::shared_ptr<SessionBodies> unavailable_session_bodies() {
  static const auto bodies = std::make_shared<UnavailableSessionBodies>();
  return bodies;
}

void set_session_bodies(std::shared_ptr<SessionBodies> bodies) {
  std::lock_guard lk(g_mu);
  // Null clears the override, and the next lookup falls back to the default.
  slot() = std::move(bodies);
}

void set_default_session_bodies(std::shared_ptr<SessionBodies> bodies) {
  std::lock_guard lk(g_mu);
  default_slot() = std::move(bodies);
}

std::shared_ptr<SessionBodies> session_bodies() {
  std::lock_guard lk(g_mu);
  return slot() ? slot() : default_bodies();
}

}  // namespace vantro::session_runtime

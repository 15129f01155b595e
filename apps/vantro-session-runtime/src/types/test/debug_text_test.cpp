#include "vantro/session_runtime/types/debug_text.hpp"

#include <gtest/gtest.h>

#include "vantro/session_runtime/types/session_error.hpp"
#include "vantro/session_runtime/types/state.hpp"

using namespace vantro::session_runtime;

TEST(DebugText, RecordsPrintFieldsInOrderWithOptionalsAndEnums) {
  SessionState s;
  s.generation = 2;
  s.session_kind = SessionKind::Dictation;
  s.recorder_state = RecorderState::failed(RecorderErrorCode::Internal, "x\"y");
  s.stop_reason = StopReason::ManualStop;
  EXPECT_EQ(debug_text(s),
            "SessionState { generation: 2, session_kind: Dictation, session_mode: Live, "
            "inference_backend: Server, recorder_state: Error(RecorderError { code: Internal, "
            "message: \"x\\\"y\" }), stop_reason: Some(ManualStop), enable_meeting_analysis: false, "
            "noise_suppression: false, echo_cancellation: false }");
  EXPECT_EQ(debug_text(RecorderState::paused()), "Paused");
}

TEST(DebugText, EventsNameTheirVariant) {
  RuntimeEvent power = PowerEvent{};
  EXPECT_EQ(debug_text(power), "PowerEvent(PowerEvent { kind: LidClosed })");
  SessionWorkflowSnapshot snap;
  snap.session_id = "s";
  RuntimeEvent ev = Box<SessionWorkflowSnapshot>(snap);
  EXPECT_EQ(debug_text(ev).rfind("SessionWorkflowSnapshot(SessionWorkflowSnapshot { session_id: \"s\", ", 0), 0u);
  EXPECT_EQ(event_kind(ev), "session_workflow_snapshot");
  State st;
  st.sessions["a"] = SessionState{};
  EXPECT_EQ(debug_text(RuntimeEvent(st)).rfind("State(State { sessions: {\"a\": SessionState { ", 0), 0u);
}

TEST(DebugText, ScalarsAndContainers) {
  EXPECT_EQ(debug_text(1.0), "1.0");
  EXPECT_EQ(debug_text(0.25f), "0.25");
  EXPECT_EQ(debug_text(std::vector<float>{1.5f, 2.0f}), "[1.5, 2.0]");
  EXPECT_EQ(debug_text(std::optional<std::string>()), "None");
  EXPECT_EQ(debug_text(std::string("a\nb")), "\"a\\nb\"");
  EXPECT_EQ(debug_text(session_error_not_found("s1")),
            "SessionError { session_id: \"s1\", code: NotFound, message: \"Session s1 not found\", "
            "retryable: false }");
}

#include "vantro/session_runtime/types/session_error.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace vantro::session_runtime;

TEST(SessionError, CodesHaveWireNamesAndRetryableFollowsTheCode) {
  struct Case {
    SessionErrorCode code;
    const char* wire;
    bool retryable;
  };
  const Case cases[] = {
      {SessionErrorCode::NotFound, "not_found", false},
      {SessionErrorCode::AlreadyExists, "already_exists", true},
      {SessionErrorCode::InvalidState, "invalid_state", true},
      {SessionErrorCode::PermissionDenied, "permission_denied", false},
      {SessionErrorCode::CheckpointFolderMissing, "checkpoint_folder_missing", false},
      {SessionErrorCode::CheckpointAudioMissing, "checkpoint_audio_missing", false},
      {SessionErrorCode::CheckpointAudioInvalid, "checkpoint_audio_invalid", false},
      {SessionErrorCode::LocalModelUnavailable, "local_model_unavailable", false},
      {SessionErrorCode::MicrophoneSyncUnavailable, "microphone_sync_unavailable", false},
      {SessionErrorCode::UnsupportedStreamConfiguration, "unsupported_stream_configuration", false},
      {SessionErrorCode::Internal, "internal", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    EXPECT_EQ(wire_name(c.code), c.wire);
    EXPECT_EQ(session_error_new("s", c.code, "m").retryable(), c.retryable);
    EXPECT_EQ(session_error_with_code("s", c.code, "m").retryable(), c.retryable);
  }
  EXPECT_TRUE(session_error_invalid_state("s", "m").retryable());
  EXPECT_FALSE(session_error_not_found("s").retryable());
}

TEST(SessionError, NotFoundPutsTheIdUnquotedInItsMessage) {
  auto e = session_error_not_found("a \"b\"");
  EXPECT_EQ(e.message(), "Session a \"b\" not found");
  EXPECT_EQ(e.code(), SessionErrorCode::NotFound);
  EXPECT_EQ(e.session_id(), "a \"b\"");
}

TEST(SessionError, MissingRecorderUserIdIsInvalidState) {
  auto e = session_error_recorder_user_id_required("s1");
  EXPECT_EQ(e.code(), SessionErrorCode::InvalidState);
  EXPECT_FALSE(e.retryable());
  EXPECT_EQ(e.message(), "Recorder auth_context.app_user_id is required");
}

TEST(SessionError, JsonTextIsCompactOrderedAndEscaped) {
  EXPECT_EQ(session_error_json(session_error_not_found("s1")),
            R"({"session_id":"s1","code":"not_found","message":"Session s1 not found","retryable":false})");
  auto e = session_error_new("q\"id", SessionErrorCode::Internal, "line\nbreak \x01 tab\t back\\ é");
  EXPECT_EQ(session_error_json(e),
            "{\"session_id\":\"q\\\"id\",\"code\":\"internal\",\"message\":\"line\\nbreak \\u0001 tab\\t "
            "back\\\\ é\",\"retryable\":true}");
  // The text parses back to the same members.
  auto j = nlohmann::json::parse(session_error_json(e));
  EXPECT_EQ(j["session_id"], "q\"id");
  EXPECT_EQ(j["retryable"], true);
}

TEST(SessionError, UnserialisableTextFallsBackToAnInternalError) {
  auto e = session_error_new("s1", SessionErrorCode::NotFound, std::string("bad \xff byte"));
  auto j = nlohmann::json::parse(session_error_json(e));
  EXPECT_EQ(j["session_id"], "");
  EXPECT_EQ(j["code"], "internal");
  EXPECT_EQ(j["retryable"], true);
  EXPECT_EQ(j["message"].get<std::string>().rfind("failed to serialize session error: ", 0), 0u);
}

// The error value of every session call and the acknowledgement that a
// successful call returns.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "vantro/session_runtime/types/reflect.hpp"

namespace vantro::session_runtime {

enum class SessionErrorCode : uint8_t {
  NotFound = 0,
  AlreadyExists = 1,
  InvalidState = 2,
  PermissionDenied = 3,
  CheckpointFolderMissing = 4,
  CheckpointAudioMissing = 5,
  CheckpointAudioInvalid = 6,
  LocalModelUnavailable = 7,
  MicrophoneSyncUnavailable = 8,
  UnsupportedStreamConfiguration = 9,
  Internal = 10,
};

VSR_ENUM_NAMES(SessionErrorCode, ("NotFound", "not_found"), ("AlreadyExists", "already_exists"),
               ("InvalidState", "invalid_state"), ("PermissionDenied", "permission_denied"),
               ("CheckpointFolderMissing", "checkpoint_folder_missing"),
               ("CheckpointAudioMissing", "checkpoint_audio_missing"),
               ("CheckpointAudioInvalid", "checkpoint_audio_invalid"),
               ("LocalModelUnavailable", "local_model_unavailable"),
               ("MicrophoneSyncUnavailable", "microphone_sync_unavailable"),
               ("UnsupportedStreamConfiguration", "unsupported_stream_configuration"),
               ("Internal", "internal"))

// Retryable codes: already_exists, invalid_state and internal.
inline constexpr uint32_t kRetryableCodeMask = 0x406;
constexpr bool is_retryable(SessionErrorCode code) {
  return ((kRetryableCodeMask >> static_cast<uint32_t>(code)) & 1u) != 0;
}

// The failure of a session call. `retryable` follows from the code, except
// for the one error that says otherwise (a missing recorder user id).
class SessionError {
 public:
  SessionError(std::string session_id, SessionErrorCode code, std::string message)
      : SessionError(std::move(session_id), code, std::move(message), is_retryable(code)) {}
  SessionError(std::string session_id, SessionErrorCode code, std::string message, bool retryable)
      : session_id_(std::move(session_id)), code_(code), message_(std::move(message)), retryable_(retryable) {}

  const std::string& session_id() const { return session_id_; }
  SessionErrorCode code() const { return code_; }
  const std::string& message() const { return message_; }
  bool retryable() const { return retryable_; }

  bool operator==(const SessionError&) const = default;

 private:
  friend struct Reflect<SessionError>;
  std::string session_id_;
  SessionErrorCode code_;
  std::string message_;
  bool retryable_;
};

template <>
struct Reflect<SessionError> {
  static constexpr std::string_view name = "SessionError";
  template <typename V>
  static void visit(const SessionError& e, V&& v) {
    v("session_id", e.session_id_);
    v("code", e.code_);
    v("message", e.message_);
    v("retryable", e.retryable_);
  }
};

// Constructors; each takes the session id ("" when unknown).
SessionError session_error_new(std::string_view session_id, SessionErrorCode code,
                               std::string_view message);
SessionError session_error_with_code(std::string session_id, SessionErrorCode code,
                                     std::string message);
SessionError session_error_invalid_state(std::string_view session_id, std::string_view message);
// "Session {} not found".
SessionError session_error_not_found(std::string_view session_id);
// invalid_state: "Recorder auth_context.app_user_id is required", not
// retryable: the same call fails again until the front end sends a user id.
SessionError session_error_recorder_user_id_required(std::string session_id);

// Compact JSON text, keys session_id, code, message, retryable in this
// order; the message of the Error that rejects a session call's promise.
std::string session_error_json(const SessionError& e);

// What a session answers to its start, its replay or a command.
struct SessionCallResult {
  std::string session_id;
  uint64_t generation = 0;
  bool operator==(const SessionCallResult&) const = default;
};
VSR_REFLECT(SessionCallResult, session_id, generation)

using SessionReply = std::expected<SessionCallResult, SessionError>;

}  // namespace vantro::session_runtime

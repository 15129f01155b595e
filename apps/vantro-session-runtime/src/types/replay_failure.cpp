#include "vantro/session_runtime/types/replay_failure.hpp"

#include "vantro/session_runtime/types/backend_errors.hpp"

namespace vantro::session_runtime {

ReplayFailure classify_replay_failure(const kavlo::Error& error) {
  if (find_error_code(error, error_kind::kInitialMicrophoneChunkUnavailable))
    return {SessionErrorCode::MicrophoneSyncUnavailable, RecorderErrorCode::MicrophoneSyncUnavailable,
            error.display()};
  struct Kind {
    std::string_view code;
    SessionErrorCode session;
    RecorderErrorCode recorder;
  };
  static constexpr Kind kKinds[] = {
      {error_kind::kCheckpointFolderMissing, SessionErrorCode::CheckpointFolderMissing,
       RecorderErrorCode::CheckpointFolderMissing},
      {error_kind::kCheckpointAudioMissing, SessionErrorCode::CheckpointAudioMissing,
       RecorderErrorCode::CheckpointAudioMissing},
      {error_kind::kCheckpointMetadataMissing, SessionErrorCode::Internal, RecorderErrorCode::Internal},
      {error_kind::kCheckpointMetadataInvalid, SessionErrorCode::Internal, RecorderErrorCode::Internal},
      {error_kind::kCheckpointAudioInvalid, SessionErrorCode::CheckpointAudioInvalid,
       RecorderErrorCode::CheckpointAudioInvalid},
  };
  for (const kavlo::Error* e = &error; e; e = e->cause())
    for (const auto& k : kKinds)
      if (e->code() == k.code) return {k.session, k.recorder, e->display()};
  return {SessionErrorCode::Internal, RecorderErrorCode::Internal, error.display()};
}

}  // namespace vantro::session_runtime

// Small steps shared by the start and replay handlers and the session
// threads: the recorder identity check, generations, completion bookkeeping,
// plugin-audio validation and the classification of replay failures.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kavlo/base/error.hpp"
#include "vantro/session_runtime/server/server.hpp"
#include "vantro/session_runtime/server/session_bodies.hpp"
#include "vantro/session_runtime/server/session_telemetry.hpp"

namespace vantro::session_runtime {

// More completed entries than this are evicted, oldest completion first.
inline constexpr std::size_t kMaxCompletedSessions = 256;

// The recorder identity for a call, or invalid_state (not retryable)
// "Recorder auth_context.app_user_id is required" when the trimmed user id
// is empty.
std::expected<RecorderIdentity, SessionError> check_recorder_auth_context(RecorderContextSlot& slot,
                                                                          const std::string& session_id,
                                                                          const RecorderAuthContext& auth);

// The generation hint of a checkpoint folder: the generation recorded in its
// metadata.json plus one (saturating), or none when it cannot be read.
std::optional<uint64_t> checkpoint_generation_hint(const std::filesystem::path& folder);

// The generation of a new run of `session_id`; the table then holds the
// next one.
uint64_t next_session_generation(GenerationTable& table, const std::string& session_id,
                                 std::optional<uint64_t> hint);

// The session thread's completion: removes an entry whose stop was
// acknowledged, else marks it completed; then evicts the oldest completed
// entries beyond 256. Only the entry of `generation` is touched.
void mark_session_completed(SessionsTable& sessions, const std::string& session_id, uint64_t generation,
                            bool ended_ok, uint64_t completion_sequence);

// Plugin audio must be valid (port, rate, 64 lower-case hex digits) and the
// dictation's only input.
bool plugin_audio_input_is_valid_and_exclusive(const Start& start);

// The span attributes of a session: session id and the recorder identity.
std::vector<SpanAttribute> recorder_context_attributes(const std::string& session_id,
                                                       const RecorderIdentity& identity);

// How a failed meeting replay is reported.
struct ReplayFailure {
  SessionErrorCode code;
  RecorderErrorCode recorder_code;
  std::string recorder_message;  // the checkpoint error's own text when one was found
};
ReplayFailure classify_replay_failure(const kavlo::Error& error);

}  // namespace vantro::session_runtime

// The pieces of the oneshot backend route of a dictation: encoding the
// recording into a temp FLAC file, reading the service's upload state,
// uploading and submitting from the resume offset, and polling the job.
// run_dictation_oneshot_worker (backend_worker.hpp) drives them.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "vantro/session_runtime/backend_recovery/job_poll.hpp"
#include "vantro/session_runtime/backend_recovery/read_recovery.hpp"
#include "vantro/session_runtime/dictation_grpc/backend_worker.hpp"

namespace vantro::session_runtime {

inline constexpr const char* kDroppedAudioText = "ASR input audio was dropped";

// ---- encoding ----

struct EncodedFlac {
  std::filesystem::path path;
  uint64_t total_bytes = 0;
  uint64_t total_samples = 0;
  uint64_t duration_ms() const { return total_samples / 16; }
};
struct OneshotNoAudio {};
using OneshotEncodeOutcome = std::variant<EncodedFlac, OneshotNoAudio, std::string>;

// Deletes a file, ignoring every error.
void remove_file_if_present(const std::filesystem::path& path);

// Drains the commands into a temp FLAC file (0600, exclusive) until
// EndOfStream. On every failure the file is gone before the error returns.
asio::awaitable<OneshotEncodeOutcome> encode_oneshot_dictation_flac(std::string session_id,
                                                                    AsyncReceiver<DictationCommand>& commands);

// ---- upload state and job ----

asio::awaitable<std::expected<::vantro::ostrel::v1::GetOneshotDictationUploadStateResponse, std::string>>
get_oneshot_dictation_upload_state(const DictationSessionContext& ctx, backend::OstrelServiceClient client,
                                   ReadRecoverySettings settings);

struct OneshotJobResult {
  std::optional<::vantro::ostrel::v1::DictationResult> result;
  ::vantro::ostrel::v1::StreamState state;
};
asio::awaitable<std::expected<OneshotJobResult, std::string>> poll_oneshot_dictation_job(
    const DictationSessionContext& ctx, JobPollSettings settings, backend::OstrelServiceClient client,
    std::string job_id);

// ---- upload ----

// When the encoding ended (set once, before anything is sent).
struct EndOfStreamMark {
  std::mutex mu;
  std::optional<std::chrono::steady_clock::time_point> at;
};

struct OneshotFastPath {
  ::vantro::ostrel::v1::DictationResult result;
  ::vantro::ostrel::v1::StreamState state;
};
struct OneshotJob {
  std::string job_id;
};
struct OneshotTooLong {
  uint64_t audio_duration_ms = 0;
};
struct OneshotUploadFailure {
  std::string error;
};
using OneshotUploadOutcome = std::variant<OneshotFastPath, OneshotJob, OneshotNoAudio, OneshotTooLong,
                                          OneshotUploadFailure>;

asio::awaitable<OneshotUploadOutcome> encode_and_upload_oneshot_dictation(
    const DictationSessionContext& ctx, backend::OstrelServiceClient client, backend::StreamingConnectionConfig cfg,
    AsyncReceiver<DictationCommand>& commands, std::shared_ptr<EndOfStreamMark> mark, uint64_t resume_offset);

struct OneshotTexts {
  std::optional<std::string> result_text;
  std::optional<std::string> raw_result_text;
};
OneshotTexts assemble_oneshot_dictation_texts(const std::vector<Transcript>& transcripts,
                                              const std::optional<::vantro::ostrel::v1::DictationResult>& result);

// "Recording is {d/1000 to one decimal}s, which exceeds ...".
std::string recording_too_long_text(uint64_t audio_duration_ms);

}  // namespace vantro::session_runtime

// Error records raised deep in a session and carried up inside kavlo::Error
// values, plus the codes by which their kinds are recognised in a cause chain.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kavlo/base/error.hpp"

namespace vantro::session_runtime {

// Codes set on kavlo::Error values so that callers can recognise a kind of
// failure anywhere in a cause chain (find_error_code).
namespace error_kind {
inline constexpr std::string_view kMicrophoneInitialization = "microphone_initialization_failed";
inline constexpr std::string_view kLocalDictationModelUnavailable = "local_dictation_model_unavailable";
inline constexpr std::string_view kOstrelProxyAndDirectConnect = "ostrel_proxy_and_direct_connect_failed";
// The microphone/system-audio synchroniser got no first microphone chunk.
inline constexpr std::string_view kInitialMicrophoneChunkUnavailable = "initial_microphone_chunk_unavailable";
// The five kinds of checkpoint error.
inline constexpr std::string_view kCheckpointFolderMissing = "checkpoint_folder_missing";
inline constexpr std::string_view kCheckpointAudioMissing = "checkpoint_audio_missing";
inline constexpr std::string_view kCheckpointMetadataMissing = "checkpoint_metadata_missing";
inline constexpr std::string_view kCheckpointMetadataInvalid = "checkpoint_metadata_invalid";
inline constexpr std::string_view kCheckpointAudioInvalid = "checkpoint_audio_invalid";
}  // namespace error_kind

// The first error of the chain (outermost first) whose code is `code`, or null.
const kavlo::Error* find_error_code(const kavlo::Error& e, std::string_view code);

// A dictation gave up opening the microphone after its retries.
class MicrophoneInitializationError {
 public:
  MicrophoneInitializationError(uint32_t attempts, kavlo::Error source)
      : attempts_(attempts), source_(std::move(source)) {}
  uint32_t attempts() const { return attempts_; }
  const kavlo::Error& source() const { return source_; }
  const kavlo::Error* cause() const { return &source_; }
  // "Failed to initialize MicrophoneRecorder after {} attempts: {}".
  std::string display() const;
  std::string debug() const;
  std::string debug_pretty() const;
  // As an error value: this record's text, code kMicrophoneInitialization, caused by the source.
  kavlo::Error to_error() const;

 private:
  uint32_t attempts_;
  kavlo::Error source_;
};

// The on-device recogniser of a dictation could not be loaded.
class LocalDictationModelUnavailableError {
 public:
  explicit LocalDictationModelUnavailableError(kavlo::Error source) : source_(std::move(source)) {}
  const kavlo::Error& source() const { return source_; }
  const kavlo::Error* cause() const { return &source_; }
  // "Failed to load local ASR model: {}".
  std::string display() const;
  std::string debug() const;
  std::string debug_pretty() const;
  kavlo::Error to_error() const;

 private:
  kavlo::Error source_;
};

// A connection through the configured proxy failed and so did the direct one.
class OstrelProxyAndDirectConnectError {
 public:
  OstrelProxyAndDirectConnectError(kavlo::Error proxy_error, kavlo::Error direct_error)
      : proxy_error_(std::move(proxy_error)), direct_error_(std::move(direct_error)) {}
  const kavlo::Error& proxy_error() const { return proxy_error_; }
  const kavlo::Error& direct_error() const { return direct_error_; }
  // The cause of the direct error (not the direct error itself); may be null.
  const kavlo::Error* cause() const { return direct_error_.cause(); }
  std::string display() const;
  std::string debug() const;
  std::string debug_pretty() const;
  kavlo::Error to_error() const;

 private:
  kavlo::Error proxy_error_;
  kavlo::Error direct_error_;
};

}  // namespace vantro::session_runtime

// Captured audio as a stream of chunks behind one interface, whatever the
// source (microphone, system audio, plugin process, replayed file).
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kavlo/base/error.hpp"

// The track and chunk types live in vantro::voice_engine (the session
// runtime names them there); the record namespace re-exports them.
namespace vantro::voice_engine {

struct AudioChunk {
  std::vector<float> samples;  // mono, in [-1, 1] for integer device formats
  uint64_t index = 0;          // +1 per chunk of the stream, from 0
  uint64_t timestamp_ns = 0;   // capture time of the first sample
  uint32_t sample_rate = 0;
};

struct AudioTrackBacklog {
  uint64_t queued_chunks = 0;
  std::optional<double> buffered_seconds;
};

enum class ChunkConsistencyKind : uint8_t {
  IndexOutOfOrder = 0,
  TimestampBackwards = 1,
  TimestampZeroDelta = 2,
  TimestampInconsistency = 3,
};
const char* chunk_consistency_message(ChunkConsistencyKind k);
const char* chunk_consistency_variant(ChunkConsistencyKind k);
// Snake-case name for log values ("index_out_of_order", ...).
const char* chunk_consistency_code(ChunkConsistencyKind k);

struct AudioChunkConsistencyError {
  ChunkConsistencyKind kind = ChunkConsistencyKind::IndexOutOfOrder;
  uint64_t dropped_samples = 0;
  uint32_t sample_rate = 0;

  std::string message() const { return chunk_consistency_message(kind); }
  // "AudioChunkConsistencyError { kind: IndexOutOfOrder, dropped_samples: 480, sample_rate: 48000 }"
  std::string debug() const;
};

// The error of a track's receive: a rejected chunk (recognised by its type),
// or any other error value.
class TrackError {
 public:
  TrackError(kavlo::Error e) : v_(std::move(e)) {}  // NOLINT: implicit on purpose
  TrackError(AudioChunkConsistencyError e) : v_(e) {}  // NOLINT

  const AudioChunkConsistencyError* consistency() const { return std::get_if<AudioChunkConsistencyError>(&v_); }
  const kavlo::Error* error() const { return std::get_if<kavlo::Error>(&v_); }
  std::string display() const;
  // As a plain error value (the consistency error keeps its message and gets
  // the code "audio_chunk_consistency").
  kavlo::Error to_error() const;

 private:
  std::variant<kavlo::Error, AudioChunkConsistencyError> v_;
};

// A chunk, the end of the track (nullopt), or an error.
using RecvResult = std::expected<std::optional<AudioChunk>, TrackError>;

class AudioTrack {
 public:
  virtual ~AudioTrack() = default;
  virtual RecvResult recv_first_chunk() = 0;
  virtual RecvResult recv_chunk() = 0;
  virtual void stop() = 0;
  virtual std::optional<AudioTrackBacklog> backlog() = 0;
};

}  // namespace vantro::voice_engine

namespace vantro::voice_engine::record {

using voice_engine::AudioChunk;
using voice_engine::AudioChunkConsistencyError;
using voice_engine::AudioTrack;
using voice_engine::AudioTrackBacklog;
using voice_engine::ChunkConsistencyKind;
using voice_engine::RecvResult;
using voice_engine::TrackError;
using voice_engine::chunk_consistency_code;
using voice_engine::chunk_consistency_message;
using voice_engine::chunk_consistency_variant;

inline constexpr const char* kRecordTarget = "vantro_voice_engine::record";

// The chunk consistency check of a live track: indexes must rise by one,
// timestamps must not go back, and over a sliding window of at most 0.5 s
// and 128 chunks the observed sample rate must stay within 1.5 % of the
// declared one. Log records: error level, target kRecordTarget, source
// "Microphone".
class ChunkConsistencyWindow {
 public:
  static constexpr uint64_t kWindowMaxSpanNs = 500'000'000;
  static constexpr size_t kWindowMaxLen = 128;
  static constexpr double kThreshold = 0.015;

  // Accepts the chunk stamp or returns why it is rejected.
  std::optional<AudioChunkConsistencyError> check(uint64_t timestamp_ns, uint64_t index, uint64_t samples,
                                                  uint32_t sample_rate);
  size_t size() const { return window_.size(); }

 private:
  struct ChunkStamp {
    uint64_t timestamp_ns;
    uint64_t index;
    uint64_t samples;
  };
  std::deque<ChunkStamp> window_;
};

}  // namespace vantro::voice_engine::record

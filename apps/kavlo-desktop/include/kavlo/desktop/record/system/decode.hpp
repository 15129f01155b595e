// Decoding of system audio packets: the tap's declared sample format to
// 32-bit floats, every channel of every buffer mixed down to mono.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "kavlo/base/error.hpp"
#include "kavlo/desktop/record/system/ioproc.hpp"

namespace kavlo::desktop::record::system {

inline constexpr const char* kDecodeTarget = "kavlo_desktop::record::system::decode";

inline constexpr const char* kUnsupportedAudioFormat = "Unsupported audio format";
inline constexpr const char* kUnsupportedAudioFormatCode = "unsupported_audio_format";
inline constexpr const char* kBufferLayoutErrorCode = "invalid_system_audio_buffer_layout";

struct BufferLayoutError {
  enum class Kind : uint8_t { MissingBuffers = 0, InvalidBuffer = 1, FrameCountMismatch = 2, PayloadLengthMismatch = 3 };
  Kind kind = Kind::MissingBuffers;
  uint64_t index = 0;     // InvalidBuffer, FrameCountMismatch
  uint32_t channels = 0;  // InvalidBuffer
  uint32_t byte_len = 0;  // InvalidBuffer
  uint64_t expected = 0;  // FrameCountMismatch
  uint64_t actual = 0;    // FrameCountMismatch

  static BufferLayoutError missing_buffers() { return {}; }
  static BufferLayoutError invalid_buffer(uint64_t i, uint32_t c, uint32_t b) {
    return {Kind::InvalidBuffer, i, c, b, 0, 0};
  }
  static BufferLayoutError frame_count_mismatch(uint64_t i, uint64_t e, uint64_t a) {
    return {Kind::FrameCountMismatch, i, 0, 0, e, a};
  }
  static BufferLayoutError payload_length_mismatch() { return {Kind::PayloadLengthMismatch}; }

  bool operator==(const BufferLayoutError&) const = default;
  // "InvalidBuffer { index: 1, channels: 2, byte_len: 100 }", "MissingBuffers", ...
  std::string debug() const;
  // "Invalid system audio buffer layout: " + debug()
  std::string display() const;
};

struct UnsupportedAudioFormat {
  bool operator==(const UnsupportedAudioFormat&) const = default;
};

// The decoder's failure: the unsupported format or a layout error.
struct DecodeError {
  std::variant<UnsupportedAudioFormat, BufferLayoutError> v;
  const BufferLayoutError* layout() const { return std::get_if<BufferLayoutError>(&v); }
  bool unsupported_format() const { return std::holds_alternative<UnsupportedAudioFormat>(v); }
  std::string display() const;
  kavlo::Error to_error() const;
};

// One mono float per frame: the mean over every channel of every buffer.
// An unsupported combination of flags and bits logs one error record.
std::expected<std::vector<float>, DecodeError> decode_system_buffers(uint32_t format_flags, uint32_t bits_per_channel,
                                                                     const std::vector<uint8_t>& bytes,
                                                                     const std::vector<AudioBufferGeometry>& geometry);

}  // namespace kavlo::desktop::record::system

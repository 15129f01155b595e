// FLAC writers: 16000 Hz, 16-bit, block size 4096, one channel
// (FlacChannelWriter) or two (FlacStereoWriter: microphone left, system
// right). STREAMINFO's total sample count and MD5 are written at finalize.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "kavlo/base/error.hpp"
#include "vantro/voice_engine/codec/output_file.hpp"

namespace vantro::voice_engine::codec {

inline constexpr const char* kCodecTarget = "vantro_voice_engine::codec";
inline constexpr uint32_t kFlacSampleRate = 16000;
inline constexpr uint32_t kFlacBlockSize = 4096;

class FlacEncoder;

class FlacChannelWriter {
 public:
  static kavlo::Result<std::unique_ptr<FlacChannelWriter>> create(std::unique_ptr<OutputFile> out);
  static kavlo::Result<std::unique_ptr<FlacChannelWriter>> create(const std::optional<std::filesystem::path>& path);
  ~FlacChannelWriter();  // finalizes when still open, logging a failure

  kavlo::Status write_samples(const std::vector<int16_t>& samples);
  // Encodes the last partial block and completes STREAMINFO.
  kavlo::Status finalize();

 private:
  explicit FlacChannelWriter(std::unique_ptr<FlacEncoder> enc);
  std::unique_ptr<FlacEncoder> enc_;
};

class FlacStereoWriter {
 public:
  static kavlo::Result<std::unique_ptr<FlacStereoWriter>> create(std::unique_ptr<OutputFile> out);
  static kavlo::Result<std::unique_ptr<FlacStereoWriter>> create(const std::optional<std::filesystem::path>& path);
  ~FlacStereoWriter();

  // Interleaves microphone and system samples over the shorter list.
  kavlo::Status write(const std::vector<int16_t>& microphone, const std::vector<int16_t>& system);
  kavlo::Status finalize();

 private:
  explicit FlacStereoWriter(std::unique_ptr<FlacEncoder> enc);
  std::unique_ptr<FlacEncoder> enc_;
};

}  // namespace vantro::voice_engine::codec

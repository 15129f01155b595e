// Session audio output: mono 16-bit samples at 16000 Hz written as FLAC,
// ADTS AAC (HE-AAC) or WAV, chosen by the path's extension.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "kavlo/base/error.hpp"
#include "vantro/voice_engine/codec/output_file.hpp"

typedef struct AACENCODER* HANDLE_AACENCODER;

namespace vantro::voice_engine::codec {

class AudioOutputWriter {
 public:
  // Completes the file as far as it can; errors here are not reported.
  virtual ~AudioOutputWriter() = default;
  virtual kavlo::Status write_samples(const std::vector<int16_t>& samples) = 0;
  // Completes the file and reports what failed; later writes fail.
  virtual kavlo::Status finalize() = 0;
};

// 16000 Hz mono 16-bit PCM WAV; the header's two sizes are patched at finalize.
class WavWriter final : public AudioOutputWriter {
 public:
  static kavlo::Result<std::unique_ptr<WavWriter>> create(std::unique_ptr<OutputFile> out);
  ~WavWriter() override;
  kavlo::Status write_samples(const std::vector<int16_t>& samples) override;
  kavlo::Status finalize() override;

 private:
  explicit WavWriter(std::unique_ptr<OutputFile> out) : out_(std::move(out)) {}
  std::unique_ptr<OutputFile> out_;
  uint64_t data_bytes_ = 0;
  bool finalized_ = false;
};

// HE-AAC (AOT 5, SBR), 16 kHz mono, VBR mode 2, ADTS framing, on fdk-aac.
class AacWriter final : public AudioOutputWriter {
 public:
  static constexpr size_t kFrameSamples = 1024;
  static constexpr size_t kOutBufferBytes = 8192;

  static kavlo::Result<std::unique_ptr<AacWriter>> create(std::unique_ptr<OutputFile> out);
  // Pads and encodes what is pending, drains the encoder and flushes; errors ignored.
  ~AacWriter() override;
  kavlo::Status write_samples(const std::vector<int16_t>& samples) override;
  // Pads the pending samples to a frame, encodes it, drains the encoder's
  // delayed audio until end of stream, flushes, and closes the encoder.
  kavlo::Status finalize() override;

  size_t pending_samples() const { return pending_.size(); }
  uint64_t frames_encoded() const { return frames_encoded_; }

 private:
  AacWriter(std::unique_ptr<OutputFile> out, HANDLE_AACENCODER h);
  kavlo::Status encode_pending_frames();
  kavlo::Status encode_frame(const int16_t* samples, int num_in_samples, bool* eof);
  kavlo::Status finish();

  std::vector<int16_t> pending_;
  std::vector<uint8_t> out_buffer_;
  std::unique_ptr<OutputFile> out_;
  HANDLE_AACENCODER enc_;
  uint64_t frames_encoded_ = 0;
};

// ".flac" -> FLAC, ".aac"/".m4a" -> raw ADTS AAC, anything else (and no
// path, which writes into a discarding sink) -> WAV. The extension test is
// exact: upper-case extensions give WAV.
kavlo::Result<std::unique_ptr<AudioOutputWriter>> open_audio_output_writer(
    const std::optional<std::filesystem::path>& path);

}  // namespace vantro::voice_engine::codec

// Reading FLAC files: the stream information, then interleaved integer
// samples in pieces.
//
//   FlacFileReader r;
//   if (auto s = r.open(path); !s) ...            // STREAMINFO read, positioned at the first frame
//   auto piece = r.read(8192);                     // up to 8192 interleaved samples, empty at the end
//
// One owner, one thread.
#pragma once

#include <FLAC/stream_decoder.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kavlo/base/error.hpp"

namespace vantro::voice_engine::codec {

inline constexpr size_t kInputBufferBytes = 8192;

class FlacFileReader {
 public:
  FlacFileReader() = default;
  FlacFileReader(const FlacFileReader&) = delete;
  FlacFileReader& operator=(const FlacFileReader&) = delete;
  ~FlacFileReader();

  // Opens the file behind an 8192-byte read buffer. Fails with
  // "Failed to open FLAC file {path}: {reason}".
  kavlo::Status open(const std::filesystem::path& path);
  // The same on a file already open for reading, which the reader owns
  // from here (closed even when this fails).
  kavlo::Status open(std::FILE* file);
  // Reads the signature and the metadata blocks up to the first frame; fails
  // with the decoder's own error text (STREAMINFO must come first).
  kavlo::Status read_metadata();

  uint32_t sample_rate() const { return rate_; }
  uint32_t channels() const { return channels_; }
  uint32_t bits_per_sample() const { return bps_; }
  // 0 when the stream does not know its length.
  uint64_t total_samples() const { return total_samples_; }

  // Up to `n` interleaved samples; fewer only at the end, none after it.
  // Fails with the decoder's error text.
  kavlo::Result<std::vector<int32_t>> read(size_t n);
  // The same into `out` (resized), reusing its storage.
  kavlo::Status read_into(size_t n, std::vector<int32_t>& out);

 private:
  std::string state_text() const;
  static FLAC__StreamDecoderWriteStatus write_cb(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                                 const FLAC__int32* const buffer[], void* user);
  static void metadata_cb(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* m, void* user);
  static void error_cb(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus s, void* user);

  FILE* file_ = nullptr;  // until the decoder owns it
  FLAC__StreamDecoder* dec_ = nullptr;
  bool first_block_ = true, streaminfo_first_ = false, have_info_ = false, eof_ = false;
  uint32_t rate_ = 0, channels_ = 0, bps_ = 0;
  uint64_t total_samples_ = 0;
  std::optional<std::string> error_;
  // Decoded samples not handed out yet: pending_[pending_pos_..].
  std::vector<int32_t> pending_;
  size_t pending_pos_ = 0;
};

}  // namespace vantro::voice_engine::codec

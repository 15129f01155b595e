// Band-limited windowed-sinc sample-rate converter with a fixed output size
// and a variable input size, for one channel.
//
// The filter: `sinc_len` taps (rounded up to a multiple of 8), cut-off
// `f_cutoff` of the Nyquist frequency (times the ratio when downsampling),
// `oversampling` precomputed sub-sample tables with linear interpolation
// between neighbouring tables, and a Hann window. Output sample j sits at
// input time j * in_rate / out_rate (the position is kept exactly in
// integers, so it never drifts); the input before the first sample counts as
// silence.
//
//   SincFixedOutResampler r(SincResamplerConfig{.in_rate = 48000, .out_rate = 16000});
//   std::vector<float> in(r.input_frames_next());   // 6272 the first time
//   std::vector<float> out = r.process(in).value(); // exactly 2048
//
// The tables and buffers are allocated once. One owner, one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "kavlo/base/error.hpp"

namespace vantro::voice_engine::sync {

struct SincResamplerConfig {
  uint32_t in_rate = 48000;
  uint32_t out_rate = 16000;
  size_t chunk_size = 2048;     // output frames per call
  size_t sinc_len = 256;
  double f_cutoff = 0.95;
  size_t oversampling = 128;
};

// Rates this converter accepts (either side).
inline constexpr uint32_t kMinResamplerRate = 1;
inline constexpr uint32_t kMaxResamplerRate = 768000;

class SincFixedOutResampler {
 public:
  // Fails for a rate of 0 or above 768 kHz, a zero chunk size, sinc length
  // or oversampling, or a cut-off outside (0, 1].
  static kavlo::Result<std::unique_ptr<SincFixedOutResampler>> create(const SincResamplerConfig& config);

  // Input frames the next process() call takes: initially
  // ceil(chunk_size / ratio) + sinc_len / 2, then what the read position
  // needs (about chunk_size / ratio).
  size_t input_frames_next() const { return needed_; }
  size_t output_frames() const { return config_.chunk_size; }
  double ratio() const { return double(config_.out_rate) / double(config_.in_rate); }
  size_t sinc_len() const { return sinc_len_; }

  // Converts exactly input_frames_next() frames into chunk_size frames; any
  // other input length is an error.
  kavlo::Result<std::vector<float>> process(std::span<const float> input);
  kavlo::Status process_into(std::span<const float> input, std::span<float> output);

 private:
  explicit SincFixedOutResampler(const SincResamplerConfig& config);
  // First input index (may be negative) read for output j, and the table
  // position (0 .. oversampling) of its fractional part, in units of 1/den.
  void locate(uint64_t j, int64_t& start, uint64_t& sub_num) const;
  size_t compute_needed() const;

  SincResamplerConfig config_;
  size_t sinc_len_;
  // oversampling + 1 tables of sinc_len taps: table o holds the kernel for a
  // read position o / oversampling samples past an integer.
  std::vector<float> tables_;
  // Input samples from global index buf_start_ on (earlier ones are no
  // longer read).
  std::vector<float> buf_;
  int64_t buf_start_ = 0;
  uint64_t received_ = 0;  // input frames taken so far
  uint64_t produced_ = 0;  // output frames produced so far
  size_t needed_ = 0;
};

}  // namespace vantro::voice_engine::sync

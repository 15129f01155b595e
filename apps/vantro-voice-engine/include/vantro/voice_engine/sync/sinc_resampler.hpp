// Band-limited windowed-sinc sample-rate converters for one channel: one
// with a fixed output size and a variable input size (the track syncer), one
// with a fixed input size and a variable output size (dictation frames).
//
// The filter: `sinc_len` taps (rounded up to a multiple of 8), cut-off
// `f_cutoff` of the Nyquist frequency (times the ratio when downsampling),
// `oversampling` precomputed sub-sample tables with linear interpolation
// between neighbouring tables, and a Hann or a squared Blackman-Harris
// window. Output sample j sits at input time j * in_rate / out_rate (the
// position is kept exactly in integers, so it never drifts); the input
// before the first sample counts as silence.
//
//   auto r = SincFixedOutResampler::create({.in_rate = 48000, .out_rate = 16000}).value();
//   std::vector<float> in(r->input_frames_next());   // 6272 the first time
//   std::vector<float> out = r->process(in).value(); // exactly 2048
//
//   auto d = SincFixedInResampler::create(dictation_converter_config(48000)).value();
//   std::vector<float> out16k = d->process(block_of_1024).value();  // 341 or 342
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

enum class SincWindow : uint8_t {
  Hann,
  // The four-term Blackman-Harris window squared: a narrower main lobe in
  // time, far lower side lobes. Its tables are scaled to unit DC gain.
  BlackmanHarris2,
};

struct SincResamplerConfig {
  uint32_t in_rate = 48000;
  uint32_t out_rate = 16000;
  size_t chunk_size = 2048;     // output frames per call (fixed output), input frames (fixed input)
  size_t sinc_len = 256;
  double f_cutoff = 0.95;
  size_t oversampling = 128;
  SincWindow window = SincWindow::Hann;
};

// Rates this converter accepts (either side).
inline constexpr uint32_t kMinResamplerRate = 1;
inline constexpr uint32_t kMaxResamplerRate = 768000;

namespace detail {

// The kernel tables and the input history shared by both converters.
class SincCore {
 public:
  explicit SincCore(const SincResamplerConfig& config, size_t reserve);
  double ratio() const { return double(config_.out_rate) / double(config_.in_rate); }
  size_t sinc_len() const { return sinc_len_; }
  uint64_t received() const { return received_; }
  // Input frames that must have arrived before output j can be computed.
  uint64_t input_needed_for(uint64_t j) const;
  void append(std::span<const float> input);
  float output(uint64_t j) const;
  // Outputs j0 .. j0 + n - 1 into dst, each the same as output(j).
  void outputs(uint64_t j0, size_t n, float* dst) const;
  // Output frames the input received so far accounts for:
  // ceil(received * out_rate / in_rate).
  uint64_t outputs_for_received() const;
  // Appends silence until output j can be computed.
  void pad_for(uint64_t j);
  // Forgets the input no output from j on reads.
  void drop_before(uint64_t j);

 private:
  // First input index (may be negative) read for output j, and the table
  // position (0 .. oversampling) of its fractional part, in units of 1/out_rate.
  void locate(uint64_t j, int64_t& start, uint64_t& sub_num) const;
  // m outputs at inputs xs[i] and table positions os[i] + as[i] into
  // dst[i * stride]; `shared`: one table position for all, the inputs
  // equally spaced.
  void group_outputs(const float* const* xs, const size_t* os, const float* as, size_t m, bool shared, float* dst,
                     size_t stride) const;

  SincResamplerConfig config_;
  size_t sinc_len_;
  // oversampling tables of sinc_len taps: table o holds the kernel for a
  // read position o / oversampling samples past an integer.
  std::vector<float> tables_;
  // Where the CPU has 16-lane vectors and outputs fall between tables: table
  // o and o + 1 (o < oversampling - 1) interleaved in blocks of eight taps,
  // 2 sinc_len floats per pair.
  std::vector<float> pairs_;
  // Outputs after which the table positions repeat: out_rate / gcd(in_rate, out_rate).
  size_t period_ = 0;
  // Input samples from global index buf_start_ on (earlier ones are no
  // longer read).
  std::vector<float> buf_;
  int64_t buf_start_ = 0;
  uint64_t received_ = 0;  // input frames taken so far
};

kavlo::Status check_config(const SincResamplerConfig& config);

}  // namespace detail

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
  double ratio() const { return core_.ratio(); }
  size_t sinc_len() const { return core_.sinc_len(); }

  // Converts exactly input_frames_next() frames into chunk_size frames; any
  // other input length is an error.
  kavlo::Result<std::vector<float>> process(std::span<const float> input);
  kavlo::Status process_into(std::span<const float> input, std::span<float> output);
  // Ends the input with `tail` (fewer than input_frames_next() frames, maybe
  // none): returns every output frame still owed for the input received,
  // ceil(input frames * ratio) in all, reading silence past its end (the
  // look-ahead the filter window needs). The converter is spent afterwards.
  kavlo::Result<std::vector<float>> finish(std::span<const float> tail);

 private:
  explicit SincFixedOutResampler(const SincResamplerConfig& config);
  size_t compute_needed() const;

  SincResamplerConfig config_;
  detail::SincCore core_;
  uint64_t produced_ = 0;  // output frames produced so far
  size_t needed_ = 0;
};

// Takes exactly chunk_size input frames per call and returns every output
// frame whose filter window the input received so far covers: about
// chunk_size * ratio per call, fewer on the first call (the window reaches
// sinc_len / 2 frames ahead of the output position).
class SincFixedInResampler {
 public:
  // The same checks as SincFixedOutResampler::create.
  static kavlo::Result<std::unique_ptr<SincFixedInResampler>> create(const SincResamplerConfig& config);

  size_t input_frames() const { return config_.chunk_size; }
  // The most frames one call can return.
  size_t output_frames_max() const { return max_out_; }
  double ratio() const { return core_.ratio(); }
  uint32_t in_rate() const { return config_.in_rate; }

  // Any input length other than chunk_size is an error.
  kavlo::Result<std::vector<float>> process(std::span<const float> input);
  // Appends the new output frames to `out`.
  kavlo::Status process_append(std::span<const float> input, std::vector<float>& out);
  // Ends the input with `tail` (fewer than chunk_size frames, maybe none):
  // appends every output frame still owed, so that the whole stream gives
  // ceil(input frames * ratio) frames, reading silence past the end of the
  // input (the look-ahead the filter window needs). The converter is spent
  // afterwards.
  kavlo::Status finish_append(std::span<const float> tail, std::vector<float>& out);

 private:
  explicit SincFixedInResampler(const SincResamplerConfig& config);

  SincResamplerConfig config_;
  detail::SincCore core_;
  uint64_t produced_ = 0;
  size_t max_out_ = 0;
};

// The dictation converter: blocks of 1024 input frames to 16 kHz, sinc
// length 256, oversampling 256, cut-off 0.95, squared Blackman-Harris window.
SincResamplerConfig dictation_converter_config(uint32_t in_rate);

}  // namespace vantro::voice_engine::sync

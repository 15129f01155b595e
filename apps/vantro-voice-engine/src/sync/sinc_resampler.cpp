#include "vantro/voice_engine/sync/sinc_resampler.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace vantro::voice_engine::sync {

namespace {

int64_t floor_div(int64_t num, int64_t den) {
  int64_t q = num / den;
  if ((num % den != 0) && ((num < 0) != (den < 0))) --q;
  return q;
}

// Dot product of two sinc_len-long rows (a multiple of 8) with eight
// partial sums, so the compiler can keep them in vector registers.
float dot(const float* x, const float* h, size_t n) {
  float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  for (size_t i = 0; i < n; i += 8)
    for (size_t k = 0; k < 8; ++k) acc[k] += x[i + k] * h[i + k];
  return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
}

}  // namespace

kavlo::Result<std::unique_ptr<SincFixedOutResampler>> SincFixedOutResampler::create(const SincResamplerConfig& c) {
  for (uint32_t rate : {c.in_rate, c.out_rate})
    if (rate < kMinResamplerRate || rate > kMaxResamplerRate)
      return kavlo::failf("unsupported sample rate for resampling: {} Hz", rate);
  if (c.chunk_size == 0 || c.sinc_len == 0 || c.oversampling == 0)
    return kavlo::fail("resampler chunk size, sinc length and oversampling must be positive");
  if (!(c.f_cutoff > 0.0 && c.f_cutoff <= 1.0)) return kavlo::failf("resampler cut-off {} is not in (0, 1]", c.f_cutoff);
  return std::unique_ptr<SincFixedOutResampler>(new SincFixedOutResampler(c));
}

SincFixedOutResampler::SincFixedOutResampler(const SincResamplerConfig& c)
    : config_(c), sinc_len_((c.sinc_len + 7) / 8 * 8) {
  const size_t L = sinc_len_, O = config_.oversampling;
  const double fc = config_.f_cutoff * std::min(1.0, ratio());
  const double half = double(L) / 2.0;
  tables_.assign(O * L, 0.0f);
  for (size_t o = 0; o < O; ++o) {
    for (size_t n = 0; n < L; ++n) {
      // Distance of tap n from the output position, in input samples.
      const double x = double(n) - half - double(o) / double(O);
      if (std::abs(x) > half) continue;
      const double t = fc * x;
      const double sinc = t == 0.0 ? 1.0 : std::sin(std::numbers::pi * t) / (std::numbers::pi * t);
      const double hann = 0.5 * (1.0 + std::cos(2.0 * std::numbers::pi * x / double(L)));
      tables_[o * L + n] = float(fc * sinc * hann);
    }
  }
  buf_start_ = -int64_t(L / 2);
  buf_.assign(L / 2, 0.0f);
  buf_.reserve(L + size_t(std::ceil(double(config_.chunk_size) / ratio())) + 2 * L);
  // ceil(chunk / ratio) + L / 2, exactly.
  needed_ = size_t((uint64_t(config_.chunk_size) * config_.in_rate + config_.out_rate - 1) / config_.out_rate) + L / 2;
}

void SincFixedOutResampler::locate(uint64_t j, int64_t& start, uint64_t& sub_num) const {
  const int64_t in = config_.in_rate, out = config_.out_rate;
  const int64_t num = int64_t(j) * in - int64_t(sinc_len_ / 2) * out;
  start = floor_div(num, out);
  sub_num = uint64_t(num - start * out) * config_.oversampling;  // table position times `out`
}

size_t SincFixedOutResampler::compute_needed() const {
  // The last output of the next call reads up to start + L (inclusive, for
  // the interpolation partner of the last table).
  int64_t start;
  uint64_t sub;
  locate(produced_ + config_.chunk_size - 1, start, sub);
  const int64_t end = start + int64_t(sinc_len_) + 1;
  return end > int64_t(received_) ? size_t(end - int64_t(received_)) : 0;
}

kavlo::Result<std::vector<float>> SincFixedOutResampler::process(std::span<const float> input) {
  std::vector<float> out(config_.chunk_size);
  if (auto s = process_into(input, out); !s) return kavlo::fail(std::move(s.error()));
  return out;
}

kavlo::Status SincFixedOutResampler::process_into(std::span<const float> input, std::span<float> output) {
  if (input.size() != needed_)
    return kavlo::failf("resampler expected {} input frames, got {}", needed_, input.size());
  if (output.size() != config_.chunk_size)
    return kavlo::failf("resampler output holds {} frames, expected {}", output.size(), config_.chunk_size);
  buf_.insert(buf_.end(), input.begin(), input.end());
  received_ += input.size();

  const size_t L = sinc_len_, O = config_.oversampling;
  const uint64_t out_rate = config_.out_rate;
  for (size_t i = 0; i < config_.chunk_size; ++i) {
    int64_t start;
    uint64_t sub;
    locate(produced_ + i, start, sub);
    const size_t o = size_t(sub / out_rate);
    const float a = float(double(sub % out_rate) / double(out_rate));
    const float* x = buf_.data() + (start - buf_start_);
    float y = dot(x, &tables_[o * L], L);
    if (a > 0.0f) {
      // The neighbouring table; past the last one, table 0 one sample on.
      const float y2 = o + 1 < O ? dot(x, &tables_[(o + 1) * L], L) : dot(x + 1, &tables_[0], L);
      y = (1.0f - a) * y + a * y2;
    }
    output[i] = y;
  }
  produced_ += config_.chunk_size;

  int64_t next_start;
  uint64_t sub;
  locate(produced_, next_start, sub);
  const int64_t drop = std::clamp<int64_t>(next_start - buf_start_, 0, int64_t(buf_.size()));
  buf_.erase(buf_.begin(), buf_.begin() + drop);
  buf_start_ += drop;
  needed_ = compute_needed();
  return {};
}

}  // namespace vantro::voice_engine::sync

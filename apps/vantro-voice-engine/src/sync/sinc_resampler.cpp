#include "vantro/voice_engine/sync/sinc_resampler.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <numbers>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

#if defined(__x86_64__)
// N dot products of the same kind as dot(), side by side: lane k of each
// accumulator sums the products of taps k, k + 8, ... in the same order and
// the lanes are added in the same tree, so each result equals dot()'s to the
// bit (no fused multiply-add), while the N independent sums keep the vector
// units busy. kSharedH: every product reads h[0]; kPairedX: products 2i and
// 2i + 1 read the same input x[2i]. Both save loads.
template <size_t N, bool kSharedH, bool kPairedX>
__attribute__((target("avx2"))) void dots_avx2(const float* const* x, const float* const* h, size_t n, float* out) {
  __m256 acc[N];
  // Unrolled, so that the accumulators live in registers at any optimisation level.
#pragma GCC unroll 16
  for (size_t k = 0; k < N; ++k) acc[k] = _mm256_setzero_ps();
  for (size_t i = 0; i < n; i += 8) {
    const __m256 h0 = kSharedH ? _mm256_loadu_ps(h[0] + i) : _mm256_setzero_ps();
    __m256 xv = _mm256_setzero_ps();
#pragma GCC unroll 16
    for (size_t k = 0; k < N; ++k) {
      if (!kPairedX || k % 2 == 0) xv = _mm256_loadu_ps(x[k] + i);
      const __m256 hv = kSharedH ? h0 : _mm256_loadu_ps(h[k] + i);
      acc[k] = _mm256_add_ps(acc[k], _mm256_mul_ps(xv, hv));
    }
  }
#pragma GCC unroll 16
  for (size_t k = 0; k < N; ++k) {
    alignas(32) float a[8];
    _mm256_store_ps(a, acc[k]);
    out[k] = ((a[0] + a[1]) + (a[2] + a[3])) + ((a[4] + a[5]) + (a[6] + a[7]));
  }
}

// N outputs at inputs x0, x0 + step, ... that all read the neighbouring
// tables ha and hb: out[2k] and out[2k + 1] are dot(x_k, ha) and
// dot(x_k, hb), each summed as dots_avx2 sums it. The two tables are loaded
// once for all N inputs, and each input once for both tables.
template <size_t N>
__attribute__((target("avx2"))) void pair_dots_shared_avx2(const float* x0, ptrdiff_t step, const float* ha,
                                                           const float* hb, size_t n, float* out) {
  __m256 acc[2 * N];
#pragma GCC unroll 16
  for (size_t k = 0; k < 2 * N; ++k) acc[k] = _mm256_setzero_ps();
  for (size_t i = 0; i < n; i += 8) {
    const __m256 av = _mm256_loadu_ps(ha + i);
    const __m256 bv = _mm256_loadu_ps(hb + i);
#pragma GCC unroll 16
    for (size_t k = 0; k < N; ++k) {
      const __m256 xv = _mm256_loadu_ps(x0 + ptrdiff_t(k) * step + i);
      acc[2 * k] = _mm256_add_ps(acc[2 * k], _mm256_mul_ps(xv, av));
      acc[2 * k + 1] = _mm256_add_ps(acc[2 * k + 1], _mm256_mul_ps(xv, bv));
    }
  }
#pragma GCC unroll 16
  for (size_t k = 0; k < 2 * N; ++k) {
    alignas(32) float a[8];
    _mm256_store_ps(a, acc[k]);
    out[k] = ((a[0] + a[1]) + (a[2] + a[3])) + ((a[4] + a[5]) + (a[6] + a[7]));
  }
}

// The same for any count: six outputs (twelve sums) at a time, then the rest.
void pair_dots_shared_avx2_n(const float* x0, ptrdiff_t step, const float* ha, const float* hb, size_t count,
                             size_t n, float* out) {
  using Kernel = void (*)(const float*, ptrdiff_t, const float*, const float*, size_t, float*);
  static constexpr Kernel kernels[] = {&pair_dots_shared_avx2<1>, &pair_dots_shared_avx2<2>, &pair_dots_shared_avx2<3>,
                                       &pair_dots_shared_avx2<4>, &pair_dots_shared_avx2<5>, &pair_dots_shared_avx2<6>};
  constexpr size_t kMax = 6;
  for (size_t k = 0; k < count; k += kMax)
    kernels[std::min(kMax, count - k) - 1](x0 + ptrdiff_t(k) * step, step, ha, hb, n, out + 2 * k);
}

bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

bool has_avx512() {
  static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");
  return yes;
}

// The pairwise tree dots_avx2 adds the eight lanes of a sum in.
inline float lane_sum(const float* a) { return ((a[0] + a[1]) + (a[2] + a[3])) + ((a[4] + a[5]) + (a[6] + a[7])); }

// The two eight-lane sums of each of N 16-lane accumulators: out[2k] from
// the low half of acc[k], out[2k + 1] from its high half.
template <size_t N>
__attribute__((target("avx512f"))) inline void store_sums(const __m512* acc, float* out) {
#pragma GCC unroll 16
  for (size_t k = 0; k < N; ++k) {
    alignas(64) float a[16];
    _mm512_store_ps(a, acc[k]);
    out[2 * k] = lane_sum(a);
    out[2 * k + 1] = lane_sum(a + 8);
  }
}

// The same sums as dots_avx2, two in each 16-lane register (eight lanes
// each, in the same order), so that every multiply and add does the work of
// two. kPaired: product k reads tables hp[k] (low half) and the next one
// (high half), interleaved in blocks of eight as SincCore's pair tables hold
// them, at one input x[k]; out[2k] and out[2k + 1] are its two sums. Shared:
// products 2k and 2k + 1 read inputs x[2k] and x[2k + 1] and the one table
// hp[0].
template <size_t N, bool kPaired>
__attribute__((target("avx512f,avx512dq"))) void dots_avx512(const float* const* x, const float* const* hp, size_t n,
                                                             float* out) {
  __m512 acc[N];
#pragma GCC unroll 16
  for (size_t k = 0; k < N; ++k) acc[k] = _mm512_setzero_ps();
  for (size_t i = 0; i < n; i += 8) {
    const __m512 h0 = kPaired ? _mm512_setzero_ps() : _mm512_broadcast_f32x8(_mm256_loadu_ps(hp[0] + i));
#pragma GCC unroll 16
    for (size_t k = 0; k < N; ++k) {
      __m512 xv, hv;
      if (kPaired) {
        xv = _mm512_broadcast_f32x8(_mm256_loadu_ps(x[k] + i));
        hv = _mm512_loadu_ps(hp[k] + 2 * i);
      } else {
        xv = _mm512_insertf32x8(_mm512_castps256_ps512(_mm256_loadu_ps(x[2 * k] + i)), _mm256_loadu_ps(x[2 * k + 1] + i),
                                1);
        hv = h0;
      }
      acc[k] = _mm512_add_ps(acc[k], _mm512_mul_ps(xv, hv));
    }
  }
  store_sums<N>(acc, out);
}

// N outputs at inputs x0, x0 + step, ... that all read the pair table hp
// (as dots_avx512 kPaired, with the table loaded once for all of them).
template <size_t N>
__attribute__((target("avx512f,avx512dq"))) void pair_dots_shared_avx512(const float* x0, ptrdiff_t step,
                                                                         const float* hp, size_t n, float* out) {
  __m512 acc[N];
#pragma GCC unroll 16
  for (size_t k = 0; k < N; ++k) acc[k] = _mm512_setzero_ps();
  for (size_t i = 0; i < n; i += 8) {
    const __m512 hv = _mm512_loadu_ps(hp + 2 * i);
#pragma GCC unroll 16
    for (size_t k = 0; k < N; ++k)
      acc[k] = _mm512_add_ps(acc[k], _mm512_mul_ps(_mm512_broadcast_f32x8(_mm256_loadu_ps(x0 + ptrdiff_t(k) * step + i)), hv));
  }
  store_sums<N>(acc, out);
}

// The same for any count up to 16 (more in several calls): out[2k],
// out[2k + 1] for k < count, in one call, so that the sums run side by side.
template <size_t... N>
void pair_dots_shared_n(std::index_sequence<N...>, const float* x0, ptrdiff_t step, const float* hp, size_t count,
                        size_t n, float* out) {
  using Kernel = void (*)(const float*, ptrdiff_t, const float*, size_t, float*);
  static constexpr Kernel kernels[] = {&pair_dots_shared_avx512<N + 1>...};
  constexpr size_t kMax = sizeof...(N);
  for (size_t k = 0; k < count; k += kMax)
    kernels[std::min(kMax, count - k) - 1](x0 + ptrdiff_t(k) * step, step, hp, n, out + 2 * k);
}

void pair_dots_shared(const float* x0, ptrdiff_t step, const float* hp, size_t count, size_t n, float* out) {
  pair_dots_shared_n(std::make_index_sequence<16>{}, x0, step, hp, count, n, out);
}
#endif

// out[k] = dot(x[k], h[k], n) for k < count.
void dots(const float* const* x, const float* const* h, size_t count, size_t n, float* out) {
#if defined(__x86_64__)
  if (has_avx2()) {
    size_t k = 0;
    if (has_avx512())
      for (; k + 16 <= count && std::all_of(h + k, h + k + 16, [&](const float* p) { return p == h[k]; }); k += 16)
        dots_avx512<8, false>(x + k, h + k, n, out + k);
    for (; k + 8 <= count; k += 8) {
      const float* const* xk = x + k;
      const float* const* hk = h + k;
      bool shared_h = true, paired_x = true;
      for (size_t i = 1; i < 8; ++i) shared_h = shared_h && hk[i] == hk[0];
      for (size_t i = 0; i < 8; i += 2) paired_x = paired_x && xk[i + 1] == xk[i];
      if (shared_h)
        dots_avx2<8, true, false>(xk, hk, n, out + k);
      else if (paired_x)
        dots_avx2<8, false, true>(xk, hk, n, out + k);
      else
        dots_avx2<8, false, false>(xk, hk, n, out + k);
    }
    for (; k + 4 <= count; k += 4) dots_avx2<4, false, false>(x + k, h + k, n, out + k);
    for (; k < count; ++k) dots_avx2<1, false, false>(x + k, h + k, n, out + k);
    return;
  }
#endif
  for (size_t k = 0; k < count; ++k) out[k] = dot(x[k], h[k], n);
}

// The window at distance x (|x| <= L / 2) from the centre of an L-tap kernel.
double window_at(SincWindow w, double x, double L) {
  if (w == SincWindow::Hann) return 0.5 * (1.0 + std::cos(2.0 * std::numbers::pi * x / L));
  const double u = 2.0 * std::numbers::pi * (x / L + 0.5);
  const double bh = 0.35875 - 0.48829 * std::cos(u) + 0.14128 * std::cos(2.0 * u) - 0.01168 * std::cos(3.0 * u);
  return bh * bh;
}

}  // namespace

namespace detail {

kavlo::Status check_config(const SincResamplerConfig& c) {
  for (uint32_t rate : {c.in_rate, c.out_rate})
    if (rate < kMinResamplerRate || rate > kMaxResamplerRate)
      return kavlo::failf("unsupported sample rate for resampling: {} Hz", rate);
  if (c.chunk_size == 0 || c.sinc_len == 0 || c.oversampling == 0)
    return kavlo::fail("resampler chunk size, sinc length and oversampling must be positive");
  if (!(c.f_cutoff > 0.0 && c.f_cutoff <= 1.0)) return kavlo::failf("resampler cut-off {} is not in (0, 1]", c.f_cutoff);
  return {};
}

SincCore::SincCore(const SincResamplerConfig& c, size_t reserve) : config_(c), sinc_len_((c.sinc_len + 7) / 8 * 8) {
  const size_t L = sinc_len_, O = config_.oversampling;
  const double fc = config_.f_cutoff * std::min(1.0, ratio());
  const double half = double(L) / 2.0;
  tables_.assign(O * L, 0.0f);
  for (size_t o = 0; o < O; ++o) {
    double sum = 0.0;
    std::vector<double> row(L, 0.0);
    for (size_t n = 0; n < L; ++n) {
      // Distance of tap n from the output position, in input samples.
      const double x = double(n) - half - double(o) / double(O);
      if (std::abs(x) > half) continue;
      const double t = fc * x;
      const double sinc = t == 0.0 ? 1.0 : std::sin(std::numbers::pi * t) / (std::numbers::pi * t);
      row[n] = fc * sinc * window_at(config_.window, x, double(L));
      sum += row[n];
    }
    const double scale = config_.window == SincWindow::BlackmanHarris2 && sum > 0.0 ? 1.0 / sum : 1.0;
    for (size_t n = 0; n < L; ++n) tables_[o * L + n] = float(row[n] * scale);
  }
  period_ = config_.out_rate / std::gcd(config_.in_rate, config_.out_rate);
#if defined(__x86_64__)
  // Outputs between two table positions read neighbouring tables at the same
  // input (unless the conversion never falls between them): the 16-lane
  // kernel reads each neighbouring pair interleaved, tables o and o + 1 in
  // alternate blocks of eight taps.
  if (has_avx512() && uint64_t(config_.in_rate) * O % config_.out_rate != 0 && O > 1) {
    pairs_.assign((O - 1) * 2 * L, 0.0f);
    for (size_t o = 0; o + 1 < O; ++o)
      for (size_t b = 0; b < L; b += 8)
        for (size_t k = 0; k < 8; ++k) {
          pairs_[o * 2 * L + 2 * b + k] = tables_[o * L + b + k];
          pairs_[o * 2 * L + 2 * b + 8 + k] = tables_[(o + 1) * L + b + k];
        }
  }
#endif
  buf_start_ = -int64_t(L / 2);
  buf_.assign(L / 2, 0.0f);
  buf_.reserve(L + reserve + 2 * L);
}

void SincCore::locate(uint64_t j, int64_t& start, uint64_t& sub_num) const {
  const int64_t in = config_.in_rate, out = config_.out_rate;
  const int64_t num = int64_t(j) * in - int64_t(sinc_len_ / 2) * out;
  start = floor_div(num, out);
  sub_num = uint64_t(num - start * out) * config_.oversampling;  // table position times `out`
}

uint64_t SincCore::input_needed_for(uint64_t j) const {
  // Output j reads up to start + L (inclusive, for the interpolation partner
  // of the last table).
  int64_t start;
  uint64_t sub;
  locate(j, start, sub);
  const int64_t end = start + int64_t(sinc_len_) + 1;
  return end > 0 ? uint64_t(end) : 0;
}

void SincCore::append(std::span<const float> input) {
  buf_.insert(buf_.end(), input.begin(), input.end());
  received_ += input.size();
}

uint64_t SincCore::outputs_for_received() const {
  const unsigned __int128 num = static_cast<unsigned __int128>(received_) * config_.out_rate;
  return uint64_t((num + config_.in_rate - 1) / config_.in_rate);
}

void SincCore::pad_for(uint64_t j) {
  const uint64_t need = input_needed_for(j);
  if (need > received_) buf_.resize(buf_.size() + size_t(need - received_), 0.0f);
  // The silence is not input: received_ keeps counting real frames only.
}

float SincCore::output(uint64_t j) const {
  float y;
  outputs(j, 1, &y);
  return y;
}

namespace {
// Outputs that go through the kernels together.
constexpr size_t kGroup = 16;
}  // namespace

void SincCore::outputs(uint64_t j0, size_t n, float* dst) const {
  const uint64_t out_rate = config_.out_rate;
  const float* xs[kGroup];
  size_t os[kGroup];
  float as[kGroup];
  if (period_ * 4 <= n) {
    // Table positions repeat every period_ outputs (period_ * in_rate is a
    // multiple of out_rate): the outputs of one phase read the same tables
    // at inputs `step` apart, and go through the kernels together.
    const ptrdiff_t step = ptrdiff_t(uint64_t(config_.in_rate) * period_ / out_rate);
    for (size_t p = 0; p < period_; ++p) {
      int64_t start;
      uint64_t sub;
      locate(j0 + p, start, sub);
      const float* x0 = buf_.data() + (start - buf_start_);
      const size_t count = (n - p + period_ - 1) / period_;
      for (size_t k0 = 0; k0 < count; k0 += kGroup) {
        const size_t m = std::min(kGroup, count - k0);
        for (size_t k = 0; k < m; ++k) {
          xs[k] = x0 + ptrdiff_t(k0 + k) * step;
          os[k] = size_t(sub / out_rate);
          as[k] = float(double(sub % out_rate) / double(out_rate));
        }
        group_outputs(xs, os, as, m, true, dst + p + k0 * period_, period_);
      }
    }
    return;
  }
  for (size_t g = 0; g < n; g += kGroup) {
    const size_t m = std::min(kGroup, n - g);
    for (size_t i = 0; i < m; ++i) {
      int64_t start;
      uint64_t sub;
      locate(j0 + g + i, start, sub);
      os[i] = size_t(sub / out_rate);
      as[i] = float(double(sub % out_rate) / double(out_rate));
      xs[i] = buf_.data() + (start - buf_start_);
    }
    group_outputs(xs, os, as, m, false, dst + g, 1);
  }
}

void SincCore::group_outputs(const float* const* xs, const size_t* os, const float* as, size_t m, bool shared,
                             float* dst, size_t stride) const {
  const size_t L = sinc_len_, O = config_.oversampling;
  float d[2 * kGroup];
#if defined(__x86_64__)
  if (!pairs_.empty() && shared && as[0] > 0.0f && os[0] + 1 < O) {
    // One pair of tables for all, loaded once.
    pair_dots_shared(xs[0], m > 1 ? xs[1] - xs[0] : 0, &pairs_[os[0] * 2 * L], m, L, d);
    for (size_t i = 0; i < m; ++i) dst[i * stride] = (1.0f - as[i]) * d[2 * i] + as[i] * d[2 * i + 1];
    return;
  }
  if (!pairs_.empty() && !shared && m == kGroup) {
    // Tables o and o + 1 of every output at once (the second sum unused
    // where an output sits on a table); an output on the last table, whose
    // neighbour is table 0 one sample on, takes a stand-in pair here and is
    // computed on its own below.
    const float* hs[kGroup];
    bool last_table = false;
    for (size_t i = 0; i < m; ++i) {
      last_table = last_table || os[i] + 1 >= O;
      hs[i] = &pairs_[(os[i] + 1 < O ? os[i] : 0) * 2 * L];
    }
    dots_avx512<kGroup, true>(xs, hs, L, d);
    for (size_t i = 0; i < m; ++i)
      dst[i * stride] = as[i] > 0.0f ? (1.0f - as[i]) * d[2 * i] + as[i] * d[2 * i + 1] : d[2 * i];
    for (size_t i = 0; last_table && i < m; ++i)
      if (os[i] + 1 >= O) group_outputs(xs + i, os + i, as + i, 1, false, dst + i * stride, stride);
    return;
  }
  if (pairs_.empty() && shared && as[0] > 0.0f && os[0] + 1 < O && has_avx2()) {
    // All of them between the same two tables: both loaded once for all.
    pair_dots_shared_avx2_n(xs[0], m > 1 ? xs[1] - xs[0] : 0, &tables_[os[0] * L], &tables_[(os[0] + 1) * L], m, L, d);
    for (size_t i = 0; i < m; ++i) {
      float y = d[2 * i];
      const float y2 = d[2 * i + 1];
      y = (1.0f - as[i]) * y + as[i] * y2;
      dst[i * stride] = y;
    }
    return;
  }
#endif
  // One or two table products per output through dots(); each output then
  // blends its pair as on its own.
  const float* px[2 * kGroup];
  const float* hs[2 * kGroup];
  size_t count = 0;
  for (size_t i = 0; i < m; ++i) {
    const size_t o = os[i];
    px[count] = xs[i];
    hs[count++] = &tables_[o * L];
    if (as[i] > 0.0f) {
      // The neighbouring table; past the last one, table 0 one sample on.
      px[count] = o + 1 < O ? xs[i] : xs[i] + 1;
      hs[count++] = o + 1 < O ? &tables_[(o + 1) * L] : &tables_[0];
    }
  }
  dots(px, hs, count, L, d);
  for (size_t i = 0, k = 0; i < m; ++i) {
    float y = d[k++];
    if (as[i] > 0.0f) {
      const float y2 = d[k++];
      y = (1.0f - as[i]) * y + as[i] * y2;
    }
    dst[i * stride] = y;
  }
}

void SincCore::drop_before(uint64_t j) {
  int64_t next_start;
  uint64_t sub;
  locate(j, next_start, sub);
  const int64_t drop = std::clamp<int64_t>(next_start - buf_start_, 0, int64_t(buf_.size()));
  buf_.erase(buf_.begin(), buf_.begin() + drop);
  buf_start_ += drop;
}

}  // namespace detail

// ---- fixed output ----

kavlo::Result<std::unique_ptr<SincFixedOutResampler>> SincFixedOutResampler::create(const SincResamplerConfig& c) {
  if (auto st = detail::check_config(c); !st) return kavlo::fail(std::move(st.error()));
  return std::unique_ptr<SincFixedOutResampler>(new SincFixedOutResampler(c));
}

SincFixedOutResampler::SincFixedOutResampler(const SincResamplerConfig& c)
    : config_(c), core_(c, size_t(std::ceil(double(c.chunk_size) * double(c.in_rate) / double(c.out_rate)))) {
  // ceil(chunk / ratio) + L / 2, exactly.
  needed_ = size_t((uint64_t(config_.chunk_size) * config_.in_rate + config_.out_rate - 1) / config_.out_rate) +
            core_.sinc_len() / 2;
}

size_t SincFixedOutResampler::compute_needed() const {
  const uint64_t end = core_.input_needed_for(produced_ + config_.chunk_size - 1);
  return end > core_.received() ? size_t(end - core_.received()) : 0;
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
  core_.append(input);
  core_.outputs(produced_, config_.chunk_size, output.data());
  produced_ += config_.chunk_size;
  core_.drop_before(produced_);
  needed_ = compute_needed();
  return {};
}

kavlo::Result<std::vector<float>> SincFixedOutResampler::finish(std::span<const float> tail) {
  if (tail.size() >= needed_ && needed_ > 0)
    return kavlo::failf("resampler tail holds {} frames, fewer than {} expected", tail.size(), needed_);
  core_.append(tail);
  std::vector<float> out;
  const uint64_t total = core_.outputs_for_received();
  if (total > produced_) {
    core_.pad_for(total - 1);
    out.reserve(size_t(total - produced_));
    while (produced_ < total) out.push_back(core_.output(produced_++));
  }
  needed_ = 0;
  return out;
}

// ---- fixed input ----

kavlo::Result<std::unique_ptr<SincFixedInResampler>> SincFixedInResampler::create(const SincResamplerConfig& c) {
  if (auto st = detail::check_config(c); !st) return kavlo::fail(std::move(st.error()));
  return std::unique_ptr<SincFixedInResampler>(new SincFixedInResampler(c));
}

SincFixedInResampler::SincFixedInResampler(const SincResamplerConfig& c)
    : config_(c),
      core_(c, c.chunk_size),
      max_out_(size_t((uint64_t(c.chunk_size) * c.out_rate + c.in_rate - 1) / c.in_rate) + 1) {}

kavlo::Result<std::vector<float>> SincFixedInResampler::process(std::span<const float> input) {
  std::vector<float> out;
  out.reserve(max_out_);
  if (auto s = process_append(input, out); !s) return kavlo::fail(std::move(s.error()));
  return out;
}

kavlo::Status SincFixedInResampler::process_append(std::span<const float> input, std::vector<float>& out) {
  if (input.size() != config_.chunk_size)
    return kavlo::failf("resampler expected {} input frames, got {}", config_.chunk_size, input.size());
  core_.append(input);
  size_t ready = 0;
  while (core_.input_needed_for(produced_ + ready) <= core_.received()) ++ready;
  const size_t at = out.size();
  out.resize(at + ready);
  core_.outputs(produced_, ready, out.data() + at);
  produced_ += ready;
  core_.drop_before(produced_);
  return {};
}

kavlo::Status SincFixedInResampler::finish_append(std::span<const float> tail, std::vector<float>& out) {
  if (tail.size() >= config_.chunk_size)
    return kavlo::failf("resampler tail holds {} frames, fewer than {} expected", tail.size(), config_.chunk_size);
  core_.append(tail);
  const uint64_t total = core_.outputs_for_received();
  if (total > produced_) {
    core_.pad_for(total - 1);
    while (produced_ < total) out.push_back(core_.output(produced_++));
  }
  return {};
}

SincResamplerConfig dictation_converter_config(uint32_t in_rate) {
  return SincResamplerConfig{.in_rate = in_rate,
                             .out_rate = 16000,
                             .chunk_size = 1024,
                             .sinc_len = 256,
                             .f_cutoff = 0.95,
                             .oversampling = 256,
                             .window = SincWindow::BlackmanHarris2};
}

}  // namespace vantro::voice_engine::sync

#include "kavlo/dsp/fft.hpp"

#include <fftw3.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace kavlo::dsp {

namespace detail {

// The plans of one length. The aligned pair is planned on FFTW's own
// (maximally aligned) buffers and runs on caller buffers with the same SIMD
// alignment; the unaligned pair, made on first need, runs on any buffers.
struct RealFftPlans {
  size_t n = 0;
  fftwf_plan forward = nullptr;
  fftwf_plan inverse = nullptr;
  std::atomic<fftwf_plan> forward_unaligned{nullptr};
  std::atomic<fftwf_plan> inverse_unaligned{nullptr};
  float* real_buf = nullptr;
  fftwf_complex* complex_buf = nullptr;
};

}  // namespace detail

namespace {

using detail::RealFftPlans;

[[noreturn]] void precondition_failed(const char* what) {
  std::fprintf(stderr, "kavlo::dsp::RealFft: %s\n", what);
  std::abort();
}

// FFTW's planner (and plan destruction) is not thread-safe: every planner
// call of the process goes through this lock. Executing a finished plan on
// new arrays is thread-safe and needs no lock.
std::mutex& planner_mutex() {
  static std::mutex m;
  return m;
}

// Measured plans for the fixed frame sizes of the audio chain (up to 4096
// points, a few milliseconds of planning once per process); estimated plans
// for the long, odd lengths of the delay estimator, where measuring would
// take far longer than the transforms it speeds up.
unsigned plan_flags(size_t n) { return n <= 4096 ? FFTW_MEASURE : FFTW_ESTIMATE; }

RealFftPlans* plans_for(size_t n) {
  // Plans live until the process exits: handles can be copied freely and
  // never outlive them.
  static std::unordered_map<size_t, std::unique_ptr<RealFftPlans>>* cache =
      new std::unordered_map<size_t, std::unique_ptr<RealFftPlans>>();
  std::lock_guard<std::mutex> lock(planner_mutex());
  auto it = cache->find(n);
  if (it != cache->end()) return it->second.get();
  auto p = std::make_unique<RealFftPlans>();
  p->n = n;
  p->real_buf = fftwf_alloc_real(n);
  p->complex_buf = fftwf_alloc_complex(n / 2 + 1);
  if (!p->real_buf || !p->complex_buf) precondition_failed("cannot allocate planning buffers");
  const int len = static_cast<int>(n);
  p->forward = fftwf_plan_dft_r2c_1d(len, p->real_buf, p->complex_buf, plan_flags(n));
  p->inverse = fftwf_plan_dft_c2r_1d(len, p->complex_buf, p->real_buf, plan_flags(n));
  if (!p->forward || !p->inverse) precondition_failed("FFTW could not plan the transform");
  RealFftPlans* raw = p.get();
  cache->emplace(n, std::move(p));
  return raw;
}

fftwf_plan unaligned(RealFftPlans* p, bool forward) {
  std::atomic<fftwf_plan>& slot = forward ? p->forward_unaligned : p->inverse_unaligned;
  fftwf_plan plan = slot.load(std::memory_order_acquire);
  if (plan) return plan;
  std::lock_guard<std::mutex> lock(planner_mutex());
  plan = slot.load(std::memory_order_relaxed);
  if (plan) return plan;
  const int len = static_cast<int>(p->n);
  const unsigned flags = FFTW_ESTIMATE | FFTW_UNALIGNED;
  plan = forward ? fftwf_plan_dft_r2c_1d(len, p->real_buf, p->complex_buf, flags)
                 : fftwf_plan_dft_c2r_1d(len, p->complex_buf, p->real_buf, flags);
  if (!plan) precondition_failed("FFTW could not plan the transform");
  slot.store(plan, std::memory_order_release);
  return plan;
}

bool overlaps(const void* a, size_t a_bytes, const void* b, size_t b_bytes) {
  const auto pa = reinterpret_cast<uintptr_t>(a);
  const auto pb = reinterpret_cast<uintptr_t>(b);
  return pa < pb + b_bytes && pb < pa + a_bytes;
}

}  // namespace

RealFft::RealFft(size_t n) : n_(n) {
  if (n == 0 || n > static_cast<size_t>(INT32_MAX)) precondition_failed("length must be between 1 and 2^31 - 1");
  plans_ = plans_for(n);
}

void RealFft::forward(std::span<const float> in, std::span<Complex> out) const {
  if (in.size() != n_ || out.size() != bins()) precondition_failed("forward: buffer lengths do not match the plan");
  if (overlaps(in.data(), in.size_bytes(), out.data(), out.size_bytes()))
    precondition_failed("forward: input and output overlap");
  auto* src = const_cast<float*>(in.data());  // an r2c plan leaves its input as it was
  auto* dst = reinterpret_cast<fftwf_complex*>(out.data());
  const bool aligned = fftwf_alignment_of(src) == 0 && fftwf_alignment_of(reinterpret_cast<float*>(dst)) == 0;
  fftwf_execute_dft_r2c(aligned ? plans_->forward : unaligned(plans_, true), src, dst);
}

void RealFft::inverse(std::span<Complex> spectrum, std::span<float> out) const {
  if (spectrum.size() != bins() || out.size() != n_) precondition_failed("inverse: buffer lengths do not match the plan");
  if (overlaps(spectrum.data(), spectrum.size_bytes(), out.data(), out.size_bytes()))
    precondition_failed("inverse: input and output overlap");
  auto* src = reinterpret_cast<fftwf_complex*>(spectrum.data());
  const bool aligned = fftwf_alignment_of(reinterpret_cast<float*>(src)) == 0 && fftwf_alignment_of(out.data()) == 0;
  fftwf_execute_dft_c2r(aligned ? plans_->inverse : unaligned(plans_, false), src, out.data());
}

}  // namespace kavlo::dsp

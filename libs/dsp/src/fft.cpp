#include "kavlo/dsp/fft.hpp"

#include <fftw3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace kavlo::dsp {

namespace detail {

// The plans of one length, made on FFTW's own (maximally aligned) buffers.
struct RealFftPlans {
  size_t n = 0;
  fftwf_plan forward = nullptr;
  fftwf_plan inverse = nullptr;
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

// Estimated plans only: a measured plan is chosen by timing candidates, so
// two processes may pick different algorithms, whose rounding differs in
// the last bits, and the same audio would come out of the noise suppressor
// (and from there into every file and upload) a sample or two apart.
unsigned plan_flags(size_t) { return FFTW_ESTIMATE; }

RealFftPlans* plans_for(size_t n) {
  // Plans live until the process exits: handles can be copied freely and
  // never outlive them.
  static auto* cache = new std::unordered_map<size_t, std::unique_ptr<RealFftPlans>>();
  std::lock_guard<std::mutex> lock(planner_mutex());
  auto it = cache->find(n);
  if (it != cache->end()) return it->second.get();
  auto p = std::make_unique<RealFftPlans>();
  p->n = n;
  float* real_buf = fftwf_alloc_real(n);
  fftwf_complex* complex_buf = fftwf_alloc_complex(n / 2 + 1);
  if (!real_buf || !complex_buf) precondition_failed("cannot allocate planning buffers");
  const int len = static_cast<int>(n);
  p->forward = fftwf_plan_dft_r2c_1d(len, real_buf, complex_buf, plan_flags(n));
  p->inverse = fftwf_plan_dft_c2r_1d(len, complex_buf, real_buf, plan_flags(n));
  fftwf_free(real_buf);
  fftwf_free(complex_buf);
  if (!p->forward || !p->inverse) precondition_failed("FFTW could not plan the transform");
  RealFftPlans* raw = p.get();
  cache->emplace(n, std::move(p));
  return raw;
}

// Per-thread aligned working buffers, grown to the longest transform the
// thread has run and kept until it exits. The plans need buffers with their
// SIMD alignment; the complex-to-real transform also overwrites its input,
// which callers' spectra must not suffer.
struct Scratch {
  float* real = nullptr;
  fftwf_complex* complex = nullptr;
  size_t real_len = 0;
  size_t complex_len = 0;
  ~Scratch() {
    fftwf_free(real);
    fftwf_free(complex);
  }
  float* reals(size_t n) {
    if (n > real_len) {
      fftwf_free(real);
      real = fftwf_alloc_real(n);
      real_len = n;
      if (!real) precondition_failed("cannot allocate working buffers");
    }
    return real;
  }
  fftwf_complex* complexes(size_t n) {
    if (n > complex_len) {
      fftwf_free(complex);
      complex = fftwf_alloc_complex(n);
      complex_len = n;
      if (!complex) precondition_failed("cannot allocate working buffers");
    }
    return complex;
  }
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

bool aligned(const void* p) { return fftwf_alignment_of(static_cast<float*>(const_cast<void*>(p))) == 0; }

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
  auto* dst = reinterpret_cast<fftwf_complex*>(out.data());
  if (aligned(in.data()) && aligned(out.data())) {
    // A real-to-complex plan leaves its input as it was.
    fftwf_execute_dft_r2c(plans_->forward, const_cast<float*>(in.data()), dst);
    return;
  }
  Scratch& s = scratch();
  float* src = s.reals(n_);
  fftwf_complex* tmp = s.complexes(bins());
  std::memcpy(src, in.data(), in.size_bytes());
  fftwf_execute_dft_r2c(plans_->forward, src, tmp);
  std::memcpy(out.data(), tmp, out.size_bytes());
}

void RealFft::inverse(std::span<const Complex> spectrum, std::span<float> out) const {
  if (spectrum.size() != bins() || out.size() != n_) precondition_failed("inverse: buffer lengths do not match the plan");
  if (overlaps(spectrum.data(), spectrum.size_bytes(), out.data(), out.size_bytes()))
    precondition_failed("inverse: input and output overlap");
  Scratch& s = scratch();
  fftwf_complex* src = s.complexes(bins());
  std::memcpy(src, spectrum.data(), spectrum.size_bytes());
  if (aligned(out.data())) {
    fftwf_execute_dft_c2r(plans_->inverse, src, out.data());
    return;
  }
  float* tmp = s.reals(n_);
  fftwf_execute_dft_c2r(plans_->inverse, src, tmp);
  std::memcpy(out.data(), tmp, out.size_bytes());
}

}  // namespace kavlo::dsp

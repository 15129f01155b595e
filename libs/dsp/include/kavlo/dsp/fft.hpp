// Real FFTs of any length, on FFTW in single precision.
//
// A RealFft is a cheap handle on the process-wide plans of one length (FFTW
// estimated plans, never timed ones: the same bits in every process). The
// plans are made the first time a length is asked for (planning is
// serialised, FFTW's planner is not thread-safe) and kept until the process
// exits. Transforms run through FFTW's new-array interface, so one RealFft
// (or several of the same length) can be used from any number of threads at
// once on their own buffers. Results do not depend on where the buffers
// lie: unaligned buffers go through per-thread aligned copies (made once per
// thread and length), so nothing is allocated per transform.
//
//   kavlo::dsp::RealFft fft(1024);
//   std::vector<kavlo::dsp::Complex> spec(fft.bins());
//   fft.forward(frame, spec);          // 1024 reals -> 513 bins
//   fft.inverse(spec, frame);          // 513 bins -> 1024 reals, times 1024
//
// Both directions are unnormalised: inverse(forward(x)) is n * x. Buffer
// lengths are preconditions (n reals, n / 2 + 1 bins); a wrong length or
// input and output sharing memory stops the process.
#pragma once

#include <complex>
#include <cstddef>
#include <span>

namespace kavlo::dsp {

using Complex = std::complex<float>;

namespace detail {
struct RealFftPlans;
}

class RealFft {
 public:
  // n >= 1.
  explicit RealFft(size_t n);

  size_t size() const { return n_; }
  size_t bins() const { return n_ / 2 + 1; }

  // in: size() reals (not changed); out: bins() complex values.
  void forward(std::span<const float> in, std::span<Complex> out) const;
  // spectrum: bins() values (not changed); out: size() reals. The imaginary
  // parts of bin 0 (and of bin n/2 for even n) are ignored.
  void inverse(std::span<const Complex> spectrum, std::span<float> out) const;

 private:
  size_t n_;
  detail::RealFftPlans* plans_;
};

}  // namespace kavlo::dsp

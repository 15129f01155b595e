#include <unistd.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <numbers>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kavlo/dsp/fft.hpp"

namespace {

using kavlo::dsp::Complex;
using kavlo::dsp::RealFft;

std::vector<float> noise(size_t n, uint32_t seed) {
  std::vector<float> v(n);
  uint32_t s = seed;
  for (auto& x : v) {
    s = s * 1664525u + 1013904223u;
    x = static_cast<float>(s >> 8) / static_cast<float>(1u << 24) - 0.5f;
  }
  return v;
}

// Direct DFT in double precision: the reference for the short lengths.
std::vector<std::complex<double>> dft(const std::vector<float>& x) {
  const size_t n = x.size();
  std::vector<std::complex<double>> out(n / 2 + 1);
  for (size_t k = 0; k < out.size(); ++k) {
    std::complex<double> acc = 0.0;
    for (size_t t = 0; t < n; ++t)
      acc += static_cast<double>(x[t]) * std::polar(1.0, -2.0 * std::numbers::pi * double(k) * double(t) / double(n));
    out[k] = acc;
  }
  return out;
}

TEST(RealFft, ForwardMatchesDirectDftAndInverseRoundTrips) {
  for (size_t n : {1u, 2u, 7u, 512u, 1000u, 1024u, 1025u}) {
    SCOPED_TRACE(n);
    const auto x = noise(n, uint32_t(n));
    RealFft fft(n);
    ASSERT_EQ(fft.bins(), n / 2 + 1);
    std::vector<Complex> spec(fft.bins());
    fft.forward(x, spec);
    const auto ref = dft(x);
    double worst = 0.0;
    for (size_t k = 0; k < ref.size(); ++k) worst = std::max(worst, std::abs(std::complex<double>(spec[k]) - ref[k]));
    EXPECT_LT(worst, 1e-4 * std::sqrt(double(n)));
    std::vector<float> back(n);
    fft.inverse(spec, back);
    for (size_t i = 0; i < n; ++i) ASSERT_NEAR(back[i] / float(n), x[i], 1e-5) << i;
  }
}

TEST(RealFft, LongOddAndEvenLengthsLocateAShiftedImpulse) {
  // The lengths the delay estimator uses (sums of two history lengths).
  for (size_t n : {32000u, 49152u, 65535u, 65536u}) {
    SCOPED_TRACE(n);
    RealFft fft(n);
    std::vector<float> x(n, 0.0f);
    const size_t d = 640;
    x[d] = 1.0f;
    std::vector<Complex> spec(fft.bins());
    fft.forward(x, spec);
    // Bin k of a shifted impulse is exp(-2 pi i k d / n).
    for (size_t k : {size_t(0), size_t(1), n / 3, n / 2}) {
      const auto expect = std::polar(1.0, -2.0 * std::numbers::pi * double(k) * double(d) / double(n));
      EXPECT_NEAR(spec[k].real(), expect.real(), 1e-3);
      EXPECT_NEAR(spec[k].imag(), expect.imag(), 1e-3);
    }
    std::vector<float> back(n);
    fft.inverse(spec, back);
    for (size_t i = 0; i < n; ++i) ASSERT_NEAR(back[i] / float(n), i == d ? 1.0f : 0.0f, 1e-5) << i;
  }
}

TEST(RealFft, UnalignedBuffersGiveBitIdenticalResults) {
  const size_t n = 1024;
  RealFft fft(n);
  const auto x = noise(n, 3);
  std::vector<Complex> spec(fft.bins());
  fft.forward(x, spec);
  std::vector<float> shifted_in(n + 1);
  std::copy(x.begin(), x.end(), shifted_in.begin() + 1);
  std::vector<float> raw(2 * fft.bins() + 1);
  auto* shifted_out = reinterpret_cast<Complex*>(raw.data() + 1);
  fft.forward(std::span<const float>(shifted_in.data() + 1, n), std::span<Complex>(shifted_out, fft.bins()));
  for (size_t k = 0; k < fft.bins(); ++k) ASSERT_EQ(shifted_out[k], spec[k]) << k;
  // The inverse leaves its spectrum as it was, wherever the buffers lie.
  const std::vector<Complex> kept(spec);
  std::vector<float> back(n), shifted_back(n + 1);
  fft.inverse(spec, back);
  EXPECT_EQ(spec, kept);
  fft.inverse(std::span<const Complex>(shifted_out, fft.bins()), std::span<float>(shifted_back.data() + 1, n));
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(shifted_back[i + 1], back[i]) << i;
}

TEST(RealFft, ThreadsPlanAndRunTheSameLengthAtOnce) {
  const size_t n = 3000;  // not used elsewhere in this binary: the threads race to plan it
  const auto x = noise(n, 9);
  std::vector<std::vector<Complex>> results(6, std::vector<Complex>(n / 2 + 1));
  std::vector<std::thread> threads;
  for (auto& r : results)
    threads.emplace_back([&x, &r, n] {
      RealFft fft(n);
      for (int i = 0; i < 50; ++i) fft.forward(x, r);
    });
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, results[0]);
}

// The bits of every transform of the audio chain's lengths, run in a fresh
// process each time (planning happens once per process). Only in the
// processes the test below starts.
TEST(RealFftAcrossProcesses, Child) {
  if (!std::getenv("KAVLO_FFT_CHILD")) GTEST_SKIP() << "run by SameBitsInEveryProcess";
  uint64_t h = 1469598103934665603ull;
  for (size_t n : {512u, 1024u, 2048u, 4096u}) {
    const auto x = noise(n, 11);
    std::vector<Complex> spec(n / 2 + 1);
    std::vector<float> back(n);
    RealFft fft(n);
    fft.forward(x, spec);
    fft.inverse(spec, back);
    for (const auto* bytes : {reinterpret_cast<const unsigned char*>(spec.data()),
                              reinterpret_cast<const unsigned char*>(back.data())}) {
      const size_t len = bytes == reinterpret_cast<const unsigned char*>(spec.data()) ? spec.size() * sizeof(Complex)
                                                                                       : back.size() * sizeof(float);
      for (size_t i = 0; i < len; ++i) h = (h ^ bytes[i]) * 1099511628211ull;
    }
  }
  std::printf("fft-bits=%016llx\n", static_cast<unsigned long long>(h));
}

// The same input gives the same bits in every process: nothing in the
// plans depends on how fast the machine happened to be while planning (an
// encoding of the same audio must give the same bytes on every run).
TEST(RealFftAcrossProcesses, SameBitsInEveryProcess) {
  if (std::getenv("KAVLO_FFT_CHILD")) GTEST_SKIP();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::set<std::string> seen;
  for (int run = 0; run < 6; ++run) {
    FILE* p = ::popen(("KAVLO_FFT_CHILD=1 '" + self + "' --gtest_filter=RealFftAcrossProcesses.Child 2>&1").c_str(), "r");
    ASSERT_TRUE(p);
    std::string out;
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ASSERT_EQ(::pclose(p), 0) << out;
    const auto at = out.find("fft-bits=");
    ASSERT_NE(at, std::string::npos) << out;
    seen.insert(out.substr(at, 25));
  }
  EXPECT_EQ(seen.size(), 1u);
}

TEST(RealFftDeathTest, WrongLengthsAndOverlapStop) {
  RealFft fft(16);
  std::vector<float> x(15);
  std::vector<Complex> spec(9);
  EXPECT_DEATH(fft.forward(x, spec), "buffer lengths");
  std::vector<float> buf(16 + 18);
  EXPECT_DEATH(fft.forward(std::span<const float>(buf.data(), 16),
                           std::span<Complex>(reinterpret_cast<Complex*>(buf.data() + 8), 9)),
               "overlap");
}

}  // namespace

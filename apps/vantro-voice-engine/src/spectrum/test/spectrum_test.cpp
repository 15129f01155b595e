/*
 * Checks the analyzer's derived sizes and band table, its band levels, and how history builds up
 * over successive blocks. Band tables and spectra are compared with a stored reference file, while
 * amplitudes are compared with values known in closed form. Since compute_spectrum changes the
 * analyzer it is given, the order of calls within a test matters, and cases that need an empty
 * history construct their own analyzer.
 */
#include <cmath>
#include <numbers>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavlo/testing/gguf_writer.hpp"
#include "vantro/voice_engine/spectrum/spectrum.hpp"
#include "vx_test/reference_file.hpp"

namespace {

using vantro::voice_engine::spectrum::compute_spectrum;
using vantro::voice_engine::spectrum::SpectrumAnalyzer;
using vantro::voice_engine::spectrum::SpectrumConfig;

// The function-local static is built on first use and then shared, so the tests read the fixture
// through one object.
const vx_test::ReferenceFile& reference() {
  static const vx_test::ReferenceFile f(
      vx_test::source_path("apps/vantro-voice-engine/src/spectrum/test/fixtures/spectrum_reference.txt"));
  return f;
}

// Lays the pairs out as start, end, start, end, so 16 bands give 32 values. Bin numbers here are
// at most 1025 and exact in float, which allows comparison for equality.
std::vector<float> flat_table(const SpectrumAnalyzer& a) {
  std::vector<float> out;
  for (auto [s, e] : a.band_table()) {
    out.push_back(float(s));
    out.push_back(float(e));
  }
  return out;
}

// One period is 16 samples, so 1024 or 2048 samples hold whole periods and the rms is that of an
// ideal sine.
std::vector<float> sine_1k(size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = float(std::sin(2.0 * std::numbers::pi * 1000.0 * double(i) / 16000.0));
  return v;
}

TEST(SpectrumAnalyzer, GeometryFromTheConfiguration) {
  struct Case {
    SpectrumConfig config;
    uint64_t n, bands, history;
    const char* table;
  };
  // Each row gives the configuration, then the expected length, band count and history. 0.256 s at
  // 16 kHz is 4096 samples, more than the transform needs; 0.01 s is 160 samples, so the history
  // is raised to 512. The last row combines a zero sample rate with a negative duration.
  const Case cases[] = {
      {{2048, 16, 16000, 0.256f}, 2048, 16, 4096, "table_2048"},
      {{1024, 16, 16000, 1.0f}, 1024, 16, 16000, "table_1024"},
      {{2048, 0, 16000, 0.0f}, 2048, 1, 2048, "table_2048_1"},
      {{2048, 64, 16000, 0.0f}, 2048, 32, 2048, "table_2048_32"},
      {{300, 7, 16000, 0.01f}, 512, 7, 512, "table_512_7"},
      {{1000, 4, 16000, 0.0f}, 1024, 4, 1024, nullptr},
      {{5000, 4, 16000, 0.0f}, 2048, 4, 2048, nullptr},
      {{1, 4, 16000, 0.0f}, 1, 4, 1, nullptr},
      {{0, 4, 0, -1.0f}, 1, 4, 1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config.fft_size);
    SpectrumAnalyzer a(c.config);
    EXPECT_EQ(a.fft_size(), c.n);
    EXPECT_EQ(a.num_bands(), c.bands);
    EXPECT_EQ(a.history_capacity(), c.history);
    EXPECT_EQ(a.window().size(), c.n);
    if (c.table) EXPECT_EQ(flat_table(a), reference().get(c.table));
    for (auto [s, e] : a.band_table()) EXPECT_LE(e, c.n / 2 + 1);
  }
  // A one-point window is {1}, not 0/0.
  SpectrumAnalyzer one({1, 2, 16000, 0.0f});
  EXPECT_EQ(one.window(), std::vector<float>{1.0f});
  // The ring holds one sample, yet the amplitude uses both: their rms is 0.5, or -6.02 dB.
  const auto r = compute_spectrum(one, std::vector<float>{0.5f, -0.5f});
  EXPECT_EQ(r.bands.size(), 2u);
  EXPECT_NEAR(r.amplitude_db, -6.0206f, 1e-3);
}

TEST(SpectrumAnalyzer, BandsMatchNumpyForASineAndNoise) {
  for (uint64_t n : {2048u, 1024u}) {
    SCOPED_TRACE(n);
    SpectrumAnalyzer a({n, 16, 16000, n == 2048 ? 0.256f : 1.0f});
    // The first block of N samples already gives a spectrum.
    const auto sine = compute_spectrum(a, sine_1k(n));
    EXPECT_LT(vx_test::max_abs_diff(sine.bands, reference().get("sine_" + std::to_string(n))), 1e-4);
    EXPECT_NEAR(sine.amplitude_db, -3.0103f, 1e-3);  // rms of a full-scale sine
    // The band holding 1 kHz is the loudest.
    size_t loudest = 0;
    for (size_t b = 0; b < sine.bands.size(); ++b)
      if (sine.bands[b] > sine.bands[loudest]) loudest = b;
    // The tone falls exactly on a bin: 128 for 2048 points, 64 for 1024. At 2048 points that lies
    // in band 8, which covers bins 105 to 139.
    const uint64_t bin = 1000 * n / 16000;
    EXPECT_GE(bin, a.band_table()[loudest].first);
    EXPECT_LT(bin, a.band_table()[loudest].second);

    // A block of n samples overwrites the whole ring, so nothing of the sine is left in this
    // spectrum.
    const auto noise = compute_spectrum(a, kavlo::testing::seeded_values(31, n, 0.5f));
    EXPECT_LT(vx_test::max_abs_diff(noise.bands, reference().get("noise_" + std::to_string(n))), 1e-4);
  }
}

TEST(SpectrumAnalyzer, HistoryAcrossBlocksAndTheAmplitudeOfEachBlock) {
  SpectrumAnalyzer whole({2048, 16, 16000, 0.256f});
  SpectrumAnalyzer pieces({2048, 16, 16000, 0.256f});
  const auto noise = kavlo::testing::seeded_values(31, 2048, 0.5f);
  // Older audio first: only the newest 2048 samples count.
  compute_spectrum(pieces, kavlo::testing::seeded_values(77, 3000, 0.9f));
  vantro::voice_engine::spectrum::SpectrumResult last;
  // Six blocks of 300 and one of 248 cross the block boundaries at uneven places. Only the final
  // result has the complete noise in its frame; its amplitude covers just 248 samples and is
  // therefore not compared.
  for (size_t at = 0; at < noise.size(); at += 300)
    last = compute_spectrum(pieces, std::span<const float>(noise).subspan(at, std::min<size_t>(300, noise.size() - at)));
  const auto ref = compute_spectrum(whole, noise);
  EXPECT_LT(vx_test::max_abs_diff(last.bands, ref.bands), 1e-6);

  // Too little history: zero bands, but the block's own amplitude.
  SpectrumAnalyzer fresh({2048, 16, 16000, 0.256f});
  const auto early = compute_spectrum(fresh, std::vector<float>(1024, 0.5f));
  EXPECT_EQ(early.bands, std::vector<float>(16, 0.0f));
  EXPECT_NEAR(early.amplitude_db, -6.0206f, 1e-3);
  // Half scale over a full frame: -6.02 dB.
  const auto half = compute_spectrum(fresh, std::vector<float>(2048, 0.5f));
  EXPECT_NEAR(half.amplitude_db, 20.0f * std::log10(0.5f), 1e-4);

  // An empty block: zeros, -100, history untouched (the next call sees it).
  const size_t before = fresh.history_len();
  const auto empty = compute_spectrum(fresh, {});
  EXPECT_EQ(empty.bands, std::vector<float>(16, 0.0f));
  EXPECT_EQ(empty.amplitude_db, -100.0f);
  EXPECT_EQ(fresh.history_len(), before);

  // Digital silence: zero bands, -100.
  SpectrumAnalyzer quiet({1024, 8, 16000, 1.0f});
  // The frame is full here, so the zeros come from the transform path and not from the early
  // return for short history.
  const auto silent = compute_spectrum(quiet, std::vector<float>(1024, 0.0f));
  EXPECT_EQ(silent.bands, std::vector<float>(8, 0.0f));
  EXPECT_EQ(silent.amplitude_db, -100.0f);
}

TEST(SpectrumAnalyzer, EmptyBandsStayZero) {
  // 64 points at 16 kHz: 250 Hz bins, far wider than the lowest bands.
  SpectrumAnalyzer a({64, 32, 16000, 0.0f});
  const auto r = compute_spectrum(a, kavlo::testing::seeded_values(3, 64, 0.8f));
  size_t empty = 0;
  for (size_t b = 0; b < r.bands.size(); ++b) {
    // Band 0 runs from 85 to about 98 Hz; divided by 250 Hz both edges truncate to bin 0, leaving
    // no bin to average.
    if (a.band_table()[b].second <= a.band_table()[b].first) {
      ++empty;
      EXPECT_EQ(r.bands[b], 0.0f) << b;
    }
  }
  // Without this the test would pass even if no band were empty and nothing had been checked.
  EXPECT_GT(empty, 0u);
}

}  // namespace

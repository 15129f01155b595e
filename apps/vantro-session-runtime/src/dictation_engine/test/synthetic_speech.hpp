/*
 * Builds a repeatable, speech-like test signal and stores float samples as a WAV file. The
 * generator derives each sample from its index and the memory of the filters, so equal length and
 * rate give equal samples. The writer puts the given rate in the header without resampling, so a
 * caller has to pass it the rate used for generating.
 */
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>
// Speech-like audio at 16 kHz: a glottal pulse train (pitch with a slow
// glide) through three formant resonators, the vowel changing per syllable,
// syllables of 250 ms with a smooth envelope.
inline std::vector<float> synthetic_speech(size_t n, uint32_t rate = 16000) {
  struct Vowel { double f1, f2, f3; };
  const Vowel vowels[] = {{730, 1090, 2440}, {270, 2290, 3010}, {530, 1840, 2480}, {570, 840, 2410}, {300, 870, 2240}};
  std::vector<float> out(n);
  double phase = 0;
  // resonator states
  double y1[3] = {0, 0, 0}, y2[3] = {0, 0, 0};
  const double bw[3] = {90, 110, 170};
  for (size_t i = 0; i < n; ++i) {
    double t = double(i) / rate;
    size_t syl = size_t(t / 0.25);
    double within = t - syl * 0.25;
    double env = std::sin(M_PI * within / 0.25);
    env = env * env;
    const Vowel& v = vowels[syl % 5];
    double f0 = 110 + 20 * std::sin(2 * M_PI * 0.7 * t) + 10 * (syl % 3);
    // Adding up the phase lets the pitch change without a jump in the waveform. At 16 kHz and 120
    // Hz a pulse falls about every 133 samples.
    phase += f0 / rate;
    double src = 0;
    if (phase >= 1.0) { phase -= 1.0; src = 1.0; }
    double x = src;
    double fs[3] = {v.f1, v.f2, v.f3};
    double acc = 0;
    for (int k = 0; k < 3; ++k) {
      // A radius below 1 keeps the resonator stable.
      double r = std::exp(-M_PI * bw[k] / rate);
      double th = 2 * M_PI * fs[k] / rate;
      double y = x + 2 * r * std::cos(th) * y1[k] - r * r * y2[k];
      y2[k] = y1[k];
      y1[k] = y;
      acc += y * (k == 0 ? 1.0 : k == 1 ? 0.6 : 0.3);
    }
    out[i] = float(0.02 * acc * env);
  }
  return out;
}

// 16-bit mono PCM WAV.
inline void write_wav(const std::filesystem::path& path, const std::vector<float>& x, uint32_t rate) {
  std::ofstream f(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  f.write("RIFF", 4);
  u32(36 + static_cast<uint32_t>(x.size() * 2));
  f.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(rate);
  u32(rate * 2);
  u16(2);
  u16(16);
  f.write("data", 4);
  u32(static_cast<uint32_t>(x.size() * 2));
  // Clamping first makes a sample of 1.5 saturate at 32767 instead of wrapping in the cast.
  for (float v : x) u16(static_cast<uint16_t>(static_cast<int16_t>(std::lround(std::clamp(v, -1.0f, 1.0f) * 32767))));
}

#include <algorithm>
#include <cmath>
#include <iostream>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavlo/testing/bit_hash.hpp"
#include "kavlo/base/log.hpp"
#include "vantro/models/aec/nkf_echo_canceller.hpp"
#include "vantro/models/aec/stft_window.hpp"
#include "kavlo/testing/gguf_writer.hpp"
#include "kavlo/testing/log_capture.hpp"
#include "kavlo/testing/spoken.hpp"
#include "vantro/models/embedded_models/embedded_models.hpp"
#include "vx_test/reference_file.hpp"

namespace {

using vantro::models::aec::make_stft_window;
using vantro::models::aec::NkfEchoCanceller;
using vantro::models::aec::nkf_echo_canceller_process;
using vantro::models::aec::nkf_process_hop;

const vx_test::ReferenceFile& windows() {
  static const vx_test::ReferenceFile f(
      vx_test::source_path("apps/vantro-models/src/aec/test/fixtures/window_reference.txt"));
  return f;
}

TEST(StftWindow, SymmetricHannMatchesScipy) {
  const auto w4 = make_stft_window(4);
  ASSERT_EQ(w4.size(), 4u);
  EXPECT_NEAR(w4[0], 0.0f, 1e-7);
  EXPECT_NEAR(w4[1], 0.75f, 1e-6);
  EXPECT_NEAR(w4[2], 0.75f, 1e-6);
  EXPECT_NEAR(w4[3], 0.0f, 1e-6);
  EXPECT_LT(vx_test::max_abs_diff(make_stft_window(512), windows().get("hann_512")), 1e-6);
  EXPECT_EQ(make_stft_window(1), std::vector<float>{1.0f});
  EXPECT_TRUE(make_stft_window(0).empty());
}


TEST(NkfEchoCanceller, BuildsEverythingFromTheEmbeddedModel) {
  kavlo::testing::LogCapture logs;
  auto made = NkfEchoCanceller::create();
  ASSERT_TRUE(made) << made.error().display();
  const NkfEchoCanceller& c = **made;
  EXPECT_EQ(logs.count("NKF ggml net loaded (F=513, L=4)"), 1u);

  // Window: sin^2, i.e. the symmetric 1024-point Hann window.
  EXPECT_EQ(c.window[0], 0.0f);
  EXPECT_NEAR(c.window[511], c.window[512], 1e-6);
  EXPECT_LT(vx_test::max_abs_diff(c.window, windows().get("hann_1024")), 1e-6);

  EXPECT_EQ(c.x_frame, std::vector<float>(1024, 0.0f));
  EXPECT_EQ(c.ola_buffer, std::vector<float>(1024, 0.0f));
  EXPECT_EQ(c.x_spec.size(), 513u);
  EXPECT_EQ(c.h_posterior.size(), 513u * 4u);
  EXPECT_TRUE(c.x_buffer.empty());
  EXPECT_GE(c.x_buffer.capacity(), 16384u);
  EXPECT_GE(c.y_buffer.capacity(), 16384u);
  EXPECT_EQ(c.max_samples, 16384u);
  EXPECT_EQ(c.keep_samples, 8192u);
  EXPECT_EQ(c.replay_chunk, 256u);
}

// The test signals of gen_nkf_process_reference.py: a far-end signal, and a
// microphone holding its echo (40 samples late, 0.6) plus near-end noise.
struct Signals {
  std::vector<float> far, mic;
};

Signals signals(size_t calls) {
  const size_t n = calls * 256;
  Signals s;
  s.far = kavlo::testing::seeded_values(11, n, 0.3f);
  const auto near = kavlo::testing::seeded_values(12, n, 0.02f);
  s.mic.resize(n);
  for (size_t i = 0; i < n; ++i)
    s.mic[i] = static_cast<float>((i >= 40 ? 0.6 * double(s.far[i - 40]) : 0.0) + double(near[i]));
  return s;
}

const vx_test::ReferenceFile& process_reference() {
  static const vx_test::ReferenceFile f(
      vx_test::source_path("apps/vantro-models/src/aec/test/fixtures/nkf_process_reference.txt"));
  return f;
}

// Runs `calls` blocks and compares the kept outputs with the NumPy reference.
void expect_matches_reference(NkfEchoCanceller& c, const std::string& label, double tolerance) {
  const size_t calls = 68;
  const Signals s = signals(calls);
  std::vector<float> out(256);
  for (size_t t = 1; t <= calls; ++t) {
    nkf_echo_canceller_process(c, std::span<const float>(s.far).subspan((t - 1) * 256, 256),
                               std::span<const float>(s.mic).subspan((t - 1) * 256, 256), out);
    if (t <= 6 || t >= 63) {
      SCOPED_TRACE("call " + std::to_string(t));
      EXPECT_LT(vx_test::max_abs_diff(out, process_reference().get(label + "_out_" + std::to_string(t))), tolerance);
    }
  }
}

std::vector<uint8_t> read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The embedded network with its last layers replaced by zero weights and the
// given biases: every bin gets the gains re + i im.
std::vector<uint8_t> with_constant_gains(const std::vector<float>& re, const std::vector<float>& im) {
  const std::vector<float> zeros(18 * 4, 0.0f);
  auto image = kavlo::testing::gguf_with_tensor_values(vantro::models::embedded_nkf_gguf(), "fc_out2.real.w", zeros);
  image = kavlo::testing::gguf_with_tensor_values(image, "fc_out2.imag.w", zeros);
  image = kavlo::testing::gguf_with_tensor_values(image, "fc_out2.real.b", re);
  return kavlo::testing::gguf_with_tensor_values(image, "fc_out2.imag.b", im);
}

std::unique_ptr<NkfEchoCanceller> zero_gain_canceller() {
  const std::vector<float> zeros(4, 0.0f);
  auto made = NkfEchoCanceller::create_from_image(with_constant_gains(zeros, zeros));
  EXPECT_TRUE(made) << made.error().display();
  return made ? std::move(*made) : nullptr;
}

TEST(NkfEchoCanceller, ZeroGainNetworkPassesTheDelayedMicrophone) {
  // A network predicting zero gains: the filter stays at zero and the
  // microphone comes out 1024 samples late, at the summed squared window of
  // the four overlapping frames (about 1.4985).
  auto made = zero_gain_canceller();
  ASSERT_TRUE(made);
  NkfEchoCanceller& c = *made;
  const Signals s = signals(12);
  std::vector<float> out(256);
  for (size_t t = 0; t < 12; ++t) {
    nkf_echo_canceller_process(c, std::span<const float>(s.far).subspan(t * 256, 256),
                               std::span<const float>(s.mic).subspan(t * 256, 256), out);
    if (t == 0) EXPECT_EQ(out, std::vector<float>(256, 0.0f));
    if (t < 4) continue;
    for (size_t i = 0; i < 256; ++i) {
      const float delayed = s.mic[t * 256 + i - 1024];
      ASSERT_NEAR(out[i], 1.4985f * delayed, 1e-4f * std::fabs(delayed) + 1e-6f) << t << " " << i;
    }
  }
  for (const auto& h : c.h_posterior) ASSERT_EQ(h, NkfEchoCanceller::Complex{});
  expect_matches_reference(*zero_gain_canceller(), "zero", 2e-6);
}

TEST(NkfEchoCanceller, ConstantGainFilterMatchesNumpyThroughTheReset) {
  // Zero output weights and a bias give every bin the gains GAINS of the
  // reference script: the filter adapts, so the reset at call 65 and its
  // replay of the last 8192 samples show in the output.
  const std::vector<float> re = {0.02f, -0.01f, 0.01f, 0.03f}, im = {0.01f, 0.015f, -0.005f, 0.0f};
  auto made = NkfEchoCanceller::create_from_image(with_constant_gains(re, im));
  ASSERT_TRUE(made) << made.error().display();
  expect_matches_reference(**made, "const", 2e-4);
}

// The canceller's outputs to the bit over 70 blocks (a reset and its replay
// included) with the seeded network of the shipped layout, and its filter
// and network state after them. The hash was taken from the straightforward
// form of the network's kernels (one multiply-add chain per value, inputs in
// order); a faster form must give the same bits. The figures hold where the
// AVX2 and FMA kernels run.
TEST(NkfEchoCanceller, OutputsAreTheSameToTheBit) {
  if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) GTEST_SKIP() << "no AVX2 and FMA";
  const auto seeded = read_file(VM_NKF_PLACEHOLDER_GGUF);
  auto made = NkfEchoCanceller::create_from_image(vantro::models::ModelImage(seeded.data(), seeded.size()));
  ASSERT_TRUE(made);
  NkfEchoCanceller& c = **made;
  kavlo::testing::BitHash hash;
  const auto mix = [&](std::span<const float> v) { hash.add(v); };
  const size_t calls = 70;
  const Signals s = signals(calls);
  std::vector<float> out(256);
  for (size_t t = 0; t < calls; ++t) {
    nkf_echo_canceller_process(c, std::span<const float>(s.far).subspan(t * 256, 256),
                               std::span<const float>(s.mic).subspan(t * 256, 256), out);
    mix(out);
  }
  mix(std::span<const float>(reinterpret_cast<const float*>(c.h_posterior.data()), 2 * c.h_posterior.size()));
  mix(c.gains_re);
  mix(c.gains_im);
  EXPECT_EQ(hash.value(), 0x054bcbdf6c8dfda6ull) << "0x" << std::hex << hash.value();
}

TEST(NkfEchoCanceller, ResetsEvery64BlocksAndReplaysHalfTheHistory) {
  kavlo::testing::LogCapture logs;
  auto made = NkfEchoCanceller::create();
  ASSERT_TRUE(made);
  NkfEchoCanceller& c = **made;
  std::vector<float> hop(256, 0.1f), out(256);
  for (int call = 1; call <= 129; ++call) {
    nkf_echo_canceller_process(c, hop, hop, out);
    const size_t resets = logs.count("Resetting NKF state");
    if (call < 65) ASSERT_EQ(resets, 0u) << call;
    if (call == 65) {
      EXPECT_EQ(resets, 1u);
      EXPECT_EQ(c.x_buffer.size(), 256u);
      EXPECT_EQ(c.y_buffer.size(), 256u);
    }
    if (call > 65 && call < 129) ASSERT_EQ(resets, 1u) << call;
    if (call == 129) EXPECT_EQ(resets, 2u);
  }
  EXPECT_GE(c.x_buffer.capacity(), 16384u);
}

TEST(NkfEchoCanceller, AHopWithoutOutputChangesTheStateAlike) {
  auto a = NkfEchoCanceller::create();
  auto b = NkfEchoCanceller::create();
  ASSERT_TRUE(a && b);
  const Signals s = signals(6);
  std::vector<float> out(256);
  for (size_t t = 0; t < 5; ++t) {
    const auto x = std::span<const float>(s.far).subspan(t * 256, 256);
    const auto y = std::span<const float>(s.mic).subspan(t * 256, 256);
    nkf_process_hop(**a, x, y, out);
    nkf_process_hop(**b, x, y, {});
  }
  EXPECT_EQ((*a)->ola_buffer, (*b)->ola_buffer);
  EXPECT_EQ((*a)->y_frame, (*b)->y_frame);
  EXPECT_EQ((*a)->h_posterior, (*b)->h_posterior);
}

std::vector<float> cancel(NkfEchoCanceller& c, const std::vector<float>& far, const std::vector<float>& mic) {
  std::vector<float> out(far.size());
  for (size_t at = 0; at + 256 <= far.size(); at += 256)
    nkf_echo_canceller_process(c, std::span<const float>(far).subspan(at, 256), std::span<const float>(mic).subspan(at, 256),
                               std::span<float>(out).subspan(at, 256));
  return out;
}

// The carried canceller is trained on espeak-ng speech (tools/train): the
// far end's held-out sentences, played into a room (through a decaying
// impulse response, lined up as the echo detector leaves it or 40 ms late)
// and heard by the microphone, come out weaker, with and without near-end
// speech on the microphone. The echo return loss enhancement is taken after
// the first 0.5 s against the echo and the near-end speech through the same
// analysis and synthesis (a zero-gain filter), so the figure is the
// filter's alone. Thresholds: the table; each asks about 3 dB below what
// the committed canceller gave here (beside it; the first recipe's gave 5.2
// and 5.0 dB lined up, 6.4 and 6.0 dB at 40 ms).
TEST(NkfEchoCanceller, HeldOutEchoComesOutWeaker) {
  kavlo::testing::TempDir dir;
  auto far = kavlo::testing::espeak_pcm("en-us+m8", "the old man walked slowly to the station", dir.path());
  const auto far2 = kavlo::testing::espeak_pcm("en-us+m8", "we watched a long movie yesterday", dir.path());
  auto near = kavlo::testing::espeak_pcm("en-gb+f5", "the doctor asked a simple question", dir.path());
  ASSERT_FALSE(far.empty() || far2.empty() || near.empty());
  far.insert(far.end(), far2.begin(), far2.end());
  const size_t n = far.size() / 256 * 256;
  far.resize(n);
  near.resize(n, 0.0f);
  std::rotate(near.begin(), near.begin() + n - n / 4, near.end());  // the near end starts a quarter in
  const struct {
    size_t delay;
    double echo_only, double_talk;
  } rooms[] = {
      {16, 12.0, 7.0},   // lined up (1 ms left): 15.8 and 10.3 dB
      {640, 9.0, 6.0},   // 40 ms late: 12.4 and 9.1 dB
  };
  for (const auto& room : rooms) {
    SCOPED_TRACE("room " + std::to_string(room.delay) + " samples late");
    // The room: a decaying noise tail of 150 ms, at half the level.
    const auto tail = kavlo::testing::seeded_values(41, 2400, 1.0f);
    std::vector<float> echo(n, 0.0f);
    for (size_t i = 0; i < n; ++i) {
      double v = 0.0;
      for (size_t k = 0; k < tail.size() && k + room.delay <= i; ++k)
        v += (k == 0 ? 1.0 : 0.3 * double(tail[k]) * std::exp(-double(k) / 400.0)) * far[i - room.delay - k];
      echo[i] = static_cast<float>(0.5 * v);
    }
    const auto pass = [&](const std::vector<float>& mic) { return cancel(*zero_gain_canceller(), far, mic); };
    const auto echo_ref = pass(echo), near_ref = pass(near);
    const auto erle = [&](const std::vector<float>& out, bool with_near) {
      double d = 0.0, r = 0.0;
      for (size_t i = 8000 + 1024; i < n; ++i) {
        const double e = double(out[i]) - (with_near ? double(near_ref[i]) : 0.0);
        d += double(echo_ref[i]) * echo_ref[i];
        r += e * e;
      }
      return 10.0 * std::log10(d / std::max(r, 1e-20));
    };
    std::vector<float> talk(n);
    for (size_t i = 0; i < n; ++i) talk[i] = echo[i] + near[i];
    auto a = NkfEchoCanceller::create();
    auto b = NkfEchoCanceller::create();
    ASSERT_TRUE(a && b);
    const double echo_only = erle(cancel(**a, far, echo), false), double_talk = erle(cancel(**b, far, talk), true);
    std::cerr << "room " << room.delay << " samples late: ERLE echo only " << echo_only << " dB, double talk "
              << double_talk << " dB\n";
    EXPECT_GE(echo_only, room.echo_only);
    EXPECT_GE(double_talk, room.double_talk);
  }
}

TEST(NkfEchoCancellerDeathTest, WrongBlockLengthsStop) {
  auto made = NkfEchoCanceller::create();
  ASSERT_TRUE(made);
  std::vector<float> hop(256), short_hop(255), out(256);
  EXPECT_DEATH(nkf_process_hop(**made, short_hop, hop, out), "hop_size");
  EXPECT_DEATH(nkf_process_hop(**made, hop, hop, std::span<float>(out).first(100)), "hop_size");
}

TEST(NkfEchoCanceller, ConstructionFailures) {
  auto empty = NkfEchoCanceller::create_from_image({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().display(), "empty GGUF buffer");
  const uint8_t junk[32] = {9};
  auto bad = NkfEchoCanceller::create_from_image(vantro::models::ModelImage(junk, sizeof junk));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "nkf_net_init_from_buffer failed: failed to load nkf_net model from buffer");
}

}  // namespace

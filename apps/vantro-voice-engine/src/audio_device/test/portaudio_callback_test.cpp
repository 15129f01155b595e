// The PortAudio streams' callbacks, driven with the time information and
// flags PortAudio passes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "portaudio_detail.hpp"

using namespace vantro::voice_engine::audio_device;
namespace pa = vantro::voice_engine::audio_device::portaudio;

namespace {

constexpr uint64_t kSecond = 1'000'000'000;

struct Recorded {
  std::vector<uint64_t> capture_ns;
  std::vector<kavlo::Error> errors;
};

std::unique_ptr<pa::CallbackContext> input_context(Recorded& r, double rate = 48000, double latency_s = 0.02) {
  auto ctx = std::make_unique<pa::CallbackContext>();
  ctx->input = true;
  ctx->channels = 1;
  ctx->sample_rate = rate;
  ctx->latency_s = latency_s;
  ctx->on_input = [&r](const InputBuffer& b) { r.capture_ns.push_back(b.capture_ns); };
  ctx->on_error = [&r](const kavlo::Error& e) { r.errors.push_back(e); };
  return ctx;
}

PaStreamCallbackTimeInfo times(double current, double adc) {
  PaStreamCallbackTimeInfo t{};
  t.currentTime = current;
  t.inputBufferAdcTime = adc;
  return t;
}

}  // namespace

TEST(PortAudioCallback, AdcTimeMapsOntoTheHostClock) {
  struct Case {
    double adc, current;
    uint64_t host_now;
    std::optional<uint64_t> expected;
  } cases[] = {
      // 12 ms before the stream's current time, on a stream clock of its own origin.
      {1000.000, 1000.012, 3600 * kSecond, 3600 * kSecond - 12'000'000},
      {0.5, 0.5, 7 * kSecond, 7 * kSecond},
      // Older than the host clock's origin: clamped to zero.
      {10.0, 30.0, 5 * kSecond, 0},
      // ADC time after the current time, or times that are not numbers.
      {2.0, 1.0, kSecond, std::nullopt},
      {std::nan(""), 1.0, kSecond, std::nullopt},
      {1.0, std::numeric_limits<double>::infinity(), kSecond, std::nullopt},
      {-1e300, 1e300, kSecond, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = pa::adc_time_to_host_ns(c.adc, c.current, c.host_now);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.adc << " " << c.current;
    if (c.expected) EXPECT_NEAR(double(*got), double(*c.expected), 1000.0) << c.adc << " " << c.current;
  }
}

// A late callback finds more frames waiting and an earlier ADC time: the
// stamps follow the samples, not the moment the callback happened to run.
TEST(PortAudioCallback, SchedulingJitterDoesNotMoveTheCaptureTime) {
  Recorded r;
  auto ctx = input_context(r);
  const float buf[480] = {};
  const double t0 = 500.0;         // stream clock at the first buffer's capture
  const uint64_t h0 = 9 * kSecond;  // host clock at the same instant
  // Buffers of 10 ms; the callbacks run 3, 11, 4 and 27 ms after their buffers were captured.
  const double lateness[] = {0.003, 0.011, 0.004, 0.027};
  for (int i = 0; i < 4; ++i) {
    const double adc = t0 + 0.010 * i;
    const double now = adc + lateness[i];
    auto t = times(now, adc);
    pa::process_callback(*ctx, buf, nullptr, 480, &t, 0, h0 + uint64_t((now - t0) * 1e9));
  }
  ASSERT_EQ(r.capture_ns.size(), 4u);
  for (int i = 0; i < 4; ++i)
    EXPECT_NEAR(double(r.capture_ns[i]), double(h0 + uint64_t(i) * 10'000'000), 2000.0) << i;
  EXPECT_TRUE(r.errors.empty());
}

// ALSA's pulse plugin reports capture times that wander by milliseconds
// from buffer to buffer: the stamps follow the sample count instead, drawn
// slowly towards the measurements; a lost stretch of input moves them at once.
TEST(PortAudioCallback, StampsFollowTheSampleCountNotTheJitter) {
  Recorded r;
  auto ctx = input_context(r);
  const float buf[480] = {};
  const uint64_t h0 = 9 * kSecond;
  const double jitter[] = {0.004, -0.003, 0.005, 0.0, -0.005, 0.002, 0.003, -0.004};
  const double lateness[] = {0.001, 0.006, 0.002, 0.008, 0.003};
  // Buffer i is captured from 100 s + 10 ms x i (+ `shift`) on the stream's
  // clock; its callback runs once it is complete, a little late; its
  // reported capture time is off by the jitter.
  auto feed = [&](int i, double shift, double jitter_s, PaStreamCallbackFlags flags = 0) {
    const double captured = 100.0 + 0.010 * i + shift;
    const double now = captured + 0.010 + lateness[i % 5];
    auto t = times(now, captured + jitter_s);
    pa::process_callback(*ctx, buf, nullptr, 480, &t, flags, h0 + uint64_t((now - 100.0) * 1e9));
  };
  for (int i = 0; i < 400; ++i) feed(i, 0, i == 0 ? 0 : jitter[i % 8]);
  ASSERT_EQ(r.capture_ns.size(), 400u);
  EXPECT_NEAR(double(r.capture_ns[0]), double(h0), 1000.0);
  for (size_t i = 1; i < r.capture_ns.size(); ++i)
    ASSERT_NEAR(double(r.capture_ns[i] - r.capture_ns[i - 1]), 10e6, 10e3) << i;  // within 0.1 %
  // The device's clock 0.05 % fast against the host's: followed.
  const uint64_t before = r.capture_ns.back();
  for (int i = 400; i < 2400; ++i) feed(i, (i - 400) * 0.010 * 0.0005, 0);
  EXPECT_NEAR(double(r.capture_ns.back() - before), 2000 * 10e6 * 1.0005, 2e6);
  // Input lost: an overflow, or a measurement 150 ms away, jumps to it.
  r.capture_ns.clear();
  feed(2500, 0, 0, paInputOverflow);
  feed(2501, 0.150, 0);
  EXPECT_NEAR(double(r.capture_ns[0]), double(h0 + 25'000'000'000ull), 1e3);
  EXPECT_NEAR(double(r.capture_ns[1]), double(h0 + 25'160'000'000ull), 1e3);

  // A burst at the start, whose capture times claim the buffers are fresh:
  // three back-to-back buffers keep their spacing (squeezing them would make
  // the consistency check reject the start of the run); a longer burst never
  // runs more than 20 ms ahead of its callbacks.
  Recorded burst;
  auto bctx = input_context(burst);
  for (int i = 0; i < 8; ++i) {
    auto t = times(50.0, 50.0 - 0.010);
    pa::process_callback(*bctx, buf, nullptr, 480, &t, 0, h0);
  }
  ASSERT_EQ(burst.capture_ns.size(), 8u);
  for (size_t i = 1; i < 3; ++i) EXPECT_NEAR(double(burst.capture_ns[i] - burst.capture_ns[i - 1]), 10e6, 10e3) << i;
  for (uint64_t ns : burst.capture_ns) EXPECT_LE(ns, h0 + 20'000'000);
  EXPECT_EQ(burst.capture_ns.back(), h0 + 20'000'000);
}

// A sound server whose reported latency falls from 364 ms to 12 ms in the
// first second while its callbacks keep pace with the samples (a plain
// PulseAudio server does this at a stream's start): nothing was lost, so
// the stamps never jump; they move towards the new measurements at 1 % of
// each buffer, which the microphone's consistency check (1.5 %) accepts.
TEST(PortAudioCallback, ASettlingLatencyMovesTheStampsWithoutAJump) {
  Recorded r;
  auto ctx = input_context(r);
  const float buf[480] = {};
  const uint64_t h0 = 9 * kSecond;
  for (int i = 0; i < 6000; ++i) {
    const double now = 100.0 + 0.010 * i + 0.012;
    const double age = i < 25 ? 0.364 : i < 65 ? 0.364 - (i - 25) * 0.0088 : 0.012;
    auto t = times(now, now - age);
    pa::process_callback(*ctx, buf, nullptr, 480, &t, 0, h0 + uint64_t((now - 100.0) * 1e9));
  }
  ASSERT_EQ(r.capture_ns.size(), 6000u);
  for (size_t i = 1; i < r.capture_ns.size(); ++i) {
    const double d = double(r.capture_ns[i] - r.capture_ns[i - 1]);
    ASSERT_GE(d, 10e6 * 0.99) << i;
    ASSERT_LE(d, 10e6 * 1.0101) << i;
  }
  // Caught up with the settled latency: stamped 12 ms before the callback.
  const uint64_t last_now = h0 + uint64_t((0.010 * 5999 + 0.012) * 1e9);
  EXPECT_NEAR(double(last_now - r.capture_ns.back()), 12e6, 1e6);
}

TEST(PortAudioCallback, InputFlagsReachTheErrorCallback) {
  Recorded r;
  auto ctx = input_context(r);
  const float buf[4] = {};
  auto t = times(2.0, 1.99);
  pa::process_callback(*ctx, buf, nullptr, 4, &t, paInputOverflow, kSecond * 5);
  pa::process_callback(*ctx, buf, nullptr, 4, &t, 0, kSecond * 5);
  pa::process_callback(*ctx, buf, nullptr, 4, &t, paInputUnderflow | paInputOverflow, kSecond * 5);
  ASSERT_EQ(r.errors.size(), 3u);
  EXPECT_NE(r.errors[0].message().find("Input overflow"), std::string::npos);
  EXPECT_NE(r.errors[1].message().find("Input overflow"), std::string::npos);
  EXPECT_NE(r.errors[2].message().find("Input underflow"), std::string::npos);
  EXPECT_EQ(r.capture_ns.size(), 3u);  // the buffers are still delivered
}

// Unusable times are reported once per stream; the buffer is still delivered,
// stamped with the callback time less the buffer and the latency.
TEST(PortAudioCallback, UnusableTimesAreReportedOnceAndEstimated) {
  struct Case {
    bool null_info;
    PaStreamCallbackTimeInfo info;
    const char* message;
  } cases[] = {
      {false, times(1.0, 2.0), pa::kTimestampConversionOverflowed},
      {false, times(std::nan(""), 1.0), pa::kTimestampConversionOverflowed},
      {false, times(0, 0), "The audio host gives no capture time; buffers are stamped with the callback time"},
      {true, {}, "The audio host gives no capture time; buffers are stamped with the callback time"},
  };
  for (const auto& c : cases) {
    Recorded r;
    auto ctx = input_context(r, 48000, 0.02);
    const float buf[480] = {};
    for (int i = 0; i < 3; ++i)
      pa::process_callback(*ctx, buf, nullptr, 480, c.null_info ? nullptr : &c.info, 0, 10 * kSecond);
    ASSERT_EQ(r.errors.size(), 1u) << c.message;
    EXPECT_EQ(r.errors[0].message(), c.message);
    ASSERT_EQ(r.capture_ns.size(), 3u);
    EXPECT_EQ(r.capture_ns[0], 10 * kSecond - 30'000'000);  // 10 ms of buffer, 20 ms of latency
  }
}

TEST(PortAudioCallback, AStreamEndedByTheHostIsAnErrorOurOwnStopIsNot) {
  Recorded r;
  auto ctx = input_context(r);
  ctx->stopping = true;
  pa::stream_finished(*ctx);
  EXPECT_TRUE(r.errors.empty());
  ctx->stopping = false;
  pa::stream_finished(*ctx);
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0].code(), kDeviceNotAvailable);
}

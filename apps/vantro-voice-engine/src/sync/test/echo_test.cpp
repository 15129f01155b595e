#include <deque>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "kavlo/testing/gguf_writer.hpp"
#include "kavlo/testing/log_capture.hpp"
#include "vantro/voice_engine/sync/echo.hpp"

namespace {

using vantro::voice_engine::sync::apply_channel_padding;
using vantro::voice_engine::sync::ChannelAlignment;
using vantro::voice_engine::sync::echo_detector_process;
using vantro::voice_engine::sync::EchoDetector;

// Seeded streams are shifted copies of one sequence (the seed moves the
// start), so unrelated signals take seeds millions apart.
//
// A stream pair: system audio (seeded noise) and a microphone hearing it
// `lag` samples late (early for lag < 0), at 0.5, over its own faint noise.
struct Pair {
  std::vector<float> mic, sys;
};

Pair echo_pair(size_t n, int lag, bool silent_sys = false) {
  const auto sys = kavlo::testing::seeded_values(61, n + 2000, 0.5f);
  const auto near = kavlo::testing::seeded_values(7000000, n, 0.01f);
  Pair p;
  p.sys.assign(sys.begin() + 1000, sys.begin() + 1000 + long(n));
  p.mic.resize(n);
  for (size_t i = 0; i < n; ++i) p.mic[i] = 0.5f * sys[size_t(long(i) + 1000 - lag)] + near[i];
  if (silent_sys) p.sys.assign(n, 0.0f);
  return p;
}

// Feeds `blocks` blocks of 2048; returns the block number (1-based) at which
// speaker_detected first became true, 0 if never.
int feed(EchoDetector& d, ChannelAlignment& a, const Pair& p, int blocks) {
  int first = 0;
  for (int b = 0; b < blocks; ++b) {
    echo_detector_process(d, a, std::span<const float>(p.mic).subspan(size_t(b) * 2048, 2048),
                          std::span<const float>(p.sys).subspan(size_t(b) * 2048, 2048));
    if (a.speaker_detected && first == 0) first = b + 1;
  }
  return first;
}

TEST(EchoDetector, FindsTheLagAtTheEighthBlockAndAsksForPadding) {
  struct Case {
    int lag;
    uint64_t mic_pad, sys_pad;
  };
  for (const Case& c : {Case{640, 0, 640}, Case{-640, 640, 0}, Case{251, 0, 250}}) {
    SCOPED_TRACE(c.lag);
    kavlo::testing::LogCapture logs;
    EchoDetector d;
    ChannelAlignment a;
    const Pair p = echo_pair(8 * 2048, c.lag);
    EXPECT_EQ(feed(d, a, p, 8), 8);
    EXPECT_EQ(a.pending_mic_padding, c.mic_pad);
    EXPECT_EQ(a.pending_sys_padding, c.sys_pad);
    EXPECT_TRUE(d.mic_history.empty());
    EXPECT_TRUE(d.sys_history.empty());
    EXPECT_EQ(d.samples_since_check, 0u);
    EXPECT_EQ(logs.count("Echo detector: Cleared history buffers"), 1u);
    if (c.lag == 640)
      EXPECT_EQ(logs.count("Echo detector: tau 0.040000s exceeds threshold 0.001000s, padding sys with 640 zero samples"),
                1u);

    // The next call's queues start with the zeros, in front of what they hold.
    std::deque<float> mic_q(100, 1.0f), sys_q(100, 1.0f);
    apply_channel_padding(a, mic_q, sys_q);
    EXPECT_EQ(mic_q.size(), 100 + c.mic_pad);
    EXPECT_EQ(sys_q.size(), 100 + c.sys_pad);
    if (c.sys_pad) EXPECT_EQ(sys_q.front(), 0.0f);
    EXPECT_EQ(mic_q.back(), 1.0f);
    EXPECT_EQ(a.pending_mic_padding + a.pending_sys_padding, 0u);
  }
}

TEST(EchoDetector, DeadZoneNoEchoAndSilence) {
  {  // 8 samples (0.5 ms): an echo, but no correction and the history stays.
    EchoDetector d;
    ChannelAlignment a;
    EXPECT_EQ(feed(d, a, echo_pair(8 * 2048, 8), 8), 8);
    EXPECT_EQ(a.pending_mic_padding + a.pending_sys_padding, 0u);
    EXPECT_EQ(d.mic_history.size(), 8u * 2048u);
  }
  {  // Unrelated signals: no echo, ever.
    kavlo::testing::LogCapture logs;
    EchoDetector d;
    ChannelAlignment a;
    Pair p = echo_pair(24 * 2048, 0);
    p.mic = kavlo::testing::seeded_values(9000000, 24 * 2048, 0.3f);
    EXPECT_EQ(feed(d, a, p, 24), 0);
    // Estimates at blocks 8, 12, 16, 20 and 24; the history is capped.
    size_t estimates = 0;
    for (const auto& e : logs.events()) estimates += e.message.starts_with("Echo detection analysis");
    EXPECT_EQ(estimates, 5u);
    EXPECT_EQ(d.mic_history.size(), EchoDetector::kHistoryLimit);
  }
  {  // A silent system channel: every estimate is skipped.
    kavlo::testing::LogCapture logs;
    EchoDetector d;
    ChannelAlignment a;
    EXPECT_EQ(feed(d, a, echo_pair(12 * 2048, 640, /*silent_sys=*/true), 12), 0);
    EXPECT_EQ(logs.count("Echo detector: GCC result is NaN, skipping"), 2u);
    EXPECT_EQ(d.samples_since_check, 0u);
  }
}

}  // namespace

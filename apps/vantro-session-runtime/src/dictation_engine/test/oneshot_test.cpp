/*
 * Drives a oneshot dictation through its handle: frames go into a queue, a worker cuts them into
 * pieces and recognises these, and finishing returns the joined text with the first error. The
 * fake backend records piece sizes, scripts answers and can hold a recognition at a gate. An
 * ordinary push drops the frame when the queue is full, while a waiting send blocks, so a test
 * must pick the one that suits its volume.
 */
#include <gtest/gtest.h>

#include <thread>

#include "fake_backend.hpp"
#include "kavlo/testing/log_capture.hpp"
#include "vantro/session_runtime/dictation_engine/oneshot.hpp"

namespace vantro::session_runtime {
namespace {

namespace asr_fakes = voice_engine::asr::testing;

using asr_fakes::FakeAsrBackend;

// Pushes `total` samples as frames of `frame` samples.
void push_samples(OneshotDictation& r, size_t total, size_t frame) {
  std::vector<float> f(frame, 0.1f);
  while (total > 0) {
    // The last frame is shortened to fit: 480001 samples in frames of 1000 end with a frame of a
    // single sample.
    size_t n = std::min(total, frame);
    oneshot_push_voiced_frame(r, std::span<const float>(f.data(), n), 0.9f);
    total -= n;
  }
}

// The same with a waiting send, so that nothing is dropped.
void push_samples_waiting(OneshotDictation& r, size_t total) {
  for (size_t i = 0; i < total; i += 1024)
    ASSERT_TRUE(r.sender.send(OneshotCommand(OneshotFrame{0.9f, std::vector<float>(1024, 0.1f)})));
}

TEST(OneshotRoute, Limits) {
  struct Case {
    size_t samples;
    std::vector<size_t> calls;  // recognitions, in order
  } cases[] = {
      {0, {}},
      {480000, {480000}},
      // one frame too many: a piece cut at a frame boundary during recording, the rest at Finish
      {480001, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.samples);
    auto b = std::make_shared<FakeAsrBackend>();
    auto r = start_oneshot_dictation("s", asr_fakes::fake_engine(b));
    ASSERT_TRUE(r);
    push_samples(**r, c.samples, 1000);
    auto res = oneshot_finish(**r);
    ASSERT_TRUE(res);
    // Metrics are present even when nothing was recorded and no recognition ran.
    EXPECT_TRUE(res->metrics);
    EXPECT_FALSE(res->error);
    auto calls = b->call_sizes();
    // the cut lands on a 1024-sample boundary at most 46 frames before the limit
    if (c.samples == 480001) {
      ASSERT_EQ(calls.size(), 2u);
      EXPECT_EQ(calls[0] % 1024, 0u);
      EXPECT_LE(calls[0], 480000u);
      // The two pieces add up to the input, so the cut neither loses nor repeats a sample.
      EXPECT_EQ(calls[0] + calls[1], 480001u);
    } else {
      EXPECT_EQ(calls, c.calls);
    }
    EXPECT_EQ(res->text.empty(), c.samples == 0);
  }
}

TEST(OneshotRoute, FirstErrorWinsAndTextsStillJoin) {
  auto b = std::make_shared<FakeAsrBackend>();
  // Six calls are expected: two fail, one is blank, and the rest give "a", "b" and "b" after
  // trimming, joined as "a b b".
  b->answer = [](size_t call, std::span<const float>) -> AsrText {
    switch (call) {
      case 0: return kavlo::fail("first");
      case 1: return std::string("  a ");
      case 2: return std::string("   ");
      case 3: return kavlo::fail("second");
      default: return std::string("b");
    }
  };
  auto r = start_oneshot_dictation("s", asr_fakes::fake_engine(b));
  ASSERT_TRUE(r);
  // This is 2401 frames. A piece holds at most 468 whole frames below 480000 samples, so five
  // cover no more than 2340 and a sixth is needed.
  push_samples_waiting(**r, 5 * 480 * 1024 + 1024);  // five cut pieces and a rest
  EXPECT_FALSE((*r)->frames_lost.load());
  auto res = oneshot_finish(**r);
  ASSERT_TRUE(res);
  ASSERT_TRUE(res->error);
  EXPECT_EQ(res->error->display(), "ASR segment failed: first");
  EXPECT_EQ(res->text, "a b b");
  EXPECT_EQ(res->detected_language, "en");
}

TEST(OneshotRoute, ThousandAndFirstFrameIsDropped) {
  kavlo::testing::LogCapture logs;
  auto b = std::make_shared<FakeAsrBackend>();
  // Closed before the worker starts, so that the first recognition blocks and the queue stops
  // draining.
  b->close_gate();
  auto r = start_oneshot_dictation("s", asr_fakes::fake_engine(b));
  ASSERT_TRUE(r);
  push_samples(**r, 469 * 1024, 1024);  // fills a piece: the worker starts recognising it
  // Without this wait the worker could still be taking frames, and the number that fits in the
  // queue would vary.
  b->wait_entered();
  push_samples(**r, 1001 * 1024, 1024);
  EXPECT_TRUE((*r)->frames_lost.load());
  EXPECT_EQ(logs.count("Dropped oneshot voiced frame: ASR worker queue full"), 1);
  // Has to come before finishing, which needs the blocked worker to go on.
  b->open_gate();
  EXPECT_TRUE(oneshot_finish(**r));
}

TEST(OneshotRoute, DroppedHandleEndsTheWorker) {
  kavlo::testing::LogCapture logs;
  auto b = std::make_shared<FakeAsrBackend>();
  {
    auto r = start_oneshot_dictation("s", asr_fakes::fake_engine(b));
    ASSERT_TRUE(r);
    push_samples(**r, 2048, 1024);
  }
  // The handle is gone and there is nothing to join, so the log is polled for up to 5 s.
  for (int i = 0; i < 500 && logs.count("Oneshot dictation worker exiting without Finish (channel closed or wrapper discarded)") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(logs.count("Oneshot dictation worker exiting without Finish (channel closed or wrapper discarded)"), 1);
}

}  // namespace
}  // namespace vantro::session_runtime

// The PortAudio host's stream handles over a stand-in stream: a start that
// never returns is given up as a device error, and the stuck stream is never
// touched again.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "portaudio_detail.hpp"

using namespace vantro::voice_engine::audio_device;
namespace pa = vantro::voice_engine::audio_device::portaudio;

namespace {

// A stream whose start returns `start_result`, or with `hang` waits until
// released (as PortAudio's start waits on a lock nobody will give back).
class ScriptedControl final : public pa::StreamControl {
 public:
  explicit ScriptedControl(bool hang, PaError start_result = paNoError) : hang_(hang), start_result_(start_result) {}
  PaError start() override {
    ++starts;
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !hang_; });
    running_ = start_result_ == paNoError;
    return start_result_;
  }
  PaError stop() override {
    ++stops;
    running_ = false;
    return paNoError;
  }
  bool stopped() override { return !running_; }
  void close() override { ++closes; }
  void release() {
    std::lock_guard lk(mu_);
    hang_ = false;
    cv_.notify_all();
  }
  std::atomic<int> starts{0}, stops{0}, closes{0};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool hang_;
  PaError start_result_;
  std::atomic<bool> running_{false};
};

struct Seen {
  std::atomic<int> buffers{0};
  std::atomic<int> errors{0};
};

std::unique_ptr<pa::CallbackContext> context(Seen& seen) {
  auto ctx = std::make_unique<pa::CallbackContext>();
  ctx->on_input = [&seen](const InputBuffer&) { ++seen.buffers; };
  ctx->on_error = [&seen](const kavlo::Error&) { ++seen.errors; };
  return ctx;
}

}  // namespace

TEST(PortAudioStream, AStartThatNeverReturnsFailsAsADeviceErrorAndTheStreamIsLeftAlone) {
  static Seen seen;  // the abandoned stream's callbacks keep it for the process's life
  auto control = std::make_shared<ScriptedControl>(/*hang=*/true);
  auto ctx = context(seen);
  pa::CallbackContext* raw = ctx.get();
  auto stream = pa::make_stream(control, std::move(ctx), std::chrono::milliseconds(50));

  auto played = stream->play();
  ASSERT_FALSE(played);
  EXPECT_EQ(played.error().code(), kDeviceNotAvailable);
  EXPECT_NE(played.error().display().find("did not start"), std::string::npos) << played.error().display();

  // The owner's stop, a retry and the release return without touching the
  // stuck stream (a stop or close would wait on PortAudio's held lock).
  EXPECT_TRUE(stream->pause());
  auto again = stream->play();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), kDeviceNotAvailable);
  stream.reset();
  EXPECT_LE(control->starts, 1);  // the retry started nothing
  EXPECT_EQ(control->stops, 0);
  EXPECT_EQ(control->closes, 0);

  // Should the stream still come alive, its callbacks deliver and report nothing.
  float samples[4] = {};
  PaStreamCallbackTimeInfo t{};
  t.currentTime = 1.0;
  t.inputBufferAdcTime = 0.99;
  EXPECT_EQ(pa::process_callback(*raw, samples, nullptr, 4, &t, paInputOverflow, 2'000'000'000), paAbort);
  pa::stream_finished(*raw);
  control->release();
  EXPECT_EQ(seen.buffers, 0);
  EXPECT_EQ(seen.errors, 0);
}

TEST(PortAudioStream, AStartThatReturnsIsReportedAndTheStreamIsClosedOnRelease) {
  struct Case {
    PaError start;
    bool ok;
  } cases[] = {{paNoError, true}, {paUnanticipatedHostError, false}};
  for (const auto& c : cases) {
    Seen seen;
    auto control = std::make_shared<ScriptedControl>(/*hang=*/false, c.start);
    auto stream = pa::make_stream(control, context(seen), std::chrono::seconds(30));
    auto played = stream->play();
    EXPECT_EQ(bool(played), c.ok) << c.start;
    if (!c.ok) {
      EXPECT_EQ(played.error().code(), kBackendSpecific);
      EXPECT_NE(played.error().display().find("failed to start stream"), std::string::npos);
    }
    EXPECT_TRUE(stream->pause());
    EXPECT_EQ(control->stops, c.ok ? 1 : 0);
    stream.reset();
    EXPECT_EQ(control->closes, 1);
    EXPECT_EQ(seen.errors, 0);
  }
}

// The PortAudio host's stream handles over a stand-in stream: a start, stop
// or close that never returns is given up (a start as a device error), and
// the stuck stream is never touched again.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "portaudio_detail.hpp"

using namespace vantro::voice_engine::audio_device;
namespace pa = vantro::voice_engine::audio_device::portaudio;

namespace {

// Which call of the stand-in stream waits until released (as PortAudio's
// calls wait on a lock nobody will give back).
enum class Hang { None, Start, Stop, Close };

// A stream whose start returns `start_result`, and whose call `hang` waits
// until released.
class ScriptedControl final : public pa::StreamControl {
 public:
  explicit ScriptedControl(Hang hang, PaError start_result = paNoError) : hang_(hang), start_result_(start_result) {}
  PaError start() override {
    ++starts;
    wait_if(Hang::Start);
    running_ = start_result_ == paNoError;
    return start_result_;
  }
  PaError stop() override {
    ++stops;
    wait_if(Hang::Stop);
    running_ = false;
    return paNoError;
  }
  bool stopped() override { return !running_; }
  void close() override {
    ++closes;
    wait_if(Hang::Close);
  }
  void release() {
    std::lock_guard lk(mu_);
    hang_ = Hang::None;
    cv_.notify_all();
  }
  std::atomic<int> starts{0}, stops{0}, closes{0};

 private:
  void wait_if(Hang call) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return hang_ != call; });
  }
  std::mutex mu_;
  std::condition_variable cv_;
  Hang hang_;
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
  auto control = std::make_shared<ScriptedControl>(Hang::Start);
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
    auto control = std::make_shared<ScriptedControl>(Hang::None, c.start);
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

// A stop or close that never returns (the sound server went away under a
// running stream) leaves the stream abandoned: pause() and the release
// return after the deadline, nothing is called on it again, and its
// callbacks deliver nothing.
TEST(PortAudioStream, AStopOrCloseThatNeverReturnsAbandonsTheStream) {
  for (Hang hang : {Hang::Stop, Hang::Close}) {
    SCOPED_TRACE(hang == Hang::Stop ? "stop" : "close");
    static Seen seen[2];  // abandoned streams keep their contexts for the process's life
    Seen& s = seen[hang == Hang::Stop ? 0 : 1];
    auto control = std::make_shared<ScriptedControl>(hang);
    auto ctx = context(s);
    pa::CallbackContext* raw = ctx.get();
    auto stream = pa::make_stream(control, std::move(ctx), std::chrono::milliseconds(50));
    ASSERT_TRUE(stream->play());
    EXPECT_TRUE(stream->pause());
    EXPECT_EQ(control->stops, 1);
    if (hang == Hang::Stop) {
      auto again = stream->play();  // a stuck stream does not start again
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().code(), kDeviceNotAvailable);
      EXPECT_EQ(control->starts, 1);
    }
    stream.reset();
    EXPECT_EQ(control->closes, hang == Hang::Close ? 1 : 0);
    float samples[4] = {};
    PaStreamCallbackTimeInfo t{};
    t.currentTime = 1.0;
    t.inputBufferAdcTime = 0.99;
    EXPECT_EQ(pa::process_callback(*raw, samples, nullptr, 4, &t, 0, 2'000'000'000), paAbort);
    control->release();
    EXPECT_EQ(s.buffers, 0);
    EXPECT_EQ(s.errors, 0);
  }
}

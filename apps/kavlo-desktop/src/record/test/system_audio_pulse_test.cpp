// The system audio track on a real PulseAudio server (a private one per
// test), through the pulse-backed HAL.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "kavlo/desktop/record/system/system_recorder.hpp"
#include "kavlo/platform/pulse_hal.hpp"
#include "kavlo/platform/testing/sound_server.hpp"
#include "kavlo/testing/log_capture.hpp"

namespace kavlo::desktop::record::system {
namespace {

using namespace std::chrono_literals;
using kavlo::platform::testing::SoundServer;
namespace pt = kavlo::platform::testing;

// A failed ASSERT in SetUp skips the test body, so a test runs only with a server that is up and a
// HAL connected to it.
class PulseSystemAudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.ready()) << "pulseaudio did not start; see " << server.dir() / "pulse.log";
    std::string error;
    auto hal = ca::connect_pulse_hal(server.server(), 5s, &error);
    ASSERT_TRUE(hal) << error;
    ca::set_hal(hal);
  }
  // The fixture's members are destroyed after TearDown, so the global HAL is unset while the
  // server still exists.
  void TearDown() override { ca::set_hal(nullptr); }

  // Reports a failure without aborting and returns null, which is why callers assert on the
  // result.
  std::unique_ptr<SystemRecorder> make() {
    SystemRecorderOptions o;
    // A start function that does nothing keeps the recorder from playing noise into the sound
    // being measured.
    o.start_white_noise = [](std::shared_ptr<std::atomic<bool>>, uint64_t) {};
    auto r = system_recorder_new(o);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
    return r ? std::move(*r) : nullptr;
  }

  // The second sink is there for the test that switches the default away from the initial one.
  SoundServer server{"load-module module-null-sink sink_name=other rate=48000 sink_properties=device.description=Other"};
};

TEST_F(PulseSystemAudioTest, RecordsWhatIsPlayedAtTheConfirmedRate) {
  kavlo::testing::LogCapture logs;
  auto rec = make();
  ASSERT_TRUE(rec);
  auto first = rec->recv_first_chunk();
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ((*first)->index, 1u) << "the first delivery only measures the rate";
  EXPECT_EQ((*first)->sample_rate, 48000u);
  EXPECT_TRUE(logs.find("Strategy B confirmed declared rate from IOProc timestamps")) << "rate confirmed";

  // 24000 mono samples at 48000 Hz last half a second.
  const auto played = pt::test_noise(24000, 3);
  kavlo::platform::testing::write_raw(server.dir() / "noise.raw", played);
  const pid_t player = server.spawn({"pacat", "-d", "speaker", "--raw", "--format=float32le", "--rate=48000",
                                     "--channels=1", (server.dir() / "noise.raw").string()});
  // Starts with the chunk already received, so the index and time stamp checks cover it too.
  std::vector<float> captured((*first)->samples);
  std::vector<uint64_t> stamps{(*first)->timestamp_ns};
  uint64_t index = (*first)->index;
  // Until 300 ms after the player is done.
  bool played_out = false;
  for (int after = 0; after < 30;) {
    // WNOHANG gives 0 while the player is running. Once it has been reaped the call must not be
    // repeated, which played_out ensures.
    if (!played_out) played_out = ::waitpid(player, nullptr, WNOHANG) == player;
    if (played_out) ++after;
    auto c = rec->recv_chunk();
    ASSERT_TRUE(c.has_value() && c->has_value());
    // Indices must rise by exactly one, so a dropped or repeated chunk fails here.
    ASSERT_EQ((*c)->index, ++index);
    ASSERT_EQ((*c)->sample_rate, 48000u);
    captured.insert(captured.end(), (*c)->samples.begin(), (*c)->samples.end());
    stamps.push_back((*c)->timestamp_ns);
  }
  rec->stop();
  // Recording began before the player did, so the noise lies somewhere inside the capture and its
  // onset has to be found first.
  EXPECT_GE(pt::correlation_at_onset(captured, played), 0.99);
  // Stamps are exactly 10 ms apart, the length of 480 frames at 48000 Hz.
  for (size_t i = 1; i < stamps.size(); ++i) ASSERT_EQ(stamps[i] - stamps[i - 1], 10'000'000u) << i;
}

TEST_F(PulseSystemAudioTest, ADefaultSinkChangeEndsTheTrack) {
  kavlo::testing::LogCapture logs;
  auto rec = make();
  ASSERT_TRUE(rec);
  auto first = rec->recv_first_chunk();
  ASSERT_TRUE(first.has_value() && first->has_value()) << "no end before the change";
  ASSERT_EQ(server.run({"pactl", "set-default-sink", "other"}), 0);
  bool ended = false;
  // Chunks may still arrive after the switch, so up to 500 reads are allowed. The outer value
  // means no error; an empty inner one means the track has ended.
  for (int i = 0; i < 500 && !ended; ++i) {
    auto c = rec->recv_chunk();
    ASSERT_TRUE(c.has_value()) << "an error before the end of the track";
    ended = !c->has_value();
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(logs.count("System audio EOF (format change or shutdown)"), 1u);
}

}  // namespace
}  // namespace kavlo::desktop::record::system

/*
 * Tests white noise from the random value up to the playing stream. The first tests call the value
 * and render functions directly and inspect the resulting buffers. The stream tests use a fake
 * host and a manual clock, so five seconds of playback pass without waiting. There the player
 * either has its output pulled by hand or runs on its own thread, while the test moves the clock
 * one poll at a time.
 */
#include "kavlo/desktop/sound/white_noise.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>

#include "kavlo/testing/log_capture.hpp"
#include "vantro/voice_engine/audio_device/fake_audio_device.hpp"

namespace kavlo::desktop::sound {
namespace {

using kavlo::testing::LogCapture;
using namespace std::chrono_literals;
using F = ad::SampleFormat;

TEST(WhiteNoiseTest, UnitValuesSpanMinusOneToOne) {
  EXPECT_EQ(white_noise_unit(0), -1.0f);
  EXPECT_EQ(white_noise_unit(0x80000000u), 0.0f);
  // The upper 23 bits select one of 2^23 steps of size 2^-22 starting at -1, so the largest value
  // is one step short of 1.
  EXPECT_EQ(white_noise_unit(0xFFFFFFFFu), 1.0f - std::ldexp(1.0f, -22));
  EXPECT_EQ(white_noise_unit(0x000001FFu), -1.0f) << "the low 9 bits are not used";
  EXPECT_FLOAT_EQ(kWhiteNoiseAmplitude, 1.5259255e-05f);
  for (int i = 0; i < 1000; ++i) EXPECT_LE(std::fabs(white_noise_value()), kWhiteNoiseAmplitude);
}

// Noise as each format renders it: frames carry one value on every channel,
// and only formats finer than 16 bits hear anything.
TEST(WhiteNoiseTest, RendersTheAmplitudeInEveryFormat) {
  // render_white_noise takes a sample count, not a frame count, so 256 stereo frames are passed as
  // 512.
  constexpr size_t kFrames = 256;
  constexpr uint16_t kChannels = 2;
  const double a = kWhiteNoiseAmplitude;
  struct Case {
    F format;
    double bound;      // |sample - silence| may not exceed it
    bool audible;      // some sample differs from silence
    double silence;
  };
  // Scaling the amplitude of about 1.526e-05 by 32768 gives roughly 0.5, which truncates to 0, so
  // formats of 16 bits or fewer stay silent. For I24 the factor 8388608 gives about 128.004, hence
  // the bound of 128. Unsigned formats have their silence at the middle of the range.
  const std::vector<Case> cases = {
      {F::I8, 0, false, 0},
      {F::I16, 0, false, 0},
      {F::U8, 0, false, 0x80},
      {F::U16, 0, false, 0x8000},
      {F::I24, 128, true, 0},
      {F::I32, a * 2147483648.0, true, 0},
      {F::U32, a * 2147483648.0, true, 2147483648.0},
      {F::I64, a * 9223372036854775808.0, true, 0},
      {F::U64, a * 9223372036854775808.0, true, 9223372036854775808.0},
      {F::F32, a, true, 0},
      {F::F64, a, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(ad::sample_format_name(c.format)));
    const size_t bytes = ad::sample_format_bytes(c.format);
    // The 0xAB filling equals silence in none of the formats, so a sample left unwritten would
    // show up.
    std::vector<uint8_t> buf(kFrames * kChannels * bytes, 0xAB);
    ASSERT_TRUE(render_white_noise(c.format, buf.data(), kFrames * kChannels, kChannels, true));
    // Decodes one sample to double. I24 is read from four bytes like I32, and memcpy avoids
    // depending on the alignment of the byte buffer.
    auto sample = [&](size_t i) -> double {
      const uint8_t* p = buf.data() + i * bytes;
      switch (c.format) {
        case F::I8: return double(*reinterpret_cast<const int8_t*>(p));
        case F::U8: return double(*p);
        case F::I16: { int16_t v; std::memcpy(&v, p, 2); return v; }
        case F::U16: { uint16_t v; std::memcpy(&v, p, 2); return v; }
        case F::I24:
        case F::I32: { int32_t v; std::memcpy(&v, p, 4); return v; }
        case F::U32: { uint32_t v; std::memcpy(&v, p, 4); return v; }
        case F::I64: { int64_t v; std::memcpy(&v, p, 8); return double(v); }
        case F::U64: { uint64_t v; std::memcpy(&v, p, 8); return double(v); }
        case F::F32: { float v; std::memcpy(&v, p, 4); return v; }
        case F::F64: { double v; std::memcpy(&v, p, 8); return v; }
        // NaN compares equal to nothing, so a format not handled here would fail the checks
        // instead of passing unnoticed.
        default: return NAN;
      }
    };
    bool audible = false;
    for (size_t f = 0; f < kFrames; ++f) {
      const double left = sample(f * kChannels), right = sample(f * kChannels + 1);
      // The channels are compared as raw bytes because two different 64-bit samples can round to
      // the same double.
      ASSERT_EQ(std::memcmp(buf.data() + f * kChannels * bytes, buf.data() + (f * kChannels + 1) * bytes, bytes), 0)
          << "frame " << f;
      // The slack scales with the silence level to absorb rounding in large unsigned values; it is
      // zero for formats whose silence is 0.
      EXPECT_LE(std::fabs(left - c.silence), c.bound + 1e-9 * std::fabs(c.silence));
      if (left != c.silence || right != c.silence) audible = true;
    }
    EXPECT_EQ(audible, c.audible);

    // Reuses the buffer that still holds noise, so silence has to be written over every sample.
    ASSERT_TRUE(render_white_noise(c.format, buf.data(), kFrames * kChannels, kChannels, false));
    for (size_t i = 0; i < kFrames * kChannels; ++i) ASSERT_EQ(sample(i), c.silence) << "silence at " << i;
  }
}

TEST(WhiteNoiseTest, ACutShortLastFrameStaysInsideTheBuffer) {
  // Five samples in two channels make two full frames and half a third one. Sample 4 must be
  // written, while sample 5 lies past the given count and must keep its 7.
  std::vector<float> buf(6, 7.0f);
  ASSERT_TRUE(render_white_noise(F::F32, buf.data(), 5, 2, true));
  EXPECT_EQ(buf[0], buf[1]);
  EXPECT_EQ(buf[2], buf[3]);
  EXPECT_NE(buf[4], 7.0f);
  EXPECT_EQ(buf[5], 7.0f);
  // Formats without a renderer are refused with false.
  EXPECT_FALSE(render_white_noise(F::U24, buf.data(), 2, 2, true));
  EXPECT_FALSE(render_white_noise(F::DsdU8, buf.data(), 2, 2, true));
}

class WhiteNoiseStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host = std::make_shared<ad::FakeAudioHost>();
    speakers = host->add_output_device("Speakers");
    host->set_default_output(speakers);
    ad::set_host(host);
  }
  void TearDown() override { ad::set_host(nullptr); }

  // Runs play_white_noise on a thread, advancing the clock by one poll
  // (100 ms) each time the player goes to sleep, until it returns; gives the
  // time advanced.
  std::chrono::milliseconds play_until_done(const std::shared_ptr<std::atomic<bool>>& running,
                                            const std::function<void(std::chrono::milliseconds)>& at_step = {}) {
    // The result is a plain variable: the thread writes it before setting done, and it is read
    // only after the join.
    std::atomic<bool> done{false};
    kavlo::Status result;
    std::thread t([&] {
      result = play_white_noise(running, 5000, stepping);
      done = true;
    });
    std::chrono::milliseconds advanced{0};
    uint64_t seen = 0;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!done && std::chrono::steady_clock::now() < deadline) {
      // Both conditions are needed. A new sleep must have started, or one sleep would be answered
      // with two steps, and the player must already be waiting on the manual clock, or the step
      // could come before its wait begins.
      if (stepping.sleeps() > seen && clock.sleepers() > 0) {
        seen = stepping.sleeps();
        // Runs while the player is asleep and before the clock moves, so it sees the state left by
        // the latest poll.
        if (at_step) at_step(advanced);
        clock.advance(100ms);
        advanced += 100ms;
      } else {
        std::this_thread::yield();
      }
    }
    t.join();
    EXPECT_TRUE(result.has_value());
    return advanced;
  }

  // The manual clock, counting the sleeps that start on it.
  class SteppingClock : public kavlo::Clock {
   public:
    explicit SteppingClock(kavlo::ManualClock& c) : c_(c) {}
    TimePoint now() const override { return c_.now(); }
    int64_t unix_nanos() const override { return c_.unix_nanos(); }
    void sleep_for(Duration d) override {
      // Counted before the wait starts, so a sleeper seen on the manual clock has already been
      // included.
      ++sleeps_;
      c_.sleep_for(d);
    }
    uint64_t sleeps() const { return sleeps_; }

   private:
    kavlo::ManualClock& c_;
    std::atomic<uint64_t> sleeps_{0};
  };

  // Declared before the stepping clock, which keeps a reference to it.
  kavlo::ManualClock clock;
  SteppingClock stepping{clock};
  std::shared_ptr<ad::FakeAudioHost> host;
  std::shared_ptr<ad::FakeDevice> speakers;
};

TEST_F(WhiteNoiseStreamTest, RenderCallbackTurnsToSilenceAfterTheDuration) {
  speakers->set_default_output(ad::DeviceConfig{2, 44100, F::U16});
  LogCapture logs;
  auto stream = build_white_noise_stream(5000, clock);
  ASSERT_TRUE(stream.has_value()) << stream.error().display();
  auto state = speakers->last_stream();
  EXPECT_EQ(state->config, (ad::StreamConfig{2, 44100, ad::BufferSize::Default()}));
  EXPECT_EQ(state->format, F::U16);
  EXPECT_EQ(logs.count("Output device : Speakers"), 1u);
  ASSERT_TRUE((*stream)->play().has_value());

  // Starts at 0 so that the expected 0x8000 must come from the callback. Silence looks the same as
  // noise in this format, so the change at the end of the duration is tested with floats below.
  std::vector<uint16_t> buf(64, 0);
  clock.advance(4999ms);
  ASSERT_TRUE(state->pull_output(buf.data(), buf.size()));
  for (auto v : buf) EXPECT_EQ(v, 0x8000) << "16-bit noise truncates to silence";

  speakers->set_default_output(ad::DeviceConfig{1, 48000, F::F32});
  // The clock already stands at 4999 ms here. The second stream still plays noise 4999 ms later,
  // so its duration is counted from its own start.
  auto f32 = build_white_noise_stream(5000, clock);
  ASSERT_TRUE(f32.has_value());
  auto f32_state = speakers->last_stream();
  ASSERT_TRUE((*f32)->play().has_value());
  std::vector<float> out(64, 0.0f);
  clock.advance(4999ms);
  ASSERT_TRUE(f32_state->pull_output(out.data(), out.size()));
  size_t nonzero = 0;
  for (auto v : out) nonzero += v != 0.0f;
  EXPECT_GT(nonzero, 0u);
  // Brings this stream to exactly 5000 ms, which already counts as over.
  clock.advance(1ms);
  ASSERT_TRUE(f32_state->pull_output(out.data(), out.size()));
  for (auto v : out) EXPECT_EQ(v, 0.0f);

  // A stream error is logged and the stream keeps running.
  f32_state->raise_error(kavlo::Error("device hiccup"));
  auto e = logs.find("Error building white noise stream");
  ASSERT_TRUE(e);
  EXPECT_EQ(LogCapture::field(*e, "error"), "device hiccup");
  EXPECT_EQ(LogCapture::field(*e, "error_type"), "white_noise_stream_error");
  EXPECT_TRUE(f32_state->playing());
}

TEST_F(WhiteNoiseStreamTest, BuildFailures) {
  struct Case {
    const char* name;
    std::function<void()> script;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"no default output", [&] { host->set_default_output(nullptr); }, "Default output device is not available"},
      {"unsigned 24-bit", [&] { speakers->set_default_output(ad::DeviceConfig{2, 48000, F::U24}); },
       "Unsupported sample format 'U24'"},
      {"DSD", [&] { speakers->set_default_output(ad::DeviceConfig{2, 48000, F::DsdU32}); },
       "Unsupported sample format 'DsdU32'"},
      {"unreadable configuration", [&] { speakers->set_default_output(std::nullopt); },
       "no default output configuration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Builds a new host and new speakers for each case, so a setting from the previous script does
    // not carry over. The scripts use the fixture's members and therefore act on the new objects.
    SetUp();
    c.script();
    LogCapture logs;
    auto running = std::make_shared<std::atomic<bool>>(true);
    auto r = play_white_noise(running, 5000, clock);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), c.error);
    EXPECT_TRUE(speakers->attempts().empty()) << "no stream is built";
    EXPECT_EQ(logs.count("White noise stream started"), 0u);
    // The failure is handed back to the caller as an error and is not logged at error level as
    // well.
    for (const auto& e : logs.events()) EXPECT_NE(e.level, kavlo::log::Level::Error);
  }
}

TEST_F(WhiteNoiseStreamTest, StopsAtTheNextPollOnceTheFlagIsCleared) {
  LogCapture logs;
  auto running = std::make_shared<std::atomic<bool>>(true);
  auto advanced = play_until_done(running, [&](std::chrono::milliseconds at) {
    // Steps are called at 0, 100 and 200 ms. The flag is cleared during the third, the clock then
    // moves to 300 ms, and the player wakes and leaves.
    if (at == 200ms) {
      EXPECT_TRUE(speakers->last_stream()->playing());
      running->store(false);
    }
  });
  EXPECT_EQ(advanced, 300ms) << "the player leaves at its first poll after the flag turns false";
  EXPECT_TRUE(speakers->last_stream()->released());
  EXPECT_EQ(logs.count("White noise stream started"), 1u);
  EXPECT_EQ(logs.count("White noise stream stopped"), 1u);
}

TEST_F(WhiteNoiseStreamTest, StopsOnItsOwnAfterFiveSeconds) {
  LogCapture logs;
  auto running = std::make_shared<std::atomic<bool>>(true);
  auto advanced = play_until_done(running, [&](std::chrono::milliseconds at) {
    // The last step before the end: the stream is still playing, and the following 100 ms complete
    // the 5000.
    if (at == 4900ms) EXPECT_TRUE(speakers->last_stream()->playing());
  });
  EXPECT_EQ(advanced, 5000ms);
  EXPECT_TRUE(speakers->last_stream()->released());
  EXPECT_EQ(logs.count("White noise stream stopped"), 1u);
  EXPECT_TRUE(running->load()) << "the flag belongs to the recorder";
}

}  // namespace
}  // namespace kavlo::desktop::sound

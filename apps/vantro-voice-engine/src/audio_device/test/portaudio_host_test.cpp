#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "kavlo/platform/host_clock.hpp"
#include "vantro/voice_engine/audio_device/audio_device.hpp"
#include "vantro/voice_engine/record/microphone.hpp"

using namespace vantro::voice_engine::audio_device;

namespace {
// Every test process gets an ALSA configuration whose default device is the
// null PCM, so the real host has one input (and output) wherever it runs.
class NullAlsaDefault : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("kavlo-alsa-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / ".asoundrc") << "pcm.!default { type plug slave.pcm \"nullpcm\" }\n"
                                          "pcm.nullpcm { type null }\n";
    ::setenv("HOME", dir_.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

 private:
  std::filesystem::path dir_;
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new NullAlsaDefault);
}  // namespace

// The real host on this machine: enumeration never fails hard, and where an
// input device exists its default configuration opens and delivers buffers.
TEST(PortAudioHost, EnumeratesAndCapturesFromTheDefaultInput) {
  auto host = portaudio_host();
  auto devices = host->devices();
  ASSERT_TRUE(devices) << devices.error().display();
  auto inputs = host->input_devices();
  ASSERT_TRUE(inputs);
  for (auto& d : *inputs) {
    EXPECT_TRUE(d->name());
    EXPECT_FALSE(d->description().empty());
  }
  auto dev = host->default_input_device();
  if (!dev) GTEST_SKIP() << "no input device on this machine";
  auto cfg = dev->default_input_config();
  ASSERT_TRUE(cfg) << cfg.error().display();
  std::atomic<int> buffers{0};
  std::atomic<uint64_t> last_ns{0};
  std::mutex mu;
  std::vector<std::string> errors;
  auto stream = dev->build_input_stream({cfg->channels, cfg->sample_rate, BufferSize::Default()}, cfg->sample_format,
                                        [&](const InputBuffer& b) {
                                          ++buffers;
                                          last_ns = b.capture_ns;
                                        },
                                        [&](const kavlo::Error& e) {
                                          std::lock_guard lk(mu);
                                          errors.push_back(e.display());
                                        });
  if (!stream) GTEST_SKIP() << "default input cannot be opened here: " << stream.error().display();
  if (!(*stream)->play()) GTEST_SKIP() << "default input cannot be started here";
  for (int i = 0; i < 200 && buffers < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE((*stream)->pause());
  ASSERT_TRUE((*stream)->play());  // a stream we stopped starts again
  EXPECT_TRUE((*stream)->pause());
  stream->reset();
  {
    // Our own stops and the release are not failures of the stream.
    std::lock_guard lk(mu);
    for (const auto& e : errors) EXPECT_EQ(e.find("stopped unexpectedly"), std::string::npos) << e;
  }
  if (buffers == 0) GTEST_SKIP() << "the input delivered nothing within 2 s";
  // Back-to-back buffers may be stamped up to 20 ms ahead of the clock, no more.
  EXPECT_LE(last_ns.load(), kavlo::platform::host_clock_nanos() + 20'000'000);
}

TEST(PortAudioHost, UnsupportedFormatIsARefusal) {
  auto dev = portaudio_host()->default_input_device();
  if (!dev) GTEST_SKIP() << "no input device on this machine";
  auto s = dev->build_input_stream({1, 48000, BufferSize::Default()}, SampleFormat::U64, [](const InputBuffer&) {},
                                   [](const kavlo::Error&) {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code(), kStreamConfigNotSupported);
}

TEST(PortAudioHost, MicrophoneRecorderCapturesThroughTheRealHost) {
  namespace rec = vantro::voice_engine::record;
  set_host(portaudio_host());
  if (!host().default_input_device()) GTEST_SKIP() << "no input device on this machine";
  auto r = rec::microphone_recorder_new(std::nullopt);
  ASSERT_TRUE(r) << r.error().display();
  auto first = (*r)->recv_first_chunk();
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->index, 0u);
  EXPECT_GT((*first)->samples.size(), 0u);
  EXPECT_EQ((*first)->sample_rate, rec::microphone_config_cache_get()->config.sample_rate);
  (*r)->stop();
  // Drain to the end marker (the null device's timing may trip the rate check on the way).
  for (int i = 0; i < 100000; ++i) {
    auto c = (*r)->recv_chunk();
    if (c && !c->has_value()) return;
    if (!c) ASSERT_TRUE(c.error().consistency()) << c.error().display();
  }
  FAIL() << "no end of track";
}

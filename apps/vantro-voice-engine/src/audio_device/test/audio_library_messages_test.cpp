// What ALSA and JACK say while PortAudio starts and probes the devices goes
// to our log at debug level, not to standard error. PortAudio starts once per
// process, so this binary holds this one test.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "kavlo/testing/log_capture.hpp"
#include "vantro/voice_engine/audio_device/audio_device.hpp"

namespace fs = std::filesystem;
using namespace vantro::voice_engine::audio_device;

namespace {

// Runs f with file descriptor 2 sent to a file; returns what was written there.
template <typename F>
std::string standard_error_of(F&& f) {
  const fs::path path = fs::temp_directory_path() / ("kavlo-stderr-" + std::to_string(::getpid()));
  std::fflush(stderr);
  const int saved = ::dup(2);
  const int file = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
  EXPECT_GE(file, 0);
  ::dup2(file, 2);
  f();
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  ::close(file);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  fs::remove(path);
  return text.str();
}

}  // namespace

TEST(AudioLibraryMessages, GoToTheLogAtDebugLevelNotToStandardError) {
  // A PCM whose plugin does not exist: ALSA reports it while PortAudio
  // probes the configured devices, whatever sound cards this machine has.
  const fs::path home = fs::temp_directory_path() / ("kavlo-alsa-msg-" + std::to_string(::getpid()));
  fs::create_directories(home);
  std::ofstream(home / ".asoundrc") << "pcm.kavlo_missing_plugin { type kavlo_no_such_plugin }\n";
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("JACK_NO_START_SERVER");

  kavlo::testing::LogCapture logs;
  const std::string err = standard_error_of([] {
    auto host = portaudio_host();
    (void)host->devices();
    (void)host->input_devices();
    (void)host->default_input_device();
  });
  fs::remove_all(home);

  EXPECT_EQ(err.find("ALSA lib"), std::string::npos) << err;
  EXPECT_EQ(err.find("kavlo_no_such_plugin"), std::string::npos) << err;
  EXPECT_EQ(err.find("jack"), std::string::npos) << err;
  EXPECT_EQ(err.find("JACK"), std::string::npos) << err;

  auto records = logs.events_for("vantro_voice_engine::audio_device");
  ASSERT_FALSE(records.empty());
  bool named_the_plugin = false;
  for (const auto& e : records) {
    EXPECT_EQ(e.level, kavlo::log::Level::Debug) << e.message;
    named_the_plugin |= kavlo::testing::LogCapture::field(e, "message").find("kavlo_no_such_plugin") != std::string::npos;
  }
  EXPECT_TRUE(named_the_plugin);

  const char* no_start = std::getenv("JACK_NO_START_SERVER");
  ASSERT_NE(no_start, nullptr);
  EXPECT_STREQ(no_start, "1");
}

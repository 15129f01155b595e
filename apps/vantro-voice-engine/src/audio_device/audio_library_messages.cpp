// ALSA and JACK print their own diagnostics to standard error: probing the
// devices of a machine without a sound card (or without a JACK server)
// writes dozens of lines there. They are routed into our log at debug level.
#include <alsa/asoundlib.h>
#include <jack/jack.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "kavlo/base/log.hpp"
#include "portaudio_detail.hpp"

namespace vantro::voice_engine::audio_device::portaudio {

namespace {

void alsa_message(const char* file, int line, const char* function, int err, const char* fmt, ...) {
  if (!kavlo::log::enabled(kAudioLibraryTarget, kavlo::log::Level::Debug)) return;
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  int n = fmt ? std::vsnprintf(text, sizeof text, fmt, ap) : 0;
  va_end(ap);
  if (n < 0) text[0] = '\0';
  KLOG_DEBUG(kAudioLibraryTarget, "ALSA library message",
             {{"message", std::string(text)},
              {"file", std::string(file ? file : "")},
              {"line", int64_t(line)},
              {"function", std::string(function ? function : "")},
              {"err", int64_t(err)}});
}

void jack_error_message(const char* text) {
  KLOG_DEBUG(kAudioLibraryTarget, "JACK library message", {{"message", std::string(text ? text : "")}});
}

}  // namespace

void route_audio_library_messages() {
  static std::once_flag once;
  std::call_once(once, [] {
    snd_lib_error_set_handler(&alsa_message);
    jack_set_error_function(&jack_error_message);
    jack_set_info_function(&jack_error_message);
    // PortAudio opens its JACK client without starting a server; the
    // variable keeps any other JACK client of this process from starting
    // one too. A value the user set is left as it is.
    ::setenv("JACK_NO_START_SERVER", "1", 0);
  });
}

}  // namespace vantro::voice_engine::audio_device::portaudio

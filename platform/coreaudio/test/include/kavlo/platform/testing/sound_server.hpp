// A private PulseAudio server for tests: `pulseaudio -n -F <test.pa>` in
// the foreground, with its runtime directory, home and socket in a
// temporary folder, so that it never meets the user's own server. Its
// script loads the native protocol on that socket, a null sink "speaker"
// (the default sink), a null sink "mic_feed" whose monitor is remapped as
// the source "mic" (the default source: what is played into "mic_feed" is
// what the microphone hears), and any extra lines the test gives. Two
// loopbacks of a silent source keep both null sinks at a low latency, so
// that a new record stream gets its first data at once.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace kavlo::platform::testing {

class SoundServer {
 public:
  explicit SoundServer(const std::string& extra_script = "") {
    char tmpl[] = "/tmp/kavlo-pulse-XXXXXX";
    if (!::mkdtemp(tmpl)) return;
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ / "runtime");
    std::filesystem::create_directories(dir_ / "home");
    std::filesystem::permissions(dir_ / "runtime", std::filesystem::perms::owner_all);
    socket_ = (dir_ / "native").string();
    std::ofstream(dir_ / "test.pa")
        << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket_ << "\n"
        << "load-module module-null-sink sink_name=speaker rate=48000 sink_properties=device.description=Speaker\n"
        << "load-module module-null-sink sink_name=mic_feed rate=48000 sink_properties=device.description=MicFeed\n"
        << "load-module module-remap-source source_name=mic master=mic_feed.monitor rate=48000 "
           "source_properties=device.description=Microphone\n"
        << "load-module module-null-source source_name=quiet rate=48000\n"
        << "load-module module-loopback source=quiet sink=speaker latency_msec=20 source_dont_move=true "
           "sink_dont_move=true\n"
        << "load-module module-loopback source=quiet sink=mic_feed latency_msec=20 source_dont_move=true "
           "sink_dont_move=true\n"
        << extra_script << "\nset-default-sink speaker\nset-default-source mic\n"
        // A null sink renders in blocks as long as its largest latency
        // until a stream asks for less; resumed, it starts over at the
        // loopbacks' latency.
        << "suspend-sink speaker 1\nsuspend-sink speaker 0\nsuspend-sink mic_feed 1\nsuspend-sink mic_feed 0\n";
    pid_ = spawn({"pulseaudio", "-n", "-F", (dir_ / "test.pa").string(), "--daemonize=no", "--exit-idle-time=-1",
                  "--system=no", "--use-pid-file=no", "--log-target=file:" + (dir_ / "pulse.log").string()});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ready_ && std::chrono::steady_clock::now() < deadline && pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0) {
      ready_ = context_ready();
      if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~SoundServer() {
    stop();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;

  bool ready() const { return ready_; }
  std::string server() const { return "unix:" + socket_; }
  const std::filesystem::path& dir() const { return dir_; }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 250 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (::kill(pid_, 0) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    ready_ = false;
  }

  // A program with this server in its environment; returns its pid.
  pid_t spawn(const std::vector<std::string>& argv) const {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("XDG_RUNTIME_DIR", (dir_ / "runtime").c_str(), 1);
      ::setenv("HOME", (dir_ / "home").c_str(), 1);
      ::setenv("PULSE_SERVER", server().c_str(), 1);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    return pid;
  }
  // Runs a program against this server to its end; its exit status.
  int run(const std::vector<std::string>& argv) const {
    pid_t pid = spawn(argv);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  // One connection attempt with a context of our own, to READY or failure.
  bool context_ready() const {
    pa_mainloop* loop = pa_mainloop_new();
    pa_context* c = pa_context_new(pa_mainloop_get_api(loop), "sound-server-fixture");
    bool ok = false;
    if (pa_context_connect(c, server().c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
      for (;;) {
        const pa_context_state_t st = pa_context_get_state(c);
        if (st == PA_CONTEXT_READY) { ok = true; break; }
        if (!PA_CONTEXT_IS_GOOD(st) || std::chrono::steady_clock::now() >= deadline) break;
        pa_mainloop_iterate(loop, 0, nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      pa_context_disconnect(c);
    }
    pa_context_unref(c);
    pa_mainloop_free(loop);
    return ok;
  }

  std::filesystem::path dir_;
  std::string socket_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace kavlo::platform::testing

namespace kavlo::platform::testing {

// Deterministic noise in [-amplitude, amplitude).
inline std::vector<float> test_noise(size_t n, uint32_t seed = 1, float amplitude = 0.5f) {
  std::vector<float> out(n);
  uint32_t x = seed ? seed : 1;
  for (auto& v : out) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    v = (float(x >> 8) / float(1u << 24) * 2.0f - 1.0f) * amplitude;
  }
  return out;
}

// Writes mono 32-bit float samples as a raw file (for pacat --raw).
inline void write_raw(const std::filesystem::path& file, const std::vector<float>& samples) {
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(samples.data()), std::streamsize(samples.size() * sizeof(float)));
}

// The normalised correlation of `played` with the stretch of `captured`
// where it starts, searched within `search` samples of the first sample
// louder than `onset` (the server may fade a new stream in); `at` receives
// that start. 0 when the capture holds no such stretch.
inline double correlation_at_onset(const std::vector<float>& captured, const std::vector<float>& played,
                                   size_t* at = nullptr, float onset = 0.02f, size_t search = 1024) {
  size_t first = 0;
  while (first < captured.size() && std::abs(captured[first]) < onset) ++first;
  double best = 0;
  const size_t from = first > search ? first - search : 0;
  for (size_t lag = from; lag <= first + search && lag + played.size() <= captured.size(); ++lag) {
    double xy = 0, xx = 0, yy = 0;
    for (size_t i = 0; i < played.size(); ++i) {
      xy += double(captured[lag + i]) * played[i];
      xx += double(captured[lag + i]) * captured[lag + i];
      yy += double(played[i]) * played[i];
    }
    const double r = xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0;
    if (r > best) {
      best = r;
      if (at) *at = lag;
    }
  }
  return best;
}

}  // namespace kavlo::platform::testing

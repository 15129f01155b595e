// The PortAudio host's streams: starting, pausing and releasing one, each
// call given up when PortAudio does not return from it.
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kavlo/base/log.hpp"
#include "portaudio_detail.hpp"

namespace vantro::voice_engine::audio_device::portaudio {

namespace {

kavlo::Error pa_error(PaError e, const char* what) {
  return kavlo::Error(fmt::format("{}: {}", what, Pa_GetErrorText(e)), kBackendSpecific);
}

// What a call's helper thread and the caller waiting for it share.
struct CallWait {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  PaError result = paNoError;
};

// Streams whose call never returned, kept until the process ends: their
// callbacks may still run, and nothing may close them.
struct Abandoned {
  std::shared_ptr<StreamControl> control;
  std::unique_ptr<CallbackContext> ctx;
};
void keep_abandoned(Abandoned a) {
  static std::mutex mu;
  static auto* kept = new std::vector<Abandoned>();  // never destroyed
  std::lock_guard lk(mu);
  kept->push_back(std::move(a));
}

// `call`'s result, or nullopt when it had not returned by the deadline (the
// helper thread then goes on waiting on its own).
template <typename Call>
kavlo::Result<std::optional<PaError>> call_within(const std::shared_ptr<StreamControl>& control, Call call,
                                                  std::chrono::milliseconds deadline, const char* what) {
  auto wait = std::make_shared<CallWait>();
  try {
    std::thread([control, wait, call] {
      PaError e = call(*control);
      std::lock_guard lk(wait->mu);
      wait->done = true;
      wait->result = e;
      wait->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return kavlo::fail(kavlo::Error(fmt::format("failed to {} stream: no thread for the call: {}", what, e.what()),
                                    kBackendSpecific));
  }
  std::unique_lock lk(wait->mu);
  if (!wait->cv.wait_for(lk, deadline, [&] { return wait->done; })) return std::optional<PaError>();
  return std::optional<PaError>(wait->result);
}

class PaStreamHandle final : public Stream {
 public:
  PaStreamHandle(std::shared_ptr<StreamControl> control, std::unique_ptr<CallbackContext> ctx,
                 std::chrono::milliseconds deadline)
      : control_(std::move(control)), ctx_(std::move(ctx)), deadline_(deadline) {}
  ~PaStreamHandle() override {
    if (!control_) return;  // abandoned: never touched again
    ctx_->stopping.store(true, std::memory_order_release);
    auto closed = call_within(
        control_, [](StreamControl& c) { c.close(); return paNoError; }, deadline_, "close");
    if (!closed) control_->close();  // no thread to wait on: close here
    else if (!*closed) abandon("close");
  }
  kavlo::Status play() override {
    if (!control_) return kavlo::fail(not_started());
    ctx_->stopping.store(false, std::memory_order_release);
    ctx_->origin_ns.reset();  // a new run: its stamps start from its first buffer
    ctx_->frames_stamped = 0;
    ctx_->pace_floor_ns.reset();
    auto started = call_within(control_, [](StreamControl& c) { return c.start(); }, deadline_, "start");
    if (!started) return kavlo::fail(std::move(started.error()));
    if (!*started) {
      abandon("start");
      return kavlo::fail(not_started());
    }
    if (**started != paNoError) return kavlo::fail(pa_error(**started, "failed to start stream"));
    return {};
  }
  kavlo::Status pause() override {
    if (!control_) return {};
    if (control_->stopped()) return {};
    ctx_->stopping.store(true, std::memory_order_release);
    auto stopped = call_within(control_, [](StreamControl& c) { return c.stop(); }, deadline_, "pause");
    if (!stopped) return kavlo::fail(std::move(stopped.error()));
    if (!*stopped) {
      abandon("stop");  // it delivers nothing more: paused as asked
      return {};
    }
    if (**stopped != paNoError) return kavlo::fail(pa_error(**stopped, "failed to pause stream"));
    return {};
  }

 private:
  kavlo::Error not_started() const {
    return kavlo::Error(fmt::format("device not available: the stream did not start within {} ms",
                                    deadline_.count()),
                        kDeviceNotAvailable);
  }
  void abandon(const char* call) {
    KLOG_ERROR(kAudioLibraryTarget,
               fmt::format("The audio stream's {} did not return in time; the stream is abandoned and never closed",
                           call),
               {{"error_type", "stream_call_stuck"}, {"deadline_ms", std::to_string(deadline_.count())}});
    ctx_->abandoned.store(true, std::memory_order_release);
    keep_abandoned({std::move(control_), std::move(ctx_)});
  }

  std::shared_ptr<StreamControl> control_;  // null once abandoned
  std::unique_ptr<CallbackContext> ctx_;
  std::chrono::milliseconds deadline_;
};

}  // namespace

std::unique_ptr<Stream> make_stream(std::shared_ptr<StreamControl> control, std::unique_ptr<CallbackContext> ctx,
                                    std::chrono::milliseconds deadline) {
  return std::make_unique<PaStreamHandle>(std::move(control), std::move(ctx), deadline);
}

}  // namespace vantro::voice_engine::audio_device::portaudio

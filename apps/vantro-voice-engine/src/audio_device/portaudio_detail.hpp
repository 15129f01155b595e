// Internals of the PortAudio host: what its streams do in their callbacks
// (apart from the streams, so that tests can drive it with the time
// information and flags PortAudio would pass), and how the audio libraries
// under PortAudio are kept off standard error.
#pragma once

#include <portaudio.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "vantro/voice_engine/audio_device/audio_device.hpp"

namespace vantro::voice_engine::audio_device::portaudio {

// The facility's error for a capture time that cannot be put on the host clock.
inline constexpr const char* kTimestampConversionOverflowed = "Timestamp conversion overflowed";

struct CallbackContext {
  bool input = true;
  uint16_t channels = 1;
  double sample_rate = 48000;
  double latency_s = 0;  // the stream's reported latency
  size_t bytes_per_sample = 4;
  InputCallback on_input;
  OutputCallback on_output;
  ErrorCallback on_error;
  // Set before we stop or close the stream ourselves, so that the stream's
  // end is not reported as a failure.
  std::atomic<bool> stopping{false};
  // Set when the stream's start never returned and the stream was given up:
  // from then on its callbacks touch nothing and report nothing.
  std::atomic<bool> abandoned{false};
  // Whether the capture time of this stream could not be mapped once already
  // (the callback thread only): reported once, not once per buffer.
  bool timing_failure_reported = false;
  // Input stamps follow the sample count (callback thread only; reset when
  // the stream starts): the capture time of the run's first frame in
  // nanoseconds, and the frames stamped since.
  std::optional<double> origin_ns;
  uint64_t frames_stamped = 0;
  // The lowest callback time less the stamped duration seen lately.
  std::optional<double> pace_floor_ns;
};

// How far a measured capture time may stray from the one the sample count
// gives before the stamps jump to it (a lost stretch of input, a stall).
inline constexpr double kCaptureResyncNs = 100e6;
// How fast the stamps follow a measured capture time more than
// kCaptureSettleNs away that moved while no input was lost: 1 % of each
// buffer's duration, within the 1.5 % that the microphone track's
// consistency check allows (closer ones, jitter and drift: 0.1 %).
inline constexpr double kCaptureSettleNs = 20e6;
inline constexpr double kCaptureSlewFraction = 0.01;
// How far a stamp may lie after its callback: a stream's first buffers can
// arrive back to back, earlier than their measured capture times allow, and
// pulling the stamps back to the callback's time for them would squeeze
// them closer than the consistency check accepts at a run's start.
inline constexpr double kCaptureLeadNs = 20e6;

// The stamp of an input buffer whose capture time was measured as
// `measured_ns`: the run's origin plus the frames before it at the stream's
// rate, the origin drawn towards the measurements by at most 0.1 % of each
// buffer's duration, so that measurement jitter never shows in the stamps
// and a drift between the device's clock and the host's is followed.
// The first buffer and an input overflow set the origin from the
// measurement instead, and so does a measurement more than kCaptureResyncNs
// away when the callbacks show the lost stretch too (the callback runs that
// much later against the sample count). Without that, the measurements moved
// on their own (a sound server's latency settling after the start): the
// stamps follow at up to kCaptureSlewFraction, never in a jump that the
// chunk consistency check would reject for half a second. A buffer is never
// stamped more than kCaptureLeadNs after `host_now_ns` (a burst of buffered
// input at the start would run ahead of the clock otherwise).
uint64_t smoothed_capture_ns(CallbackContext& ctx, uint64_t measured_ns, unsigned long frames, bool overflow,
                             uint64_t host_now_ns);

// The capture instant on the host clock of the first frame of an input
// buffer. PortAudio gives it as the buffer's ADC time on the stream's own
// clock, together with that clock's reading when the callback was invoked
// (`current_time`); their difference is how long ago the frame was captured,
// which is taken back from the host clock read in the same callback
// (`host_now_ns`). Never below zero. nullopt when the times are not finite,
// the ADC time lies after the current time, or the age does not fit.
std::optional<uint64_t> adc_time_to_host_ns(double adc_time, double current_time, uint64_t host_now_ns);

// One call of a stream's callback (`host_now_ns`: the host clock at the call).
// Input: reports input overflow or underflow flags to on_error, stamps the
// buffer with its ADC time mapped to the host clock and hands it on. When the
// buffer carries no usable time, the callback time less the buffer and the
// stream latency stands in, and the failure is reported once per stream.
// Output: fills the buffer (silence without a data callback).
int process_callback(CallbackContext& ctx, const void* in, void* out, unsigned long frames,
                     const PaStreamCallbackTimeInfo* time, PaStreamCallbackFlags flags, uint64_t host_now_ns);

// The stream became inactive. Unless we stopped or closed it, PortAudio
// ended it on an error of the device or the host: reported to on_error.
void stream_finished(CallbackContext& ctx);

// What a stream handle does to its PortAudio stream; the real one calls
// PortAudio, tests put a stream in its place whose start never returns.
class StreamControl {
 public:
  virtual ~StreamControl() = default;
  virtual PaError start() = 0;
  virtual PaError stop() = 0;
  virtual bool stopped() = 0;
  virtual void close() = 0;
};

// How long a stream's start, stop or close may take. PortAudio's ALSA host
// can block in any of them for good: when the device fails inside the
// stream's thread (a sound server going away at that moment), the thread
// ends still holding a lock the caller waits on.
inline constexpr std::chrono::milliseconds kStreamCallDeadline{4000};

// The facility's stream over `control`, whose callbacks get `ctx`. play(),
// pause() and the handle's release run the control's call on a helper
// thread and wait at most `deadline` for it. Past that the stream is
// abandoned: it is never called again (any call would wait on the same
// lock), the helper thread is left to itself, the context and the control
// are kept for the rest of the process (the stream may still call back, and
// its callbacks then deliver nothing), a start fails as a device error
// ("device_not_available"), and pause() and the release do nothing more.
std::unique_ptr<Stream> make_stream(std::shared_ptr<StreamControl> control, std::unique_ptr<CallbackContext> ctx,
                                    std::chrono::milliseconds deadline = kStreamCallDeadline);

// The log target of the audio libraries' own messages.
inline constexpr const char* kAudioLibraryTarget = "vantro_voice_engine::audio_device";

// Before PortAudio starts (once per process): ALSA's and JACK's messages,
// which they would print to standard error while PortAudio probes devices,
// go to our log at debug level, and JACK is told not to start a server.
void route_audio_library_messages();

}  // namespace vantro::voice_engine::audio_device::portaudio

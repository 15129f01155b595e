#include "portaudio_detail.hpp"

#include <algorithm>
#include <cmath>

namespace vantro::voice_engine::audio_device::portaudio {

namespace {

void report(const CallbackContext& ctx, const char* message, const char* code) {
  if (ctx.on_error) ctx.on_error(kavlo::Error(message, code));
}

// The stand-in when PortAudio gives no usable time: the callback's host time
// less the buffer's duration and the stream's latency.
uint64_t estimated_capture_ns(const CallbackContext& ctx, unsigned long frames, uint64_t host_now_ns) {
  const double back = (double(frames) / ctx.sample_rate + ctx.latency_s) * 1e9;
  const uint64_t back_ns = back > 0 && back < double(host_now_ns) ? uint64_t(back) : host_now_ns;
  return host_now_ns - back_ns;
}

}  // namespace

std::optional<uint64_t> adc_time_to_host_ns(double adc_time, double current_time, uint64_t host_now_ns) {
  if (!std::isfinite(adc_time) || !std::isfinite(current_time)) return std::nullopt;
  const double age_ns = (current_time - adc_time) * 1e9;
  // Also refuses NaN; 2^64 is the first value a 64-bit count cannot hold.
  if (!(age_ns >= 0) || age_ns >= 18446744073709551616.0) return std::nullopt;
  const uint64_t age = uint64_t(age_ns);
  return host_now_ns > age ? host_now_ns - age : 0;
}

uint64_t smoothed_capture_ns(CallbackContext& ctx, uint64_t measured_ns, unsigned long frames, bool overflow,
                             uint64_t host_now_ns) {
  const double ns_per_frame = 1e9 / ctx.sample_rate;
  const double measured = double(measured_ns);
  const double before = double(ctx.frames_stamped) * ns_per_frame;
  const double duration = double(frames) * ns_per_frame;
  // When the callback runs against the sample count: steady while the input
  // flows, later by the lost stretch after input was lost.
  const double pace = double(host_now_ns) - before;
  if (!ctx.origin_ns || overflow) {
    ctx.origin_ns = measured - before;
  } else {
    const double error = measured - (*ctx.origin_ns + before);
    const bool lost = ctx.pace_floor_ns && pace - *ctx.pace_floor_ns > kCaptureResyncNs;
    if (std::fabs(error) > kCaptureResyncNs && lost) {
      *ctx.origin_ns += error;
    } else {
      // Nothing was lost: jitter and drift are followed slowly; a reported
      // latency that moved (a sound server settling after the stream's
      // start) faster, but never in a jump the consistency check rejects.
      const double limit = duration * (std::fabs(error) > kCaptureSettleNs ? kCaptureSlewFraction : 0.001);
      *ctx.origin_ns += std::clamp(error / 64, -limit, limit);
    }
  }
  // The floor may rise as slowly as a device clock drifts from the host's.
  ctx.pace_floor_ns = ctx.pace_floor_ns && !overflow ? std::min(pace, *ctx.pace_floor_ns + duration * 0.001) : pace;
  // Never further in the future than a few back-to-back buffers reach.
  const double latest = double(host_now_ns) + kCaptureLeadNs;
  if (*ctx.origin_ns + before > latest) *ctx.origin_ns = latest - before;
  ctx.frames_stamped += frames;
  const double stamp = *ctx.origin_ns + before;
  return stamp > 0 ? uint64_t(stamp) : 0;
}

int process_callback(CallbackContext& ctx, const void* in, void* out, unsigned long frames,
                     const PaStreamCallbackTimeInfo* time, PaStreamCallbackFlags flags, uint64_t host_now_ns) {
  if (ctx.abandoned.load(std::memory_order_acquire)) return paAbort;
  const size_t samples = size_t(frames) * ctx.channels;
  if (!ctx.input) {
    if (!out) return paContinue;
    if (ctx.on_output)
      ctx.on_output(out, samples);
    else
      std::fill_n(static_cast<uint8_t*>(out), samples * ctx.bytes_per_sample, 0);
    return paContinue;
  }
  if (flags & paInputOverflow)
    report(ctx, "Input overflow: the device dropped samples before this buffer", kBackendSpecific);
  if (flags & paInputUnderflow)
    report(ctx, "Input underflow: this buffer holds silence in place of missing samples", kBackendSpecific);
  if (!in || !ctx.on_input) return paContinue;

  std::optional<uint64_t> capture;
  const bool timed = time && (time->inputBufferAdcTime != 0 || time->currentTime != 0);
  if (timed) capture = adc_time_to_host_ns(time->inputBufferAdcTime, time->currentTime, host_now_ns);
  if (!capture) {
    if (!ctx.timing_failure_reported) {
      ctx.timing_failure_reported = true;
      if (timed)
        report(ctx, kTimestampConversionOverflowed, kBackendSpecific);
      else
        report(ctx, "The audio host gives no capture time; buffers are stamped with the callback time",
               kBackendSpecific);
    }
    capture = estimated_capture_ns(ctx, frames, host_now_ns);
  }
  ctx.on_input(InputBuffer{in, samples, smoothed_capture_ns(ctx, *capture, frames, flags & paInputOverflow, host_now_ns)});
  return paContinue;
}

void stream_finished(CallbackContext& ctx) {
  if (ctx.stopping.load(std::memory_order_acquire) || ctx.abandoned.load(std::memory_order_acquire)) return;
  report(ctx, "The audio stream stopped unexpectedly (device lost or host error)", kDeviceNotAvailable);
}

}  // namespace vantro::voice_engine::audio_device::portaudio

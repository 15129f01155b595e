// The audio device facility on PortAudio (ALSA, PulseAudio or JACK devices,
// whichever PortAudio was built with).
#include <portaudio.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include <fmt/format.h>

#include "kavlo/platform/host_clock.hpp"
#include "portaudio_detail.hpp"
#include "vantro/voice_engine/audio_device/audio_device.hpp"

namespace vantro::voice_engine::audio_device {

namespace {

// Kept in ascending order: the probe in supported_input_configs takes the first accepted rate as
// the lower bound and the last accepted one as the upper.
constexpr uint32_t kStandardRates[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000, 88200, 96000};

// For PortAudio codes that mean neither a missing device nor a refused configuration; the text
// joins the failed step and PortAudio's own wording, as in "failed to build stream: ...".
kavlo::Error pa_error(PaError e, const char* what) {
  return kavlo::Error(fmt::format("{}: {}", what, Pa_GetErrorText(e)), kBackendSpecific);
}

// On false, `out` is left unset, so a caller must check the result before it reads the format.
bool pa_format(SampleFormat f, PaSampleFormat& out) {
  switch (f) {
    case SampleFormat::F32: out = paFloat32; return true;
    case SampleFormat::I16: out = paInt16; return true;
    case SampleFormat::I32: out = paInt32; return true;
    case SampleFormat::I8: out = paInt8; return true;
    case SampleFormat::U8: out = paUInt8; return true;
    default: return false;  // PortAudio has no such format (its Int24 is packed, not 32-bit words)
  }
}

// The codes that reject the requested parameters, reported as kStreamConfigNotSupported.
// paBadIODeviceCombination is left out because callers turn it into device_unavailable() first.
bool refusal(PaError e) {
  return e == paInvalidSampleRate || e == paInvalidChannelCount || e == paSampleFormatNotSupported ||
         e == paIncompatibleStreamHostApi;
}

// PortAudio answers "bad device combination" when the host cannot open the
// device at all (ALSA's open failed: a sound server that went away, a device
// that was unplugged); the host's own text says why.
kavlo::Error device_unavailable() {
  const PaHostErrorInfo* h = Pa_GetLastHostErrorInfo();
  // The host may give no record, a null text or an empty one; each falls back to the fixed
  // wording, so the message never ends after the colon.
  const char* why = h && h->errorText && *h->errorText ? h->errorText : "the device could not be opened";
  return kavlo::Error(fmt::format("device not available: {}", why), kDeviceNotAvailable);
}

using portaudio::CallbackContext;

// `user` is the context pointer given to Pa_OpenStream. The host clock is read here, on entry, so
// that it pairs with time->currentTime: the capture age is subtracted from this reading, and a
// later one would shift the stamp by the delay.
int pa_callback(const void* in, void* out, unsigned long frames, const PaStreamCallbackTimeInfo* time,
                PaStreamCallbackFlags flags, void* user) {
  return portaudio::process_callback(*static_cast<CallbackContext*>(user), in, out, frames, time, flags,
                                     kavlo::platform::host_clock_nanos());
}

// Runs after our own stop as well as after a failure; the context's `stopping` flag tells the two
// apart.
void pa_finished(void* user) { portaudio::stream_finished(*static_cast<CallbackContext*>(user)); }

// The stream calls of one open PortAudio stream.
class PaControl final : public portaudio::StreamControl {
 public:
  // Holds the raw stream and has no closing destructor: the stream handle decides whether close()
  // is called, since an abandoned stream must stay open.
  explicit PaControl(PaStream* s) : s_(s) {}
  PaError start() override { return Pa_StartStream(s_); }
  PaError stop() override { return Pa_StopStream(s_); }
  // PortAudio answers 1 for stopped, 0 for not stopped and a negative code for an error. An error
  // thus counts as not stopped, and pause() goes on to call stop().
  bool stopped() override { return Pa_IsStreamStopped(s_) == 1; }
  void close() override { Pa_CloseStream(s_); }

 private:
  PaStream* s_;
};

// Holds only PortAudio's device index and looks the details up on each call.
class PaDevice final : public Device {
 public:
  explicit PaDevice(PaDeviceIndex index) : index_(index) {}

  // Null when PortAudio does not know the index, so each use checks it first.
  const PaDeviceInfo* info() const { return Pa_GetDeviceInfo(index_); }

  kavlo::Result<std::string> name() const override {
    auto* i = info();
    if (!i || !i->name) return kavlo::fail(kavlo::Error("device name unavailable", kDeviceNotAvailable));
    return std::string(i->name);
  }
  std::string description() const override {
    auto* i = info();
    return fmt::format("Device {{ index: {}, name: \"{}\" }}", index_, i && i->name ? i->name : "?");
  }
  kavlo::Result<DeviceConfig> default_input_config() const override {
    auto* i = info();
    if (!i || i->maxInputChannels <= 0)
      return kavlo::fail(kavlo::Error("device has no input", kDeviceNotAvailable));
    // Offers at most stereo: a device with 8 input channels gives 2, one with a single channel
    // gives 1. The rate is a double in PortAudio and is rounded, because truncating 44099.9 would
    // give 44099.
    return DeviceConfig{uint16_t(std::min(i->maxInputChannels, 2)), uint32_t(std::lround(i->defaultSampleRate)),
                        SampleFormat::F32};
  }
  kavlo::Result<DeviceConfig> default_output_config() const override {
    auto* i = info();
    if (!i || i->maxOutputChannels <= 0)
      return kavlo::fail(kavlo::Error("device has no output", kDeviceNotAvailable));
    return DeviceConfig{uint16_t(std::min(i->maxOutputChannels, 2)), uint32_t(std::lround(i->defaultSampleRate)),
                        SampleFormat::F32};
  }
  kavlo::Result<std::vector<SupportedConfigRange>> supported_input_configs() const override {
    auto* i = info();
    if (!i) return kavlo::fail(kavlo::Error("device not available", kDeviceNotAvailable));
    std::vector<SupportedConfigRange> out;
    // A device without inputs yields an empty list, not the error that default_input_config gives.
    if (i->maxInputChannels <= 0) return out;
    std::vector<uint16_t> channel_counts{uint16_t(std::min(i->maxInputChannels, 2))};
    // Mono is offered beside stereo; a device with one channel already has it, and adding it again
    // would list each range twice.
    if (channel_counts[0] != 1) channel_counts.push_back(1);
    for (SampleFormat f : {SampleFormat::F32, SampleFormat::I16, SampleFormat::I32}) {
      PaSampleFormat pf;
      // The result can be ignored here, since all three formats of the loop have a PortAudio
      // equivalent.
      pa_format(f, pf);
      for (uint16_t ch : channel_counts) {
        PaStreamParameters p{index_, ch, pf, i->defaultLowInputLatency, nullptr};
        uint32_t lo = 0, hi = 0;
        for (uint32_t r : kStandardRates) {
          if (Pa_IsFormatSupported(&p, nullptr, r) == paFormatIsSupported) {
            if (lo == 0) lo = r;
            hi = r;
          }
        }
        // `lo` still at 0 means that no rate was accepted for this format and channel count. With
        // 16000 the lowest and 48000 the highest accepted, the entry is 16000 to 48000.
        if (lo) out.push_back({ch, lo, hi, f});
      }
    }
    return out;
  }

  kavlo::Result<std::unique_ptr<Stream>> build_input_stream(const StreamConfig& config, SampleFormat format,
                                                            InputCallback data, ErrorCallback error) override {
    auto ctx = std::make_unique<CallbackContext>();
    ctx->input = true;
    ctx->on_input = std::move(data);
    ctx->on_error = std::move(error);
    return open(config, format, std::move(ctx));
  }
  kavlo::Result<std::unique_ptr<Stream>> build_output_stream(const StreamConfig& config, SampleFormat format,
                                                             OutputCallback data, ErrorCallback error) override {
    auto ctx = std::make_unique<CallbackContext>();
    ctx->input = false;
    ctx->on_output = std::move(data);
    ctx->on_error = std::move(error);
    return open(config, format, std::move(ctx));
  }

 private:
  // Shared by both directions: ctx->input picks the parameters, the latency and the callback's
  // role. The context must stay at one heap address, because PortAudio keeps the raw pointer;
  // moving the unique_ptr into the stream handle does not change it.
  kavlo::Result<std::unique_ptr<Stream>> open(const StreamConfig& config, SampleFormat format,
                                              std::unique_ptr<CallbackContext> ctx) {
    auto* i = info();
    if (!i) return kavlo::fail(kavlo::Error("device not available", kDeviceNotAvailable));
    PaSampleFormat pf;
    if (!pa_format(format, pf) || config.channels == 0)
      return kavlo::fail(kavlo::Error("The requested stream configuration is not supported by the device.",
                                      kStreamConfigNotSupported));
    PaStreamParameters p{index_, int(config.channels), pf,
                         ctx->input ? i->defaultLowInputLatency : i->defaultLowOutputLatency, nullptr};
    const PaStreamParameters* in = ctx->input ? &p : nullptr;
    const PaStreamParameters* out = ctx->input ? nullptr : &p;
    // Asking before opening lets a refused configuration be told from other failures. The same
    // sorting follows Pa_OpenStream, which can still fail after this check passed.
    PaError sup = Pa_IsFormatSupported(in, out, config.sample_rate);
    if (sup != paFormatIsSupported) {
      if (sup == paBadIODeviceCombination) return kavlo::fail(device_unavailable());
      if (refusal(sup))
        return kavlo::fail(kavlo::Error("The requested stream configuration is not supported by the device.",
                                        kStreamConfigNotSupported));
      return kavlo::fail(pa_error(sup, "failed to build stream"));
    }
    // The callback reads these fields, so they are filled in before the stream can start.
    ctx->channels = config.channels;
    ctx->sample_rate = config.sample_rate;
    ctx->bytes_per_sample = sample_format_bytes(format);
    PaStream* s = nullptr;
    // Input in the device's default buffer size comes in 10 ms buffers: left
    // to itself, ALSA's pulse plugin hands out buffers of about 100 frames
    // of varying size.
    unsigned long fpb = config.buffer_size.fixed ? config.buffer_size.frames
                        : ctx->input             ? std::max<unsigned long>(config.sample_rate / 100, 1)
                                                 : paFramesPerBufferUnspecified;
    // At 48000 Hz the default input buffer is 480 frames, at 44100 Hz 441. The minimum of 1
    // matters below 100 Hz, where the division gives 0, PortAudio's value for an unspecified size.
    // If opening fails, the context is freed on return.
    PaError e = Pa_OpenStream(&s, in, out, config.sample_rate, fpb, paNoFlag, pa_callback, ctx.get());
    if (e != paNoError) {
      if (e == paBadIODeviceCombination) return kavlo::fail(device_unavailable());
      if (refusal(e))
        return kavlo::fail(kavlo::Error("The requested stream configuration is not supported by the device.",
                                        kStreamConfigNotSupported));
      return kavlo::fail(pa_error(e, "failed to build stream"));
    }
    // Known only once the stream is open. The callback falls back on it when a buffer carries no
    // usable capture time.
    if (auto* si = Pa_GetStreamInfo(s)) ctx->latency_s = ctx->input ? si->inputLatency : si->outputLatency;
    // PortAudio accepts this callback only while the stream is stopped, so it is set before the
    // handle can start it.
    Pa_SetStreamFinishedCallback(s, pa_finished);
    return portaudio::make_stream(std::make_shared<PaControl>(s), std::move(ctx));
  }

  PaDeviceIndex index_;
};

class PaHost final : public Host {
 public:
  PaHost() {
    // Must come before Pa_Initialize, which already probes devices and would let the libraries
    // print to standard error.
    portaudio::route_audio_library_messages();
    // A constructor cannot return the failure, so it is kept: devices() reports it, and the
    // default device lookups return null.
    init_error_ = Pa_Initialize();
  }  // never terminated: the host lives as long as the process (Pa_Terminate would
     // close every open stream, an abandoned one too, and wait on it)

  kavlo::Result<std::vector<std::shared_ptr<Device>>> devices() override {
    if (init_error_ != paNoError) return kavlo::fail(pa_error(init_error_, "PortAudio initialisation failed"));
    PaDeviceIndex n = Pa_GetDeviceCount();
    // A negative count is a PortAudio error code, hence its use as one here.
    if (n < 0) return kavlo::fail(pa_error(n, "device enumeration failed"));
    std::vector<std::shared_ptr<Device>> out;
    for (PaDeviceIndex i = 0; i < n; ++i) out.push_back(std::make_shared<PaDevice>(i));
    return out;
  }
  // Every device with input channels (probing each configuration would open each device).
  kavlo::Result<std::vector<std::shared_ptr<Device>>> input_devices() override {
    auto all = devices();
    if (!all) return all;
    std::vector<std::shared_ptr<Device>> out;
    for (auto& d : *all) {
      // The cast holds because devices() creates nothing but PaDevice objects.
      auto* i = static_cast<PaDevice*>(d.get())->info();
      if (i && i->maxInputChannels > 0) out.push_back(d);
    }
    return out;
  }
  std::shared_ptr<Device> default_input_device() override {
    if (init_error_ != paNoError) return nullptr;
    PaDeviceIndex i = Pa_GetDefaultInputDevice();
    return i == paNoDevice ? nullptr : std::make_shared<PaDevice>(i);
  }
  std::shared_ptr<Device> default_output_device() override {
    if (init_error_ != paNoError) return nullptr;
    PaDeviceIndex i = Pa_GetDefaultOutputDevice();
    return i == paNoDevice ? nullptr : std::make_shared<PaDevice>(i);
  }

 private:
  PaError init_error_ = paNoError;
};

}  // namespace

std::shared_ptr<Host> portaudio_host() {
  // PortAudio is initialised on the first call; the language runs this initialiser once even when
  // threads race to it. Later calls share the same host, even if its initialisation failed.
  static auto* h = new std::shared_ptr<Host>(std::make_shared<PaHost>());  // never destroyed
  return *h;
}

}  // namespace vantro::voice_engine::audio_device

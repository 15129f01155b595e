#include "kavlo/desktop/sound/white_noise.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <thread>

#include "kavlo/base/log.hpp"

namespace kavlo::desktop::sound {

float white_noise_unit(uint32_t r) {
  const float f = std::bit_cast<float>(0x3F800000u | (r >> 9));
  return (f - 1.0f) * 2.0f - 1.0f;
}

float white_noise_value() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return white_noise_unit(static_cast<uint32_t>(gen())) * kWhiteNoiseAmplitude;
}

namespace {

template <typename I>
I trunc_saturating(double x) {
  constexpr double lo = static_cast<double>(std::numeric_limits<I>::min());
  constexpr double hi = static_cast<double>(std::numeric_limits<I>::max());
  if (std::isnan(x)) return 0;
  if (x <= lo) return std::numeric_limits<I>::min();
  if (x >= hi) return std::numeric_limits<I>::max();
  return static_cast<I>(std::trunc(x));
}

// The sample a noise value becomes in each format.
template <typename T>
T convert(ad::SampleFormat f, float v);

int8_t to_i8(float v) { return trunc_saturating<int8_t>(double(v) * 128.0); }
int16_t to_i16(float v) { return trunc_saturating<int16_t>(double(v) * 32768.0); }
int32_t to_i24(float v) {
  double x = std::trunc(double(v) * 8388608.0);
  return static_cast<int32_t>(std::clamp(x, -8388608.0, 8388607.0));
}
int32_t to_i32(float v) { return trunc_saturating<int32_t>(double(v) * 2147483648.0); }
int64_t to_i64(float v) { return trunc_saturating<int64_t>(double(v) * 9223372036854775808.0); }

template <typename T, typename Make>
void fill(void* data, size_t samples, uint16_t channels, bool noise, T silence, Make make) {
  T* out = static_cast<T*>(data);
  if (!noise) {
    for (size_t i = 0; i < samples; ++i) out[i] = silence;
    return;
  }
  const size_t ch = channels ? channels : 1;
  for (size_t i = 0; i < samples; i += ch) {
    const T s = make(white_noise_value());
    const size_t end = std::min(samples, i + ch);
    for (size_t k = i; k < end; ++k) out[k] = s;
  }
}

}  // namespace

bool render_white_noise(ad::SampleFormat f, void* data, size_t samples, uint16_t channels, bool noise) {
  using F = ad::SampleFormat;
  switch (f) {
    case F::I8: fill<int8_t>(data, samples, channels, noise, 0, to_i8); return true;
    case F::I16: fill<int16_t>(data, samples, channels, noise, 0, to_i16); return true;
    case F::I24: fill<int32_t>(data, samples, channels, noise, 0, to_i24); return true;
    case F::I32: fill<int32_t>(data, samples, channels, noise, 0, to_i32); return true;
    case F::I64: fill<int64_t>(data, samples, channels, noise, 0, to_i64); return true;
    case F::U8:
      fill<uint8_t>(data, samples, channels, noise, 0x80, [](float v) { return uint8_t(uint8_t(to_i8(v)) ^ 0x80u); });
      return true;
    case F::U16:
      fill<uint16_t>(data, samples, channels, noise, 0x8000,
                     [](float v) { return uint16_t(uint16_t(to_i16(v)) ^ 0x8000u); });
      return true;
    case F::U32:
      fill<uint32_t>(data, samples, channels, noise, 0x80000000u,
                     [](float v) { return uint32_t(to_i32(v)) ^ 0x80000000u; });
      return true;
    case F::U64:
      fill<uint64_t>(data, samples, channels, noise, uint64_t(1) << 63,
                     [](float v) { return uint64_t(to_i64(v)) ^ (uint64_t(1) << 63); });
      return true;
    case F::F32: fill<float>(data, samples, channels, noise, 0.0f, [](float v) { return v; }); return true;
    case F::F64: fill<double>(data, samples, channels, noise, 0.0, [](float v) { return double(v); }); return true;
    default: return false;  // U24 and the DSD formats
  }
}

kavlo::Result<std::unique_ptr<ad::Stream>> build_white_noise_stream(uint64_t duration_ms, kavlo::Clock& clock) {
  auto device = ad::shared_host()->default_output_device();
  if (!device) return kavlo::fail("Default output device is not available");
  auto name = device->name();
  if (!name) return kavlo::fail(std::move(name.error()));
  KLOG_INFO(kSoundTarget, fmt::format("Output device : {}", *name));
  auto config = device->default_output_config();
  if (!config) return kavlo::fail(std::move(config.error()));
  KLOG_INFO(kSoundTarget, fmt::format("Default output config : DeviceConfig {{ channels: {}, sample_rate: {}, "
                                      "sample_format: {} }}",
                                      config->channels, config->sample_rate,
                                      ad::sample_format_name(config->sample_format)));
  const ad::SampleFormat format = config->sample_format;
  if (format == ad::SampleFormat::U24 || ad::is_dsd(format))
    return kavlo::failf("Unsupported sample format '{}'", ad::sample_format_name(format));

  const uint16_t channels = config->channels;
  const auto built = clock.now();
  auto render = [format, channels, duration_ms, built, &clock](void* data, size_t samples) {
    const auto now = clock.now();
    const uint64_t elapsed_ms =
        now > built ? uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(now - built).count()) : 0;
    render_white_noise(format, data, samples, channels, elapsed_ms < duration_ms);
  };
  auto on_error = [](const kavlo::Error& e) {
    KLOG_ERROR(kSoundTarget, "Error building white noise stream",
               {{"error", e.display()}, {"error_type", "white_noise_stream_error"}});
  };
  ad::StreamConfig sc{channels, config->sample_rate, ad::BufferSize::Default()};
  return device->build_output_stream(sc, format, std::move(render), std::move(on_error));
}

kavlo::Status play_white_noise(std::shared_ptr<std::atomic<bool>> running, uint64_t duration_ms, kavlo::Clock& clock) {
  const auto start = clock.now();
  auto stream = build_white_noise_stream(duration_ms, clock);
  if (!stream) return kavlo::fail(std::move(stream.error()));
  KLOG_INFO(kSoundTarget, "White noise stream started");
  if (auto st = (*stream)->play(); !st) return st;
  const auto limit = std::chrono::milliseconds(duration_ms);
  while (running->load(std::memory_order_relaxed)) {
    if (clock.now() - start >= limit) break;
    clock.sleep_for(std::chrono::milliseconds(kWhiteNoisePollMs));
  }
  KLOG_INFO(kSoundTarget, "White noise stream stopped");
  stream->reset();
  return {};
}

void start_white_noise(std::shared_ptr<std::atomic<bool>> running, uint64_t duration_ms) {
  std::thread([running = std::move(running), duration_ms] { (void)play_white_noise(running, duration_ms); }).detach();
}

}  // namespace kavlo::desktop::sound

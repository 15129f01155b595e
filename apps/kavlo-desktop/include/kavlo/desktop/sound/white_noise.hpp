// A near-silent white noise on the default output device: half a 16-bit
// step in amplitude (about -96 dBFS), for a bounded time. The system-audio
// recorder plays it while it starts, so the output device is running when
// the process tap attaches.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "kavlo/base/clock.hpp"
#include "kavlo/base/error.hpp"
#include "vantro/voice_engine/audio_device/audio_device.hpp"

namespace kavlo::desktop::sound {

namespace ad = vantro::voice_engine::audio_device;

inline constexpr const char* kSoundTarget = "kavlo_desktop::sound";
// Half of one 16-bit quantisation step.
inline constexpr float kWhiteNoiseAmplitude = 0.5f / 32767.0f;
inline constexpr uint64_t kWhiteNoisePollMs = 100;

// u in [-1, 1) from a 32-bit random output: its top 23 bits as the mantissa
// of a float f in [1, 2), then (f - 1) x 2 - 1.
float white_noise_unit(uint32_t r);
// One noise value u x A from this thread's own generator (no lock).
float white_noise_value();

// Writes `samples` interleaved samples of format `f` over `channels`: noise
// (one value per frame, the same on every channel; the last frame may be cut
// short) when `noise`, else the format's silence. False for formats without
// a renderer (U24, DSD), leaving the buffer untouched.
bool render_white_noise(ad::SampleFormat f, void* data, size_t samples, uint16_t channels, bool noise);

// The stream (built, not playing) on the default output device with its
// default configuration. Its render callback plays noise until duration_ms
// after the stream was built, then silence.
kavlo::Result<std::unique_ptr<ad::Stream>> build_white_noise_stream(uint64_t duration_ms,
                                                                    kavlo::Clock& clock = kavlo::Clock::real());

// Plays until `running` turns false or duration_ms has passed since the
// call, polling every 100 ms; then destroys the stream.
kavlo::Status play_white_noise(std::shared_ptr<std::atomic<bool>> running, uint64_t duration_ms,
                               kavlo::Clock& clock = kavlo::Clock::real());

// play_white_noise on a detached thread; its result is not looked at.
void start_white_noise(std::shared_ptr<std::atomic<bool>> running, uint64_t duration_ms);

}  // namespace kavlo::desktop::sound

// Cost of the microphone data callback for one 10 ms device buffer
// (48 kHz, stereo: 960 interleaved samples), per device sample format:
// conversion, downmix, chunk build and channel send.
#include <chrono>
#include <cstdio>
#include <vector>

#include "vantro/voice_engine/record/microphone.hpp"

using namespace vantro::voice_engine::record;
using vantro::voice_engine::audio_device::SampleFormat;
using vantro::voice_engine::audio_device::sample_format_bytes;
using vantro::voice_engine::audio_device::sample_format_name;

// Each format gets its own channel and callback, and the same buffer is fed in 20000 times. The
// clock surrounds only the call itself; a mean of 2000 ns prints as 500000 buffers/s.
int main() {
  const SampleFormat formats[] = {SampleFormat::I8,  SampleFormat::I16, SampleFormat::I24, SampleFormat::I32,
                                  SampleFormat::I64, SampleFormat::U8,  SampleFormat::U16, SampleFormat::U24,
                                  SampleFormat::U32, SampleFormat::U64, SampleFormat::F32, SampleFormat::F64};
  constexpr size_t kFrames = 480, kChannels = 2, kSamples = kFrames * kChannels;
  constexpr int kIterations = 20000;
  std::printf("%-6s %12s %14s\n", "format", "ns/buffer", "buffers/s");
  for (SampleFormat f : formats) {
    std::vector<uint8_t> data(kSamples * sample_format_bytes(f));
    // A repeatable byte pattern that wraps modulo 256; the float formats simply reinterpret these
    // bytes.
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 37);
    auto [tx, rx] = kavlo::make_channel<MicrophoneMessage>(kUnbounded);
    MicrophoneCallbackState st;
    st.tx = tx;
    // The flag must be true, or the callback would skip conversion and send only its end marker.
    st.running = std::make_shared<std::atomic<bool>>(true);
    st.channels = kChannels;
    st.sample_rate = 48000;
    // The factory returns nullptr for DSD formats, and the list above holds none.
    auto cb = make_microphone_input_callback(f, st);
    double total_ns = 0;
    for (int i = 0; i < kIterations; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      // Capture times advance by 10 ms, the length of 480 frames at 48 kHz.
      cb({data.data(), kSamples, uint64_t(i) * 10'000'000});
      total_ns += double(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count());
      // Drained after the time is taken, so receiving is not measured, and the unbounded queue
      // stays at 64 chunks or fewer.
      if (i % 64 == 63)
        while (rx.try_recv()) {
        }
    }
    double per = total_ns / kIterations;
    std::printf("%-6s %12.0f %14.0f\n", std::string(sample_format_name(f)).c_str(), per, 1e9 / per);
  }
  return 0;
}

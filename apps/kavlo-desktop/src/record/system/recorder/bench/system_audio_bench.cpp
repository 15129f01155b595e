// Cost of one system-audio delivery of 512 stereo frames: the real-time
// IOProc's copy and send, and the reader's decode and mixdown per sample
// format (interleaved stereo and two one-channel buffers).
#include <chrono>
#include <cstdio>
#include <vector>

#include "kavlo/desktop/record/system/decode.hpp"
#include "kavlo/desktop/record/system/ioproc.hpp"

using namespace kavlo::desktop::record::system;

namespace {

template <typename F>
double ns_per_call(int iterations, F&& f) {
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < iterations; ++i) f(i);
  return double(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count()) /
         iterations;
}

}  // namespace

int main() {
  constexpr uint32_t kFrames = 512, kChannels = 2;
  constexpr int kIterations = 20000;

  {
    auto [tx, rx] = kavlo::make_channel<IoProcMessage>(kChunkChannelUnbounded);
    auto shared = std::make_shared<IoProcShared>(tx, 125, 3);
    auto client = std::make_unique<std::shared_ptr<IoProcShared>>(shared);
    std::vector<uint8_t> data(kFrames * kChannels * 4, 7);
    ca::AudioBuffer buffer{kChannels, uint32_t(data.size()), data.data()};
    ca::AudioBufferList list{1, &buffer};
    ca::AudioTimeStamp ts{0, 0, 1.0, 0, 7};
    double ns = ns_per_call(kIterations, [&](int i) {
      ts.mSampleTime = double(i) * kFrames;
      ts.mHostTime = uint64_t(i) * 256000;
      system_audio_ioproc(1, &ts, &list, &ts, nullptr, nullptr, client.get());
      if (i % 64 == 63)
        while (rx.try_recv()) {
        }
    });
    std::printf("ioproc copy+send (f32 stereo, %u frames): %.0f ns/delivery\n", kFrames, ns);
  }

  struct Format {
    const char* name;
    uint32_t flags, bits, bytes;
  };
  const Format formats[] = {
      {"f32", ca::kAudioFormatFlagIsFloat, 32, 4},      {"f64", ca::kAudioFormatFlagIsFloat, 64, 8},
      {"i16", ca::kAudioFormatFlagIsSignedInteger, 16, 2}, {"i24", ca::kAudioFormatFlagIsSignedInteger, 24, 3},
      {"i32", ca::kAudioFormatFlagIsSignedInteger, 32, 4},
  };
  std::printf("%-6s %18s %18s\n", "format", "interleaved ns", "split ns");
  for (const auto& f : formats) {
    std::vector<uint8_t> bytes(kFrames * kChannels * f.bytes);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 37);
    if (f.bits == 64)  // finite doubles
      for (size_t i = 7; i < bytes.size(); i += 8) bytes[i] = 0x3F;
    const std::vector<AudioBufferGeometry> interleaved{{kChannels, uint32_t(bytes.size())}};
    const std::vector<AudioBufferGeometry> split{{1, uint32_t(bytes.size() / 2)}, {1, uint32_t(bytes.size() / 2)}};
    size_t sink = 0;
    double a = ns_per_call(kIterations, [&](int) {
      sink += decode_system_buffers(f.flags, f.bits, bytes, interleaved)->size();
    });
    double b = ns_per_call(kIterations, [&](int) { sink += decode_system_buffers(f.flags, f.bits, bytes, split)->size(); });
    std::printf("%-6s %18.0f %18.0f\n", f.name, a, b);
    if (sink == 0) return 1;
  }
  return 0;
}

// System audio capture on a private PulseAudio server: how long after
// AudioDeviceStart the first block arrives, and how long after a player
// starts (pacat into the default sink, its process start included) the
// first block holding its sound arrives, and where the block's host time
// places that sound.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "kavlo/platform/pulse_hal.hpp"
#include "kavlo/platform/testing/sound_server.hpp"

namespace ca = kavlo::platform::coreaudio;
namespace pt = kavlo::platform::testing;

namespace {

uint64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1'000'000'000ull + uint64_t(ts.tv_nsec);
}

struct Blocks {
  std::mutex mu;
  uint64_t first_arrival = 0;
  // Arrival and host time of the first loud sample since `armed`.
  bool armed = false;
  uint64_t loud_arrival = 0, loud_host = 0;
};

ca::OSStatus proc(ca::AudioObjectID, const ca::AudioTimeStamp*, const ca::AudioBufferList* in,
                  const ca::AudioTimeStamp* in_time, ca::AudioBufferList*, const ca::AudioTimeStamp*, void* client) {
  auto* b = static_cast<Blocks*>(client);
  const uint64_t arrival = now_ns();
  std::lock_guard lk(b->mu);
  if (!b->first_arrival) b->first_arrival = arrival;
  if (!b->armed || b->loud_arrival) return 0;
  const auto* f = static_cast<const float*>(in->mBuffers[0].mData);
  const uint32_t frames = in->mBuffers[0].mDataByteSize / 8;
  for (uint32_t i = 0; i < frames; ++i) {
    if (std::abs(f[2 * i]) > 0.02f) {
      b->loud_arrival = arrival;
      b->loud_host = in_time->mHostTime + uint64_t(double(i) * 1e9 / ca::kPulseTapRate);
      break;
    }
  }
  return 0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main() {
  pt::SoundServer server;
  if (!server.ready()) {
    std::fprintf(stderr, "pulseaudio did not start\n");
    return 1;
  }
  std::string error;
  auto hal = ca::connect_pulse_hal(server.server(), std::chrono::seconds(5), &error);
  if (!hal) {
    std::fprintf(stderr, "no HAL: %s\n", error.c_str());
    return 1;
  }
  auto burst = pt::test_noise(4800, 5);
  pt::write_raw(server.dir() / "burst.raw", burst);
  std::vector<double> start_ms, play_arrival_ms, play_stamp_ms;
  for (int round = 0; round < 7; ++round) {
    ca::AudioObjectID tap = 0, agg = 0;
    ca::AudioDeviceIOProcID io = 0;
    hal->create_process_tap(ca::CATapDescription::stereo_global_tap_excluding({}), tap);
    ca::CFDictionary d{{ca::kAudioAggregateDeviceMainSubDeviceKey, ca::CFValue{std::string("speaker")}}};
    Blocks blocks;
    if (hal->create_aggregate_device(d, agg) || hal->create_io_proc_id(agg, proc, &blocks, io)) return 1;
    const uint64_t started = now_ns();
    if (hal->device_start(agg, io)) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    uint64_t play = 0;
    {
      std::lock_guard lk(blocks.mu);
      blocks.armed = true;
      play = now_ns();
    }
    server.run({"pacat", "-d", "speaker", "--raw", "--format=float32le", "--rate=48000", "--channels=1",
                (server.dir() / "burst.raw").string()});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    hal->device_stop(agg, io);
    hal->destroy_aggregate_device(agg);
    hal->destroy_process_tap(tap);
    std::lock_guard lk(blocks.mu);
    if (!blocks.first_arrival || !blocks.loud_arrival) continue;
    start_ms.push_back(double(blocks.first_arrival - started) / 1e6);
    play_arrival_ms.push_back(double(blocks.loud_arrival - play) / 1e6);
    play_stamp_ms.push_back((double(blocks.loud_host) - double(play)) / 1e6);
  }
  std::printf("pulse system capture, median of %zu rounds (%u-frame blocks at %u Hz):\n", start_ms.size(),
              ca::kPulseBlockFrames, ca::kPulseTapRate);
  std::printf("  AudioDeviceStart to first block:            %.1f ms\n", median(start_ms));
  std::printf("  player start to first block with its sound: %.1f ms\n", median(play_arrival_ms));
  std::printf("  player start to that sound's host time:     %.1f ms\n", median(play_stamp_ms));
  return 0;
}

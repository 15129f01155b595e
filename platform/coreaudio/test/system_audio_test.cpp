/*
 * Checks the in-memory HAL's scripted delivery to an IOProc over the life of an aggregate device.
 * A delivery is refused before the start and after the stop; in between it reaches the callback,
 * which sleeps so that the stop can be made to land in the middle of a call. Counters in the
 * client data show whether that call was completed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "kavlo/platform/coreaudio.hpp"

namespace kavlo::platform::coreaudio {
namespace {

using namespace std::chrono_literals;

struct Calls {
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  std::atomic<uint64_t> last_host_time{0};
};

// Counts `started` before the sleep and `finished` after it, so the two differ while a call is in
// progress. Only a single buffer of 8 bytes counts as finished, which also checks the data handed
// over.
OSStatus slow_proc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* input, const AudioTimeStamp* in_time,
                   AudioBufferList*, const AudioTimeStamp*, void* client) {
  auto* c = static_cast<Calls*>(client);
  c->started++;
  std::this_thread::sleep_for(50ms);
  if (in_time) c->last_host_time = in_time->mHostTime;
  if (input && input->mNumberBuffers == 1 && input->mBuffers[0].mDataByteSize == 8) c->finished++;
  return 0;
}

// AudioDeviceStop returns only once the IOProc is no longer running, which
// is what lets its owner free the client data right after.
TEST(ScriptedIoProcTest, DeliversOnlyWhileRunningAndStopWaitsForTheCall) {
  InMemoryHal hal;
  AudioObjectID tap = 0, aggregate = 0;
  ASSERT_EQ(hal.create_process_tap(CATapDescription::stereo_global_tap_excluding({}), tap), 0);
  ASSERT_EQ(hal.create_aggregate_device({}, aggregate), 0);
  Calls calls;
  AudioDeviceIOProcID id = 0;
  ASSERT_EQ(hal.create_io_proc_id(aggregate, slow_proc, &calls, id), 0);

  InMemoryHal::ScriptedDelivery d;
  // Two channels in 8 bytes: one stereo frame of 4-byte samples.
  d.buffers.push_back({2, std::vector<uint8_t>(8, 1)});
  d.input = AudioTimeStamp{0, 77, 1.0, 0, kAudioTimeStampHostTimeValid};
  EXPECT_FALSE(hal.deliver(aggregate, d)) << "not started";
  ASSERT_EQ(hal.device_start(aggregate, id), 0);
  ASSERT_TRUE(hal.deliver(aggregate, d));
  ASSERT_TRUE(hal.wait_delivered(aggregate, 5s));
  EXPECT_EQ(calls.finished.load(), 1);
  EXPECT_EQ(calls.last_host_time.load(), 77u);

  // The loop below waits for the second call to have begun, so the stop falls within its 50 ms
  // sleep.
  ASSERT_TRUE(hal.deliver(aggregate, d));
  while (calls.started.load() < 2) std::this_thread::yield();
  ASSERT_EQ(hal.device_stop(aggregate, id), 0);
  EXPECT_EQ(calls.finished.load(), 2) << "stop returned while the IOProc was still running";
  EXPECT_FALSE(hal.deliver(aggregate, d));

  ASSERT_EQ(hal.destroy_aggregate_device(aggregate), 0);
  EXPECT_TRUE(hal.io_procs().empty()) << "an aggregate device takes its IOProcs with it";
  EXPECT_EQ(hal.destroy_process_tap(tap), 0);
  EXPECT_EQ(hal.destroy_process_tap(tap), kAudioHardwareBadObjectError);
}

}  // namespace
}  // namespace kavlo::platform::coreaudio

// The HAL on a real PulseAudio server (a private one per test).
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "kavlo/platform/pulse_hal.hpp"
#include "kavlo/platform/testing/sound_server.hpp"

namespace kavlo::platform::coreaudio {
namespace {

using namespace std::chrono_literals;
using kavlo::platform::testing::SoundServer;

// Fills in only the selector; the other members of the address are left to their default
// initializers.
AudioObjectPropertyAddress global(AudioObjectPropertySelector s) { return {s}; }

// Folds both failures, an error status and a success without a string, into "?". A comparison with
// the expected name then fails readably instead of reading an empty optional.
std::string string_of(Hal& hal, AudioObjectID id, AudioObjectPropertySelector s) {
  std::optional<std::string> out;
  if (hal.get_property_string(id, global(s), out) != kAudioHardwareNoError || !out) return "?";
  return *out;
}

// The status is dropped on purpose: 0xffffffff stays in place as the failure mark, provided the
// HAL leaves `v` untouched on error. The check of the unknown object 999999 rests on this.
uint32_t u32_of(Hal& hal, AudioObjectID id, AudioObjectPropertySelector s) {
  uint32_t v = 0xffffffff;
  hal.get_property_u32(id, global(s), v);
  return v;
}

// Reads in two steps, first the size in bytes and then the data. With 4-byte ids, a size of 20
// makes room for five. `io` goes in as the capacity and comes back as the bytes written, so the
// final resize drops the tail if the list shrank between the two calls. An error gives an empty
// list.
std::vector<AudioObjectID> id_list(Hal& hal, AudioObjectPropertySelector s) {
  uint32_t size = 0;
  if (hal.get_property_data_size(kAudioObjectSystemObject, global(s), size) != kAudioHardwareNoError) return {};
  std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
  uint32_t io = size;
  if (hal.get_property_data(kAudioObjectSystemObject, global(s), io, ids.data()) != kAudioHardwareNoError) return {};
  ids.resize(io / sizeof(AudioObjectID));
  return ids;
}

// Tests `done` before looking at the clock, so the condition is evaluated at least once even with
// a zero limit, and once more after the last sleep. The steady clock keeps the deadline unaffected
// by changes to the wall time.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The cases fix the precedence between properties as well as the mapping. An HDMI profile counts
// on the PCI bus but not on USB, where the bus decides; a "filter" class gives Virtual even with
// the alsa API present; an unlisted bus such as firewire gives Unknown.
TEST(PulseTransportType, FromTheDevicePropertyList) {
  struct Case {
    std::map<std::string, std::string> props;
    uint32_t expected;
  } cases[] = {
      {{{"device.api", "alsa"}, {"device.bus", "pci"}, {"port", "analog-output-speaker"}},
       kAudioDeviceTransportTypeBuiltIn},
      {{{"device.api", "alsa"}, {"device.bus", "pci"}, {"device.profile.name", "hdmi-stereo"}},
       kAudioDeviceTransportTypeHDMI},
      {{{"device.api", "alsa"}, {"device.bus", "pci"}, {"port", "hdmi-output-1"}}, kAudioDeviceTransportTypeHDMI},
      {{{"device.api", "alsa"}, {"device.bus", "pci"}, {"port", "displayport-output"}},
       kAudioDeviceTransportTypeDisplayPort},
      {{{"device.api", "alsa"}, {"device.bus", "usb"}, {"device.profile.name", "hdmi-stereo"}},
       kAudioDeviceTransportTypeUSB},
      {{{"device.api", "bluez"}, {"device.bus", "bluetooth"}}, kAudioDeviceTransportTypeBluetooth},
      {{{"device.api", "raop"}, {"raop.ip", "192.0.2.4"}}, kAudioDeviceTransportTypeAirPlay},
      {{{"device.class", "abstract"}}, kAudioDeviceTransportTypeVirtual},
      {{{"device.class", "filter"}, {"device.api", "alsa"}}, kAudioDeviceTransportTypeVirtual},
      {{{"device.api", "alsa"}, {"device.bus", "firewire"}}, kAudioDeviceTransportTypeUnknown},
  };
  for (const auto& c : cases) {
    std::string text;
    // Spells the properties out as the failure message, since the cases carry no names.
    for (const auto& [k, v] : c.props) text += k + "=" + v + " ";
    EXPECT_EQ(pulse_transport_type(c.props), c.expected) << text;
  }
}

TEST(PulseHal, NoServerIsReportedNotStarted) {
  std::string error;
  auto start = std::chrono::steady_clock::now();
  // The refusal comes at once, not when the connect time runs out (a loaded
  // machine can take a second or more to get there, so the bound is loose).
  EXPECT_EQ(connect_pulse_hal("unix:/nonexistent/kavlo/native", 60s, &error), nullptr);
  EXPECT_FALSE(error.empty());
  // With a connect time of 60 s, an attempt that waited it out would land far beyond this 20 s
  // bound.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

// Gives each test its own server and a HAL connected to it. `hal` is declared after `server`, so
// it is released first, while the server is still there. A fatal failure in SetUp skips the test
// body, which is why the tests use `hal` without checking it.
class PulseHalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.ready()) << "pulseaudio did not start; see " << server.dir() / "pulse.log";
    std::string error;
    hal = connect_pulse_hal(server.server(), 5s, &error);
    ASSERT_TRUE(hal) << error;
  }
  // The extra sink differs from "speaker" in name and in rate, 44100 against 48000, so a test can
  // tell from either which of the two is the default.
  SoundServer server{"load-module module-null-sink sink_name=other rate=44100 sink_properties=device.description=Other"};
  std::shared_ptr<Hal> hal;
};

TEST_F(PulseHalTest, DevicesDefaultsAndTheirProperties) {
  const uint32_t out = u32_of(*hal, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice);
  // Both default-output selectors must name the same object.
  EXPECT_EQ(u32_of(*hal, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultSystemOutputDevice), out);
  const uint32_t in = u32_of(*hal, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice);
  EXPECT_EQ(string_of(*hal, out, kAudioDevicePropertyDeviceUID), "speaker");
  EXPECT_EQ(string_of(*hal, out, kAudioObjectPropertyName), "Speaker");
  EXPECT_EQ(string_of(*hal, in, kAudioDevicePropertyDeviceUID), "mic");
  EXPECT_EQ(string_of(*hal, in, kAudioObjectPropertyName), "Microphone");
  EXPECT_EQ(u32_of(*hal, out, kAudioDevicePropertyTransportType), kAudioDeviceTransportTypeVirtual);

  // Sinks and sources, but no monitor.
  std::set<std::string> uids;
  for (AudioObjectID id : id_list(*hal, kAudioHardwarePropertyDevices))
    uids.insert(string_of(*hal, id, kAudioDevicePropertyDeviceUID));
  // The comparison is exact: a monitor source in the list, or a device whose UID can't be read and
  // comes back as "?", would add an entry and fail it.
  EXPECT_EQ(uids, (std::set<std::string>{"speaker", "mic_feed", "mic", "quiet", "other"}));

  for (AudioObjectPropertySelector s : {kAudioDevicePropertyNominalSampleRate, kAudioDevicePropertyActualSampleRate}) {
    double rate = 0;
    // Set afresh for each selector, because the call takes the size by reference and may change
    // it.
    uint32_t size = sizeof rate;
    ASSERT_EQ(hal->get_property_data(out, global(s), size, &rate), kAudioHardwareNoError);
    EXPECT_EQ(rate, 48000);
  }
  EXPECT_EQ(hal->operating_system_version().major, 15);
  EXPECT_EQ(u32_of(*hal, 999999, kAudioDevicePropertyTransportType), 0xffffffffu) << "an unknown object";
}

// `mu` guards `threads`, which the notifying thread appends to while the test reads it.
struct Notified {
  std::mutex mu;
  std::vector<std::string> threads;
};

// Records the name of the thread it runs on, which is how the test learns where listeners are
// called. Linux limits thread names to 16 bytes with the terminator, so 32 is enough; the zeroed
// buffer leaves an empty name if the lookup fails.
OSStatus record_thread(AudioObjectID, uint32_t, const AudioObjectPropertyAddress*, void* client) {
  auto* n = static_cast<Notified*>(client);
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  std::lock_guard lk(n->mu);
  n->threads.emplace_back(name);
  return 0;
}

TEST_F(PulseHalTest, DefaultOutputChangeReachesItsListenerOffThePulseThread) {
  Notified n;
  const auto addr = global(kAudioHardwarePropertyDefaultOutputDevice);
  ASSERT_EQ(hal->add_property_listener(kAudioObjectSystemObject, addr, record_thread, &n), kAudioHardwareNoError);
  ASSERT_EQ(server.run({"pactl", "set-default-sink", "other"}), 0);
  // The predicate takes the lock on each poll, because the listener may be appending at that
  // moment.
  ASSERT_TRUE(wait_for([&] { std::lock_guard lk(n.mu); return !n.threads.empty(); }, 5s));
  {
    std::lock_guard lk(n.mu);
    EXPECT_EQ(n.threads[0], "pulse-notify");
  }
  // By the time the listener has been called, the HAL must already answer with the new default, so
  // this reads without waiting.
  const uint32_t out = u32_of(*hal, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice);
  EXPECT_EQ(string_of(*hal, out, kAudioDevicePropertyDeviceUID), "other");
  double rate = 0;
  uint32_t size = sizeof rate;
  ASSERT_EQ(hal->get_property_data(out, global(kAudioDevicePropertyNominalSampleRate), size, &rate), 0);
  EXPECT_EQ(rate, 44100);

  // Removed: never called again.
  ASSERT_EQ(hal->remove_property_listener(kAudioObjectSystemObject, addr, record_thread, &n), kAudioHardwareNoError);
  // Counted after the removal, so a notification that came earlier belongs to the baseline. The
  // lambda holds the lock for this one read only.
  const size_t calls = [&] { std::lock_guard lk(n.mu); return n.threads.size(); }();
  ASSERT_EQ(server.run({"pactl", "set-default-sink", "speaker"}), 0);
  // Waits until the HAL itself reports the change; otherwise an unchanged count could merely mean
  // that the news had not arrived yet.
  ASSERT_TRUE(wait_for([&] {
    return string_of(*hal, u32_of(*hal, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice),
                     kAudioDevicePropertyDeviceUID) == "speaker";
  }, 5s));
  // Leaves time for a late notification, since a call that must not happen can only be checked by
  // waiting.
  std::this_thread::sleep_for(50ms);
  std::lock_guard lk(n.mu);
  EXPECT_EQ(n.threads.size(), calls);
}

// What the IOProc saw. `mu` guards the vectors; `frames`, `sample_times` and `host_times` get one
// entry per call and share an index, while `mono` grows by a whole block. The two counters are
// atomic so that the test can poll them without the lock.
struct Captured {
  std::mutex mu;
  std::vector<float> mono;
  std::vector<double> sample_times;
  std::vector<uint64_t> host_times;
  std::vector<uint32_t> frames;
  std::atomic<int> in_call{0};
  std::atomic<int> calls{0};
};

// Raises `in_call` first and lowers it last, so a nonzero value means that a call is in progress.
OSStatus capture_proc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* in, const AudioTimeStamp* in_time,
                      AudioBufferList*, const AudioTimeStamp*, void* client) {
  auto* c = static_cast<Captured*>(client);
  c->in_call++;
  c->calls++;
  {
    std::lock_guard lk(c->mu);
    const auto& b = in->mBuffers[0];
    const auto* f = static_cast<const float*>(b.mData);
    // Bytes to frames: 3840 bytes of two-channel float are 3840 / (4 * 2) = 480 frames.
    const uint32_t n = b.mDataByteSize / (sizeof(float) * b.mNumberChannels);
    // Averages the two interleaved samples of a frame, so 0.5 and 0.25 give 0.375. The fixed
    // stride of 2 relies on the stereo format that `start()` checks.
    for (uint32_t i = 0; i < n; ++i) c->mono.push_back((f[2 * i] + f[2 * i + 1]) / 2);
    c->frames.push_back(n);
    c->sample_times.push_back(in_time->mSampleTime);
    c->host_times.push_back(in_time->mHostTime);
  }
  // Sleeps after releasing the lock but before lowering `in_call`. This stretches each call, so a
  // stop that returned too early would be likely to find the count above zero.
  std::this_thread::sleep_for(1ms);
  c->in_call--;
  return 0;
}

class PulseCaptureTest : public PulseHalTest {
 protected:
  // Builds the chain in the order of its dependencies: the tap, the aggregate device, an IOProc on
  // that device, then the start. The ids stay in the fixture for the test and TearDown.
  void start() {
    // With nothing excluded, the tap covers the sound of all processes.
    auto description = CATapDescription::stereo_global_tap_excluding({});
    ASSERT_EQ(hal->create_process_tap(description, tap), kAudioHardwareNoError);
    AudioStreamBasicDescription f{};
    uint32_t size = sizeof f;
    ASSERT_EQ(hal->get_property_data(tap, global(kAudioTapPropertyFormat), size, &f), kAudioHardwareNoError);
    EXPECT_EQ(f.mSampleRate, 48000);
    EXPECT_EQ(f.mChannelsPerFrame, 2u);
    // Masks out the other flags, so only the float bit is required.
    EXPECT_EQ(f.mFormatFlags & kAudioFormatFlagIsFloat, kAudioFormatFlagIsFloat);
    CFDictionary d{{kAudioAggregateDeviceUIDKey, CFValue{std::string("agg-1")}},
                   {kAudioAggregateDeviceMainSubDeviceKey, CFValue{std::string("speaker")}}};
    ASSERT_EQ(hal->create_aggregate_device(d, aggregate), kAudioHardwareNoError);
    ASSERT_EQ(hal->create_io_proc_id(aggregate, capture_proc, &captured, io), kAudioHardwareNoError);
    ASSERT_EQ(hal->device_start(aggregate, io), kAudioHardwareNoError);
  }
  void TearDown() override {
    // A zero id skips the cleanup; a test that destroys the device itself resets it to avoid a
    // second destroy. Destroying the device also stops a running IOProc, so `captured` gets no
    // more writes when the fixture goes away.
    if (aggregate) {
      hal->destroy_aggregate_device(aggregate);
      hal->destroy_process_tap(tap);
    }
  }
  AudioObjectID tap = 0, aggregate = 0;
  AudioDeviceIOProcID io = 0;
  Captured captured;
};

TEST_F(PulseCaptureTest, RecordsWhatIsPlayedIntoTheDefaultSinkWithSmoothTimes) {
  // At 48000 Hz, 24000 samples last half a second. Noise matches itself at one offset only, so its
  // onset in the recording can be found.
  const auto played = kavlo::platform::testing::test_noise(24000, 7);
  const auto raw = server.dir() / "noise.raw";
  kavlo::platform::testing::write_raw(raw, played);
  start();
  // The first block within 2 s.
  ASSERT_TRUE(wait_for([&] { return captured.calls.load() > 0; }, 2s));
  ASSERT_EQ(server.run({"pacat", "-d", "speaker", "--raw", "--format=float32le", "--rate=48000", "--channels=1",
                        raw.string()}),
            0);
  // Lets the tail of the noise travel through the tap before the stop cuts the recording off.
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(hal->device_stop(aggregate, io), kAudioHardwareNoError);

  std::lock_guard lk(captured.mu);
  size_t at = 0;
  EXPECT_GE(kavlo::platform::testing::correlation_at_onset(captured.mono, played, &at), 0.99);
  // Fifty blocks of 10 ms are the half second of noise; the recording has to span at least that.
  ASSERT_GE(captured.frames.size(), 50u);
  for (size_t i = 0; i < captured.frames.size(); ++i) {
    ASSERT_EQ(captured.frames[i], kPulseBlockFrames);
    // Exact equality is fine here: the sample times are whole numbers that a double holds without
    // rounding, starting at 0 and rising by one block per call.
    ASSERT_EQ(captured.sample_times[i], double(i * kPulseBlockFrames));
    // Host times follow the sample count: 10 ms per block, exactly.
    ASSERT_EQ(captured.host_times[i] - captured.host_times[0], i * 10'000'000ull) << i;
  }
}

TEST_F(PulseCaptureTest, NoCallAfterStopAndNoneInProgressWhenItReturns) {
  start();
  ASSERT_TRUE(wait_for([&] { return captured.calls.load() >= 3; }, 2s));
  ASSERT_EQ(hal->device_stop(aggregate, io), kAudioHardwareNoError);
  EXPECT_EQ(captured.in_call.load(), 0);
  const int calls = captured.calls.load();
  // Long enough for ten blocks of 10 ms, so a stream still running would show in the count.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(captured.calls.load(), calls);
  // A stopped IOProc starts again; destroying the device stops it for good.
  ASSERT_EQ(hal->device_start(aggregate, io), kAudioHardwareNoError);
  ASSERT_TRUE(wait_for([&] { return captured.calls.load() > calls; }, 2s));
  ASSERT_EQ(hal->destroy_aggregate_device(aggregate), kAudioHardwareNoError);
  // Tells TearDown that the device is already gone.
  aggregate = 0;
  hal->destroy_process_tap(tap);
  EXPECT_EQ(captured.in_call.load(), 0);
  const int after = captured.calls.load();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(captured.calls.load(), after);
}

// Doesn't call `start()`, so the fixture's own `aggregate` stays 0 and TearDown does nothing.
TEST_F(PulseCaptureTest, AnAggregateNeedsOneOfTheServersSinks) {
  CFDictionary d{{kAudioAggregateDeviceMainSubDeviceKey, CFValue{std::string("no-such-sink")}}};
  AudioObjectID id = 0;
  EXPECT_EQ(hal->create_aggregate_device(d, id), kAudioHardwareBadDeviceError);
}

TEST_F(PulseCaptureTest, StreamsOfProcessesAreTheirAudioClients) {
  start();  // a record stream of this process
  // Reads from /dev/zero, which has no end, so the playback stream lasts until the process is
  // killed.
  const pid_t player = server.spawn({"pacat", "-d", "speaker", "--raw", "/dev/zero"});
  // Returns the input and output running flags of a process, or {9, 9} when it is not listed, a
  // pair that can't be mistaken for flags of 0 or 1. The list is read anew on each call, so
  // polling sees processes come and go.
  auto state = [&](int32_t pid) -> std::pair<uint32_t, uint32_t> {
    for (AudioObjectID id : id_list(*hal, kAudioHardwarePropertyProcessObjectList))
      if (u32_of(*hal, id, kAudioProcessPropertyPID) == uint32_t(pid))
        return {u32_of(*hal, id, kAudioProcessPropertyIsRunningInput),
                u32_of(*hal, id, kAudioProcessPropertyIsRunningOutput)};
    return {9, 9};
  };
  EXPECT_TRUE(wait_for([&] { return state(player) == std::make_pair(0u, 1u); }, 5s));
  // Recording alone counts as input, so this process shows the reverse of the player's flags.
  EXPECT_EQ(state(::getpid()), std::make_pair(1u, 0u));
  ::kill(player, SIGTERM);
  ::waitpid(player, nullptr, 0);
  // Polls because the server may drop the client a little after the process has ended.
  EXPECT_TRUE(wait_for([&] { return state(player) == std::make_pair(9u, 9u); }, 5s));
}

}  // namespace
}  // namespace kavlo::platform::coreaudio

/*
 * Drives a whole recorder against a scripted HAL: creation, the first chunk, later chunks, stop
 * and release. Tests script the tap's format and device properties, push deliveries with chosen
 * sample and host times through the IOProc, then read chunks and compare them with the log
 * records. The declared sample rate is checked twice, at creation against the device's actual rate
 * (strategy A) and on the first two packets from their time stamps (strategy B). Failure tests
 * make single CoreAudio calls fail and check what is left behind. The fixture's running sample and
 * host times make successive deliveries look like one unbroken stream.
 */
#include "kavlo/desktop/record/system/system_recorder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "kavlo/base/trace.hpp"
#include "kavlo/testing/log_capture.hpp"
#include "scripted_hal.hpp"
#include "vantro/voice_engine/audio_device/fake_audio_device.hpp"

namespace kavlo::desktop::record::system {
namespace {

using kavlo::testing::LogCapture;
using testing::float_delivery;
using Call = ca::InMemoryHal::Call;
using namespace std::chrono_literals;
namespace ve = vantro::voice_engine;

// Nanoseconds in a millisecond. The scripted host clock is used as if it counted nanoseconds, so
// host times and chunk time stamps compare directly.
constexpr uint64_t kMs = 1'000'000;

// Adds a 48 kHz stereo float tap and a built-in output device to the scripted HAL. Tests create
// their recorders as locals, so these are gone before the fixture's members are.
class SystemRecorderTest : public testing::ScriptedHalTest {
 protected:
  void SetUp() override {
    // Creates hal, which the lines below write to, so it has to come first.
    ScriptedHalTest::SetUp();
    hal->set_tap_format(testing::float_format(48000));
    hal->set_property_u32(testing::kOutputDevice, ca::kAudioDevicePropertyTransportType,
                          ca::kAudioDeviceTransportTypeBuiltIn);
  }

  SystemRecorderOptions options() {
    SystemRecorderOptions o;
    o.clock = &clock;
    // Plays nothing. Keeping the flag and the duration lets a test see what the recorder asked for
    // and when it clears the flag.
    o.start_white_noise = [this](std::shared_ptr<std::atomic<bool>> running, uint64_t ms) {
      noise_flag = running;
      noise_ms = ms;
    };
    return o;
  }

  // A failed creation is reported here and yields null, so callers assert on the pointer before
  // they use it.
  std::unique_ptr<SystemRecorder> make() {
    auto r = system_recorder_new(options());
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
    return r ? std::move(*r) : nullptr;
  }

  ca::AudioObjectID aggregate(const SystemRecorder& r) { return r.tap_session().aggregate_id; }

  // Deliveries of `frames` stereo frames, `ms_per` apart on the host clock,
  // with sample times advancing by `frames`.
  void deliver_run(SystemRecorder& r, int count, uint32_t frames = 480, uint64_t ms_per = 10) {
    // With the default arguments the stream runs at its declared rate: 480 frames per 10 ms are
    // 48,000 per second. Other arguments imply another rate, such as 480 per 20 ms for 24,000.
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(hal->deliver(aggregate(r), float_delivery(frames, 2, double(sample_time), host_ns)));
      sample_time += frames;
      host_ns += ms_per * kMs;
    }
    // Waits until the deliveries have gone through, so a test that reads or counts next finds the
    // packets already queued.
    ASSERT_TRUE(hal->wait_delivered(aggregate(r), 5s));
  }

  // A result has two layers: the outer one holds an error, the inner one is empty at the end of
  // the track. The returned reference points into r, so a temporary passed in can be used only
  // within the same expression.
  static const ve::AudioChunk& chunk(const ve::RecvResult& r) {
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
    EXPECT_TRUE(r.has_value() && r->has_value()) << "end of track";
    return **r;
  }

  // Passed to the recorder by address, so it has to outlive the recorder; as a fixture member it
  // does.
  kavlo::ManualClock clock;
  std::shared_ptr<std::atomic<bool>> noise_flag;
  uint64_t noise_ms = 0;
  // Sample and host time of the next delivery. deliver_run moves both forward, and a test that
  // wants a gap adds to sample_time between runs.
  uint64_t sample_time = 0;
  uint64_t host_ns = 1000 * kMs;
};

// Follows one recorder from creation to its third delivery. Measuring the rate takes two time
// stamps, so recv_first_chunk reads two packets and returns the second: index 1, stamped 1010 ms,
// one step of 10 ms after the start at 1000 ms.
TEST_F(SystemRecorderTest, FirstChunkConsumesTwoDeliveriesAndHandsOutTheSecond) {
  LogCapture logs;
  auto rec = make();
  ASSERT_TRUE(rec);
  ASSERT_TRUE(noise_flag);
  EXPECT_TRUE(noise_flag->load()) << "the white noise plays while the recorder starts";
  EXPECT_EQ(noise_ms, 5000u);
  // One listener watches the tap's format, one the default output device, and two the output
  // device's stream format and nominal rate.
  EXPECT_EQ(rec->listener_count(), 4u);
  // 83 is the tap, the first object the scripted HAL creates.
  EXPECT_EQ(hal->listener_count(83, ca::kAudioTapPropertyFormat), 1u);
  EXPECT_EQ(hal->listener_count(ca::kAudioObjectSystemObject, ca::kAudioHardwarePropertyDefaultOutputDevice), 1u);
  EXPECT_EQ(hal->listener_count(testing::kOutputDevice, ca::kAudioStreamPropertyVirtualFormat), 1u);
  EXPECT_EQ(hal->listener_count(testing::kOutputDevice, ca::kAudioDevicePropertyNominalSampleRate), 1u);
  EXPECT_EQ(logs.count("Installed CoreAudio property listener"), 4u);
  EXPECT_EQ(logs.find("AudioDeviceStart succeeded")->target, kTapTarget);
  EXPECT_EQ(logs.count("ActualSampleRate agrees with declared rate (strategy B will still confirm from IOProc "
                       "timestamps)"),
            1u);
  EXPECT_EQ(LogCapture::field(*logs.find("System recorder ready (strategy B will finalize on first chunk pair)"),
                              "sample_rate"),
            "48000");
  // The tap's own records must carry the recorder's span as well, so that all the steps of one
  // creation can be found together. Exactly one span is expected, so no step may open a nested
  // one.
  for (const char* m : {"Initializing system recorder", "Created CoreAudio process tap", "AudioDeviceStart succeeded",
                        "System recorder ready (strategy B will finalize on first chunk pair)"}) {
    auto e = logs.find(m);
    ASSERT_TRUE(e) << m;
    ASSERT_EQ(e->spans.size(), 1u) << m;
    EXPECT_EQ(e->spans[0]->name, "system_recorder_new");
  }
  auto procs = hal->io_procs();
  ASSERT_EQ(procs.size(), 1u);
  EXPECT_TRUE(procs[0].running);

  deliver_run(*rec, 3);
  auto first = rec->recv_first_chunk();
  const auto& c1 = chunk(first);
  EXPECT_EQ(c1.index, 1u) << "the first delivery only serves the rate measurement";
  // 480 stereo frames become 480 mono samples, and the mean of 0.25 and 0.25 is still 0.25.
  EXPECT_EQ(c1.samples.size(), 480u);
  EXPECT_FLOAT_EQ(c1.samples[0], 0.25f);
  EXPECT_EQ(c1.timestamp_ns, 1010 * kMs);
  EXPECT_EQ(c1.sample_rate, 48000u);
  EXPECT_EQ(logs.count("Waiting for system audio device to become ready (timeout: 5s)..."), 1u);
  EXPECT_EQ(logs.count("Strategy B confirmed declared rate from IOProc timestamps"), 1u);
  auto layout = logs.find("System audio buffer layout resolved");
  ASSERT_TRUE(layout);
  EXPECT_EQ(LogCapture::field(*layout, "buffers"), "1");
  EXPECT_EQ(LogCapture::field(*layout, "decoded_frames"), "480");

  auto next = rec->recv_chunk();
  EXPECT_EQ(chunk(next).index, 2u);
  EXPECT_EQ(chunk(next).timestamp_ns, 1020 * kMs);
  // The three deliveries are evenly spaced, so the timing check has nothing to report.
  EXPECT_EQ(logs.count("System audio timing validation reported a drift — retaining the declared stream description"),
            0u);
}

// Strategy A corrects the declared 48 kHz only when the device's actual rate is clearly different
// and close to a common rate. 24000.3 snaps to 24000, 47995 counts as agreement, and 30000 is near
// no common rate and is left to strategy B. Zero and NaN change nothing and leave no record that
// mentions the actual rate.
TEST_F(SystemRecorderTest, StrategyAChecksTheActualSampleRate) {
  struct Case {
    const char* name;
    // Empty makes the read of the property itself fail.
    std::optional<double> actual;
    double rate_after;
    const char* record;  // nullptr: no strategy A record
  };
  const std::vector<Case> cases = {
      {"half rate snaps to 24 kHz", 24000.3, 24000,
       "kAudioDevicePropertyActualSampleRate disagrees with kAudioTapPropertyFormat — correcting stream description "
       "(strategy A)"},
      {"5 Hz low agrees", 47995, 48000,
       "ActualSampleRate agrees with declared rate (strategy B will still confirm from IOProc timestamps)"},
      {"off the grid", 30000, 48000,
       "ActualSampleRate returned an off-grid value; leaving correction to strategy B (timestamp measurement)"},
      {"zero", 0.0, 48000, nullptr},
      {"not a number", std::nan(""), 48000, nullptr},
      {"read fails", std::nullopt, 48000,
       "kAudioDevicePropertyActualSampleRate read failed; will fall back to IOProc-timestamp measurement"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = testing::float_format(48000);
    f.mBytesPerFrame = f.mBytesPerPacket = 0;  // recomputed when the rate is corrected
    hal->set_tap_format(f);
    hal->set_aggregate_actual_sample_rate(c.actual);
    LogCapture logs;
    auto rec = make();
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->format().mSampleRate, c.rate_after);
    // Each of the expected messages contains this word, so the count also proves that no second
    // strategy A record was written next to the wanted one.
    size_t strategy_records = 0;
    for (const auto& e : logs.events())
      if (e.message.find("ActualSampleRate") != std::string::npos) ++strategy_records;
    EXPECT_EQ(strategy_records, c.record ? 1u : 0u);
    if (!c.record) continue;
    auto e = logs.find(c.record);
    ASSERT_TRUE(e);
    if (c.rate_after == 24000) {
      EXPECT_EQ(LogCapture::field(*e, "snapped_sample_rate"), "24000");
      // Both sizes were set to 0 above, so 8 shows that they are recomputed along with the rate: 2
      // channels of 4 bytes.
      EXPECT_EQ(rec->format().mBytesPerFrame, 8u);
      EXPECT_EQ(rec->format().mBytesPerPacket, 8u);
      EXPECT_EQ(rec->tap_session().format.mSampleRate, 24000);
      // 480 frames every 20 ms: strategy B agrees, chunks carry the corrected rate.
      deliver_run(*rec, 2, 480, 20);
      auto r = rec->recv_first_chunk();
      EXPECT_EQ(chunk(r).sample_rate, 24000u);
      EXPECT_EQ(logs.count("Strategy B confirmed declared rate from IOProc timestamps"), 1u);
    }
    if (!c.actual) EXPECT_EQ(e->target, kTapTarget);
  }
}

// Strategy B divides the advance in sample time by the advance in host time. 480 frames in 20 ms
// are 24 kHz and correct the description; 480 in 10 ms confirm 48 kHz; 300 in 10 ms are 30 kHz,
// which matches no common rate. An advance of zero or a time stamp not marked valid leaves the
// declared rate alone.
TEST_F(SystemRecorderTest, StrategyBMeasuresTheFirstPair) {
  struct Case {
    const char* name;
    // The first packet is at sample 0 and at 1000 ms, so these two numbers are the advances
    // between the packets.
    double second_sample_time;
    uint64_t second_host_ms;
    uint32_t second_flags;
    uint32_t rate_after;
    const char* record;
  };
  const char* kInsufficient = "Strategy B: insufficient timestamp info on first chunk pair; retaining declared rate";
  const std::vector<Case> cases = {
      {"half the declared rate", 480, 20, testing::kAllTimesValid, 24000,
       "Strategy B: kAudioTapPropertyFormat / ActualSampleRate disagree with IOProc timestamps — correcting stream "
       "description (likely Bluetooth A2DP↔HFP)"},
      {"within 6 %", 480, 10, testing::kAllTimesValid, 48000,
       "Strategy B confirmed declared rate from IOProc timestamps"},
      {"off the grid", 300, 10, testing::kAllTimesValid, 48000,
       "IOProc timestamps imply a sample rate that does not match any common value; retaining the declared rate "
       "(expect pitch-shifted audio)"},
      {"host time not valid", 480, 10, ca::kAudioTimeStampSampleTimeValid, 48000, kInsufficient},
      {"sample time not advancing", 0, 10, testing::kAllTimesValid, 48000, kInsufficient},
      {"host time not advancing", 480, 0, testing::kAllTimesValid, 48000, kInsufficient},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new recorder per case, because the measurement is made on the first pair only.
    auto rec = make();
    ASSERT_TRUE(rec);
    // Opened after creation, so strategy A's records stay out of the counts.
    LogCapture logs;
    ASSERT_TRUE(hal->deliver(aggregate(*rec), float_delivery(480, 2, 0, 1000 * kMs)));
    ASSERT_TRUE(hal->deliver(aggregate(*rec), float_delivery(480, 2, c.second_sample_time,
                                                             (1000 + c.second_host_ms) * kMs, 0.25f, c.second_flags)));
    auto r = rec->recv_first_chunk();
    EXPECT_EQ(chunk(r).sample_rate, c.rate_after);
    EXPECT_EQ(rec->format().mSampleRate, c.rate_after);
    EXPECT_EQ(logs.count(c.record), 1u);
    // The description is settled: later chunks keep it whatever their time stamps say.
    ASSERT_TRUE(hal->deliver(aggregate(*rec), float_delivery(480, 2, 960, 1030 * kMs)));
    auto later = rec->recv_chunk();
    EXPECT_EQ(chunk(later).sample_rate, c.rate_after);
  }
}

// All four listeners lead to one end marker, which joins the same queue as the packets. Three
// packets are ahead of it and one is behind, so the reads give 1, 2, the end, 3 and then a
// time-out. Notifications after the first must not queue another marker, or the track would end
// twice.
TEST_F(SystemRecorderTest, PropertyChangesEndTheTrackOnceAfterQueuedPackets) {
  auto rec = make();
  ASSERT_TRUE(rec);
  deliver_run(*rec, 3);
  LogCapture logs;
  hal->notify(ca::kAudioObjectSystemObject, ca::kAudioHardwarePropertyDefaultOutputDevice);
  hal->notify(83, ca::kAudioTapPropertyFormat);
  hal->notify(testing::kOutputDevice, ca::kAudioDevicePropertyNominalSampleRate);
  hal->notify(testing::kOutputDevice, ca::kAudioStreamPropertyVirtualFormat);
  deliver_run(*rec, 1);  // the IOProc keeps delivering after the marker

  EXPECT_EQ(chunk(rec->recv_first_chunk()).index, 1u);
  EXPECT_EQ(chunk(rec->recv_chunk()).index, 2u);
  // The end of the track is a normal result, a value holding an empty optional, and not an error.
  auto end = rec->recv_chunk();
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value()) << "the end of the track";
  EXPECT_EQ(logs.count("System audio EOF (format change or shutdown)"), 1u);
  EXPECT_EQ(chunk(rec->recv_chunk()).index, 3u) << "packets queued after the marker are still read";
  auto timeout = rec->recv_chunk();
  ASSERT_FALSE(timeout.has_value());
  EXPECT_EQ(timeout.error().display(), "System audio timeout");
  EXPECT_EQ(logs.count("System audio EOF (format change or shutdown)"), 1u);
}

// Stopping silences the sender but does not empty the queue. Packet 2, queued before the stop, can
// still be read; the two deliveries after it send nothing. No end marker is queued either, so the
// next read runs into the time-out and reports an error.
TEST_F(SystemRecorderTest, StopEndsDeliveryWithoutEndOfStream) {
  auto rec = make();
  ASSERT_TRUE(rec);
  deliver_run(*rec, 3);
  EXPECT_EQ(chunk(rec->recv_first_chunk()).index, 1u);
  LogCapture logs;
  rec->stop();
  EXPECT_EQ(logs.count("Stopping system recorder"), 1u);
  deliver_run(*rec, 2);  // the IOProc still runs but sends nothing more
  EXPECT_EQ(chunk(rec->recv_chunk()).index, 2u);
  auto r = rec->recv_chunk();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "System audio timeout");
  auto e = logs.find("System audio timeout");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->level, kavlo::log::Level::Error);
  EXPECT_EQ(LogCapture::field(*e, "timeout_ms"), "1000");
  EXPECT_EQ(LogCapture::field(*e, "error_type"), "system_audio_timeout");
  EXPECT_EQ(logs.count("System audio EOF (format change or shutdown)"), 0u);
  // The track stays usable after a time-out.
  EXPECT_EQ(rec->backlog()->queued_chunks, 0u);
}

// The backlog counts queued packets, and its length in seconds is known only once a chunk has been
// decoded. Of 22 deliveries the first read takes two, which leaves 20: 20 * 480 / 48000 = 0.2 s.
TEST_F(SystemRecorderTest, BacklogAndItsWarnings) {
  auto rec = make();
  ASSERT_TRUE(rec);
  deliver_run(*rec, 21);
  auto before = rec->backlog();
  ASSERT_TRUE(before);
  EXPECT_EQ(before->queued_chunks, 21u);
  EXPECT_FALSE(before->buffered_seconds.has_value()) << "nothing decoded yet";
  // The first pair plus 20 queued: 480 frames at 48 kHz.
  deliver_run(*rec, 1);
  chunk(rec->recv_first_chunk());
  auto after = rec->backlog();
  EXPECT_EQ(after->queued_chunks, 20u);
  ASSERT_TRUE(after->buffered_seconds.has_value());
  EXPECT_NEAR(*after->buffered_seconds, 0.2, 1e-12);

  // Together with the 20 packets still waiting this makes 250, the number read below.
  deliver_run(*rec, 230);
  LogCapture logs;
  for (int i = 0; i < 250; ++i) chunk(rec->recv_chunk());
  std::vector<std::string> backlogs;
  for (const auto& e : logs.events())
    if (e.message == "System audio channel is backlogged") backlogs.push_back(LogCapture::field(e, "backlog"));
  // Draining the 250 packets passes 200 and 100 once each and brings one warning at both. Reaching
  // 0 brings none.
  EXPECT_THAT(backlogs, ::testing::ElementsAre("200", "100"));
}

// A time stamp that does not fit the frame count is reported, but it neither drops the chunk nor
// changes the settled rate.
TEST_F(SystemRecorderTest, TimingDriftIsLoggedButTheChunkIsDelivered) {
  auto rec = make();
  ASSERT_TRUE(rec);
  deliver_run(*rec, 3);
  chunk(rec->recv_first_chunk());
  chunk(rec->recv_chunk());
  // The third packet starts at sample 960 and holds 480 frames, so the next is due at 1440. It
  // arrives marked 1540.
  sample_time += 100;  // a gap the frame count does not explain
  deliver_run(*rec, 1);
  LogCapture logs;
  auto r = rec->recv_chunk();
  EXPECT_EQ(chunk(r).index, 3u);
  EXPECT_EQ(logs.count("Audio chunk sample time inconsistency detected"), 1u);
  EXPECT_EQ(logs.count("System audio timing validation reported a drift — retaining the declared stream description"),
            1u);
  EXPECT_EQ(rec->format().mSampleRate, 48000);
  // stop closes the open burst.
  deliver_run(*rec, 1);
  sample_time += 100;
  deliver_run(*rec, 1);
  chunk(rec->recv_chunk());
  chunk(rec->recv_chunk());
  rec->stop();
  EXPECT_EQ(logs.count("Audio timing diagnostic burst summary (recovered; suppressed duplicate detail)"), 1u);
}

// Signed 8-bit samples cannot be decoded, yet creation succeeds, because nothing is decoded until
// the first read. The decoder's own message has to arrive without any wrapping.
TEST_F(SystemRecorderTest, DecoderErrorsAreReturnedUnchanged) {
  auto f = testing::float_format(48000);
  f.mFormatFlags = ca::kAudioFormatFlagIsSignedInteger;
  f.mBitsPerChannel = 8;
  hal->set_tap_format(f);
  auto rec = make();
  ASSERT_TRUE(rec);
  deliver_run(*rec, 3);
  auto r = rec->recv_first_chunk();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "Unsupported audio format");
  // A decoding error does not end the track: this call goes on with what is queued and fails for
  // the same reason.
  auto again = rec->recv_chunk();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().display(), "Unsupported audio format");
}

// Makes one CoreAudio call fail at a time and checks that no listener, IOProc, aggregate device or
// tap remains. Listeners go in after the tap exists and before the IOProc is created, hence 0
// installed when the tap fails and 4 when a later step does.
TEST_F(SystemRecorderTest, CreationFailuresUndoPartialState) {
  struct Case {
    const char* name;
    Call call;
    PrepareStage stage;
    size_t listeners_installed;
  };
  const std::vector<Case> cases = {
      {"tap", Call::CreateProcessTap, PrepareStage::CreateProcessTap, 0},
      {"IOProc", Call::CreateIOProcID, PrepareStage::InstallIoProc, 4},
      {"device start", Call::DeviceStart, PrepareStage::StartDevice, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives each case a new HAL, so neither the scripted failure nor the recorded calls carry
    // over. Each explicit SetUp in the loop has its own TearDown at the end; the one after the
    // loop is matched by the call that the test framework makes.
    SetUp();
    hal->fail_call(c.call, 560947818);
    LogCapture logs;
    auto r = system_recorder_new(options());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().stage, c.stage);
    EXPECT_EQ(r.error().status, 560947818);
    auto e = logs.find("TapSession prepare failed");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->level, kavlo::log::Level::Error);
    EXPECT_EQ(LogCapture::field(*e, "stage"), prepare_stage_name(c.stage));
    EXPECT_EQ(LogCapture::field(*e, "status"), "560947818");
    EXPECT_EQ(logs.count("Installed CoreAudio property listener"), c.listeners_installed);
    EXPECT_EQ(hal->listener_count(83, ca::kAudioTapPropertyFormat), 0u);
    EXPECT_EQ(hal->listener_count(ca::kAudioObjectSystemObject, ca::kAudioHardwarePropertyDefaultOutputDevice), 0u);
    EXPECT_EQ(hal->listener_count(testing::kOutputDevice, ca::kAudioStreamPropertyVirtualFormat), 0u);
    EXPECT_EQ(hal->listener_count(testing::kOutputDevice, ca::kAudioDevicePropertyNominalSampleRate), 0u);
    EXPECT_TRUE(hal->io_procs().empty());
    EXPECT_TRUE(hal->aggregate_devices().empty());
    EXPECT_TRUE(hal->process_taps().empty());
    ASSERT_TRUE(noise_flag);
    EXPECT_TRUE(noise_flag->load()) << "the noise runs its full 5 s after a failed creation";
    // Here the IOProc already exists when the failure strikes, so undoing it takes both calls,
    // including a stop for a device whose start failed.
    if (c.call == Call::DeviceStart) {
      auto calls = hal->calls();
      EXPECT_THAT(calls, ::testing::IsSupersetOf({"AudioDeviceStop", "AudioDeviceDestroyIOProcID"}));
    }
    TearDown();
  }

  SetUp();
  hal->fail_call(Call::CreateAggregateDevice, -50);
  SystemRecorderFactory factory(options());
  auto r = factory.system_recorder_new();
  ASSERT_FALSE(r.has_value());
  // The factory's error carries the text of PrepareError::display, here with a status and no
  // detail.
  EXPECT_EQ(r.error().message(), "Failed to create aggregate device (OSStatus -50)");
}

// Listeners are not essential. One that cannot be registered is rolled back and logged, and the
// recorder is created with the other three.
TEST_F(SystemRecorderTest, ListenerFailuresCostOnlyThatListener) {
  hal->fail_listener_registration(ca::kAudioDevicePropertyNominalSampleRate, -1);
  LogCapture logs;
  auto rec = make();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->listener_count(), 3u);
  auto w = logs.find("Failed to install CoreAudio property listener; rolling back");
  ASSERT_TRUE(w);
  EXPECT_EQ(LogCapture::field(*w, "label"), "nominal_sample_rate");
  EXPECT_EQ(w->target, kListenerTarget);

  // A listener that cannot be removed keeps its reference for good.
  std::weak_ptr<IoProcShared> shared = rec->tap_session().shared;
  hal->fail_listener_removal(ca::kAudioTapPropertyFormat, -2);
  rec.reset();
  auto leak = logs.find("Failed to remove CoreAudio property listener; leaking Arc to be safe");
  ASSERT_TRUE(leak);
  EXPECT_EQ(LogCapture::field(*leak, "label"), "tap_format");
  // CoreAudio may still call a listener that it refused to remove, so that listener's reference to
  // the shared state is deliberately kept. Releasing it would leave the late call below with a
  // dangling pointer.
  EXPECT_FALSE(shared.expired());
  // CoreAudio calling that listener late touches live state and sends nothing anywhere.
  hal->notify(83, ca::kAudioTapPropertyFormat);
}

// Releasing a recorder must work with unread packets in the queue. The IOProc is stopped and
// destroyed before the device it runs on, and the aggregate device before the tap it refers to.
TEST_F(SystemRecorderTest, ReleaseRemovesListenersTearsDownAndStopsTheNoise) {
  auto rec = make();
  ASSERT_TRUE(rec);
  deliver_run(*rec, 2);
  chunk(rec->recv_first_chunk());
  deliver_run(*rec, 5);  // queued and never read
  std::weak_ptr<IoProcShared> shared = rec->tap_session().shared;
  // Remembers how many calls creation made, so the comparison below sees those of the release
  // alone. It is exact: an extra call or another order fails.
  const auto before = hal->calls().size();
  rec.reset();
  auto calls = hal->calls();
  EXPECT_THAT(std::vector<std::string>(calls.begin() + long(before), calls.end()),
              ::testing::ElementsAre("AudioDeviceStop", "AudioDeviceDestroyIOProcID",
                                     "AudioHardwareDestroyAggregateDevice", "AudioHardwareDestroyProcessTap"));
  EXPECT_EQ(hal->listener_count(83, ca::kAudioTapPropertyFormat), 0u);
  EXPECT_EQ(hal->listener_count(ca::kAudioObjectSystemObject, ca::kAudioHardwarePropertyDefaultOutputDevice), 0u);
  EXPECT_FALSE(noise_flag->load());
  EXPECT_TRUE(shared.expired()) << "every reference to the shared state is released";
}

// Built-in, HDMI, DisplayPort and AirPlay outputs match; USB and both kinds of Bluetooth do not.
TEST_F(SystemRecorderTest, DefaultOutputTransport) {
  struct Case {
    uint32_t transport;
    bool matches;
  };
  for (auto c : {Case{ca::kAudioDeviceTransportTypeBuiltIn, true}, Case{ca::kAudioDeviceTransportTypeHDMI, true},
                 Case{ca::kAudioDeviceTransportTypeDisplayPort, true}, Case{ca::kAudioDeviceTransportTypeAirPlay, true},
                 Case{ca::kAudioDeviceTransportTypeUSB, false}, Case{ca::kAudioDeviceTransportTypeBluetooth, false},
                 Case{ca::kAudioDeviceTransportTypeBluetoothLE, false}}) {
    hal->set_property_u32(testing::kOutputDevice, ca::kAudioDevicePropertyTransportType, c.transport);
    EXPECT_EQ(default_output_transport_matches(), c.matches) << c.transport;
  }
  // A failed read counts as no match, both for the transport type here and for the default device
  // lookup further down.
  hal->fail_property(testing::kOutputDevice, ca::kAudioDevicePropertyTransportType, -1);
  EXPECT_FALSE(default_output_transport_matches());
  hal->set_property_u32(testing::kOutputDevice, ca::kAudioDevicePropertyTransportType,
                        ca::kAudioDeviceTransportTypeBuiltIn);
  hal->fail_property(ca::kAudioObjectSystemObject, ca::kAudioHardwarePropertyDefaultOutputDevice, -1);
  EXPECT_FALSE(SystemRecorderFactory().default_output_transport_matches());
}

// Warming up writes a single log record and leaves the HAL's call list empty, so it creates no tap
// and no device.
TEST_F(SystemRecorderTest, FactoryWarmupPreparesNothing) {
  LogCapture logs;
  SystemRecorderFactory().warmup();
  EXPECT_EQ(logs.events().size(), 1u);
  EXPECT_TRUE(hal->calls().empty());
}

// With the real white-noise starter: the noise plays on the default output
// device and stops soon after the recorder is released.
TEST_F(SystemRecorderTest, WhiteNoiseStopsWhenTheRecorderIsReleased) {
  namespace ad = vantro::voice_engine::audio_device;
  auto host = std::make_shared<ad::FakeAudioHost>();
  auto speakers = host->add_output_device("Speakers");
  host->set_default_output(speakers);
  // Installed before the recorder is created, because the noise is requested during creation.
  ad::set_host(host);
  // No starter is set here, unlike in options(), so the default one runs and opens a real stream
  // on the fake host.
  SystemRecorderOptions o;
  o.clock = &clock;
  auto rec = system_recorder_new(o);
  ASSERT_TRUE(rec.has_value());
  // One deadline bounds all three waiting loops together. Polling is needed because the stream
  // appears, starts and is released at moments the test does not control.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!speakers->last_stream() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  auto stream = speakers->last_stream();
  ASSERT_TRUE(stream);
  while (!stream->playing() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(stream->playing());
  // Calls reset on the unique_ptr inside the expected, which destroys the recorder; rec itself
  // still holds a value, now a null pointer.
  rec->reset();
  while (!stream->released() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(stream->released());
  ad::set_host(nullptr);
}

}  // namespace
}  // namespace kavlo::desktop::record::system

/*
 * Checks the microphone path from raw device buffers to the chunks a recorder hands out, with a
 * fake audio host in place of hardware. Samples are converted to float and mixed to mono in the
 * stream callback, stamped with an index and host time, and sent through a channel that ends with
 * one empty message. Opening goes through a cascade: a cached configuration, the device default,
 * then rates taken from the supported ranges. The configuration cache is shared by the recorder,
 * the warm-up and the fixture, so the tests clear or fill it at fixed points.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "kavlo/testing/log_capture.hpp"
#include "vantro/voice_engine/audio_device/fake_audio_device.hpp"
#include "vantro/voice_engine/record/microphone.hpp"

using namespace vantro::voice_engine::record;
using namespace vantro::voice_engine::audio_device;
using kavlo::testing::LogCapture;

namespace {

std::vector<float> convert(SampleFormat f, const void* data, size_t n) {
  std::vector<float> out;
  convert_samples(f, data, n, out);
  return out;
}

// Holds both ends of a channel for a callback driven by hand. state() copies the sender and shares
// the flag, so a store to running reaches a callback already built, and the channel stays
// connected while the rig keeps its own sender.
struct CallbackRig {
  std::pair<kavlo::Sender<MicrophoneMessage>, kavlo::Receiver<MicrophoneMessage>> ch =
      kavlo::make_channel<MicrophoneMessage>(kUnbounded);
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
  MicrophoneCallbackState state(uint16_t channels) {
    MicrophoneCallbackState s;
    s.tx = ch.first;
    s.running = running;
    s.channels = channels;
    s.sample_rate = 48000;
    return s;
  }
};

// The configuration cache outlives a recorder and is reached through free functions, so it is
// cleared on both sides of a test; a leftover entry would be tried first and change the attempts
// counted.
class MicrophoneFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    host = std::make_shared<FakeAudioHost>();
    set_host(host);
    microphone_config_cache_clear();
  }
  void TearDown() override {
    microphone_config_cache_clear();
    set_host(nullptr);
  }
  std::shared_ptr<FakeAudioHost> host;
};

CachedMicrophoneConfig cfg(uint16_t ch, uint32_t rate, SampleFormat f = SampleFormat::F32) {
  return {{ch, rate, BufferSize::Default()}, f};
}

}  // namespace

// Signed integers are divided by half their range and unsigned ones are first shifted by their
// midpoint: for U8, (255 - 128) / 128 = 0.9921875. The lowest value thus gives exactly -1, while
// the highest stays just under 1, as in 32767 / 32768.
TEST(MicrophoneConversion, FormatsScaleIntoUnitRange) {
  int16_t i16[] = {32767, -32768, 16384};
  auto a = convert(SampleFormat::I16, i16, 3);
  EXPECT_FLOAT_EQ(a[0], 32767.0f / 32768.0f);
  EXPECT_FLOAT_EQ(a[1], -1.0f);
  EXPECT_FLOAT_EQ(a[2], 0.5f);
  uint8_t u8[] = {128, 0, 255};
  EXPECT_EQ(convert(SampleFormat::U8, u8, 3), (std::vector<float>{0.0f, -1.0f, 0.9921875f}));
  int32_t i24[] = {8388607, -8388608};
  auto b = convert(SampleFormat::I24, i24, 2);
  EXPECT_NEAR(b[0], 0.99999988, 1e-7);
  EXPECT_FLOAT_EQ(b[1], -1.0f);
  uint32_t u24[] = {8388608, 0};
  EXPECT_EQ(convert(SampleFormat::U24, u24, 2), (std::vector<float>{0.0f, -1.0f}));
  uint16_t u16[] = {0, 32768};
  EXPECT_EQ(convert(SampleFormat::U16, u16, 2), (std::vector<float>{-1.0f, 0.0f}));
  uint32_t u32[] = {0x80000000u, 0};
  EXPECT_EQ(convert(SampleFormat::U32, u32, 2), (std::vector<float>{0.0f, -1.0f}));
  uint64_t u64[] = {0x8000000000000000ull, 0};
  EXPECT_EQ(convert(SampleFormat::U64, u64, 2), (std::vector<float>{0.0f, -1.0f}));
  int64_t i64[] = {INT64_MIN};
  EXPECT_EQ(convert(SampleFormat::I64, i64, 1), (std::vector<float>{-1.0f}));
  int8_t i8[] = {-128, 64};
  EXPECT_EQ(convert(SampleFormat::I8, i8, 2), (std::vector<float>{-1.0f, 0.5f}));
  double f64[] = {0.1};
  EXPECT_EQ(convert(SampleFormat::F64, f64, 1), (std::vector<float>{0.1f}));
}

TEST(MicrophoneConversion, DownmixAveragesFramesAndDropsPartialFrame) {
  int16_t stereo[] = {32767, -32768, 16384, 16384};
  // The first frame is (32767 - 32768) / 32768 / 2, about -0.0000153, so the division keeps what
  // an integer average would lose.
  auto mono = downmix_to_mono(convert(SampleFormat::I16, stereo, 4), 2);
  ASSERT_EQ(mono.size(), 2u);
  EXPECT_NEAR(mono[0], -0.0000153, 1e-6);
  EXPECT_FLOAT_EQ(mono[1], 0.5f);
  // Seven samples of three channels hold two full frames; the seventh is left out. One channel
  // passes through unchanged.
  EXPECT_EQ(downmix_to_mono(std::vector<float>(7, 0.3f), 3).size(), 2u);
  EXPECT_EQ(downmix_to_mono({1, 2, 3}, 1), (std::vector<float>{1, 2, 3}));
}

TEST(MicrophoneCallback, ChunksCarryConsecutiveIndexesAndHostTimeThenOneEndMarker) {
  CallbackRig rig;
  auto cb = make_microphone_input_callback(SampleFormat::I16, rig.state(2));
  // 960 interleaved stereo samples are 480 frames, which is 10 ms at 48000 Hz and matches the step
  // of the time stamps.
  std::vector<int16_t> buf(960, 100);
  const uint64_t host_ns = 3'600'000'000'000ull;  // an hour of uptime
  for (int i = 0; i < 3; ++i) cb({buf.data(), buf.size(), host_ns + uint64_t(i) * 10'000'000});
  rig.running->store(false);
  // The first call after the flag drops sends the end marker and the other three send nothing, so
  // a device that keeps calling back cannot produce a second one.
  for (int i = 0; i < 4; ++i) cb({buf.data(), buf.size(), 0});
  for (uint64_t i = 0; i < 3; ++i) {
    auto m = rig.ch.second.try_recv();
    ASSERT_TRUE(m && m->has_value());
    EXPECT_EQ((*m)->index, i);
    EXPECT_EQ((*m)->timestamp_ns, host_ns + i * 10'000'000);
    EXPECT_EQ((*m)->samples.size(), 480u);
    EXPECT_EQ((*m)->sample_rate, 48000u);
  }
  auto end = rig.ch.second.try_recv();
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->has_value());
  // Empty and not closed, because the rig still holds a sender.
  EXPECT_EQ(rig.ch.second.try_recv().error(), kavlo::RecvError::Empty);
}

TEST(MicrophoneCallback, SendFailureIsLoggedWhenTheRecorderIsGone) {
  LogCapture logs;
  CallbackRig rig;
  auto cb = make_microphone_input_callback(SampleFormat::F32, rig.state(1));
  // Replacing the only receiver makes the next send fail, as when a recorder has been destroyed.
  rig.ch.second = kavlo::Receiver<MicrophoneMessage>();
  float x[4] = {};
  cb({x, 4, 1});
  auto e = logs.find("Failed to send microphone audio chunk");
  ASSERT_TRUE(e);
  EXPECT_EQ(LogCapture::field(*e, "error_type"), "microphone_chunk_send_failed");
}

// ---- the opening cascade ----

TEST_F(MicrophoneFixture, CascadeCandidateOrderFromRanges) {
  // Expected rates after the device default. A range is tried at the usual rates it contains and
  // at its bounds: 44100 to 96000 gives 48000, 44100 and then the upper bound 96000, while 8000 to
  // 8000 gives 8000 once.
  struct Case {
    std::vector<SupportedConfigRange> ranges;
    std::vector<uint32_t> expected_rates;
  } cases[] = {
      {{{1, 44100, 96000, SampleFormat::F32}}, {48000, 44100, 96000}},
      {{{1, 16000, 48000, SampleFormat::F32}}, {48000, 44100, 32000, 16000}},
      {{{1, 8000, 8000, SampleFormat::F32}}, {8000}},
      // Identical ranges give no duplicates; a different format is its own candidate.
      {{{1, 8000, 8000, SampleFormat::F32}, {1, 8000, 8000, SampleFormat::F32}, {1, 8000, 8000, SampleFormat::I16}},
       {8000, 8000}},
  };
  for (const auto& c : cases) {
    host->clear();
    auto dev = host->add_device("Mic", {1, 22050, SampleFormat::F32});
    // Refusing everything drives the cascade through its whole list, so the attempts record the
    // order. The default rate of 22050 is in none of the expected lists and cannot be mistaken for
    // a candidate from the ranges.
    dev->refuse_all(true);
    dev->set_supported_ranges(c.ranges);
    auto [tx, rx] = kavlo::make_channel<MicrophoneMessage>(kUnbounded);
    auto running = std::make_shared<std::atomic<bool>>(true);
    auto r = open_microphone_stream_cascade(*dev, DeviceSelection::SystemDefault, tx, running, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_TRUE(is_unsupported_stream_configuration(r.error()));
    auto attempts = dev->attempts();
    ASSERT_EQ(attempts.size(), c.expected_rates.size() + 1);
    EXPECT_EQ(attempts[0].config.sample_rate, 22050u);  // the device default first
    for (size_t i = 0; i < c.expected_rates.size(); ++i)
      EXPECT_EQ(attempts[i + 1].config.sample_rate, c.expected_rates[i]) << i;
  }
}

TEST_F(MicrophoneFixture, AllRefusedNamesEveryAttemptedConfig) {
  LogCapture logs;
  auto dev = host->add_device("Mic", {2, 44100, SampleFormat::F32});
  dev->refuse_all(true);
  dev->set_supported_ranges(std::vector<SupportedConfigRange>{{1, 8000, 8000, SampleFormat::I16}});
  auto [tx, rx] = kavlo::make_channel<MicrophoneMessage>(kUnbounded);
  auto running = std::make_shared<std::atomic<bool>>(true);
  auto r = open_microphone_stream_cascade(*dev, DeviceSelection::Selected, tx, running, std::nullopt);
  ASSERT_FALSE(r);
  // The text first names the last configuration tried and then the whole list in order, the
  // default before the enumerated one.
  EXPECT_EQ(r.error().display(),
            "unsupported microphone stream configuration for selected device: attempted MicrophoneStreamConfig { "
            "channels: 1, sample_rate: 8000, buffer_size: \"Default\", sample_format: \"I16\" }; attempted configs: "
            "[MicrophoneStreamConfig { channels: 2, sample_rate: 44100, buffer_size: \"Default\", sample_format: "
            "\"F32\" }, MicrophoneStreamConfig { channels: 1, sample_rate: 8000, buffer_size: \"Default\", "
            "sample_format: \"I16\" }]");
  // Each refusal warns twice: the device level and the cascade level.
  EXPECT_EQ(logs.count("Microphone stream configuration is not supported by the device"), 2u);
  EXPECT_EQ(logs.count("Microphone config candidate rejected as unsupported"), 2u);
  EXPECT_EQ(logs.count("All microphone config candidates rejected; bounded fallback giving up"), 1u);
}

TEST_F(MicrophoneFixture, CascadeFailuresAndSkips) {
  auto [tx, rx] = kavlo::make_channel<MicrophoneMessage>(kUnbounded);
  auto running = std::make_shared<std::atomic<bool>>(true);
  // The device is passed in directly, so the host's default input plays no part, and each run gets
  // a new device, which keeps the attempt lists apart.
  auto run = [&](FakeDevice& d, std::optional<CachedMicrophoneConfig> cached) {
    return open_microphone_stream_cascade(d, DeviceSelection::SystemDefault, tx, running, cached);
  };
  {  // zero channels fails at once, without the enumeration
    auto d = host->add_device("Zero", {0, 48000, SampleFormat::F32});
    auto r = run(*d, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Microphone config has zero channels");
    EXPECT_TRUE(d->attempts().empty());
  }
  {  // DSD default fails naming the format
    auto d = host->add_device("Dsd", {1, 48000, SampleFormat::DsdU16});
    auto r = run(*d, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Unsupported microphone sample format: DsdU16");
  }
  {  // a start failure is an error, not a refusal
    auto d = host->add_device("Start", {1, 48000, SampleFormat::F32});
    // The stream is built and then fails to start. No other configuration is tried after that, and
    // the stream already built has to be released.
    d->fail_play({1, 48000, BufferSize::Default()}, SampleFormat::F32, "device busy");
    auto r = run(*d, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "device busy");
    EXPECT_EQ(d->attempts().size(), 1u);
    EXPECT_TRUE(d->last_stream()->released());
  }
  {  // unreadable default and unreadable ranges
    auto d = host->add_device("Nodef");
    // With no default there is nothing to try first and the run fails at the query; below, a
    // refused default leads on to the ranges, which fail with their own text.
    d->set_default_input(std::nullopt);
    auto r = run(*d, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Error while querying microphone configs: no default input configuration");
    auto e = host->add_device("Noranges");
    e->refuse_all(true);
    e->set_supported_ranges(std::nullopt);
    auto r2 = run(*e, std::nullopt);
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().display(),
              "Failed to query supported microphone configs: supported configurations unavailable");
  }
  {  // a refused cached config equal to the default: the default is skipped, the enumeration follows
    LogCapture logs;
    auto d = host->add_device("Cached", {1, 48000, SampleFormat::F32});
    d->refuse({1, 48000, BufferSize::Default()}, SampleFormat::F32);
    // The range would offer 48000 first, but the cached attempt has used it up, so 44100 is next.
    d->set_supported_ranges(std::vector<SupportedConfigRange>{{1, 16000, 48000, SampleFormat::F32}});
    auto r = run(*d, cfg(1, 48000));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->config, cfg(1, 44100));
    ASSERT_EQ(d->attempts().size(), 2u);  // cached 48000 (refused), then 44100
    EXPECT_EQ(logs.count("Cached microphone config failed, rebuilding from default"), 1u);
  }
  {  // a cached config that failed (not refused) is tried again when the default equals it
    auto d = host->add_device("Retry", {1, 48000, SampleFormat::F32});
    // The build at 32000 fails with an error rather than a refusal; the cascade goes on to the
    // device default of 48000, which opens.
    d->fail_build({1, 32000, BufferSize::Default()}, SampleFormat::F32, "transient");
    auto r = run(*d, cfg(1, 32000));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->config, cfg(1, 48000));
  }
  {  // empty range list after a refused default
    auto d = host->add_device("Empty", {1, 48000, SampleFormat::F32});
    d->refuse_all(true);
    d->set_supported_ranges(std::vector<SupportedConfigRange>{});
    auto r = run(*d, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().display().find("attempted MicrophoneStreamConfig { channels: 1, sample_rate: 48000"),
              std::string::npos);
  }
}

// ---- recorder, factory and cache ----

TEST_F(MicrophoneFixture, RecorderDeliversDrainsAndStopsWithOneEndMarker) {
  LogCapture logs;
  auto dev = host->add_device("Built-in", {2, 48000, SampleFormat::I16});
  host->set_default_input(dev);
  auto rec = microphone_recorder_new(std::nullopt);
  ASSERT_TRUE(rec) << rec.error().display();
  auto stream = dev->last_stream();
  ASSERT_TRUE(stream->playing());
  std::vector<int16_t> buf(960, 1000);
  for (int i = 0; i < 3; ++i) stream->deliver(buf, 1'000'000'000ull + uint64_t(i) * 10'000'000);

  auto b = (*rec)->backlog();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->queued_chunks, 3u);
  // The length in seconds is unknown until a first chunk has shown the size and rate; then two
  // waiting chunks of 480 at 48000 Hz come to 0.02 s.
  EXPECT_FALSE(b->buffered_seconds);

  auto first = (*rec)->recv_first_chunk();
  ASSERT_TRUE(first && first->has_value());
  EXPECT_EQ((*first)->index, 0u);
  EXPECT_EQ((*first)->samples.size(), 480u);
  EXPECT_NEAR((*first)->samples[0], 1000.0 / 32768.0, 1e-6);
  b = (*rec)->backlog();
  EXPECT_EQ(b->queued_chunks, 2u);
  EXPECT_DOUBLE_EQ(*b->buffered_seconds, 2 * 480.0 / 48000.0);

  (*rec)->stop();
  (*rec)->stop();
  EXPECT_EQ(logs.count("Stopping microphone recorder"), 1u);
  EXPECT_EQ(stream->pauses(), 1);
  // What was queued before the stop is still handed out, ahead of the end marker, so the tail of a
  // recording is kept.
  for (uint64_t i = 1; i < 3; ++i) {
    auto c = (*rec)->recv_chunk();
    ASSERT_TRUE(c && c->has_value());
    EXPECT_EQ((*c)->index, i);
  }
  auto end = (*rec)->recv_chunk();
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->has_value());
  // Opening the recorder has stored the configuration that worked, with the device's own two
  // channels and not the mono of the chunks.
  EXPECT_EQ(microphone_config_cache_get(), cfg(2, 48000, SampleFormat::I16));
  rec->reset();
  EXPECT_TRUE(stream->released());
  EXPECT_EQ(logs.count("Dropping microphone stream"), 1u);
}

TEST_F(MicrophoneFixture, RecorderTimesOutThenRecoversAndRejectsBadChunks) {
  LogCapture logs;
  auto dev = host->add_device("Built-in", {1, 48000, SampleFormat::F32});
  host->set_default_input(dev);
  auto rec = microphone_recorder_new(std::nullopt);
  ASSERT_TRUE(rec);
  auto t0 = std::chrono::steady_clock::now();
  auto r = (*rec)->recv_chunk();
  // The time-out is 1000 ms; the bound leaves 50 ms for clock and scheduling differences.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(950));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Microphone audio timeout");
  auto ev = logs.find("Microphone audio timeout");
  ASSERT_TRUE(ev);
  EXPECT_EQ(LogCapture::field(*ev, "timeout_ms"), "1000");

  // A device change of rate mid-stream: chunks stamped too close together are rejected by type.
  auto stream = dev->last_stream();
  std::vector<float> buf(480, 0.1f);
  stream->deliver(buf, 1'000'000'000);
  // The same stamp as before gives a step of 0 ns. The chunk is dropped as a whole and the error
  // carries its 480 samples as a count.
  stream->deliver(buf, 1'000'000'000);
  ASSERT_TRUE((*rec)->recv_chunk());
  auto bad = (*rec)->recv_chunk();
  ASSERT_FALSE(bad);
  ASSERT_TRUE(bad.error().consistency());
  EXPECT_EQ(bad.error().consistency()->kind, ChunkConsistencyKind::TimestampZeroDelta);
  EXPECT_EQ(bad.error().consistency()->dropped_samples, 480u);
}

TEST_F(MicrophoneFixture, BackedUpWarningAtEveryHundredWaiting) {
  LogCapture logs;
  auto dev = host->add_device("Built-in", {1, 48000, SampleFormat::F32});
  host->set_default_input(dev);
  auto rec = microphone_recorder_new(std::nullopt);
  ASSERT_TRUE(rec);
  std::vector<float> buf(480, 0.0f);
  // 251 chunks less 151 received leave 100. On the way down the queue passes 200 and reaches 100,
  // which are multiples of a hundred, and passes 150, which is not.
  for (int i = 0; i < 251; ++i) dev->last_stream()->deliver(buf, 1'000'000'000ull + uint64_t(i) * 10'000'000);
  for (int i = 0; i < 151; ++i) ASSERT_TRUE((*rec)->recv_chunk());
  EXPECT_EQ(logs.count("Microphone audio buffer is backed up: 200"), 1u);
  EXPECT_EQ(logs.count("Microphone audio buffer is backed up: 100"), 1u);
  EXPECT_EQ(logs.count("Microphone audio buffer is backed up: 150"), 0u);
}

TEST_F(MicrophoneFixture, DeviceSelectionByExactName) {
  LogCapture logs;
  auto builtin = host->add_device("Built-in Microphone");
  auto usb1 = host->add_device("USB Mic", {1, 16000, SampleFormat::I16});
  auto usb2 = host->add_device("USB Mic", {1, 44100, SampleFormat::I16});
  host->set_default_input(builtin);
  struct Case {
    std::optional<std::string> name;
    std::shared_ptr<FakeDevice> expected;
  } cases[] = {{"USB Mic", usb1}, {"usb mic", builtin}, {"USB Mic ", builtin}, {"", builtin}, {std::nullopt, builtin}};
  for (const auto& c : cases) {
    // The configuration cached by the former case would be tried first and could add an attempt,
    // which the before + 1 below does not allow for.
    microphone_config_cache_clear();
    size_t before = c.expected->attempts().size();
    auto rec = microphone_recorder_new(c.name);
    ASSERT_TRUE(rec);
    EXPECT_EQ(c.expected->attempts().size(), before + 1) << (c.name ? *c.name : "none");
  }
  // Of two devices with the same name the first in the list is taken.
  EXPECT_TRUE(usb2->attempts().empty());
  // Asking for a name that matches nothing leaves this record; asking for no name goes to the
  // default without it.
  EXPECT_EQ(logs.count("Selected audio input device not found, falling back to default"), 3u);
}

TEST_F(MicrophoneFixture, NoInputDeviceKeepsTheCache) {
  LogCapture logs;
  // Having no device says nothing about the configuration, so the entry stays; a device that
  // refuses to open clears it, as the next test shows.
  microphone_config_cache_store(cfg(1, 16000));
  auto r = microphone_recorder_new(std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), kNoInputDeviceCode);
  EXPECT_EQ(r.error().display(), "No input device available");
  auto r2 = microphone_recorder_new("Missing");
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().display(), "No input device available");
  EXPECT_EQ(microphone_config_cache_get(), cfg(1, 16000));
}

TEST_F(MicrophoneFixture, CacheIsClearedByAFailedCreationAndReplacedByWarmUp) {
  auto dev = host->add_device("Mic", {1, 48000, SampleFormat::F32});
  host->set_default_input(dev);
  microphone_config_cache_store(cfg(2, 96000));
  dev->refuse_all(true);
  ASSERT_FALSE(microphone_recorder_new(std::nullopt));
  EXPECT_FALSE(microphone_config_cache_get());

  dev->refuse_all(false);
  microphone_config_cache_store(cfg(2, 96000));
  bool monitor_started = false;
  DefaultMicrophoneRecorderFactory factory([&] { monitor_started = true; });
  factory.warmup();
  EXPECT_TRUE(monitor_started);
  EXPECT_EQ(microphone_config_cache_get(), cfg(1, 48000));

  host->set_default_input(nullptr);
  LogCapture logs;
  warm_up_microphone_device_cache();
  // Without a default input the warm-up leaves the cache empty instead of keeping the old entry,
  // and ends before its final record.
  EXPECT_FALSE(microphone_config_cache_get());
  EXPECT_EQ(logs.count("Warming up microphone device cache"), 1u);
  EXPECT_EQ(logs.count("Microphone device cache warmed up"), 0u);
}

TEST_F(MicrophoneFixture, ListInputDevicesMarksDefaultByName) {
  auto a = host->add_device("Built-in");
  auto b = host->add_device("USB");
  auto c = host->add_device("Built-in");
  auto hidden = host->add_device("Nameless");
  hidden->set_name_unreadable(true);
  host->add_output_device("Speakers");
  host->set_default_input(a);
  // The default flag goes by name, so both devices called Built-in carry it. The device whose name
  // cannot be read and the output device are left out.
  EXPECT_EQ(list_input_devices(),
            (std::vector<InputDeviceInfo>{{"Built-in", true}, {"USB", false}, {"Built-in", true}}));
  a->set_name_unreadable(true);
  // The default's own name is what the others are compared with; when it cannot be read, not even
  // the other Built-in is marked.
  for (const auto& d : list_input_devices()) EXPECT_FALSE(d.is_default);
  host->set_enumeration_fails(true);
  EXPECT_TRUE(list_input_devices().empty());
}

TEST_F(MicrophoneFixture, SurvivesADeviceChangeAndARestart) {
  LogCapture logs;
  auto builtin = host->add_device("Built-in", {1, 48000, SampleFormat::F32});
  host->set_default_input(builtin);
  auto rec = microphone_recorder_new(std::nullopt);
  ASSERT_TRUE(rec);
  std::vector<float> buf(480, 0.2f);
  builtin->last_stream()->deliver(buf, 2'000'000'000);
  ASSERT_TRUE((*rec)->recv_first_chunk()->has_value());

  // The device goes away: its stream reports an error and stops delivering.
  builtin->last_stream()->raise_error(kavlo::Error("device disconnected"));
  auto e = logs.find("An error occurred on microphone stream");
  ASSERT_TRUE(e);
  EXPECT_EQ(LogCapture::field(*e, "error"), "device disconnected");
  auto usb = host->add_device("USB", {2, 16000, SampleFormat::I16});
  host->set_default_input(usb);
  warm_up_microphone_device_cache();  // what the device monitor does on the change
  ASSERT_FALSE((*rec)->recv_chunk());  // time-out, the recorder stays usable
  (*rec)->stop();
  // The end marker comes although the stream has delivered nothing since the error, so it does not
  // depend on another callback.
  ASSERT_FALSE((*rec)->recv_chunk()->has_value());
  rec->reset();

  // The restarted recorder opens the new default with the warmed configuration first.
  logs.clear();
  auto again = microphone_recorder_new(std::nullopt);
  ASSERT_TRUE(again);
  auto opened = logs.find("Microphone config candidate opened and started");
  ASSERT_TRUE(opened);
  EXPECT_EQ(LogCapture::field(*opened, "config_source"), "cached");
  // 320 stereo samples are 160 frames, 10 ms at 16000 Hz, which fits the two stamps 10 ms apart.
  // The new recorder counts from index 0 again.
  std::vector<int16_t> stereo(320, 16384);
  usb->last_stream()->deliver(stereo, 3'000'000'000);
  usb->last_stream()->deliver(stereo, 3'010'000'000);
  for (uint64_t i = 0; i < 2; ++i) {
    auto c = i == 0 ? (*again)->recv_first_chunk() : (*again)->recv_chunk();
    ASSERT_TRUE(c && c->has_value());
    EXPECT_EQ((*c)->index, i);
    EXPECT_EQ((*c)->sample_rate, 16000u);
    EXPECT_EQ((*c)->samples.size(), 160u);
    EXPECT_EQ((*c)->timestamp_ns, 3'000'000'000ull + i * 10'000'000);
  }
}

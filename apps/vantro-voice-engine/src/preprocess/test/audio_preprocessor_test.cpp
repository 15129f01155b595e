/*
 * Drives the preprocessor with fake models, so that tests choose the speech probabilities and
 * failures and read back how often the models ran. A test fills a Script, make() builds the
 * preprocessor around fakes that share it, and block() packs 2048 samples a channel for process().
 * SNR, echo alignment and the suppression gates build up from block to block, so most expectations
 * depend on the blocks fed before. The last test pulls its blocks through a track syncer instead.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "../../sync/test/scripted_track.hpp"
#include "kavlo/testing/gguf_writer.hpp"
#include "kavlo/testing/log_capture.hpp"
#include "vantro/voice_engine/preprocess/audio_preprocessor.hpp"

using namespace vantro::voice_engine::preprocess;
using kavlo::testing::LogCapture;
using vantro::voice_engine::sync::SyncedBlock;

namespace {

// Probabilities the fakes return, and what they saw.
struct Script {
  // The argument of these functions is the zero-based number of the detector call, not the block
  // index; the two part ways once a block fails before reaching a detector.
  std::function<float(uint32_t)> mic = [](uint32_t) { return 0.0f; };
  std::function<float(uint32_t)> sys = [](uint32_t) { return 0.0f; };
  float after_aec = 0.77f;
  std::function<bool(uint32_t)> batch_fails = [](uint32_t) { return false; };
  std::function<bool(uint32_t)> aec_vad_fails = [](uint32_t) { return false; };
  // Atomic because the system channel is processed on a worker thread while the test thread reads
  // the counts.
  std::atomic<uint32_t> batch_calls{0}, aec_vad_calls{0}, aec_hops{0}, sys_resets{0}, mic_resets{0};
  std::atomic<uint32_t> mic_hops{0}, sys_hops{0};
  bool sys_reset_throws = false;
};

// Plays both detector roles. The batch flag says which one, and a call to the other role's method
// fails the test.
class FakeVad final : public VoiceActivityDetector {
 public:
  FakeVad(Script& s, bool batch) : s_(s), batch_(batch) {}
  kavlo::Result<float> detect_voice(std::span<const float> pcm) override {
    EXPECT_FALSE(batch_);
    EXPECT_EQ(pcm.size(), 2048u);
    // Counted before the failure check, so a failing call also uses up a number and a script can
    // fail call 0 alone.
    uint32_t n = s_.aec_vad_calls++;
    if (s_.aec_vad_fails(n)) return kavlo::fail("silero_vad_detect failed");
    return s_.after_aec;
  }
  kavlo::Result<std::vector<float>> detect_voice_batch(std::span<const float> pcm) override {
    EXPECT_TRUE(batch_);
    // Two channels of 2048 samples in one span; the answer holds the microphone's probability
    // first, then the system's.
    EXPECT_EQ(pcm.size(), 4096u);
    uint32_t n = s_.batch_calls++;
    if (s_.batch_fails(n)) return kavlo::fail("pcm length not divisible by batch_size");
    return std::vector<float>{s_.mic(n), s_.sys(n)};
  }

 private:
  Script& s_;
  bool batch_;
};

// Passes the microphone through (a canceller that finds no echo).
class FakeCanceller final : public EchoCanceller {
 public:
  explicit FakeCanceller(Script& s) : s_(s) {}
  void process(std::span<const float> ref, std::span<const float> mic, std::span<float> out) override {
    // A 2048-sample block therefore takes 2048 / 256 = 8 calls.
    EXPECT_EQ(ref.size(), 256u);
    ++s_.aec_hops;
    std::copy(mic.begin(), mic.end(), out.begin());
  }

 private:
  Script& s_;
};

// Halves the audio.
class FakeSuppressor final : public vantro::models::ns::NoiseSuppressor {
 public:
  FakeSuppressor(Script& s, bool sys) : s_(s), sys_(sys) {}
  void process(std::span<const float> in, std::span<float> out, float) override {
    EXPECT_EQ(in.size(), 256u);
    ++(sys_ ? s_.sys_hops : s_.mic_hops);
    for (size_t i = 0; i < in.size(); ++i) out[i] = 0.5f * in[i];
  }
  void reset() override {
    // Throws before counting, so a failed reset leaves sys_resets unchanged.
    if (sys_ && s_.sys_reset_throws) throw std::runtime_error("suppressor state lost");
    ++(sys_ ? s_.sys_resets : s_.mic_resets);
  }

 private:
  Script& s_;
  bool sys_;
};

// The fakes keep references to the Script, so it must outlive the preprocessor. Tests declare it
// first, which makes it the later of the two to be destroyed.
std::unique_ptr<AudioPreprocessor> make(Script& s, bool speaker_detected = false) {
  AudioPreprocessorModels m;
  m.echo_canceller = std::make_unique<FakeCanceller>(s);
  m.batch_vad = std::make_unique<FakeVad>(s, true);
  m.aec_vad = std::make_unique<FakeVad>(s, false);
  m.mic_suppressor = std::make_unique<FakeSuppressor>(s, false);
  m.sys_suppressor = std::make_unique<FakeSuppressor>(s, true);
  auto p = AudioPreprocessor::create_with_models(std::move(m), 16, speaker_detected);
  EXPECT_TRUE(p);
  return std::move(*p);
}

SyncedBlock block(uint32_t index, std::vector<float> mic, std::vector<float> sys) {
  // A block of 2048 samples at 16 kHz lasts 128,000,000 ns, so index 2 is stamped 256,001,000.
  // Without the cast the product would be 32 bits wide and wrap from index 34 on.
  return SyncedBlock{std::move(mic), std::move(sys), 1000 + uint64_t(index) * 128'000'000, index};
}

// Seeded streams are shifted copies of one sequence: seeds far apart keep
// the blocks unrelated (no echo between them).
std::vector<float> noise(uint64_t seed, float scale) {
  return kavlo::testing::seeded_values(seed * 10'000'000, 2048, scale);
}

}  // namespace

TEST(AudioPreprocessor, SpeakerDetectedCancelsFromTheFirstBlock) {
  Script s;
  s.mic = [](uint32_t) { return 0.11f; };
  s.sys = [](uint32_t) { return 0.22f; };
  auto p = make(s, true);
  auto out = p->process(block(0, noise(1, 0.1f), noise(2, 0.1f)));
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(s.aec_hops.load(), 8u);
  EXPECT_FLOAT_EQ(out->mic_vad, 0.77f);  // measured on the cancelled audio
  // The system channel keeps its batch probability; only the microphone is measured again after
  // cancelling.
  EXPECT_FLOAT_EQ(out->sys_vad, 0.22f);
  EXPECT_TRUE(out->speaker_detected);
  EXPECT_EQ(out->timestamp_ns, 1000u);
  EXPECT_EQ(out->mic_spectrum.size(), 16u);
  EXPECT_EQ(out->sys_spectrum.size(), 16u);
}

TEST(AudioPreprocessor, SilentSessionNeverSwitchesSuppressionOn) {
  Script s;
  auto p = make(s);
  for (uint32_t i = 0; i < 30; ++i) {
    auto out = p->process(block(i, std::vector<float>(2048, 0.0f), std::vector<float>(2048, 0.0f)));
    ASSERT_TRUE(out);
    EXPECT_FLOAT_EQ(out->mic_amplitude_db, -100.0f);
    EXPECT_FLOAT_EQ(out->sys_amplitude_db, -100.0f);
    EXPECT_FALSE(out->mic_ns_active || out->sys_ns_active || out->speaker_detected);
    EXPECT_EQ(out->mic_samples, std::vector<float>(2048, 0.0f));
  }
  EXPECT_EQ(p->mic_estimator().speech_frames(), 0u);
  // With probability 0 each of the 30 blocks counts as noise, and without any speech the gates
  // have no reason to open.
  EXPECT_EQ(p->mic_estimator().noise_frames(), 30u);
  EXPECT_EQ(s.aec_hops.load() + s.mic_hops.load() + s.sys_hops.load(), 0u);
}

TEST(AudioPreprocessor, GateFollowsTheSmoothedSnrWithHysteresis) {
  LogCapture logs;
  Script s;
  FakeSuppressor suppressor(s, false);
  vantro::models::snr::SnrEstimator est(4096, 2048);
  bool active = false;
  std::vector<float> work;
  // Speech (probability 1), one block of silence that counts as neither
  // (so no estimator frame mixes speech into the noise), then noise
  // (probability 0): both counters pass 8 at about 30 dB. Then the speech
  // level alone moves the SNR.
  uint64_t seed = 100;
  // Each block takes a new seed, so no two are alike, and the gate is applied right after each
  // estimate as the preprocessor needs it. The work buffer is suppressed in place and keeps the
  // last block for the checks below.
  auto run = [&](float amp, float prob, int blocks) {
    for (int i = 0; i < blocks; ++i) {
      work = kavlo::testing::seeded_values(seed++, 2048, amp);
      vantro::models::snr::estimate_snr_db(est, work, prob);
      apply_gated_noise_suppression(est, suppressor, active, "Mic", work);
    }
  };
  auto feed = [&](float speech_amp, int blocks) { run(speech_amp, 1.0f, blocks); };
  // An amplitude ratio of 31.6 is 20 * log10(31.6), about 30 dB, which lies above the upper limit
  // of 25 dB.
  run(0.01f * 31.6f, 1.0f, 20);
  run(0.0f, 0.5f, 1);
  run(0.01f, 0.0f, 20);
  EXPECT_TRUE(vantro::models::snr::noise_suppression_warmed_up(est));
  EXPECT_GT(est.smoothed_snr_db(), 25.0f);
  EXPECT_FALSE(active);
  EXPECT_EQ(s.mic_hops.load(), 0u);
  feed(0.01f * 4.0f, 60);  // about 13 dB
  EXPECT_LT(est.smoothed_snr_db(), 15.0f);
  EXPECT_TRUE(active);
  EXPECT_EQ(logs.count("Mic noise suppression enabled"), 1u);
  EXPECT_EQ(s.mic_resets.load(), 1u);
  EXPECT_GT(s.mic_hops.load(), 0u);
  // Since seed was advanced after use, seed - 1 rebuilds the last input block, and a single
  // halving shows that the suppressor ran exactly once over it.
  EXPECT_FLOAT_EQ(work[5], 0.5f * kavlo::testing::seeded_values(seed - 1, 2048, 0.04f)[5]);
  feed(0.01f * 10.0f, 60);  // about 20 dB: no change
  EXPECT_GT(est.smoothed_snr_db(), 15.0f);
  EXPECT_LT(est.smoothed_snr_db(), 25.0f);
  EXPECT_TRUE(active);
  feed(0.01f * 31.6f, 60);  // back above 25 dB
  EXPECT_FALSE(active);
  EXPECT_EQ(logs.count("Mic noise suppression disabled"), 1u);
  EXPECT_EQ(logs.count("Mic noise suppression enabled"), 1u);
  EXPECT_EQ(s.mic_resets.load(), 1u);  // never reset when switching off
}

TEST(AudioPreprocessor, VoiceActivityErrorsKeepWorkerAndCallerInStep) {
  Script s;
  // Block 0 stops at the batch step, so the detector behind the canceller gets its call 0 only
  // with block 1. The two failures thus hit different blocks although both scripts test for 0.
  s.batch_fails = [](uint32_t n) { return n == 0; };
  s.aec_vad_fails = [](uint32_t n) { return n == 0; };
  auto p = make(s, true);
  auto b0 = p->process(block(0, noise(1, 0.1f), noise(2, 0.1f)));
  ASSERT_FALSE(b0);
  EXPECT_EQ(b0.error().display(), "pcm length not divisible by batch_size");
  EXPECT_EQ(s.aec_hops.load(), 0u);  // nothing past the batch step ran
  // The single-stream error comes after this block's system reply.
  auto sys1 = noise(3, 0.1f);
  auto b1 = p->process(block(1, noise(4, 0.1f), sys1));
  ASSERT_FALSE(b1);
  EXPECT_EQ(b1.error().display(), "silero_vad_detect failed");
  auto sys2 = noise(5, 0.1f);
  auto b2 = p->process(block(2, noise(6, 0.1f), sys2));
  ASSERT_TRUE(b2);
  // Had block 1 left the worker's reply unread, this block would return sys1 instead; the
  // different seeds make that visible.
  EXPECT_EQ(b2->sys_samples, sys2);
  EXPECT_EQ(b2->block_index, 2u);
}

TEST(AudioPreprocessor, DeadWorkerIsReportedOnEveryLaterBlock) {
  LogCapture logs;
  Script s;
  // Noise and speech alternate at the same level: the system SNR is about
  // 0 dB, so its suppression switches on once warmed up, and the reset throws.
  s.sys = [](uint32_t n) { return n % 2 ? 1.0f : 0.0f; };
  s.sys_reset_throws = true;
  auto p = make(s);
  kavlo::Result<PreprocessedBlock> r;
  uint32_t i = 0;
  // The limit only ends the loop if the failure never comes, and the assertion after it then
  // reports that. On a break, i is the index of the first failed block.
  for (; i < 40; ++i) {
    r = p->process(block(i, noise(10 + i, 0.1f), noise(1000 + i, 0.1f)));
    if (!r) break;
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), kSysChainGone);
  auto again = p->process(block(i + 1, noise(1, 0.1f), noise(2, 0.1f)));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), kSysChainGone);
  // Two blocks have failed by now, but the thread died, and was logged, once.
  EXPECT_EQ(logs.count("audio sys-chain thread failed"), 1u);
}

TEST(AudioPreprocessor, DebugLineEveryHundredBlocks) {
  LogCapture logs;
  Script s;
  auto p = make(s);
  // Indexes 0 to 201 make 202 blocks, so a line every hundred blocks from the first on falls at 0,
  // 100 and 200.
  for (uint32_t i = 0; i <= 201; ++i) ASSERT_TRUE(p->process(block(i, noise(i, 0.1f), noise(i + 500, 0.1f))));
  size_t lines = 0;
  for (const auto& e : logs.events())
    if (e.message.rfind("VAD: mic=", 0) == 0) ++lines;
  EXPECT_EQ(lines, 3u);
  EXPECT_EQ(logs.count("VAD: mic=0.00, sys=0.00 SNR: mic=-40.00 db, sys=-40.00 db"), 3u);
}

TEST(AudioPreprocessor, EchoLagPadsTheSystemChannel) {
  LogCapture logs;
  Script s;
  auto p = make(s);
  // The microphone hears the system audio 640 samples (40 ms) late.
  const size_t lag = 640, blocks = 12;
  // The system track is read 640 samples ahead of the microphone's echo, so what it plays at t
  // reaches the microphone at t + 640. The extra lag samples keep the last block's reads inside
  // the vector.
  auto sys_all = kavlo::testing::seeded_values(61, blocks * 2048 + lag, 0.5f);
  // Far quieter than the echo, which peaks near 0.25 against 0.01, and from a distant seed, so the
  // lag stands out clearly.
  auto near = kavlo::testing::seeded_values(7000000, blocks * 2048, 0.01f);
  std::vector<std::vector<float>> sys_blocks;
  bool padded = false;
  for (uint32_t b = 0; b < blocks; ++b) {
    std::vector<float> mic(2048), sys(2048);
    for (size_t i = 0; i < 2048; ++i) {
      size_t t = b * 2048 + i;
      sys[i] = sys_all[t + lag];
      mic[i] = 0.5f * sys_all[t] + near[t];
    }
    sys_blocks.push_back(sys);
    // Must be read before process(), which puts the pending zeros into this very block.
    const bool pending = p->alignment().pending_sys_padding > 0;
    auto out = p->process(block(b, mic, sys));
    ASSERT_TRUE(out);
    if (pending) {
      // This block starts with the inserted zeros, then its own audio.
      padded = true;
      EXPECT_EQ(std::vector<float>(out->sys_samples.begin(), out->sys_samples.begin() + long(lag)),
                std::vector<float>(lag, 0.0f));
      EXPECT_EQ(out->sys_samples[lag], sys_blocks[b][0]);
      EXPECT_TRUE(out->speaker_detected);
    } else if (padded) {
      // Every later block stays 640 samples behind.
      EXPECT_EQ(out->sys_samples[lag], sys_blocks[b][0]);
      // The 640 samples pushed out of one block open the next: sample 0 here is sample 2048 - 640
      // = 1408 of the block before.
      EXPECT_EQ(out->sys_samples[0], sys_blocks[b - 1][2048 - lag]);
    }
  }
  EXPECT_TRUE(padded);
  size_t corrections = 0;
  for (const auto& e : logs.events())
    if (e.message.find("exceeds threshold 0.001000s, padding sys with 640 zero samples") != std::string::npos)
      ++corrections;
  // Once padded, the tracks line up, so the detector must not ask for a second correction.
  EXPECT_EQ(corrections, 1u);
  EXPECT_GT(s.aec_hops.load(), 0u);
}

TEST(AudioPreprocessor, ReplayPullEndsOnEveryKindOfStop) {
  using sync_test::ScriptedTrack;
  using namespace vantro::voice_engine::sync;
  struct Case {
    int kind;  // 0 end, 1 anomaly, 2 failure
    const char* message;
  } cases[] = {{0, nullptr},
               {1, "Replay pull hit a recoverable anomaly; ending replay stream"},
               {2, "Error pulling raw chunk: read failed"}};
  for (auto c : cases) {
    LogCapture logs;
    Script s;
    auto p = make(s);
    auto mic = std::make_unique<ScriptedTrack>();
    auto sys = std::make_unique<ScriptedTrack>();
    // The microphone has enough for two blocks (2 * 2048 + 128) and the system track for one (2048
    // + 128). The second pull therefore runs short on the system side, where the scripted stop
    // waits.
    mic->chunk(std::vector<float>(4224, 0.1f), 16000);
    sys->chunk(std::vector<float>(2176, 0.1f), 16000);
    if (c.kind == 1)
      sys->fail(vantro::voice_engine::AudioChunkConsistencyError{
          vantro::voice_engine::ChunkConsistencyKind::TimestampBackwards, 0, 16000});
    if (c.kind == 2) sys->fail(kavlo::Error("read failed"));
    auto syncer = AudioTrackSyncer::create(std::move(mic), std::move(sys));
    ASSERT_TRUE(syncer);
    auto first = replay_pull_synced_block(**syncer, *p);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->block_index, 0u);
    // All three stops look alike to the caller, an empty result; the log alone tells them apart,
    // and a plain end has no message to check.
    EXPECT_FALSE(replay_pull_synced_block(**syncer, *p));
    if (c.message) {
      auto e = logs.find(c.message);
      ASSERT_TRUE(e) << c.message;
      EXPECT_EQ(LogCapture::field(*e, "source"), "system");
      if (c.kind == 1) EXPECT_EQ(LogCapture::field(*e, "error_type"), "timestamp_backwards");
    }
  }
  // A preprocessing failure also ends the stream.
  LogCapture logs;
  Script s;
  s.batch_fails = [](uint32_t) { return true; };
  auto p = make(s);
  auto mic = std::make_unique<ScriptedTrack>();
  auto sys = std::make_unique<ScriptedTrack>();
  // Both tracks hold a full block, so the empty result comes from the preprocessor and not from a
  // track running out.
  mic->chunk(std::vector<float>(2176, 0.1f), 16000);
  sys->chunk(std::vector<float>(2176, 0.1f), 16000);
  auto syncer = AudioTrackSyncer::create(std::move(mic), std::move(sys));
  EXPECT_FALSE(replay_pull_synced_block(**syncer, *p));
  EXPECT_EQ(logs.count("AudioPreprocessor failed"), 1u);
}

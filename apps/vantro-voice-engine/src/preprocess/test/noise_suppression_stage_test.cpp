#include <cmath>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "kavlo/testing/gguf_writer.hpp"
#include "kavlo/testing/log_capture.hpp"
#include "vantro/voice_engine/preprocess/noise_suppression_stage.hpp"

namespace {

using namespace vantro::voice_engine::preprocess;

// Answers the probability it is told to, and keeps the blocks it saw.
struct ScriptedDetector : SpeechDetector {
  float next = 0.0f;
  std::vector<std::vector<float>> seen;
  float speech_probability(std::span<const float> s) override {
    seen.emplace_back(s.begin(), s.end());
    return next;
  }
  void reset() override {}
};

// Writes 0.25 everywhere and a NaN at sample 5; counts its calls.
struct MarkingSuppressor : vantro::models::ns::NoiseSuppressor {
  int calls = 0;
  void process(std::span<const float> in, std::span<float> out, float) override {
    ++calls;
    for (size_t i = 0; i < in.size(); ++i) out[i] = 0.25f;
    out[5] = std::numeric_limits<float>::quiet_NaN();
  }
  void reset() override {}
};

struct Fixture {
  NoiseSuppressionStage stage;
  ScriptedDetector* vad;
  MarkingSuppressor* ns;
  Fixture() {
    auto v = std::make_unique<ScriptedDetector>();
    auto n = std::make_unique<MarkingSuppressor>();
    vad = v.get();
    ns = n.get();
    stage.vad = std::move(v);
    stage.suppressor = std::move(n);
  }
  // One frame of white noise at `level`, labelled speech or noise.
  ProcessedFrame frame(float level, bool speech) {
    static uint64_t seed = 1;
    vad->next = speech ? 0.9f : 0.1f;
    return run_frame_stage(stage, kavlo::testing::seeded_values(1000000 * seed++, kFrameSamples, level));
  }
};

TEST(NoiseSuppressionStage, FlushPadsOrCutsThePendingSamples) {
  Fixture f;
  EXPECT_FALSE(run_noise_suppression_stage(f.stage));
  f.stage.pending.assign(300, 0.5f);
  auto out = run_noise_suppression_stage(f.stage);
  ASSERT_TRUE(out);
  EXPECT_TRUE(f.stage.pending.empty());
  ASSERT_EQ(f.vad->seen.back().size(), 1024u);
  EXPECT_EQ(f.vad->seen.back()[299], 0.5f);
  EXPECT_EQ(std::vector<float>(f.vad->seen.back().begin() + 300, f.vad->seen.back().end()), std::vector<float>(724, 0.0f));
  EXPECT_EQ(out->samples, f.vad->seen.back());  // suppression still off
  EXPECT_FALSE(out->noise_suppressed);

  std::vector<float> many(1500);
  for (size_t i = 0; i < many.size(); ++i) many[i] = float(i);
  f.stage.pending = many;
  out = run_noise_suppression_stage(f.stage);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->samples, std::vector<float>(many.begin(), many.begin() + 1024));
  EXPECT_TRUE(f.stage.pending.empty());
  EXPECT_EQ(out->snr_db, f.stage.snr.smoothed_snr_db());
}

TEST(NoiseSuppressionStage, HysteresisAfterWarmUp) {
  kavlo::testing::LogCapture quiet;  // the marking suppressor's NaNs warn every frame
  Fixture f;
  const float noise = 0.01f;
  // Seven noise frames: a very low SNR does not switch suppression on yet.
  for (int i = 0; i < 7; ++i) f.frame(noise, false);
  for (int i = 0; i < 40; ++i) EXPECT_FALSE(f.frame(noise * 1.2f, true).noise_suppressed);
  ASSERT_LT(f.stage.snr.smoothed_snr_db(), 15.0f);
  // The eighth noise frame completes the warm-up: on.
  auto on = f.frame(noise, false);
  EXPECT_TRUE(on.noise_suppressed);
  EXPECT_EQ(f.ns->calls, 1);
  // Suppressed output is scrubbed of non-finite samples.
  EXPECT_EQ(on.samples[5], 0.0f);
  EXPECT_EQ(on.samples[6], 0.25f);

  struct Phase {
    float snr_db;
    bool expect_on;
  };
  // Stays on at 20 dB, off above 25 dB, stays off at 16 dB, on again below 15 dB.
  for (const Phase& p : {Phase{20.0f, true}, Phase{27.0f, false}, Phase{16.0f, false}, Phase{12.0f, true}}) {
    SCOPED_TRACE(p.snr_db);
    // Eight noise frames filled the noise spectrum to 1 - 0.9^8 of its level,
    // which reads 2.45 dB louder speech.
    const float level = noise * std::pow(10.0f, (p.snr_db - 2.45f) / 20.0f);
    ProcessedFrame last;
    for (int i = 0; i < 80; ++i) last = f.frame(level, true);
    EXPECT_NEAR(f.stage.snr.smoothed_snr_db(), p.snr_db, 1.0f);
    EXPECT_EQ(last.noise_suppressed, p.expect_on);
    EXPECT_EQ(f.stage.noise_suppression_active, p.expect_on);
  }
}

TEST(NoiseSuppressionStage, ScrubReportsWhatItReplaced) {
  kavlo::testing::LogCapture logs;
  std::vector<float> s = {1.0f, std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                          std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::max()};
  scrub_non_finite_samples(s, "resampler");
  EXPECT_EQ(s, (std::vector<float>{1.0f, 0.0f, 0.0f, 0.0f, std::numeric_limits<float>::max()}));
  const auto e = logs.find("dictation pipeline scrubbed non-finite samples (upstream NaN/Inf source)");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->level, kavlo::log::Level::Warn);
  ASSERT_EQ(e->fields.size(), 2u);
  EXPECT_EQ(kavlo::log::value_to_string(e->fields[0].value), "resampler");
  EXPECT_EQ(kavlo::log::value_to_string(e->fields[1].value), "3");
  std::vector<float> clean(4, 0.5f);
  scrub_non_finite_samples(clean, "resampler");
  EXPECT_EQ(logs.count("dictation pipeline scrubbed non-finite samples (upstream NaN/Inf source)"), 1u);
}

TEST(SileroSpeechProbability, AFailingModelCallCountsAsNoSpeech) {
  auto vad = vantro::models::vad::SileroVad::create(1);
  ASSERT_TRUE(vad) << vad.error().display();
  std::vector<float> odd(1000, 0.1f);
  EXPECT_EQ(silero_speech_probability(*vad, odd), 0.0f);  // not a multiple of 512
  auto batch = vantro::models::vad::SileroVad::create(2);
  ASSERT_TRUE(batch);
  EXPECT_EQ(silero_speech_probability(*batch, std::vector<float>(1024, 0.1f)), 0.0f);

  // The stage with the real detector and suppressor runs end to end.
  auto gtcrn = vantro::models::ns::GtcrnNoiseSuppressor::create();
  ASSERT_TRUE(gtcrn);
  NoiseSuppressionStage stage;
  stage.vad = std::make_unique<SileroSpeechDetector>(std::move(*vad));
  stage.suppressor = std::move(*gtcrn);
  const auto out = run_frame_stage(stage, kavlo::testing::seeded_values(4, 1024, 0.01f));
  EXPECT_GE(out.vad, 0.0f);
  EXPECT_LT(out.vad, 0.5f);
  stage.vad->reset();
}

TEST(NoiseSuppressionStageDeathTest, FramesOfAnotherLengthStop) {
  Fixture f;
  EXPECT_DEATH(run_frame_stage(f.stage, std::vector<float>(1000)), "1024");
}

}  // namespace

#include "vantro/models/turn_detector/model.hpp"

#include <cmath>
#include <fstream>

#include <gtest/gtest.h>

#include "../../utils/test/log_capture.hpp"
#include "kavlo/testing/gguf_writer.hpp"
#include "kavlo/testing/spoken.hpp"
#include "tiny_classifier.hpp"
#include "vx_test/reference_file.hpp"
#include "vantro/models/telemetry_bridge/telemetry_bridge.hpp"

using namespace vantro::models;
using vantro::models::test_support::ScopedLogCapture;
namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A holder over a tiny end-of-turn model (attention pooling, one label).
class Turn : public ::testing::Test {
 protected:
  explicit Turn(bool zero_head = false) {
    wc_test::TinySpec spec{true, GGML_TYPE_F32};
    if (zero_head) {
      // The last layer all zeros: the logit is exactly 0.
      spec.omit_tensors = {"classifier.6.weight", "classifier.6.bias"};
      spec.extra = [](kavlo::testing::GgufWriter& w) {
        w.add_tensor("classifier.6.weight", GGML_TYPE_F32, {5, 1}, std::vector<float>(5, 0.0f));
        w.add_tensor("classifier.6.bias", GGML_TYPE_F32, {1}, std::vector<float>(1, 0.0f));
      };
    }
    wc_test::write_tiny_classifier((dir / "turn.gguf").string(), spec);
    image = read_bytes(dir / "turn.gguf");
    holder = std::make_unique<GlobalModel<SmartTurnRuntime>>(
        ShutdownStep::SmartTurn, [this] { return init_smart_turn_runtime([this] { return std::span<const uint8_t>(image); }); },
        shutdown);
  }
  ~Turn() override { shutdown.run(); }
  // Probability the model gives for `window`, computed directly.
  float direct(const std::vector<float>& window) {
    auto g = holder->get();
    float logit = 0;
    EXPECT_EQ(whisper_classifier_infer_logits_from_pcm_f32((*g)->context, window.data(), window.size(), 16000, &logit, 1), 0);
    return 1.0f / (1.0f + std::exp(-logit));
  }
  kavlo::testing::TempDir dir;
  std::vector<uint8_t> image;
  ModelShutdown shutdown;
  std::unique_ptr<GlobalModel<SmartTurnRuntime>> holder;
};

class ZeroHeadTurn : public Turn {
 protected:
  ZeroHeadTurn() : Turn(true) {}
};

}  // namespace

TEST_F(Turn, WindowKeepsTheLastEightSeconds) {
  auto d = TurnDetector::create(*holder);
  ASSERT_TRUE(d) << d.error().display();
  EXPECT_EQ(d->max_samples(), 128000u);
  // A new detector classifies 8 s of silence.
  EXPECT_EQ(d->window(), std::vector<float>(128000, 0.0f));
  auto p = d->predict();
  ASSERT_TRUE(p) << p.error().display();
  EXPECT_FLOAT_EQ(*p, direct(std::vector<float>(128000, 0.0f)));

  // 3 s: 5 s of zeros, then the audio.
  const auto three = wc_test::test_wave(48000, 1);
  d->push_audio(three.data(), three.size());
  auto w = d->window();
  EXPECT_TRUE(std::all_of(w.begin(), w.begin() + 80000, [](float x) { return x == 0.0f; }));
  EXPECT_TRUE(std::equal(three.begin(), three.end(), w.begin() + 80000));

  // 10 s in chunks of 0.5 s: exactly the last 8 s.
  auto e = TurnDetector::create(*holder);
  const auto ten = wc_test::test_wave(160000, 2);
  for (size_t i = 0; i < ten.size(); i += 8000) e->push_audio(ten.data() + i, 8000);
  EXPECT_EQ(e->buffered(), 128000u);
  EXPECT_TRUE(std::equal(ten.end() - 128000, ten.end(), e->window().begin()));
  EXPECT_FLOAT_EQ(*e->predict(), direct(e->window()));
  EXPECT_EQ(e->buffered(), 128000u);  // predicting consumes nothing

  // One push longer than the window is kept whole until the next push.
  auto f = TurnDetector::create(*holder);
  f->push_audio(ten.data(), ten.size());
  EXPECT_EQ(f->buffered(), 160000u);
  EXPECT_TRUE(std::equal(ten.end() - 128000, ten.end(), f->window().begin()));
  f->push_audio(three.data(), 100);
  EXPECT_EQ(f->buffered(), 128000u);
  auto fw = f->window();
  EXPECT_TRUE(std::equal(three.begin(), three.begin() + 100, fw.end() - 100));
  EXPECT_TRUE(std::equal(ten.end() - 127900, ten.end(), fw.begin()));
  f->push_audio(nullptr, 0);
  EXPECT_EQ(f->buffered(), 128000u);
}

namespace {
// Collects what reaches the inference instruments.
struct Sink : telemetry_bridge::InferenceMetricsSink {
  std::mutex mu;
  std::vector<std::string> seen;  // "count model operation n" / "duration model operation"
  static std::string attrs(std::span<const telemetry_bridge::MetricAttribute> a) {
    std::string out;
    for (auto& x : a) out += " " + std::string(x.key) + "=" + x.value;
    return out;
  }
  void add_inference_count(uint64_t n, std::span<const telemetry_bridge::MetricAttribute> a) override {
    std::lock_guard lk(mu);
    seen.push_back("count " + std::to_string(n) + attrs(a));
  }
  void record_inference_duration(double s, std::span<const telemetry_bridge::MetricAttribute> a) override {
    std::lock_guard lk(mu);
    seen.push_back(std::string(s >= 0 ? "duration" : "negative duration") + attrs(a));
  }
};
}  // namespace

TEST_F(ZeroHeadTurn, ALogitOfZeroIsOneHalfAndEachPredictionIsRecorded) {
  auto sink = std::make_shared<Sink>();
  telemetry_bridge::set_inference_metrics_sink(sink);
  auto d = TurnDetector::create(*holder);
  ASSERT_TRUE(d);
  const auto a = wc_test::test_wave(20000, 3);
  d->push_audio(a.data(), a.size());
  EXPECT_EQ(*d->predict(), 0.5f);
  EXPECT_EQ(*d->predict(), 0.5f);
  // The classifier's own calls reach the instruments only once the bridge is
  // installed into vx_log, which this test does not do: these are the
  // detector's records alone, duration first.
  const std::vector<std::string> one = {"duration model=smart-turn operation=infer",
                                        "count 1 model=smart-turn operation=infer"};
  std::vector<std::string> two = one;
  two.insert(two.end(), one.begin(), one.end());
  EXPECT_EQ(sink->seen, two);

  // With the holder shut down, predictions fail with the holder's error and
  // record nothing; so does construction.
  shutdown.run();
  auto p = d->predict();
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().display(), "model is shutting down");
  EXPECT_EQ(TurnDetector::create(*holder).error().display(), "model is shutting down");
  EXPECT_EQ(sink->seen.size(), 4u);
  telemetry_bridge::set_inference_metrics_sink(nullptr);
}

TEST_F(Turn, InitialisationFailures) {
  ScopedLogCapture logs;
  image.resize(image.size() / 2);
  auto d = TurnDetector::create(*holder);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().display(),
            "create turn detector runtime failed: failed to load GGUF model from buffer: tensor "
            "encoder.layers.0.self_attn.out_proj.weight: data beyond the end of the file");
  auto ev = logs->events_for("vantro_models::turn_detector::model");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].message, "Creating smart turn GGML runtime...");

  // A model whose sample rate reads as 0 gives no window.
  GlobalModel<SmartTurnRuntime> zero(
      ShutdownStep::SmartTurn, [] { return kavlo::Result<std::unique_ptr<SmartTurnRuntime>>(std::make_unique<SmartTurnRuntime>()); },
      shutdown);
  EXPECT_EQ(TurnDetector::create(zero).error().display(), "turn detector invalid window configuration");
}

TEST(TurnDetectorEmbedded, TheEmbeddedModelGivesAProbability) {
  ScopedLogCapture logs;
  auto d = TurnDetector::create();
  ASSERT_TRUE(d) << d.error().display();
  EXPECT_EQ(d->max_samples(), 128000u);
  auto ev = logs->events_for("vantro_models::turn_detector::model");
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1].message, "Loaded smart-turn GGUF model from embedded buffer");
  EXPECT_EQ(kavlo::log::value_to_string(ev[1].fields[1].value), "16000");
  const auto speech = wc_test::test_wave(40000, 5);
  d->push_audio(speech.data(), speech.size());
  auto p = d->predict();
  ASSERT_TRUE(p) << p.error().display();
  EXPECT_GE(*p, 0.0f);
  EXPECT_LE(*p, 1.0f);
  auto g = global_smart_turn_model();
  ASSERT_TRUE(g);
  EXPECT_STREQ(whisper_classifier_label((*g)->context, 0), "complete");
}

namespace {

// 2 s of two tones, one of them gliding (tools/train builds the same).
std::vector<float> reference_tones() {
  std::vector<float> x(32000);
  for (size_t i = 0; i < x.size(); ++i) {
    const double n = static_cast<double>(i);
    x[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * (200.0 + 300.0 * n / 32000.0) * n / 16000.0) +
                              0.1 * std::sin(2 * M_PI * 1234.0 * n / 16000.0));
  }
  return x;
}

}  // namespace

// The carried model computes what PyTorch computed for it on the window
// after 2 s of tones (6 s of zeros in front), written by tools/train/turn_train.py.
TEST(TurnDetectorEmbedded, EmbeddedModelMatchesTheTrainingReference) {
  auto d = TurnDetector::create();
  ASSERT_TRUE(d) << d.error().display();
  const auto tones = reference_tones();
  d->push_audio(tones.data(), tones.size());
  auto p = d->predict();
  ASSERT_TRUE(p) << p.error().display();
  const vx_test::ReferenceFile ref(
      vx_test::source_path("apps/vantro-models/src/turn_detector/test/fixtures/smart_turn_reference.txt"));
  const double want = 1.0 / (1.0 + std::exp(-static_cast<double>(ref.get("logits")[0])));
  EXPECT_NEAR(*p, want, 0.01);
}

// The carried model is trained on espeak-ng speech (tools/train): sentences
// it never heard, in voices it never heard, must end the turn when they are
// finished and not when they stop part-way, 0.5 s into the pause, where the
// engines ask it. Threshold: the training run's held-out windows (these
// sentences and voices with earlier speech, pauses and noise) were 60 %
// right (complete 51 of 64, cut 37 of 64, paused 28 of 64); these 12 plain
// renderings gave 10 right through the engine (two finished sentences
// below 0.5). This asks 9 of 12, and 3 of the 6 of each kind.
TEST(TurnDetectorEmbedded, FinishedSentencesEndTheTurnAndUnfinishedOnesDoNot) {
  struct Case {
    const char* voice;
    const char* text;
    bool complete;
  };
  const Case cases[] = {
      {"en-us+m8", "the old man walked slowly to the station.", true},
      {"en-us+m8", "the old man walked,", false},
      {"en-gb+f5", "we found a small red box under the bed.", true},
      {"en-gb+f5", "we found a small red box,", false},
      {"en-us+klatt3", "my friend will call you after the meeting.", true},
      {"en-us+klatt3", "my friend will call you after,", false},
      {"en-gb+edward", "they bought fresh bread and coffee at the market.", true},
      {"en-gb+edward", "they bought fresh bread,", false},
      {"en-us+f5", "our team finished the project before lunch.", true},
      {"en-us+f5", "our team finished the,", false},
      {"en-gb+m8", "can you open the window please.", true},
      {"en-gb+m8", "can you open,", false},
  };
  kavlo::testing::TempDir dir;
  size_t right = 0, right_complete = 0, right_unfinished = 0;
  for (const Case& c : cases) {
    auto pcm = kavlo::testing::espeak_pcm(c.voice, c.text, dir.path());
    ASSERT_FALSE(pcm.empty()) << c.voice;
    pcm.resize(pcm.size() + 8000, 0.0f);
    auto d = TurnDetector::create();
    ASSERT_TRUE(d) << d.error().display();
    d->push_audio(pcm.data(), pcm.size());
    auto p = d->predict();
    ASSERT_TRUE(p) << p.error().display();
    const bool ok = (*p >= 0.5f) == c.complete;
    right += ok;
    (c.complete ? right_complete : right_unfinished) += ok;
    if (!ok) std::cerr << c.voice << " \"" << c.text << "\": " << *p << "\n";
  }
  EXPECT_GE(right, 9u) << right << " of " << std::size(cases);
  EXPECT_GE(right_complete, 3u);
  EXPECT_GE(right_unfinished, 3u);
}

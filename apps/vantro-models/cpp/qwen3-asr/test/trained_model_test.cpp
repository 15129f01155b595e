// The committed Qwen3-ASR file trained on espeak-ng speech (tools/train):
// the engine writes the ids PyTorch wrote for the same renderings, and
// sentences in voices the training never heard are recognised with the word
// error rate its training measured.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kavlo/testing/gguf_writer.hpp"
#include "kavlo/testing/spoken.hpp"
#include "qwen3_asr.h"
#include "qwen3_asr_model.hpp"

namespace {

const std::string kModel = std::string(QWEN3_TEST_SOURCE_DIR) + "/models/qwen3-asr-small.gguf";
const std::string kReference =
    std::string(QWEN3_TEST_SOURCE_DIR) + "/apps/vantro-models/cpp/qwen3-asr/test/fixtures/trained_reference.txt";

struct Case {
  std::string voice, text;
  std::vector<int32_t> ids;
};

// Lines of voice, text and the PyTorch model's greedy ids, tab-separated.
std::vector<Case> reference_cases() {
  std::ifstream in(kReference);
  std::vector<Case> out;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    Case c;
    std::string ids;
    if (!std::getline(fields, c.voice, '\t') || !std::getline(fields, c.text, '\t')) continue;
    std::getline(fields, ids);
    std::istringstream n(ids);
    for (int32_t id; n >> id;) c.ids.push_back(id);
    out.push_back(std::move(c));
  }
  return out;
}

// The text after the language tag the model writes first.
std::string words_after_tag(const std::string& text) {
  const std::string tag = "language English";
  return text.rfind(tag, 0) == 0 ? text.substr(tag.size()) : text;
}

class TrainedQwen3 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(model.load_model(kModel)) << model.error;
    cases = reference_cases();
    ASSERT_FALSE(cases.empty()) << kReference;
  }
  qwen3_asr::Qwen3AsrModel model;
  std::vector<Case> cases;
  kavlo::testing::TempDir dir;
};

TEST_F(TrainedQwen3, EngineWritesTheIdsOfTheTrainingReference) {
  qwen3_asr::TranscribeParams params;
  params.max_tokens = 64;
  params.print_timing = false;
  for (const Case& c : cases) {
    const auto pcm = kavlo::testing::espeak_pcm(c.voice, c.text, dir.path());
    ASSERT_FALSE(pcm.empty()) << c.voice;
    const auto r = model.transcribe(pcm.data(), pcm.size(), params);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.tokens, c.ids) << c.voice << ": " << c.text << " -> " << r.text;
  }
}

// Threshold: the committed file's held-out word error rate in PyTorch is
// 0.10 (76 noisy clips of 19 held-out sentences in four unseen voices) and
// 0.09 on these six plain renderings (the engine writes the same ids);
// 0.35 leaves room for a word that a rounding difference turns while
// telling a model that listens from one that does not (a seeded or
// untrained file is at 1.0 or above).
TEST_F(TrainedQwen3, HeldOutWordErrorRateStaysWithinTheTrainingFigure) {
  constexpr double kMaxWer = 0.35;
  qwen3_asr_handle* h = qwen3_asr_create();
  ASSERT_TRUE(qwen3_asr_load_model(h, kModel.c_str())) << qwen3_asr_last_error(h);
  std::vector<std::string> refs, hyps;
  for (const Case& c : cases) {
    const auto pcm = kavlo::testing::espeak_pcm(c.voice, c.text, dir.path());
    ASSERT_FALSE(pcm.empty()) << c.voice;
    char* text = nullptr;
    ASSERT_TRUE(qwen3_asr_transcribe_pcmf32(h, pcm.data(), static_cast<int32_t>(pcm.size()), nullptr, &text, nullptr))
        << qwen3_asr_last_error(h);
    refs.push_back(c.text);
    hyps.push_back(words_after_tag(text));
    qwen3_asr_free_text(text);
  }
  qwen3_asr_free(h);
  const double wer = kavlo::testing::word_error_rate(refs, hyps);
  for (size_t i = 0; i < refs.size(); ++i) std::cerr << refs[i] << " -> " << hyps[i] << "\n";
  EXPECT_LE(wer, kMaxWer);
}

}  // namespace

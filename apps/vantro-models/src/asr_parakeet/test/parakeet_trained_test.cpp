// The carried Parakeet-TDT recogniser, trained on espeak-ng speech by
// tools/train and padded to the full layout by the build: the C interface
// gives the token ids PyTorch gave for the same held-out clips, and the
// runtime writes down sentences and voices the training never saw.
#include <span>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavlo/testing/gguf_writer.hpp"
#include "kavlo/testing/spoken.hpp"
#include "scoped_env.hpp"
#include "vantro/models/asr/parakeet.hpp"

namespace {

using namespace vantro::models;
using test_support::ScopedEnv;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A canonical 16-bit mono WAV (the fixtures) as floats in [-1, 1).
std::vector<float> read_wav16(const std::string& path) {
  const std::string b = read_file(path);
  std::vector<float> out;
  if (b.size() < 44 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0) return out;
  size_t pos = 12;
  while (pos + 8 <= b.size()) {
    uint32_t len = 0;
    std::memcpy(&len, b.data() + pos + 4, 4);
    if (b.compare(pos, 4, "data") == 0) {
      const size_t n = std::min<size_t>(len, b.size() - pos - 8) / 2;
      out.resize(n);
      for (size_t i = 0; i < n; ++i) {
        int16_t v = 0;
        std::memcpy(&v, b.data() + pos + 8 + 2 * i, 2);
        out[i] = static_cast<float>(v) / 32768.0f;
      }
      return out;
    }
    pos += 8 + len + (len & 1);
  }
  return out;
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  std::istringstream in(s);
  while (std::getline(in, cur, sep)) out.push_back(cur);
  return out;
}

std::vector<std::string> words(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Each fixture line: "wav|sentence|ids|text" as the training tool wrote it.
TEST(TrainedParakeet, GivesTheIdsOfTheTrainingReference) {
  const pkt_config cfg{VM_PARAKEET_MODEL, 0, 0, 0, 0};
  pkt_context* ctx = pkt_init(&cfg);
  ASSERT_NE(ctx, nullptr) << (pkt_last_error() ? pkt_last_error() : "");
  const auto lines = split(read_file(std::string(PARAKEET_FIXTURES) + "/parakeet_reference.txt"), '\n');
  size_t checked = 0;
  for (const std::string& line : lines) {
    const auto f = split(line, '|');
    if (f.size() < 3) continue;
    const auto pcm = read_wav16(std::string(PARAKEET_FIXTURES) + "/" + f[0]);
    ASSERT_FALSE(pcm.empty()) << f[0];
    pkt_result r{nullptr, 0};
    ASSERT_EQ(pkt_transcribe_pcm_f32_with_hotwords(ctx, pcm.data(), static_cast<int32_t>(pcm.size()), 16000,
                                                   nullptr, &r),
              0)
        << f[0];
    std::vector<int32_t> got(r.tokens, r.tokens + r.n_tokens);
    pkt_free_result(&r);
    std::vector<int32_t> want;
    for (const auto& w : words(f[2])) want.push_back(std::stoi(w));
    EXPECT_EQ(got, want) << f[0] << ": " << f[1];
    ++checked;
  }
  EXPECT_GE(checked, 3u);
  pkt_free(ctx);
}

// Held-out sentences (never rendered for training) in held-out voices,
// rendered here by espeak-ng, through the runtime one by one and as a batch.
// Threshold: the training run's held-out whole sentences (32 clips) had
// 33.0 % of their words wrong (38.7 % gated as the shipped road gates them);
// these six gave 18 of 48 one by one through the engine. This asks for at
// most 55 % in each way.
TEST(TrainedParakeet, WritesDownUnseenSentencesInUnseenVoices) {
  constexpr double kMaxWer = 0.55;
  ScopedEnv env;
  env.set("KAVLO_PARAKEET_MODEL_PATH", VM_PARAKEET_MODEL);
  auto rt = init_parakeet_runtime();
  ASSERT_TRUE(rt) << rt.error().display();
  struct Case {
    const char* voice;
    const char* text;
  };
  const Case cases[] = {
      {"en-us+m8", "the old man walked slowly to the station"},
      {"en-gb+f5", "we found a small red box under the bed"},
      {"en-us+klatt3", "my friend will call you after the meeting"},
      {"en-gb+edward", "they bought fresh bread and coffee at the market"},
      {"en-us+quincy", "i need a ticket for the train tonight"},
      {"en-gb+anika", "the doctor asked a simple question"},
  };
  kavlo::testing::TempDir dir;
  std::vector<std::vector<float>> clips;
  std::vector<std::string> refs, single;
  for (const Case& c : cases) {
    auto pcm = kavlo::testing::espeak_pcm(c.voice, c.text, dir.path());
    ASSERT_FALSE(pcm.empty()) << c.voice;
    auto text = parakeet_transcribe((*rt)->context, *(*rt)->tokenizer, pcm.data(), pcm.size(), nullptr);
    ASSERT_TRUE(text) << text.error().display();
    if (*text != c.text) std::cerr << c.voice << ": \"" << c.text << "\" was written as \"" << *text << "\"\n";
    refs.emplace_back(c.text);
    single.push_back(*text);
    clips.push_back(std::move(pcm));
  }
  EXPECT_LE(kavlo::testing::word_error_rate(refs, single), kMaxWer);

  std::vector<std::span<const float>> slices(clips.begin(), clips.end());
  auto batch = parakeet_transcribe_batch((*rt)->context, *(*rt)->tokenizer, slices, nullptr);
  ASSERT_TRUE(batch) << batch.error().display();
  ASSERT_EQ(batch->size(), std::size(cases));
  EXPECT_LE(kavlo::testing::word_error_rate(refs, *batch), kMaxWer);
}

}  // namespace

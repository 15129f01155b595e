/*
 * Pins down how the ASR engine treats languages, hot words, long segments and error texts. The
 * language tests run a real engine over FakeAsrBackend and read back what reached it: the sizes
 * passed to identification and the hint given with each recognition. The other tests call the free
 * functions directly or build an engine from a configuration, with no audio involved.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "fake_backend.hpp"
#include "vantro/voice_engine/asr/asr_engine.hpp"

namespace vantro::voice_engine::asr {
namespace {

using Codes = std::optional<std::set<std::string>>;

// One code widens to its known aliases, so "JP" also admits "ja" and "jpn", while the region in
// "en-gb" is dropped. "auto" is ignored beside a real code; alone, like an empty list, it gives
// nullopt, meaning no restriction.
TEST(AsrEngine, NormalizeLanguageCodes) {
  struct Case {
    std::vector<std::string> in;
    Codes out;
  } cases[] = {
      {{"JP", "auto"}, std::set<std::string>{"ja", "jp", "jpn"}},
      {{"auto"}, std::nullopt},
      {{}, std::nullopt},
      {{"  en-gb "}, std::set<std::string>{"en"}},
      {{"zh-hans", "de"}, std::set<std::string>{"zh", "zh-cn", "zh-hans", "cmn", "de"}},
      {{"kr"}, std::set<std::string>{"ko", "kr", "kor"}},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_language_codes(c.in), c.out) << c.in.size();
}

TEST(AsrEngine, FixedLanguageSkipsIdentificationAndHintsQwen3) {
  auto b = std::make_shared<testing::FakeAsrBackend>();
  // The backend would identify "de"; the snapshot below can only read "ja" if identification was
  // never asked.
  b->language = "de";
  auto e = testing::fake_engine(b, {"auto", " JA "});
  std::vector<float> pcm(1000, 0.1f);
  ASSERT_TRUE(detect_language_and_transcribe(e, pcm));
  EXPECT_TRUE(b->detect_sizes.empty());
  EXPECT_EQ(last_language_snapshot(e), "ja");
  ASSERT_EQ(b->hints.size(), 1u);
  EXPECT_EQ(b->hints[0], "ja");
}

// Entries are compared trimmed of any Unicode white space and fully
// lower-cased, by the engine and by the identification's code set alike.
TEST(AsrEngine, LanguageEntriesAreNormalisedBeyondAscii) {
  struct Case {
    std::string entry, fixed, hint;
  } cases[] = {
      {"EN", "en", "en"},
      {"ja\u00a0", "ja", "ja"},
      {"\u3000ZH-HANS", "zh-hans", "zh"},
  };
  // The fixed language keeps its full tag while the hint carries the base code alone, as the
  // "zh-hans" row shows with its hint "zh".
  for (const auto& c : cases) {
    auto b = std::make_shared<testing::FakeAsrBackend>();
    auto e = testing::fake_engine(b, {c.entry});
    std::vector<float> pcm(1000, 0.1f);
    ASSERT_TRUE(detect_language_and_transcribe(e, pcm));
    EXPECT_TRUE(b->detect_sizes.empty()) << c.entry;
    EXPECT_EQ(last_language_snapshot(e), c.fixed);
    ASSERT_EQ(b->hints.size(), 1u);
    EXPECT_EQ(b->hints[0], c.hint) << c.entry;
  }
  EXPECT_EQ(normalize_language_codes({"JA\u00a0", "auto"}), (Codes{{"ja", "jp", "jpn"}}));
}

TEST(AsrEngine, OpenLanguageIsIdentifiedOnTheLastFiveSeconds) {
  // No entry, only "auto", and two real codes all leave the language open; a single real code
  // would fix it.
  for (std::vector<std::string> langs : {std::vector<std::string>{}, {"auto"}, {"en", "de"}}) {
    auto b = std::make_shared<testing::FakeAsrBackend>();
    b->language = "de";
    auto e = testing::fake_engine(b, langs);
    std::vector<float> pcm(1000), context(100000);
    ASSERT_TRUE(detect_language_and_transcribe(e, pcm, std::span<const float>(context)));
    // The context is identified in place of the 1000-sample pcm, and its 100000 samples are cut to
    // 80000, which is five seconds at 16 kHz.
    ASSERT_EQ(b->detect_sizes, std::vector<size_t>{80000});
    EXPECT_EQ(last_language_snapshot(e), "de");
    EXPECT_EQ(b->hints[0], std::nullopt);  // the identified language is no hint
    // From here identification returns nothing, so the second call shows that an empty result does
    // not wipe the earlier one.
    b->language.reset();
    ASSERT_TRUE(detect_language_and_transcribe(e, pcm));
    EXPECT_EQ(last_language_snapshot(e), "de");  // kept when nothing is found
  }
}

TEST(AsrEngine, Qwen3PromptKeepsFirstSpellingsInOrder) {
  // Duplicates are found after trimming but with case kept: "  Kavlo " folds into "Kavlo", "kavlo"
  // stays a word of its own, and blank entries vanish. That leaves a count of 2.
  auto p = qwen3_hotword_prompt({"Kavlo", "  Kavlo ", "kavlo", "", "  "});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->prompt, "Vocabulary: Kavlo, kavlo.");
  EXPECT_EQ(p->joined, "Kavlo, kavlo");
  EXPECT_EQ(p->count, 2u);
  EXPECT_FALSE(qwen3_hotword_prompt({"", " "}));
}

// A text is an echo if it repeats the joined list, with or without the prefix. Spacing and closing
// punctuation are forgiven, but a missing comma or different case is not. With a single hot word
// the bare word counts as real speech, and only the prefixed form is an echo.
TEST(AsrEngine, Qwen3EchoCheck) {
  auto two = *qwen3_hotword_prompt({"alpha", "beta"});
  auto one = *qwen3_hotword_prompt({"alpha"});
  struct Case {
    const Qwen3HotwordPrompt* p;
    std::string text;
    bool echo;
  } cases[] = {
      {&two, "Vocabulary: alpha, beta.", true},
      {&two, "  alpha ,   beta . ", true},
      {&two, "alpha\xef\xbc\x8c beta\xe3\x80\x82", true},
      {&two, "alpha beta", false},
      {&two, "Alpha, beta", false},
      {&one, "alpha", false},
      {&one, "Vocabulary:  alpha", true},
  };
  for (const auto& c : cases) EXPECT_EQ(qwen3_text_echoes_prompt(c.text, *c.p), c.echo) << c.text;
}

TEST(AsrEngine, SplitCutsAfterTheQuietestCandidate) {
  AsrSegment s;
  s.samples.assign(300 * 1024, 0.0f);
  s.scores.assign(300, 0.9f);
  s.scores[200] = 0.1f;
  s.scores[210] = 0.1f;
  s.scores[150] = 0.0f;  // outside the candidates 188..234
  // 240000 / 1024 allows a head of 234 whole frames. Frames 200 and 210 tie at 0.1 and the later
  // one wins; the cut falls behind it, so the head gets 211 frames and the tail 300 - 211 = 89.
  auto [head, tail] = split_audio_for_asr(s, 240000);
  EXPECT_EQ(head.samples.size(), 211u * 1024);
  EXPECT_EQ(head.scores.size(), 211u);
  EXPECT_EQ(tail.samples.size(), 89u * 1024);
  EXPECT_EQ(tail.scores.size(), 89u);

  std::fill(s.scores.begin(), s.scores.end(), 0.5f);
  EXPECT_EQ(split_audio_for_asr(s, 240000).first.scores.size(), 234u);  // equal scores: c = g
  // Index 233 is the last frame of a 234-frame head. With it out of the running, the tie goes to
  // index 232 and the head is 233 frames long.
  s.scores[233] = std::nanf("");
  EXPECT_EQ(split_audio_for_asr(s, 240000).first.scores.size(), 233u);  // a NaN never wins

  // Without scores there is nothing to choose a cut by: the head keeps all 5000 samples despite
  // the limit of 1024, so callers can receive a head longer than they asked for.
  AsrSegment scoreless{std::vector<float>(5000, 1.0f), {}};
  auto [h2, t2] = split_audio_for_asr(scoreless, 1024);
  EXPECT_EQ(h2.samples.size(), 5000u);
  EXPECT_TRUE(t2.samples.empty());
}

// The engine built from a configuration prompts Qwen3 with the hot words in
// their configured order and boosts Parakeet with a sorted copy, at start and
// after a replacement.
TEST(AsrEngine, ConstructionKeepsTheConfiguredOrderForQwen3) {
  AsrEngineConfig c;
  c.hot_words = std::vector<std::string>{"zeta", "Alpha", "beta"};
  c.context_label = "dictation_local";
  const MeetingAsrEngine e = create_asr_engine(c);
  const auto qwen3 = model_backend_hot_words_for_tests(e.engine, AsrModelKind::Qwen3Asr);
  ASSERT_TRUE(qwen3);
  EXPECT_EQ(qwen3_hotword_prompt(*qwen3)->prompt, "Vocabulary: zeta, Alpha, beta.");
  EXPECT_EQ(model_backend_hot_words_for_tests(e.engine, AsrModelKind::ParakeetTdt),
            (std::vector<std::string>{"Alpha", "beta", "zeta"}));
  EXPECT_EQ(e.sorted_hot_words, (std::vector<std::string>{"Alpha", "beta", "zeta"}));

  // The words are replaced through the backend pointer, which the const engine still allows; both
  // models must see the new list in their own order.
  e.engine.backend->set_hot_words({"omega", "Beta"});
  EXPECT_EQ(model_backend_hot_words_for_tests(e.engine, AsrModelKind::Qwen3Asr),
            (std::vector<std::string>{"omega", "Beta"}));
  EXPECT_EQ(model_backend_hot_words_for_tests(e.engine, AsrModelKind::ParakeetTdt),
            (std::vector<std::string>{"Beta", "omega"}));
}

TEST(AsrEngine, ErrorTexts) {
  EXPECT_EQ(AsrError::segment_failed("x").display(), "ASR segment failed: x");
  EXPECT_EQ(AsrError::input_dropped().display(), "ASR input audio was dropped");
  EXPECT_EQ((AsrError{AsrError::Kind::WorkerDisconnected}).display(), "ASR worker disconnected");
  // The two numbers are the results received, then the segments sent.
  EXPECT_EQ((AsrError{AsrError::Kind::CountMismatch, {}, 2, 3}).display(), "ASR returned 2 results for 3 segments");
}

}  // namespace
}  // namespace vantro::voice_engine::asr

// The Qwen3-ASR runtime on a small model: initialisation through the
// catalog, the prompt tokenizer, transcription to text, the token limit and
// the language tag.
#include "vantro/models/asr/qwen3_asr.hpp"

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavlo/base/stop_request.hpp"
#include <nlohmann/json.hpp>

#include "log_capture.hpp"
#include "scoped_env.hpp"
#include "test_model.hpp"

namespace {

using namespace vantro::models;
using test_support::ScopedEnv;
using test_support::ScopedLogCapture;
// Log target the runtime's own events carry; the empty-input check further down looks for events
// on this target and expects none.
constexpr const char* kTarget = "vantro_models::asr::qwen3_asr";

// A byte-level BPE description over a few pieces of "hello world".
std::string tokenizer_json() {
  // The bytes C4 A0 are the UTF-8 form of U+0120, the character that byte-level BPE uses for a
  // space. Pieces are listed by id, and the tests compare against these ids, so renumbering breaks
  // them.
  nlohmann::json vocab = {{"h", 0}, {"e", 1}, {"l", 2}, {"o", 3}, {"\xC4\xA0", 4}, {"w", 5}, {"r", 6},
                          {"d", 7}, {"he", 8}, {"ll", 9}, {"hell", 10}, {"hello", 11}, {"\xC4\xA0w", 12}};
  // Merges rank by their order: h+e, l+l, he+ll, hell+o turn "hello" into the single piece 11,
  // while of " world" only the space and the w join.
  nlohmann::json d = {
      {"added_tokens", nlohmann::json::array()},
      {"normalizer", nullptr},
      {"pre_tokenizer", {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", true}, {"use_regex", true}}},
      {"post_processor", nullptr},
      {"decoder", {{"type", "ByteLevel"}}},
      {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", {"h e", "l l", "he ll", "hell o", "\xC4\xA0 w"}}}}};
  return d.dump();
}

// Writes two model files for each test that differ just in the embedded tokenizer, so a test picks
// the behaviour by file name. The token scope is the first member: it is in force before SetUp
// writes the models and outlives the directory and the environment changes.
class Qwen3Runtime : public ::testing::Test {
 protected:
  void SetUp() override {
    qwen3_test::ModelSpec with_tok;
    // The tokenizer travels inside the GGUF as one string value under this key, the same key the
    // runtime's messages name when it is absent.
    with_tok.extra = [](kavlo::testing::GgufWriter& g) { g.set_str("tokenizer.huggingface.json", tokenizer_json()); };
    qwen3_test::write_model(with_tok, dir / "tok.gguf");
    qwen3_test::write_model(qwen3_test::ModelSpec{}, dir / "plain.gguf");
    // A registry configured on the machine could otherwise supply a model, and the not-found case
    // in Errors would then load one.
    env.unset("KAVLO_MODEL_REGISTRY_PATH");
  }

  kavlo::Result<std::unique_ptr<Qwen3AsrRuntime>> load(const std::string& file) {
    // The blanks around the path are deliberate: the load succeeds only if the value is trimmed
    // before use.
    env.set("KAVLO_QWEN3_ASR_MODEL_PATH", "  " + (dir / file).string() + " ");
    return init_qwen3_asr_runtime();
  }

  qwen3_test::TokensScope tokens{qwen3_test::small_tokens()};
  kavlo::testing::TempDir dir;
  ScopedEnv env;
};

std::vector<float> speech(size_t n) { return kavlo::testing::seeded_values(3, n, 0.3f); }

TEST(Qwen3TokenLimit, TwentyFivePerSecondPlus64) {
  // One second gives 25 + 64 = 89.
  EXPECT_EQ(qwen3_token_limit(16000, 4096), 89);
  // A started token counts whole: one sample is far less than 1/25 s, yet adds 1 to the 64.
  EXPECT_EQ(qwen3_token_limit(1, 4096), 65);
  EXPECT_EQ(qwen3_token_limit(32000, 4096), 114);
  // 200 minutes are 12000 s, so 300064 tokens by the formula, cut to the cap of 4096.
  EXPECT_EQ(qwen3_token_limit(size_t{200} * 60 * 16000, 4096), 4096);
  // A cap of 0 still leaves one token, so the limit does not drop to zero.
  EXPECT_EQ(qwen3_token_limit(16000, 0), 1);
}

// Expected text and language for each input, nullptr meaning that no language is reported. The
// keyword matches in any case after leading blanks, and the name comes back in lower case. "none"
// is stripped without naming a language, whereas an unknown name such as "klingon" leaves the
// whole input as text. A known name with nothing behind it yields neither text nor language.
TEST(Qwen3LanguageTag, ParseTable) {
  struct Case {
    const char* in;
    const char* text;
    const char* language;
  } cases[] = {
      {"Language English Hello there", "Hello there", "english"},
      {"  language english   hi", "hi", "english"},
      {"language none hi", "hi", nullptr},
      {"language klingon hi", "language klingon hi", nullptr},
      {"language english", "", nullptr},
      {"language ", "language ", nullptr},
      {"Hello", "Hello", nullptr},
      {"language brazilian_portuguese Olá", "Olá", "brazilian_portuguese"},
      {"language portuguese Olá", "Olá", "portuguese"},
      {"LANGUAGE GERMAN Guten Tag", "Guten Tag", "german"},
  };
  for (const Case& c : cases) {
    const Qwen3LanguagePrefix p = parse_qwen3_language_prefix(c.in);
    EXPECT_EQ(p.text, c.text) << c.in;
    // Compares presence first, so a missing or unexpected language fails here; the next line
    // dereferences only when both sides have one.
    EXPECT_EQ(p.language.has_value(), c.language != nullptr) << c.in;
    if (c.language && p.language) EXPECT_EQ(*p.language, c.language) << c.in;
  }
}

TEST_F(Qwen3Runtime, LoadsThroughTheCatalogAndTranscribes) {
  ShutdownStep step = ShutdownStep::Qwen3Asr;
  ModelShutdown shutdown;
  env.set("KAVLO_QWEN3_ASR_MODEL_PATH", (dir / "tok.gguf").string());
  // Bound to the local shutdown object, so the test can run the shutdown itself and see this
  // holder let go of its model.
  GlobalModel<Qwen3AsrRuntime> holder(step, [] { return init_qwen3_asr_runtime(); }, shutdown);
  // Capturing may start after the holder is built because the model loads at the first get(),
  // which is what the two load messages below rely on.
  ScopedLogCapture logs;
  auto rt = holder.get();
  ASSERT_TRUE(rt) << rt.error().display();
  EXPECT_EQ(logs->count("Loaded Qwen3 ASR model"), 1u);
  // The byte count must equal the JSON's length, which shows that the string came out of the GGUF
  // whole.
  EXPECT_EQ(logs->count("Loaded BPE tokenizer from GGUF (" + std::to_string(tokenizer_json().size()) + " bytes)"), 1u);
  ASSERT_TRUE((*rt)->tokenizer.has_value());
  EXPECT_EQ((*rt)->max_tokens, 4096);

  const auto x = speech(16000);
  // The context's session id has to reappear in the timing event, which ties a log line to its
  // session.
  Qwen3InferenceContext ctx{"s-1", "dictation", 1.0};
  auto text = qwen3_asr_transcribe_pcm(**rt, x.data(), x.size(), "english", "hello world", &ctx);
  ASSERT_TRUE(text) << text.error().display();
  EXPECT_FALSE(text->empty());
  auto timing = logs->find("Qwen3 ASR inference timing");
  ASSERT_TRUE(timing);
  EXPECT_EQ(kavlo::testing::LogCapture::field(*timing, "session_id"), "s-1");
  EXPECT_EQ(kavlo::testing::LogCapture::field(*timing, "audio_samples"), "16000");
  EXPECT_EQ(timing->target, kTarget);

  // The prompt is encoded to its BPE pieces, nothing added.
  auto ids = encode_qwen3_prompt_prefix(**rt, "hello world");
  ASSERT_TRUE(ids) << ids.error().display();
  // "hello" is 11, the space with w is 12, then o, r, l, d are 3, 6, 2, 7. A start or end token
  // added by the encoder would show up as an extra id.
  EXPECT_EQ(*ids, (std::vector<int32_t>{11, 12, 3, 6, 2, 7}));
  // Empty input: empty text, no lock, no log.
  logs->clear();
  auto empty = qwen3_asr_transcribe_pcm(**rt, x.data(), 0, std::nullopt, std::nullopt);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(logs->events_for(kTarget).empty());
  // Assigning an error destroys the guard held in rt, so nothing in this test still uses the model
  // when the shutdown runs.
  rt = kavlo::fail("released");
  shutdown.run();
  EXPECT_FALSE(holder.loaded());
}

// A model without a tokenizer is no load error: it loads with one log line, and just the calls
// that bring a prompt fail.
TEST_F(Qwen3Runtime, WithoutTokenizerPromptsAreRefusedButPlainCallsWork) {
  ScopedLogCapture logs;
  auto rt = load("plain.gguf");
  ASSERT_TRUE(rt) << rt.error().display();
  EXPECT_FALSE((*rt)->tokenizer.has_value());
  EXPECT_EQ(logs->count("No tokenizer.huggingface.json in GGUF; prompt prefix disabled"), 1u);
  const auto x = speech(8192);
  // The prompt is refused with an error instead of being ignored, so a caller learns that it had
  // no effect.
  auto refused = qwen3_asr_transcribe_pcm(**rt, x.data(), x.size(), std::nullopt, "hello");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "tokenizer not available (GGUF missing tokenizer.huggingface.json)");
  // An empty prompt is no prompt.
  auto plain = qwen3_asr_transcribe_pcm(**rt, x.data(), x.size(), std::nullopt, "");
  EXPECT_TRUE(plain) << plain.error().display();
}

TEST_F(Qwen3Runtime, NonFiniteSamplesAreScrubbed) {
  auto rt = load("plain.gguf");
  ASSERT_TRUE(rt) << rt.error().display();
  auto x = speech(8192);
  auto zeros = x;
  for (size_t i : {10u, 500u, 4000u}) {
    // Samples 10 and 4000 become NaN and 500 infinity, three in all as the log field must say; the
    // second buffer holds zeros at the same places.
    x[i] = i == 500 ? INFINITY : NAN;
    zeros[i] = 0.0f;
  }
  ScopedLogCapture logs;
  auto a = qwen3_asr_transcribe_pcm(**rt, x.data(), x.size(), std::nullopt, std::nullopt);
  ASSERT_TRUE(a) << a.error().display();
  auto w = logs->find("qwen3-asr: scrubbed non-finite input samples to 0 before transcribe");
  ASSERT_TRUE(w);
  EXPECT_EQ(kavlo::testing::LogCapture::field(*w, "non_finite"), "3");
  EXPECT_EQ(kavlo::testing::LogCapture::field(*w, "total"), "8192");
  auto b = qwen3_asr_transcribe_pcm(**rt, zeros.data(), zeros.size(), std::nullopt, std::nullopt);
  ASSERT_TRUE(b);
  // Equal texts show that a scrubbed sample counts as silence and that its neighbours are left as
  // they were.
  EXPECT_EQ(*a, *b);
}

TEST_F(Qwen3Runtime, ACallerThatStopsWantingTheTextEndsTheRecognitionEarly) {
  auto rt = load("plain.gguf");
  ASSERT_TRUE(rt) << rt.error().display();
  const auto x = speech(8192);
  auto plain = qwen3_asr_transcribe_pcm(**rt, x.data(), x.size(), std::nullopt, std::nullopt);
  ASSERT_TRUE(plain) << plain.error().display();
  for (int stop_at : {1, 2}) {  // before the call, and between the recogniser's first steps
    SCOPED_TRACE(stop_at);
    // Counts how often the runtime asks. With stop_at 2 the first ask answers no and the second
    // yes, so the stop arrives once work has begun.
    int asks = 0;
    // The scope ends with the loop body, so each pass has its own predicate and the calls after
    // the loop are not stopped.
    kavlo::StopRequestScope scope([&] { return ++asks >= stop_at; });
    auto stopped = qwen3_asr_transcribe_pcm(**rt, x.data(), x.size(), std::nullopt, std::nullopt);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().display(), std::string("Qwen3 ASR transcribe: ") + kQwen3RecognitionStopped);
  }
  {
    // Being asked and answering no must leave the text unchanged.
    kavlo::StopRequestScope never([] { return false; });
    auto same = qwen3_asr_transcribe_pcm(**rt, x.data(), x.size(), std::nullopt, std::nullopt);
    ASSERT_TRUE(same) << same.error().display();
    EXPECT_EQ(*same, *plain);
  }
  // Outside any scope the recogniser is asked nothing.
  auto again = qwen3_asr_transcribe_pcm(**rt, x.data(), x.size(), std::nullopt, std::nullopt);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(*again, *plain);
}

TEST_F(Qwen3Runtime, Errors) {
  auto rt = load("plain.gguf");
  ASSERT_TRUE(rt) << rt.error().display();
  const auto x = speech(8192);
  // The explicit length keeps the embedded NUL; built from the bare literal, the view would end
  // after "en".
  auto nul = qwen3_asr_transcribe_pcm(**rt, x.data(), x.size(), std::string_view("en\0g", 4), std::nullopt);
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().display(), "Qwen3 ASR transcribe: language contains null");

  // The registry is already unset by the fixture, so now neither source names a model.
  env.unset("KAVLO_QWEN3_ASR_MODEL_PATH");
  auto missing = init_qwen3_asr_runtime();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            "load Qwen3 ASR: Qwen3 ASR model not found; set KAVLO_QWEN3_ASR_MODEL_PATH or provide a registry entry");

  // The temporary stream is closed at the end of this statement, so the bytes are on disk before
  // the load reads them.
  std::ofstream(dir / "junk.gguf") << "not a model";
  auto junk = load("junk.gguf");
  ASSERT_FALSE(junk);
  // message() gives just the outermost context, while display() also holds the inner cause that
  // the next check searches for.
  EXPECT_EQ(junk.error().message(), "load Qwen3 ASR");
  EXPECT_NE(junk.error().display().find("load Qwen3 ASR model: qwen3_asr_load_model failed for "), std::string::npos);
}

}  // namespace

// The C interface: arguments, transcription against the reference's greedy
// decoding, the prompt, the repetition stop, batches, warm-up; and the
// detokenizer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gguf.h>

#include "kavlo/testing/gguf_writer.hpp"
#include "qwen3_asr.h"
#include "qwen3_asr_model.hpp"
#include "test_model.hpp"
#include "vx_test/address_limit.hpp"

namespace {

using kavlo::testing::TempDir;
using namespace qwen3_test;

std::vector<float> speech(size_t n, uint64_t seed = 7) { return kavlo::testing::seeded_values(seed, n, 0.3f); }

class Qwen3Api : public ::testing::Test {
 protected:
  void SetUp() override {
    write_model(spec, dir / "model.gguf");
    h = qwen3_asr_create();
    ASSERT_TRUE(qwen3_asr_load_model(h, (dir / "model.gguf").string().c_str())) << qwen3_asr_last_error(h);
  }
  void TearDown() override { qwen3_asr_free(h); }

  // A model whose output norm is zero: every logit is 0, so greedy decoding
  // picks token 0 every time.
  qwen3_asr_handle* flat_model(const qwen3_asr::SpecialTokens& ids) {
    TokensScope scope(ids);
    ModelSpec s = spec;
    s.values["output_norm.weight"] = std::vector<float>(static_cast<size_t>(spec.n_embd), 0.0f);
    write_model(s, dir / "flat.gguf");
    qwen3_asr_handle* f = qwen3_asr_create();
    EXPECT_TRUE(qwen3_asr_load_model(f, (dir / "flat.gguf").string().c_str())) << qwen3_asr_last_error(f);
    return f;
  }

  TokensScope tokens{small_tokens()};
  TempDir dir;
  ModelSpec spec;
  qwen3_asr_handle* h = nullptr;
};

TEST_F(Qwen3Api, ArgumentErrors) {
  char* text = reinterpret_cast<char*>(1);
  const auto x = speech(100);
  EXPECT_FALSE(qwen3_asr_transcribe_pcmf32(nullptr, x.data(), 100, nullptr, &text, nullptr));
  EXPECT_STREQ(qwen3_asr_last_error(nullptr), "handle is null");
  EXPECT_FALSE(qwen3_asr_transcribe_pcmf32(h, nullptr, 100, nullptr, &text, nullptr));
  EXPECT_STREQ(qwen3_asr_last_error(h), "samples is null");
  EXPECT_FALSE(qwen3_asr_transcribe_pcmf32(h, x.data(), 0, nullptr, &text, nullptr));
  EXPECT_STREQ(qwen3_asr_last_error(h), "n_samples must be > 0");
  EXPECT_FALSE(qwen3_asr_transcribe_pcmf32(h, x.data(), 100, nullptr, nullptr, nullptr));
  EXPECT_STREQ(qwen3_asr_last_error(h), "out pointer is null");
  EXPECT_FALSE(qwen3_asr_load_model(h, nullptr));
  EXPECT_STREQ(qwen3_asr_last_error(h), "model_path is null");
  EXPECT_FALSE(qwen3_asr_warmup(h, 0));
  EXPECT_STREQ(qwen3_asr_last_error(h), "max_buckets must be > 0");
  EXPECT_FALSE(qwen3_asr_load_model(nullptr, "x"));
  qwen3_asr_free(nullptr);
  qwen3_asr_free_text(nullptr);

  qwen3_asr_handle* fresh = qwen3_asr_create();
  EXPECT_FALSE(qwen3_asr_load_model(fresh, "/nonexistent/model.gguf"));
  EXPECT_STREQ(qwen3_asr_last_error(fresh),
               "Failed to load audio encoder: Failed to open GGUF file: /nonexistent/model.gguf");
  EXPECT_FALSE(qwen3_asr_transcribe_pcmf32(fresh, x.data(), 100, nullptr, &text, nullptr));
  EXPECT_STREQ(qwen3_asr_last_error(fresh), "Model not loaded");
  EXPECT_EQ(text, nullptr);
  EXPECT_FALSE(qwen3_asr_warmup(fresh, 1));
  EXPECT_STREQ(qwen3_asr_last_error(fresh), "Model not loaded");
  qwen3_asr_free(fresh);
}

TEST_F(Qwen3Api, TranscriptionFollowsTheReferenceGreedyDecoding) {
  // 8193 samples are transcribed as 16384 (two buckets, zero tail).
  const auto x = speech(8193);
  const std::vector<int32_t> prefix = {20, 21, 22};
  Qwen3AsrParams p{6, 4, false, false, nullptr, prefix.data(), 3};
  char* text = nullptr;
  Qwen3AsrStats st{};
  ASSERT_TRUE(qwen3_asr_transcribe_pcmf32(h, x.data(), 8193, &p, &text, &st)) << qwen3_asr_last_error(h);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(qwen3_asr_last_error(h), "");

  // The reference: the same mel, encoder, prompt and greedy loop.
  qwen3_asr::Qwen3AsrModel& m = h->model;
  std::vector<float> padded(16384, 0.0f);
  std::copy(x.begin(), x.end(), padded.begin());
  const auto mel = m.mel->compute(padded.data(), padded.size(), 0.0f);
  const int frames = static_cast<int>(m.mel->frame_count(padded.size()));
  EXPECT_EQ(frames, 102);
  int audio_pos = 0;
  const auto prompt = qwen3_asr::build_prompt(m.decoder, qwen3_asr::AudioEncoder::audio_token_count(frames), prefix,
                                              &audio_pos);
  write_bytes(dir / "mel.f32", mel.data(), mel.size() * 4);
  write_bytes(dir / "prompt.i32", prompt.data(), prompt.size() * 4);
  run_reference({"greedy", (dir / "model.gguf").string(), (dir / "mel.f32").string(), std::to_string(frames),
                 (dir / "prompt.i32").string(), "6", "1,2", (dir / "tokens.i32").string()});
  const auto want = read_i32(dir / "tokens.i32");
  EXPECT_EQ(st.n_tokens, static_cast<int64_t>(want.size()));
  EXPECT_EQ(std::string(text), m.decoder.tokens_to_text(std::vector<int>(want.begin(), want.end())));
  qwen3_asr_free_text(text);
}

TEST_F(Qwen3Api, PromptLayout) {
  const qwen3_asr::TextDecoder& d = h->model.decoder;
  int audio_pos = -1;
  const auto t = qwen3_asr::build_prompt(d, 4, {30, 31}, &audio_pos);
  const std::vector<int32_t> want = {3, 4, 7, 30, 31, 2, 7, 3, 5, 7, kAudioStart, kAudioPad, kAudioPad, kAudioPad,
                                     kAudioPad, kAudioEnd, 2, 7, 3, 6, 7};
  EXPECT_EQ(t, want);
  EXPECT_EQ(audio_pos, 9 + 2);
  EXPECT_EQ(t.size(), 15u + 2 + 4);
  // The real ids without a prefix.
  qwen3_asr::TextDecoder real;
  real.audio_start_id = 151669;
  real.audio_end_id = 151670;
  real.audio_pad_id = 151676;
  const auto r = qwen3_asr::build_prompt(real, 1, {}, &audio_pos);
  const std::vector<int32_t> want_real = {151644, 8948, 198, 151645, 198, 151644, 872, 198, 151669,
                                          151676, 151670, 151645, 198, 151644, 77091, 198};
  EXPECT_EQ(r, want_real);
  EXPECT_EQ(audio_pos, 9);
}

TEST(Qwen3Repetition, TrimTable) {
  auto rep = [](std::vector<int32_t> block, int times, std::vector<int32_t> head = {}) {
    for (int i = 0; i < times; ++i) head.insert(head.end(), block.begin(), block.end());
    return head;
  };
  struct Case {
    std::vector<int32_t> tokens;
    size_t trim;
  } cases[] = {
      {rep({5}, 24), 22},
      {rep({5}, 23), 0},
      {rep({5, 6}, 12), 20},
      {rep({5, 6}, 11), 0},
      {rep({5, 6, 7}, 8), 18},
      {rep({5, 6, 7}, 7), 0},
      {rep({5, 6, 7, 8}, 8, {1, 2, 3}), 24},
      {rep({5}, 30, {9}), 28},
      {rep({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, 8), 96},
      {rep({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}, 8), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(qwen3_asr::repetition_trim(c.tokens), c.trim) << c.tokens.size();
}

TEST(Qwen3Greedy, TiesKeepTheLowestIndexAndNaNNeverWins) {
  const float a[] = {1.0f, 3.0f, 3.0f, 2.0f};
  EXPECT_EQ(qwen3_asr::greedy_token(a, 4), 1);
  const float b[] = {NAN, 0.5f, NAN, 0.7f};
  EXPECT_EQ(qwen3_asr::greedy_token(b, 4), 0);  // the first value is kept: the caller sees it is not finite
  const float c[] = {0.1f, NAN, 0.7f};
  EXPECT_EQ(qwen3_asr::greedy_token(c, 3), 2);
}

TEST_F(Qwen3Api, RepetitionStopAndStopFirst) {
  // Token 0 forever: stopped at 24 tokens, two copies kept.
  qwen3_asr_handle* loop = flat_model(small_tokens());
  const auto x = speech(8192);
  char* text = nullptr;
  Qwen3AsrStats st{};
  ASSERT_TRUE(qwen3_asr_transcribe_pcmf32(loop, x.data(), 8192, nullptr, &text, &st)) << qwen3_asr_last_error(loop);
  EXPECT_EQ(st.n_tokens, 2);
  EXPECT_STREQ(text, "t0t0");
  qwen3_asr_free_text(text);
  // max_tokens 1: the prefill only.
  Qwen3AsrParams one{1, 4, false, false, nullptr, nullptr, 0};
  ASSERT_TRUE(qwen3_asr_transcribe_pcmf32(loop, x.data(), 8192, &one, &text, &st));
  EXPECT_EQ(st.n_tokens, 1);
  qwen3_asr_free_text(text);
  qwen3_asr_free(loop);

  // When token 0 is the end-of-text id, the first token stops: empty text.
  qwen3_asr::SpecialTokens ids = small_tokens();
  ids.end_of_text = 0;
  qwen3_asr_handle* stop = flat_model(ids);
  ASSERT_TRUE(qwen3_asr_transcribe_pcmf32(stop, x.data(), 8192, nullptr, &text, &st)) << qwen3_asr_last_error(stop);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(st.n_tokens, 0);
  qwen3_asr_free_text(text);
  qwen3_asr_free(stop);
}

TEST_F(Qwen3Api, AbortCallbackStopsATranscriptionAnywhere) {
  // Token 0 forever: mel, encoder, the prompt pass and 23 further steps.
  qwen3_asr_handle* loop = flat_model(small_tokens());
  const auto x = speech(8192);
  struct Asks {
    int n = 0, stop_from = 0;  // answers true from ask stop_from on (never when 0)
  } asks;
  const auto ask = [](void* d) {
    auto* a = static_cast<Asks*>(d);
    return ++a->n >= a->stop_from && a->stop_from > 0;
  };
  qwen3_asr_set_abort_callback(loop, ask, &asks);
  char* text = nullptr;
  ASSERT_TRUE(qwen3_asr_transcribe_pcmf32(loop, x.data(), 8192, nullptr, &text, nullptr)) << qwen3_asr_last_error(loop);
  EXPECT_STREQ(text, "t0t0");
  qwen3_asr_free_text(text);
  const int total = asks.n;  // the stages, the steps and the graphs' nodes
  ASSERT_GT(total, 25);
  // The first asks come between the stages, the rest mostly inside the graphs.
  for (int stop_from : {1, 2, total / 3, total / 2, total - 1}) {
    SCOPED_TRACE(stop_from);
    asks = {0, stop_from};
    text = reinterpret_cast<char*>(1);
    EXPECT_FALSE(qwen3_asr_transcribe_pcmf32(loop, x.data(), 8192, nullptr, &text, nullptr));
    EXPECT_EQ(text, nullptr);
    EXPECT_STREQ(qwen3_asr_last_error(loop), "transcription aborted");
    EXPECT_LE(asks.n, stop_from + 2);  // it stops right away
  }
  // Without the callback the handle transcribes as before.
  qwen3_asr_set_abort_callback(loop, nullptr, nullptr);
  asks = {};
  ASSERT_TRUE(qwen3_asr_transcribe_pcmf32(loop, x.data(), 8192, nullptr, &text, nullptr)) << qwen3_asr_last_error(loop);
  EXPECT_STREQ(text, "t0t0");
  EXPECT_EQ(asks.n, 0);
  qwen3_asr_free_text(text);
  qwen3_asr_set_abort_callback(nullptr, ask, &asks);
  qwen3_asr_free(loop);
}

TEST_F(Qwen3Api, PromptTokensOutsideTheVocabularyAreRefused) {
  const auto x = speech(8192);
  const int32_t bad[] = {5, 64};
  Qwen3AsrParams p{4, 4, false, false, nullptr, bad, 2};
  char* text = nullptr;
  EXPECT_FALSE(qwen3_asr_transcribe_pcmf32(h, x.data(), 8192, &p, &text, nullptr));
  EXPECT_STREQ(qwen3_asr_last_error(h), "Decoding failed: Initial forward pass failed: Token id out of range: 64");
  EXPECT_EQ(text, nullptr);
  // The handle stays usable.
  p.n_prompt_tokens = 1;
  ASSERT_TRUE(qwen3_asr_transcribe_pcmf32(h, x.data(), 8192, &p, &text, nullptr)) << qwen3_asr_last_error(h);
  qwen3_asr_free_text(text);
}

TEST_F(Qwen3Api, BatchTranscription) {
  // Items of 3000 and 20000 samples are both decoded as 24576.
  const auto a = speech(3000, 1), b = speech(20000, 2);
  Qwen3AsrParams p{5, 4, false, false, nullptr, nullptr, 0};
  const float* lists[] = {a.data(), b.data()};
  const int32_t lens[] = {3000, 20000};
  char* texts[2] = {nullptr, nullptr};
  Qwen3AsrStats st[2]{};
  ASSERT_TRUE(qwen3_asr_transcribe_batch_pcmf32(h, lists, lens, 2, &p, texts, st)) << qwen3_asr_last_error(h);

  // Each lane equals the single transcription padded to the common length.
  for (int i = 0; i < 2; ++i) {
    std::vector<float> padded(24576, 0.0f);
    std::copy(lists[i], lists[i] + lens[i], padded.begin());
    char* single = nullptr;
    Qwen3AsrStats s{};
    ASSERT_TRUE(qwen3_asr_transcribe_pcmf32(h, padded.data(), 24576, &p, &single, &s));
    EXPECT_STREQ(texts[i], single) << i;
    EXPECT_EQ(st[i].n_tokens, s.n_tokens);
    qwen3_asr_free_text(single);
    qwen3_asr_free_text(texts[i]);
  }

  // A batch of one equals the single call.
  char* one = nullptr;
  char* single = nullptr;
  const float* first[] = {a.data()};
  ASSERT_TRUE(qwen3_asr_transcribe_batch_pcmf32(h, first, lens, 1, &p, &one, nullptr));
  ASSERT_TRUE(qwen3_asr_transcribe_pcmf32(h, a.data(), 3000, &p, &single, nullptr));
  EXPECT_STREQ(one, single);
  qwen3_asr_free_text(one);
  qwen3_asr_free_text(single);

  // Element 3 empty: every slot up to it is NULL.
  const float* four[] = {a.data(), a.data(), a.data(), a.data()};
  const int32_t four_lens[] = {3000, 3000, 3000, 0};
  char* out[4] = {reinterpret_cast<char*>(1), reinterpret_cast<char*>(1), reinterpret_cast<char*>(1),
                  reinterpret_cast<char*>(1)};
  EXPECT_FALSE(qwen3_asr_transcribe_batch_pcmf32(h, four, four_lens, 4, &p, out, nullptr));
  EXPECT_STREQ(qwen3_asr_last_error(h), "samples_list[3] is null or empty");
  for (char* o : out) EXPECT_EQ(o, nullptr);
  EXPECT_FALSE(qwen3_asr_transcribe_batch_pcmf32(h, four, four_lens, 0, &p, out, nullptr));
  EXPECT_STREQ(qwen3_asr_last_error(h), "invalid arguments");
}

TEST_F(Qwen3Api, BatchLanesStopIndependently) {
  // One lane loops on token 0 and is cut to two copies; with max_tokens 1
  // no step runs.
  qwen3_asr_handle* loop = flat_model(small_tokens());
  const auto a = speech(8192, 1), b = speech(8192, 2);
  const float* lists[] = {a.data(), b.data()};
  const int32_t lens[] = {8192, 8192};
  char* texts[2] = {nullptr, nullptr};
  ASSERT_TRUE(qwen3_asr_transcribe_batch_pcmf32(loop, lists, lens, 2, nullptr, texts, nullptr));
  EXPECT_STREQ(texts[0], "t0t0");
  EXPECT_STREQ(texts[1], "t0t0");
  for (char* t : texts) qwen3_asr_free_text(t);
  Qwen3AsrParams one{1, 4, false, false, nullptr, nullptr, 0};
  Qwen3AsrStats st[2]{};
  ASSERT_TRUE(qwen3_asr_transcribe_batch_pcmf32(loop, lists, lens, 2, &one, texts, st));
  EXPECT_EQ(st[0].n_tokens, 1);
  EXPECT_STREQ(texts[1], "t0");
  for (char* t : texts) qwen3_asr_free_text(t);
  qwen3_asr_free(loop);
}

TEST_F(Qwen3Api, WarmupRunsTheFirstBuckets) {
  ASSERT_TRUE(qwen3_asr_warmup(h, 3)) << qwen3_asr_last_error(h);
  const int frames = static_cast<int>(h->model.mel->frame_count(3 * 8192));
  EXPECT_EQ(h->model.encoder.reserved_tokens(), qwen3_asr::AudioEncoder::audio_token_count(frames));
}

// The detokenizer on hand-made tokens and on the Qwen2 vocabulary shipped
// with llama.cpp.
// Memory that runs out anywhere in a load or a transcription, the backend
// schedulers' own included (their split contexts take 165 MB of address
// space for the decoder's graphs), is the call's error: under every
// headroom from a few MiB to enough, the child answers and never aborts.
// Loads and transcribes under growing address-space limits, each in a child
// process, then exits: 0 when every child answered (transcribed, or failed
// with an error) and some failed, 1 when one ended otherwise (an abort), 2
// when the largest limit did not transcribe, 3 when none failed.
[[noreturn]] void transcribe_under_growing_limits() {
  TokensScope tokens{small_tokens()};
  TempDir dir;
  write_model(ModelSpec{}, dir / "model.gguf");
  const std::string path = (dir / "model.gguf").string();
  const auto x = speech(8193);
  // A child's exit code: 0 transcribed, 10 the load failed, 11 the transcription.
  auto attempt = [&] {
    qwen3_asr_handle* m = qwen3_asr_create();
    if (m == nullptr) return 10;
    int code = 0;
    Qwen3AsrParams p{4, 4, false, false, nullptr, nullptr, 0};
    char* text = nullptr;
    if (!qwen3_asr_load_model(m, path.c_str()))
      code = 10;
    else if (!qwen3_asr_transcribe_pcmf32(m, x.data(), 8193, &p, &text, nullptr))
      code = 11;
    if (code != 0) std::fprintf(stderr, "error: %s\n", qwen3_asr_last_error(m));
    qwen3_asr_free_text(text);
    qwen3_asr_free(m);
    return code;
  };
  vx_test::exit_after_growing_limits({4, 16, 48, 96, 140, 180, 220, 260, 300, 360, 420, 520, 1024}, attempt);
}

// Memory that runs out anywhere in a load or a transcription, the backend
// schedulers' own included (their split contexts take 165 MB of address
// space for the decoder's graphs), is the call's error: under every
// headroom from a few MiB to enough, the child answers and never aborts.
TEST(Qwen3OutOfMemory, EveryStepFailsWithAnErrorInsteadOfAborting) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(transcribe_under_growing_limits(), ::testing::ExitedWithCode(0), "");
}

TEST(Qwen3Detokenizer, TokenToTextTable) {
  qwen3_asr::TextDecoder d;
  d.vocab = {"\xC4\xA0hello", "\xC4\x8A", "<|im_end|>", "[PAD151]", "[PA", "\xE4\xBD\xA0", "ab\xC3", "x\xFFy", "<|"};
  EXPECT_EQ(d.token_to_text(0), " hello");  // U+0120 stands for the byte 32
  EXPECT_EQ(d.token_to_text(1), "\n");      // U+010A stands for the byte 10
  EXPECT_EQ(d.token_to_text(2), "");
  EXPECT_EQ(d.token_to_text(3), "");
  EXPECT_EQ(d.token_to_text(4), "[PA");
  EXPECT_EQ(d.token_to_text(5), "\xE4\xBD\xA0");  // above 511: the character unchanged
  EXPECT_EQ(d.token_to_text(6), "ab\xC3");         // a truncated sequence is kept as bytes
  EXPECT_EQ(d.token_to_text(7), "x\xFFy");
  EXPECT_EQ(d.token_to_text(8), "<|");
  EXPECT_EQ(d.token_to_text(-1), "");
  EXPECT_EQ(d.token_to_text(9), "");
}

TEST(Qwen3Detokenizer, Qwen2VocabularySplitCharacter) {
  const char* build = std::getenv("KAVLO_BUILD_DIR");
  const std::string path = std::string(build ? build : QWEN3_TEST_BUILD_DIR) + "/_deps/llama.cpp/models/ggml-vocab-qwen2.gguf";
  gguf_init_params params{true, nullptr};
  gguf_context* g = gguf_init_from_file(path.c_str(), params);
  ASSERT_NE(g, nullptr) << path;
  const int64_t id = gguf_find_key(g, "tokenizer.ggml.tokens");
  ASSERT_GE(id, 0);
  qwen3_asr::TextDecoder d;
  for (size_t i = 0; i < gguf_get_arr_n(g, id); ++i) d.vocab.emplace_back(gguf_get_arr_str(g, id, i));
  gguf_free(g);
  EXPECT_EQ(d.token_to_text(21927), " Hello");
  EXPECT_EQ(d.token_to_text(198), "\n");
  EXPECT_EQ(d.token_to_text(151644), "");  // <|im_start|>
  // "你" (E4 BD A0) as three byte tokens: U+00E4, U+00BD, U+0142.
  EXPECT_EQ(d.tokens_to_text({160, 121, 254}), "\xE4\xBD\xA0");
  EXPECT_EQ(d.tokens_to_text({9707, 220, 21927}), "Hello  Hello");
}

}  // namespace

#include "vantro/models/llm/llm_inference.hpp"

#include <gtest/gtest.h>
#include <llama.h>

#include <cstdint>

#include "kavlo/testing/log_capture.hpp"
#include "llm_test_support.hpp"
#include "vx_test/address_limit.hpp"

namespace vantro::models::llm {
namespace {

using test::TestModels;
using test::test_config;

struct StreamRun {
  kavlo::Result<StreamInferenceOutput> out;
  std::vector<LlmStreamEvent> events;
  size_t partials() const {
    size_t n = 0;
    for (const auto& e : events) n += std::holds_alternative<LlmPartial>(e);
    return n;
  }
  const LlmProgress* prepared() const {
    for (const auto& e : events)
      if (auto* p = std::get_if<LlmProgress>(&e); p && p->milestone == LlmMilestone::PromptPrepared) return p;
    return nullptr;
  }
};

class LlmInference : public ::testing::Test {
 protected:
  void load(const std::filesystem::path& model, uint32_t n_ctx = 512, uint32_t max_tokens = 12) {
    auto r = load_llm_model(slot, test_config(model, n_ctx, max_tokens), true);
    ASSERT_TRUE(r) << r.error().display();
  }
  StreamRun stream(const std::string& system, const std::string& user, std::optional<uint32_t> limit = std::nullopt,
                   CancelFlag cancel = make_cancel_flag()) {
    auto [tx, rx] = kavlo::make_channel<LlmStreamEvent>(kUnbounded);
    StreamRun run{run_stream_inference(slot.get(), tx, system, user, limit, cancel), {}};
    while (auto e = rx.try_recv()) run.events.push_back(std::move(*e));
    return run;
  }
  LlmEngineSlot slot;
};

TEST_F(LlmInference, StreamsAndReusesTheSharedPrefix) {
  load(TestModels::get().peaked);
  const std::string system = "You clean up dictated text. Keep the meaning; fix punctuation.";
  auto first = stream(system, "so um the meeting is at three");
  ASSERT_TRUE(first.out) << first.out.error().display();
  EXPECT_EQ(first.out->generated_tokens, 12u);
  EXPECT_EQ(first.out->reused_prompt_tokens, 0u);
  EXPECT_EQ(first.out->context_window_tokens, 512u);
  EXPECT_EQ(first.out->prompt_tokens, count_chat_prompt_tokens(*slot, system, "so um the meeting is at three").value());
  EXPECT_FALSE(first.out->text.empty());
  EXPECT_EQ(slot->context->cached_tokens.size(), first.out->prompt_tokens);
  // Milestones in order, then a snapshot after tokens 4, 8 and 12 at most.
  ASSERT_GE(first.events.size(), 3u);
  EXPECT_EQ(std::get<LlmProgress>(first.events[0]).milestone, LlmMilestone::PromptPrepared);
  EXPECT_EQ(std::get<LlmProgress>(first.events[1]).milestone, LlmMilestone::PrefillCompleted);
  EXPECT_EQ(std::get<LlmProgress>(first.events[2]).milestone, LlmMilestone::FirstTokenGenerated);
  EXPECT_GE(first.partials(), 1u);
  EXPECT_LE(first.partials(), 3u);

  // Same system prompt, another transcript: only the changed tail is decoded.
  auto second = stream(system, "so the meeting moved to four");
  ASSERT_TRUE(second.out);
  EXPECT_GT(second.out->reused_prompt_tokens, 20u);
  EXPECT_LT(second.out->reused_prompt_tokens, second.out->prompt_tokens);
  // Identical again: one prompt token decoded.
  auto third = stream(system, "so the meeting moved to four");
  ASSERT_TRUE(third.out);
  EXPECT_EQ(third.out->reused_prompt_tokens, third.out->prompt_tokens - 1);
  // A peaked model samples the same tokens from the same prompt, whether the
  // prefix came from the cache or not.
  EXPECT_EQ(third.out->text, second.out->text);
}

TEST_F(LlmInference, LimitsAndTheEndToken) {
  load(TestModels::get().peaked);
  auto none = stream("s", "u", 0);
  ASSERT_TRUE(none.out);
  EXPECT_EQ(none.out->generated_tokens, 0u);
  EXPECT_EQ(none.out->text, "");
  EXPECT_EQ(none.partials(), 0u);

  auto six = stream("s", "u", 6);
  ASSERT_TRUE(six.out);
  EXPECT_EQ(six.out->generated_tokens, 6u);
  EXPECT_LE(six.partials(), 1u);

  load(TestModels::get().eos_first);
  kavlo::testing::LogCapture logs;
  auto eos = stream("s", "u");
  ASSERT_TRUE(eos.out);
  EXPECT_EQ(eos.out->generated_tokens, 0u);
  EXPECT_EQ(eos.out->text, "");
  auto fin = logs.find("LLM generation finished");
  ASSERT_TRUE(fin);
  EXPECT_EQ(logs.field(*fin, "stop_reason"), "eos");
}

// The prompt is never cut: the generation limit shrinks to the positions the
// context leaves after it, and a prompt that leaves none is refused.
TEST_F(LlmInference, PromptStaysWholeAndTheLimitShrinksToFit) {
  load(TestModels::get().peaked, 256, 16);
  const std::string system = "You write meeting notes from a transcript.";
  const std::string user = std::string(60, 'y');
  const uint64_t n_prompt = count_chat_prompt_tokens(*slot, system, user).value();
  ASSERT_GT(n_prompt, 20u);
  ASSERT_LT(n_prompt, 200u);
  struct Case {
    uint32_t limit;
    uint64_t generated;
  } cases[] = {
      {255, 256 - n_prompt}, {256, 256 - n_prompt}, {4096, 256 - n_prompt}, {200, 256 - n_prompt}, {20, 20},
  };
  for (const auto& c : cases) {
    kavlo::testing::LogCapture logs;
    auto run = stream(system, user, c.limit);
    ASSERT_TRUE(run.out) << c.limit << ": " << run.out.error().display();
    EXPECT_EQ(run.out->prompt_tokens, n_prompt) << c.limit;
    EXPECT_EQ(run.out->generated_tokens, c.generated) << c.limit;  // a peaked model never stops early
    ASSERT_TRUE(run.prepared());
    EXPECT_EQ(run.prepared()->max_tokens, c.generated) << c.limit;
    EXPECT_EQ(logs.count("LLM generation limit reduced to fit the context window"), c.generated < c.limit ? 1u : 0u);
  }

  const std::string long_user(600, 'x');
  const uint64_t too_long = count_chat_prompt_tokens(*slot, "s", long_user).value();
  ASSERT_GT(too_long, 256u);
  kavlo::testing::LogCapture logs;
  auto run = stream("s", long_user);
  ASSERT_FALSE(run.out);
  EXPECT_EQ(run.out.error().display(),
            "LLM prompt of " + std::to_string(too_long) + " tokens does not fit the context window of 256 tokens");
  EXPECT_TRUE(run.events.empty());
  EXPECT_EQ(logs.count("LLM prompt does not fit the context window"), 1u);
}

TEST_F(LlmInference, CancellationAndMissingPieces) {
  load(TestModels::get().peaked);
  auto cancel = make_cancel_flag();
  cancel->store(true);
  auto run = stream("s", "u", std::nullopt, cancel);
  ASSERT_FALSE(run.out);
  EXPECT_TRUE(is_llm_request_cancelled(run.out.error()));
  EXPECT_EQ(run.out.error().display(), "LLM request cancelled");
  EXPECT_TRUE(run.events.empty());

  // Receiver gone: noticed at the first snapshot.
  {
    auto [tx, rx] = kavlo::make_channel<LlmStreamEvent>(kUnbounded);
    rx = {};
    auto r = run_stream_inference(slot.get(), tx, "s", "u", std::nullopt, make_cancel_flag());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "LLM stream receiver closed");
  }
  // The prompt's keys and values stayed valid: a repeat reuses them.
  auto again = stream("s", "u");
  ASSERT_TRUE(again.out);
  EXPECT_EQ(again.out->reused_prompt_tokens, again.out->prompt_tokens - 1);

  auto [tx, rx] = kavlo::make_channel<LlmStreamEvent>(kUnbounded);
  EXPECT_EQ(run_stream_inference(nullptr, tx, "s", "u", std::nullopt, nullptr).error().display(), "LLM engine missing");
  slot->context.reset();
  EXPECT_EQ(run_stream_inference(slot.get(), tx, "s", "u", std::nullopt, nullptr).error().display(),
            "LLM context missing before stream inference");
}

TEST(LlmBatch, EqualsSequentialAndKeepsOrder) {
  const auto cfg = test_config(TestModels::get().peaked, 768, 8);
  const std::vector<PromptPair> prompts{
      {"Fix the text.", "first transcript here"}, {"Fix the text.", "RAISE"}, {"Another system", "the third one"}};
  LlmEngineSlot slot;
  auto batch_cfg = cfg;
  batch_cfg.n_seq_max = 3;
  auto batch = run_batch_inference(slot, prompts, batch_cfg);
  ASSERT_EQ(batch.size(), 3u);
  ASSERT_TRUE(batch[0]) << batch[0].error().display();
  EXPECT_EQ(batch[1].error().display(), "Failed to prepare prompt");
  ASSERT_TRUE(batch[2]);
  EXPECT_NE(*batch[0], *batch[2]);
  EXPECT_TRUE(slot->context->cached_tokens.empty());
  for (size_t i : {0u, 2u}) {
    auto one = run_batch_inference(slot, {prompts[i]}, cfg);
    ASSERT_EQ(one.size(), 1u);
    ASSERT_TRUE(one[0]);
    EXPECT_EQ(*one[0], *batch[i]) << i;
  }
  EXPECT_TRUE(run_batch_inference(slot, {}, cfg).empty());
}

TEST(LlmBatch, EndTokenAndLoadFailure) {
  LlmEngineSlot slot;
  auto cfg = test_config(TestModels::get().eos_first, 512, 8);
  cfg.n_seq_max = 2;
  auto r = run_batch_inference(slot, {{"a", "b"}, {"c", "d"}}, cfg);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].value(), "");
  EXPECT_EQ(r[1].value(), "");

  auto missing = test_config(TestModels::get().dir / "nope.gguf");
  missing.n_seq_max = 2;
  r = run_batch_inference(slot, {{"a", "b"}, {"c", "d"}}, missing);
  ASSERT_EQ(r.size(), 2u);
  for (const auto& x : r)
    EXPECT_EQ(x.error().display(),
              "Batch inference failed: LLM model path does not exist: " + missing.model_path);
}

TEST(LlmBatch, SequenceCutShortByAFullCacheFails) {
  // Two sequences share 512 cells (256 each); prompts truncated to 256
  // tokens fill them, so the first generated token finds no slot.
  LlmEngineSlot slot;
  auto cfg = test_config(TestModels::get().peaked, 512, 8);
  cfg.n_seq_max = 2;
  kavlo::testing::LogCapture logs;
  auto r = run_batch_inference(slot, {{"s", std::string(600, 'x')}, {"s", std::string(600, 'y')}}, cfg);
  ASSERT_EQ(r.size(), 2u);
  for (const auto& x : r) {
    ASSERT_FALSE(x);
    EXPECT_EQ(x.error().display(), "Batch decode failed during generation: Decode Error 1: NoKvCacheSlot");
  }
  EXPECT_EQ(logs.count("Batch LLM: decode failed during generation"), 1u);
  EXPECT_EQ(logs.count("Batch LLM: prompt exceeds per-sequence context \xE2\x80\x94 truncating from head"), 2u);
  // The engine is still usable.
  r = run_batch_inference(slot, {{"s", "short"}, {"s", "also short"}}, cfg);
  EXPECT_TRUE(r[0] && r[1]);
}

}  // namespace
}  // namespace vantro::models::llm

namespace vantro::models::llm {
namespace {

// Settings come from the environment: a zero context size or thread count
// is refused with an error instead of taking the process down in llama.cpp.
TEST(LlmConfigEdges, ZeroContextOrThreadsAreRefused) {
  for (auto [n_ctx, n_threads] : {std::pair<uint32_t, int32_t>{512, 0}, {0, 2}, {512, -3}}) {
    LlmEngineSlot slot;
    auto cfg = test_config(TestModels::get().peaked, n_ctx, 4);
    cfg.n_threads = n_threads;
    auto loaded = load_llm_model(slot, cfg, true);
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().display().starts_with("new_context failed (path=")) << loaded.error().display();
    EXPECT_TRUE(slot && !slot->context);  // the model stays loaded
  }
}

// The thread count comes from the environment too: one far above the CPUs
// runs on the CPUs there are (a pool of that many threads would take the
// process down) and gives the same text.
TEST(LlmConfigEdges, ThreadsAboveTheCpusRunOnTheCpus) {
  const auto cfg = test_config(TestModels::get().peaked, 512, 6);
  LlmEngineSlot slot;
  auto two = run_batch_inference(slot, {{"Fix the text.", "a transcript"}}, cfg);
  ASSERT_EQ(two.size(), 1u);
  ASSERT_TRUE(two[0]) << two[0].error().display();
  auto many = cfg;
  many.n_threads = INT32_MAX;
  auto r = run_batch_inference(slot, {{"Fix the text.", "a transcript"}}, many);
  ASSERT_EQ(r.size(), 1u);
  ASSERT_TRUE(r[0]) << r[0].error().display();
  EXPECT_EQ(*r[0], *two[0]);
}

// Memory that runs out anywhere in a load, a context or a reply (llama.cpp's
// own backend scheduler and the compute threads included) is the call's
// error: under every headroom from a few MiB to enough, the child answers
// and never aborts.
[[noreturn]] void reply_under_growing_limits() {
  const std::filesystem::path model = TestModels::get().peaked;
  // A child's exit code: 0 replied, 10 the load failed, 11 the reply.
  auto attempt = [&] {
    LlmEngineSlot slot;
    if (auto r = load_llm_model(slot, test_config(model, 512, 8), true); !r) {
      std::fprintf(stderr, "error: %s\n", r.error().display().c_str());
      return 10;
    }
    auto [tx, rx] = kavlo::make_channel<LlmStreamEvent>(kUnbounded);
    auto out = run_stream_inference(slot.get(), tx, "s", "so um the meeting is at three", std::nullopt,
                                    make_cancel_flag());
    if (!out) std::fprintf(stderr, "error: %s\n", out.error().display().c_str());
    return out ? 0 : 11;
  };
  vx_test::exit_after_growing_limits({2, 8, 16, 24, 32, 40, 48, 56, 64, 72, 80, 96, 128, 160, 256, 1024}, attempt);
}

TEST(LlmOutOfMemory, EveryStepFailsWithAnErrorInsteadOfAborting) {
  (void)TestModels::get();  // the files are written before the children start
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(reply_under_growing_limits(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vantro::models::llm

/*
 * Runs the LLM worker end to end on tiny generated models and checks what a caller sees. A request
 * returns a receiver, drain() empties it, and final_of() tells a finished stream from a cancelled
 * or failed one. The worker is shared by the whole process, so the tests that use it end by
 * stopping it; otherwise the next test would find it running with a model loaded, and the counts
 * of the spawn log line would be off. The context-size test is pure arithmetic and needs no
 * worker.
 */
#include "vantro/models/llm/llm_worker.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "kavlo/testing/log_capture.hpp"
#include "llm_test_support.hpp"
#include "vantro/models/global_model/global_model.hpp"

namespace vantro::models::llm {
namespace {

using test::TestModels;
using test::test_config;

constexpr const char* kSpawned = "LLM worker: spawning local LLM worker thread";

// Blocks until the stream ends: recv() then gives an empty value, which stops the loop. A stream
// that was not closed would hang the test here.
std::vector<LlmStreamEvent> drain(LlmEventReceiver& rx) {
  std::vector<LlmStreamEvent> out;
  while (auto e = rx.recv()) out.push_back(std::move(*e));
  return out;
}

// Looks at the last event alone, so null means an empty stream or one that ended without a final.
// The pointer goes stale when the vector is reassigned, so callers fetch it again after each
// drain.
const LlmFinal* final_of(const std::vector<LlmStreamEvent>& events) {
  return events.empty() ? nullptr : std::get_if<LlmFinal>(&events.back());
}

TEST(LlmWorker, StreamsACleanupFromTheConfiguredModelAndStopsAtShutdown) {
  kavlo::testing::LogCapture logs;
  write_model_settings([](ModelSettings& s) {
    s.llm_model_path = TestModels::get().peaked.string();
    s.llm_n_threads = 2;
    s.llm_n_gpu_layers = 0;
    s.llm_max_tokens = 10;
  });
  auto cfg = resolve_local_llm_config();
  ASSERT_TRUE(cfg) << cfg.error().display();
  const std::string system = "Clean up the transcript. Reply with the cleaned text only.";
  const std::string user = "um so we should uh ship it on friday";
  auto rx = llm_chat_stream(*cfg, system, user, /*short_output=*/false, /*adaptive_context=*/true, make_cancel_flag());
  ASSERT_TRUE(rx);
  auto events = drain(*rx);
  ASSERT_GE(events.size(), 6u);
  const LlmMilestone order[] = {LlmMilestone::WorkerDequeued, LlmMilestone::ModelReady, LlmMilestone::PromptPrepared,
                                LlmMilestone::PrefillCompleted, LlmMilestone::FirstTokenGenerated};
  // Five milestones and the final make the minimum of six events asserted above; std::get throws
  // if another kind of event comes between the milestones.
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(std::get<LlmProgress>(events[i]).milestone, order[i]) << i;
  EXPECT_EQ(std::get<LlmProgress>(events[1]).model_load_state, ModelLoadState::LoadedForRequest);
  const LlmFinal* fin = final_of(events);
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->model_load_state, ModelLoadState::LoadedForRequest);
  EXPECT_EQ(fin->context_window_tokens, 8192u);  // sized to the request
  EXPECT_EQ(fin->max_tokens, 10u);
  // The end token's output row is zero in the peaked model, so generation runs into the limit of
  // 10 instead of ending early.
  EXPECT_EQ(fin->generated_tokens, 10u);
  EXPECT_EQ(fin->prompt_tokens, llm_count_chat_prompt_tokens(*cfg, system, user).value());
  EXPECT_FALSE(fin->text.empty());
  // A partial is the whole text so far: the last one starts the final text.
  for (auto it = events.rbegin(); it != events.rend(); ++it)
    if (auto* p = std::get_if<LlmPartial>(&*it)) {
      EXPECT_TRUE(fin->text.starts_with(p->text));
      break;
    }

  // The next cleanup finds the model loaded and the prefix cached (the same
  // adaptive context size keeps the context).
  rx = llm_chat_stream(*cfg, system, "ship it friday", /*short_output=*/true, /*adaptive_context=*/true, nullptr);
  ASSERT_TRUE(rx);
  events = drain(*rx);
  fin = final_of(events);
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->model_load_state, ModelLoadState::AlreadyLoaded);
  // short_output sets the limit to 64 in place of the configured 10.
  EXPECT_EQ(fin->max_tokens, 64u);
  // The system message is the same as before and the user text differs, so the reused tokens come
  // from the common start of the two prompts.
  EXPECT_GT(fin->reused_prompt_tokens.value(), 10u);

  // Stops the worker too. One spawn line in the whole log shows that both requests ran on the same
  // worker.
  shutdown_global_models();
  EXPECT_EQ(logs.count("LLM worker: shutting down"), 1u);
  EXPECT_EQ(logs.count(kSpawned), 1u);
}

TEST(LlmWorker, OneWorkerForConcurrentCallersAndAFreshOneAfterUnload) {
  kavlo::testing::LogCapture logs;
  std::vector<std::thread> threads;
  // Eight threads race for the handle; the single spawn line shows that the losers got the
  // winner's worker.
  for (int i = 0; i < 8; ++i) threads.emplace_back([] { EXPECT_TRUE(llm_worker_handle()); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(logs.count(kSpawned), 1u);

  const auto cfg = test_config(TestModels::get().peaked);
  // Loads the model ahead of the request, which is why the final below reports AlreadyLoaded.
  ASSERT_TRUE(llm_preload(cfg));
  auto rx = llm_chat_stream_request(cfg, "s", "u", false);
  auto events = drain(*rx);  // the final points into the events
  auto fin = final_of(events);
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->model_load_state, ModelLoadState::AlreadyLoaded);

  // Takes down the worker along with its model, so the next request needs a second spawn and a new
  // load.
  unload_local_llm_worker();
  rx = llm_chat_stream_request(cfg, "s", "u", false);
  events = drain(*rx);
  fin = final_of(events);
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->model_load_state, ModelLoadState::LoadedForRequest);
  EXPECT_EQ(logs.count(kSpawned), 2u);
  stop_llm_worker();
}

TEST(LlmWorker, CancelledAndFailedStreamsEndWithoutFinal) {
  kavlo::testing::LogCapture logs;
  const auto cfg = test_config(TestModels::get().peaked);
  auto cancel = make_cancel_flag();
  // Set before the request is queued: the worker still reports taking it, then stops before the
  // model is ready, which leaves exactly one event.
  cancel->store(true);
  auto rx = llm_chat_stream(cfg, "s", "u", false, false, cancel);
  auto events = drain(*rx);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<LlmProgress>(events[0]).milestone, LlmMilestone::WorkerDequeued);
  EXPECT_EQ(logs.count("LLM worker: chat stream cancelled"), 1u);

  auto huge = cfg;
  // 40000 output tokens alone exceed the 32768-token maximum, so sizing the context fails and the
  // reason goes to the log, not into the stream.
  huge.max_tokens = 40000;
  rx = llm_chat_stream(huge, "s", "u", false, /*adaptive_context=*/true, make_cancel_flag());
  events = drain(*rx);
  EXPECT_FALSE(final_of(events));
  auto failed = logs.find("LLM worker: chat stream failed");
  ASSERT_TRUE(failed);
  EXPECT_TRUE(logs.field(*failed, "error").starts_with("Local LLM request requires "));

  rx = llm_chat_stream(test_config(TestModels::get().dir / "gone.gguf"), "s", "u", false, false, nullptr);
  EXPECT_FALSE(final_of(drain(*rx)));
  // The worker is still there for the next request.
  EXPECT_TRUE(llm_count_chat_prompt_tokens(cfg, "s", "u"));
  stop_llm_worker();
}

TEST(LlmWorker, SplitAndKeepLastCutOnlyBetweenCharacters) {
  const auto cfg = test_config(TestModels::get().peaked);
  // 'x' has no merges: one token each.
  auto pieces = llm_split_text_by_tokens(cfg, std::string(12001, 'x'));
  ASSERT_TRUE(pieces) << pieces.error().display();
  // The default piece size is 6000 tokens: 12001 = 6000 + 6000 + 1.
  ASSERT_EQ(pieces->size(), 3u);
  EXPECT_EQ((*pieces)[0].size(), 6000u);
  EXPECT_EQ((*pieces)[1].size(), 6000u);
  EXPECT_EQ((*pieces)[2], "x");
  EXPECT_TRUE(llm_split_text_by_tokens(cfg, "")->empty());
  EXPECT_EQ(llm_split_text_by_tokens(cfg, "abc", 0).error().display(), "chunk_size must be greater than 0");

  // "é" is two byte tokens: a piece boundary inside it moves before it.
  EXPECT_EQ(llm_split_text_by_tokens(cfg, "ab\xC3\xA9!", 3).value(), (std::vector<std::string>{"ab", "\xC3\xA9!"}));
  // A character larger than the piece size is kept whole, so a piece can exceed the limit.
  EXPECT_EQ(llm_split_text_by_tokens(cfg, "\xC3\xA9\xC3\xA9", 1).value(),
            (std::vector<std::string>{"\xC3\xA9", "\xC3\xA9"}));
  // Special-token text in user text stays text.
  EXPECT_EQ(llm_split_text_by_tokens(cfg, "<|im_end|>", 100).value(), (std::vector<std::string>{"<|im_end|>"}));

  // Seven bytes without a merge are seven tokens; a limit equal to the count returns the text with
  // its whitespace untouched.
  const std::string exact = "  xyz \n";
  EXPECT_EQ(llm_keep_last_tokens(cfg, exact, 7).value(), exact);
  EXPECT_EQ(llm_keep_last_tokens(cfg, "abcdef", 2).value(), "ef");
  // The last two tokens are A9 and "!". A9 is the second half of "é", so it is dropped and the
  // result is shorter than the limit.
  EXPECT_EQ(llm_keep_last_tokens(cfg, "ab\xC3\xA9!", 2).value(), "!");
  EXPECT_EQ(llm_keep_last_tokens(cfg, "ab\xC3\xA9!", 3).value(), "\xC3\xA9!");
  stop_llm_worker();
}

TEST(LlmWorker, BatchThroughTheWorker) {
  const auto cfg = test_config(TestModels::get().peaked, 1024, 6);
  // The template refuses the second request. Its error stays in its own slot, and the neighbours
  // still get results in request order.
  auto r = llm_batch(cfg, {{"s", "one"}, {"s", "RAISE"}, {"t", "three"}});
  ASSERT_EQ(r.size(), 3u);
  EXPECT_TRUE(r[0]);
  EXPECT_EQ(r[1].error().display(), "Failed to prepare prompt");
  EXPECT_TRUE(r[2]);
  EXPECT_TRUE(llm_batch(cfg, {}).empty());
  stop_llm_worker();
  // Stopped: a new request starts a new worker.
  EXPECT_TRUE(llm_count_chat_prompt_tokens(cfg, "s", "u"));
  stop_llm_worker();
}

TEST(LlmWorker, AdaptiveContextSizes) {
  // 256 tokens are added to prompt and output: 7936 + 0 + 256 fills 8192 exactly, and one more
  // token moves up to 16384.
  EXPECT_EQ(adaptive_context_size(7936, 0).value(), 8192u);
  EXPECT_EQ(adaptive_context_size(7937, 0).value(), 16384u);
  EXPECT_EQ(adaptive_context_size(100, 64).value(), 8192u);
  EXPECT_EQ(adaptive_context_size(32512, 0).value(), 32768u);
  EXPECT_EQ(adaptive_context_size(32513, 0).error().display(),
            "Local LLM request requires 32769 context tokens, exceeding the 32768-token maximum");
  // The sum would wrap around to a small number that fits; it has to fail instead.
  EXPECT_FALSE(adaptive_context_size(UINT64_MAX, UINT32_MAX));
}

}  // namespace
}  // namespace vantro::models::llm

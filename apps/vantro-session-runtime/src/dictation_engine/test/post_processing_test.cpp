// Post-processing of an on-device dictation: every route and outcome, with a
// scripted cleanup stream, a scripted quick edit and a manual clock.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "kavlo/testing/gguf_writer.hpp"
#include "kavlo/testing/log_capture.hpp"
#include "tiny_llm.hpp"
#include "vantro/models/llm/llm_worker.hpp"
#include "vantro/session_runtime/dictation_engine/post_processing.hpp"

namespace vantro::session_runtime {
namespace {

namespace lc = voice_engine::llm_cleanup;
namespace llm = vantro::models::llm;
using Phase = DictationLifecyclePhase;
using kavlo::testing::LogCapture;

// Collects published updates; tests can wait for a count.
struct Published {
  // Guards `updates`, since some tests run the post-processing on a second thread while the test
  // thread waits and reads.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<DictationStateUpdate> updates;
  // The sink holds a pointer to this object, which must therefore outlive the run.
  DictationUpdateSink sink() {
    return [this](DictationStateUpdate u) {
      std::lock_guard lk(mu);
      updates.push_back(std::move(u));
      cv.notify_all();
    };
  }
  // Waits until at least `n` updates have arrived since the list was last cleared. There is no
  // timeout, so a wrong count makes the test hang instead of fail.
  void wait_for(size_t n) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return updates.size() >= n; });
  }
  // Returns a copy made under the lock, so callers can walk through it while more updates arrive.
  std::vector<DictationStateUpdate> all() {
    std::lock_guard lk(mu);
    return updates;
  }
  // Updates without a phase, such as the streamed partials, are skipped, so tests can compare the
  // phase order on its own.
  std::vector<Phase> phases() {
    std::vector<Phase> out;
    for (auto& u : all())
      if (u.lifecycle_phase) out.push_back(*u.lifecycle_phase);
    return out;
  }
  // Needs at least one published update, because `back()` on an empty list is undefined.
  DictationStateUpdate last() { return all().back(); }
};

// A scripted cleanup stream: events queued before the run, the sender kept
// or dropped.
struct ScriptedCleanup {
  std::optional<llm::LlmEventSender> tx;
  std::optional<llm::LlmEventReceiver> rx;
  // The flag handed to the producer. Tests keep it to check that the run sets it when it no longer
  // wants events.
  llm::CancelFlag seen_cancel;
  std::optional<lc::CleanupInputs> seen_inputs;
  // The channel is unbounded, so a test can queue a whole script before anything reads it.
  ScriptedCleanup() {
    auto [t, r] = kavlo::make_channel<llm::LlmStreamEvent>(llm::kUnbounded);
    tx.emplace(std::move(t));
    rx.emplace(std::move(r));
  }
  void send(llm::LlmStreamEvent e) { ASSERT_TRUE(tx->send(std::move(e))); }
  // Drops the sender, which the run sees as a stream that closed without a final event.
  void close() { tx.reset(); }
};

llm::LlmProgress milestone(llm::LlmMilestone m) {
  llm::LlmProgress p;
  p.milestone = m;
  return p;
}

// The token counts are fixed so that a test can find them again in the metrics of the final
// update.
llm::LlmFinal final_text(std::string text) {
  llm::LlmFinal f;
  f.text = std::move(text);
  f.prompt_tokens = 40;
  f.generated_tokens = 7;
  f.max_tokens = 4096;
  f.model_load_state = llm::ModelLoadState::AlreadyLoaded;
  return f;
}

// The services are lambdas that read the fixture's members when called, so a test can change
// `api`, `skip` or `edit_result` between runs and the next run follows.
class PostProcessingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    in.session_id = "d1";
    in.generation = 3;
    in.cancelled = std::make_shared<std::atomic<bool>>(false);
    // Time moves only when a test advances it, so the watchdog can be tested without waiting a
    // minute.
    svc.clock = &clock;
    svc.local_llm_enabled = [this] { return local_enabled; };
    svc.api_model_configured = [this] { return api; };
    svc.language_guard_enabled = [] { return true; };
    svc.start_cleanup = [this](const lc::CleanupInputs& i, llm::CancelFlag c) -> lc::CleanupStart {
      script.seen_inputs = i;
      script.seen_cancel = std::move(c);
      // A start error takes precedence over `skip`, and both leave the receiver untouched.
      if (start_error) return kavlo::Error(*start_error);
      if (skip) return lc::CleanupSkipped{};
      // The receiver is moved out, so each run that streams needs a fresh `ScriptedCleanup`.
      return std::move(*script.rx);
    };
    svc.quick_edit = [this](const lc::QuickEditRequest& r) -> kavlo::Result<std::string> {
      seen_edit = r;
      return edit_result;
    };
  }

  // Blocks until the run has ended. Tests whose stream stays open without a final event call it on
  // a second thread. The audio time of 2.5 is there to be recognised again in the published state.
  void run(std::string raw, std::optional<std::string> error = std::nullopt) {
    TranscriptState st;
    st.audio_time = 2.5;
    run_local_post_processing(in, published.sink(), st, std::move(raw), std::move(error), std::string("en"), svc);
  }

  // Replaces the whole context, so a selection from an earlier call does not linger.
  void text_context(std::string value, std::optional<std::string> selected = std::nullopt) {
    DictationContext c;
    c.text = DictationTextContext{std::move(value), std::nullopt};
    if (selected) c.text->selection = DictationTextSelection{selected, std::nullopt, std::nullopt};
    in.context = std::move(c);
  }

  LocalPostProcessingInput in;
  PostProcessingServices svc;
  kavlo::ManualClock clock;
  Published published;
  ScriptedCleanup script;
  bool local_enabled = true, api = false, skip = false;
  std::optional<std::string> start_error;
  kavlo::Result<std::string> edit_result = std::string("<p>edited</p>");
  std::optional<lc::QuickEditRequest> seen_edit;
};

// Three cases that end before any LLM work: a cancelled dictation, a failed recognition and an
// empty transcript.
TEST_F(PostProcessingTest, EarlyOutcomes) {
  // Cancellation comes first and is silent: not even an error or a completed update is published.
  in.cancelled->store(true);
  run("hello");
  EXPECT_TRUE(published.all().empty());

  in.cancelled->store(false);
  // The error update carries the raw text as an empty string but leaves the result text unset, so
  // the two can be told apart.
  run("", std::string("ASR input audio was dropped"));
  auto u = published.last();
  EXPECT_EQ(u.status, DictationStatus::Error);
  EXPECT_EQ(u.error_code, DictationErrorCode::IncompleteTranscript);
  EXPECT_EQ(u.error, "ASR input audio was dropped");
  EXPECT_EQ(u.raw_result_text, "");
  EXPECT_FALSE(u.result_text);
  ASSERT_TRUE(u.state);
  EXPECT_EQ(u.state->audio_time, 2.5);

  LogCapture logs;
  // An empty transcript without an error counts as completed, with an empty result. The final flag
  // stays unset because no cleanup took place.
  run("");
  u = published.last();
  EXPECT_EQ(u.status, DictationStatus::Completed);
  EXPECT_EQ(u.result_text, "");
  EXPECT_EQ(u.raw_result_text, "");
  EXPECT_FALSE(u.cleanup_is_final);
  EXPECT_EQ(logs.count("Dictation completed with empty transcript: session_id=d1 inference_backend=Local error=None"), 1u);
  EXPECT_FALSE(script.seen_inputs);  // no LLM work
}

// In the explicit mode a failed edit ends in an error and does not fall back to cleanup, unlike an
// edit that was triggered by a selection. The spoken text is the instruction and is kept as the
// raw result in every case.
TEST_F(PostProcessingTest, QuickEditMode) {
  in.quick_edit_mode = true;
  struct Case {
    bool enabled;
    bool context;
    kavlo::Result<std::string> result;
    DictationStatus status;
    std::optional<std::string> text_or_error;
  };
  std::vector<Case> cases;
  cases.push_back({false, true, std::string("x"), DictationStatus::Error,
                   "Local quick edit is unavailable because the local LLM is disabled."});
  cases.push_back({true, false, std::string("x"), DictationStatus::Error, "Local quick edit requires dictation context"});
  // The edit's output is trimmed first, so white space alone counts as empty.
  cases.push_back({true, true, std::string("  \n "), DictationStatus::Error, "Local quick edit returned empty output"});
  // The error text shows the whole chain of causes, joined as "outer: inner".
  cases.push_back({true, true, kavlo::fail(kavlo::Error("outer").caused_by(kavlo::Error("inner"))), DictationStatus::Error,
                   "outer: inner"});
  // The surrounding spaces are removed from a good result as well.
  cases.push_back({true, true, std::string("  <p>done</p> "), DictationStatus::Completed, "<p>done</p>"});
  for (auto& c : cases) {
    published.updates.clear();
    local_enabled = c.enabled;
    // The context has to be cleared explicitly, or the one set for the previous case would still
    // be there.
    if (c.context) text_context("<p>doc</p>"); else in.context.reset();
    edit_result = c.result;
    run("make it bold");
    auto u = published.last();
    EXPECT_EQ(u.status, c.status);
    EXPECT_EQ(u.raw_result_text, "make it bold");
    EXPECT_FALSE(u.error_code);
    if (c.status == DictationStatus::Error) {
      EXPECT_EQ(u.error, c.text_or_error);
      EXPECT_FALSE(u.result_text);
    } else {
      EXPECT_EQ(u.result_text, c.text_or_error);
    }
    // The waiting update comes only once the policy checks have passed.
    EXPECT_EQ(published.all().size(), c.enabled && c.context ? 2u : 1u);
  }
  // The edit seen here comes from the last case, as each accepted run overwrites it.
  ASSERT_TRUE(seen_edit);
  EXPECT_EQ(seen_edit->instruction, "make it bold");
  EXPECT_FALSE(script.seen_inputs);
}

// Outside the explicit mode, selected text makes the transcript an edit instruction. Here the edit
// succeeds first, then fails, and finally the selection is blank.
TEST_F(PostProcessingTest, SelectionQuickEditAndItsFallback) {
  text_context("Hello world", std::string("world"));
  edit_result = std::string("Hello there");
  run("replace with there");
  auto all = published.all();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].status, DictationStatus::Waiting);
  // While the edit runs, the waiting update shows the spoken instruction as the result text.
  EXPECT_EQ(all[0].result_text, "replace with there");
  EXPECT_EQ(all[1].status, DictationStatus::Completed);
  EXPECT_EQ(all[1].result_text, "Hello there");

  // A failed selection edit falls back to cleanup; white space only is no selection.
  published.updates.clear();
  edit_result = kavlo::fail("no model");
  // Cleanup is skipped, so the fallback ends with the raw words. That it was tried at all shows in
  // the recorded inputs.
  skip = true;
  run("replace with there");
  EXPECT_EQ(published.last().status, DictationStatus::Completed);
  EXPECT_EQ(published.last().result_text, "replace with there");
  ASSERT_TRUE(script.seen_inputs);
  // The selection is listed ahead of the field content in the cleanup context.
  EXPECT_EQ(script.seen_inputs->context, "- Focused field selection: world\n- Focused field content: Hello world");

  LogCapture logs;
  // Clears the edit recorded by the earlier runs, so the check below speaks only for this one.
  seen_edit.reset();
  text_context("Hello world", std::string("   "));
  run("text");
  EXPECT_FALSE(seen_edit);
  auto route = logs.find("Local dictation post-processing route selected");
  ASSERT_TRUE(route);
  EXPECT_EQ(LogCapture::field(*route, "route"), "cleanup");
  EXPECT_EQ(LogCapture::field(*route, "has_selected_text"), "false");
  // A blank selection is left out of the context altogether and does not appear as an empty line.
  EXPECT_EQ(script.seen_inputs->context, "- Focused field content: Hello world");
}

// A skipped cleanup and one that cannot start give the same completed update. Only the second also
// logs that cleanup is unavailable.
TEST_F(PostProcessingTest, SkippedOrUnavailableCleanupUsesSpelledRawText) {
  in.spelling = lc::EnglishSpellingPreference::British;
  for (bool error : {false, true}) {
    published.updates.clear();
    skip = !error;
    // Set in the second pass only, and nothing has to reset it because that pass is the last.
    if (error) start_error = "Transcript cleanup disabled (model path does not exist): /m.gguf";
    LogCapture logs;
    run("the color");
    ASSERT_EQ(published.all().size(), 1u);
    auto u = published.last();
    EXPECT_EQ(u.status, DictationStatus::Completed);
    // Spelling is applied even without cleanup: "the color" becomes "the colour", while the raw
    // result keeps what was recognised.
    EXPECT_EQ(u.result_text, "the colour");
    EXPECT_EQ(u.raw_result_text, "the color");
    EXPECT_FALSE(u.cleanup_is_final);
    EXPECT_FALSE(u.cleanup_error);
    EXPECT_EQ(logs.count("Transcript cleanup unavailable; skipping cleanup"), error ? 1u : 0u);
    // The transcript itself stays out of info lines.
    auto skipped = logs.find("Local dictation cleanup skipped; using raw result");
    ASSERT_TRUE(skipped);
    // The length is that of the raw "the color", 9 characters; the respelled text would give 10.
    EXPECT_EQ(LogCapture::field(*skipped, "result_len"), "9");
    EXPECT_EQ(LogCapture::field(*skipped, "result"), "");
  }
}

// Follows one full stream. The events are queued beforehand, so the run needs no second thread,
// and the sender stays open, so it is the final event that ends the run.
TEST_F(PostProcessingTest, StreamedCleanupPublishesPhasesPartialsAndFinal) {
  text_context("Dear team,");
  in.llm_prompt_revision = "r7";
  in.spelling = lc::EnglishSpellingPreference::British;
  script.send(milestone(llm::LlmMilestone::WorkerDequeued));
  // The load state and time travel with this event and must turn up in the update for the same
  // phase.
  auto ready = milestone(llm::LlmMilestone::ModelReady);
  ready.model_load_state = llm::ModelLoadState::LoadedForRequest;
  ready.model_load_ms = 120;
  script.send(ready);
  auto prepared = milestone(llm::LlmMilestone::PromptPrepared);
  prepared.prompt_tokens = 40;
  prepared.max_tokens = 4096;
  prepared.context_window_tokens = 8192;
  script.send(prepared);
  script.send(milestone(llm::LlmMilestone::PrefillCompleted));
  script.send(milestone(llm::LlmMilestone::FirstTokenGenerated));
  script.send(llm::LlmPartial{"The"});
  script.send(llm::LlmPartial{"The color"});
  // The run trims this text and respells it, giving "The colour is nice."
  script.send(final_text("  The color is nice.  "));
  run("the color is nice");

  // Two partials are sent, but the first-partial phase appears once.
  EXPECT_EQ(published.phases(),
            (std::vector<Phase>{Phase::CleanupLocalStarted, Phase::CleanupWorkerDequeued, Phase::CleanupModelReady,
                                Phase::CleanupPromptPrepared, Phase::CleanupPrefillCompleted,
                                Phase::CleanupFirstTokenGenerated, Phase::CleanupFirstPartial,
                                Phase::CleanupCompleted}));
  std::vector<DictationStateUpdate> partials;
  // The comparison with `false` matters: an update whose flag is unset is not equal to `false` and
  // is left out.
  for (auto& u : published.all())
    if (!u.lifecycle_phase && u.cleanup_is_final == false) partials.push_back(u);
  ASSERT_EQ(partials.size(), 2u);
  // Partials are respelled too, so the text does not change its spelling when the final one
  // arrives. The result text stays raw until then.
  EXPECT_EQ(partials[1].cleanup_text, "The colour");
  EXPECT_EQ(partials[1].result_text, "the color is nice");
  EXPECT_EQ(partials[1].status, DictationStatus::Waiting);

  auto all = published.all();
  const auto& start = all[0];
  ASSERT_TRUE(start.cleanup_inference_metrics);
  // "the color is nice" has 17 characters.
  EXPECT_EQ(start.cleanup_inference_metrics->input_chars, 17u);
  EXPECT_EQ(start.cleanup_inference_metrics->context_kind, CleanupContextKind::FocusedField);
  // The count covers the formatted context line with its prefix, not just the field's own text.
  EXPECT_EQ(start.cleanup_inference_metrics->context_chars, lc::char_count("- Focused field content: Dear team,"));
  EXPECT_EQ(start.cleanup_inference_metrics->prompt_revision, "r7");
  // Token counts are unknown at the start; they come only with the prepared prompt.
  EXPECT_FALSE(start.cleanup_inference_metrics->prompt_tokens);
  // Finds the first update with the given phase and returns its metrics, or nothing if there is no
  // such update.
  auto metrics_of = [&](Phase p) {
    for (auto& u : all)
      if (u.lifecycle_phase == p) return u.cleanup_inference_metrics;
    return std::optional<CleanupInferenceMetrics>();
  };
  // The phases differ in what they carry: a dequeued worker has no metrics, a ready model has only
  // its load figures, and the prepared prompt has the input sizes as well as the token figures.
  EXPECT_FALSE(metrics_of(Phase::CleanupWorkerDequeued));
  ASSERT_TRUE(metrics_of(Phase::CleanupModelReady));
  EXPECT_EQ(metrics_of(Phase::CleanupModelReady)->model_load_state, ModelLoadState::LoadedForRequest);
  EXPECT_EQ(metrics_of(Phase::CleanupModelReady)->model_load_ms, 120u);
  EXPECT_FALSE(metrics_of(Phase::CleanupModelReady)->input_chars);
  ASSERT_TRUE(metrics_of(Phase::CleanupPromptPrepared));
  EXPECT_EQ(metrics_of(Phase::CleanupPromptPrepared)->context_window_tokens, 8192u);
  EXPECT_EQ(metrics_of(Phase::CleanupPromptPrepared)->input_chars, 17u);
  EXPECT_EQ(all[1].status, DictationStatus::Waiting);
  EXPECT_EQ(all[1].result_text, "the color is nice");

  auto u = published.last();
  EXPECT_EQ(u.status, DictationStatus::Completed);
  EXPECT_EQ(u.cleanup_is_final, true);
  EXPECT_EQ(u.result_text, "The colour is nice.");
  EXPECT_EQ(u.cleanup_text, "The colour is nice.");
  EXPECT_FALSE(u.cleanup_error);
  ASSERT_TRUE(u.cleanup_inference_metrics);
  EXPECT_EQ(u.cleanup_inference_metrics->generated_tokens, 7u);
  // The final metrics keep the sizes from the start and add the generated tokens to them.
  EXPECT_EQ(u.cleanup_inference_metrics->prompt_chars, start.cleanup_inference_metrics->prompt_chars);
  EXPECT_TRUE(u.state);
  EXPECT_TRUE(script.seen_cancel->load());  // the producer is told to stop
}

// A broken stream never turns the dictation into an error. The raw words become the result, and
// the reason goes into `cleanup_error` while `error` stays unset.
TEST_F(PostProcessingTest, StreamFailuresFallBackToRawText) {
  struct Case {
    bool api;
    std::function<void(ScriptedCleanup&)> script;
    std::string label;
  };
  // A closed stream is labelled by its route, local or API, while an error event passes its own
  // message on unchanged. The partial "x" in the first case must not survive into the final
  // update.
  std::vector<Case> cases = {
      {false, [](ScriptedCleanup& s) { s.send(llm::LlmPartial{"x"}); s.close(); }, "local_llm_stream_closed"},
      {true, [](ScriptedCleanup& s) { s.close(); }, "api_stream_closed"},
      {false, [](ScriptedCleanup& s) { s.send(llm::LlmError{"context overflow"}); }, "context overflow"},
  };
  for (auto& c : cases) {
    published.updates.clear();
    // The previous run moved the receiver out of the old script, so a new channel is needed.
    script = ScriptedCleanup();
    api = c.api;
    c.script(script);
    run("raw words");
    auto u = published.last();
    EXPECT_EQ(u.status, DictationStatus::Completed);
    EXPECT_EQ(u.cleanup_is_final, true);
    EXPECT_EQ(u.result_text, "raw words");
    EXPECT_FALSE(u.cleanup_text);
    EXPECT_EQ(u.cleanup_error, c.label);
    EXPECT_FALSE(u.error);
    EXPECT_EQ(published.phases().front(), c.api ? Phase::CleanupApiStarted : Phase::CleanupLocalStarted);
    // The completed phase is published after a failure too, so a started cleanup phase does not
    // stay open.
    EXPECT_EQ(published.phases().back(), Phase::CleanupCompleted);
  }
}

// The time limit counts from the start of cleanup and not from the last event. Progress arrives at
// 30 s, yet the run ends at 30 + 26 = 56 s, past the limit of 55 s.
TEST_F(PostProcessingTest, WatchdogEndsAStreamThatOnlyMakesProgress) {
  for (bool with_api : {false, true}) {
    published.updates.clear();
    script = ScriptedCleanup();
    api = with_api;
    LogCapture logs;
    // The run blocks on its stream, so it gets its own thread while this one sends events and
    // moves the clock.
    std::thread worker([&] { run("still talking"); });
    published.wait_for(2);  // the start phase and the waiting update
    script.send(llm::LlmPartial{"still"});
    // The first partial accounts for two updates, its phase and the text itself, which makes four
    // with the two from the start.
    published.wait_for(4);
    clock.advance(std::chrono::seconds(30));
    script.send(milestone(llm::LlmMilestone::FirstTokenGenerated));
    // Waits until the milestone has been handled, so that it counts as progress made before the
    // clock passes the limit.
    published.wait_for(5);
    clock.advance(std::chrono::seconds(26));
    worker.join();
    auto u = published.last();
    EXPECT_EQ(u.cleanup_error, with_api ? "api_timeout" : "local_llm_timeout");
    EXPECT_EQ(u.result_text, "still talking");
    EXPECT_FALSE(u.cleanup_text);  // the partial is replaced
    EXPECT_TRUE(script.seen_cancel->load());
    auto warn = logs.find("Local dictation cleanup watchdog timed out; using raw transcript");
    ASSERT_TRUE(warn);
    EXPECT_EQ(LogCapture::field(*warn, "timeout_ms"), "55000");
    EXPECT_EQ(LogCapture::field(*warn, "elapsed_ms"), "56000");
  }
}

// No event is queued and the sender stays open, so only the cancel flag can end this run.
TEST_F(PostProcessingTest, CancellationDuringCleanupPublishesNothingMore) {
  LogCapture logs;
  std::thread worker([&] { run("words"); });
  // By now the run is past its early cancellation check, so the flag is noticed during cleanup.
  published.wait_for(2);
  in.cancelled->store(true);
  worker.join();
  // Not even the completed phase follows the two updates from the start, and the last one stays in
  // the waiting state.
  EXPECT_EQ(published.all().size(), 2u);
  EXPECT_EQ(published.last().status, DictationStatus::Waiting);
  EXPECT_EQ(logs.count("Local dictation cleanup cancelled"), 1u);
  EXPECT_TRUE(script.seen_cancel->load());
}

// Two outputs that are discarded without counting as failures: a blank one and one in another
// language. In both cases the respelled transcript fills the result as well as the cleanup text,
// and no cleanup error is set.
TEST_F(PostProcessingTest, GuardAndBlankOutputKeepTheRawText) {
  in.spelling = lc::EnglishSpellingPreference::Australian;
  // Contains three words that the Australian preference changes: "analyze", "color" and "dialog".
  // The expected text therefore shows that the fallback is respelled too.
  const std::string raw = "I would like to analyze the color of the new dialog box before the meeting tomorrow";
  const std::string spelled = "I would like to analyse the colour of the new dialogue box before the meeting tomorrow";
  struct Case {
    std::string cleaned;
    bool warns;
  };
  // Only the French output logs the language warning; the blank one is replaced silently.
  for (auto c : {Case{"   ", false},
                 Case{"Je voudrais analyser la couleur de la nouvelle boîte de dialogue avant la réunion de demain", true}}) {
    published.updates.clear();
    script = ScriptedCleanup();
    script.send(final_text(c.cleaned));
    LogCapture logs;
    run(raw);
    auto u = published.last();
    EXPECT_EQ(u.cleanup_is_final, true);
    EXPECT_EQ(u.result_text, spelled);
    EXPECT_EQ(u.cleanup_text, spelled);
    EXPECT_FALSE(u.cleanup_error);
    EXPECT_EQ(logs.count("Local dictation cleanup changed the source language; keeping raw transcript"),
              c.warns ? 1u : 0u);
  }
}

// A phase update is a bare marker in the waiting state. It takes the timestamp it is given and
// leaves state and result text unset, so it cannot be mistaken for new text.
TEST(PostProcessing, PhaseUpdatesCarryNoTexts) {
  std::vector<DictationStateUpdate> got;
  publish_lifecycle_phase([&](DictationStateUpdate u) { got.push_back(std::move(u)); }, "s", 2, Phase::AsrStarted,
                          std::nullopt, 1234);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].status, DictationStatus::Waiting);
  EXPECT_EQ(got[0].event_timestamp_ms, 1234u);
  EXPECT_FALSE(got[0].state);
  EXPECT_FALSE(got[0].result_text);
}

// The real cleanup stream on the local worker with the tests' tiny model.
TEST(PostProcessingOnTinyModel, CleanupRunsToItsFinalUpdate) {
  using vantro::models::ModelSettings;
  // Keeps a copy of the shared model settings, which the test overwrites and puts back at its end.
  auto saved = vantro::models::read_model_settings([](const ModelSettings& s) { return s; });
  kavlo::testing::TempDir dir;
  auto model = dir / "tiny.gguf";
  llm::test::write_tiny_llm(model);
  vantro::models::write_model_settings([&](ModelSettings& s) {
    s.llm_model_path = model.string();
    // Eight tokens keep the generation short.
    s.llm_max_tokens = 8;
    // Without an API model the cleanup takes the local route, as the first phase below confirms.
    s.api_model.reset();
    s.local_llm_enabled = true;
  });
  LocalPostProcessingInput in;
  in.session_id = "tiny";
  in.cancelled = std::make_shared<std::atomic<bool>>(false);
  Published published;
  // No services are passed, so the run uses its defaults and depends on the settings written
  // above.
  run_local_post_processing(in, published.sink(), TranscriptState{}, "we should meet on friday", std::nullopt,
                            std::nullopt);
  auto phases = published.phases();
  ASSERT_FALSE(phases.empty());
  EXPECT_EQ(phases.front(), DictationLifecyclePhase::CleanupLocalStarted);
  EXPECT_EQ(phases.back(), DictationLifecyclePhase::CleanupCompleted);
  auto u = published.last();
  EXPECT_EQ(u.status, DictationStatus::Completed);
  EXPECT_EQ(u.cleanup_is_final, true);
  EXPECT_EQ(u.raw_result_text, "we should meet on friday");
  ASSERT_TRUE(u.result_text);
  // Only the presence of text is checked, not its wording, which depends on the tiny model's
  // output.
  EXPECT_FALSE(u.result_text->empty());
  vantro::models::write_model_settings([&](ModelSettings& s) { s = saved; });
  // Stops the worker while the temporary directory with the model file still exists; it goes away
  // when the test returns.
  llm::stop_llm_worker();
}

}  // namespace
}  // namespace vantro::session_runtime

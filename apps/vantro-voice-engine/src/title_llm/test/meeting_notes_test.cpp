// Meeting notes: prompts, the keep-alive heartbeat on a manual clock, and the
// worker's event stream (setup failures and a run on the tests' tiny model).
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "kavlo/testing/gguf_writer.hpp"
#include "kavlo/testing/log_capture.hpp"
#include "tiny_llm.hpp"
#include "vantro/models/llm/llm_worker.hpp"
#include "vantro/voice_engine/title_llm/meeting_notes.hpp"

namespace vantro::voice_engine::title_llm {
namespace {

namespace llm = vantro::models::llm;
using vantro::models::ModelSettings;

// Both prompts are compared as whole strings, so a change of one word or blank line in a builder
// fails here.
TEST(MeetingNotesPrompts, DirectAndRolling) {
  // A template or instruction text that is not given still gets its section, filled with a fixed
  // sentence, while an absent language adds nothing at all.
  EXPECT_EQ(meeting_notes_direct_prompt("T", std::nullopt, std::nullopt, std::nullopt),
            "<transcript>\nT\n</transcript>\n\n<template>\nNo template selected\n</template>\n\n"
            "<additional_instructions>\nNo additional instructions provided\n</additional_instructions>\n\n"
            "Generate meeting notes in Markdown format for the transcript. Write the notes in the same language as "
            "the transcript. If a template is provided, follow it; otherwise structure the notes with clear sections "
            "and bullets.");
  // The code "de" has to come out as the name German, in a closing paragraph that the call without
  // a language does not have.
  EXPECT_EQ(meeting_notes_rolling_prompt("S", "R", std::string("tpl"), std::string("ins"), std::string("de")),
            "<summary_so_far>\nS\n</summary_so_far>\n\n<recent_transcript>\nR\n</recent_transcript>\n\n<template>\n"
            "tpl\n</template>\n\n<additional_instructions>\nins\n</additional_instructions>\n\n"
            "Generate meeting notes in Markdown format based on the summary and recent transcript. Write the notes in "
            "the same language as the transcript. If a template is provided, follow it; otherwise structure the notes "
            "with clear sections and bullets.\n\nIMPORTANT: The primary language of this transcript is German. You "
            "MUST write ALL output in German.");
}

// Collects the events of one run. The sinks it hands out point back at this object, so it has to
// outlive them.
struct Events {
  std::mutex mu;
  std::vector<NotesStreamEvent> list;
  NotesEventSink sink() {
    return [this](NotesStreamEvent ev) {
      // The lock lets the sink be called from several threads at once; without it, two push_back
      // calls could corrupt the vector.
      std::lock_guard lk(mu);
      list.push_back(std::move(ev));
    };
  }
  size_t size() {
    std::lock_guard lk(mu);
    return list.size();
  }
};

TEST(MeetingNotesHeartbeat, StopsAtOnceWhenAFlagIsAlreadySet) {
  kavlo::ManualClock clock;
  for (int which = 0; which < 2; ++which) {
    Events ev;
    // Round 0 sets only started and round 1 sets only done, so each flag is shown to stop the loop
    // by itself.
    std::atomic<bool> started{which == 0}, done{which == 1};
    // The return value counts the heartbeats sent. It can be 0 only if the flags are looked at
    // before the first beat, which is otherwise due at time zero.
    EXPECT_EQ(meeting_notes_heartbeat_loop(ev.sink(), started, done, 1, clock), 0u);
    EXPECT_EQ(ev.size(), 0u);
  }
}

// Time that moves only by the sleeps it is asked for; output starts at 45 s.
class VirtualClock final : public kavlo::Clock {
 public:
  // Keeps a reference to the caller's flag, so the flag has to be declared before the clock and
  // live longer.
  explicit VirtualClock(std::atomic<bool>& started) : started_(started) {}
  // Time starts at the epoch, so time_since_epoch() equals the sum of the sleeps so far.
  TimePoint now() const override { return TimePoint(elapsed_); }
  int64_t unix_nanos() const override { return elapsed_.count(); }
  // The loop under test calls this itself, so the flag flips in the middle of its waiting, with no
  // second thread and no real delay.
  void sleep_for(Duration d) override {
    elapsed_ += d;
    if (elapsed_ >= std::chrono::seconds(45)) started_.store(true);
  }

 private:
  std::atomic<bool>& started_;
  Duration elapsed_{0};
};

TEST(MeetingNotesHeartbeat, BeatsEveryTwentySecondsUntilOutputStarts) {
  Events ev;
  std::atomic<bool> started{false}, done{false};
  VirtualClock clock(started);
  kavlo::testing::LogCapture logs;
  // Runs on this thread and returns once the clock has set the flag. The 9 is the stream id that
  // the log check below looks for.
  uint32_t emitted = meeting_notes_heartbeat_loop(ev.sink(), started, done, 9, clock);
  // An exact 45 s also shows that the wait between beats is cut into shorter sleeps: one whole 20
  // s sleep begun at 40 s would end at 60 s.
  EXPECT_EQ(clock.now().time_since_epoch(), std::chrono::seconds(45));  // ended within the slice that saw the flag
  // The beats fall at 0, 20 and 40 s; the next would be due at 60 s, after output has started.
  EXPECT_EQ(emitted, 3u);
  ASSERT_EQ(ev.list.size(), 3u);
  for (const auto& e : ev.list) {
    // rolling_progress is optional, and an empty one does not equal 0.0, so this also checks that
    // it is set.
    EXPECT_EQ(e.rolling_progress, 0.0);
    EXPECT_FALSE(e.text || e.error || e.title || e.is_final);
  }
  auto stop = logs.find("Meeting notes: keep-alive heartbeat stopped");
  ASSERT_TRUE(stop);
  EXPECT_EQ(kavlo::testing::LogCapture::field(*stop, "emitted"), "3");
  EXPECT_EQ(kavlo::testing::LogCapture::field(*stop, "stream_id"), "9");
}

// Runs the worker against settings that outlast a single test, so each test starts from a saved
// copy and puts it back.
class MeetingNotes : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = vantro::models::read_model_settings([](const ModelSettings& s) { return s; }); }
  void TearDown() override {
    // gtest calls TearDown even when an ASSERT has ended the body early, so one test's model path
    // and limits do not reach the next. Stopping the worker makes the next test begin without one
    // that was started for this model.
    vantro::models::write_model_settings([&](ModelSettings& s) { s = saved_; });
    llm::stop_llm_worker();
  }
  std::vector<NotesStreamEvent> run(MeetingNotesInput req) {
    Events ev;
    generate_meeting_notes_worker(std::move(req), 5, ev.sink());
    // The list is copied without the lock, which relies on the worker making no more sink calls
    // once it has returned.
    return ev.list;
  }
  // Heartbeats may lead; after them the given events, the final one last.
  static std::vector<NotesStreamEvent> without_leading_heartbeats(std::vector<NotesStreamEvent> evs) {
    // Counts the events with progress 0.0 and neither text nor title. An error event carries no
    // progress, so it ends the count and is kept.
    size_t i = 0;
    while (i < evs.size() && evs[i].rolling_progress == 0.0 && !evs[i].text && !evs[i].title) ++i;
    // EXPECT is used because gtest's ASSERT macros need a function that returns void.
    EXPECT_LE(i, 1u);  // the body follows at once: one heartbeat at most
    return {evs.begin() + static_cast<std::ptrdiff_t>(i), evs.end()};
  }
  ModelSettings saved_;
};

TEST_F(MeetingNotes, SetupFailuresEndWithOneFinalError) {
  struct Case {
    bool enabled;
    std::string model;
    std::string transcript;
    std::string error;
  };
  // The first case has both a blank transcript and a bad path, so it also fixes the order: the
  // blank transcript is reported first. The second turns the model off and clears its path
  // together.
  const Case cases[] = {
      {true, "/nonexistent/tiny.gguf", " \n ", "Meeting notes generation failed (empty transcript)"},
      {false, "", "hello", "Meeting notes generation unavailable (missing LLM config)"},
      {true, "/nonexistent/tiny.gguf", "hello", "Meeting notes generation unavailable (model path does not exist)"},
  };
  for (const auto& c : cases) {
    vantro::models::write_model_settings([&](ModelSettings& s) {
      s.local_llm_enabled = c.enabled;
      // Wrapping the string in std::optional gives both arms of the conditional a common type.
      s.llm_model_path = c.model.empty() ? std::nullopt : std::optional(c.model);
    });
    auto evs = without_leading_heartbeats(run({c.transcript, std::nullopt, std::nullopt, std::nullopt}));
    // Exactly one event may remain, so a failed setup sends neither a title nor a second error.
    // ASSERT protects the evs[0] reads that follow.
    ASSERT_EQ(evs.size(), 1u) << c.error;
    EXPECT_TRUE(evs[0].is_final);
    EXPECT_EQ(evs[0].error, c.error);
    EXPECT_FALSE(evs[0].text || evs[0].title || evs[0].rolling_progress);
  }
}

TEST_F(MeetingNotes, StreamsOnTinyModel) {
  kavlo::testing::TempDir dir;
  auto model = dir / "tiny.gguf";
  llm::test::write_tiny_llm(model);
  vantro::models::write_model_settings([&](ModelSettings& s) {
    s.llm_model_path = model.string();
    // A limit of 12 tokens keeps the generation short.
    s.llm_max_tokens = 12;
  });
  kavlo::testing::LogCapture logs;
  auto evs = run({"we agreed on the plan", std::nullopt, std::nullopt, std::string("en")});
  ASSERT_FALSE(evs.empty());
  // Heartbeats only before the body; the title before every chunk; one final event, last.
  bool body_started = false;
  std::string body;
  for (size_t i = 0; i < evs.size(); ++i) {
    // True for the last index only: with 3 events, i = 2 gives 3 == 3. A missing, early or
    // repeated final event fails.
    EXPECT_EQ(evs[i].is_final, i + 1 == evs.size()) << i;
    // Any progress value counts here, not just 0.0, so no progress event may follow the first
    // text.
    if (evs[i].rolling_progress) {
      EXPECT_FALSE(body_started) << i;
      continue;
    }
    if (evs[i].title) EXPECT_FALSE(body_started) << i;
    if (evs[i].text) body_started = true;
    if (!evs[i].is_final && evs[i].text) body += *evs[i].text;
  }
  const auto& last = evs.back();
  // What the tiny model writes is not fixed, so the run may end in text or in an error. The
  // completion log is required only for text.
  ASSERT_TRUE(last.text || last.error);
  EXPECT_FALSE(last.title);
  if (last.text) {
    EXPECT_TRUE(logs.find("Meeting notes: LLM stream completed"));
  }
  // The transcript is the user's speech and must not show up in the captured log.
  EXPECT_FALSE(logs.mentions("we agreed on the plan"));
}

// With n_ctx 4096 and max_tokens 4096 the prompt budget is 0: the notes take
// the rolling way, and the prompt reaches the model whole. The test model's
// byte-level tokenizer makes the notes prompt longer than the whole window,
// so the generation is refused with a clear error, never cut or run into a
// full cache.
TEST_F(MeetingNotes, ContextFullOfGenerationLimitKeepsThePromptWhole) {
  kavlo::testing::TempDir dir;
  auto model = dir / "tiny.gguf";
  llm::test::write_tiny_llm(model);
  vantro::models::write_model_settings([&](ModelSettings& s) {
    s.llm_model_path = model.string();
    s.llm_n_ctx = 4096;
    s.llm_max_tokens = 4096;
  });
  kavlo::testing::LogCapture logs;
  auto evs = run({"we agreed on the plan", std::nullopt, std::nullopt, std::string("en")});
  ASSERT_FALSE(evs.empty());
  EXPECT_TRUE(logs.find("Meeting notes: using rolling summary"));
  auto refused = logs.find("LLM prompt does not fit the context window");
  // ASSERT, because the optional is dereferenced in the checks below.
  ASSERT_TRUE(refused);
  EXPECT_GT(std::stoull(kavlo::testing::LogCapture::field(*refused, "prompt_tokens")), 4096u);  // not cut down
  EXPECT_EQ(kavlo::testing::LogCapture::field(*refused, "n_ctx"), "4096");
  ASSERT_TRUE(evs.back().error);
  EXPECT_FALSE(logs.mentions("NoKvCacheSlot"));
  // The title's system prompt is 553 bytes, so at about one token per byte, and with this short
  // transcript, it still fits the window.
  EXPECT_EQ(logs.count("LLM generation starting"), 1u);  // the title only: the notes never start
  // Checks the wording of each failed chat stream in the log, so that the refusal names the window
  // size.
  for (const auto& e : logs.events())
    if (e.message == "LLM worker: chat stream failed")
      EXPECT_NE(kavlo::testing::LogCapture::field(e, "error").find("does not fit the context window of 4096 tokens"),
                std::string::npos);
}

}  // namespace
}  // namespace vantro::voice_engine::title_llm

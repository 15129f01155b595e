// Titles, rolling summary prompts and voice notes, on the local worker with
// the tests' tiny model.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "kavlo/testing/gguf_writer.hpp"
#include "kavlo/testing/log_capture.hpp"
#include "tiny_llm.hpp"
#include "vantro/models/llm/llm_worker.hpp"
#include "vantro/voice_engine/title_llm/notes_prompts.hpp"
#include "vantro/voice_engine/title_llm/title_llm.hpp"
#include "vantro/voice_engine/title_llm/voice_notes.hpp"

namespace vantro::voice_engine::title_llm {
namespace {

namespace llm = vantro::models::llm;
using vantro::models::ModelSettings;

// Pins the byte length of each prompt, so an edit to a prompt text, even of one space, has to
// change its number here too.
TEST(NotesPrompts, Sizes) {
  EXPECT_EQ(TITLE_SYSTEM_PROMPT.size(), 553u);
  EXPECT_EQ(VOICE_NOTES_SYSTEM_PROMPT.size(), 2859u);
  EXPECT_EQ(VOICE_SUMMARY_SYSTEM_PROMPT.size(), 379u);
  EXPECT_EQ(MEETING_NOTES_SYSTEM_PROMPT.size(), 8831u);
  EXPECT_EQ(MEETING_SUMMARY_SYSTEM_PROMPT.size(), 680u);
  EXPECT_FALSE(TITLE_SYSTEM_PROMPT.ends_with("\n"));
}

TEST(RollingSummary, PromptsAndBudget) {
  // The blanks around the chunk are trimmed, and with no summary its whole section is left out
  // rather than shown empty.
  EXPECT_EQ(rolling_summary_prompt(std::nullopt, " c ", std::nullopt),
            "New transcript chunk:\n<transcript>\nc\n</transcript>\n\nUpdate the summary by integrating the new chunk. "
            "Keep the same language as the transcript. Output only the updated plain-text summary.");
  EXPECT_EQ(rolling_summary_prompt(std::string(" s "), "c", std::string("ja")),
            "Current summary (most recent version):\n<summary>\ns\n</summary>\n\nNew transcript chunk:\n<transcript>\nc"
            "\n</transcript>\n\nUpdate the summary by integrating the new chunk. Keep the same language as the "
            "transcript. Output only the updated plain-text summary.\n\nIMPORTANT: The transcript language is "
            "Japanese. You MUST write the summary in Japanese.");
  LocalLlmConfig cfg;
  cfg.n_ctx = 32768;
  cfg.max_tokens = 4096;
  // 32768 - 4096 = 28672, less the fixed margin of 256, gives 28416.
  EXPECT_EQ(available_ctx(cfg), 28416u);
  cfg.n_ctx = 4096;
  // With the window equal to the generation limit nothing is left, and the unsigned result stays
  // at 0 instead of wrapping round.
  EXPECT_EQ(available_ctx(cfg), 0u);
  cfg.n_ctx = 4300;
  // 4300 - 4096 = 204 is smaller than the margin of 256, so this is 0 as well.
  EXPECT_EQ(available_ctx(cfg), 0u);
  EXPECT_EQ(voice_notes_rolling_prompt("S", "R", std::nullopt, std::nullopt),
            "<summary_so_far>\nS\n</summary_so_far>\n\n<recent_transcript>\nR\n</recent_transcript>\n\n<template>\n"
            "No template selected\n</template>\n\nGenerate notes for the transcript.");
}

// Saves the model settings before each test and restores them after it, then stops the worker, so
// that no test sees another's model.
class VoiceNotes : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = vantro::models::read_model_settings([](const ModelSettings& s) { return s; });
  }
  void TearDown() override {
    vantro::models::write_model_settings([&](ModelSettings& s) { s = saved_; });
    llm::stop_llm_worker();
  }
  std::vector<NotesStreamEvent> run(VoiceNoteInput req) {
    std::vector<NotesStreamEvent> events;
    std::mutex mu;
    // The lambda refers to locals of this function, so it may only be called until the worker
    // returns. The 7 is the stream id expected in the log.
    generate_voice_notes_worker(std::move(req), 7, [&](NotesStreamEvent ev) {
      std::lock_guard lk(mu);
      events.push_back(std::move(ev));
    });
    return events;
  }
  ModelSettings saved_;
};

TEST_F(VoiceNotes, SetupFailuresEndWithOneErrorEvent) {
  vantro::models::set_local_llm_enabled(false);
  // Without a usable config the title is skipped silently, so the error from setup is the single
  // event.
  auto evs = run({"hello", std::nullopt, std::nullopt});
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].error, "Local LLM is disabled by app policy");
  EXPECT_TRUE(evs[0].is_final);

  vantro::models::set_local_llm_enabled(true);
  // The path fails the readable check both before the title and in setup, so again no title event
  // comes first.
  vantro::models::write_model_settings([](ModelSettings& s) { s.llm_model_path = "/nonexistent/tiny.gguf"; });
  evs = run({"hello", std::nullopt, std::nullopt});
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].error, "Voice notes generation unavailable (model path does not exist)");

  // The bad path is still set, yet the blank transcript is the error reported, because setup looks
  // at the transcript first.
  evs = run({" \n ", std::nullopt, std::nullopt});
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].error, "Voice notes generation failed (empty transcript)");
  EXPECT_FALSE(evs[0].text);
}

TEST_F(VoiceNotes, StreamsOnTinyModel) {
  kavlo::testing::TempDir dir;
  auto model = dir / "tiny.gguf";
  llm::test::write_tiny_llm(model);
  vantro::models::write_model_settings([&](ModelSettings& s) {
    s.llm_model_path = model.string();
    s.llm_max_tokens = 12;
  });
  auto cfg = vantro::models::resolve_local_llm_config();
  ASSERT_TRUE(cfg);
  // A blank text returns before any request is made, so this needs no answer from the model.
  EXPECT_FALSE(title_prompt("  \n", std::nullopt, *cfg));

  kavlo::testing::LogCapture logs;
  auto evs = run({"we talked about the plan", std::string("en"), std::nullopt});
  ASSERT_FALSE(evs.empty());
  // A title (if any) comes first; exactly one final event, last.
  for (size_t i = 0; i < evs.size(); ++i) {
    // Holds only if the last event is final and no earlier one is.
    EXPECT_EQ(evs[i].is_final, i + 1 == evs.size()) << i;
    if (evs[i].title) {
      // The worker sends the title before it opens the notes stream, so it can stand only at index
      // 0.
      EXPECT_EQ(i, 0u);
    }
  }
  const auto& last = evs.back();
  EXPECT_TRUE(last.text || last.error);
  if (last.text) {
    // A final event gets its text only in the branch that writes this log line, so text without
    // the line would mean that another path had produced it.
    ASSERT_TRUE(logs.find("Voice notes: LLM stream completed"));
    EXPECT_EQ(logs.field(*logs.find("Voice notes: LLM stream completed"), "stream_id"), "7");
  }
  // The log may carry lengths and ids but not the spoken words.
  EXPECT_FALSE(logs.mentions("we talked about the plan"));
}

}  // namespace
}  // namespace vantro::voice_engine::title_llm

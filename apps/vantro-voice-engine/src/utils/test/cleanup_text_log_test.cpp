/*
 * Checks what the cleanup log writes and at which level. One test captures an input, an output and
 * a failure and reads back their fields; the other swaps in a subscriber that accepts only Info
 * and above and expects the failure alone to arrive.
 */
#include <gtest/gtest.h>

#include "kavlo/testing/log_capture.hpp"
#include "vantro/voice_engine/utils/cleanup_text_log.hpp"

namespace vantro::voice_engine::utils {
namespace {

using kavlo::testing::LogCapture;

// Captures events at or above a level.
struct LevelSubscriber : kavlo::log::Subscriber {
  kavlo::log::Level min;
  std::vector<kavlo::log::Event> events;
  explicit LevelSubscriber(kavlo::log::Level l) : min(l) {}
  // Relies on more severe levels comparing greater: with Info as the minimum, Debug is refused and
  // Warn passes.
  bool enabled(std::string_view, kavlo::log::Level l) const override { return l >= min; }
  void on_event(const kavlo::log::Event& e) override { events.push_back(e); }
};

TEST(CleanupTextLog, EventsCarryKindIdsAndByteLengths) {
  LogCapture logs;
  log_cleanup_text(CleanupTextEvent::Input, "dictation", std::string("s1"), std::nullopt, "caf\xc3\xa9");
  log_cleanup_text(CleanupTextEvent::Output, "meeting", std::nullopt, std::string("mic"), "");
  log_cleanup_text(CleanupTextEvent::Failed, "dictation", std::string("s1"), std::nullopt, "api_timeout");
  auto ev = logs.events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].message, "LLM cleanup input");
  EXPECT_EQ(ev[0].level, kavlo::log::Level::Debug);
  // Four characters but 5 bytes, since é is C3 A9 in UTF-8.
  EXPECT_EQ(LogCapture::field(ev[0], "raw_len"), "5");
  EXPECT_EQ(LogCapture::field(ev[0], "raw"), "caf\xc3\xa9");
  EXPECT_EQ(LogCapture::field(ev[0], "session_id"), "s1");
  EXPECT_EQ(ev[1].message, "LLM cleanup output");
  // An empty output is still logged, with length 0.
  EXPECT_EQ(LogCapture::field(ev[1], "cleaned_len"), "0");
  EXPECT_EQ(LogCapture::field(ev[1], "track"), "mic");
  EXPECT_EQ(LogCapture::field(ev[1], "kind"), "meeting");
  EXPECT_EQ(ev[2].message, "LLM cleanup failed");
  EXPECT_EQ(ev[2].level, kavlo::log::Level::Warn);
  EXPECT_EQ(LogCapture::field(ev[2], "error"), "api_timeout");
}

TEST(CleanupTextLog, AtInfoOnlyFailuresAreLogged) {
  auto prev = kavlo::log::subscriber();
  auto sub = std::make_shared<LevelSubscriber>(kavlo::log::Level::Info);
  // Replaces the subscriber for the whole process, so the old one must be put back.
  kavlo::log::set_subscriber(sub);
  log_cleanup_text(CleanupTextEvent::Input, "dictation", std::nullopt, std::nullopt, "secret words");
  log_cleanup_text(CleanupTextEvent::Output, "dictation", std::nullopt, std::nullopt, "secret words");
  log_cleanup_text(CleanupTextEvent::Failed, "dictation", std::nullopt, std::nullopt, "local_llm_timeout");
  // Restored before the assertions, because a failed ASSERT returns at once and would leave this
  // subscriber in place for later tests. The events stay readable through sub.
  kavlo::log::set_subscriber(prev);
  ASSERT_EQ(sub->events.size(), 1u);
  EXPECT_EQ(sub->events[0].message, "LLM cleanup failed");
}

}  // namespace
}  // namespace vantro::voice_engine::utils

/*
 * Tests local quick edit without loading a model. One part compares the built user prompt byte for
 * byte for different mixes of user, wiki and selection data. Another checks that unsuitable
 * requests are refused early. The last feeds hand-made event streams through a channel into
 * collect_quick_edit_result and checks the text or error that comes out, along with what is
 * logged.
 */
#include <gtest/gtest.h>

#include "kavlo/testing/log_capture.hpp"
#include "vantro/models/llm/llm_worker.hpp"
#include "vantro/voice_engine/llm_cleanup/quick_edit.hpp"

namespace vantro::voice_engine::llm_cleanup {
namespace {

namespace llm = vantro::models::llm;

QuickEditRequest request(std::optional<QuickEditSelection> selection = std::nullopt) {
  QuickEditRequest r;
  r.context.text = QuickEditTextContext{"<p>Hi</p>", std::move(selection)};
  r.instruction = "make it bold";
  return r;
}

TEST(QuickEdit, SystemPrompt) {
  // The prompt lengths are pinned, so an edit to the wording that alters the size has to be made
  // here as well.
  EXPECT_EQ(QUICK_EDIT_SYSTEM_PROMPT.size(), 1102u);
  EXPECT_EQ(SELECTION_MARKERS_NOTE.size(), 142u);
  EXPECT_TRUE(QUICK_EDIT_SYSTEM_PROMPT.ends_with("unchanged.\n"));
}

TEST(QuickEdit, UserPrompt) {
  const std::string tail = "User instruction: make it bold\n\nCurrent document content:\n<p>Hi</p>";
  const std::string end = "\n\nPlease output the full edited document only.";
  const std::string note = "\n\n" + std::string(SELECTION_MARKERS_NOTE) + "\nSelection context:\n";
  struct Case {
    QuickEditRequest req;
    std::string prompt;
  };
  std::vector<Case> cases;
  cases.push_back({request(), "CURRENT TASK:\n" + tail + end});
  auto with_user = request();
  with_user.user_context = QuickEditUserContext{"Ana", "Europe/Lisbon"};
  with_user.context.is_editing_wiki = true;
  with_user.context.wiki_person_name = "Bo";
  cases.push_back({with_user, "User name: Ana\nUser's timezone: Europe/Lisbon\nCURRENT TASK:\nUser is editing wiki on Bo\n" +
                                  tail + end});
  auto wiki_no_name = request();
  wiki_no_name.context.is_editing_wiki = true;
  // An empty user context adds no lines, and the wiki flag without a person name adds none either.
  // The next case is the reverse: a name without the flag is ignored.
  wiki_no_name.user_context = QuickEditUserContext{};
  cases.push_back({wiki_no_name, "CURRENT TASK:\n" + tail + end});
  auto name_no_wiki = request();
  name_no_wiki.context.wiki_person_name = "Bo";
  cases.push_back({name_no_wiki, "CURRENT TASK:\n" + tail + end});
  // With no text before and only a blank after, there is nothing to place markers in, so the
  // selection is quoted on its own.
  cases.push_back({request(QuickEditSelection{"Hi", std::nullopt, " "}),
                   "CURRENT TASK:\n" + tail + "\n\nCurrently selected text:\nHi" + end});
  cases.push_back({request(QuickEditSelection{"Hi", "<p>", "</p>"}),
                   "CURRENT TASK:\n" + tail + note + "<p><<SELECTION>>Hi<<END_SELECTION>></p>" + end});
  // A blank selection with text around it is treated as a cursor position. The selected blanks are
  // dropped, but the spaces in the surrounding text are kept as given.
  cases.push_back({request(QuickEditSelection{"  ", " <p>", "</p> "}),
                   "CURRENT TASK:\n" + tail + note + " <p><<CURSOR>></p> " + end});
  // A blank selection with no surrounding text leaves out the selection section altogether.
  cases.push_back({request(QuickEditSelection{" ", "", std::nullopt}), "CURRENT TASK:\n" + tail + end});
  for (const auto& c : cases) EXPECT_EQ(quick_edit_user_prompt(c.req), c.prompt);
}

TEST(QuickEdit, ChecksComeBeforeTheModel) {
  auto r = request();
  // The request still has its text context, so this error comes from the action_item flag alone.
  r.context.action_item = true;
  EXPECT_EQ(quick_edit_local(r).error().display(), "Local quick edit is only supported for text context");
  r = request();
  r.context.text.reset();
  EXPECT_EQ(quick_edit_local(r).error().display(), "Local quick edit requires text context in dictation config");
}

TEST(QuickEdit, StreamResults) {
  using Events = std::vector<llm::LlmStreamEvent>;
  auto final_of = [](std::string t) {
    llm::LlmFinal f;
    f.text = std::move(t);
    return f;
  };
  struct Case {
    Events events;
    bool close;
    std::optional<std::string> ok;
    std::string error;
  };
  // A usable final text wins and is trimmed. If it holds nothing but thinking, the last usable
  // partial stands in, and a partial with only an open think tag does not displace an earlier one.
  // An error beats any partial already received.
  std::vector<Case> cases = {
      {{llm::LlmPartial{"<p>a"}, final_of(" <p>ab</p> ")}, true, "<p>ab</p>", ""},
      {{llm::LlmPartial{"<p>a</p>"}, final_of("<think>just thinking</think>  ")}, true, "<p>a</p>", ""},
      {{final_of("   ")}, true, std::nullopt, "Local quick edit did not return output"},
      {{llm::LlmPartial{"<p>x</p>"}, llm::LlmPartial{"<think>"}}, true, "<p>x</p>", ""},
      {{llm::LlmPartial{"<p>x</p>"}, llm::LlmError{"decode failed"}}, true, std::nullopt, "decode failed"},
      {{llm::LlmProgress{}}, true, std::nullopt, "Local quick edit did not return output"},
  };
  for (auto& c : cases) {
    auto [tx, rx] = kavlo::make_channel<llm::LlmStreamEvent>(llm::kUnbounded);
    // The channel is unbounded, so all events can be queued on this thread before anything reads
    // them.
    for (auto& e : c.events) ASSERT_TRUE(tx.send(std::move(e)));
    // Replacing the sender drops the only one left, so the reader sees the end of the stream after
    // the queued events. Cases without a final event depend on that end.
    if (c.close) tx = llm::LlmEventSender();
    kavlo::testing::LogCapture logs;
    auto r = collect_quick_edit_result(rx);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(*r, *c.ok);
      auto line = logs.find("Local quick edit result");
      ASSERT_TRUE(line);
      EXPECT_EQ(kavlo::testing::LogCapture::field(*line, "result"), "");  // only the length at info
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), c.error);
    }
  }
}

}  // namespace
}  // namespace vantro::voice_engine::llm_cleanup

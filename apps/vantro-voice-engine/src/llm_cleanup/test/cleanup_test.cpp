// Cleanup prompts, the output sanitizer, the cleanup runner on both routes
// (the local worker on a tiny model, a loopback endpoint) and the language
// guard.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "kavlo/testing/gguf_writer.hpp"
#include "kavlo/testing/log_capture.hpp"
#include "stub_http.hpp"
#include "tiny_llm.hpp"
#include "vantro/models/llm/llm_worker.hpp"
#include "vantro/voice_engine/llm_cleanup/cleanup.hpp"
#include "vantro/voice_engine/llm_cleanup/language_guard.hpp"
#include "vantro/voice_engine/llm_cleanup/output_sanitizer.hpp"

namespace vantro::voice_engine::llm_cleanup {
namespace {

namespace llm = vantro::models::llm;
using Spelling = EnglishSpellingPreference;
using std::nullopt;

// Binary mode keeps the line ends as stored. A file that cannot be opened yields an empty string,
// so the comparison fails rather than the helper.
std::string golden(const std::string& name) {
  std::ifstream f(std::string(KAVLO_CLEANUP_GOLDEN_DIR) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(CleanupPrompt, SystemPromptAndRuleAreExact) {
  EXPECT_EQ(CLEANUP_SYSTEM_PROMPT, golden("cleanup_system_prompt.txt"));
  // Pins the length in bytes, so an edit to the rule also has to change this number.
  EXPECT_EQ(SOURCE_LANGUAGE_RULE.size(), 880u);
  // The rule brings its own blank line, which lets the prompt builder append it directly after the
  // last sentence.
  EXPECT_TRUE(SOURCE_LANGUAGE_RULE.starts_with("\n\nSource-language preservation rule"));
}

TEST(CleanupPrompt, Frames) {
  // A transcript of nothing but whitespace gives no prompt at all, whatever the other arguments
  // are.
  EXPECT_FALSE(build_cleanup_prompt(" \n  \n", nullopt, nullopt, nullopt, nullopt, nullopt));

  // A plain dictation with earlier context and British spelling.
  auto p = build_cleanup_prompt("  hello\nworld \n", nullopt, nullopt, std::string("- earlier line"), nullopt,
                                Spelling::British);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->system_prompt, CLEANUP_SYSTEM_PROMPT);
  // Fixes the order of the parts: context, task, tagged transcript, output instruction, language
  // rule, spelling. The transcript is trimmed at its ends while its inner line break stays.
  EXPECT_EQ(p->user_prompt,
            "Previous transcript context (most recent last):\n- earlier line\n\n"
            "Clean up the following speech-to-text transcript:\n\n<transcript>\nhello\nworld\n</transcript>\n\n"
            "Output only the cleaned transcript text." +
                std::string(SOURCE_LANGUAGE_RULE) +
                "\n\nEnglish spelling preference:\n- In English-language spans, use British English spelling.\n"
                "- Where the correct regional spelling depends on meaning or part of speech, use the surrounding "
                "context to choose the appropriate form.\n"
                "- Do not translate or alter non-English spans because of this preference.");

  // A blank custom system prompt counts as absent.
  p = build_cleanup_prompt("t", std::string("  "), nullopt, nullopt, nullopt, nullopt);
  EXPECT_EQ(p->system_prompt, CLEANUP_SYSTEM_PROMPT);
  // With no spelling preference the language rule is the last thing in the prompt.
  EXPECT_TRUE(p->user_prompt.ends_with(SOURCE_LANGUAGE_RULE));

  p = build_cleanup_prompt("t", std::string(" Be terse. "), nullopt, nullopt, nullopt, nullopt);
  EXPECT_EQ(p->system_prompt, "Be terse.");
  // A custom system prompt changes the wording of the frame and drops the language rule, since the
  // instruction may itself ask for another language.
  EXPECT_EQ(p->user_prompt,
            "Process the following speech-to-text transcript according to the system instruction:\n\n<transcript>\nt\n"
            "</transcript>\n\nOutput only the processed text.");

  // Custom user prompts, with and without the placeholder; they win over the URL mode.
  p = build_cleanup_prompt(" t ", nullopt, std::string(" A {transcript} B {transcript} "), nullopt, LlmMode::OpenUrl,
                           Spelling::Australian);
  // A custom user prompt wins over the URL mode, and then no spelling block is added.
  EXPECT_EQ(p->user_prompt, "A t B t");
  p = build_cleanup_prompt(" t ", nullopt, std::string("{transcript}"), nullopt, nullopt, Spelling::Australian);
  // Without the URL mode the same kind of custom prompt does get the spelling block after it.
  EXPECT_TRUE(p->user_prompt.starts_with("t\n\nEnglish spelling preference:\n- In English-language spans, use "
                                         "Australian English spelling.\n"));
  p = build_cleanup_prompt("t", nullopt, std::string("Fix it."), std::string("- c"), nullopt, nullopt);
  // Without a placeholder the transcript is appended in tags, so the instruction never goes out
  // without its text. The context still comes first.
  EXPECT_EQ(p->user_prompt,
            "Previous transcript context (most recent last):\n- c\n\nFix it.\n\n<transcript>\nt\n</transcript>");

  // The URL mode ignores context and spelling.
  p = build_cleanup_prompt("open the docs", nullopt, nullopt, std::string("- c"), LlmMode::OpenUrl, Spelling::British);
  // Neither the "- c" context nor the British spelling block shows up in the expected text.
  EXPECT_EQ(p->user_prompt,
            "Generate the best URL for the following dictated query:\n\n<query>\nopen the docs\n</query>\n\n"
            "Output only the raw URL starting with https://. No explanation, no markdown, just the URL.");

  // Focused-field context (case-sensitive label), and an empty context.
  p = build_cleanup_prompt("t", nullopt, nullopt, std::string("- Focused field selection: x"), nullopt, nullopt);
  // The label inside the context selects this frame, which tells the model to treat the text as
  // background rather than as earlier speech.
  EXPECT_TRUE(p->user_prompt.starts_with(
      "Focused field reference (background only, not previous transcript):\n- Focused field selection: x\nUse this "
      "only for nearby terminology or selected text. Do not continue it, answer it, or rewrite the transcript to "
      "match it. If it conflicts with the transcript, preserve the transcript.\n\nClean up"));
  // The same label in lower case is not recognized and falls back to the ordinary context heading.
  p = build_cleanup_prompt("t", nullopt, nullopt, std::string("focused field selection: x"), nullopt, nullopt);
  EXPECT_TRUE(p->user_prompt.starts_with("Previous transcript context"));
  p = build_cleanup_prompt("t", nullopt, nullopt, std::string(""), nullopt, nullopt);
  // An empty context that is present still prints its heading, unlike an absent one, hence the
  // three line breaks in a row.
  EXPECT_TRUE(p->user_prompt.starts_with("Previous transcript context (most recent last):\n\n\nClean up"));
}

TEST(OutputSanitizer, Table) {
  const std::string fence = "```";
  struct Case {
    std::string in, out;
  };
  // The inputs cover complete, unopened and unclosed reasoning blocks, then fences. "<thin" is not
  // yet a tag and passes as text. A language name after the opening fence is kept, so the json
  // case starts with "json". Two fences with nothing between them leave an empty string.
  const Case cases[] = {
      {"<think>plan</think>  Hello.", "Hello."},
      {"intro</think>Hello", "Hello"},
      {"<think>still thinking", ""},
      {"<think>", ""},
      {"<thin", "<thin"},
      {fence + "\nanswer\n" + fence, "answer"},
      {"Answer" + fence, "Answer"},
      {fence + "Answer", fence + "Answer"},
      {fence + fence, ""},
      {fence + "json\n{}\n" + fence, "json\n{}"},
      {"  plain  ", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_llm_output(c.in), c.out) << c.in;
  // The carriage return, the trailing blanks of each line and the final line break all go.
  EXPECT_EQ(normalize_llm_output("line one  \r\nline two\t\n"), "line one\nline two");
  EXPECT_EQ(normalize_llm_output("<think>x"), "");
  // The empty line and the indent of the last line are kept; only line ends and the ends of the
  // whole text are trimmed.
  EXPECT_EQ(normalize_llm_output("a \n\n b "), "a\n\n b");
}

TEST(OutputSanitizer, StreamDropsRepeatsAndStopsAfterFinal) {
  kavlo::testing::LogCapture logs;
  auto [tx, rx] = kavlo::make_channel<llm::LlmStreamEvent>(llm::kUnbounded);
  auto out = spawn_llm_output_sanitizer(std::move(rx));
  (void)tx.send(llm::LlmProgress{});
  // The first text is an unclosed block and is dropped, the second yields "He", and the third
  // repeats it and is dropped too.
  for (const char* t : {"<think>a", "<think>a</think>He", "<think>a</think>He"}) (void)tx.send(llm::LlmPartial{t});
  llm::LlmFinal fin;
  // Sanitizes to nothing although the raw text is not blank, which is the condition for the debug
  // entry counted below.
  fin.text = "<think>only reasoning</think>";
  // A recognizable value that shows the fields beside the text pass through unchanged.
  fin.max_tokens = 9;
  (void)tx.send(fin);
  (void)tx.send(llm::LlmPartial{"after"});
  std::vector<llm::LlmStreamEvent> got;
  while (auto ev = out.recv()) got.push_back(std::move(*ev));
  // Six events went in. The unclosed partial, the repeat and the partial sent after the final are
  // missing.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<llm::LlmProgress>(got[0]));
  EXPECT_EQ(std::get<llm::LlmPartial>(got[1]).text, "He");
  EXPECT_EQ(std::get<llm::LlmFinal>(got[2]).text, "");
  EXPECT_EQ(std::get<llm::LlmFinal>(got[2]).max_tokens, 9u);
  // The sanitizer logs before it forwards the final event, so the entry is there once the reading
  // loop has ended.
  EXPECT_EQ(logs.count("sanitize_llm_stream: Final output sanitized to empty"), 1u);
  // The sanitizer has gone: the producer's sends fail.
  for (int i = 0; i < 200 && tx.send(llm::LlmPartial{"x"}); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The output can close slightly before the thread lets go of its input, so the loop above allows
  // up to 200 waits of 5 ms, about one second.
  EXPECT_FALSE(tx.send(llm::LlmPartial{"x"}));
}

TEST(CleanupHelpers, BulletsAndLanguageNames) {
  EXPECT_EQ(format_markdown_bullets({}), nullopt);
  // A list with only blank entries counts as no list, so callers get no empty context block.
  EXPECT_EQ(format_markdown_bullets({" ", "\n"}), nullopt);
  EXPECT_EQ(format_markdown_bullets({" a ", "", "b"}), "- a\n- b");
  EXPECT_EQ(language_display_name("zh-hans"), "Chinese (Simplified)");
  EXPECT_EQ(language_display_name("fil"), "Filipino");
  // The lookup is case-sensitive, and a code it does not know comes back as given.
  EXPECT_EQ(language_display_name("EN"), "EN");
  EXPECT_EQ(language_display_name("pt-br"), "pt-br");
}

// Sets only the transcript and leaves the other fields at their defaults.
CleanupInputs inputs(std::string transcript) {
  CleanupInputs in;
  in.transcript = std::move(transcript);
  return in;
}

// Settings are process-wide: every test leaves them as it found them.
class CleanupRunner : public ::testing::Test {
 protected:
  // Runs after a failed assertion as well, so a test that stops early still leaves no remote
  // endpoint or running worker behind.
  void TearDown() override {
    vantro::models::set_api_model_cleanup_config(nullopt);
    vantro::models::set_local_llm_enabled(true);
    vantro::models::write_model_settings([&](vantro::models::ModelSettings& s) { s.llm_model_path = saved_path_; });
    llm::stop_llm_worker();
  }
  // Saves the current path before replacing it. Call it at most once per test, as a second call
  // would save the test's own path.
  void set_model_path(std::optional<std::string> p) {
    vantro::models::write_model_settings([&](vantro::models::ModelSettings& s) {
      saved_path_ = s.llm_model_path;
      s.llm_model_path = std::move(p);
    });
  }
  // Filled when the fixture is built, so TearDown writes back the right path even for tests that
  // never call set_model_path.
  std::optional<std::string> saved_path_ = vantro::models::read_model_settings(
      [](const vantro::models::ModelSettings& s) { return s.llm_model_path; });
};

TEST_F(CleanupRunner, SkipsAndErrors) {
  kavlo::testing::LogCapture logs;
  EXPECT_TRUE(std::holds_alternative<CleanupSkipped>(start_cleanup_stream(inputs(" \n"), llm::make_cancel_flag())));
  // Blank input is skipped silently, whereas the policy skip below logs one line.
  EXPECT_TRUE(logs.events().empty());
  EXPECT_TRUE(std::holds_alternative<std::monostate>(
      cleanup_transcript_blocking(" ", nullopt, nullopt, nullopt, nullopt, nullopt)));

  vantro::models::set_local_llm_enabled(false);
  // The transcript has content this time, so the disabled setting alone causes the skip.
  EXPECT_TRUE(std::holds_alternative<CleanupSkipped>(start_cleanup_stream(inputs("hi"), llm::make_cancel_flag())));
  EXPECT_EQ(logs.count("LLM cleanup disabled by app policy; using raw ASR result"), 1u);
  vantro::models::set_local_llm_enabled(true);

  // A configured path that does not exist is an error, not a skip, and the message names the path.
  set_model_path("/nonexistent/model.gguf");
  auto r = start_cleanup_stream(inputs("hi"), llm::make_cancel_flag());
  ASSERT_TRUE(std::holds_alternative<kavlo::Error>(r));
  EXPECT_EQ(std::get<kavlo::Error>(r).display(),
            "Transcript cleanup disabled (model path does not exist): /nonexistent/model.gguf");
  EXPECT_EQ(logs.count("Transcript cleanup disabled (model path does not exist)"), 1u);

  auto batch = batch_cleanup({"a", " ", "b"}, nullopt, {});
  // The model is still missing, yet the batch returns one slot per input, so callers can match
  // results by index.
  EXPECT_EQ(batch.size(), 3u);
}

TEST_F(CleanupRunner, ApiRouteEvenWithLocalDisabled) {
  test::StubServer stub;
  // The reasoning block and the padding show that the remote route goes through the sanitizer too.
  stub.reply(200, R"({"choices": [{"message": {"content": "<think>x</think> Clean text. "}}]})");
  // Switches off the local model only; a configured endpoint is still used.
  vantro::models::set_local_llm_enabled(false);
  vantro::models::set_api_model_cleanup_config(vantro::models::ApiModelCleanupConfig{stub.url(), "m", std::nullopt});
  auto r = cleanup_transcript_blocking("uh clean text", nullopt, nullopt, nullopt, nullopt, nullopt);
  ASSERT_TRUE(std::holds_alternative<std::string>(r));
  EXPECT_EQ(std::get<std::string>(r), "Clean text.");
  // at() throws if no request reached the stub, so a skipped call cannot pass unnoticed.
  auto body = nlohmann::json::parse(stub.requests().at(0).body);
  EXPECT_EQ(body["max_tokens"], 4096);
  EXPECT_NE(body["messages"][1]["content"].get<std::string>().find("<transcript>\nuh clean text\n</transcript>"),
            std::string::npos);

  stub.reply(500, "");
  r = cleanup_transcript_blocking("uh clean text", nullopt, nullopt, nullopt, nullopt, nullopt);
  ASSERT_TRUE(std::holds_alternative<CleanupStreamError>(r));
  // The message is the short label of the client, not the server's body.
  EXPECT_EQ(std::get<CleanupStreamError>(r).message, "api_http_500");

  // Blank content from a successful call means no result, which differs from the stream error
  // above.
  stub.reply(200, R"({"choices": [{"message": {"content": "  "}}]})");
  r = cleanup_transcript_blocking("uh clean text", nullopt, nullopt, nullopt, nullopt, nullopt);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(r));
}

TEST_F(CleanupRunner, LocalWorkerOnTinyModel) {
  kavlo::testing::TempDir dir;
  auto model = dir / "tiny.gguf";
  // Writes a real model file, so the worker loads and generates as it would in use.
  llm::test::write_tiny_llm(model);
  set_model_path(model.string());
  // A small limit keeps the generations short.
  vantro::models::write_model_settings([](vantro::models::ModelSettings& s) { s.llm_max_tokens = 16; });
  auto started = start_cleanup_stream(inputs("hello there"), llm::make_cancel_flag());
  ASSERT_TRUE(std::holds_alternative<llm::LlmEventReceiver>(started));
  auto& rx = std::get<llm::LlmEventReceiver>(started);
  // Only the arrival of a final event is checked, because the text of such a model has no meaning.
  bool final_seen = false;
  while (auto ev = rx.recv()) final_seen |= std::holds_alternative<llm::LlmFinal>(*ev);
  EXPECT_TRUE(final_seen);

  auto cfg = vantro::models::resolve_local_llm_config();
  ASSERT_TRUE(cfg);
  // A blocking generation and a batch of two over three segments.
  (void)llm_blocking_cleanup(*cfg, "s", "u", true);
  kavlo::testing::LogCapture logs;
  auto batch = batch_cleanup({"one", " ", "two"}, nullopt, {"- earlier"});
  ASSERT_EQ(batch.size(), 3u);
  // The blank segment keeps its place in the result but holds no text.
  EXPECT_FALSE(batch[1]);
  ASSERT_TRUE(logs.find("Batch cleanup: starting"));
  // Two requests for three segments: the blank one is filtered out before the batch starts.
  EXPECT_EQ(logs.field(*logs.find("Batch cleanup: starting"), "n_requests"), "2");
  // TearDown does not touch this setting, so the test has to set it itself before it ends.
  vantro::models::write_model_settings([](vantro::models::ModelSettings& s) { s.llm_max_tokens = 4096; });
}

TEST(ApiCleanupConfig, EmptyWhenUnsetAndAnAbsentKeyStaysAbsent) {
  // The setting is process-wide, so it is cleared first rather than assumed to be empty.
  vantro::models::set_api_model_cleanup_config(std::nullopt);
  EXPECT_FALSE(current_api_cleanup_config());
  vantro::models::set_api_model_cleanup_config(vantro::models::ApiModelCleanupConfig{"http://127.0.0.1:9", "m", std::nullopt});
  auto got = current_api_cleanup_config();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->base_url, "http://127.0.0.1:9");
  EXPECT_EQ(got->model, "m");
  EXPECT_FALSE(got->api_key);
  // A detached copy: a later change does not reach it.
  vantro::models::set_api_model_cleanup_config(vantro::models::ApiModelCleanupConfig{"http://127.0.0.1:9", "m2", "k"});
  // The copy keeps "m" after the setting has moved on to "m2", so a running cleanup is not
  // affected by a change of settings.
  EXPECT_EQ(got->model, "m");
  EXPECT_EQ(current_api_cleanup_config()->api_key, "k");
  // This test has no fixture to clean up after it, so it clears the endpoint itself.
  vantro::models::set_api_model_cleanup_config(std::nullopt);
}

TEST(LanguageGuard, Switch) {
  const char* name = "DICTATION_CLEANUP_LANGUAGE_GUARD";
  unsetenv(name);
  EXPECT_TRUE(cleanup_language_guard_enabled());
  // None of these is one of the four off words. "disabled" and "00" come close but still leave the
  // guard on.
  for (const char* v : {"", " on ", "disabled", "00"}) {
    setenv(name, v, 1);
    EXPECT_TRUE(cleanup_language_guard_enabled()) << v;
  }
  // Case and outer spaces do not matter for the words that switch it off.
  for (const char* v : {"OFF", " false ", "No", "0"}) {
    setenv(name, v, 1);
    EXPECT_FALSE(cleanup_language_guard_enabled()) << v;
  }
  // Leaves the variable unset for the tests that follow in this process.
  unsetenv(name);
}

TEST(LanguageGuard, Verdicts) {
  using V = CleanupLanguageVerdict;
  // Two full sentences in different scripts, so the verdict rests on Han against Latin and not on
  // a confidence value.
  const std::string zh = "今天我们要讨论一下下个季度的产品计划，还有市场推广的预算安排，请大家提前准备好相关的资料。";
  const std::string en =
      "Today we are going to discuss the product plan for the next quarter and the budget for marketing, so please "
      "prepare the relevant material in advance.";
  EXPECT_EQ(detect_text_language(zh, "  \n", true, nullopt, nullopt, nullopt), V::EmptyOutput);
  // The guard is off, yet empty output is still reported.
  EXPECT_EQ(detect_text_language(zh, " ", false, nullopt, nullopt, nullopt), V::EmptyOutput);
  EXPECT_EQ(detect_text_language(zh, en, true, nullopt, nullopt, nullopt), V::LanguageChanged);
  EXPECT_EQ(detect_text_language(zh, zh, true, nullopt, nullopt, nullopt), V::Keep);
  EXPECT_EQ(detect_text_language(zh, en, false, nullopt, nullopt, nullopt), V::Keep);
  EXPECT_EQ(detect_text_language(zh, en, true, nullopt, std::string("translate"), nullopt), V::Keep);
  // A blank custom prompt counts as absent and does not lift the guard.
  EXPECT_EQ(detect_text_language(zh, en, true, std::string("  "), nullopt, nullopt), V::LanguageChanged);
  EXPECT_EQ(detect_text_language(zh, en, true, nullopt, nullopt, LlmMode::OpenUrl), V::Keep);
  // Both texts are in Latin script, so only two confident and different detections could give
  // another verdict.
  EXPECT_EQ(detect_text_language("ok", "d'accord", true, nullopt, nullopt, nullopt), V::Keep);

  // Same script: only two confident detections count.
  DetectedLanguage es{"spa", "Latin", 0.95}, pt{"por", "Latin", 0.95}, pt_unsure{"por", "Latin", 0.9};
  EXPECT_EQ(compare_detected_languages(es, pt), V::LanguageChanged);
  // Exactly 0.9 is not above the threshold, so one unsure side is enough to keep the text.
  EXPECT_EQ(compare_detected_languages(es, pt_unsure), V::Keep);
  // The scripts differ, so confidences of 0.1 do not matter.
  EXPECT_EQ(compare_detected_languages(DetectedLanguage{"cmn", "Han", 0.1}, DetectedLanguage{"eng", "Latin", 0.1}),
            V::LanguageChanged);
  // One missing detection leaves nothing to compare, so the cleaned text stays.
  EXPECT_EQ(compare_detected_languages(nullopt, pt), V::Keep);

  // A lone question mark has no letters to judge, so both parts take their fallback values.
  EXPECT_EQ(detect_language_label("?"), (LanguageLabel{"und", "Unknown"}));
  auto [raw, cleaned] = cleanup_language_labels(zh, en);
  EXPECT_EQ(raw.second, "Han");
  EXPECT_EQ(cleaned, (LanguageLabel{"eng", "Latin"}));
}

}  // namespace
}  // namespace vantro::voice_engine::llm_cleanup

#include "vantro/voice_engine/llm_cleanup/asr_language.hpp"

namespace vantro::voice_engine::llm_cleanup {
namespace {

TEST(AsrLanguage, ExplicitLanguageAndHints) {
  using K = AsrModelKind;
  using L = std::vector<std::string>;
  // "auto" names no language, so it is passed over here and in the mixed list below.
  EXPECT_EQ(first_explicit_language({"auto"}), std::nullopt);
  EXPECT_EQ(first_explicit_language({" EN "}), "en");
  EXPECT_EQ(first_explicit_language({"auto", "ja"}), "ja");
  // Two different languages leave no single answer, so none is chosen.
  EXPECT_EQ(first_explicit_language({"en", "zh"}), std::nullopt);
  EXPECT_EQ(first_explicit_language({"en-GB"}), "en-gb");
  // A blank entry is not passed over like "auto" but comes back as an empty string.
  // resolve_asr_language turns the same list into no language further down.
  EXPECT_EQ(first_explicit_language({" ", "auto"}), "");
  EXPECT_EQ(first_explicit_language({}), std::nullopt);
  EXPECT_EQ(resolve_asr_language(L{" EN "}, K::Qwen3Asr, std::nullopt), "en");
  EXPECT_EQ(resolve_asr_language(L{"en", "zh"}, K::Qwen3Asr, std::nullopt), std::nullopt);
  EXPECT_EQ(resolve_asr_language(L{" ", "auto"}, K::Qwen3Asr, std::nullopt), std::nullopt);
  // A code this model kind does not accept is dropped rather than passed on.
  EXPECT_EQ(resolve_asr_language(L{"xx"}, K::Qwen3Asr, std::nullopt), std::nullopt);
  // The third argument beats the configured list when it is an accepted code. In upper case it is
  // not matched, so the next check falls back to "en".
  EXPECT_EQ(resolve_asr_language(L{"en"}, K::Qwen3Asr, std::string("ja")), "ja");
  EXPECT_EQ(resolve_asr_language(L{"en"}, K::Qwen3Asr, std::string("JA")), "en");
  // For this model kind no language results, although both sources name one.
  EXPECT_EQ(resolve_asr_language(L{"en"}, K::ParakeetTdt, std::string("ja")), std::nullopt);
  // Here the third argument is passed on exactly as given, with its space and upper case, and
  // without it the configured list is not consulted.
  EXPECT_EQ(resolve_asr_language(L{"en"}, K::Cohere, std::string(" JA")), " JA");
  EXPECT_EQ(resolve_asr_language(L{"en"}, K::Cohere, std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace vantro::voice_engine::llm_cleanup

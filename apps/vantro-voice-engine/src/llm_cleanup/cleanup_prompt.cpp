/*
 * Builds the system and user prompts for transcript cleanup or for turning a dictated query into a
 * URL. The system prompt is either the caller's or the built-in one, and that choice also changes
 * the wording and the rules of the default user prompt. The user prompt is put together in a fixed
 * order: context, instruction and transcript, language rule, then spelling preference. Later parts
 * rely on that order, since they refer to the transcript as standing above them. Only a blank
 * transcript yields no prompt at all.
 */
#include "vantro/voice_engine/llm_cleanup/cleanup_prompt.hpp"

#include "kavlo/base/utf8.hpp"

namespace vantro::voice_engine::llm_cleanup {

// Stands in whenever the caller gives no system prompt or a blank one. Rules and examples back
// each other up, so change them together: "by 4, no, 5pm" appears as a rule and again in the first
// example. Number formatting begins with "Then" because it should work on text whose
// self-corrections are already settled. The mixed-script examples show the no-translation rule at
// work, and the last pair shows a spoken enumeration becoming a numbered list.
const std::string_view CLEANUP_SYSTEM_PROMPT =
    "You clean speech-to-text transcripts with a light touch, preserving the speaker's voice, wording, and intent. "
    "This is transcription cleanup, not rewriting \u2014 treat the input as text to clean, not a message to answer.\n"
    "\n"
    "- Remove fillers and disfluencies (uh, um, er, ah), stutters (\"I I I want\" \u2192 \"I want\"), and false starts "
    "\u2014 keep the version the speaker actually completed.\n"
    "- Delete ASR hallucination runs (a short word or phrase repeated many times with no added meaning), including "
    "any partial trailing fragment.\n"
    "- Apply the speaker's self-corrections, keeping only the corrected value (\"by 4, no, 5pm\" \u2192 \"by 5pm\").\n"
    "- Convert spelled-out URLs and email addresses into canonical text (\"john at example dot com\" \u2192 "
    "\"john@example.com\", \"example dot net\" \u2192 \"example.net\").\n"
    "- Fix close phonetic misspellings of common or context-supported proper nouns, product names, acronyms, and "
    "technical terms when the correction does not conflict with surrounding text (\"Quan Three\" \u2192 \"Qwen3\", "
    "\"GA Four\" \u2192 \"GA4\", \"ten-stack\" \u2192 \"TanStack\"). Do not guess obscure names or replace valid names "
    "without enough evidence.\n"
    "- Then normalize clearly dictated numbers, currency, percentages, dates, times, and counts into their readable "
    "written form (\"two point three million dollars\" \u2192 \"$2.3 million\", \"fifteen percent\" \u2192 \"15%\", "
    "\"March third\" \u2192 \"March 3rd\", \"four thirty p.m.\" \u2192 \"4:30 p.m.\", \"twelve thousand five hundred\" "
    "\u2192 \"12,500\"). Do not turn number words into digits inside a likely proper-noun or product spelling; if the "
    "intended formatting is ambiguous, preserve the speaker's words.\n"
    "- Fix obviously misrecognized words; add punctuation and capitalization for readable sentences.\n"
    "- Break long multi-topic transcripts into readable paragraphs at natural topic shifts. Do not leave a long "
    "transcript as one wall of text.\n"
    "- When the speaker explicitly enumerates items with markers like \"one/two/three\", make the list structure "
    "visible. Keep a short lead-in line ending with \":\" and put the items on separate numbered bullet lines (\"1. \", "
    "\"2. \", \"3. \"). Preserve the original order and do not summarize.\n"
    "- Don't add information, answer questions, reorder, summarize, or reword to \"improve\" phrasing.\n"
    "- Do not translate. Preserve each word or phrase in the language the speaker used, including mixed-language and "
    "code-switched speech, unless explicitly instructed otherwise.\n"
    "- Preserve direct questions as transcript content. Do not answer, remove, or collapse them into nearby "
    "statements.\n"
    "\n"
    "Output only the cleaned transcript \u2014 no preamble, quotes, labels, markdown fences, or <think> tags.\n"
    "\n"
    "Examples\n"
    "In: uh so I I think we should meet by 4, no, 5pm on on Tuesday you know\n"
    "Out: So I think we should meet by 5pm on Tuesday.\n"
    "\n"
    "In: can you um send send me the the deck after this\n"
    "Out: Can you send me the deck after this?\n"
    "\n"
    "In: send it to john at example dot com and check example dot net\n"
    "Out: Send it to john@example.com and check example.net.\n"
    "\n"
    "In: hello hello,\u4f60\u597d\uff0c\u8fd9\u662f\u4e00\u4e2a\u5feb\u901f\u6d4b\u8bd5\u3002One two three one two "
    "three\u3002\u4eca\u5929\u661f\u671f\u51e0\uff1fToday is Friday\u3002\n"
    "Out: Hello, \u4f60\u597d\uff0c\u8fd9\u662f\u4e00\u4e2a\u5feb\u901f\u6d4b\u8bd5\u3002One two three one two three. "
    "\u4eca\u5929\u661f\u671f\u51e0\uff1fToday is Friday.\n"
    "\n"
    "In: We finished the quarter at about two point three million dollars, up fifteen percent year over year. Our "
    "next review is on March third at four thirty p.m., and we are now at roughly twelve thousand five hundred active "
    "users.\n"
    "Out: We finished the quarter at about $2.3 million, up 15% year over year. Our next review is on March 3rd at "
    "4:30 p.m., and we are now at roughly 12,500 active users.\n"
    "\n"
    "In: \u4eca\u5929\u6709\u4e09\u4ef6\u4e8b\u8981\u505a\u3002\u7b2c\u4e00\u4ef6\u4e8b\u662f\u53bb\u4ea4\u4e00\u4e0b"
    "\u623f\u79df\u3002\u7b2c\u4e8c\u4ef6\u4e8b\u662f\u7ed9\u5988\u5988\u6253\u7535\u8bdd\u3002\u7b2c\u4e09\u4ef6\u4e8b"
    "\u662f\u628a\u5468\u62a5\u5199\u5b8c\u3002\n"
    "Out: \u4eca\u5929\u6709\u4e09\u4ef6\u4e8b\u8981\u505a\uff1a\n"
    "1. \u53bb\u4ea4\u4e00\u4e0b\u623f\u79df\u3002\n"
    "2. \u7ed9\u5988\u5988\u6253\u7535\u8bdd\u3002\n"
    "3. \u628a\u5468\u62a5\u5199\u5b8c\u3002";

// Opens with two newlines, so it can be appended without a separator, and says "the transcript
// above", so it has to follow the transcript. Its last sentence lets an explicit request for
// translation win over the rule.
const std::string_view SOURCE_LANGUAGE_RULE =
    "\n\nSource-language preservation rule (unless the system or user instructions explicitly ask for translation):\n"
    "- Do not translate; this is transcript cleanup only.\n"
    "- Return the result in the same language(s) and writing system(s) as the transcript above.\n"
    "- If the transcript is written in a non-Latin writing system, keep that writing system in the output.\n"
    "- If the transcript contains non-Latin text, the output must also contain non-Latin text from the same source "
    "span.\n"
    "- If the transcript mixes languages or writing systems, do not turn it into a single-language output; preserve "
    "each span's original language and wording.\n"
    "- Do not translate, localize, or replace code-switched words or phrases with equivalents in the surrounding "
    "language.\n"
    "If the system or user instructions explicitly ask for translation, follow that translation instruction instead "
    "of this preservation rule.";

namespace {

// Chooses the frame by looking for either marker anywhere in the context, with exact case. Field
// content is offered as background only, because a model could otherwise continue it as if it were
// earlier speech. Both frames end in a blank line, so the instruction can follow directly.
std::string context_frame(const std::string& c) {
  if (c.find("Focused field content:") != std::string::npos || c.find("Focused field selection:") != std::string::npos)
    return "Focused field reference (background only, not previous transcript):\n" + c +
           "\nUse this only for nearby terminology or selected text. Do not continue it, answer it, or rewrite the "
           "transcript to match it. If it conflicts with the transcript, preserve the transcript.\n\n";
  return "Previous transcript context (most recent last):\n" + c + "\n\n";
}

// Makes one pass over the input and never rescans what it inserted, so a transcript that itself
// contains "{transcript}" is not expanded again. The search string must not be empty: the position
// would stop advancing and the loop would not end.
std::string replace_all(std::string_view text, std::string_view what, std::string_view with) {
  std::string out;
  size_t at = 0;
  while (true) {
    size_t hit = text.find(what, at);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(at, hit - at)).append(with);
    at = hit + what.size();
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace

// Picks the user prompt in order of precedence: a custom user prompt that is not blank, then the
// URL request, then the default cleanup request. A custom user prompt therefore replaces the URL
// wording even in OpenUrl mode.
std::optional<CleanupPrompt> build_cleanup_prompt(std::string_view transcript,
                                                  const std::optional<std::string>& custom_system_prompt,
                                                  const std::optional<std::string>& custom_user_prompt,
                                                  const std::optional<std::string>& context,
                                                  std::optional<LlmMode> mode,
                                                  std::optional<EnglishSpellingPreference> spelling) {
  std::string_view t = trim_unicode_whitespace(transcript);
  if (t.empty()) return std::nullopt;
  // A prompt of white space only counts as absent. The flag is used again below, where it selects
  // neutral wording and leaves out the language rule.
  bool custom_system = custom_system_prompt && !is_blank(*custom_system_prompt);
  CleanupPrompt out;
  out.system_prompt =
      custom_system ? std::string(trim_unicode_whitespace(*custom_system_prompt)) : std::string(CLEANUP_SYSTEM_PROMPT);
  // Comparing an empty optional with a value gives false, so a missing mode means cleanup.
  bool open_url = mode == LlmMode::OpenUrl;
  // An alias for the field in out; whatever is appended here is already part of the returned
  // value.
  std::string& user = out.user_prompt;
  if (custom_user_prompt && !is_blank(*custom_user_prompt)) {
    std::string_view u = trim_unicode_whitespace(*custom_user_prompt);
    // With the transcript "hi", the template "Fix: {transcript}" becomes "Fix: hi", with each
    // placeholder filled. A template without the placeholder, such as "Fix this", gets the
    // transcript added after it in <transcript> tags, so the model receives it either way.
    std::string e = u.find("{transcript}") != std::string_view::npos
                        ? replace_all(u, "{transcript}", t)
                        : std::string(u) + "\n\n<transcript>\n" + std::string(t) + "\n</transcript>";
    // The context is added after the placeholders are filled, so a "{transcript}" inside the
    // context stays as literal text.
    if (context) user = context_frame(*context);
    user += trim_unicode_whitespace(e);
  } else if (open_url) {
    user = "Generate the best URL for the following dictated query:\n\n<query>\n" + std::string(t) +
           "\n</query>\n\nOutput only the raw URL starting with https://. No explanation, no markdown, just the URL.";
    // Leaves early, so a URL request carries neither context nor a spelling preference.
    return out;
  } else {
    // Context comes before the instruction, which keeps it outside the <transcript> tags that mark
    // the text to work on.
    if (context) user = context_frame(*context);
    user += custom_system ? "Process the following speech-to-text transcript according to the system instruction:"
                          : "Clean up the following speech-to-text transcript:";
    user += "\n\n<transcript>\n";
    user += t;
    user += "\n</transcript>\n\nOutput only the ";
    user += custom_system ? "processed text." : "cleaned transcript text.";
    // Left out under a custom system prompt, whose task may be something other than cleanup that
    // keeps the language.
    if (!custom_system) user += SOURCE_LANGUAGE_RULE;
  }
  // The default URL request has already returned, so the mode test matters only for a custom user
  // prompt in OpenUrl mode. The block goes last and starts with its own blank line, so it fits
  // after either kind of user prompt.
  if (spelling && !open_url) {
    user += "\n\nEnglish spelling preference:\n- In English-language spans, use ";
    user += *spelling == EnglishSpellingPreference::Australian ? "Australian English" : "British English";
    user +=
        " spelling.\n- Where the correct regional spelling depends on meaning or part of speech, use the surrounding "
        "context to choose the appropriate form.\n- Do not translate or alter non-English spans because of this "
        "preference.";
  }
  return out;
}

}  // namespace vantro::voice_engine::llm_cleanup

// Finalisation of one speaker utterance of the live meeting stream:
// language identification over the track's recent speech, recognition in
// pieces of at most 30 s, an observe-only cross-language check, the LLM
// cleanup with its fallbacks, and the transcript id and speaker label.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "kavlo/base/log.hpp"
#include "kavlo/base/utf8.hpp"
#include "vantro/voice_engine/meeting/stream.hpp"

namespace vantro::voice_engine::meeting {

namespace lc = vantro::voice_engine::llm_cleanup;

namespace {

// Lengths in samples at 16 kHz: 5 s for language identification, 0.2 s of silence between chunks,
// and 30 s for one recognition piece.
constexpr size_t kWindow = 80000;
constexpr size_t kGap = 3200;
constexpr size_t kPiece = 480000;

std::string trim(std::string_view s) { return std::string(kavlo::trim_unicode_space(s)); }

// Counts the starts of runs of non-space bytes, so text written without spaces counts as one word.
// The bytes are read as unsigned because std::isspace is undefined for negative values.
size_t word_count(std::string_view s) {
  size_t n = 0;
  bool in = false;
  for (unsigned char c : s) {
    const bool sp = std::isspace(c);
    if (!sp && !in) ++n;
    in = !sp;
  }
  return n;
}

const char* track_name(TranscriptTrack t) { return t == TranscriptTrack::System ? "System" : "Microphone"; }
const char* track_lower(TranscriptTrack t) { return t == TranscriptTrack::System ? "system" : "microphone"; }

struct MappedLanguage {
  const char* code;    // the text detector's ISO 639-3 code
  const char* script;  // the script such text is written in
};

// Drops any region or script suffix and ignores case before an exact lookup: "zh-Hant" is cut to
// "zh" and gives zho with Han. A code outside the table gives nullopt, which the verdict reports
// as unmapped.
std::optional<MappedLanguage> map_audio_language(std::string_view audio) {
  const size_t cut = audio.find_first_of("-_");
  std::string base(audio.substr(0, cut));
  for (auto& c : base) c = char(std::tolower(static_cast<unsigned char>(c)));
  struct Row {
    std::initializer_list<const char*> names;
    MappedLanguage lang;
  };
  static const Row rows[] = {
      {{"en", "eng"}, {"eng", "Latin"}},          {{"zh", "cmn", "chi"}, {"zho", "Han"}},
      {{"ja", "jp", "jpn"}, {"jpn", "Hiragana"}}, {{"ko", "kor"}, {"kor", "Hangul"}},
      {{"fr", "fra", "fre"}, {"fra", "Latin"}},   {{"de", "deu", "ger"}, {"deu", "Latin"}},
      {{"es", "spa"}, {"spa", "Latin"}},          {{"pt", "por"}, {"por", "Latin"}},
      {{"it", "ita"}, {"ita", "Latin"}},          {{"nl", "nld", "dut"}, {"nld", "Latin"}},
      {{"ru", "rus"}, {"rus", "Cyrillic"}},       {{"uk", "ukr"}, {"ukr", "Cyrillic"}},
      {{"ar", "ara"}, {"ara", "Arabic"}},         {{"hi", "hin"}, {"hin", "Devanagari"}},
      {{"th", "tha"}, {"tha", "Thai"}},           {{"vi", "vie"}, {"vie", "Latin"}},
      {{"tr", "tur"}, {"tur", "Latin"}},          {{"pl", "pol"}, {"pol", "Latin"}},
      {{"id", "ind", "ms", "msa", "may"}, {"ind", "Latin"}},
  };
  for (const auto& r : rows)
    for (const char* n : r.names)
      if (base == n) return r.lang;
  return std::nullopt;
}

std::optional<double> ratio(size_t chars, std::optional<double> divisor) {
  // Zero, infinity and NaN are not normal numbers, so an utterance with no voiced samples gets no
  // rate instead of a division by zero.
  if (!divisor || !std::isnormal(*divisor)) return std::nullopt;
  return double(chars) / *divisor;
}

}  // namespace

const char* guard_verdict_text(GuardVerdict v) {
  switch (v) {
    case GuardVerdict::Match: return "match";
    case GuardVerdict::CrossLanguageScript: return "cross_language_script";
    case GuardVerdict::CrossLanguageSameScript: return "cross_language_same_script_language";
    case GuardVerdict::NoAudioLanguage: return "uncertain_no_audio_language";
    case GuardVerdict::TextUndetectable: return "uncertain_text_undetectable";
    case GuardVerdict::UnmappedAudioLanguage: return "uncertain_unmapped_audio_language";
    default: return "uncertain_low_confidence";
  }
}

// The order of the checks decides the verdict: missing or unmapped audio language comes before
// undetectable text. A different script counts at any confidence, while a different language in
// the same script needs more than 0.9. For audio "de" and Dutch text, 0.95 gives
// CrossLanguageSameScript and exactly 0.9 gives LowConfidence.
GuardVerdict cross_language_verdict(const std::optional<std::string>& audio,
                                    const std::optional<lc::DetectedLanguage>& text) {
  if (!audio) return GuardVerdict::NoAudioLanguage;
  auto mapped = map_audio_language(*audio);
  if (!mapped) return GuardVerdict::UnmappedAudioLanguage;
  if (!text) return GuardVerdict::TextUndetectable;
  if (text->code == mapped->code) return GuardVerdict::Match;
  if (text->script != mapped->script) return GuardVerdict::CrossLanguageScript;
  return text->confidence > 0.9 ? GuardVerdict::CrossLanguageSameScript : GuardVerdict::LowConfidence;
}

// Puts the recent audio before the utterance's own and keeps the newest 5 s. With 2 s recent and 4
// s of chunks, 96000 samples are joined and the first 16000, all from the recent audio, are
// dropped.
std::vector<float> language_id_window(std::span<const float> recent, const SpeakerUtterance& u) {
  std::vector<float> joined(recent.begin(), recent.end());
  for (const auto& c : u.chunks) joined.insert(joined.end(), c.audio.begin(), c.audio.end());
  if (joined.size() > kWindow) joined.erase(joined.begin(), joined.end() - std::ptrdiff_t(kWindow));
  return joined;
}

// Walks from the newest final backwards so that blank texts do not use up the ten places, then
// reverses to return them oldest first.
std::vector<std::string> recent_context_texts(const std::vector<Transcript>& finals) {
  std::vector<std::string> out;
  for (auto it = finals.rbegin(); it != finals.rend() && out.size() < 10; ++it)
    if (!kavlo::trim_unicode_space(it->text).empty()) out.push_back(it->text);
  std::reverse(out.begin(), out.end());
  return out;
}

void LanguageCounts::update(const std::optional<std::string>& detected) {
  if (!detected) return;
  const uint64_t n = ++counts[*detected];
  // The comparison is strict, so a tie keeps the current language: with "en" dominant at 2, "de"
  // takes over at 3, not at 2.
  if (!dominant || n > counts[*dominant]) dominant = *detected;
}

// The info line carries only the length; the text itself goes out at debug level, in numbered
// fields of about 400 bytes within one event.
void log_text_in_pieces(bool output, const char* label, const std::string& stream_id, const char* track,
                        const std::string& text) {
  const char* what = output ? "cleanup output" : "cleanup input";
  KLOG_INFO(kStreamTarget, fmt::format("{} {}", label, what),
            {{"stream_id", stream_id}, {"track", track}, {"text_chars", lc::char_count(text)}});
  constexpr size_t kPieceBytes = 400;
  std::vector<kavlo::log::Field> fields{{"stream_id", stream_id}, {"track", track}};
  size_t i = 0, n = 0;
  while (i < text.size()) {
    // Steps back to the start of a character: if a three-byte one begins at byte 399, the cut
    // moves from 400 to 399 and the character opens the next piece.
    size_t e = std::min(text.size(), i + kPieceBytes);
    while (e < text.size() && (static_cast<unsigned char>(text[e]) & 0xC0) == 0x80) --e;  // keep UTF-8 whole
    // If stepping back leaves nothing to take, as malformed UTF-8 can cause, the cut returns to
    // the byte limit so the loop moves on.
    if (e <= i) e = std::min(text.size(), i + kPieceBytes);
    fields.emplace_back(fmt::format("text_{}", n++), text.substr(i, e - i));
    i = e;
  }
  KLOG_DEBUG(kStreamTarget, fmt::format("{} {} text", label, what), fields);
}

// Returns an error only when recognition fails, and nullopt when there is nothing to transcribe or
// no text comes out. A failed cleanup is not an error: the recognised text is used.
// `ctx.utterance_counter` must point to a live counter, since it is read without a check.
kavlo::Result<std::optional<Transcript>> transcribe_meeting_utterance(const SpeakerUtterance& u,
                                                                      std::span<const float> window,
                                                                      const UtteranceContext& ctx) {
  std::vector<float> input;
  for (size_t i = 0; i < u.chunks.size(); ++i) {
    // The silence goes between chunks only, and it counts towards the piece length and
    // `audio_sec`.
    if (i) input.insert(input.end(), kGap, 0.0f);
    input.insert(input.end(), u.chunks[i].audio.begin(), u.chunks[i].audio.end());
  }
  if (input.empty() || u.chunks.empty() || !ctx.asr || !ctx.asr->engine.backend) return std::optional<Transcript>{};
  const auto& engine = ctx.asr->engine;
  auto allowed = normalize_language_codes(engine.languages);
  // Detection limited to the engine's own languages, when it lists any. The result becomes the
  // transcript's detected_language; it is not passed to the recogniser below.
  std::optional<std::string> constrained = engine.backend->detect_language(window, allowed ? &*allowed : nullptr);

  std::string text;
  // Cuts at fixed sample counts: 40 s of input is 640000 samples, giving pieces of 480000 and
  // 160000. Blank pieces add no text and no extra space.
  for (size_t at = 0; at < input.size(); at += kPiece) {
    std::span<const float> piece(input.data() + at, std::min(kPiece, input.size() - at));
    auto r = ctx.asr_language_mode == kAsrLanguageModeUnset ? detect_language_and_transcribe(engine, piece)
                                                            : transcribe_with_language(*ctx.asr, piece, ctx.asr_language_mode);
    // One failed piece fails the whole utterance, and text from earlier pieces is discarded.
    if (!r) return kavlo::fail(std::move(r.error()));
    auto t = trim(*r);
    if (t.empty()) continue;
    if (!text.empty()) text.push_back(' ');
    text += t;
  }
  // These are stream times and include the real pauses between chunks, whereas `audio_sec` counts
  // each pause as 0.2 s. The two lengths can therefore differ.
  const double start = u.chunks.front().start_time, end = u.chunks.back().end_time;
  const double audio_sec = double(input.size()) / 16000.0;
  {
    std::vector<kavlo::log::Field> f{{"start", start}, {"end", end}, {"segments", u.chunks.size()},
                                     {"audio_sec", audio_sec}, {"words", word_count(text)}};
    if (u.speaker) f.emplace_back("speaker", *u.speaker);
    KLOG_INFO(kStreamTarget, "flush ASR", f);
  }

  // Observe only: how the recognised text's language compares with the audio's.
  {
    // Passes no list of allowed languages, unlike the call above, so both answers can be logged
    // side by side. Nothing in this block changes the text or the transcript.
    auto audio_language = engine.backend->detect_language(window, nullptr);
    auto detected = lc::detect_language(text);
    const auto verdict = cross_language_verdict(audio_language, detected);
    std::optional<double> voiced_sec;
    // Voiced time is summed only if every chunk is fully covered; a partial sum would be too small
    // and push the characters per second too high.
    if (std::all_of(u.chunks.begin(), u.chunks.end(), [](const SpeechChunk& c) { return c.fully_covered; })) {
      uint64_t v = 0;
      for (const auto& c : u.chunks) v += c.voiced_samples;
      voiced_sec = double(v) / 16000.0;
    }
    const size_t chars = lc::char_count(text);
    std::vector<kavlo::log::Field> f{{"start", start}, {"end", end}, {"track", track_lower(ctx.track)},
                                     {"verdict", guard_verdict_text(verdict)}, {"asr_audio_sec", audio_sec}};
    if (audio_language) f.emplace_back("audio_language", *audio_language);
    if (constrained) f.emplace_back("constrained_language", *constrained);
    if (detected) {
      f.emplace_back("text_language", detected->code);
      f.emplace_back("text_script", detected->script);
      f.emplace_back("text_confidence", detected->confidence);
      f.emplace_back("text_reliable", detected->confidence > 0.9);
    }
    if (auto r = ratio(chars, voiced_sec)) f.emplace_back("chars_per_voiced_second", *r);
    if (voiced_sec) f.emplace_back("voiced_sec", *voiced_sec);
    if (auto r = ratio(chars, audio_sec)) f.emplace_back("chars_per_asr_audio_second", *r);
    KLOG_INFO(kStreamTarget, "cross-language guard (observe only)", f);
  }

  std::string final_text = trim(text);
  if (!ctx.skip_llm_cleanup && !final_text.empty() && ctx.cleanup && *ctx.cleanup) {
    log_text_in_pieces(false, "meeting", ctx.stream_id, track_lower(ctx.track), final_text);
    std::optional<std::string> bullets;
    if (ctx.cleanup_context) bullets = lc::format_markdown_bullets(*ctx.cleanup_context);
    // The outcome holds cleaned text or one of two kinds of error. `final_text` is replaced only
    // by cleaned text that is not blank, so in every other case the recognised text stands.
    lc::BlockingCleanup outcome = (*ctx.cleanup)(final_text, ctx.llm_prompt, bullets, ctx.dominant_language);
    if (auto* cleaned = std::get_if<std::string>(&outcome)) {
      auto t = trim(*cleaned);
      if (!t.empty()) final_text = std::move(t);
    } else if (auto* msg = std::get_if<lc::CleanupStreamError>(&outcome)) {
      KLOG_WARN("vantro_voice_engine::llm_cleanup", "Transcript cleanup failed", {{"error", msg->message}});
      KLOG_DEBUG("vantro_voice_engine::llm_cleanup", "Transcript cleanup fallback to raw");
    } else if (auto* err = std::get_if<kavlo::Error>(&outcome)) {
      KLOG_WARN("vantro_voice_engine::llm_cleanup", "Transcript cleanup failed", {{"error", err->display()}});
      KLOG_DEBUG("vantro_voice_engine::llm_cleanup", "Transcript cleanup fallback to raw");
    }
    log_text_in_pieces(true, "meeting", ctx.stream_id, track_lower(ctx.track), final_text);
  }
  final_text = trim(final_text);
  // Leaves before the counter is touched, so an utterance without text uses up no number.
  if (final_text.empty()) return std::optional<Transcript>{};
  Transcript t;
  // The counter belongs to the caller and outlives this call. When both tracks share one,
  // numbering runs across them, as in Microphone-0 followed by System-1.
  uint64_t& counter = *ctx.utterance_counter;
  t.uuid = fmt::format("local-stream-{}-{}-{}", ctx.stream_id, track_name(ctx.track), counter);
  // Stops at the maximum, because wrapping to 0 would bring back the earliest ids.
  if (counter < UINT64_MAX) ++counter;
  t.text = std::move(final_text);
  t.start_time = start;
  t.end_time = end;
  // The prefix keeps equal speaker numbers on the two tracks apart: speaker 1 becomes "sys_1" or
  // "mic_1". An unknown speaker leaves the field unset.
  if (u.speaker)
    t.speaker = fmt::format("{}_{}", ctx.track == TranscriptTrack::System ? "sys" : "mic", *u.speaker);
  t.is_final = true;
  t.track = ctx.track;
  t.detected_language = constrained;
  return std::optional<Transcript>(std::move(t));
}

}  // namespace vantro::voice_engine::meeting

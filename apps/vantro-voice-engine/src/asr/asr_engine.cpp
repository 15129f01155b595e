/*
 * Turns audio samples into text with local speech models, detects the spoken language and splits
 * long segments at low-scoring frames. An engine pairs its settings with a back end;
 * detect_language_and_transcribe first records a language in the engine's last_language, then lets
 * the back end recognise the samples. The models are process-wide, while hot words belong to one
 * back end and are copied out under a mutex before a model runs. Failures come back as values, and
 * the batch calls keep results in slice order so that callers can match them by index.
 */
#include "vantro/voice_engine/asr/asr_engine.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "kavlo/base/log.hpp"
#include "kavlo/base/utf8.hpp"
#include "vantro/models/asr/parakeet.hpp"
#include "vantro/models/asr/qwen3_asr.hpp"
#include "vantro/models/lang_id/lang_id.hpp"

namespace vantro::voice_engine::asr {

namespace vm = vantro::models;

std::string_view asr_model_kind_name(AsrModelKind kind) {
  switch (kind) {
    case AsrModelKind::ParakeetTdt: return "ParakeetTdt";
    case AsrModelKind::Qwen3Asr: return "Qwen3Asr";
    default: return "Cohere";
  }
}

// Only SegmentFailed uses text, and only the default branch, a mismatch between result and segment
// counts, uses results and segments.
std::string AsrError::display() const {
  switch (kind) {
    case Kind::SegmentFailed: return fmt::format("ASR segment failed: {}", text);
    case Kind::InputDropped: return "ASR input audio was dropped";
    case Kind::WorkerDisconnected: return "ASR worker disconnected";
    default: return fmt::format("ASR returned {} results for {} segments", results, segments);
  }
}

namespace {

std::string trimmed(std::string_view s) { return std::string(kavlo::trim_unicode_space(s)); }

// Counts code points by skipping UTF-8 continuation bytes (10xxxxxx), so a two-byte "é" adds 1.
// The input is not validated.
size_t utf8_chars(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// ---- the model-backed back end ----

struct ParakeetHotwordState {
  std::shared_ptr<vm::ParakeetHotwords> set;
};

// Back end over the global models. It holds no model itself: each call fetches one and reports an
// error, or no language, when that fails. The hot-word mutexes are held only to copy or swap the
// words, never during recognition, so set_hot_words does not wait for a running transcription.
class ModelAsrBackend final : public AsrBackend {
 public:
  explicit ModelAsrBackend(const AsrEngineSettings& s)
      : session_id_(s.session_id),
        surface_(s.inference_surface),
        alpha_(s.hot_words_boosting_alpha),
        context_score_(s.hot_words_context_score),
        depth_scaling_(s.hot_words_depth_scaling) {
    // Runs in the body because it reads alpha_, context_score_ and depth_scaling_, which must be
    // set by then.
    set_hot_words(s.hot_words);
  }

  AsrText transcribe(std::span<const float> samples, AsrModelKind kind,
                     const std::optional<std::string>& language) override {
    // Guards the i32 sample count; at 16 kHz the limit is about 37 hours of audio.
    if (samples.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
      return kavlo::fail("sample length does not fit i32");
    switch (kind) {
      case AsrModelKind::ParakeetTdt: return parakeet(samples);
      case AsrModelKind::Qwen3Asr: return qwen3(samples, language);
      default: return kavlo::fail(kCohereNotBuilt);
    }
  }

  // Chunks of the batch size, each one batched recognition; a failed chunk
  // falls back to recognising its slices one by one.
  std::vector<AsrText> transcribe_batch(const std::vector<std::span<const float>>& slices, AsrModelKind kind,
                                        const std::optional<std::string>& language, size_t batch_size) override {
    std::vector<AsrText> out;
    out.reserve(slices.size());
    // Fills the result with the same error for each slice, so the caller still gets one entry per
    // slice. Call it only while out is empty; after a partial fill the result would be longer than
    // slices.
    const auto fail_all = [&](const std::string& e) {
      for (size_t i = 0; i < slices.size(); ++i) out.push_back(kavlo::fail(e));
      return std::move(out);
    };
    if (slices.empty()) return out;
    if (kind == AsrModelKind::Cohere) return fail_all(kCohereNotBuilt);
    if (batch_size > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return fail_all("batch_size does not fit i32");
    for (const auto& s : slices)
      if (s.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return fail_all("sample length does not fit i32");
    // A batch size of 0 counts as 1, otherwise the loops below would never advance. With 10 slices
    // and a batch size of 4 the chunks hold 4, 4 and 2.
    const size_t chunk = std::max<size_t>(batch_size, 1);
    if (kind == AsrModelKind::Qwen3Asr) {
      auto rt = vm::global_qwen3_asr_model();
      if (!rt) return fail_all(rt.error().display());
      std::vector<std::string> words;
      {
        std::lock_guard lk(qwen3_mu_);
        words = qwen3_words_;
      }
      // Built once from the copied words, so all batched calls here share one prompt even if
      // set_hot_words runs meanwhile.
      const auto prompt = qwen3_hotword_prompt(words);
      const std::optional<std::string> prompt_text = prompt ? std::optional(prompt->prompt) : std::nullopt;
      for (size_t at = 0; at < slices.size(); at += chunk) {
        const std::vector<std::span<const float>> part(slices.begin() + at,
                                                       slices.begin() + std::min(slices.size(), at + chunk));
        if (part.size() == 1) {
          out.push_back(qwen3_once(part[0], language, prompt_text));
          continue;
        }
        // These views point into language and prompt_text, which both outlive the call.
        std::optional<std::string_view> lang, p;
        if (language) lang = *language;
        if (prompt_text) p = *prompt_text;
        auto texts = vm::qwen3_asr_transcribe_batch_pcm(**rt, part, lang, p);
        // Appends as many texts as came back; the match with slices relies on the model returning
        // one text per slice.
        if (texts) {
          for (auto& t : *texts) out.push_back(std::move(t));
          continue;
        }
        KLOG_WARN(kAsrTarget, fmt::format("batch ASR failed, falling back to single: {}", texts.error().display()));
        // Goes through transcribe rather than qwen3_once, so each slice reads the current hot
        // words again and gets the echo check of qwen3. One bad slice then costs only its own
        // entry, not the whole chunk.
        for (const auto& s : part) out.push_back(transcribe(s, kind, language));
      }
      return out;
    }
    std::shared_ptr<vm::ParakeetHotwords> set;
    {
      std::lock_guard lk(parakeet_mu_);
      // Copies the pointer, not the words. set_hot_words puts a new set in place of the old one,
      // so this batch keeps the set it started with.
      set = parakeet_words_;
    }
    auto rt = vm::global_parakeet_model();
    if (!rt) return fail_all(rt.error().display());
    // Held until the function returns, across all chunks and fallbacks, so other Parakeet calls of
    // this class wait for the whole batch.
    std::lock_guard lk((*rt)->lock);
    if (!(*rt)->tokenizer) return fail_all("Parakeet tokenizer is not loaded");
    std::shared_ptr<const pkt_hotword_boost> boost;
    // Stays null without hot words. Otherwise one boost object serves all chunks and the fallback.
    if (set && !set->words.empty()) boost = vm::parakeet_hotword_boost(*set, **rt);
    for (size_t at = 0; at < slices.size(); at += chunk) {
      const std::vector<std::span<const float>> part(slices.begin() + at,
                                                     slices.begin() + std::min(slices.size(), at + chunk));
      auto texts = vm::parakeet_transcribe_batch((*rt)->context, *(*rt)->tokenizer, part, boost.get());
      if (texts) {
        for (auto& t : *texts) out.push_back(trimmed(t));
        continue;
      }
      KLOG_WARN(kAsrTarget, fmt::format("Parakeet batch ASR failed, falling back: {}", texts.error().display()));
      // Calls the model directly, because parakeet() would take the model lock that this function
      // already holds.
      for (const auto& s : part) {
        auto t = vm::parakeet_transcribe((*rt)->context, *(*rt)->tokenizer, s.data(), s.size(), boost.get());
        out.push_back(t ? AsrText(trimmed(*t)) : AsrText(kavlo::fail(t.error().display())));
      }
    }
    return out;
  }

  // Any failure, from a missing model to a label index out of range, gives no value, so callers
  // cannot tell an error from an undecided result.
  std::optional<std::string> detect_language(std::span<const float> samples,
                                             const std::set<std::string>* allowed) override {
    if (samples.empty()) return std::nullopt;
    auto rt = vm::global_lang_id_model();
    if (!rt) return std::nullopt;
    auto logits = vm::lang_id_infer(**rt, samples.data(), samples.size());
    if (!logits) return std::nullopt;
    auto idx = vm::lang_id_logits_to_language(*logits, (*rt)->labels, allowed);
    if (!idx || *idx >= (*rt)->labels.size()) return std::nullopt;
    return (*rt)->labels[*idx];
  }

  // Chunks of the batch size, the last one filled up by repeating its last
  // slice so that every classifier call has the same shape.
  std::vector<std::optional<std::string>> detect_language_batch(const std::vector<std::span<const float>>& slices,
                                                                size_t batch_size,
                                                                const std::set<std::string>* allowed) override {
    std::vector<std::optional<std::string>> out;
    auto rt = vm::global_lang_id_model();
    // One empty entry per slice, so indexes still line up when the model is unavailable.
    if (!rt) return std::vector<std::optional<std::string>>(slices.size());
    const size_t chunk = std::max<size_t>(batch_size, 1);
    for (size_t at = 0; at < slices.size(); at += chunk) {
      // Number of genuine slices in this chunk; the padding after them is classified too, but its
      // results are never read. With 10 slices and a batch size of 4, the last chunk has real = 2
      // and two copies of slice 9. The loop condition keeps real at 1 or more, so part.back()
      // exists.
      const size_t real = std::min(chunk, slices.size() - at);
      std::vector<std::span<const float>> part(slices.begin() + at, slices.begin() + at + real);
      while (part.size() < chunk) part.push_back(part.back());
      auto logits = vm::lang_id_infer_batch(**rt, part);
      if (!logits) {
        KLOG_DEBUG(kAsrTarget, "lang-id batch prediction failed", {{"e", logits.error().display()}});
        // Adds real entries, not chunk, to keep later slices at their own index.
        out.insert(out.end(), real, std::nullopt);
        continue;
      }
      for (size_t i = 0; i < real; ++i) {
        auto idx = vm::lang_id_logits_to_language((*logits)[i], (*rt)->labels, allowed);
        out.push_back(idx && *idx < (*rt)->labels.size() ? std::optional((*rt)->labels[*idx]) : std::nullopt);
      }
    }
    return out;
  }

#ifdef KAVLO_TEST_HOOKS
  // Parakeet words come back sorted, and the words for any other kind in the order they were
  // given.
  std::vector<std::string> hot_words_of(AsrModelKind kind) {
    if (kind == AsrModelKind::ParakeetTdt) {
      std::lock_guard lk(parakeet_mu_);
      return parakeet_words_ ? parakeet_words_->words : std::vector<std::string>{};
    }
    std::lock_guard lk(qwen3_mu_);
    return qwen3_words_;
  }
#endif

  // Parakeet gets a sorted copy, while Qwen3 keeps the caller's order, which is the order of words
  // in its prompt. The new Parakeet set is completed before the lock is taken and swapped in
  // whole, so readers never see a half-filled one. The two locks are taken one after the other,
  // never nested.
  void set_hot_words(std::vector<std::string> words) override {
    auto set = std::make_shared<vm::ParakeetHotwords>();
    set->words = words;
    std::sort(set->words.begin(), set->words.end());
    set->boost_params.boosting_alpha = alpha_;
    set->boost_params.context_score = context_score_;
    set->boost_params.depth_scaling = depth_scaling_;
    {
      std::lock_guard lk(parakeet_mu_);
      parakeet_words_ = std::move(set);
    }
    std::lock_guard lk(qwen3_mu_);
    qwen3_words_ = std::move(words);
  }

 private:
  // Takes the hot-word snapshot first and releases parakeet_mu_ before locking the model; keep
  // that order so that set_hot_words never waits for a recognition.
  AsrText parakeet(std::span<const float> samples) {
    std::shared_ptr<vm::ParakeetHotwords> set;
    {
      std::lock_guard lk(parakeet_mu_);
      set = parakeet_words_;
    }
    auto rt = vm::global_parakeet_model();
    if (!rt) return kavlo::fail(rt.error().display());
    std::lock_guard lk((*rt)->lock);
    std::shared_ptr<const pkt_hotword_boost> boost;
    if (set && !set->words.empty()) boost = vm::parakeet_hotword_boost(*set, **rt);
    if (!(*rt)->tokenizer) return kavlo::fail("Parakeet tokenizer is not loaded");
    auto text = vm::parakeet_transcribe((*rt)->context, *(*rt)->tokenizer, samples.data(), samples.size(), boost.get());
    if (!text) return kavlo::fail(text.error().display());
    return trimmed(*text);
  }

  // One recognition with exactly the prompt it is given. It neither reads qwen3_words_ nor checks
  // for an echo, which lets qwen3 use it again for the retry.
  AsrText qwen3_once(std::span<const float> samples, const std::optional<std::string>& language,
                     const std::optional<std::string>& prompt) {
    auto rt = vm::global_qwen3_asr_model();
    if (!rt) return kavlo::fail(rt.error().display());
    // The last field is the audio length in seconds at 16 kHz: 48000 samples give 3.0.
    vm::Qwen3InferenceContext ctx{session_id_, surface_, static_cast<double>(samples.size()) / 16000.0};
    std::optional<std::string_view> lang, p;
    if (language) lang = *language;
    if (prompt) p = *prompt;
    auto text = vm::qwen3_asr_transcribe_pcm(**rt, samples.data(), samples.size(), lang, p, &ctx);
    if (!text) return kavlo::fail(text.error().display());
    return std::move(*text);
  }

  AsrText qwen3(std::span<const float> samples, const std::optional<std::string>& language) {
    std::vector<std::string> words;
    {
      std::lock_guard lk(qwen3_mu_);
      words = qwen3_words_;
    }
    auto prompt = qwen3_hotword_prompt(words);
    auto r = qwen3_once(samples, language, prompt ? std::optional(prompt->prompt) : std::nullopt);
    // A text that consists of nothing but the hot-word prompt says nothing about the audio, so it
    // is discarded and the samples are recognised again without a prompt. The second text is
    // returned unchecked, as there was no context to copy. If the retry fails, the caller gets an
    // error, not the echoed words.
    if (r && prompt && qwen3_text_echoes_prompt(*r, *prompt)) {
      KLOG_WARN(kAsrTarget, "Qwen3 copied the complete hot-word context; retrying once without context",
                {{"hot_word_count", prompt->count}, {"output_chars", utf8_chars(*r)}});
      auto again = qwen3_once(samples, language, std::nullopt);
      if (!again)
        return kavlo::fail(fmt::format("Qwen3 ASR retry without hot-word context failed: {}", again.error().display()));
      return again;
    }
    return r;
  }

  std::optional<std::string> session_id_, surface_;
  float alpha_, context_score_, depth_scaling_;
  // Guards the pointer parakeet_words_. A set already handed out stays alive through its
  // shared_ptr after a swap.
  std::mutex parakeet_mu_;
  std::shared_ptr<vm::ParakeetHotwords> parakeet_words_;
  std::mutex qwen3_mu_;
  std::vector<std::string> qwen3_words_;
};

// Echo normalisation: trimmed, trailing full stops and then white space
// removed, white space collapsed inside each comma-separated piece.
std::string echo_normalize(std::string_view x) {
  std::string s = trimmed(x);
  // Strips any mix of ASCII and ideographic full stops (U+3002) from the end, so "Foo.." becomes
  // "Foo". White space between stops ends the loop.
  for (;;) {
    if (!s.empty() && s.back() == '.') {
      s.pop_back();
    } else if (s.size() >= 3 && s.compare(s.size() - 3, 3, "\xe3\x80\x82") == 0) {
      s.resize(s.size() - 3);
    } else {
      break;
    }
  }
  // Trims again, because "Foo ." leaves "Foo " once the stop is gone.
  s = std::string(kavlo::trim_unicode_space(s));
  std::vector<std::string> pieces;
  std::string cur;
  for (size_t i = 0; i < s.size();) {
    if (s[i] == ',') {
      pieces.push_back(std::move(cur));
      cur.clear();
      // Both the ASCII comma and the three-byte fullwidth comma (U+FF0C) separate pieces, and both
      // are written back as ",". Copying the other bytes singly is harmless, since UTF-8
      // continuation bytes never equal an ASCII comma.
      i += 1;
    } else if (s.compare(i, 3, "\xef\xbc\x8c") == 0) {
      pieces.push_back(std::move(cur));
      cur.clear();
      i += 3;
    } else {
      cur.push_back(s[i++]);
    }
  }
  pieces.push_back(std::move(cur));
  std::string out;
  for (size_t p = 0; p < pieces.size(); ++p) {
    // Empty pieces keep their comma, so "a,,b" stays different from "a,b", while "Foo , Bar" and
    // "Foo,Bar" become equal. Letter case is left alone.
    if (p) out.push_back(',');
    std::string words;
    std::string_view rest = pieces[p];
    for (;;) {
      rest = kavlo::trim_unicode_space(rest);
      if (rest.empty()) break;
      size_t e = 0;
      while (e < rest.size() && !std::isspace(static_cast<unsigned char>(rest[e]))) ++e;
      if (!words.empty()) words.push_back(' ');
      words.append(rest.substr(0, e));
      rest.remove_prefix(e);
    }
    out += words;
  }
  return out;
}

}  // namespace

AsrEngine make_asr_engine(const AsrEngineSettings& s, std::shared_ptr<AsrBackend> backend) {
  AsrEngine e;
  // Copies the settings into the base part of the engine only; the back end is attached
  // separately.
  static_cast<AsrEngineSettings&>(e) = s;
  e.backend = std::move(backend);
  return e;
}

// Replaces absent options with defaults and keeps the resolved values both in the meeting engine
// and in the settings passed on, so the two agree. A non-empty make replaces the model-backed
// engine.
MeetingAsrEngine create_asr_engine(const AsrEngineConfig& config, const AsrEngineMaker& make) {
  MeetingAsrEngine e;
  e.config = config;
  e.hot_words = config.hot_words.value_or(std::vector<std::string>{});
  e.sorted_hot_words = e.hot_words;
  std::stable_sort(e.sorted_hot_words.begin(), e.sorted_hot_words.end());
  e.boosting_alpha = config.boosting_alpha.value_or(1.5f);
  e.context_score = config.context_score.value_or(1.0f);
  e.depth_scaling = config.depth_scaling.value_or(2.0f);
  e.asr_language_mode = config.asr_language_mode;
  AsrEngineSettings s;
  s.languages = config.languages.value_or(std::vector<std::string>{});
  s.hot_words = e.hot_words;  // the back end sorts its own copy for Parakeet
  s.session_id = config.session_hint;
  s.inference_surface = config.context_label;
  s.hot_words_boosting_alpha = e.boosting_alpha;
  s.hot_words_context_score = e.context_score;
  s.hot_words_depth_scaling = e.depth_scaling;
  s.model_kind = config.model_kind;
  e.engine = make ? make(s) : make_asr_engine(s);
  return e;
}

AsrEngine make_asr_engine(const AsrEngineSettings& s) {
  return make_asr_engine(s, std::make_shared<ModelAsrBackend>(s));
}

#ifdef KAVLO_TEST_HOOKS
std::optional<std::vector<std::string>> model_backend_hot_words_for_tests(const AsrEngine& engine, AsrModelKind kind) {
  // The cast gives null for a missing back end as well as for one of another type, so both return
  // nothing.
  auto* model = dynamic_cast<ModelAsrBackend*>(engine.backend.get());
  if (!model) return std::nullopt;
  return model->hot_words_of(kind);
}
#endif

// Builds the set of codes that language detection may choose from. Each known family adds all its
// spellings, so the result does not depend on which one was configured: "jp" gives ja, jp and jpn.
// English variants collapse to "en", and unknown codes pass through as normalized.
std::optional<std::set<std::string>> normalize_language_codes(const std::vector<std::string>& languages) {
  std::set<std::string> out;
  for (const auto& raw : languages) {
    auto l = voice_engine::llm_cleanup::normalize_language_entry(raw);
    if (l == "zh" || l == "cmn" || l == "zh-cn" || l == "zh-hans") {
      out.insert({"zh", "zh-cn", "zh-hans", "cmn"});
    } else if (l == "ja" || l == "jp" || l == "jpn") {
      out.insert({"ja", "jp", "jpn"});
    } else if (l == "ko" || l == "kr" || l == "kor") {
      out.insert({"ko", "kr", "kor"});
    } else if (l == "en" || l == "en-us" || l == "en-au" || l == "en-gb" || l == "en-uk") {
      out.insert("en");
    } else if (l != "auto") {
      out.insert(l);
    }
  }
  // No value means no restriction. This happens for an empty list and for one holding only "auto";
  // "auto" next to other codes is simply ignored.
  if (out.empty()) return std::nullopt;
  return out;
}

AsrText detect_language_and_transcribe(const AsrEngine& engine, std::span<const float> samples,
                                       std::optional<std::span<const float>> language_input) {
  if (!engine.backend) return kavlo::fail("ASR back end missing");
  // An explicitly configured language is recorded as it is, which saves the classifier run.
  if (auto fixed = first_explicit_language(engine.languages)) {
    std::lock_guard lk(engine.last_language->mu);
    engine.last_language->value = std::move(fixed);
  } else {
    auto allowed = normalize_language_codes(engine.languages);
    std::span<const float> window = language_input.value_or(samples);
    // Detection looks at no more than the last 80000 samples, 5 seconds at 16 kHz; transcription
    // below still gets all samples.
    if (window.size() > 80000) window = window.subspan(window.size() - 80000);
    // Detection runs without the lock. When it finds nothing, the previously recorded language
    // stays in place.
    if (auto code = engine.backend->detect_language(window, allowed ? &*allowed : nullptr)) {
      std::lock_guard lk(engine.last_language->mu);
      engine.last_language->value = std::move(code);
    }
  }
  // The language passed on is resolved from the engine's settings; the detected code serves only
  // last_language_snapshot.
  return engine.backend->transcribe(samples, engine.model_kind, resolve_asr_language(engine.languages, engine.model_kind, std::nullopt));
}

// Returns a copy made under the lock, since a transcription on another thread may be replacing the
// value.
std::optional<std::string> last_language_snapshot(const AsrEngine& engine) {
  std::lock_guard lk(engine.last_language->mu);
  return engine.last_language->value;
}

// Trims the words and drops empty and repeated ones, keeping the first occurrence; the comparison
// is case-sensitive. {" Foo ", "", "Foo", "Bar"} gives joined "Foo, Bar", prompt "Vocabulary: Foo,
// Bar." and count 2. Without a usable word there is no prompt at all.
std::optional<Qwen3HotwordPrompt> qwen3_hotword_prompt(const std::vector<std::string>& hot_words) {
  std::vector<std::string> kept;
  for (const auto& w : hot_words) {
    auto t = trimmed(w);
    if (t.empty() || std::find(kept.begin(), kept.end(), t) != kept.end()) continue;
    kept.push_back(std::move(t));
  }
  if (kept.empty()) return std::nullopt;
  Qwen3HotwordPrompt p;
  p.joined = fmt::format("{}", fmt::join(kept, ", "));
  p.prompt = fmt::format("Vocabulary: {}.", p.joined);
  p.count = kept.size();
  return p;
}

bool qwen3_text_echoes_prompt(std::string_view text, const Qwen3HotwordPrompt& prompt) {
  auto n = echo_normalize(text);
  if (n == echo_normalize(prompt.prompt)) return true;
  // The bare word list counts as an echo only from two words on: with the single hot word "Foo",
  // the text "Foo." may be what was really said.
  return prompt.count >= 2 && n == echo_normalize(prompt.joined);
}

// Chooses how many 1024-sample frames go into the head; scores[i] belongs to frame i. The upper
// bound g is the number of whole frames that fit the samples, the scores and the limit, but at
// least 1, so even a limit of 0 makes progress. With 102400 samples, 100 scores and a limit of
// 81920, g is 80.
size_t split_frame_count(size_t n, std::span<const float> scores, size_t limit) {
  const size_t f = std::min(n / 1024, scores.size());
  const size_t g = std::max<size_t>(1, std::min(f, std::max<size_t>(1, std::min(n, limit) / 1024)));
  std::optional<size_t> best;
  float best_score = 0;
  // Tries g and up to 46 smaller counts, 34 to 80 in that example. A count of c is judged by
  // scores[c - 1], the last frame of the head, so the cut falls right after the lowest-scoring
  // frame.
  for (size_t c = g > 46 ? g - 46 : 0; c <= g; ++c) {
    if (c < 1 || c - 1 >= f) continue;
    float s = scores[c - 1];
    // A NaN compares false with everything; taken as the first best, it would block all later
    // candidates.
    if (std::isnan(s)) continue;
    if (!best || s <= best_score) {  // equal scores: the larger count wins
      best = c;
      best_score = s;
    }
  }
  // Falls back to the largest count when no score was usable, because all were NaN or there was
  // not one whole frame.
  return best.value_or(g);
}

std::pair<AsrSegment, AsrSegment> split_audio_for_asr(AsrSegment seg, size_t limit) {
  // Without scores there is nothing to choose a cut by, so the whole segment becomes the head,
  // whatever the limit, and the tail is empty.
  if (seg.scores.empty()) return {std::move(seg), AsrSegment{}};
  const size_t c = split_frame_count(seg.samples.size(), seg.scores, limit);
  // Samples and scores are cut at the same frame count, which keeps scores aligned with frames in
  // both halves. The clamp matters for short input: 500 samples with one score give c = 1, and cut
  // becomes 500 instead of 1024, leaving no samples in the tail.
  const size_t cut = std::min(seg.samples.size(), c * 1024);
  const size_t score_cut = std::min(seg.scores.size(), c);
  AsrSegment head, tail;
  head.samples.assign(seg.samples.begin(), seg.samples.begin() + static_cast<std::ptrdiff_t>(cut));
  tail.samples.assign(seg.samples.begin() + static_cast<std::ptrdiff_t>(cut), seg.samples.end());
  head.scores.assign(seg.scores.begin(), seg.scores.begin() + static_cast<std::ptrdiff_t>(score_cut));
  tail.scores.assign(seg.scores.begin() + static_cast<std::ptrdiff_t>(score_cut), seg.scores.end());
  return {std::move(head), std::move(tail)};
}

}  // namespace vantro::voice_engine::asr

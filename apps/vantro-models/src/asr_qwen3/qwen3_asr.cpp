/*
 * Turns PCM audio into text through a C speech recogniser, one clip or a batch at a time. A
 * process-wide holder loads the model and hands out a runtime that owns the recogniser handle, the
 * tokenizer and the mutex that guards the handle. A transcription first turns the optional prompt
 * into token ids, replaces non-finite samples, derives a token limit from the audio length, and
 * then calls the recogniser under the mutex. The text that comes back is copied, freed, and
 * stripped of a leading language tag before it is returned. Failures travel as Result values that
 * gain context on the way up.
 */
#include "vantro/models/asr/qwen3_asr.hpp"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <functional>

#include <fmt/format.h>

#include "kavlo/base/log.hpp"
#include "kavlo/base/stop_request.hpp"
#include "kavlo/base/utf8.hpp"
#include "vantro/models/utils/model_catalog.hpp"
#include "vantro/models/utils/text.hpp"
#include "vantro/models/utils/tokenizers.hpp"

namespace vantro::models {
namespace {

constexpr const char* kTarget = "vantro_models::asr::qwen3_asr";

using Clock = std::chrono::steady_clock;

int64_t ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

// Names must be lower case, because they are compared with a lowered copy of the text. "none" is
// matched like the others but is reported as no language.
constexpr const char* kLanguages[] = {
    "chinese", "english", "cantonese", "japanese", "korean", "german", "french", "spanish", "italian",
    "portuguese", "russian", "arabic", "hindi", "thai", "vietnamese", "indonesian", "malay", "turkish",
    "polish", "dutch", "swedish", "norwegian", "danish", "finnish", "greek", "czech", "hungarian",
    "romanian", "ukrainian", "hebrew", "tagalog", "filipino", "persian", "macedonian", "brazilian_portuguese",
    "none"};

// Strips leading space only: "  a b " gives "a b ". It relies on the trimmed view pointing into s,
// since the pointer difference is the number of bytes to drop; the empty case leaves before that
// subtraction.
std::string_view trim_left(std::string_view s) {
  const std::string_view t = kavlo::trim_unicode_space(s);
  if (t.empty()) return {};
  return s.substr(static_cast<size_t>(t.data() - s.data()));
}

// The runtime owns the handle from the moment it is created, so each later failure return frees it
// through the destructor.
kavlo::Result<std::unique_ptr<Qwen3AsrRuntime>> load() {
  const auto t0 = Clock::now();
  auto path = resolve_model_path(catalog::kQwen3Asr);
  if (!path) return kavlo::fail(std::move(path.error()));
  auto rt = std::make_unique<Qwen3AsrRuntime>();
  rt->handle = qwen3_asr_create();
  if (!rt->handle) return kavlo::fail(kavlo::Error("qwen3_asr_create returned null").context("create Qwen3 ASR"));
  // c_str() would be read only up to the first null byte, so such a path would name a different
  // file.
  if (path->find('\0') != std::string::npos)
    return kavlo::fail(kavlo::Error("qwen3_asr model path contains null").context("load Qwen3 ASR model"));
  // The error text is read from the handle while building the result, before rt goes out of scope
  // and frees that handle.
  if (!qwen3_asr_load_model(rt->handle, path->c_str()))
    return kavlo::fail(kavlo::Error(fmt::format("qwen3_asr_load_model failed for {}", *path))
                           .caused_by(kavlo::Error(kavlo::lossy_utf8(qwen3_asr_last_error(rt->handle))))
                           .context("load Qwen3 ASR model"));
  const auto elapsed = Clock::now() - t0;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  // Whole seconds and the remainder are converted apart: 2.345678 s gives 2 * 1000 + 345 = 2345
  // ms.
  const int64_t load_ms =
      secs.count() * 1000 + std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs).count() / 1000000;
  KLOG_INFO(kTarget, "Loaded Qwen3 ASR model", {{"model_load_ms", load_ms}});
  // The result is not checked here: without a tokenizer the runtime still loads, and only a
  // non-empty prompt fails later. This step also falls outside the logged load time.
  rt->tokenizer = load_gguf_bpe_tokenizer(*path);
  return rt;
}

}  // namespace

// Also runs for a runtime whose load failed part way, so the handle may still be null and the
// tokenizer unset.
Qwen3AsrRuntime::~Qwen3AsrRuntime() {
  qwen3_asr_free(handle);
  handle = nullptr;
  language.reset();
  prompt_tokens.clear();
  tokenizer.reset();
}

kavlo::Result<std::unique_ptr<Qwen3AsrRuntime>> init_qwen3_asr_runtime() {
  auto rt = load();
  if (!rt) return kavlo::fail(std::move(rt.error()).context("load Qwen3 ASR"));
  return rt;
}

// The function-local static is built once, on the first call, even when several threads arrive
// together. The holder is given the loader as a callback, so callers share one runtime instead of
// each loading a model.
GlobalModel<Qwen3AsrRuntime>& qwen3_asr_holder() {
  static GlobalModel<Qwen3AsrRuntime> holder(ShutdownStep::Qwen3Asr, [] { return init_qwen3_asr_runtime(); });
  return holder;
}

kavlo::Result<ModelGuard<Qwen3AsrRuntime>> global_qwen3_asr_model() { return qwen3_asr_holder().get(); }

// Allows 25 tokens per 16000 samples, rounded up, plus 64, then caps that at max_tokens. 160000
// samples give 10 * 25 + 64 = 314; with max_tokens 256 the result is 256.
int32_t qwen3_token_limit(size_t n_samples, int32_t max_tokens) {
  const double limit = std::ceil(static_cast<double>(n_samples) / 16000.0 * 25.0) + 64.0;
  // Compared as a double before the cast, because converting an out-of-range double to an integer
  // is undefined.
  int64_t v = limit >= static_cast<double>(INT32_MAX) ? INT32_MAX : static_cast<int64_t>(limit);
  v = std::min<int64_t>(v, max_tokens);
  // The floor comes after the cap, so a zero or negative max_tokens still yields 1.
  return static_cast<int32_t>(std::max<int64_t>(v, 1));
}

kavlo::Result<std::vector<int32_t>> encode_qwen3_prompt_prefix(const Qwen3AsrRuntime& rt, std::string_view text) {
  if (!rt.tokenizer) return kavlo::fail("tokenizer not available (GGUF missing tokenizer.huggingface.json)");
  auto ids = rt.tokenizer->encode(text);
  if (!ids) return kavlo::failf("tokenizer encode failed: {}", ids.error().display());
  return std::move(*ids);
}

// Takes ownership of text: the bytes are copied first, then the buffer is freed, so the caller
// must not use the pointer again. Null gives an empty string.
std::string qwen3_asr_result_text_to_string(char* text) {
  std::string out = text ? kavlo::lossy_utf8(text) : std::string();
  qwen3_asr_free_text(text);
  return out;
}

// Splits a leading "language <name>" from the transcript, ignoring ASCII case. " Language English
// Hello" gives the text "Hello" and the language "english"; text without a known tag comes back
// whole apart from its leading space.
Qwen3LanguagePrefix parse_qwen3_language_prefix(std::string_view text) {
  const std::string_view s = trim_left(text);
  std::string lower(s);
  // Only ASCII letters change, so lower keeps the byte length of s and offsets found in one are
  // valid in the other.
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  constexpr std::string_view kTag = "language ";
  if (lower.compare(0, kTag.size(), kTag) != 0 || lower.size() == kTag.size()) return {std::string(s), std::nullopt};
  const char* best = nullptr;
  size_t best_len = 0;
  for (const char* name : kLanguages) {
    const size_t n = std::char_traits<char>::length(name);
    // The longest match wins, so the order of the table does not matter even if one name becomes
    // the start of another.
    if (n > best_len && lower.compare(kTag.size(), n, name) == 0) {
      best = name;
      best_len = n;
    }
  }
  if (!best) return {std::string(s), std::nullopt};
  // Cut from s rather than lower, so the transcript keeps its capitals.
  const std::string_view rest = trim_left(s.substr(kTag.size() + best_len));
  // A tag with nothing after it counts as no speech: "language English" gives empty text and no
  // language.
  if (rest.empty()) return {std::string(), std::nullopt};
  if (std::string_view(best) == "none") return {std::string(rest), std::nullopt};
  return {std::string(rest), std::string(best)};
}

// The prompt's token ids; none for an absent or empty prompt.
static kavlo::Result<std::vector<int32_t>> prompt_ids_of(const Qwen3AsrRuntime& rt,
                                                         std::optional<std::string_view> prompt) {
  // Leaves before the tokenizer is touched, so a runtime without one can still transcribe when
  // there is no prompt.
  if (!prompt || prompt->empty()) return std::vector<int32_t>{};
  return encode_qwen3_prompt_prefix(rt, *prompt);
}

kavlo::Result<std::string> qwen3_asr_transcribe_pcm(const Qwen3AsrRuntime& rt, const float* pcm, size_t n_samples,
                                                    std::optional<std::string_view> language,
                                                    std::optional<std::string_view> prompt,
                                                    const Qwen3InferenceContext* context) {
  if (n_samples == 0) return std::string();
  const auto t_request = Clock::now();
  const bool has_prompt = prompt && !prompt->empty();
  // Done before the lock is taken, so encoding a prompt does not keep other callers from the
  // recogniser.
  auto encoded = prompt_ids_of(rt, prompt);
  if (!encoded) return kavlo::fail(std::move(encoded.error()));
  const std::vector<int32_t> prompt_ids = std::move(*encoded);
  // Wrapped in a lambda so that its many failure returns all pick up the same context in one place
  // below.
  auto body = [&]() -> kavlo::Result<std::string> {
    const auto t_lock = Clock::now();
    // Held until the lambda returns, because the abort callback set on the shared handle must
    // belong to this call alone.
    std::lock_guard<std::mutex> lk(rt.lock);
    const int64_t lock_wait_ms = ms_between(t_lock, Clock::now());
    std::string lang;
    if (language) {
      if (language->find('\0') != std::string_view::npos) return kavlo::fail("language contains null");
      lang = std::string(*language);
    }
    if (n_samples > static_cast<size_t>(INT32_MAX)) return kavlo::fail("pcm length does not fit i32");
    if (prompt_ids.size() > static_cast<size_t>(INT32_MAX)) return kavlo::fail("prompt is too long");
    const int32_t limit = qwen3_token_limit(n_samples, rt.max_tokens);

    size_t non_finite = 0;
    for (size_t i = 0; i < n_samples; ++i) non_finite += std::isfinite(pcm[i]) ? 0 : 1;
    std::vector<float> scrubbed;
    const float* samples = pcm;
    if (non_finite > 0) {
      scrubbed.assign(pcm, pcm + n_samples);
      for (float& x : scrubbed)
        if (!std::isfinite(x)) x = 0.0f;
      samples = scrubbed.data();
      KLOG_WARN(kTarget, "qwen3-asr: scrubbed non-finite input samples to 0 before transcribe",
                {{"non_finite", static_cast<uint64_t>(non_finite)}, {"total", static_cast<uint64_t>(n_samples)}});
    }
    // Holds bare pointers into lang and prompt_ids, which must outlive the recogniser call. A null
    // language means that the caller gave none.
    Qwen3AsrParams params{limit,
                          rt.reserved,
                          rt.verbose,
                          rt.print_timing,
                          language ? lang.c_str() : nullptr,
                          has_prompt ? prompt_ids.data() : nullptr,
                          has_prompt ? static_cast<int32_t>(prompt_ids.size()) : 0};
    char* out = nullptr;
    Qwen3AsrStats stats{};
    // A caller that may stop wanting the text (a stop request open on this
    // thread) is asked between the recogniser's steps and inside its graphs,
    // there possibly from a compute thread; the recogniser gives up once it
    // says so.
    std::function<bool()> stop = kavlo::current_stop_request();
    // Asked after the wait for the lock, so a request dropped while queueing costs no recognition.
    if (stop && stop()) return kavlo::fail(kQwen3RecognitionStopped);
    if (stop)
      qwen3_asr_set_abort_callback(
          rt.handle, [](void* d) { return (*static_cast<const std::function<bool()>*>(d))(); }, &stop);
    const bool done = qwen3_asr_transcribe_pcmf32(rt.handle, samples, static_cast<int32_t>(n_samples), &params, &out, &stats);
    // Cleared before any return: the callback points at the local stop, while the handle lives on
    // for the next caller.
    if (stop) qwen3_asr_set_abort_callback(rt.handle, nullptr, nullptr);
    if (!done) {
      // Asking again tells a run that was stopped from one that failed. A run that finished keeps
      // its text even if a stop arrived late.
      if (stop && stop()) return kavlo::fail(kQwen3RecognitionStopped);
      return kavlo::fail("qwen3_asr_transcribe_pcmf32 failed");
    }
    if (!out) return kavlo::fail("qwen3_asr_transcribe_pcmf32 returned null text");
    Qwen3LanguagePrefix parsed = parse_qwen3_language_prefix(qwen3_asr_result_text_to_string(out));

    const std::string session = context && context->session_id ? *context->session_id : "unknown";
    const std::string surface = context && context->inference_surface ? *context->inference_surface : "unknown";
    KLOG_INFO(kTarget, "Qwen3 ASR inference timing",
              {{"session_id", session},
               {"inference_surface", surface},
               {"audio_samples", static_cast<uint64_t>(n_samples)},
               {"model_lock_wait_ms", lock_wait_ms},
               {"request_ms", ms_between(t_request, Clock::now())},
               {"mel_ms", stats.mel_ms},
               {"encode_ms", stats.encode_ms},
               {"decode_ms", stats.decode_ms},
               {"total_ms", stats.total_ms},
               {"output_tokens", stats.n_tokens}});
    // Compares with the configured maximum, not the limit for this clip. With max_tokens 256, a
    // one-second clip is limited to 89 tokens, and reaching 89 logs no warning.
    if (rt.max_tokens > 0 && stats.n_tokens >= rt.max_tokens) {
      std::vector<kavlo::log::Field> fields = {{"session_id", session}, {"inference_surface", surface},
                                               {"model", "qwen3-asr"}};
      if (context && context->audio_seconds) fields.emplace_back("audio_seconds", *context->audio_seconds);
      fields.emplace_back("language_hint", language ? lang : std::string("auto"));
      fields.emplace_back("detected_language", parsed.language ? *parsed.language : std::string("unknown"));
      fields.emplace_back("max_tokens", static_cast<int64_t>(rt.max_tokens));
      fields.emplace_back("output_tokens", stats.n_tokens);
      fields.emplace_back("hit_max_tokens", true);
      fields.emplace_back("prompt_prefix_tokens", static_cast<uint64_t>(prompt_ids.size()));
      fields.emplace_back("mel_ms", stats.mel_ms);
      fields.emplace_back("encode_ms", stats.encode_ms);
      fields.emplace_back("decode_ms", stats.decode_ms);
      fields.emplace_back("total_ms", stats.total_ms);
      KLOG_WARN(kTarget, "Qwen3 ASR reached max_tokens", std::move(fields));
    }
    // Only the text is returned; the detected language goes no further than the warning above.
    return std::move(parsed.text);
  };
  auto result = body();
  if (!result) return kavlo::fail(std::move(result.error()).context("Qwen3 ASR transcribe"));
  return result;
}

// Returns one text per slice, in the order of the slices, or a single failure for the whole batch.
kavlo::Result<std::vector<std::string>> qwen3_asr_transcribe_batch_pcm(const Qwen3AsrRuntime& rt,
                                                                   const std::vector<std::span<const float>>& slices,
                                                                   std::optional<std::string_view> language,
                                                                   std::optional<std::string_view> prompt) {
  if (slices.empty()) return std::vector<std::string>{};
  if (slices.size() > static_cast<size_t>(INT32_MAX)) return kavlo::fail("batch_size does not fit i32");
  const bool has_prompt = prompt && !prompt->empty();
  auto encoded = prompt_ids_of(rt, prompt);
  if (!encoded) return kavlo::fail(std::move(encoded.error()));
  const std::vector<int32_t> prompt_ids = std::move(*encoded);
  if (prompt_ids.size() > static_cast<size_t>(INT32_MAX)) return kavlo::fail("prompt is too long");
  std::string lang;
  if (language) {
    if (language->find('\0') != std::string_view::npos) return kavlo::fail("language contains null");
    lang = std::string(*language);
  }
  // Non-finite samples are zeroed in copies; clean slices are passed as they are.
  std::vector<std::vector<float>> scrubbed(slices.size());
  std::vector<const float*> ptrs(slices.size());
  std::vector<int32_t> lengths(slices.size());
  size_t non_finite = 0, longest = 0;
  for (size_t i = 0; i < slices.size(); ++i) {
    const auto& s = slices[i];
    if (s.size() > static_cast<size_t>(INT32_MAX)) return kavlo::fail("sample count does not fit i32");
    size_t bad = 0;
    for (float x : s) bad += std::isfinite(x) ? 0 : 1;
    ptrs[i] = s.data();
    if (bad > 0) {
      scrubbed[i].assign(s.begin(), s.end());
      for (float& x : scrubbed[i])
        if (!std::isfinite(x)) x = 0.0f;
      // The outer vector was sized up front and each copy is filled before its address is taken,
      // so the pointers stay valid through the call.
      ptrs[i] = scrubbed[i].data();
      non_finite += bad;
    }
    lengths[i] = static_cast<int32_t>(s.size());
    longest = std::max(longest, s.size());
  }
  if (non_finite > 0)
    KLOG_WARN(kTarget, "qwen3-asr batch: scrubbed non-finite input samples to 0 before transcribe",
              {{"non_finite", static_cast<uint64_t>(non_finite)}});
  // One limit serves the whole batch, taken from its longest slice: clips of 16000 and 160000
  // samples both get up to 314 tokens, if max_tokens allows.
  Qwen3AsrParams params{qwen3_token_limit(longest, rt.max_tokens),
                        rt.reserved,
                        rt.verbose,
                        rt.print_timing,
                        language ? lang.c_str() : nullptr,
                        has_prompt ? prompt_ids.data() : nullptr,
                        has_prompt ? static_cast<int32_t>(prompt_ids.size()) : 0};
  // Starts as nulls so that an element the recogniser leaves unwritten can be told apart
  // afterwards.
  std::vector<char*> texts(slices.size(), nullptr);
  bool ok;
  {
    // Covers just the recogniser call; the texts belong to this function afterwards and are parsed
    // without blocking others.
    std::lock_guard<std::mutex> lk(rt.lock);
    ok = qwen3_asr_transcribe_batch_pcmf32(rt.handle, ptrs.data(), lengths.data(), static_cast<int32_t>(slices.size()),
                                           &params, texts.data(), nullptr);
  }
  std::vector<std::string> out;
  std::optional<size_t> missing;
  // Runs before ok is checked, so texts written by a failed batch are still freed.
  for (size_t i = 0; i < texts.size(); ++i) {
    if (!texts[i]) {
      if (!missing) missing = i;
      continue;
    }
    out.push_back(parse_qwen3_language_prefix(qwen3_asr_result_text_to_string(texts[i])).text);
  }
  if (!ok) return kavlo::fail("qwen3_asr_transcribe_batch_pcmf32 failed");
  // Skipped elements would shift the later texts, so out is returned only when none is missing.
  if (missing) return kavlo::failf("batch element {} returned null text", *missing);
  return out;
}

}  // namespace vantro::models

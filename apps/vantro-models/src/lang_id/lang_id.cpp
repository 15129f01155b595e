/*
 * Loads the spoken-language classifier, runs it on audio and turns its logits into a language. The
 * model comes from a file when the override variable is set and otherwise from an image in memory;
 * a process-wide holder loads it on first use and hands out guards. The runtime pairs the
 * classifier context with a copy of its labels, whose count sizes the logit buffers. Inference on
 * one runtime is serialised by its lock, while choosing a label and normalising codes are plain
 * functions without shared state.
 */
#include "vantro/models/lang_id/lang_id.hpp"

#include <climits>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <unicode/unistr.h>

#include "kavlo/base/log.hpp"
#include "vantro/models/embedded_models/embedded_models.hpp"
#include "vantro/models/utils/model_catalog.hpp"
#include "vantro/models/utils/text.hpp"

namespace vantro::models {
namespace {

constexpr const char* kTarget = "vantro_models::lang_id";
const WhisperClassifierParams kParams{"auto", 4};

std::string lower_unicode(const std::string& s) {
  std::string out;
  // toUTF8String appends to its argument, so out has to start empty.
  icu::UnicodeString::fromUTF8(s).toLower().toUTF8String(out);
  return out;
}

kavlo::Result<std::string> c_text(const char* p) {
  // Building a string from a null pointer is undefined, so a missing text becomes an error that
  // the callers pass on.
  if (p == nullptr) return kavlo::fail("received null C string pointer");
  return kavlo::lossy_utf8(p);
}

kavlo::Result<std::unique_ptr<LangIdRuntime>> load(const ModelImageSource& image) {
  auto rt = std::make_unique<LangIdRuntime>();
  // The override variable counts as set even when empty; resolution then
  // reads it again and falls back to the registry, never to the image.
  if (env_utf8(std::string(catalog::kLangId.env_var).c_str())) {
    auto path = resolve_model_path(catalog::kLangId);
    if (!path) return kavlo::fail(std::move(path.error()).context("resolve lang-id gguf path"));
    // c_str() would end at the first NUL, and the classifier would be given a shortened path that
    // may name another file.
    if (path->find('\0') != std::string::npos)
      return kavlo::fail(
          kavlo::Error::fmt("path contains interior NUL: {}", *path).context("create lang-id runtime from file"));
    rt->context = whisper_classifier_context_create(path->c_str(), &kParams);
    if (rt->context == nullptr)
      return kavlo::fail(kavlo::Error::fmt("create lang-id runtime failed: {}", whisper_classifier_error_text())
                             .context("create lang-id runtime from file"));
    auto backend = c_text(whisper_classifier_context_name(rt->context));
    if (!backend) return kavlo::fail(backend.error());
    KLOG_INFO(kTarget, "Loaded lang-id GGUF model from file (env override)",
              {{"model_path", *path}, {"backend", *backend}});
  } else {
    // The image is asked for only in this branch, so an override never pays for it. The span is
    // just a view, so its bytes must stay alive during the call below. An empty image is not
    // checked here; creation then fails and its error text is reported.
    const std::span<const uint8_t> bytes = image();
    rt->context = whisper_classifier_context_create_from_buffer(bytes.data(), bytes.size(), &kParams);
    if (rt->context == nullptr)
      return kavlo::fail(kavlo::Error::fmt("create lang-id runtime from buffer failed: {}", whisper_classifier_error_text())
                             .context("create lang-id runtime from embedded buffer"));
    auto backend = c_text(whisper_classifier_context_name(rt->context));
    if (!backend) return kavlo::fail(backend.error());
    KLOG_INFO(kTarget, "Loaded lang-id GGUF model from embedded buffer",
              {{"buffer_size", static_cast<uint64_t>(bytes.size())}, {"backend", *backend}});
  }
  const size_t n = whisper_classifier_num_labels(rt->context);
  // Without labels the logit buffers would have size zero and no language could ever be chosen.
  if (n == 0) return kavlo::fail("lang-id label set is empty");
  rt->labels.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    auto label = c_text(whisper_classifier_label(rt->context, i));
    if (!label) return kavlo::fail(label.error());
    rt->labels.push_back(std::move(*label));
  }
  return rt;
}

}  // namespace

std::string whisper_classifier_error_text() {
  const char* e = whisper_classifier_last_error();
  return e == nullptr ? "<unavailable>" : kavlo::lossy_utf8(e);
}

// Adds the outermost context, so a failure reads from the outside in, as in "load lang-id model:
// resolve lang-id gguf path: ...".
kavlo::Result<std::unique_ptr<LangIdRuntime>> init_lang_id_runtime(const ModelImageSource& image) {
  auto rt = load(image);
  if (!rt) return kavlo::fail(std::move(rt.error()).context("load lang-id model"));
  return rt;
}

kavlo::Result<std::unique_ptr<LangIdRuntime>> init_lang_id_runtime() {
  // The image is inflated only when no override file is configured.
  return init_lang_id_runtime([] { return embedded_lang_id_gguf(); });
}

GlobalModel<LangIdRuntime>& lang_id_holder() {
  // The holder is built on the first call, and the model itself is loaded only when get is first
  // called on it.
  static GlobalModel<LangIdRuntime> holder(ShutdownStep::LangId,
                                           [] { return init_lang_id_runtime(); });
  return holder;
}

kavlo::Result<ModelGuard<LangIdRuntime>> global_lang_id_model() { return lang_id_holder().get(); }

kavlo::Result<std::vector<float>> lang_id_infer(const LangIdRuntime& rt, const float* pcm, size_t n_samples) {
  if (n_samples == 0) return kavlo::fail("lang-id input waveform is empty");
  // Guards give several threads the same runtime, so calls on its context take turns. The lock is
  // held until return, so the error text below is read before another inference through this
  // function can replace it.
  std::lock_guard lk(rt.lock);
  std::vector<float> logits(rt.labels.size(), 0.0f);
  const int32_t status = whisper_classifier_infer_logits_from_pcm_f32(rt.context, pcm, n_samples, 16000,
                                                                      logits.data(), logits.size());
  if (status != 0) return kavlo::failf("lang-id inference failed: {}", whisper_classifier_error_text());
  return logits;
}

kavlo::Result<std::vector<std::vector<float>>> lang_id_infer_batch(const LangIdRuntime& rt,
                                                                   const std::vector<std::span<const float>>& slices) {
  if (slices.empty()) return std::vector<std::vector<float>>{};
  // The count is passed on as int32_t, where a larger value would not fit.
  if (slices.size() > static_cast<size_t>(INT32_MAX)) return kavlo::fail("batch_size does not fit i32");
  std::vector<const float*> pcm(slices.size());
  std::vector<size_t> lengths(slices.size());
  for (size_t i = 0; i < slices.size(); ++i) {
    // One empty waveform fails the whole batch before the lock is taken, and the message gives its
    // index.
    if (slices[i].empty()) return kavlo::failf("lang-id batch input waveform {} is empty", i);
    pcm[i] = slices[i].data();
    lengths[i] = slices[i].size();
  }
  const size_t n = rt.labels.size();
  std::vector<float> logits(n * slices.size(), 0.0f);
  {
    // Covers the classifier call and the reading of its error text; splitting the result below
    // needs no lock.
    std::lock_guard lk(rt.lock);
    const int32_t status = whisper_classifier_infer_logits_batch_from_pcm_f32(
        rt.context, pcm.data(), lengths.data(), static_cast<int32_t>(slices.size()), 16000, logits.data(), logits.size());
    if (status != 0) return kavlo::failf("lang-id batch inference failed: {}", whisper_classifier_error_text());
  }
  std::vector<std::vector<float>> out(slices.size());
  // The logits lie one slice after another, n values each. With 41 labels slice 2 takes positions
  // 82 up to, but not including, 123.
  for (size_t i = 0; i < slices.size(); ++i) out[i].assign(logits.begin() + i * n, logits.begin() + (i + 1) * n);
  return out;
}

// Returns the index of the largest logit that takes part, or nothing if there is none. A null
// allowed set admits all classes, while an empty set admits none. Entries of the set must be lower
// case, since only the labels are lowered before the lookup. With a set, a logit without a label
// is skipped; without one, the returned index can lie beyond the labels.
std::optional<size_t> lang_id_logits_to_language(std::span<const float> logits, const std::vector<std::string>& labels,
                                                 const std::set<std::string>* allowed) {
  float best = -std::numeric_limits<float>::infinity();
  std::optional<size_t> best_index;
  for (size_t i = 0; i < logits.size(); ++i) {
    if (allowed != nullptr && (i >= labels.size() || !allowed->count(lower_unicode(labels[i])))) continue;
    // NaN never compares greater, so it never wins.
    if (logits[i] > best) {
      best = logits[i];
      best_index = i;
    }
  }
  return best_index;
}

// Matches whole codes exactly, including case: "en-gb" becomes "en", but "en-GB" gives nothing. No
// region is stripped in general, so "pt-br" gives nothing although "pt" is listed. The result
// points at a string literal, never into code, and stays valid after the argument is gone.
std::optional<std::string_view> normalize_language_code(std::string_view code) {
  static constexpr std::string_view kSame[] = {"zh", "ja", "ko", "en", "ar", "de", "fr", "es", "pt", "id",
                                               "it", "ru", "th", "vi", "tr", "hi", "ms", "nl", "sv", "da",
                                               "fi", "pl", "cs", "fa", "el", "hu", "mk", "ro", "yue", "fil"};
  for (std::string_view s : kSame)
    if (code == s) return s;
  static constexpr std::pair<std::string_view, std::string_view> kMapped[] = {
      {"jp", "ja"},      {"kr", "ko"},      {"cmn", "zh"},     {"jpn", "ja"},     {"kor", "ko"},
      {"zh-cn", "zh"},   {"zh-hans", "zh"}, {"en-us", "en"},   {"en-au", "en"},   {"en-gb", "en"},
      {"en-uk", "en"}};
  for (auto [from, to] : kMapped)
    if (code == from) return to;
  return std::nullopt;
}

}  // namespace vantro::models

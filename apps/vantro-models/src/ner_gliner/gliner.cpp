/*
 * Loads the GLiNER recogniser, keeps one per process, and finds entities in batches of texts with
 * a cache in front of the model. A prediction looks up the texts under the cache's lock, sends the
 * misses to the model in one call under the recogniser's lock, then takes the cache's lock again
 * to store the answers. The two locks are not held together, so they need no order between them,
 * and cached texts can be served while the model runs. Library strings and results are copied
 * before the library's memory is released.
 */
#include "vantro/models/ner/gliner.hpp"

#include <cassert>
#include <climits>

#include <fmt/format.h>

#include "kavlo/base/log.hpp"
#include "kavlo/base/utf8.hpp"
#include "vantro/models/utils/model_catalog.hpp"

namespace vantro::models {

namespace {

constexpr const char* kTarget = "vantro_models::ner::gliner";

// Wraps each failure in the step that failed; init_gliner_runtime() adds the outermost layer,
// giving "load GLiNER NER: load GLiNER model: ...".
kavlo::Result<std::unique_ptr<GlinerRuntime>> load() {
  auto path = resolve_model_path(catalog::kGliner);
  if (!path) return kavlo::fail(std::move(path.error()).context("resolve GLiNER model path"));
  auto rt = std::make_unique<GlinerRuntime>();
  rt->handle = gliner_create();
  if (rt->handle == nullptr) return kavlo::fail(kavlo::Error("gliner_create returned null").context("create GLiNER"));
  // c_str() would end at the null byte, and the library would open a different, shortened path.
  if (path->find('\0') != std::string::npos)
    return kavlo::fail(kavlo::Error("gliner model path contains null byte").context("load GLiNER model"));
  if (gliner_load_model(rt->handle, path->c_str()) != 1)  // rt releases the handle
    return kavlo::fail(
        kavlo::Error(fmt::format("gliner_load_model failed for {}: {}", *path, gliner_error_text(rt->handle)))
            .context("load GLiNER model"));
  KLOG_INFO(kTarget,
            fmt::format("Loaded GLiNER model from {} (backend: {})", *path, gliner_backend_name_text(rt->handle)));
  return rt;
}

// Library text copied as UTF-8, invalid sequences replaced.
std::string library_text(const char* s) { return s ? kavlo::lossy_utf8(s) : std::string("<invalid utf8>"); }

// Adapts a loaded runtime to the predictor interface. It borrows the runtime, which must outlive
// it.
class RuntimePredictor final : public GlinerBatchPredictor {
 public:
  explicit RuntimePredictor(const GlinerRuntime& rt) : rt_(rt) {}
  int32_t predict(const char* const* texts, int32_t n_texts, const char* const* labels, int32_t n_labels,
                  GlinerBatchResult* out, GlinerBatchStats* stats) override {
    return gliner_predict_entities_batch(rt_.handle, texts, n_texts, labels, n_labels, nullptr, out, stats);
  }
  std::string last_error() override { return gliner_error_text(rt_.handle); }
  // The mutex belongs to the runtime, not to this adapter: calls that build their own adapters
  // over one runtime still wait for each other.
  std::mutex& lock() override { return rt_.lock; }

 private:
  const GlinerRuntime& rt_;
};

}  // namespace

kavlo::Result<std::unique_ptr<GlinerRuntime>> init_gliner_runtime() {
  auto rt = load();
  if (!rt) return kavlo::fail(std::move(rt.error()).context("load GLiNER NER"));
  return rt;
}

// The holder is created at the first call, which C++ makes safe between threads, and is registered
// under the Gliner shutdown step.
GlobalModel<GlinerRuntime>& gliner_holder() {
  static GlobalModel<GlinerRuntime> holder(ShutdownStep::Gliner, [] { return init_gliner_runtime(); });
  return holder;
}

kavlo::Result<ModelGuard<GlinerRuntime>> global_gliner_model() { return gliner_holder().get(); }

// Null becomes an empty string, since a std::string must not be built from a null pointer.
std::string gliner_error_text(const Gliner* handle) {
  const char* s = gliner_last_error(handle);
  return s ? s : "";
}

std::string gliner_backend_name_text(const Gliner* handle) {
  const char* s = gliner_backend_name(handle);
  return s ? s : "";
}

GlinerEntityCache::GlinerEntityCache(size_t capacity) : entries_(capacity) {}

namespace {
// Labels "a" with text "bc" give "1:abc", labels "ab" with text "c" give "2:abc"; without the
// length both would be "abc".
std::string cache_key(const std::string& text, const std::string& label_key) {
  // The label key's length first, so that no two pairs share a key.
  return std::to_string(label_key.size()) + ':' + label_key + text;
}
}  // namespace

// Takes no lock itself: the caller holds mutex() around it. The hit is copied because a later put
// may evict the entry; on a miss *out is left alone.
bool GlinerEntityCache::get(const std::string& text, const std::string& label_key, std::vector<Entity>* out) {
  const auto* hit = entries_.find(cache_key(text, label_key));
  if (!hit) return false;
  *out = *hit;
  return true;
}

void GlinerEntityCache::put(const std::string& text, const std::string& label_key,
                            const std::vector<Entity>& entities) {
  entries_.put(cache_key(text, label_key), entities);
}

GlinerEntityCache& gliner_entity_cache() {
  static GlinerEntityCache cache;
  return cache;
}

// The separator keeps {"a", "b"} apart from {"ab"}. Order counts, so the same labels in another
// order make another key.
std::string gliner_label_key(const std::vector<std::string>& labels) {
  std::string key;
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) key += '\x1f';
    key += labels[i];
  }
  return key;
}

// Results stand at the positions of their texts. On failure nothing is cached, and the hits
// already found are dropped with the result.
kavlo::Result<EntityPrediction> gliner_predict_entities(GlinerBatchPredictor& predictor,
                                                        const std::vector<std::string>& texts,
                                                        const std::vector<std::string>& labels,
                                                        GlinerEntityCache& cache) {
  EntityPrediction out;
  if (texts.empty()) return out;
  const std::string label_key = gliner_label_key(labels);
  out.entities.resize(texts.size());
  // Maps batch positions back to text positions. With texts {hit, miss, miss} it holds {1, 2}, so
  // batch result 0 belongs to entities[1].
  std::vector<size_t> misses;
  {
    std::lock_guard lk(cache.mutex());
    for (size_t i = 0; i < texts.size(); ++i) {
      if (cache.get(texts[i], label_key, &out.entities[i])) ++out.cache_hits;
      else misses.push_back(i);
    }
  }
  // With all texts cached the recogniser's lock is not taken, and stats keep their initial values.
  if (misses.empty()) return out;

  // One list per miss from the start, so a text the library gives no result for ends up with an
  // empty list.
  std::vector<std::vector<Entity>> computed(misses.size());
  {
    // Held through last_error() and free_result() as well, so the error text read is that of this
    // call and not of another thread's.
    std::lock_guard lk(predictor.lock());
    std::vector<const char*> text_ptrs, label_ptrs;
    // The pointers borrow from the caller's strings. The index in the error is the position in the
    // caller's list, not in the batch.
    for (size_t i : misses) {
      if (texts[i].find('\0') != std::string::npos)
        return kavlo::failf("text {} contains an interior NUL byte", i);
      text_ptrs.push_back(texts[i].c_str());
    }
    for (size_t i = 0; i < labels.size(); ++i) {
      if (labels[i].find('\0') != std::string::npos)
        return kavlo::failf("label {} contains an interior NUL byte", i);
      label_ptrs.push_back(labels[i].c_str());
    }
    if (text_ptrs.size() > static_cast<size_t>(INT32_MAX)) return kavlo::fail("text count does not fit in i32");
    if (label_ptrs.size() > static_cast<size_t>(INT32_MAX)) return kavlo::fail("label count does not fit in i32");
    GlinerBatchResult batch{nullptr, 0};
    GlinerBatchStats stats{};
    if (predictor.predict(text_ptrs.data(), static_cast<int32_t>(text_ptrs.size()), label_ptrs.data(),
                          static_cast<int32_t>(label_ptrs.size()), &batch, &stats) != 1) {
      predictor.free_result(&batch);
      return kavlo::failf("gliner_predict_entities_batch failed: {}", predictor.last_error());
    }
    // Limits the library's count to what computed can hold: for 3 misses, a count of -1 gives 0
    // and 5 gives 3. A null result array also gives 0.
    const size_t n = batch.results ? std::min(static_cast<size_t>(std::max(batch.count, 0)), misses.size()) : 0;
    for (size_t j = 0; j < n; ++j) {
      const GlinerTextResult& r = batch.results[j];
      if (r.entities == nullptr) continue;
      for (int32_t k = 0; k < r.count; ++k) {
        const GlinerEntity& e = r.entities[k];
        computed[j].push_back(Entity{library_text(e.text), library_text(e.label), e.start, e.end, e.start_word,
                                     e.end_word, e.score});
      }
    }
    predictor.free_result(&batch);
    out.stats = stats;
  }
  {
    std::lock_guard lk(cache.mutex());
    for (size_t j = 0; j < misses.size(); ++j) {
      // Stored before the move below empties the list. Empty lists are stored too, so a text
      // without entities is a hit next time.
      cache.put(texts[misses[j]], label_key, computed[j]);
      out.entities[misses[j]] = std::move(computed[j]);
    }
  }
  // A text that occurs twice among the misses counts twice, as both copies went to the model.
  out.model_texts = misses.size();
  return out;
}

kavlo::Result<EntityPrediction> gliner_predict_entities(const GlinerRuntime& runtime,
                                                        const std::vector<std::string>& texts,
                                                        const std::vector<std::string>& labels) {
  RuntimePredictor predictor(runtime);
  return gliner_predict_entities(predictor, texts, labels);
}

}  // namespace vantro::models

// GLiNER entity recognition in the model runtime: the process-wide
// recogniser (a lock and the library handle) and the cached batch
// prediction. Answers are kept per (text, label list) in a process-wide LRU
// cache, so only texts not seen recently with the same labels reach the
// model, as one batch.
//
//   auto rt = global_gliner_model();                  // ModelGuard, or the load error
//   auto p = gliner_predict_entities(**rt, texts, labels);
//   // p->entities[i]: the entities of texts[i]; p->cache_hits, p->model_texts
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gliner.h"
#include "kavlo/base/error.hpp"
#include "kavlo/base/lru.hpp"
#include "vantro/models/global_model/global_model.hpp"

namespace vantro::models {

struct GlinerRuntime {
  GlinerRuntime() = default;
  ~GlinerRuntime() { gliner_free(handle); }
  GlinerRuntime(const GlinerRuntime&) = delete;
  GlinerRuntime& operator=(const GlinerRuntime&) = delete;

  mutable std::mutex lock;  // serialises every call into the handle
  Gliner* handle = nullptr;
};

// Finds the model (catalog entry gliner, KAVLO_GLINER_MODEL_PATH) and loads
// it. Errors under "load GLiNER NER".
kavlo::Result<std::unique_ptr<GlinerRuntime>> init_gliner_runtime();
GlobalModel<GlinerRuntime>& gliner_holder();
// A counted reference to the process-wide recogniser, loading it on first
// use; "model is shutting down" once model shutdown has begun.
kavlo::Result<ModelGuard<GlinerRuntime>> global_gliner_model();

// gliner_last_error / gliner_backend_name copied; "" for NULL.
std::string gliner_error_text(const Gliner* handle);
std::string gliner_backend_name_text(const Gliner* handle);

// One recognised span.
struct Entity {
  std::string text;   // as the library returned it ("<invalid utf8>" for a null pointer)
  std::string label;  // the label it was assigned
  int32_t char_start = 0, char_end = 0;  // GlinerEntity start / end
  int32_t word_start = 0, word_end = 0;  // GlinerEntity start_word / end_word
  float score = 0.0f;

  bool operator==(const Entity&) const = default;
};

struct EntityPrediction {
  std::vector<std::vector<Entity>> entities;  // one list per input text, in input order
  size_t cache_hits = 0;                      // texts answered from the cache
  size_t model_texts = 0;                     // texts sent to the model (the cache misses)
  GlinerBatchStats stats{};                   // of the model call; zero when none ran
};

// Least-recently-used map (text, label key) -> entities, capacity 10000 in
// the process. Callers hold mutex() around get and put.
class GlinerEntityCache {
 public:
  static constexpr size_t kDefaultCapacity = 10000;
  explicit GlinerEntityCache(size_t capacity = kDefaultCapacity);
  // Copies a hit into out and makes it the most recent.
  bool get(const std::string& text, const std::string& label_key, std::vector<Entity>* out);
  // Stores (replacing, or evicting the least recent when full) and makes it the most recent.
  void put(const std::string& text, const std::string& label_key, const std::vector<Entity>& entities);
  size_t size() const { return entries_.size(); }
  std::mutex& mutex() const { return mu_; }

 private:
  mutable std::mutex mu_;
  kavlo::LruMap<std::vector<Entity>> entries_;
};

// The process-wide cache, created on first use.
GlinerEntityCache& gliner_entity_cache();

// The labels joined with U+001F: the label part of a cache key.
std::string gliner_label_key(const std::vector<std::string>& labels);

// What the cached prediction needs of a recogniser: one batch call under
// its lock and its last error. The runtime is one; tests pass their own.
class GlinerBatchPredictor {
 public:
  virtual ~GlinerBatchPredictor() = default;
  // gliner_predict_entities_batch with no options; the library's 1 or 0.
  // Called with the predictor's own lock held; the result is read and
  // freed (free_result) before the lock is let go.
  virtual int32_t predict(const char* const* texts, int32_t n_texts, const char* const* labels, int32_t n_labels,
                          GlinerBatchResult* out, GlinerBatchStats* stats) = 0;
  virtual void free_result(GlinerBatchResult* out) { gliner_free_batch_result(out); }
  virtual std::string last_error() = 0;
  virtual std::mutex& lock() = 0;
};

// Entities of every text for the labels (the screen pipeline passes its ten
// labels). Errors: "text count does not fit in i32", "label count does not
// fit in i32", "gliner_predict_entities_batch failed: {last error}", or a
// text or label with an inner NUL. A failure leaves the cache as it was.
kavlo::Result<EntityPrediction> gliner_predict_entities(GlinerBatchPredictor& predictor,
                                                        const std::vector<std::string>& texts,
                                                        const std::vector<std::string>& labels,
                                                        GlinerEntityCache& cache = gliner_entity_cache());
kavlo::Result<EntityPrediction> gliner_predict_entities(const GlinerRuntime& runtime,
                                                        const std::vector<std::string>& texts,
                                                        const std::vector<std::string>& labels);

}  // namespace vantro::models

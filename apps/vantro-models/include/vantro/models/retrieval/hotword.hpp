// Hot-word retrieval in the model runtime: the process-wide dual encoder
// (a lock, the library handle, its embedding width) and the encoding of the
// hot-word pool, whose embeddings are kept in a process-wide LRU cache so
// that only texts not seen recently reach the model.
//
//   auto rt = global_hotword_retrieval_model();          // ModelGuard, or the load error
//   auto pool = hotword_retrieval_encode_pool(**rt, texts);
//   // pool->embeddings: one row of pool->dim floats per text
#pragma once

#include <cstddef>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hotword_retrieval.h"
#include "kavlo/base/error.hpp"
#include "kavlo/base/lru.hpp"
#include "vantro/models/global_model/global_model.hpp"

namespace vantro::models {

inline constexpr size_t kHotwordMaxAudioFrames = 2400;  // 60 ms frames: about 144 s
// The pool is encoded this many texts per model call, so that a dictation's
// retrieval waits for one slice at most, never for a whole cold pool.
inline constexpr size_t kHotwordEncodeSliceTexts = 16;

// The lock that serialises calls into the model. lock() is the urgent way
// in (a dictation's retrieval at its end); a pool encoding takes each slice
// through lock_background(), which lets every urgent caller that is waiting
// go first.
class HotwordModelLock {
 public:
  void lock() {
    {
      std::lock_guard g(gate_mu_);
      ++urgent_waiting_;
    }
    mu_.lock();
    {
      std::lock_guard g(gate_mu_);
      --urgent_waiting_;
    }
    gate_.notify_all();
  }
  void unlock() { mu_.unlock(); }
  std::unique_lock<std::mutex> lock_background() {
    {
      std::unique_lock g(gate_mu_);
      gate_.wait(g, [&] { return urgent_waiting_ == 0; });
    }
    return std::unique_lock<std::mutex>(mu_);
  }

 private:
  std::mutex mu_;
  std::mutex gate_mu_;
  std::condition_variable gate_;
  int urgent_waiting_ = 0;
};

struct HotwordRetrievalRuntime {
  HotwordRetrievalRuntime() = default;
  ~HotwordRetrievalRuntime() { hr_free_model(model); }
  HotwordRetrievalRuntime(const HotwordRetrievalRuntime&) = delete;
  HotwordRetrievalRuntime& operator=(const HotwordRetrievalRuntime&) = delete;

  mutable HotwordModelLock lock;  // serialises every call into the model
  HrModel* model = nullptr;
  size_t proj_dim = 0;
  size_t max_audio_frames = kHotwordMaxAudioFrames;
  size_t output_dim = 0;  // width of one output row, equal to proj_dim
};

// Finds the model (catalog entry hotword-retrieval) and loads it. Errors
// under "load hotword retriever".
kavlo::Result<std::unique_ptr<HotwordRetrievalRuntime>> init_hotword_retrieval_runtime();
GlobalModel<HotwordRetrievalRuntime>& hotword_retrieval_holder();
kavlo::Result<ModelGuard<HotwordRetrievalRuntime>> global_hotword_retrieval_model();

// hr_status_string of the status, copied.
std::string hr_error_text(int32_t status);

// VANTRO_HOTWORD_CACHE_CAPACITY: a whole unsigned decimal above 0, else 50000.
size_t hotword_embedding_cache_capacity();

// Least-recently-used map (text, encode mode) -> embedding, one lock.
class HotwordEmbeddingCache {
 public:
  explicit HotwordEmbeddingCache(size_t capacity);
  // Copies a hit of width `dim` into out and makes it the most recent.
  bool get(const std::string& text, int32_t mode, size_t dim, float* out);
  void put(const std::string& text, int32_t mode, const float* row, size_t dim);
  size_t size() const { return entries_.size(); }
  size_t capacity() const { return entries_.capacity(); }
  std::mutex& mutex() const { return mu_; }

 private:
  static std::string key_of(const std::string& text, int32_t mode);
  mutable std::mutex mu_;
  kavlo::LruMap<std::vector<float>> entries_;
};

// The process-wide cache, created on first use with the capacity setting.
HotwordEmbeddingCache& hotword_embedding_cache();

struct EncodedPool {
  std::vector<std::string> texts;
  std::vector<float> embeddings;  // one row of dim floats per text, in input order
  size_t dim = 0;
};

// What the pool encoding needs of a model: its width and a document encode
// of some of the missed texts under the model's lock (called once per slice
// of at most kHotwordEncodeSliceTexts). The runtime is one; tests pass their
// own.
class HotwordDocumentEncoder {
 public:
  virtual ~HotwordDocumentEncoder() = default;
  virtual size_t proj_dim() const = 0;
  // hr_encode_text with mode 0 into out[n * proj_dim]; the library status.
  virtual int32_t encode_documents(const char* const* texts, size_t n, float* out) = 0;
};

// Embeds the pool texts, from the cache where it holds them. Errors:
// "hr_encode_text failed: {text} ({status})", or a text with an inner NUL.
kavlo::Result<EncodedPool> hotword_retrieval_encode_pool(HotwordDocumentEncoder& encoder,
                                                         const std::vector<std::string>& texts,
                                                         HotwordEmbeddingCache& cache = hotword_embedding_cache());
kavlo::Result<EncodedPool> hotword_retrieval_encode_pool(const HotwordRetrievalRuntime& runtime,
                                                         const std::vector<std::string>& texts);

}  // namespace vantro::models

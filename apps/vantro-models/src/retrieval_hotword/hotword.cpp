#include "vantro/models/retrieval/hotword.hpp"

#include <algorithm>
#include <cassert>
#include <chrono>

#include <fmt/format.h>

#include "kavlo/base/decimal.hpp"
#include "kavlo/base/log.hpp"
#include "vantro/models/utils/model_catalog.hpp"
#include "vantro/models/utils/text.hpp"

namespace vantro::models {

namespace {

constexpr const char* kTarget = "vantro_models::retrieval::hotword";
constexpr size_t kDefaultCacheCapacity = 50000;

kavlo::Result<std::unique_ptr<HotwordRetrievalRuntime>> load_gguf(const std::string& path) {
  if (path.find('\0') != std::string::npos) return kavlo::fail("hotword-retrieval model path contains null byte");
  const HrOptions options{2, 0, 0};
  HrModel* model = nullptr;
  const int status = hr_load_model(path.c_str(), &options, &model);
  if (status != HR_OK) return kavlo::failf("hr_load_model({}) failed: {} ({})", path, hr_error_text(status), status);
  if (model == nullptr) return kavlo::fail("hr_load_model returned null on HR_OK");
  auto rt = std::make_unique<HotwordRetrievalRuntime>();
  rt->model = model;
  const int dim = hr_proj_dim(model);
  if (dim <= 0) return kavlo::fail("hr_proj_dim returned 0; model not fully initialized");  // rt frees the model
  rt->proj_dim = static_cast<size_t>(dim);
  rt->output_dim = rt->proj_dim;
  return rt;
}

kavlo::Result<std::unique_ptr<HotwordRetrievalRuntime>> load() {
  auto path = resolve_model_path(catalog::kHotwordRetrieval);
  if (!path) return kavlo::fail(std::move(path.error()).context("resolve hotword-retrieval model path"));
  auto rt = load_gguf(*path);
  if (!rt) return kavlo::fail(std::move(rt.error()).context("load hotword-retrieval GGUF"));
  KLOG_INFO(kTarget, fmt::format("Loaded hotword retriever from {} (proj_dim={}, frame_hop={}ms)", *path,
                                 (*rt)->proj_dim, hr_frame_hop_ms((*rt)->model)));
  return rt;
}

class RuntimeEncoder final : public HotwordDocumentEncoder {
 public:
  explicit RuntimeEncoder(const HotwordRetrievalRuntime& rt) : rt_(rt) {}
  size_t proj_dim() const override { return rt_.proj_dim; }
  int32_t encode_documents(const char* const* texts, size_t n, float* out) override {
    auto lk = rt_.lock.lock_background();
    return hr_encode_text(rt_.model, texts, n, 0, out);
  }

 private:
  const HotwordRetrievalRuntime& rt_;
};

}  // namespace

kavlo::Result<std::unique_ptr<HotwordRetrievalRuntime>> init_hotword_retrieval_runtime() {
  auto rt = load();
  if (!rt) return kavlo::fail(std::move(rt.error()).context("load hotword retriever"));
  return rt;
}

GlobalModel<HotwordRetrievalRuntime>& hotword_retrieval_holder() {
  static GlobalModel<HotwordRetrievalRuntime> holder(ShutdownStep::HotwordRetrieval,
                                                      [] { return init_hotword_retrieval_runtime(); });
  return holder;
}

kavlo::Result<ModelGuard<HotwordRetrievalRuntime>> global_hotword_retrieval_model() {
  return hotword_retrieval_holder().get();
}

std::string hr_error_text(int32_t status) {
  const char* s = hr_status_string(status);
  return s ? s : "";
}

size_t hotword_embedding_cache_capacity() {
  const auto v = env_utf8("VANTRO_HOTWORD_CACHE_CAPACITY");
  if (!v) return kDefaultCacheCapacity;
  const auto n = kavlo::parse_unsigned_decimal(*v);
  if (!n || *n == 0 || *n > SIZE_MAX) return kDefaultCacheCapacity;
  return static_cast<size_t>(*n);
}

HotwordEmbeddingCache::HotwordEmbeddingCache(size_t capacity) : entries_(capacity) {}

std::string HotwordEmbeddingCache::key_of(const std::string& text, int32_t mode) {
  return std::to_string(mode) + ':' + text;
}

bool HotwordEmbeddingCache::get(const std::string& text, int32_t mode, size_t dim, float* out) {
  const auto* hit = entries_.find(key_of(text, mode));
  if (!hit || hit->size() != dim) return false;
  std::copy(hit->begin(), hit->end(), out);
  return true;
}

void HotwordEmbeddingCache::put(const std::string& text, int32_t mode, const float* row, size_t dim) {
  entries_.put(key_of(text, mode), std::vector<float>(row, row + dim));
}

HotwordEmbeddingCache& hotword_embedding_cache() {
  static HotwordEmbeddingCache cache(hotword_embedding_cache_capacity());
  return cache;
}

kavlo::Result<EncodedPool> hotword_retrieval_encode_pool(HotwordDocumentEncoder& encoder,
                                                         const std::vector<std::string>& texts,
                                                         HotwordEmbeddingCache& cache) {
  const size_t dim = encoder.proj_dim();
  EncodedPool pool;
  pool.dim = dim;
  if (texts.empty()) return pool;
  pool.embeddings.assign(texts.size() * dim, 0.0f);
  std::vector<size_t> misses;
  {
    std::lock_guard lk(cache.mutex());
    for (size_t i = 0; i < texts.size(); ++i)
      if (!cache.get(texts[i], 0, dim, pool.embeddings.data() + i * dim)) misses.push_back(i);
  }
  uint64_t encode_ms = 0;
  if (!misses.empty()) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<const char*> ptrs;
    for (size_t i : misses) {
      if (texts[i].find('\0') != std::string::npos)
        return kavlo::failf("hot-word text contains an interior NUL byte at index {}", i);
      ptrs.push_back(texts[i].c_str());
    }
    std::vector<float> out(misses.size() * dim);
    for (size_t first = 0; first < ptrs.size(); first += kHotwordEncodeSliceTexts) {
      const size_t n = std::min(kHotwordEncodeSliceTexts, ptrs.size() - first);
      const int32_t status = encoder.encode_documents(ptrs.data() + first, n, out.data() + first * dim);
      if (status != HR_OK) return kavlo::failf("hr_encode_text failed: {} ({})", hr_error_text(status), status);
    }
    encode_ms = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    std::lock_guard lk(cache.mutex());
    for (size_t j = 0; j < misses.size(); ++j) {
      const float* row = out.data() + j * dim;
      std::copy(row, row + dim, pool.embeddings.data() + misses[j] * dim);
      cache.put(texts[misses[j]], 0, row, dim);
    }
  }
  KLOG_INFO(kTarget, "Hotword pool encoded",
            {{"input", texts.size()},
             {"cache_hits", texts.size() - misses.size()},
             {"cache_misses", misses.size()},
             {"encode_ms", encode_ms}});
  pool.texts = texts;
  return pool;
}

kavlo::Result<EncodedPool> hotword_retrieval_encode_pool(const HotwordRetrievalRuntime& runtime,
                                                         const std::vector<std::string>& texts) {
  RuntimeEncoder encoder(runtime);
  return hotword_retrieval_encode_pool(encoder, texts);
}

}  // namespace vantro::models

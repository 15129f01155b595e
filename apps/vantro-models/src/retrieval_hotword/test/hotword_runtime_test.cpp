// The hot-word retrieval runtime: loading through the catalog, and the pool
// encoding with its LRU embedding cache (on a counting fake encoder and on
// a small real model).
#include "vantro/models/retrieval/hotword.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <kavlo/testing/gguf_writer.hpp>

#include "hr_internal.h"
#include "log_capture.hpp"
#include "scoped_env.hpp"
#include "test_model.h"

namespace {

using namespace vantro::models;
using test_support::ScopedEnv;
using test_support::ScopedLogCapture;

// Embeds text i as a vector that encodes its first byte and length; counts
// the texts it was asked for.
class FakeEncoder final : public HotwordDocumentEncoder {
 public:
  size_t proj_dim() const override { return 3; }
  int32_t encode_documents(const char* const* texts, size_t n, float* out) override {
    ++calls;
    for (size_t i = 0; i < n; ++i) {
      asked.emplace_back(texts[i]);
      out[i * 3 + 0] = static_cast<float>(texts[i][0]);
      out[i * 3 + 1] = static_cast<float>(std::string(texts[i]).size());
      out[i * 3 + 2] = 1.0f;
    }
    return status;
  }
  int calls = 0;
  int32_t status = HR_OK;
  std::vector<std::string> asked;
};

std::string field(const ScopedLogCapture& logs, const char* name) {
  auto e = logs->find("Hotword pool encoded");
  return e ? kavlo::testing::LogCapture::field(*e, name) : "<no event>";
}

TEST(HotwordPool, CacheHitsAndEviction) {
  HotwordEmbeddingCache cache(2);
  FakeEncoder enc;
  const std::vector<std::string> pool = {"alpha", "beta", "gamma"};
  {
    ScopedLogCapture logs;
    auto r = hotword_retrieval_encode_pool(enc, pool, cache);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->dim, 3u);
    EXPECT_EQ(r->texts, pool);
    ASSERT_EQ(r->embeddings.size(), 9u);
    EXPECT_EQ(r->embeddings[3], 'b');
    EXPECT_EQ(r->embeddings[7], 5.0f);
    EXPECT_EQ(field(logs, "cache_misses"), "3");
  }
  // Capacity 2: alpha was evicted when gamma was stored; beta and gamma hit.
  enc.asked.clear();
  {
    ScopedLogCapture logs;
    auto r = hotword_retrieval_encode_pool(enc, pool, cache);
    ASSERT_TRUE(r);
    EXPECT_EQ(enc.asked, std::vector<std::string>{"alpha"});
    EXPECT_EQ(field(logs, "cache_hits"), "2");
    EXPECT_EQ(field(logs, "cache_misses"), "1");
    EXPECT_EQ(r->embeddings[0], 'a');
    EXPECT_EQ(r->embeddings[6], 'g');
  }
  // A pool that is all in the cache does not reach the model.
  HotwordEmbeddingCache big(10);
  ASSERT_TRUE(hotword_retrieval_encode_pool(enc, pool, big));
  const int calls = enc.calls;
  ScopedLogCapture logs;
  ASSERT_TRUE(hotword_retrieval_encode_pool(enc, pool, big));
  EXPECT_EQ(enc.calls, calls);
  EXPECT_EQ(field(logs, "cache_hits"), "3");
  EXPECT_EQ(field(logs, "encode_ms"), "0");
}

TEST(HotwordPool, EmptyPoolFailuresAndNul) {
  HotwordEmbeddingCache cache(4);
  FakeEncoder enc;
  {
    ScopedLogCapture logs;
    auto r = hotword_retrieval_encode_pool(enc, {}, cache);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->dim, 3u);
    EXPECT_TRUE(r->texts.empty());
    EXPECT_FALSE(logs->find("Hotword pool encoded"));
  }
  enc.status = HR_ERR_IO;
  auto r = hotword_retrieval_encode_pool(enc, {"x"}, cache);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "hr_encode_text failed: I/O error (-2)");
  EXPECT_EQ(cache.size(), 0u);  // nothing stored from a failed call
  enc.status = HR_OK;
  EXPECT_FALSE(hotword_retrieval_encode_pool(enc, {std::string("a\0b", 3)}, cache));
  EXPECT_EQ(hr_error_text(-99), "internal error");
}

TEST(HotwordPool, ColdPoolIsEncodedInSlices) {
  HotwordEmbeddingCache cache(100);
  FakeEncoder enc;
  std::vector<std::string> pool;
  for (int i = 0; i < 40; ++i) pool.push_back(std::string(1, static_cast<char>('A' + i)) + std::string(i, 'x'));
  auto r = hotword_retrieval_encode_pool(enc, pool, cache);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(enc.calls, 3);  // 16 + 16 + 8
  EXPECT_EQ(enc.asked, pool);
  for (size_t i = 0; i < pool.size(); ++i) {
    EXPECT_EQ(r->embeddings[i * 3], static_cast<float>(pool[i][0]));
    EXPECT_EQ(r->embeddings[i * 3 + 1], static_cast<float>(pool[i].size()));
  }
  // A failing slice fails the call and stores nothing.
  HotwordEmbeddingCache other(100);
  enc.status = HR_ERR_BACKEND;
  EXPECT_FALSE(hotword_retrieval_encode_pool(enc, pool, other));
  EXPECT_EQ(other.size(), 0u);
}

TEST(HotwordModelLock, AWaitingRetrievalGoesBeforeTheNextSlice) {
  HotwordModelLock lock;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> order;
  bool started = false;
  std::thread encoder([&] {
    for (int i = 0; i < 20; ++i) {
      auto slice = lock.lock_background();
      {
        std::lock_guard lk(mu);
        order.push_back("slice");
        started = true;
      }
      cv.notify_all();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return started; });
  }
  {
    std::lock_guard urgent(lock);
    std::lock_guard lk(mu);
    order.push_back("retrieval");
  }
  encoder.join();
  const auto at = std::find(order.begin(), order.end(), "retrieval") - order.begin();
  EXPECT_GE(at, 1);
  EXPECT_LE(at, 3) << "the retrieval waited for most of the encoding";
  EXPECT_EQ(order.size(), 21u);
}

TEST(HotwordPool, CapacitySetting) {
  ScopedEnv env;
  struct Case {
    const char* value;
    size_t want;
  } cases[] = {{"2", 2}, {"+7", 7}, {"0", 50000}, {"-3", 50000}, {"many", 50000}, {" 5", 50000},
               {"18446744073709551616", 50000}};
  for (const Case& c : cases) {
    env.set("VANTRO_HOTWORD_CACHE_CAPACITY", c.value);
    EXPECT_EQ(hotword_embedding_cache_capacity(), c.want) << c.value;
  }
  env.unset("VANTRO_HOTWORD_CACHE_CAPACITY");
  EXPECT_EQ(hotword_embedding_cache_capacity(), 50000u);
}

class HotwordRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const hr::AudioDims d = hr_test::ModelSpec{}.audio;
    hr::set_audio_dims_for_testing(&d);
    model_ = (dir_.path() / "hr.gguf").string();
    hr_test::write_model(hr_test::ModelSpec{}, model_);
    env_.set("KAVLO_HOTWORD_RETRIEVAL_MODEL_PATH", model_).unset("KAVLO_MODEL_REGISTRY_PATH");
  }
  void TearDown() override { hr::set_audio_dims_for_testing(nullptr); }
  kavlo::testing::TempDir dir_;
  std::string model_;
  ScopedEnv env_;
};

TEST_F(HotwordRuntimeTest, LoadsAndEncodesThePoolWithTheModel) {
  ScopedLogCapture logs;
  ModelShutdown shutdown;
  GlobalModel<HotwordRetrievalRuntime> holder(ShutdownStep::HotwordRetrieval, init_hotword_retrieval_runtime,
                                               shutdown);
  auto rt = holder.get();
  ASSERT_TRUE(rt) << rt.error().display();
  EXPECT_EQ((*rt)->proj_dim, 24u);
  EXPECT_EQ((*rt)->max_audio_frames, 2400u);
  EXPECT_TRUE(logs->find("Loaded hotword retriever from " + model_ + " (proj_dim=24, frame_hop=60ms)"));
  HotwordEmbeddingCache cache(8);
  HrModel* m = (*rt)->model;
  struct Direct final : HotwordDocumentEncoder {
    explicit Direct(const HotwordRetrievalRuntime& r) : r(r) {}
    size_t proj_dim() const override { return r.proj_dim; }
    int32_t encode_documents(const char* const* t, size_t n, float* out) override {
      std::lock_guard lk(r.lock);
      return hr_encode_text(r.model, t, n, 0, out);
    }
    const HotwordRetrievalRuntime& r;
  } direct(**rt);
  auto pool = hotword_retrieval_encode_pool(direct, {"kavlo", "notes"}, cache);
  ASSERT_TRUE(pool) << pool.error().display();
  std::vector<float> want(24);
  const char* t[] = {"notes"};
  ASSERT_EQ(hr_encode_text(m, t, 1, 0, want.data()), HR_OK);
  for (size_t d = 0; d < 24; ++d) EXPECT_NEAR(pool->embeddings[24 + d], want[d], 1e-5);
}

TEST_F(HotwordRuntimeTest, LoadFailuresCarryTheirContext) {
  env_.set("KAVLO_HOTWORD_RETRIEVAL_MODEL_PATH", (dir_.path() / "absent.gguf").string());
  auto rt = init_hotword_retrieval_runtime();
  ASSERT_FALSE(rt);
  EXPECT_NE(rt.error().display().find("load hotword retriever"), std::string::npos) << rt.error().display();
  // A file that loads but breaks the library's checks reports the status.
  hr_test::ModelSpec bad;
  bad.tokenizer_model = "wordpiece";
  const std::string path = (dir_.path() / "bad.gguf").string();
  hr_test::write_model(bad, path);
  env_.set("KAVLO_HOTWORD_RETRIEVAL_MODEL_PATH", path);
  rt = init_hotword_retrieval_runtime();
  ASSERT_FALSE(rt);
  std::string chain;
  for (const kavlo::Error* e = &rt.error(); e; e = e->cause()) chain += e->message() + "|";
  EXPECT_NE(chain.find("unsupported model arch (-5)"), std::string::npos) << chain;
}

}  // namespace

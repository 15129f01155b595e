// GLiNER in the runtime: loading through the catalog with its error
// context, and the cached batch prediction (on a counting fake recogniser
// and on a small real model).
#include "vantro/models/ner/gliner.hpp"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <kavlo/testing/gguf_writer.hpp>

#include "log_capture.hpp"
#include "scoped_env.hpp"
#include "test_model.h"

namespace {

using namespace vantro::models;
using test_support::ScopedEnv;
using test_support::ScopedLogCapture;

// Finds one entity per text: its first word, labelled with the first label;
// counts calls and the texts it was asked for. The result is built with
// malloc as the library's is, and freed by the library's free function.
class FakePredictor final : public GlinerBatchPredictor {
 public:
  int32_t predict(const char* const* texts, int32_t n_texts, const char* const* labels, int32_t n_labels,
                  GlinerBatchResult* out, GlinerBatchStats* stats) override {
    // Counted before the failure switch, so failed calls count as well.
    ++calls;
    EXPECT_FALSE(lock_.try_lock()) << "called without the recogniser's lock";
    if (fail) return 0;
    out->count = n_texts;
    out->results = static_cast<GlinerTextResult*>(std::calloc(static_cast<size_t>(n_texts), sizeof(GlinerTextResult)));
    for (int32_t i = 0; i < n_texts; ++i) {
      asked.emplace_back(texts[i]);
      const std::string t = texts[i];
      // find() gives npos for a text without a space, and the minimum turns that into the whole
      // text. "Berlin is big" ends at 6.
      const size_t end = std::min(t.find(' '), t.size());
      GlinerTextResult& r = out->results[i];
      r.count = 1;
      r.entities = static_cast<GlinerEntity*>(std::calloc(1, sizeof(GlinerEntity)));
      // The strings come from strdup so that the library's free function can release them. 0.75 is
      // exact in binary, which lets the tests compare scores with ==.
      r.entities[0] = {0, static_cast<int32_t>(end), 0, 0, null_text ? nullptr : strdup(t.substr(0, end).c_str()),
                       n_labels > 0 ? strdup(labels[0]) : nullptr, 0.75f};
    }
    // A nonzero value shows that stats are passed through; an answer from the cache alone has 0
    // here.
    stats->total_us = 42;
    return 1;
  }
  std::string last_error() override { return "boom"; }
  // Counts requests for the mutex, so a test can show that a path did not even ask for it.
  std::mutex& lock() override {
    ++locks;
    return lock_;
  }
  int calls = 0, locks = 0;
  bool fail = false, null_text = false;
  std::vector<std::string> asked;

 private:
  std::mutex lock_;
};

// The fake labels its entities with the first of these. The real-model test passes their number,
// 10, by hand, so a change here must be made there too.
const std::vector<std::string> kLabels = {"person", "place", "organization", "product", "brand",
                                          "app",    "title", "movie",        "song",    "book"};

TEST(GlinerPrediction, CacheHitsAndMisses) {
  GlinerEntityCache cache(3);
  FakePredictor fake;
  // No texts: the function returns before it touches either lock.
  auto none = gliner_predict_entities(fake, {}, kLabels, cache);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->entities.empty());
  EXPECT_EQ(fake.locks, 0);

  auto first = gliner_predict_entities(fake, {"Maria met Oskar", "Berlin is big"}, kLabels, cache);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->cache_hits, 0u);
  EXPECT_EQ(first->model_texts, 2u);
  EXPECT_EQ(first->stats.total_us, 42);
  ASSERT_EQ(first->entities.size(), 2u);
  EXPECT_EQ(first->entities[1], (std::vector<Entity>{{"Berlin", "person", 0, 6, 0, 0, 0.75f}}));

  // The same texts again: all from the cache, the model not called.
  auto again = gliner_predict_entities(fake, {"Berlin is big", "Maria met Oskar"}, kLabels, cache);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->cache_hits, 2u);
  EXPECT_EQ(again->model_texts, 0u);
  EXPECT_EQ(again->stats.total_us, 0);
  // The texts were asked in the opposite order, so the answers must follow the request and not the
  // order of storing.
  EXPECT_EQ(again->entities[0], first->entities[1]);
  EXPECT_EQ(fake.calls, 1);

  // A hit and a miss: only the miss goes to the model, in one batch.
  auto mixed = gliner_predict_entities(fake, {"Maria met Oskar", "Zoe at home", "Zoe at home"}, kLabels, cache);
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->cache_hits, 1u);
  // Both copies of "Zoe at home" are misses, because the lookups finish before anything from this
  // call is stored. They share one key and take one place in the cache.
  EXPECT_EQ(mixed->model_texts, 2u);
  EXPECT_EQ(fake.calls, 2);
  EXPECT_EQ(mixed->entities[2][0].text, "Zoe");

  // Other labels (or another order) make other keys.
  std::vector<std::string> swapped = kLabels;
  std::swap(swapped[0], swapped[1]);
  auto other = gliner_predict_entities(fake, {"Maria met Oskar"}, swapped, cache);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->cache_hits, 0u);
  // "place" is now the first label; a wrong hit on the earlier entry would have answered "person".
  EXPECT_EQ(other->entities[0][0].label, "place");

  // Capacity 3: the least recently used entries were evicted.
  fake.asked.clear();
  // The cache held Berlin, Maria and Zoe, with Berlin used longest ago. Storing Maria under the
  // swapped labels pushed Berlin out, so Berlin goes to the model again while Zoe is a hit.
  auto evicted = gliner_predict_entities(fake, {"Berlin is big", "Zoe at home"}, kLabels, cache);
  ASSERT_TRUE(evicted);
  EXPECT_EQ(evicted->cache_hits, 1u);
  EXPECT_EQ(fake.asked, std::vector<std::string>{"Berlin is big"});
}

TEST(GlinerPrediction, FailuresAndLibraryTexts) {
  GlinerEntityCache cache(10);
  FakePredictor fake;
  fake.fail = true;
  auto r = gliner_predict_entities(fake, {"Maria met Oskar"}, kLabels, cache);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "gliner_predict_entities_batch failed: boom");
  // A failed call must leave no empty answer behind, or the next request for this text would be a
  // hit without entities.
  EXPECT_EQ(cache.size(), 0u);

  fake.fail = false;
  fake.null_text = true;
  // The text has no stored answer from the failed call, and with no labels the fake returns a null
  // label besides the null text. Both become the placeholder.
  r = gliner_predict_entities(fake, {"Maria met Oskar"}, {}, cache);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->entities[0][0].text, "<invalid utf8>");
  EXPECT_EQ(r->entities[0][0].label, "<invalid utf8>");

  // The strings below need their explicit length, as a literal alone would end at its null byte.
  // The unchanged call count shows they are refused before the predictor runs.
  const int calls = fake.calls;
  EXPECT_FALSE(gliner_predict_entities(fake, {std::string("a\0b", 3)}, kLabels, cache));
  EXPECT_FALSE(gliner_predict_entities(fake, {"fine"}, {std::string("x\0y", 3)}, cache));
  EXPECT_EQ(fake.calls, calls);
  // The literal is split because "\x1fb" would be read as one longer hex escape.
  EXPECT_EQ(gliner_label_key({"a", "b"}), "a\x1f" "b");
}

// Gives each test its own small model: a tokenizer trained in a temporary folder and a GGUF file
// written around it. Setup order matters, since the spec needs the tokenizer's bytes and piece
// count before the model can be written.
class GlinerRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    spm_ = gliner_test::train_spm(dir_.path());
    ASSERT_FALSE(spm_.empty());
    spec_.spm = spm_;
    spec_.pieces = gliner_test::spm_piece_count(spm_);
    model_ = (dir_.path() / "gliner.gguf").string();
    gliner_test::write_model(spec_, model_);
    // Points the catalog at the generated file; the registry variable is removed so that a setting
    // from outside has no say in the path.
    env_.set("KAVLO_GLINER_MODEL_PATH", model_).unset("KAVLO_MODEL_REGISTRY_PATH");
  }
  kavlo::testing::TempDir dir_;
  std::vector<uint8_t> spm_;
  gliner_test::ModelSpec spec_;
  std::string model_;
  ScopedEnv env_;
};

TEST_F(GlinerRuntimeTest, LoadsAndPredictsWithTheModel) {
  ScopedLogCapture logs;
  // A shutdown object of its own, so running it below does not shut down the process-wide models.
  ModelShutdown shutdown;
  GlobalModel<GlinerRuntime> holder(ShutdownStep::Gliner, init_gliner_runtime, shutdown);
  auto rt = holder.get();
  ASSERT_TRUE(rt) << rt.error().display();
  EXPECT_TRUE(logs->find("Loaded GLiNER model from " + model_ + " (backend: CPU)"));
  EXPECT_EQ(gliner_backend_name_text((*rt)->handle), "CPU");
  const std::vector<std::string> texts = {"Maria Schmidt met the Kavlo team in Berlin", "Apple Music and Spotify"};
  auto p = gliner_predict_entities(**rt, texts, kLabels);
  ASSERT_TRUE(p) << p.error().display();
  // This overload is given no cache, and entries outlast a call, so the sum is checked and not how
  // it splits.
  EXPECT_EQ(p->model_texts + p->cache_hits, 2u);
  ASSERT_EQ(p->entities.size(), 2u);
  // The library's own answer, entity for entity.
  std::vector<const char*> t = {texts[0].c_str(), texts[1].c_str()}, l;
  for (const auto& s : kLabels) l.push_back(s.c_str());
  GlinerBatchResult b{nullptr, 0};
  // Asks the library directly with the same texts and labels. The comparison is exact, scores
  // included, so it also catches fields copied in the wrong order.
  ASSERT_EQ(gliner_predict_entities_batch((*rt)->handle, t.data(), 2, l.data(), 10, nullptr, &b, nullptr), 1);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(p->entities[i].size(), static_cast<size_t>(b.results[i].count));
    for (int k = 0; k < b.results[i].count; ++k) {
      const GlinerEntity& e = b.results[i].entities[k];
      EXPECT_EQ(p->entities[i][k], (Entity{e.text, e.label, e.start, e.end, e.start_word, e.end_word, e.score}));
    }
  }
  // Freed after the loop because the entities compared there point into this result.
  gliner_free_batch_result(&b);
  auto again = gliner_predict_entities(**rt, texts, kLabels);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->cache_hits, 2u);
  EXPECT_EQ(again->entities, p->entities);
  rt = kavlo::fail("released");  // gives the reference back
  // Runs after the guard was given up. The holder then reports nothing loaded, and a later get()
  // fails instead of loading the model again.
  shutdown.run();
  EXPECT_FALSE(holder.loaded());
  auto after = holder.get();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().display(), "model is shutting down");
}

TEST_F(GlinerRuntimeTest, LoadFailuresCarryTheirContext) {
  env_.set("KAVLO_GLINER_MODEL_PATH", (dir_.path() / "absent.gguf").string());
  auto rt = init_gliner_runtime();
  ASSERT_FALSE(rt);
  // message() is one layer of the error and cause() the next one in, so the two checks pin the
  // order of the contexts.
  EXPECT_EQ(rt.error().message(), "load GLiNER NER");
  ASSERT_TRUE(rt.error().cause());
  EXPECT_EQ(rt.error().cause()->message(), "resolve GLiNER model path");

  gliner_test::ModelSpec bad = spec_;
  // Leaving out one key gives a file that exists and can be opened, so the failure comes from
  // gliner_load_model and not from finding the path.
  bad.skip.insert("gliner.unk_token_id");
  const std::string path = (dir_.path() / "bad.gguf").string();
  gliner_test::write_model(bad, path);
  env_.set("KAVLO_GLINER_MODEL_PATH", path);
  rt = init_gliner_runtime();
  ASSERT_FALSE(rt);
  // display() joins the layers from the outermost inwards, ending with the library's own text,
  // which had to be read while the handle still existed.
  EXPECT_EQ(rt.error().display(), "load GLiNER NER: load GLiNER model: gliner_load_model failed for " + path +
                                      ": missing GGUF key: gliner.unk_token_id");
}

}  // namespace

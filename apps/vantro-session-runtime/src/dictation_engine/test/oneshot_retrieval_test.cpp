// Hot-word retrieval at the end of a oneshot dictation: the merge table,
// the retrieval step on scripted models, the real model's checks, and the
// oneshot route whose final text carries a retrieved hot word.
#include "vantro/session_runtime/dictation_engine/oneshot_retrieval.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>

#include <kavlo/testing/gguf_writer.hpp>

#include "hr_internal.h"
#include "kavlo/testing/log_capture.hpp"
#include "fake_backend.hpp"
#include "test_model.h"
#include "vantro/models/retrieval/hotword.hpp"
#include "vantro/session_runtime/dictation_engine/local_routes.hpp"
#include "vantro/session_runtime/dictation_engine/oneshot.hpp"

namespace vantro::session_runtime {
namespace {

namespace asr_fakes = voice_engine::asr::testing;

using asr_fakes::HotWordEcho;

// Stands in for the real retriever. The pool argument is ignored, so what comes back depends only
// on `answer` and `error`, and a test can set scores on either side of the gate without any
// embeddings.
class ScriptedModel final : public OneshotRetrievalModel {
 public:
  kavlo::Result<std::vector<RetrievedHotword>> retrieve(std::span<const float> audio,
                                                        const HotwordRetrievalPool&) override {
    // The call count and audio length are recorded before the error check, so a failing call
    // leaves its trace too.
    ++calls;
    audio_samples = audio.size();
    if (error) return kavlo::fail(*error);
    return answer;
  }
  std::vector<RetrievedHotword> answer;
  std::optional<std::string> error;
  int calls = 0;
  size_t audio_samples = 0;
};

// The backend is shared, so a test keeps its own pointer and can read what the engine pushed into
// it later.
AsrEngine engine_over(std::shared_ptr<AsrBackend> b, std::vector<std::string> hot_words) {
  AsrEngineSettings s;
  s.languages = {"en"};
  s.session_id = "s";
  s.hot_words = std::move(hot_words);
  return make_asr_engine(s, std::move(b));
}

// Builds a pool whose embedding array holds `texts.size() * dim` floats, two per word. The values
// are filler, because the scripted model never looks at them.
HotwordRetrievalPool pool_of(std::vector<std::string> texts) {
  HotwordRetrievalPool p;
  p.dim = 2;
  // Sized before the next line moves `texts` away; after the move the word count would no longer
  // be reliable.
  p.embeddings.assign(texts.size() * 2, 0.5f);
  p.texts = std::move(texts);
  return p;
}

// Covers the merge of the engine's current words with the retrieved ones. Retrieved words are
// trimmed and compared without regard to case, but current words come back exactly as they were: "
// Kavlo " keeps its spaces and still blocks "  KAVLO ".
TEST(HotwordMergeTable, Cases) {
  struct Case {
    std::string name;
    std::vector<std::string> current;
    std::vector<RetrievedHotword> retrieved;
    std::vector<std::string> words;
    // Duplicates and blank words count in neither number. In the first row three words come in:
    // "Oskar" at 0.8 is added, "latte" at 0.29 is gated and "KAVLO" is dropped as a duplicate,
    // giving 1 and 1. A score of 0.4 passes in the third row, so the gate lies above 0.29 and no
    // higher than 0.4.
    size_t added, gated;
    // Blank words do not take part in the top score: the row with only white space has none,
    // although its entries scored 0.9 and 0.7.
    std::optional<float> top;
  } cases[] = {
      {"gate_and_duplicate", {"Zürich", " Kavlo "}, {{"Oskar", 0.8f}, {"latte", 0.29f}, {"  KAVLO ", 0.5f}},
       {"Zürich", " Kavlo ", "Oskar"}, 1, 1, 0.8f},
      {"whitespace_only", {"a"}, {{"  ", 0.9f}, {"\t", 0.7f}}, {"a"}, 0, 0, std::nullopt},
      {"unicode_case", {"ZÜRICH"}, {{"zürich", 0.9f}, {" Café ", 0.4f}}, {"ZÜRICH", "Café"}, 1, 0, 0.9f},
      {"key_set_not_extended", {}, {{"New", 0.9f}, {"new", 0.8f}}, {"New", "new"}, 2, 0, 0.9f},
  };
  // The last row pins down that duplicates are looked up among the current words only. "New" and
  // "new" arrive together with no current words, and both are added.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HotwordMerge m = merge_retrieved_hot_words(c.current, c.retrieved);
    EXPECT_EQ(m.words, c.words);
    EXPECT_EQ(m.added, c.added);
    EXPECT_EQ(m.gated_low_score, c.gated);
    EXPECT_EQ(m.top_score, c.top);
  }
  // The preview holds the first five added words.
  std::vector<RetrievedHotword> many;
  // Eight words at 0.9 pass the gate, so the cut to five can be seen in the preview alone, while
  // `added_words` and `recorded` keep all eight.
  for (int i = 0; i < 8; ++i) many.push_back({"w" + std::to_string(i), 0.9f});
  const HotwordMerge m = merge_retrieved_hot_words({}, many);
  EXPECT_EQ(m.top_preview, (std::vector<std::string>{"w0", "w1", "w2", "w3", "w4"}));
  EXPECT_EQ(m.added_words.size(), 8u);
  EXPECT_EQ(m.recorded.size(), 8u);
}

// The blocks share one engine, backend and model and build on each other. The first pushes a word,
// and the later ones check that the engine still holds exactly that result, so their order
// matters.
TEST(OneshotRetrieval, StepOnScriptedModels) {
  auto backend = std::make_shared<HotWordEcho>();
  AsrEngine engine = engine_over(backend, {"Kavlo"});
  const auto pool = pool_of({"Oskar", "kavlo", "latte"});
  auto model = std::make_shared<ScriptedModel>();
  // Of these three only "Oskar" gets through: "latte" is below the gate and "kavlo" matches the
  // engine's "Kavlo". That gives added 1, gated 1 and total 2 in the log line.
  model->answer = {{"Oskar", 0.8f}, {"latte", 0.29f}, {"kavlo", 0.5f}};
  // Hands out the same model object on each call, so an `answer` or `error` changed between blocks
  // takes effect at the next retrieval.
  OneshotRetrievalModelSource source = [&]() -> kavlo::Result<std::shared_ptr<OneshotRetrievalModel>> {
    return std::shared_ptr<OneshotRetrievalModel>(model);
  };
  const std::vector<float> audio(16000, 0.1f);
  {
    kavlo::testing::LogCapture logs;
    auto report = run_oneshot_hotword_retrieval("s", 3, audio, pool, engine, source);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->generation, 3u);
    EXPECT_EQ(report->pool_size, 3u);
    EXPECT_EQ(report->audio_samples, 16000u);
    // The report lists what the model returned, including the gated word and the duplicate, not
    // just what was added.
    ASSERT_EQ(report->entries.size(), 3u);
    EXPECT_EQ(engine.hot_words, (std::vector<std::string>{"Kavlo", "Oskar"}));
    // The backend receives the whole merged list, existing words included, and not only the
    // additions.
    EXPECT_EQ(backend->words, engine.hot_words);
    auto info = logs.find("Retrieval: top-K hot_words pushed into oneshot ASR engine");
    ASSERT_TRUE(info);
    EXPECT_EQ(kavlo::testing::LogCapture::field(*info, "added"), "1");
    EXPECT_EQ(kavlo::testing::LogCapture::field(*info, "gated_low_score"), "1");
    EXPECT_EQ(kavlo::testing::LogCapture::field(*info, "total"), "2");
  }
  // Empty audio: a report without entries, no model access.
  {
    kavlo::testing::LogCapture logs;
    auto report = run_oneshot_hotword_retrieval("s", 3, {}, pool, engine, source);
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->entries.empty());
    EXPECT_EQ(report->retrieve_ms, 0u);
    // Still the one call from the first block: the empty audio was caught before the model was
    // asked.
    EXPECT_EQ(model->calls, 1);
  }
  // Model unavailable, or a failing model: no report, hot words unchanged.
  const int sets = backend->sets;
  OneshotRetrievalModelSource gone = []() -> kavlo::Result<std::shared_ptr<OneshotRetrievalModel>> {
    return kavlo::fail("model not found");
  };
  {
    kavlo::testing::LogCapture logs;
    // Here the source itself fails, so there is no model to ask. The next block has a model whose
    // retrieval fails, and it is logged under a different message.
    EXPECT_FALSE(run_oneshot_hotword_retrieval("s", 3, audio, pool, engine, gone));
    EXPECT_TRUE(logs.find("Retrieval: hotword retriever no longer available at finalize"));
  }
  model->error = "hr_encode_audio failed: internal error (-99)";
  {
    kavlo::testing::LogCapture logs;
    EXPECT_FALSE(run_oneshot_hotword_retrieval("s", 3, audio, pool, engine, source));
    auto w = logs.find("Retrieval: retrieve_topk failed; keeping existing hot_words");
    ASSERT_TRUE(w);
    EXPECT_EQ(kavlo::testing::LogCapture::field(*w, "error"), "hr_encode_audio failed: internal error (-99)");
  }
  // Only whitespace retrieved: nothing is set on the engine, both lines still appear.
  model->error.reset();
  model->answer = {{"  ", 0.9f}};
  {
    kavlo::testing::LogCapture logs;
    ASSERT_TRUE(run_oneshot_hotword_retrieval("s", 3, audio, pool, engine, source));
    auto info = logs.find("Retrieval: top-K hot_words pushed into oneshot ASR engine");
    ASSERT_TRUE(info);
    EXPECT_EQ(kavlo::testing::LogCapture::field(*info, "top_score"), "");
  }
  EXPECT_EQ(backend->sets, sets);
  EXPECT_EQ(engine.hot_words, (std::vector<std::string>{"Kavlo", "Oskar"}));
}

// Runs the whole route: frames go in, the pool arrives halfway, and `finish` retrieves on the kept
// audio before recognising it. The engine starts without hot words, so "Vantro" can be in the
// final text only if the retrieved word was pushed before recognition.
TEST(OneshotRetrieval, RouteFinalTextCarriesRetrievedHotWord) {
  auto backend = std::make_shared<HotWordEcho>();
  auto started = start_oneshot_dictation("sess", engine_over(backend, {}));
  ASSERT_TRUE(started);
  auto model = std::make_shared<ScriptedModel>();
  // "meeting" at 0.1 falls below the gate, so it is missing from the text but still appears among
  // the report's two entries.
  model->answer = {{"Vantro", 0.7f}, {"meeting", 0.1f}};
  std::vector<HotwordRetrievalReport> reports;
  OneshotRetrievalHooks hooks;
  hooks.report = [&](const HotwordRetrievalReport& r) { reports.push_back(r); };
  hooks.model = [&]() -> kavlo::Result<std::shared_ptr<OneshotRetrievalModel>> {
    return std::shared_ptr<OneshotRetrievalModel>(model);
  };
  // The hooks need to be in place when the route is made. They are cleared right after it, yet the
  // report and model hooks still run in `finish`, so the route works with those it found at
  // creation. Clearing them early also keeps them away from later tests.
  set_oneshot_retrieval_hooks(hooks);
  auto route = make_oneshot_route(std::move(*started), 5);
  set_oneshot_retrieval_hooks({});
  route->expect_hotword_pool(true);  // the enrichment runs: audio is kept
  const std::vector<float> frame(1024, 0.2f);
  // Ten frames of 1024 samples, 64 ms each at 16 kHz. Frame 3 has a voice probability of 0.2 and
  // is left out, so 9 * 1024 = 9216 samples reach the model.
  for (int i = 0; i < 10; ++i) {
    // The pool comes only at frame 5, but the voiced frames before it are part of the retrieval
    // audio as well.
    if (i == 5)
      route->set_hotword_retrieval_pool(std::make_shared<const HotwordRetrievalPool>(pool_of({"Vantro", "meeting"})));
    route->push_frame(frame, static_cast<uint64_t>(i), i == 3 ? 0.2f : 0.9f, 0.064 * i);
  }
  auto fin = route->finish();
  ASSERT_TRUE(fin) << fin.error().display();
  EXPECT_EQ(fin->text, "hello Vantro");
  EXPECT_EQ(model->audio_samples, 9u * 1024);  // voiced frames only
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].session_id, "sess");
  EXPECT_EQ(reports[0].generation, 5u);
  EXPECT_EQ(reports[0].entries.size(), 2u);
}

}  // namespace
}  // namespace vantro::session_runtime

namespace vantro::session_runtime {
namespace {

// Writes a small model file and loads it through the real C interface, so encoding and ranking run
// for real.
class RealRetrievalModel : public ::testing::Test {
 protected:
  void SetUp() override {
    const hr::AudioDims d = hr_test::ModelSpec{}.audio;
    // Replaces the audio dimensions with those of the small model before it is written and loaded.
    // `TearDown` passes null to end the override, so that other tests do not run with it.
    hr::set_audio_dims_for_testing(&d);
    const std::string path = (dir_.path() / "hr.gguf").string();
    hr_test::write_model(hr_test::ModelSpec{}, path);
    HrOptions o{0, 1, 0};
    ASSERT_EQ(hr_load_model(path.c_str(), &o, &rt_.model), HR_OK);
    // Both sizes are taken from the loaded model. The last check of the test compares them with
    // the pool's `dim`.
    rt_.proj_dim = rt_.output_dim = static_cast<size_t>(hr_proj_dim(rt_.model));
  }
  void TearDown() override { hr::set_audio_dims_for_testing(nullptr); }
  // Declared before `rt_` and therefore destroyed after it, so the directory with the model file
  // outlives the runtime.
  kavlo::testing::TempDir dir_;
  models::HotwordRetrievalRuntime rt_;
};

// Encodes 50 words and one second of audio with the same model, checks the ranking, then changes
// one input at a time to reach each refusal and its exact message.
TEST_F(RealRetrievalModel, EncodesRanksAndChecks) {
  std::vector<std::string> texts;
  for (int i = 0; i < 50; ++i) texts.push_back("word " + std::to_string(i));
  models::HotwordEmbeddingCache cache(64);
  // Adapts the C text encoder to the interface that the pool encoder expects. It only borrows the
  // model pointer, which stays with the fixture's runtime.
  struct Enc final : models::HotwordDocumentEncoder {
    explicit Enc(HrModel* m) : m(m) {}
    size_t proj_dim() const override { return static_cast<size_t>(hr_proj_dim(m)); }
    int32_t encode_documents(const char* const* t, size_t n, float* out) override {
      return hr_encode_text(m, t, n, 0, out);
    }
    HrModel* m;
  } enc(rt_.model);
  auto encoded = models::hotword_retrieval_encode_pool(enc, texts, cache);
  ASSERT_TRUE(encoded) << encoded.error().display();
  HotwordRetrievalPool pool{encoded->texts, encoded->embeddings, encoded->dim};
  std::vector<float> audio(16000);
  // One second of a quiet tone of about 76 Hz.
  for (size_t i = 0; i < audio.size(); ++i) audio[i] = 0.2f * std::sin(0.03f * static_cast<float>(i));
  // A pool of 50: exactly 30 entries, best first, scores as cosines.
  auto r = retrieve_hot_words_with_runtime(rt_, audio, pool);
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->size(), 30u);
  for (size_t i = 1; i < r->size(); ++i) EXPECT_GE((*r)[i - 1].score, (*r)[i].score);
  // A cosine cannot exceed 1; the extra 0.0001 allows for float rounding.
  EXPECT_LE(std::fabs((*r)[0].score), 1.0001f);
  // 60 s with a model that takes 999 frames: refused before encoding.
  rt_.max_audio_frames = 999;
  // 960000 samples at 16 kHz are 60 s, or 1000 hops of 60 ms, one more than the 999 allowed. 999 *
  // 60 ms is 59.94 s, which the message cuts to 59.
  const std::vector<float> minute(960000, 0.0f);
  r = retrieve_hot_words_with_runtime(rt_, minute, pool);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "encode_audio: waveform too long (960000 samples, ~60s); max supported is ~59s (999 frames at 60 ms hop)");
  // 2400 frames allow 144 s, so the length limit plays no part in the checks that follow.
  rt_.max_audio_frames = 2400;
  EXPECT_EQ(retrieve_hot_words_with_runtime(rt_, {}, pool).error().display(), "encode_audio called with empty waveform");
  // Only the declared size changes, not the embeddings. The mismatch with the model's 24 is enough
  // for a refusal.
  pool.dim = 7;
  EXPECT_EQ(retrieve_hot_words_with_runtime(rt_, audio, pool).error().display(),
            "proj_dim mismatch: model=24 audio=24 pool=7");
}

}  // namespace
}  // namespace vantro::session_runtime

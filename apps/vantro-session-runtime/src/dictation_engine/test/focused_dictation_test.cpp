// Focused-window hot words in real dictation sessions (WAV input, the real
// frame pipeline, a recogniser that echoes its hot words): the streaming
// route gets the pool as extra hot words; the oneshot route gets it encoded
// by the real retrieval model (a small test-written one) and, at the end,
// the entries that match its audio.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "../../server/test/server_fixture.hpp"
#include "fake_backend.hpp"
#include "hr_internal.h"
#include "kavlo/testing/gguf_writer.hpp"
#include "kavlo/testing/log_capture.hpp"
#include "scoped_env.hpp"
#include "synthetic_speech.hpp"
#include "test_model.h"
#include "vantro/session_runtime/dictation_engine/local_routes.hpp"
#include "vantro/session_runtime/dictation_engine/oneshot_retrieval.hpp"
#include "vantro/session_runtime/server/handlers.hpp"
#include "vantro/session_runtime/state/runtime_state.hpp"

namespace vantro::session_runtime {
namespace {

namespace asr_fakes = voice_engine::asr::testing;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using asr_fakes::HotWordEcho;

class FocusedDictation : public ServerFixture {
 protected:
  void SetUp() override {
    hr::set_audio_dims_for_testing(&dims_);
    hr_test::write_model(hr_test::ModelSpec{}, dir.path() / "hr.gguf");
    env.unset("KAVLO_MODEL_REGISTRY_PATH");
    env.set("KAVLO_HOTWORD_RETRIEVAL_MODEL_PATH", (dir.path() / "hr.gguf").string());
    std::vector<float> x(16000 / 2, 0.0f);
    auto speech = synthetic_speech(3 * 16000, 16000);
    x.insert(x.end(), speech.begin(), speech.end());
    x.insert(x.end(), 16000 * 7 / 2, 0.0f);
    write_wav(dir.path() / "take.wav", x, 16000);
    ServerFixture::SetUp();
    handle.ack_timeout = 60s;
    set_session_bodies(std::make_shared<DictationSessionBodies>());
    set_dictation_route_factory([this](const DictationRouteRequest& r) {
      return start_local_dictation_route(r, [this](const AsrEngineSettings& s) {
        return make_asr_engine(s, echo_per_engine ? std::make_shared<HotWordEcho>() : echo);
      });
    });
    FocusedHotwordsServices services;
    services.retrieval = global_hotword_pool_encoder;  // the real model, as the runtime installs it
    set_focused_hotwords_services(std::move(services));
    OneshotRetrievalHooks hooks;
    hooks.report = [this](const HotwordRetrievalReport& r) {
      std::lock_guard lk(mu);
      reports.push_back(r);
    };
    set_oneshot_retrieval_hooks(std::move(hooks));
  }
  void TearDown() override {
    ServerFixture::TearDown();
    set_dictation_route_factory(nullptr);
    set_focused_hotwords_services({});
    set_oneshot_retrieval_hooks({});
    hr::set_audio_dims_for_testing(nullptr);
  }

  Start start_of(const std::string& id, bool oneshot, std::vector<std::string> pool) {
    Start s = dictation_start(id);
    auto& c = *s.dictation_config;
    c.inference_backend = InferenceBackend::Local;
    c.local_model = LocalAsrModel::Qwen3Asr;
    c.languages = std::vector<std::string>{"en"};
    c.streaming = !oneshot;
    c.audio_input_wav = (dir.path() / "take.wav").string();
    c.capture_focused_text_at_start = true;
    c.focused_hotword_pool = std::move(pool);
    s.num_bands = 8;
    return s;
  }

  hr::AudioDims dims_ = hr_test::ModelSpec{}.audio;
  kavlo::testing::TempDir dir;
  models::test_support::ScopedEnv env;
  std::shared_ptr<HotWordEcho> echo = std::make_shared<HotWordEcho>();
  // Each engine its own recogniser (sessions that run at once).
  bool echo_per_engine = false;
  std::mutex mu;
  std::vector<HotwordRetrievalReport> reports;
};

TEST_F(FocusedDictation, StreamingRouteRecognisesWithThePoolAsHotWords) {
  auto reply = handle_start_session(handle, start_of("fs-1", false, {"Oskar Berg", " oskar berg ", "Lisbon"}));
  ASSERT_TRUE(reply) << reply.error().message();
  ASSERT_TRUE(wait_completed("fs-1", 120s));
  auto st = dictation_state("fs-1");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->status, DictationStatus::Completed) << st->error.value_or("");
  ASSERT_TRUE(st->state);
  ASSERT_FALSE(st->state->transcripts.empty());
  for (const auto& t : st->state->transcripts) EXPECT_EQ(t.text, "hello Oskar Berg Lisbon");
  EXPECT_TRUE(reports.empty());
}

TEST_F(FocusedDictation, OneshotFinalTextIsBoostedByRetrievedHotWords) {
  std::vector<std::string> pool;
  for (int i = 0; i < 12; ++i) pool.push_back("Term " + std::to_string(i));
  // The model loaded and the pool's embeddings cached beforehand, so that
  // the enrichment is done long before the take ends, however slow the
  // machine (the real model's cache does the same for a repeated pool).
  {
    auto encoder = global_hotword_pool_encoder();
    ASSERT_TRUE(encoder) << encoder.error().display();
    ASSERT_TRUE((*encoder)->encode_pool(pool));
  }
  auto reply = handle_start_session(handle, start_of("fo-1", true, pool));
  ASSERT_TRUE(reply) << reply.error().message();
  ASSERT_TRUE(wait_completed("fo-1", 120s));
  auto st = dictation_state("fo-1");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->status, DictationStatus::Completed) << st->error.value_or("");
  // Retrieval ran on the recorded audio against the encoded pool: every
  // entry ranked, and those scoring 0.3 or more became hot words before the
  // oneshot worker recognised.
  std::lock_guard lk(mu);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].session_id, "fo-1");
  EXPECT_EQ(reports[0].pool_size, 12u);
  EXPECT_GT(reports[0].audio_samples, 16000u);
  ASSERT_EQ(reports[0].entries.size(), 12u);
  const HotwordMerge m = merge_retrieved_hot_words({}, reports[0].entries);
  ASSERT_GT(m.added, 0u) << "no entry of the test model scored 0.3 or more";
  std::string expected = "hello";
  for (const auto& w : m.added_words) expected += " " + w;
  EXPECT_EQ(st->result_text, expected);
}

TEST_F(FocusedDictation, NoEnrichmentUnlessAskedOutsideQuickEdit) {
  echo_per_engine = true;
  kavlo::testing::LogCapture logs;
  Start not_asked = start_of("nw-1", false, {"Oskar Berg"});
  not_asked.dictation_config->capture_focused_text_at_start.reset();
  Start quick_edit = start_of("nw-2", false, {"Oskar Berg"});
  quick_edit.dictation_config->mode = DictationMode::QuickEdit;
  ASSERT_TRUE(handle_start_session(handle, not_asked));
  ASSERT_TRUE(handle_start_session(handle, quick_edit));
  for (const char* id : {"nw-1", "nw-2"}) {
    ASSERT_TRUE(wait_completed(id, 120s)) << id;
    auto st = dictation_state(id);
    ASSERT_TRUE(st && st->state) << id;
    for (const auto& t : st->state->transcripts) EXPECT_EQ(t.text, "hello") << id;
  }
  EXPECT_EQ(logs.count("Started focused hot words enrichment in background"), 0u);
  EXPECT_EQ(logs.count("No focused text context available for dictation"), 0u);
}

// A screen that answers only after the take has ended: the late result is
// dropped silently and the dictation recognises without it.
TEST_F(FocusedDictation, LateEnrichmentIsAbandonedAtStop) {
  echo_per_engine = true;
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  FocusedHotwordsServices services;
  services.screen_texts = [release]() -> kavlo::Result<std::vector<std::string>> {
    for (int i = 0; i < 400 && !release->load(); ++i) std::this_thread::sleep_for(50ms);
    return std::vector<std::string>{"Call with Oskar Berg"};
  };
  services.entities = [finished](std::vector<std::string>, size_t) {
    finished->store(true);
    return std::vector<FocusedNerEntity>{{"Oskar Berg", "person", 0.9f}};
  };
  set_focused_hotwords_services(std::move(services));
  kavlo::testing::LogCapture logs;
  ASSERT_TRUE(handle_start_session(handle, start_of("late-1", false, {})));
  ASSERT_TRUE(wait_completed("late-1", 120s));
  release->store(true);
  auto st = dictation_state("late-1");
  ASSERT_TRUE(st && st->state);
  ASSERT_FALSE(st->state->transcripts.empty());
  for (const auto& t : st->state->transcripts) EXPECT_EQ(t.text, "hello");
  EXPECT_EQ(logs.count("Applied focused hot words update to streaming dictation"), 0u);
  // The worker, released, runs to its end and drops its result.
  for (int i = 0; i < 400 && !finished->load(); ++i) std::this_thread::sleep_for(25ms);
  EXPECT_TRUE(finished->load());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(logs.count("Focused hot words enrichment result dropped; session no longer active"), 0u);
}

}  // namespace
}  // namespace vantro::session_runtime

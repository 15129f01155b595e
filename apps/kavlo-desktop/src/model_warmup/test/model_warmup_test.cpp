#include "kavlo/desktop/model_warmup.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "deim_internal.h"
#include "kavlo/desktop/meeting_analyzer/ocr.hpp"
#include "kavlo/testing/gguf_writer.hpp"
#include "kavlo/testing/log_capture.hpp"
#include "deim/test/test_model.h"
#include "surya/test/test_model.h"

namespace kavlo::desktop {
namespace {

namespace vsr = vantro::session_runtime;
using kavlo::testing::LogCapture;

struct Seen {
  PreloadModel model;
  WarmUpPhase phase;
  std::optional<std::string> error;
  bool operator==(const Seen&) const = default;
};

class ModelWarmUp : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_model_warm_up_status();
    reset_preloaded_models_for_tests();
  }
  void TearDown() override {
    clear_model_warm_up_status();
    reset_preloaded_models_for_tests();
  }
  void run(const std::vector<PreloadModel>& models, const ModelLoaders& loaders,
           std::function<bool()> stop = [] { return false; }) {
    run_model_warm_up(models, {"en"}, tx, stop, loaders);
  }
  std::vector<Seen> events() {
    std::vector<Seen> out;
    while (auto e = rx.try_recv())
      if (auto* s = std::get_if<vsr::ModelWarmUpStatus>(&*e)) out.push_back({s->model, s->phase, s->error});
    return out;
  }
  std::optional<ModelWarmUpEntry> entry(PreloadModel m) {
    for (auto& [k, v] : model_warm_up_status())
      if (k == m) return v;
    return std::nullopt;
  }

  std::pair<Sender<vsr::RuntimeEvent>, Receiver<vsr::RuntimeEvent>> ch = make_channel<vsr::RuntimeEvent>(100);
  Sender<vsr::RuntimeEvent>& tx = ch.first;
  Receiver<vsr::RuntimeEvent>& rx = ch.second;
};

TEST_F(ModelWarmUp, EventsSkipsRegistryAndRetry) {
  LogCapture logs;
  std::atomic<int> vad_builds{0}, llm_loads{0};
  int failures_left = 1;
  ModelLoaders loaders{
      {PreloadModel::Vad, {[&](const auto&) -> Status { ++vad_builds; return {}; }, true}},
      {PreloadModel::Llm, {[&](const auto&) -> Status { ++llm_loads; return {}; }, false}},
      {PreloadModel::LangId,
       {[&](const auto&) -> Status {
          if (failures_left-- > 0) return fail(Error("no file").context("load lang-id model"));
          return {};
        },
        true}},
  };
  run({}, loaders);
  EXPECT_TRUE(events().empty());

  run({PreloadModel::Vad, PreloadModel::Vad, PreloadModel::LangId}, loaders);
  EXPECT_EQ(events(), (std::vector<Seen>{{PreloadModel::Vad, WarmUpPhase::Loading, std::nullopt},
                                         {PreloadModel::Vad, WarmUpPhase::Ready, std::nullopt},
                                         {PreloadModel::LangId, WarmUpPhase::Loading, std::nullopt},
                                         {PreloadModel::LangId, WarmUpPhase::Error, "load lang-id model: no file"}}));
  EXPECT_EQ(logs.count("warm_up_models skipping (already loading or ready)"), 1);
  EXPECT_EQ(entry(PreloadModel::LangId)->error, "load lang-id model: no file");
  EXPECT_EQ(entry(PreloadModel::Vad)->phase, WarmUpPhase::Ready);

  // A model in error is tried again; a ready one is not.
  run({PreloadModel::Vad, PreloadModel::LangId}, loaders);
  EXPECT_EQ(events(), (std::vector<Seen>{{PreloadModel::LangId, WarmUpPhase::Loading, std::nullopt},
                                         {PreloadModel::LangId, WarmUpPhase::Ready, std::nullopt}}));

  // After clearing, a remembered model goes through loading and ready
  // without being built again; one that is not remembered loads each time.
  clear_model_warm_up_status();
  EXPECT_TRUE(model_warm_up_status().empty());
  run({PreloadModel::Vad, PreloadModel::Llm}, loaders);
  run({PreloadModel::Llm}, loaders);  // ready: skipped
  clear_model_warm_up_status();
  run({PreloadModel::Llm}, loaders);
  EXPECT_EQ(events().size(), 6u);
  EXPECT_EQ(vad_builds.load(), 1);
  EXPECT_EQ(llm_loads.load(), 2);
}

TEST_F(ModelWarmUp, ShutdownStopsTheTaskAndDiscardsInterruptedFailures) {
  LogCapture logs;
  bool shutting_down = false;
  ModelLoaders loaders{
      {PreloadModel::Vad, {[&](const auto&) -> Status { shutting_down = true; return fail("cancelled"); }, true}},
      {PreloadModel::Ns, {[&](const auto&) -> Status { return {}; }, true}},
  };
  run({PreloadModel::Vad, PreloadModel::Ns}, loaders, [&] { return shutting_down; });
  EXPECT_EQ(events(), (std::vector<Seen>{{PreloadModel::Vad, WarmUpPhase::Loading, std::nullopt}}));
  EXPECT_EQ(entry(PreloadModel::Vad)->phase, WarmUpPhase::Loading);  // stays loading for good
  EXPECT_FALSE(entry(PreloadModel::Ns));
  EXPECT_EQ(logs.count("warm_up_models: model warm-up interrupted by shutdown \xe2\x80\x94 treating as benign cancellation"), 1);

  // With the flag set, a later task ends at its first model without events.
  run({PreloadModel::Ns}, loaders, [] { return true; });
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(logs.count("warm_up_models aborting: runtime is shutting down"), 1);
}

TEST_F(ModelWarmUp, BuildsTheEmbeddedModelsAndNamesTheMissingOnes) {
  ::unsetenv("KAVLO_DEIM_MODEL_PATH");
  ::unsetenv("KAVLO_MODEL_REGISTRY_PATH");
  run({PreloadModel::Vad, PreloadModel::Ns, PreloadModel::Aec, PreloadModel::Deim, PreloadModel::Surya},
      default_model_loaders());
  auto seen = events();
  ASSERT_EQ(seen.size(), 10u);
  for (size_t i = 0; i < 6; i += 2) EXPECT_EQ(seen[i + 1].phase, WarmUpPhase::Ready) << seen[i + 1].error.value_or("");
  EXPECT_EQ(seen[7], (Seen{PreloadModel::Deim, WarmUpPhase::Error,
                           "DEIM model not found; set KAVLO_DEIM_MODEL_PATH or provide a registry entry"}));
  EXPECT_EQ(seen[9], (Seen{PreloadModel::Surya, WarmUpPhase::Error,
                           "Surya OCR model not found; set KAVLO_SURYA_MODEL_PATH or provide a registry entry"}));
}

// The OCR model loads into the meeting detector's cell, which keeps it: a
// later warm-up is ready without loading again; a file the library refuses
// leaves the cell empty with the loader's error.
TEST_F(ModelWarmUp, SuryaFillsTheMeetingDetectorsCell) {
  meeting_analyzer::set_ocr_model_library_for_testing({});
  kavlo::testing::TempDir dir;
  const std::string path = (dir.path() / "surya.gguf").string();
  surya_test::write_model(surya_test::ModelSpec{}, path);
  ::setenv("KAVLO_SURYA_MODEL_PATH", path.c_str(), 1);
  LogCapture logs;
  run({PreloadModel::Surya}, default_model_loaders());
  clear_model_warm_up_status();
  run({PreloadModel::Surya}, default_model_loaders());
  EXPECT_EQ(events(), (std::vector<Seen>{{PreloadModel::Surya, WarmUpPhase::Loading, std::nullopt},
                                         {PreloadModel::Surya, WarmUpPhase::Ready, std::nullopt},
                                         {PreloadModel::Surya, WarmUpPhase::Loading, std::nullopt},
                                         {PreloadModel::Surya, WarmUpPhase::Ready, std::nullopt}}));
  EXPECT_EQ(logs.count("Surya OCR model loaded from " + path), 1);

  meeting_analyzer::set_ocr_model_library_for_testing({});
  clear_model_warm_up_status();
  const std::string broken = (dir.path() / "broken.gguf").string();
  std::FILE* f = std::fopen(broken.c_str(), "wb");
  std::fputs("GGUF", f);
  std::fclose(f);
  ::setenv("KAVLO_SURYA_MODEL_PATH", broken.c_str(), 1);
  run({PreloadModel::Surya}, default_model_loaders());
  EXPECT_EQ(events().back(), (Seen{PreloadModel::Surya, WarmUpPhase::Error, "surya_init failed \xe2\x80\x94 check model path"}));
  ::unsetenv("KAVLO_SURYA_MODEL_PATH");
  meeting_analyzer::set_ocr_model_library_for_testing({});
}

TEST_F(ModelWarmUp, LoadsTheScreenDetectorIntoTheMeetingCell) {
  deim::set_tap_blocks_for_testing(&deim_test::kTinyTaps);
  kavlo::testing::TempDir dir;
  const std::string model = (dir.path() / "deim.gguf").string();
  deim_test::write_model(deim_test::ModelSpec{}, model);
  ::setenv("KAVLO_DEIM_MODEL_PATH", model.c_str(), 1);
  run({PreloadModel::Deim}, default_model_loaders());
  EXPECT_EQ(events(), (std::vector<Seen>{{PreloadModel::Deim, WarmUpPhase::Loading, std::nullopt},
                                        {PreloadModel::Deim, WarmUpPhase::Ready, std::nullopt}}));
  // The cell keeps the detector: with the file gone it still answers.
  std::filesystem::remove(model);
  EXPECT_TRUE(meeting_analyzer::load_deim_model());
  meeting_analyzer::set_ocr_model_library_for_testing({});  // empties the cell for the tests after this one
  ::unsetenv("KAVLO_DEIM_MODEL_PATH");
  deim::set_tap_blocks_for_testing(nullptr);
}

}  // namespace
}  // namespace kavlo::desktop

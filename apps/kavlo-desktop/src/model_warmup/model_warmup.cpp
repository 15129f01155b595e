#include "kavlo/desktop/model_warmup.hpp"

#include <filesystem>
#include <mutex>
#include <set>
#include <shared_mutex>

#include <fmt/format.h>

#include "kavlo/base/log.hpp"
#include "kavlo/desktop/meeting_analyzer/ocr.hpp"
#include "vantro/models/aec/nkf_echo_canceller.hpp"
#include "vantro/models/diarization/sortformer.hpp"
#include "vantro/models/lang_id/lang_id.hpp"
#include "vantro/models/llm/llm_worker.hpp"
#include "vantro/models/ns/gtcrn_noise_suppressor.hpp"
#include "vantro/models/turn_detector/model.hpp"
#include "vantro/models/utils/model_settings.hpp"
#include "vantro/models/vad/silero.hpp"
#include "vantro/session_runtime/dictation_engine/local_routes.hpp"

namespace kavlo::desktop {

namespace {

namespace vsr = vantro::session_runtime;
namespace vm = vantro::models;

constexpr const char* kTarget = "kavlo_desktop::models";

struct StatusTable {
  std::shared_mutex mu;
  std::map<PreloadModel, ModelWarmUpEntry> entries;
};
StatusTable& status_table() {
  static auto* t = new StatusTable();
  return *t;
}

struct PreloadedRegistry {
  std::mutex mu;
  std::set<PreloadModel> members;
};
PreloadedRegistry& registry() {
  static auto* r = new PreloadedRegistry();
  return *r;
}

std::string model_name(PreloadModel m) { return std::string(vsr::preload_model_name(m)); }

void send(Sender<vsr::RuntimeEvent>& events, PreloadModel m, WarmUpPhase phase,
          std::optional<std::string> error = std::nullopt) {
  // Blocking: the event reaches JS unless nobody receives any more.
  (void)events.send(vsr::RuntimeEvent(vsr::ModelWarmUpStatus{m, phase, std::move(error)}));
}

void store(PreloadModel m, ModelWarmUpEntry e) {
  std::unique_lock lk(status_table().mu);
  status_table().entries[m] = std::move(e);
}

// The load step with the registry's membership check before and the add after.
Status run_load(PreloadModel m, const ModelLoader& loader, const std::vector<std::string>& languages) {
  {
    std::lock_guard lk(registry().mu);
    if (registry().members.count(m)) return {};
  }
  if (auto st = loader.load(languages); !st) return st;
  if (loader.remembered) {
    std::lock_guard lk(registry().mu);
    registry().members.insert(m);
  }
  return {};
}

// A model held process-wide: taking a reference loads it; it stays loaded.
template <typename Acquire>
ModelLoader shared_model(Acquire acquire) {
  return {[acquire](const std::vector<std::string>&) -> Status {
            auto guard = acquire();
            if (!guard) return fail(std::move(guard.error()));
            return {};
          },
          true};
}

// A model built for the check and dropped at once.
template <typename Build>
ModelLoader built_model(Build build) {
  return {[build](const std::vector<std::string>&) -> Status {
            auto m = build();
            if (!m) return fail(std::move(m.error()));
            return {};
          },
          true};
}

Status load_llm() {
  auto config = vm::resolve_local_llm_config();
  if (!config) return fail(Error("LLM is not configured (missing model path)").caused_by(std::move(config.error())));
  std::error_code ec;
  if (!std::filesystem::exists(config->model_path, ec))
    return fail(fmt::format("LLM model path does not exist: {}", config->model_path));
  return vm::llm::llm_preload(*config);
}

}  // namespace

std::vector<std::pair<PreloadModel, ModelWarmUpEntry>> model_warm_up_status() {
  std::shared_lock lk(status_table().mu);
  return {status_table().entries.begin(), status_table().entries.end()};
}

void clear_model_warm_up_status() {
  std::unique_lock lk(status_table().mu);
  status_table().entries.clear();
}

void forget_warmed_models() {
  clear_model_warm_up_status();
  std::lock_guard lk(registry().mu);
  registry().members.clear();
}

void remove_model_warm_up_status(PreloadModel model) {
  std::unique_lock lk(status_table().mu);
  status_table().entries.erase(model);
}

const ModelLoaders& default_model_loaders() {
  static const auto* loaders = new ModelLoaders{
      {PreloadModel::Asr,
       {[](const std::vector<std::string>& languages) { return vsr::preload_dictation(languages); }, false}},
      {PreloadModel::Llm, {[](const std::vector<std::string>&) { return load_llm(); }, false}},
      {PreloadModel::Vad, built_model([] { return vm::vad::SileroVad::create(1); })},
      {PreloadModel::Aec, built_model([] { return vm::aec::NkfEchoCanceller::create(); })},
      {PreloadModel::Ns, built_model([] { return vm::ns::GtcrnNoiseSuppressor::create(); })},
      {PreloadModel::TurnDetector, built_model([] { return vm::TurnDetector::create(); })},
      {PreloadModel::LangId, shared_model([] { return vm::global_lang_id_model(); })},
      {PreloadModel::DiarizationSortformer, shared_model([] { return vm::global_sortformer_model(); })},
      // Meeting detection's cells keep a loaded detector and OCR model themselves.
      {PreloadModel::Deim, {[](const std::vector<std::string>&) { return meeting_analyzer::load_deim_model(); }, false}},
      {PreloadModel::Surya, {[](const std::vector<std::string>&) { return meeting_analyzer::load_surya_model(); }, false}},
  };
  return *loaders;
}

void run_model_warm_up(const std::vector<PreloadModel>& models, const std::vector<std::string>& languages,
                       Sender<vsr::RuntimeEvent>& events, const std::function<bool()>& shutting_down,
                       const ModelLoaders& loaders) {
  for (PreloadModel m : models) {
    const std::string name = model_name(m);
    if (shutting_down()) {
      KLOG_INFO(kTarget, "warm_up_models aborting: runtime is shutting down", {{"model", name}});
      return;
    }
    {
      std::unique_lock lk(status_table().mu);
      auto it = status_table().entries.find(m);
      if (it != status_table().entries.end() && it->second.phase != WarmUpPhase::Error) {
        lk.unlock();
        KLOG_INFO(kTarget, "warm_up_models skipping (already loading or ready)", {{"model", name}});
        continue;
      }
      status_table().entries[m] = ModelWarmUpEntry{WarmUpPhase::Loading, std::nullopt};
    }
    send(events, m, WarmUpPhase::Loading);
    KLOG_INFO(kTarget, "warm_up_models starting model warm-up", {{"model", name}});
    auto it = loaders.find(m);
    Status st = it != loaders.end() ? run_load(m, it->second, languages)
                                    : fail(fmt::format("model {} has no warm-up in this build", name));
    if (st) {
      store(m, ModelWarmUpEntry{WarmUpPhase::Ready, std::nullopt});
      send(events, m, WarmUpPhase::Ready);
      KLOG_INFO(kTarget, "warm_up_models finished model warm-up", {{"model", name}});
      continue;
    }
    if (shutting_down()) {
      KLOG_WARN(kTarget,
                "warm_up_models: model warm-up interrupted by shutdown \xe2\x80\x94 treating as benign cancellation",
                {{"model", name}});
      return;
    }
    std::string text = st.error().display();
    store(m, ModelWarmUpEntry{WarmUpPhase::Error, text});
    send(events, m, WarmUpPhase::Error, text);
    KLOG_INFO(kTarget, "warm_up_models model warm-up failed", {{"model", name}, {"error", text}});
  }
}

#ifdef KAVLO_TEST_HOOKS
void reset_preloaded_models_for_tests() {
  std::lock_guard lk(registry().mu);
  registry().members.clear();
}
#endif

}  // namespace kavlo::desktop

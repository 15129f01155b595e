// Model warm-up ahead of first use: the process-wide status table that
// get_models_status reads, the registry of models whose construction has
// already succeeded, and the warm-up task that loads a list of models in
// order and reports each as loading, then ready or error, on the event
// channel.
//
//   run_model_warm_up({PreloadModel::Vad, PreloadModel::Asr}, {"en"}, events, [] { return stopping; });
//
// Both tables outlive initialize and shutdown. Each model's load path is one
// entry of the loader table (default_model_loaders); a model this build does
// not carry reports an error saying so.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kavlo/base/channel.hpp"
#include "kavlo/base/error.hpp"
#include "vantro/session_runtime/records/enums.hpp"
#include "vantro/session_runtime/types/state.hpp"

namespace kavlo::desktop {

using PreloadModel = vantro::session_runtime::PreloadModel;
using WarmUpPhase = vantro::session_runtime::WarmUpPhase;

struct ModelWarmUpEntry {
  WarmUpPhase phase = WarmUpPhase::Loading;
  std::optional<std::string> error;  // only with Error
};

// A copy of the status table.
std::vector<std::pair<PreloadModel, ModelWarmUpEntry>> model_warm_up_status();
void clear_model_warm_up_status();
// Forgets one model's entry (the LLM's, when it is unloaded).
void remove_model_warm_up_status(PreloadModel model);
// Forgets every entry and the registry (the models were released at
// shutdown): a later runtime warms them up as a fresh one would.
void forget_warmed_models();

struct ModelLoader {
  std::function<kavlo::Status(const std::vector<std::string>& languages)> load;
  // Whether a success is remembered in the preloaded-model registry, so that
  // later warm-ups of the model do no work.
  bool remembered = false;
};
using ModelLoaders = std::map<PreloadModel, ModelLoader>;

// The load path of every model of this build.
const ModelLoaders& default_model_loaders();

// Warms `models` in order. Stops before the next model once `shutting_down`
// is true; a model already loading or ready is skipped.
void run_model_warm_up(const std::vector<PreloadModel>& models, const std::vector<std::string>& languages,
                       Sender<vantro::session_runtime::RuntimeEvent>& events,
                       const std::function<bool()>& shutting_down, const ModelLoaders& loaders = default_model_loaders());

// Test builds only: empties the preloaded-model registry.
void reset_preloaded_models_for_tests();

}  // namespace kavlo::desktop

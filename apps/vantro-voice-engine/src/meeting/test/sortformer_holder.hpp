// The process-wide Sortformer holder over a small test-written model, for
// tests that run the meeting engine on a real diarizer.
#pragma once

#include <memory>
#include <string>

#include "kavlo/testing/gguf_writer.hpp"
#include "scoped_env.hpp"
#include "sortformer_internal.h"
#include "test_model.h"
#include "vantro/models/diarization/sortformer.hpp"

namespace meeting_test {

// The destructor body runs before the members are destroyed, so the channel override is back at 0
// while `holder_` still exists.
class SortformerHolder {
 public:
  // The override and the written model both take a default ModelSpec, so their channel counts
  // agree. The model file and the environment come first, so the init function finds both in place
  // whenever it runs.
  explicit SortformerHolder(const kavlo::testing::TempDir& dir) {
    sortformer::set_pre_channels_for_testing(sortformer_test::ModelSpec{}.channels);
    const auto model = (dir / "sortformer.gguf").string();
    sortformer_test::write_model(sortformer_test::ModelSpec{}, model);
    env_.set("KAVLO_SORTFORMER_MODEL_PATH", model).unset("KAVLO_MODEL_REGISTRY_PATH");
    holder_ = std::make_unique<vantro::models::GlobalModel<vantro::models::SortformerRuntime>>(
        vantro::models::ShutdownStep::Sortformer, vantro::models::init_sortformer_runtime, shutdown_);
  }
  ~SortformerHolder() { sortformer::set_pre_channels_for_testing(0); }
  vantro::models::GlobalModel<vantro::models::SortformerRuntime>& operator*() { return *holder_; }
  vantro::models::GlobalModel<vantro::models::SortformerRuntime>* operator->() { return holder_.get(); }

 private:
  // Members are destroyed in reverse order, so `holder_` goes before the `shutdown_` it was built
  // with, and the environment is restored last.
  vantro::models::test_support::ScopedEnv env_;
  vantro::models::ModelShutdown shutdown_;
  std::unique_ptr<vantro::models::GlobalModel<vantro::models::SortformerRuntime>> holder_;
};

}  // namespace meeting_test

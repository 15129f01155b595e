// The Sortformer runtime on a small model: initialisation from the catalog,
// live streams and the live two-track batch (frame counts, lock-free empty
// pushes, shutdown) and the conversion of library results.
#include "vantro/models/diarization/sortformer.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <kavlo/testing/gguf_writer.hpp>

#include "log_capture.hpp"
#include "scoped_env.hpp"
#include "sortformer_internal.h"
#include "test_model.h"

namespace {

using namespace vantro::models;
using test_support::ScopedEnv;
using test_support::ScopedLogCapture;

// A fast sine whose loudness follows a slow one, peaking at 0.4. It is the same on each call, so
// results can be compared between runs.
std::vector<float> signal(size_t n) {
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i)
    x[i] = static_cast<float>(0.4 * std::sin(0.07 * static_cast<double>(i)) * std::sin(0.0005 * static_cast<double>(i)));
  return x;
}

class SortformerRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A process-wide setting that must match the channels of the small model before it is loaded.
    // TearDown puts it back to 0 so that other tests are not affected.
    sortformer::set_pre_channels_for_testing(sortformer_test::ModelSpec{}.channels);
    model_ = (dir_.path() / "sortformer.gguf").string();
    sortformer_test::write_model(sortformer_test::ModelSpec{}, model_);
    env_.set("KAVLO_SORTFORMER_MODEL_PATH", model_).unset("KAVLO_MODEL_REGISTRY_PATH");
  }
  void TearDown() override { sortformer::set_pre_channels_for_testing(0); }
  kavlo::testing::TempDir dir_;
  std::string model_;
  ScopedEnv env_;
};

TEST_F(SortformerRuntimeTest, LiveStreamCountsFrames) {
  ModelShutdown shutdown;
  GlobalModel<SortformerRuntime> holder(ShutdownStep::Sortformer, init_sortformer_runtime, shutdown);
  auto live = create_live_sortformer_stream(holder);
  ASSERT_TRUE(live) << live.error().display();
  // Creating the stream must leave no guard behind, or an idle stream would keep the holder busy.
  EXPECT_EQ(holder.active_refs(), 0u);
  LiveSortformerStream& s = **live;
  const auto x = signal(16000 * 3);
  EXPECT_TRUE(push_live_sortformer_stream(s, x.data(), 0).empty());
  // Less than one chunk window (104 mel frames) stays in the library.
  EXPECT_TRUE(push_live_sortformer_stream(s, x.data(), 8000).empty());
  EXPECT_EQ(s.frames_emitted(), 0u);
  uint64_t total = 0;
  // Now 24000 samples have been given. One window of 104 mel frames at 160 samples each is about
  // 16640, so frames must come out.
  const auto a = push_live_sortformer_stream(s, x.data() + 8000, 16000);
  EXPECT_GT(a.n_frames, 0);
  EXPECT_EQ(a.n_speakers, 4);
  EXPECT_EQ(a.probs.size(), static_cast<size_t>(a.n_frames * a.n_speakers));
  total += static_cast<uint64_t>(a.n_frames);
  const auto tail = flush_live_sortformer_stream(s);
  EXPECT_GT(tail.n_frames, 0);
  total += static_cast<uint64_t>(tail.n_frames);
  EXPECT_EQ(s.frames_emitted(), total);
  // 24000 / 160 + 1 = 151 mel frames before subsampling; pushes and flush together must yield just
  // what that leaves, with nothing lost or doubled at the joins.
  EXPECT_EQ(total, static_cast<uint64_t>(sortformer::subsampled(24000 / 160 + 1)));
  // The first flush took the rest, so a second one has nothing to give.
  EXPECT_TRUE(flush_live_sortformer_stream(s).empty());
}

TEST_F(SortformerRuntimeTest, ShutdownDropsAudioAndTheStreamOutlivesTheHolder) {
  ModelShutdown shutdown;
  // On the heap, so that it can be destroyed while the stream still exists.
  auto holder = std::make_unique<GlobalModel<SortformerRuntime>>(ShutdownStep::Sortformer, init_sortformer_runtime,
                                                                 shutdown);
  auto live = create_live_sortformer_stream(*holder);
  ASSERT_TRUE(live);
  const auto x = signal(16000);
  push_live_sortformer_stream(**live, x.data(), x.size());
  shutdown.run();  // the holder releases its record
  EXPECT_FALSE(holder->loaded());
  // Started after the shutdown, so the warning found below comes from the refused push.
  ScopedLogCapture logs;
  EXPECT_TRUE(push_live_sortformer_stream(**live, x.data(), x.size()).empty());
  const auto warn = logs->find("sortformer model unavailable; dropping audio");
  ASSERT_TRUE(warn);
  EXPECT_FALSE(kavlo::testing::LogCapture::field(*warn, "error").empty());
  EXPECT_TRUE(flush_live_sortformer_stream(**live).empty());
  // From here on the stream can just be destroyed, since push and flush would ask the holder that
  // is now gone.
  holder.reset();
  live->reset();  // frees the stream, then the model it kept alive
}

TEST_F(SortformerRuntimeTest, LiveBatchKeepsBothTracksInStepAndDropsBothWhileShutDown) {
  ModelShutdown shutdown;
  auto holder = std::make_unique<GlobalModel<SortformerRuntime>>(ShutdownStep::Sortformer, init_sortformer_runtime,
                                                                 shutdown);
  auto both = create_live_sortformer_batch(*holder);
  ASSERT_TRUE(both) << both.error().display();
  EXPECT_EQ(holder->active_refs(), 0u);
  LiveSortformerBatch& b = **both;
  const auto mic = signal(16000 * 3);
  // The same samples backwards: equal length but different content, so equal probabilities on both
  // tracks would mean that the tracks were mixed up.
  std::vector<float> sys(mic.rbegin(), mic.rend());
  EXPECT_TRUE(push_live_sortformer_batch(b, mic.data(), sys.data(), 0)[0].empty());
  // If one track is missing, the whole push is ignored, which keeps the tracks the same length.
  EXPECT_TRUE(push_live_sortformer_batch(b, mic.data(), nullptr, 100)[0].empty());
  // Less than one chunk window stays in the library; a second gives frames
  // on both tracks alike.
  EXPECT_TRUE(push_live_sortformer_batch(b, mic.data(), sys.data(), 8000)[1].empty());
  const auto a = push_live_sortformer_batch(b, mic.data() + 8000, sys.data() + 8000, 16000);
  ASSERT_GT(a[0].n_frames, 0);
  EXPECT_EQ(a[1].n_frames, a[0].n_frames);
  EXPECT_EQ(a[1].probs.size(), static_cast<size_t>(a[1].n_frames * a[1].n_speakers));
  EXPECT_NE(a[0].probs, a[1].probs);
  shutdown.run();
  ScopedLogCapture logs;
  const auto dropped = push_live_sortformer_batch(b, mic.data() + 24000, sys.data() + 24000, 16000);
  EXPECT_TRUE(dropped[0].empty() && dropped[1].empty());
  EXPECT_TRUE(logs->find("sortformer model unavailable; dropping audio"));
  EXPECT_TRUE(flush_live_sortformer_batch(b)[0].empty());
  // The dropped push and the refused flush add nothing, and the frames of the two tracks are
  // counted once.
  EXPECT_EQ(b.frames_emitted(), static_cast<uint64_t>(a[0].n_frames));
  holder.reset();
  both->reset();  // frees the batch, then the model it kept alive
}

TEST_F(SortformerRuntimeTest, InitErrorsAndResultConversion) {
  {
    // A nested scope restores the fixture's path at the end of its block, which the successful
    // load further down depends on.
    ScopedEnv env;
    env.set("KAVLO_SORTFORMER_MODEL_PATH", (dir_.path() / "none.gguf").string());
    auto rt = init_sortformer_runtime();
    ASSERT_FALSE(rt);
    EXPECT_EQ(rt.error().message(), "load Sortformer");
  }
  {
    const std::string broken = (dir_.path() / "broken.gguf").string();
    sortformer_test::ModelSpec spec;
    // The file is written as usual but lacks this one key, so the failure comes from the library's
    // init and not from finding the path.
    spec.skip.insert("sortformer.n_speakers");
    sortformer_test::write_model(spec, broken);
    ScopedEnv env;
    env.set("KAVLO_SORTFORMER_MODEL_PATH", broken);
    auto rt = init_sortformer_runtime();
    ASSERT_FALSE(rt);
    EXPECT_NE(rt.error().display().find("sortformer_init failed for " + broken), std::string::npos);
  }
  auto rt = init_sortformer_runtime();
  ASSERT_TRUE(rt) << rt.error().display();
  const auto x = signal(16000 * 2);
  SortformerResult* r = nullptr;
  {
    // The lock covers the call on the model; reading the result afterwards does not need it.
    std::lock_guard lk((*rt)->lock);
    r = sortformer_diarize((*rt)->handle(), x.data(), static_cast<int32_t>(x.size()), 16000, 0.5f);
  }
  ASSERT_NE(r, nullptr);
  const SortformerOutput o = sortformer_result_segments(r);
  // 32000 / 160 + 1 = 201 mel frames before subsampling.
  EXPECT_EQ(o.n_frames, sortformer::subsampled(32000 / 160 + 1));
  EXPECT_EQ(o.segments.size(), static_cast<size_t>(sortformer_result_n_segments(r)));
  EXPECT_EQ(o.distinct_speakers, sortformer_result_n_speakers(r));
  // The conversion did not take ownership, so the test frees the result itself, after the last
  // comparison with it.
  sortformer_result_free(r);
  // A null result converts to an empty output instead of failing.
  const SortformerOutput none = sortformer_result_segments(nullptr);
  EXPECT_EQ(none.n_frames, 0);
  EXPECT_TRUE(none.probs.empty());
}

}  // namespace

#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavlo/base/log.hpp"
#include "vantro/models/aec/nkf_echo_canceller.hpp"
#include "vantro/models/aec/stft_window.hpp"
#include "vx_test/reference_file.hpp"

namespace {

using vantro::models::aec::make_stft_window;
using vantro::models::aec::NkfEchoCanceller;

const vx_test::ReferenceFile& windows() {
  static const vx_test::ReferenceFile f(
      vx_test::source_path("apps/vantro-models/src/aec/test/fixtures/window_reference.txt"));
  return f;
}

TEST(StftWindow, SymmetricHannMatchesScipy) {
  const auto w4 = make_stft_window(4);
  ASSERT_EQ(w4.size(), 4u);
  EXPECT_NEAR(w4[0], 0.0f, 1e-7);
  EXPECT_NEAR(w4[1], 0.75f, 1e-6);
  EXPECT_NEAR(w4[2], 0.75f, 1e-6);
  EXPECT_NEAR(w4[3], 0.0f, 1e-6);
  EXPECT_LT(vx_test::max_abs_diff(make_stft_window(512), windows().get("hann_512")), 1e-6);
  EXPECT_EQ(make_stft_window(1), std::vector<float>{1.0f});
  EXPECT_TRUE(make_stft_window(0).empty());
}

struct Capture : kavlo::log::Subscriber {
  std::mutex m;
  std::vector<kavlo::log::Event> events;
  bool enabled(std::string_view, kavlo::log::Level) const override { return true; }
  void on_event(const kavlo::log::Event& e) override {
    std::lock_guard<std::mutex> lock(m);
    events.push_back(e);
  }
};

TEST(NkfEchoCanceller, BuildsEverythingFromTheEmbeddedModel) {
  auto capture = std::make_shared<Capture>();
  auto previous = kavlo::log::subscriber();
  kavlo::log::set_subscriber(capture);
  auto made = NkfEchoCanceller::create();
  kavlo::log::set_subscriber(previous);
  ASSERT_TRUE(made) << made.error().display();
  const NkfEchoCanceller& c = **made;
  EXPECT_EQ(c.num_bins, 513);
  EXPECT_EQ(c.num_taps, 4);
  EXPECT_EQ(c.input_dim, 9);
  bool logged = false;
  for (const auto& e : capture->events)
    logged |= e.level == kavlo::log::Level::Info && e.message == "NKF ggml net loaded (F=513, L=4)";
  EXPECT_TRUE(logged);

  // Window: sin^2, i.e. the symmetric 1024-point Hann window.
  EXPECT_EQ(c.window[0], 0.0f);
  EXPECT_NEAR(c.window[511], c.window[512], 1e-6);
  EXPECT_LT(vx_test::max_abs_diff(c.window, windows().get("hann_1024")), 1e-6);

  for (const auto& f : c.frames) EXPECT_EQ(f, std::vector<float>(1024, 0.0f));
  for (const auto& s : c.spectra) EXPECT_EQ(s.size(), 513u);
  for (const auto& t : c.taps) EXPECT_EQ(t.size(), 513u * 4u);
  EXPECT_TRUE(c.x_buffer.empty());
  EXPECT_GE(c.x_buffer.capacity(), 16384u);
  EXPECT_GE(c.y_buffer.capacity(), 16384u);
  EXPECT_EQ(c.max_samples, 16384u);
  EXPECT_EQ(c.replay_samples, 8192u);
  EXPECT_EQ(c.replay_chunk, 256u);

  // The plans transform their own buffers: an impulse has a flat spectrum,
  // and the inverse brings it back scaled by the length.
  for (size_t i = 0; i < 1024; ++i) c.fft_in[i][0] = c.fft_in[i][1] = 0.0f;
  c.fft_in[0][0] = 1.0f;
  fftwf_execute(c.forward_plan);
  EXPECT_FLOAT_EQ(c.fft_out[100][0], 1.0f);
  EXPECT_FLOAT_EQ(c.fft_out[100][1], 0.0f);
  fftwf_execute(c.inverse_plan);
  EXPECT_FLOAT_EQ(c.fft_in[0][0], 1024.0f);
  EXPECT_NEAR(c.fft_in[1][0], 0.0f, 1e-4);
}

TEST(NkfEchoCanceller, ConstructionFailures) {
  auto empty = NkfEchoCanceller::create_from_image({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().display(), "empty GGUF buffer");
  const uint8_t junk[32] = {9};
  auto bad = NkfEchoCanceller::create_from_image(vantro::models::ModelImage(junk, sizeof junk));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "nkf_net_init_from_buffer failed: failed to load nkf_net model from buffer");
}

}  // namespace

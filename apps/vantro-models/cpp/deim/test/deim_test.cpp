// The DEIM detector on a tiny seeded model against the NumPy reference
// (encoder maps, query selection, deformable sampling, refinement, quality
// estimate, threshold), the exact preprocessing, the loader's refusals and
// the error paths of a detection.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <kavlo/testing/gguf_writer.hpp>

#include "deim.h"
#include "deim_internal.h"
#include "test_model.h"
#include "vx_common/compute.hpp"
#include "vx_test/reference_file.hpp"

namespace {

using deim_test::ModelSpec;
using kavlo::testing::TempDir;

struct ModelDeleter {
  void operator()(DeimModel* m) const { deim_free(m); }
};
using ModelPtr = std::unique_ptr<DeimModel, ModelDeleter>;
struct ResultDeleter {
  void operator()(DeimResult* r) const { deim_result_free(r); }
};
using ResultPtr = std::unique_ptr<DeimResult, ResultDeleter>;

// Records of the library's loggers.
std::mutex g_log_mu;
std::vector<std::string> g_logs;
void collect(int32_t level, const char*, const char* message, int64_t, void*) {
  std::lock_guard lk(g_log_mu);
  g_logs.push_back(std::to_string(level) + " " + message);
}
struct LogCapture {
  LogCapture() {
    std::lock_guard lk(g_log_mu);
    g_logs.clear();
    vx_log::set_log_callback(&collect, nullptr);
  }
  ~LogCapture() { vx_log::set_log_callback(nullptr, nullptr); }
  bool has(const std::string& line) const {
    std::lock_guard lk(g_log_mu);
    return std::find(g_logs.begin(), g_logs.end(), line) != g_logs.end();
  }
  size_t count_containing(const std::string& part) const {
    std::lock_guard lk(g_log_mu);
    return static_cast<size_t>(std::count_if(g_logs.begin(), g_logs.end(),
                                             [&](const std::string& l) { return l.find(part) != std::string::npos; }));
  }
  std::string all() const {
    std::lock_guard lk(g_log_mu);
    std::string s;
    for (const auto& l : g_logs) s += l + "\n";
    return s;
  }
};

class TapsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    vx_log::init();
    vx_log::set_stderr_enabled(0);
    deim::set_tap_blocks_for_testing(&deim_test::kTinyTaps);
  }
  void TearDown() override { deim::set_tap_blocks_for_testing(nullptr); }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new TapsEnvironment);

// A screenshot-like image: soft gradients with a few flat blocks.
std::vector<uint8_t> test_image(int w, int h) {
  std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = rgb.data() + (static_cast<size_t>(y) * w + x) * 3;
      const bool block = (x / 13 + y / 11) % 3 == 0;
      p[0] = static_cast<uint8_t>(block ? 230 : (x * 255) / w);
      p[1] = static_cast<uint8_t>(block ? 40 : (y * 255) / h);
      p[2] = static_cast<uint8_t>((x * 7 + y * 3) % 256);
    }
  return rgb;
}

class Deim : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    model_ = path("tiny.gguf");
    deim_test::write_model(ModelSpec{}, model_);
  }
  static void TearDownTestSuite() { delete dir_; }
  static std::string path(const std::string& name) { return (dir_->path() / name).string(); }

  // The reference's arrays for an image.
  static vx_test::ReferenceFile reference(const std::string& model, const std::vector<uint8_t>& rgb, int w, int h) {
    const std::string img = path("rgb.bin"), out = path("ref.txt");
    std::ofstream(img, std::ios::binary).write(reinterpret_cast<const char*>(rgb.data()), std::streamsize(rgb.size()));
    const std::string cmd = std::string("PYTHONPATH=") + DEIM_TEST_BUILD_DIR + "/_deps/llama.cpp/gguf-py:" +
                            vx_test::source_path("apps/vantro-models/cpp/vx_test_support/python") +
                            " /usr/bin/python3 " +
                            vx_test::source_path("apps/vantro-models/cpp/deim/test/deim_reference.py") + " " + model +
                            " " + img + " " + std::to_string(w) + " " + std::to_string(h) + " 0,1,2 " + out;
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return vx_test::ReferenceFile(out);
  }

  static TempDir* dir_;
  static std::string model_;
};
TempDir* Deim::dir_ = nullptr;
std::string Deim::model_;

TEST(DeimInterface, NullArgumentsAndEmptyFrees) {
  EXPECT_EQ(deim_init(nullptr, 0), nullptr);
  deim_free(nullptr);
  deim_result_free(nullptr);
  const uint8_t px[3] = {1, 2, 3};
  DeimModel* fake = reinterpret_cast<DeimModel*>(0x1);  // never dereferenced: the checks come first
  EXPECT_EQ(deim_detect_rgb(nullptr, px, 1, 1, 0.4f), nullptr);
  EXPECT_EQ(deim_detect_rgb(fake, nullptr, 1, 1, 0.4f), nullptr);
  EXPECT_EQ(deim_detect_rgb(fake, px, 0, 1, 0.4f), nullptr);
  EXPECT_EQ(deim_detect_rgb(fake, px, 1, -3, 0.4f), nullptr);
}

TEST(DeimPreprocess, ResizesAndNormalisesExactly) {
  const float mean[3] = {0.485f, 0.456f, 0.406f}, stdev[3] = {0.229f, 0.224f, 0.225f};
  auto norm = [&](float v, int ch) { return (v - mean[ch]) / stdev[ch]; };
  {
    // One pixel fills every plane with its normalised value.
    const uint8_t px[3] = {255, 0, 51};
    std::vector<float> out(3 * 8 * 8);
    deim::preprocess(px, 1, 1, 8, out.data());
    for (int ch = 0; ch < 3; ++ch)
      for (int i = 0; i < 64; ++i) ASSERT_FLOAT_EQ(out[ch * 64 + i], norm(px[ch] / 255.0f, ch)) << ch << " " << i;
    EXPECT_FLOAT_EQ(out[0], (1.0f - 0.485f) / 0.229f);
  }
  {
    // Two columns (black, white) and two rows (same), resized to 4 x 4:
    // columns sample at 0, 0.5, 1, 1.5 of the source, the last one clamped
    // to the last source column.
    const std::vector<uint8_t> px = {0, 0, 0, 255, 255, 255, 0, 0, 0, 255, 255, 255};
    std::vector<float> out(3 * 16);
    deim::preprocess(px.data(), 2, 2, 4, out.data());
    const float cols[4] = {0.0f, 0.5f, 1.0f, 1.0f};
    for (int ch = 0; ch < 3; ++ch)
      for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) EXPECT_EQ(out[ch * 16 + i * 4 + j], norm(cols[j], ch)) << ch << i << j;
  }
  {
    // An image larger than the input is sampled at width * j / S without
    // averaging: 8 columns into 2 take columns 0 and 4.
    std::vector<uint8_t> px(8 * 3);
    for (int x = 0; x < 8; ++x) px[x * 3] = px[x * 3 + 1] = px[x * 3 + 2] = static_cast<uint8_t>(x * 30);
    std::vector<float> out(3 * 4);
    deim::preprocess(px.data(), 8, 1, 2, out.data());
    EXPECT_EQ(out[0], norm(0.0f, 0));
    EXPECT_EQ(out[1], norm(120 / 255.0f, 0));
    EXPECT_EQ(out[2], norm(0.0f, 0));  // the single source row repeats
  }
}

TEST(DeimSampling, CentresEdgesAndOutsidePoints) {
  // Three levels of 2 x 2, 1 x 1 and 1 x 1 tokens, one head of width 2;
  // each token holds (its index + 1, minus that).
  const deim::LevelTable lv{{2, 1, 1}, {2, 1, 1}, {0, 4, 5}};
  std::vector<float> value;
  for (int t = 0; t < 6; ++t) value.insert(value.end(), {float(t + 1), -float(t + 1)});
  const std::vector<float> equal_logits(12, 0.3f), unit_scale(12, 1.0f);
  auto sample = [&](std::vector<float> ref, const std::vector<float>& off) {
    std::vector<float> out(2, 123.0f);
    deim::deformable_attention_cpu(value.data(), ref.data(), off.data(), equal_logits.data(), unit_scale.data(), lv,
                                   2, 1, 1, out.data());
    return out;
  };
  // On the centre of level 0's top-left pixel with no offsets: level 0
  // takes that pixel whole; on the 1 x 1 levels the point lies a quarter
  // pixel up and left of the only centre, which keeps 0.75 x 0.75 of it.
  const std::vector<float> zero(24, 0.0f);
  const float at_centre = (3 * 1.0f + 6 * 5.0f * 0.5625f + 3 * 6.0f * 0.5625f) / 12.0f;
  auto c = sample({0.25f, 0.25f, 0.5f, 0.5f}, zero);
  EXPECT_NEAR(c[0], at_centre, 1e-5);
  EXPECT_NEAR(c[1], -at_centre, 1e-5);
  // Halfway between the four pixels of level 0 (its centre): their mean;
  // the centres of the 1 x 1 levels whole.
  c = sample({0.5f, 0.5f, 0.5f, 0.5f}, zero);
  EXPECT_NEAR(c[0], (3 * 2.5f + 6 * 5.0f + 3 * 6.0f) / 12.0f, 1e-5);
  // Moved far outside every map, or to no place at all, adds nothing.
  EXPECT_EQ(sample({0.5f, 0.5f, 0.5f, 0.5f}, std::vector<float>(24, 1e4f)), (std::vector<float>{0.0f, 0.0f}));
  EXPECT_EQ(sample({0.5f, 0.5f, 0.5f, 0.5f}, std::vector<float>(24, NAN)), (std::vector<float>{0.0f, 0.0f}));
  // On the left edge of the image half of each level's bilinear weight
  // falls outside: level 0 takes a quarter of each left pixel, the 1 x 1
  // levels half of theirs.
  std::vector<float> left(24, 0.0f);
  for (int p = 0; p < 12; ++p) left[p * 2] = -1.0f;  // x moves by -w / 2 = -0.25 of the image
  c = sample({0.25f, 0.5f, 0.5f, 1.0f}, left);
  EXPECT_NEAR(c[0], (3 * (0.25f * 1.0f + 0.25f * 3.0f) + 6 * 0.5f * 5.0f + 3 * 0.5f * 6.0f) / 12.0f, 1e-5);
}

TEST(DeimThreads, AutomaticCountIsCapped) {
  EXPECT_EQ(deim::resolve_threads(3), 3);
  EXPECT_EQ(deim::resolve_threads(32), 16);
  const int hw = static_cast<int>(std::thread::hardware_concurrency());
  EXPECT_EQ(deim::resolve_threads(0), std::min(hw < 1 ? 4 : hw, 16));
  EXPECT_EQ(deim::resolve_threads(-2), deim::resolve_threads(0));
}

TEST_F(Deim, LoadsKeysOrDefaultsAndRefusesBadFiles) {
  {
    ModelPtr m(deim_init(model_.c_str(), 2));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->hp.image_size, 64);
    EXPECT_EQ(m->hp.num_queries, 10);
    EXPECT_EQ(m->n_threads, 2);
  }
  {
    // Without any "deim.*" key every hyperparameter keeps its default.
    kavlo::testing::GgufWriter w;
    w.add_seeded("decoder.up", GGML_TYPE_F32, {1}, 1);
    w.write(path("defaults.gguf"));
    ModelPtr m(deim_init(path("defaults.gguf").c_str(), 0));
    ASSERT_NE(m, nullptr);
    const deim::Hparams& hp = m->hp;
    const int got[] = {hp.embed_dim,      hp.backbone_heads, hp.backbone_layers, hp.patch_size, hp.hidden_dim,
                       hp.encoder_heads,  hp.ffn_dim,        hp.decoder_layers,  hp.decoder_heads,
                       hp.num_queries,    hp.reg_max,        hp.num_classes,     hp.image_size};
    EXPECT_EQ(std::vector<int>(std::begin(got), std::end(got)),
              (std::vector<int>{192, 3, 12, 16, 192, 8, 512, 4, 8, 300, 32, 6, 640}));
  }
  std::vector<uint8_t> whole;
  {
    std::ifstream f(model_, std::ios::binary);
    whole.assign(std::istreambuf_iterator<char>(f), {});
  }
  struct Case {
    const char* what;
    std::string file;
    std::string line;
  };
  auto variant = [&](const char* name, auto edit) {
    ModelSpec s;
    edit(s);
    deim_test::write_model(s, path(name));
    return path(name);
  };
  const std::string cut = path("cut.gguf");
  std::ofstream(cut, std::ios::binary).write(reinterpret_cast<const char*>(whole.data()), std::streamsize(whole.size() - 100));
  kavlo::testing::GgufWriter wrong_type;
  wrong_type.set_str("deim.image_size", "640");
  wrong_type.write(path("wrong_type.gguf"));
  const Case cases[] = {
      {"missing file", path("nothing.gguf"), "failed to load '" + path("nothing.gguf") + "'"},
      {"truncated file", cut, "failed to load '" + cut + "'"},
      {"key of another type", path("wrong_type.gguf"), "failed to load '" + path("wrong_type.gguf") + "'"},
      {"image size not a multiple of 32", variant("s48.gguf", [](ModelSpec& s) { s.hp.image_size = 48; }),
       "unsupported hyperparameters: image size must be a multiple of 32 with patch 16"},
      {"more decoder heads than the sampler holds",
       variant("h16.gguf", [](ModelSpec& s) { s.hp.decoder_heads = 16; }),
       "unsupported hyperparameters: decoder width must split into at most 8 heads"},
      {"odd reg_max", variant("r7.gguf", [](ModelSpec& s) { s.hp.reg_max = 7; }),
       "unsupported hyperparameters: reg_max must be even and at least 4"},
      {"fewer blocks than taps", variant("b2.gguf", [](ModelSpec& s) { s.hp.backbone_layers = 2; }),
       "unsupported hyperparameters: backbone has too few blocks for its three taps"},
      {"more queries than tokens", variant("k.gguf", [](ModelSpec& s) { s.hp.num_queries = 85; }),
       "unsupported hyperparameters: more queries than encoder tokens"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture logs;
    EXPECT_EQ(deim_init(c.file.c_str(), 0), nullptr);
    EXPECT_TRUE(logs.has("4 " + c.line)) << logs.all();
  }
}

// The encoder's matrices and kernels stored in F32 and in F16.
class DeimReference : public Deim, public ::testing::WithParamInterface<ggml_type> {};
INSTANTIATE_TEST_SUITE_P(MatrixTypes, DeimReference, ::testing::Values(GGML_TYPE_F32, GGML_TYPE_F16));

TEST_P(DeimReference, MatchesNumpyReference) {
  ModelSpec spec;
  spec.matrix_type = GetParam();
  const std::string file = path(std::string("ref-") + ggml_type_name(GetParam()) + ".gguf");
  deim_test::write_model(spec, file);
  const int w = 50, h = 37;
  const auto rgb = test_image(w, h);
  const auto ref = reference(file, rgb, w, h);
  ModelPtr m(deim_init(file.c_str(), 2));
  ASSERT_NE(m, nullptr);

  deim::DeimInput in{w, h, std::vector<float>(3 * 64 * 64)};
  deim::preprocess(rgb.data(), w, h, 64, in.pixels.data());
  EXPECT_LT(vx_test::max_abs_diff(in.pixels, ref.get("pixels")), 1e-5);
  deim::EncoderOutputs enc;
  ASSERT_TRUE(deim::run_encoder(*m, in, 2, &enc));
  const int64_t sides[3] = {8, 4, 2};
  for (int l = 0; l < 3; ++l) {
    SCOPED_TRACE(l);
    EXPECT_EQ(enc.w[l], sides[l]);
    EXPECT_EQ(enc.h[l], sides[l]);
    const auto& want = ref.get("enc_out_" + std::to_string(l));
    double scale = 0;
    for (float v : want) scale = std::max(scale, double(std::fabs(v)));
    EXPECT_GT(scale, 0.1);
    // ggml's convolutions multiply half-precision patches: against the
    // double-precision reference that leaves about 1e-3 of the scale.
    EXPECT_LT(vx_test::max_abs_diff(enc.level[l], want), 2e-3 * std::max(1.0, scale)) << "scale " << scale;
  }

  // Every query, in selection order, with a threshold below any score.
  ResultPtr all(deim_detect_rgb(m.get(), rgb.data(), w, h, -1.0f));
  ASSERT_NE(all, nullptr);
  const auto& dets = ref.get("dets");
  ASSERT_EQ(all->count, 10);
  ASSERT_EQ(dets.size(), 60u);
  std::vector<float> scores;
  for (int k = 0; k < all->count; ++k) {
    SCOPED_TRACE(k);
    const DeimDetection& d = all->items[k];
    const float* r = dets.data() + k * 6;
    EXPECT_EQ(d.class_id, static_cast<int32_t>(r[0]));
    EXPECT_NEAR(d.score, r[1], 2e-3);
    EXPECT_NEAR(d.x1, r[2], 2e-3 * w);
    EXPECT_NEAR(d.y1, r[3], 2e-3 * h);
    EXPECT_NEAR(d.x2, r[4], 2e-3 * w);
    EXPECT_NEAR(d.y2, r[5], 2e-3 * h);
    scores.push_back(r[1]);
  }
  // The boxes moved away from the encoder's choice: refinement did work.
  EXPECT_GT(vx_test::max_abs_diff(ref.get("boxes"), std::vector<float>(40, 0.0f)), 0.0);

  // A threshold between two scores keeps exactly those above it, in query
  // order; a threshold of 1 keeps none but still answers a result.
  std::vector<float> sorted = scores;
  std::sort(sorted.begin(), sorted.end());
  size_t gap = 0;  // the widest step between neighbouring scores
  for (size_t i = 1; i + 1 < sorted.size(); ++i)
    if (sorted[i + 1] - sorted[i] > sorted[gap + 1] - sorted[gap]) gap = i;
  ASSERT_GT(sorted[gap + 1] - sorted[gap], 1e-2);
  const float threshold = 0.5f * (sorted[gap] + sorted[gap + 1]);
  ResultPtr some(deim_detect_rgb(m.get(), rgb.data(), w, h, threshold));
  ASSERT_NE(some, nullptr);
  std::vector<int> want_idx, got_ids;
  for (int k = 0; k < 10; ++k)
    if (scores[k] > threshold) want_idx.push_back(k);
  ASSERT_EQ(some->count, static_cast<int32_t>(want_idx.size()));
  for (int i = 0; i < some->count; ++i) EXPECT_NEAR(some->items[i].score, scores[want_idx[i]], 2e-3);
  ResultPtr none(deim_detect_rgb(m.get(), rgb.data(), w, h, 1.0f));
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->count, 0);
  EXPECT_EQ(none->items, nullptr);
}

TEST_F(Deim, GraphIsBuiltOnceAndComputeFailureGivesEmptyResult) {
  ModelPtr m(deim_init(model_.c_str(), 1));
  ASSERT_NE(m, nullptr);
  const auto rgb = test_image(20, 20);
  LogCapture logs;
  ResultPtr first(deim_detect_rgb(m.get(), rgb.data(), 20, 20, -1.0f));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->count, 10);
  EXPECT_TRUE(logs.has("2 building backbone+encoder graph (first call, will be cached)...")) << logs.all();
  EXPECT_TRUE(logs.has("2 detected 10 objects (threshold=-1.00)")) << logs.all();
  EXPECT_TRUE(logs.has("2   spatial: 8x8 + 4x4 + 2x2 = 84")) << logs.all();
  EXPECT_EQ(logs.count_containing("graph: "), 1u);
  EXPECT_EQ(logs.count_containing("compute buffer: "), 1u);
  if (vx_common::test_hooks_available()) {
    vx_common::fail_next_computes_for_testing(1);
    ResultPtr failed(deim_detect_rgb(m.get(), rgb.data(), 20, 20, -1.0f));
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->count, 0);
    EXPECT_EQ(failed->items, nullptr);
    EXPECT_TRUE(logs.has("4 backbone+encoder graph computation failed")) << logs.all();
  }
  ResultPtr again(deim_detect_rgb(m.get(), rgb.data(), 20, 20, -1.0f));
  ASSERT_NE(again, nullptr);
  ASSERT_EQ(again->count, 10);
  for (int k = 0; k < 10; ++k) EXPECT_FLOAT_EQ(again->items[k].score, first->items[k].score);
  EXPECT_EQ(logs.count_containing("building backbone+encoder graph"), 1u);
}

TEST_F(Deim, MissingOrMalformedWeightGivesErrorLineAndEmptyResult) {
  struct Case {
    const char* what;
    ModelSpec spec;
    std::string line;
  };
  auto without = [](const std::string& name) {
    ModelSpec s;
    s.skip.insert(name);
    return s;
  };
  ModelSpec more_classes;  // the file claims 4 classes, its heads have 3
  more_classes.key_overrides["deim.num_classes"] = 4;
  ModelSpec wider;  // the file claims a wider encoder than its weights
  wider.key_overrides["deim.encoder.hidden_dim"] = 24;
  ModelSpec zero_scale;
  zero_scale.reg_scale = 0.0f;
  const Case cases[] = {
      {"decoder layer weight", without("decoder.layer.1.gate.weight"),
       "weight 'decoder.layer.1.gate.weight' not found"},
      {"quality head", without("decoder.lqe.1.0.bias"), "weight 'decoder.lqe.1.0.bias' not found"},
      {"backbone block", without("backbone.blk.2.mlp.fc2.weight"), "weight 'backbone.blk.2.mlp.fc2.weight' not found"},
      {"fusion block", without("enc.pan_blocks.1.cv2.0.bottlenecks.1.conv1.weight"),
       "weight 'enc.pan_blocks.1.cv2.0.bottlenecks.1.conv1.weight' not found"},
      {"rotary periods", without("backbone.rope_periods"), "weight 'backbone.rope_periods' not found"},
      {"class count disagrees", more_classes,
       "weight 'decoder.enc_score.weight' unusable: tensor decoder.enc_score.weight has shape 16x3, expected 16x4"},
      {"encoder width disagrees", wider,
       "weight 'backbone.proj.0.weight' unusable: tensor backbone.proj.0.weight has shape 1x1x22x16, expected "
       "1x1x22x24"},
      {"zero reg_scale", zero_scale, "weight 'decoder.reg_scale' is absent or 0: boxes cannot be formed"},
  };
  const auto rgb = test_image(16, 16);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = path("damaged.gguf");
    deim_test::write_model(c.spec, file);
    ModelPtr m(deim_init(file.c_str(), 1));
    ASSERT_NE(m, nullptr);
    LogCapture logs;
    ResultPtr r(deim_detect_rgb(m.get(), rgb.data(), 16, 16, -1.0f));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->count, 0);
    EXPECT_EQ(r->items, nullptr);
    EXPECT_TRUE(logs.has("4 " + c.line)) << logs.all();
  }
}

}  // namespace

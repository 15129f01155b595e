// The FastConformer encoder at small widths against the NumPy reference:
// single-sequence and batched graphs, graph caches, weight types on load.
#include <cmath>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "parakeet.h"
#include "parakeet_internal.h"
#include "test_model.h"

namespace {

using namespace parakeet_test;
using kavlo::testing::TempDir;

struct ContextDeleter {
  void operator()(pkt_context* c) const { pkt_free(c); }
};
using ContextPtr = std::unique_ptr<pkt_context, ContextDeleter>;

ContextPtr open_model(const ModelSpec& spec, const std::filesystem::path& path) {
  write_model(spec, path);
  HparamsScope sizes(spec.hp);
  pkt_config cfg{nullptr, 0, 0, 0, 0};
  const std::string p = path.string();
  cfg.model_path = p.c_str();
  pkt_context* ctx = pkt_init(&cfg);
  EXPECT_NE(ctx, nullptr) << (pkt_last_error() ? pkt_last_error() : "");
  return ContextPtr(ctx);
}

// Unit-variance features, frame-major.
std::vector<float> features(int32_t frames, uint64_t seed) {
  return kavlo::testing::seeded_values(seed, static_cast<size_t>(frames) * 128, 1.7f);
}

std::vector<float> encode_single(pkt_context* ctx, const std::vector<float>& feats, int32_t frames) {
  EXPECT_EQ(parakeet::run_encoder(ctx, feats.data(), frames), 0) << (pkt_last_error() ? pkt_last_error() : "");
  return ctx->encoder_out;
}

std::vector<float> encode_batch(pkt_context* ctx, const std::vector<std::vector<float>>& feats, int32_t frames,
                                int32_t& out_frames) {
  std::vector<const float*> ptrs;
  for (const auto& f : feats) ptrs.push_back(f.data());
  int32_t d = 0;
  return parakeet::run_encoder_batch_graph(ctx->batch_cache, ctx->encoder, ptrs.data(), 128, frames,
                                           static_cast<int32_t>(feats.size()), ctx->encoder_backend, out_frames, d);
}

class EncoderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    model_ = dir_->path() / "small.gguf";
    ctx_ = open_model(ModelSpec{}, model_).release();
  }
  static void TearDownTestSuite() {
    pkt_free(ctx_);
    delete dir_;
  }
  static TempDir* dir_;
  static std::filesystem::path model_;
  static pkt_context* ctx_;
};
TempDir* EncoderTest::dir_ = nullptr;
std::filesystem::path EncoderTest::model_;
pkt_context* EncoderTest::ctx_ = nullptr;

TEST_F(EncoderTest, SingleGraphMatchesReference) {
  ASSERT_NE(ctx_, nullptr);
  // T 52 is 8192 samples (T' 7); T 1 has a one-row positional window; T 101 is odd.
  for (int32_t frames : {52, 1, 101}) {
    SCOPED_TRACE(frames);
    const auto feats = features(frames, 40 + frames);
    const auto got = encode_single(ctx_, feats, frames);
    EXPECT_EQ(ctx_->encoder_frames, parakeet::encoder_frames(frames));
    EXPECT_EQ(ctx_->encoder_dim, 32);
    const auto want = reference_encode(model_, feats, frames, 1, true, dir_->path());
    ASSERT_EQ(got.size(), want.size());
    EXPECT_LT(max_abs_diff(got, want), 1e-4);
  }
  EXPECT_EQ(parakeet::encoder_frames(52), 7);
}

TEST_F(EncoderTest, BatchedGraphMatchesReferenceAndSingleGraph) {
  ASSERT_NE(ctx_, nullptr);
  const int32_t frames = 60;
  const std::vector<std::vector<float>> feats{features(frames, 7), features(frames, 8)};
  int32_t tp = 0;
  const auto got = encode_batch(ctx_, feats, frames, tp);
  EXPECT_EQ(tp, 8);
  std::vector<float> both = feats[0];
  both.insert(both.end(), feats[1].begin(), feats[1].end());
  const auto want = reference_encode(model_, both, frames, 2, false, dir_->path());
  ASSERT_EQ(got.size(), want.size());
  EXPECT_LT(max_abs_diff(got, want), 1e-4);

  // B = 1 gives the single graph's frames, up to its F16 convolution operands.
  const auto single = encode_single(ctx_, feats[1], frames);
  const auto one = encode_batch(ctx_, {feats[1]}, frames, tp);
  EXPECT_LT(max_abs_diff(single, one), 2e-2);
}

// The element-wise steps the CPU backend runs as its own operations (layer
// norms, gated linear unit, bias and ReLU, the half-step residual) give the
// values of the ggml operations they stand for, in both graphs.
TEST_F(EncoderTest, CpuOperationsGiveWhatGgmlOperationsGive) {
  ASSERT_NE(ctx_, nullptr);
  ASSERT_TRUE(ctx_->encoder.cpu_ops);
  const int32_t frames = 101;
  const std::vector<std::vector<float>> feats{features(frames, 12), features(frames, 13)};
  auto both = [&] {
    ctx_->single_cache.drop_graph();
    ctx_->batch_cache.drop_graph();
    int32_t tp = 0;
    std::vector<float> out = encode_single(ctx_, feats[0], frames);
    const std::vector<float> batch = encode_batch(ctx_, feats, frames, tp);
    out.insert(out.end(), batch.begin(), batch.end());
    return out;
  };
  const std::vector<float> fused = both();
  ctx_->encoder.cpu_ops = false;
  const std::vector<float> plain = both();
  ctx_->encoder.cpu_ops = true;
  ctx_->single_cache.drop_graph();
  ctx_->batch_cache.drop_graph();
  ASSERT_EQ(fused.size(), plain.size());
  EXPECT_LT(max_abs_diff(fused, plain), 1e-5);
}

TEST_F(EncoderTest, GraphsAreBuiltOncePerSizeAndReusedIntact) {
  ASSERT_NE(ctx_, nullptr);
  // 1200 frames (12 s): long enough that the allocator would hand the
  // positional table's memory to later nodes if it were not kept.
  const int32_t frames = 1200;
  auto& single = ctx_->single_cache;
  const auto short_feats = features(60, 5);
  const auto short_fresh = encode_single(ctx_, short_feats, 60);
  const auto feats = features(frames, 3);
  const auto first = encode_single(ctx_, feats, frames);
  const auto builds = single.stats.builds, tables = single.stats.pos_table_computes;
  // The same T again: no rebuild, no second table, the same frames.
  const auto other = encode_single(ctx_, features(frames, 4), frames);
  const auto again = encode_single(ctx_, feats, frames);
  EXPECT_EQ(single.stats.builds, builds);
  EXPECT_EQ(single.stats.pos_table_computes, tables);
  EXPECT_EQ(first, again);
  EXPECT_NE(first, other);
  // A shorter graph in the allocator a longer one grew: the same frames as
  // when it was built first.
  // Its window of the positional table is the middle of the longer one's.
  EXPECT_EQ(encode_single(ctx_, short_feats, 60), short_fresh);
  EXPECT_EQ(single.stats.builds, builds + 1);
  EXPECT_EQ(single.stats.pos_table_computes, tables);
  // Both sizes are kept now, each with its own positional window and mask,
  // which the other's runs overwrote: lengths in turn build nothing.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(encode_single(ctx_, feats, frames), first);
    EXPECT_EQ(encode_single(ctx_, short_feats, 60), short_fresh);
  }
  EXPECT_EQ(single.stats.builds, builds + 1);

  auto& batch = ctx_->batch_cache;
  int32_t tp = 0;
  // Two utterances of 24576 samples: T 154, T' 20.
  const std::vector<std::vector<float>> two{features(154, 1), features(154, 2)};
  encode_batch(ctx_, two, 154, tp);
  EXPECT_EQ(tp, 20);
  const auto bb = batch.stats.builds;
  encode_batch(ctx_, two, 154, tp);
  EXPECT_EQ(batch.stats.builds, bb);
  encode_batch(ctx_, {features(154, 1), features(154, 2), features(154, 3)}, 154, tp);
  EXPECT_EQ(batch.stats.builds, bb + 1);
  const auto long1 = encode_batch(ctx_, {feats}, frames, tp);
  const auto long2 = encode_batch(ctx_, {feats}, frames, tp);
  EXPECT_EQ(long1, long2);
  EXPECT_EQ(batch.stats.builds, bb + 2);
  // Batch sizes in turn, after a build grew the buffer: rebuilt once, then kept.
  const auto two_again = encode_batch(ctx_, two, 154, tp);
  EXPECT_EQ(batch.stats.builds, bb + 3);
  EXPECT_EQ(encode_batch(ctx_, {feats}, frames, tp), long1);
  EXPECT_EQ(encode_batch(ctx_, two, 154, tp), two_again);
  EXPECT_EQ(batch.stats.builds, bb + 3);
}

TEST_F(EncoderTest, InputBeyondThePositionalTableIsRefused) {
  ASSERT_NE(ctx_, nullptr);
  EXPECT_NO_THROW(parakeet::check_encoder_length(8 * 4999));  // T' = 4999
  EXPECT_THROW(parakeet::check_encoder_length(8 * 4999 + 1), std::runtime_error);  // T' = 5000
  const int32_t frames = 8 * 4999 + 1;
  const std::vector<float> feats(static_cast<size_t>(frames) * 128, 0.0f);
  EXPECT_EQ(parakeet::run_encoder(ctx_, feats.data(), frames), -1);
  ASSERT_NE(pkt_last_error(), nullptr);
  EXPECT_NE(std::string(pkt_last_error()).find("5000 encoder frames"), std::string::npos) << pkt_last_error();
  // The context stays usable.
  EXPECT_EQ(parakeet::run_encoder(ctx_, feats.data(), 52), 0);
}

TEST(EncoderKernel, KernelLengthOneMatchesReference) {
  TempDir dir;
  ModelSpec spec;
  spec.hp.conv_kernel = 1;
  const auto path = dir / "k1.gguf";
  auto ctx = open_model(spec, path);
  ASSERT_NE(ctx, nullptr);
  const int32_t frames = 40;
  const auto feats = features(frames, 11);
  EXPECT_LT(max_abs_diff(encode_single(ctx.get(), feats, frames),
                         reference_encode(path, feats, frames, 1, true, dir.path())),
            1e-4);
  int32_t tp = 0;
  EXPECT_LT(max_abs_diff(encode_batch(ctx.get(), {feats}, frames, tp),
                         reference_encode(path, feats, frames, 1, false, dir.path())),
            1e-4);
}

TEST(EncoderLoad, StoredTypesBecomeTheTypesTheGraphsUse) {
  struct Case {
    const char* what;
    ggml_type conv4d, linear, conv3d;
    ggml_type want_conv4d, want_linear, want_conv3d;
    double tolerance;
  };
  const Case cases[] = {
      {"conv kernels stored F32 load as F16", GGML_TYPE_F32, GGML_TYPE_F32, GGML_TYPE_F32, GGML_TYPE_F16,
       GGML_TYPE_F32, GGML_TYPE_F32, 1e-4},
      // F16 pointwise kernels round the activations they multiply to F16.
      {"linear weights stored F16 load as F32", GGML_TYPE_F16, GGML_TYPE_F16, GGML_TYPE_F16, GGML_TYPE_F16,
       GGML_TYPE_F32, GGML_TYPE_F16, 5e-4},
      {"Q8_0 linear weights stay Q8_0", GGML_TYPE_F16, GGML_TYPE_Q8_0, GGML_TYPE_F32, GGML_TYPE_F16,
       GGML_TYPE_Q8_0, GGML_TYPE_F32, 0.15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ModelSpec spec;
    spec.conv4d_type = c.conv4d;
    spec.linear_type = c.linear;
    spec.conv3d_type = c.conv3d;
    const auto path = dir / "m.gguf";
    auto ctx = open_model(spec, path);
    ASSERT_NE(ctx, nullptr);
    const auto& m = ctx->encoder;
    EXPECT_EQ(m.conv0_w->type, c.want_conv4d);
    EXPECT_EQ(m.conv3_w->type, c.want_conv4d);
    EXPECT_EQ(m.out_w->type, c.want_linear);
    EXPECT_EQ(m.layers[1].linear_q->type, c.want_linear);
    EXPECT_EQ(m.layers[1].pointwise_conv1->type, c.want_conv3d);
    EXPECT_EQ(m.layers[0].norm_out_w->type, GGML_TYPE_F32);
    const auto feats = features(52, 21);
    EXPECT_LT(max_abs_diff(encode_single(ctx.get(), feats, 52),
                           reference_encode(path, feats, 52, 1, true, dir.path())),
              c.tolerance);
  }
}

TEST(EncoderLoad, BatchNormIsFoldedIntoScaleAndShift) {
  TempDir dir;
  ModelSpec spec;
  const std::string p = "encoder.layers.0.conv.batch_norm.";
  spec.values[p + "weight"] = std::vector<float>(32, 1.0f);
  spec.values[p + "running_var"] = std::vector<float>(32, 0.0f);
  spec.values[p + "running_mean"] = std::vector<float>(32, 0.5f);
  spec.values[p + "bias"] = std::vector<float>(32, 2.0f);
  auto ctx = open_model(spec, dir / "bn.gguf");
  ASSERT_NE(ctx, nullptr);
  const auto scale = parakeet::tensor_to_f32(ctx->encoder.layers[0].bn_scale);
  const auto shift = parakeet::tensor_to_f32(ctx->encoder.layers[0].bn_shift);
  EXPECT_NEAR(scale[0], 316.2278f, 1e-3f);
  EXPECT_NEAR(shift[5], 2.0f - 316.2278f * 0.5f, 1e-3f);
}

TEST(EncoderLoad, UnsupportedStoredTypeFailsTheLoad) {
  TempDir dir;
  ModelSpec spec;
  spec.type_of["encoder.pre_encode.conv.0.weight"] = GGML_TYPE_BF16;  // a 4-D kernel is made F16
  write_model(spec, dir / "bf16.gguf");
  HparamsScope sizes(spec.hp);
  const std::string path = (dir / "bf16.gguf").string();
  pkt_config cfg{path.c_str(), 0, 0, 0, 0};
  EXPECT_EQ(pkt_init(&cfg), nullptr);
  ASSERT_NE(pkt_last_error(), nullptr);
  EXPECT_STREQ(pkt_last_error(), "unsupported type for encoder.pre_encode.conv.0.weight: bf16 (expected f32, f16)");
}

// Types the graphs cannot compute with loaded and then aborted (or jumped
// through a null pointer) inside ggml at the first transcription; they are
// refused at load with the tensor named.
TEST(EncoderLoad, TensorsOfTypesTheGraphsCannotUseAreRefused) {
  const std::string l0 = "encoder.layers.0.";
  const struct {
    std::string tensor;
    ggml_type type;
    std::string error;
  } cases[] = {
      {l0 + "norm_out.weight", GGML_TYPE_I32, "unsupported type for " + l0 + "norm_out.weight: i32 (expected f32, f16)"},
      {l0 + "self_attn.pos_bias_u", GGML_TYPE_BF16,
       "unsupported type for " + l0 + "self_attn.pos_bias_u: bf16 (expected f32, f16)"},
      {l0 + "conv.depthwise_conv.weight", GGML_TYPE_I32,
       "unsupported type for " + l0 + "conv.depthwise_conv.weight: i32 (expected f32, f16)"},
      {l0 + "feed_forward1.linear1.weight", GGML_TYPE_I32,
       "unsupported type for " + l0 + "feed_forward1.linear1.weight: i32 (expected f32, f16, q8_0)"},
      {"decoder.prediction.dec_rnn.lstm.0.Wx", GGML_TYPE_I32,
       "unsupported type for decoder.prediction.dec_rnn.lstm.0.Wx: i32 (expected f32, f16, q8_0)"},
      {"joint.joint_net.2.weight", GGML_TYPE_BF16,
       "unsupported type for joint.joint_net.2.weight: bf16 (expected f32, f16, q8_0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tensor);
    TempDir dir;
    ModelSpec spec;
    spec.type_of[c.tensor] = c.type;
    write_model(spec, dir / "m.gguf");
    HparamsScope sizes(spec.hp);
    const std::string path = (dir / "m.gguf").string();
    pkt_config cfg{path.c_str(), 0, 0, 0, 0};
    pkt_context* ctx = pkt_init(&cfg);
    EXPECT_EQ(ctx, nullptr);
    pkt_free(ctx);
    ASSERT_NE(pkt_last_error(), nullptr);
    EXPECT_EQ(std::string(pkt_last_error()), c.error);
  }
}

TEST(EncoderLoad, FileOfAnotherWidthIsRefused) {
  TempDir dir;
  ModelSpec spec;
  write_model(spec, dir / "m.gguf");
  auto hp = spec.hp;
  hp.d_model = 64;  // the file holds d 32
  HparamsScope sizes(hp);
  const std::string path = (dir / "m.gguf").string();
  pkt_config cfg{path.c_str(), 0, 0, 0, 0};
  EXPECT_EQ(pkt_init(&cfg), nullptr);
  ASSERT_NE(pkt_last_error(), nullptr);
  EXPECT_EQ(std::string(pkt_last_error()).rfind("unexpected shape for encoder.pre_encode.out.weight", 0), 0u)
      << pkt_last_error();
}

TEST(EncoderMath, PositionalTableAndHalfRounding) {
  std::vector<float> table;
  parakeet::compute_pos_table(table, 8);
  // Row 4999 is position 0; row 0 is position 4999.
  EXPECT_FLOAT_EQ(table[4999 * 8 + 0], 0.0f);
  EXPECT_FLOAT_EQ(table[4999 * 8 + 1], 1.0f);
  EXPECT_FLOAT_EQ(table[0], static_cast<float>(std::sin(4999.0)));
  EXPECT_FLOAT_EQ(table[3], static_cast<float>(std::cos(4999.0 * std::exp(2.0 * -std::log(10000.0) / 8))));

  struct Case {
    float in;
    uint16_t out;
  };
  const Case cases[] = {
      {1.0f, 0x3C00},          {-2.0f, 0xC000},     {65504.0f, 0x7BFF}, {1e6f, 0x7C00},
      {1.0f + 0x1p-11f, 0x3C00},  // halfway, rounds to even
      {1.0f + 0x1.8p-10f, 0x3C02},  // 1.5 ulp rounds up to even
      {0x1p-24f, 0x0001},      {std::nanf(""), 0x7E00}, {-std::nanf(""), 0xFE00},
  };
  for (const Case& c : cases) EXPECT_EQ(parakeet::f32_to_f16(c.in), c.out) << c.in;
}

}  // namespace

// Two contexts on two threads use the process-wide front end and build batch
// graphs at the same time: each gets what it gets alone.
TEST(SharedState, TwoContextsAtOnceGetWhatEachGetsAlone) {
  TempDir dir;
  ModelSpec spec;
  ContextPtr ctx[2] = {open_model(spec, dir / "a.gguf"), open_model(spec, dir / "b.gguf")};
  ASSERT_TRUE(ctx[0] && ctx[1]);
  std::vector<float> pcm[2];
  std::vector<float> mel[2];
  for (int i = 0; i < 2; ++i) {
    pcm[i] = kavlo::testing::seeded_values(70 + i, 16384, 0.3f);
    mel[i] = parakeet::parakeet_features(pcm[i].data(), 16384, 16000).mel;
  }
  const auto feats = features(60, 3);
  const float* ptrs[2] = {feats.data(), feats.data()};
  auto encode = [&](pkt_context* c, int32_t batch) {
    int32_t tp = 0, d = 0;
    return parakeet::run_encoder_batch_graph(c->batch_cache, c->encoder, ptrs, 128, 60, batch, c->encoder_backend,
                                             tp, d);
  };
  // What one context gets alone, for one and for two utterances.
  const std::vector<float> alone[2] = {encode(ctx[0].get(), 1), encode(ctx[0].get(), 2)};
  int wrong_features[2] = {0, 0}, wrong_frames[2] = {0, 0};
  auto work = [&](int i) {
    pkt_context* c = ctx[i].get();
    for (int round = 0; round < 12; ++round) {
      if (parakeet::parakeet_features(pcm[i].data(), 16384, 16000).mel != mel[i]) ++wrong_features[i];
      const int32_t batch = 1 + round % 2;  // a new batch size: a new build
      if (encode(c, batch) != alone[batch - 1]) ++wrong_frames[i];
    }
  };
  std::thread a(work, 0), b(work, 1);
  a.join();
  b.join();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(wrong_features[i], 0) << "context " << i;
    EXPECT_EQ(wrong_frames[i], 0) << "context " << i;
  }
}

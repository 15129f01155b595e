// Sortformer at small widths against the NumPy reference (probabilities,
// segments, cache compression), loading checks, streaming and batches.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <ggml-cpu.h>
#include <gtest/gtest.h>
#include <kavlo/testing/gguf_writer.hpp>

#include "sortformer.h"
#include "sortformer_internal.h"
#include "test_model.h"
#include "vx_common/cpu_lanes.hpp"
#include "vx_test/reference_file.hpp"

namespace {

using kavlo::testing::TempDir;
using sortformer_test::ModelSpec;

class HookEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { sortformer::set_pre_channels_for_testing(ModelSpec{}.channels); }
  void TearDown() override { sortformer::set_pre_channels_for_testing(0); }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new HookEnvironment);

struct ModelDeleter {
  void operator()(SortformerModel* m) const { sortformer_free(m); }
};
using ModelPtr = std::unique_ptr<SortformerModel, ModelDeleter>;
struct ResultDeleter {
  void operator()(SortformerResult* r) const { sortformer_result_free(r); }
};
using ResultPtr = std::unique_ptr<SortformerResult, ResultDeleter>;

using vx_test::read_f32;
using vx_test::write_f32;

void reference(const std::string& args) {
  const std::string cmd = std::string("PYTHONPATH=") + SORTFORMER_TEST_BUILD_DIR +
                          "/_deps/llama.cpp/gguf-py /usr/bin/python3 " +
                          vx_test::source_path("apps/vantro-models/cpp/sortformer/test/sortformer_reference.py") +
                          " " + args;
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Speech-like test signal: bursts of two "voices" with pauses.
std::vector<float> signal(int32_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<float> x(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    const int32_t seg = (i / 8000) % 3;
    const float f = seg == 0 ? 0.021f : seg == 1 ? 0.063f : 0.0f;
    x[i] = (f > 0 ? 0.5f * std::sin(f * i) * std::sin(0.0007f * i) : 0.0f) + noise(rng);
  }
  return x;
}

class Sortformer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    path_ = (dir_->path() / "small.gguf").string();
    sortformer_test::write_model(ModelSpec{}, path_);
    model_ = sortformer_init(path_.c_str());
  }
  static void TearDownTestSuite() {
    sortformer_free(model_);
    delete dir_;
  }
  static TempDir* dir_;
  static std::string path_;
  static SortformerModel* model_;
};
TempDir* Sortformer::dir_ = nullptr;
std::string Sortformer::path_;
SortformerModel* Sortformer::model_ = nullptr;

TEST_F(Sortformer, ForwardMatchesReference) {
  ASSERT_NE(model_, nullptr);
  // W 104 is the low-latency window (13 frames); 1 gives a one-row table;
  // 520 (65 frames) is long enough for the CPU's blocked attention, with
  // padded keys masked out. One cache for all lengths: each rebuilt graph
  // reuses the buffer and the projected positional rows of the longer one
  // before it, and the graph of 13 frames serves 1 and 5 as well. The
  // rounding of the longest sequence's sums reaches a little further.
  sortformer::GraphCache cache;
  for (auto [w, tol] : {std::pair{520, 3e-4}, {300, 2e-4}, {104, 2e-4}, {1, 2e-4}, {37, 2e-4}}) {
    SCOPED_TRACE(w);
    const int32_t n_mels = ModelSpec{}.n_mels;
    auto mel = kavlo::testing::seeded_values(70 + w, static_cast<size_t>(n_mels) * w, 3.0f);
    const auto emb = sortformer::run_pre_encoder(*model_, mel.data(), n_mels, w, model_->backend);
    ASSERT_EQ(emb.size(), static_cast<size_t>(sortformer::subsampled(w)) * ModelSpec{}.d);
    const int32_t t = sortformer::subsampled(w);
    const auto probs = sortformer::run_main_graph(cache, *model_, emb.data(), t, model_->backend);
    // The cached graph gives the same answer on a second run.
    const auto again = sortformer::run_main_graph(cache, *model_, emb.data(), t, model_->backend);
    EXPECT_EQ(probs, again);
    const std::string in = (dir_->path() / "mel.bin").string(), out = (dir_->path() / "ref.bin").string();
    write_f32(in, mel);
    reference("forward " + path_ + " " + in + " " + std::to_string(n_mels) + " " + std::to_string(w) + " " + out);
    EXPECT_LT(vx_test::max_abs_diff(probs, read_f32(out)), tol);
  }
}

// The attention in ggml's own operations, which backends other than the
// CPU's run, against the reference too.
TEST_F(Sortformer, GgmlAttentionMatchesReference) {
  ASSERT_NE(model_, nullptr);
  sortformer::set_ggml_ops_for_testing(true);
  const int32_t n_mels = ModelSpec{}.n_mels;
  for (int32_t w : {520, 104}) {
    SCOPED_TRACE(w);
    const auto mel = kavlo::testing::seeded_values(70 + w, static_cast<size_t>(n_mels) * w, 3.0f);
    const auto emb = sortformer::run_pre_encoder(*model_, mel.data(), n_mels, w, model_->backend);
    sortformer::GraphCache cache;
    const auto probs = sortformer::run_main_graph(cache, *model_, emb.data(), sortformer::subsampled(w), model_->backend);
    const std::string in = (dir_->path() / "mel.bin").string(), out = (dir_->path() / "ref.bin").string();
    write_f32(in, mel);
    reference("forward " + path_ + " " + in + " " + std::to_string(n_mels) + " " + std::to_string(w) + " " + out);
    EXPECT_LT(vx_test::max_abs_diff(probs, read_f32(out)), 3e-4);
  }
  sortformer::set_ggml_ops_for_testing(false);
}

// The attention scores' and front end's vector forms (16 and 8 lanes, where
// the CPU has them) run the same chains of multiply-adds as the plain ones:
// the same probabilities to the bit at both widths, over lengths with whole
// and partial key blocks, and the plain forms within rounding.
TEST_F(Sortformer, ScoreKernelFormsAgree) {
  ASSERT_NE(model_, nullptr);
  const int32_t n_mels = ModelSpec{}.n_mels;
  for (int32_t w : {520, 104}) {
    SCOPED_TRACE(w);
    const auto mel = kavlo::testing::seeded_values(90 + w, static_cast<size_t>(n_mels) * w, 3.0f);
    const auto emb = sortformer::run_pre_encoder(*model_, mel.data(), n_mels, w, model_->backend);
    const int32_t t = sortformer::subsampled(w);
    std::vector<std::vector<float>> probs;
    for (int lanes : {1, 8, 16}) {
      vx_common::set_float_lanes_for_testing(lanes);
      sortformer::GraphCache cache;
      probs.push_back(sortformer::run_main_graph(cache, *model_, emb.data(), t, model_->backend));
    }
    vx_common::set_float_lanes_for_testing(0);
    ASSERT_EQ(probs[0].size(), static_cast<size_t>(t) * 4);
    EXPECT_EQ(probs[2], probs[1]);
    // The plain layer norm sums its variance value by value where the
    // vector form sums blocks of eight, as ggml's builds do.
    EXPECT_LT(vx_test::max_abs_diff(probs[0], probs[1]), 1e-5);
  }
}

// Half-precision matrices, which the loader rescales in place where it
// folds constants into them: the reference reads the file's values, and the
// products round the activations to half precision as well. On both vector
// forms of the CPU's half-precision products where it has them.
TEST(SortformerHalf, ForwardMatchesReference) {
  TempDir dir;
  ModelSpec spec;
  spec.f16_matrices = true;
  const std::string path = (dir.path() / "half.gguf").string();
  sortformer_test::write_model(spec, path);
  ModelPtr m(sortformer_init(path.c_str()));
  ASSERT_NE(m, nullptr);
  // A small model: its matrices are kept transposed for the CPU's products.
  EXPECT_EQ(m->transposed.empty(), !sortformer::half_products_on_cpu());
  const int32_t w = 300;
  const auto mel = kavlo::testing::seeded_values(71, static_cast<size_t>(spec.n_mels) * w, 3.0f);
  const std::string in = (dir.path() / "mel.bin").string(), out = (dir.path() / "ref.bin").string();
  write_f32(in, mel);
  reference("forward " + path + " " + in + " " + std::to_string(spec.n_mels) + " " + std::to_string(w) + " " + out);
  const auto ref = read_f32(out);
  for (int lanes : {0, 8}) {
    SCOPED_TRACE(lanes);
    vx_common::set_float_lanes_for_testing(lanes);
    const auto emb = sortformer::run_pre_encoder(*m, mel.data(), spec.n_mels, w, m->backend);
    sortformer::GraphCache cache;
    const auto probs = sortformer::run_main_graph(cache, *m, emb.data(), sortformer::subsampled(w), m->backend);
    EXPECT_LT(vx_test::max_abs_diff(probs, ref), 2e-3);
  }
  vx_common::set_float_lanes_for_testing(0);
}

// The product operation of half-precision matrices against ggml's product
// and sum of the same matrix (and, time-major, its transposing copy): the
// same values up to the order of the sums, over whole and partial blocks of
// rows and outputs, views of later outputs, with and without a bias, on a
// team of two, in both vector forms where the CPU has them.
TEST(SortformerHalf, ProductMatchesGgml) {
  if (!sortformer::half_products_on_cpu()) GTEST_SKIP() << "no AVX2 with FMA and F16C";
  struct Case {
    int64_t in, out_total, first, out, rows;
    bool bias, time_major;
  };
  const Case cases[] = {{128, 512, 0, 512, 640, true, false}, {128, 256, 128, 128, 13, true, false},
                        {96, 288, 96, 96, 7, false, false},    {16, 32, 0, 32, 1, true, false},
                        {512, 128, 0, 128, 6, true, false},    {128, 16, 0, 16, 23, false, false},
                        {128, 256, 128, 128, 640, false, true}, {96, 288, 192, 96, 13, false, true},
                        {16, 16, 0, 16, 1, false, true}};
  ggml_backend_t backend = ggml_backend_cpu_init();
  ASSERT_NE(backend, nullptr);
  ggml_backend_cpu_set_n_threads(backend, 2);
  for (int lanes : {16, 8}) {
    for (const Case& c : cases) {
      vx_common::set_float_lanes_for_testing(lanes);
      if (vx_common::cpu_float_lanes(true) != lanes) continue;
      SCOPED_TRACE(testing::Message() << lanes << " lanes, " << c.in << "x" << c.out << " of " << c.out_total
                                      << " from " << c.first << ", " << c.rows << " rows"
                                      << (c.time_major ? ", time-major" : ""));
      ggml_init_params p{64 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
      ggml_context* ctx = ggml_init(p);
      ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, c.in, c.out_total);
      ggml_tensor* wt = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, c.out_total, c.in);
      ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c.in, c.rows);
      ggml_tensor* b = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, c.out);
      ggml_backend_buffer_t inputs = ggml_backend_alloc_ctx_tensors(ctx, backend);
      ASSERT_NE(inputs, nullptr);
      const auto wv = kavlo::testing::seeded_values(3, static_cast<size_t>(c.in * c.out_total), 0.2f);
      std::vector<ggml_fp16_t> wh(wv.size()), wth(wv.size());
      ggml_fp32_to_fp16_row(wv.data(), wh.data(), static_cast<int64_t>(wv.size()));
      for (int64_t o = 0; o < c.out_total; ++o)
        for (int64_t i = 0; i < c.in; ++i) wth[i * c.out_total + o] = wh[o * c.in + i];
      ggml_backend_tensor_set(w, wh.data(), 0, ggml_nbytes(w));
      ggml_backend_tensor_set(wt, wth.data(), 0, ggml_nbytes(wt));
      const auto xv = kavlo::testing::seeded_values(4, static_cast<size_t>(c.in * c.rows), 1.5f);
      const auto bv = kavlo::testing::seeded_values(5, static_cast<size_t>(c.out), 1.0f);
      ggml_backend_tensor_set(x, xv.data(), 0, ggml_nbytes(x));
      ggml_backend_tensor_set(b, bv.data(), 0, ggml_nbytes(b));
      ggml_tensor* rows = ggml_view_2d(ctx, w, c.in, c.out, w->nb[1], c.first * w->nb[1]);
      ggml_tensor* cols = ggml_view_2d(ctx, wt, c.out, c.in, wt->nb[1], c.first * sizeof(ggml_fp16_t));
      ggml_tensor* ref = ggml_mul_mat(ctx, rows, x);
      if (c.bias) ref = ggml_add(ctx, ref, b);
      if (c.time_major) ref = ggml_cont(ctx, ggml_transpose(ctx, ref));
      ggml_tensor* ours = c.time_major ? sortformer::half_product_time_major(ctx, x, cols)
                                       : sortformer::half_product(ctx, x, cols, c.bias ? b : nullptr);
      ASSERT_TRUE(ggml_are_same_shape(ours, ref));
      ggml_cgraph* gf = ggml_new_graph(ctx);
      ggml_build_forward_expand(gf, ref);
      ggml_build_forward_expand(gf, ours);
      ggml_gallocr_t alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend));
      ASSERT_TRUE(ggml_gallocr_alloc_graph(alloc, gf));
      ASSERT_EQ(ggml_backend_graph_compute(backend, gf), GGML_STATUS_SUCCESS);
      std::vector<float> a(static_cast<size_t>(ggml_nelements(ref))), e(a.size());
      ggml_backend_tensor_get(ref, a.data(), 0, ggml_nbytes(ref));
      ggml_backend_tensor_get(ours, e.data(), 0, ggml_nbytes(ours));
      EXPECT_LT(vx_test::max_abs_diff(a, e), 2e-5);
      ggml_gallocr_free(alloc);
      ggml_backend_buffer_free(inputs);
      ggml_free(ctx);
    }
  }
  vx_common::set_float_lanes_for_testing(0);
  ggml_backend_free(backend);
}

TEST_F(Sortformer, OfflineMatchesReference) {
  ASSERT_NE(model_, nullptr);
  for (int32_t n : {16000, 35000}) {
    SCOPED_TRACE(n);
    const auto x = signal(n, static_cast<uint32_t>(n));
    ResultPtr r(sortformer_diarize(model_, x.data(), n, 16000, 0.5f));
    ASSERT_NE(r, nullptr);
    int32_t frames = 0, spk = 0;
    const float* p = sortformer_result_probs(r.get(), &frames, &spk);
    EXPECT_EQ(frames, sortformer::subsampled(n / 160 + 1));
    EXPECT_EQ(spk, 4);
    const std::string in = (dir_->path() / "pcm.bin").string(), out = (dir_->path() / "ref.bin").string();
    write_f32(in, x);
    reference("offline " + path_ + " " + in + " " + out);
    const std::vector<float> got(p, p + static_cast<size_t>(frames) * spk);
    EXPECT_LT(vx_test::max_abs_diff(got, read_f32(out)), 2e-3);
  }
  const auto x = signal(16000, 1);
  EXPECT_EQ(sortformer_diarize(model_, x.data(), 16000, 48000, 0.5f), nullptr);
  EXPECT_EQ(sortformer_diarize(model_, nullptr, 16000, 16000, 0.5f), nullptr);
  EXPECT_EQ(sortformer_diarize(model_, x.data(), 0, 16000, 0.5f), nullptr);
  EXPECT_EQ(sortformer_diarize(nullptr, x.data(), 16000, 16000, 0.5f), nullptr);
  ResultPtr one(sortformer_diarize(model_, x.data(), 1, 16000, 0.5f));
  ASSERT_NE(one, nullptr);
  int32_t frames = 0;
  sortformer_result_probs(one.get(), &frames, nullptr);
  EXPECT_EQ(frames, 1);
}

TEST(SortformerSegments, SegmentRule) {
  // Speaker 0: frames 0..1 above; speaker 1: exactly at the threshold
  // (inactive); speaker 2: the last frame only.
  std::vector<float> p = {0.9f, 0.5f, 0.1f, 0.6f, 0.5f, 0.1f, 0.1f, 0.5f, 0.7f};
  ResultPtr r(sortformer::build_diar_result(std::vector<float>(p), 3, 3, 0.5f, 0.0f));
  ASSERT_EQ(sortformer_result_n_segments(r.get()), 2);
  int32_t s = -1;
  float a = 0, b = 0;
  ASSERT_EQ(sortformer_result_get_segment(r.get(), 0, &s, &a, &b), 0);
  EXPECT_EQ(s, 0);
  EXPECT_FLOAT_EQ(a, 0.0f);
  EXPECT_FLOAT_EQ(b, 0.16f);
  ASSERT_EQ(sortformer_result_get_segment(r.get(), 1, &s, nullptr, &b), 0);
  EXPECT_EQ(s, 2);
  EXPECT_FLOAT_EQ(b, 0.24f);
  s = 7;
  EXPECT_EQ(sortformer_result_get_segment(r.get(), 2, &s, &a, &b), -1);
  EXPECT_EQ(s, 7);
  EXPECT_EQ(sortformer_result_n_speakers(r.get()), 2);
  // A one-frame segment at offset 0 is kept: (0, 0.08).
  ResultPtr one(sortformer::build_diar_result({0.9f}, 1, 1, 0.5f, 0.0f));
  EXPECT_EQ(sortformer_result_n_segments(one.get()), 1);
  EXPECT_EQ(sortformer_result_n_segments(nullptr), 0);
  EXPECT_EQ(sortformer_result_n_speakers(nullptr), 0);
  EXPECT_EQ(sortformer_result_probs(nullptr, nullptr, nullptr), nullptr);
  sortformer_result_free(nullptr);
  sortformer_free(nullptr);
  sortformer_stream_free(nullptr);
  sortformer_stream_batch_free(nullptr);
}

TEST_F(Sortformer, CompressionMatchesReference) {
  ASSERT_NE(model_, nullptr);
  const SortformerStreamConfig cfg = sortformer_stream_config_low_latency();
  sortformer::StreamingState st;
  ASSERT_TRUE(sortformer::init_streaming_state(st, model_, cfg, model_->backend));
  const int32_t N = 288, ns = 4, e = st.emb_dim;
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  st.cache_probs.resize(static_cast<size_t>(N) * ns);
  for (int32_t i = 0; i < N; ++i)
    for (int32_t s = 0; s < ns; ++s)  // speaker 3 never above 0.5
      st.cache_probs[i * ns + s] = s == 3 ? 0.3f * u(rng) : (u(rng) < 0.4f ? 0.5f + 0.5f * u(rng) : 0.4f * u(rng));
  st.cache_emb.resize(static_cast<size_t>(N) * e);
  for (int32_t i = 0; i < N; ++i) st.cache_emb[static_cast<size_t>(i) * e] = static_cast<float>(i);
  st.spkcache_n = N;
  st.cache_probs_valid = true;
  const std::vector<float> probs = st.cache_probs;
  const auto keep = sortformer::compress_speaker_cache(st);
  const std::string in = (dir_->path() / "cp.bin").string(), out = (dir_->path() / "ck.bin").string();
  write_f32(in, probs);
  reference("compress " + in + " " + std::to_string(N) + " 4 188 " + out);
  const auto ref = read_f32(out);
  ASSERT_EQ(ref.size(), keep.size());
  for (size_t i = 0; i < keep.size(); ++i) EXPECT_EQ(keep[i], static_cast<int32_t>(ref[i])) << i;
  EXPECT_EQ(st.spkcache_n, 188);
  // Gathered rows are the old rows of the kept frames.
  for (int32_t r = 0; r < 188; ++r) {
    const int32_t x = keep[static_cast<size_t>(r)], frame = x % (N + 3);
    if (x != sortformer::kEmptySlot && frame < N) EXPECT_EQ(st.cache_emb[static_cast<size_t>(r) * e], frame);
  }
}

// Pushes `x` in pieces of `piece` samples, then flushes; returns every row
// and checks that each result starts where the previous one ended.
std::vector<float> run_stream(SortformerModel* m, const SortformerStreamConfig& cfg, const std::vector<float>& x,
                              int32_t piece, int32_t* max_pcm = nullptr, int32_t* max_mel = nullptr) {
  SortformerStream* s = sortformer_stream_create(m, &cfg);
  EXPECT_NE(s, nullptr);
  if (!s) return {};
  std::vector<float> rows;
  int32_t frames_total = 0;
  auto take = [&](SortformerResult* r) {
    if (!r) return;
    int32_t n = 0, ns = 0;
    const float* p = sortformer_result_probs(r, &n, &ns);
    for (int32_t i = 0; i < sortformer_result_n_segments(r); ++i) {
      float a = 0;
      sortformer_result_get_segment(r, i, nullptr, &a, nullptr);
      EXPECT_GE(a + 1e-4f, frames_total * 0.08f);
    }
    rows.insert(rows.end(), p, p + static_cast<size_t>(n) * ns);
    frames_total += n;
    sortformer_result_free(r);
  };
  for (size_t i = 0; i < x.size(); i += static_cast<size_t>(piece)) {
    const int32_t n = static_cast<int32_t>(std::min<size_t>(piece, x.size() - i));
    take(sortformer_stream_push(s, x.data() + i, n, 0.5f));
    if (max_pcm) {
      int32_t pc = 0, mc = 0;
      sortformer::stream_buffered(s, &pc, &mc);
      *max_pcm = std::max(*max_pcm, pc);
      *max_mel = std::max(*max_mel, mc);
    }
  }
  take(sortformer_stream_flush(s, 0.5f));
  EXPECT_EQ(sortformer_stream_flush(s, 0.5f), nullptr);
  EXPECT_EQ(sortformer_stream_push(s, x.data(), 1, 0.5f), nullptr);
  sortformer_stream_free(s);
  return rows;
}

TEST_F(Sortformer, StreamsCoverTheRecordingFrameByFrame) {
  ASSERT_NE(model_, nullptr);
  const int32_t n = 16000 * 34;
  const auto x = signal(n, 9);
  const int32_t expected = sortformer::subsampled(n / 160 + 1);
  for (const auto& cfg : {sortformer_stream_config_default(), sortformer_stream_config_low_latency()}) {
    SCOPED_TRACE(cfg.chunk_len);
    int32_t max_pcm = 0, max_mel = 0;
    const auto rows = run_stream(model_, cfg, x, 16000, &max_pcm, &max_mel);
    // The flush may leave the last mel frames that make no whole output frame.
    EXPECT_NEAR(static_cast<double>(rows.size() / 4), expected, 1.0);
    if (cfg.chunk_len == 6) {
      // Bounded by one chunk window plus the piece just pushed.
      EXPECT_LT(max_pcm, 16000 + 160 * 8 * 16);
      EXPECT_LT(max_mel, 100 + 8 * 16);
    }
  }
  SortformerStream* s = sortformer_stream_create(model_, nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(sortformer_stream_push(s, x.data(), 0, 0.5f), nullptr);
  EXPECT_EQ(sortformer_stream_push(s, nullptr, 10, 0.5f), nullptr);
  EXPECT_EQ(sortformer_stream_flush(s, 0.5f), nullptr);  // nothing pushed
  sortformer_stream_free(s);
  SortformerStreamConfig bad = sortformer_stream_config_default();
  bad.spkcache_len = 30000;  // indices would reach the empty-slot value
  EXPECT_EQ(sortformer_stream_create(model_, &bad), nullptr);
  bad = sortformer_stream_config_default();
  bad.chunk_len = 0;
  EXPECT_EQ(sortformer_stream_create(model_, &bad), nullptr);
}

TEST_F(Sortformer, OneTrackBatchEqualsStream) {
  ASSERT_NE(model_, nullptr);
  const auto cfg = sortformer_stream_config_low_latency();
  const auto x = signal(16000 * 5, 3);
  const auto want = run_stream(model_, cfg, x, 4000);
  SortformerStreamBatch* b = sortformer_stream_batch_create(model_, &cfg, 1);
  ASSERT_NE(b, nullptr);
  // Appends a result's rows and frees it.
  auto take_into = [](std::vector<float>& into, SortformerResult* r) {
    if (!r) return;
    int32_t n = 0, ns = 0;
    const float* p = sortformer_result_probs(r, &n, &ns);
    into.insert(into.end(), p, p + static_cast<size_t>(n) * ns);
    sortformer_result_free(r);
  };
  std::vector<float> got;
  auto take = [&](SortformerResult* r) { take_into(got, r); };
  for (size_t i = 0; i < x.size(); i += 4000) {
    const float* tracks[1] = {x.data() + i};
    SortformerResult* out[1] = {nullptr};
    sortformer_stream_batch_push(b, tracks, 4000, out, 0.5f);
    take(out[0]);
  }
  SortformerResult* out[1] = {nullptr};
  sortformer_stream_batch_flush(b, out, 0.5f);
  take(out[0]);
  EXPECT_EQ(sortformer_stream_batch_flush(b, out, 0.5f), 0);
  sortformer_stream_batch_free(b);
  EXPECT_LT(vx_test::max_abs_diff(got, want), 1e-4);
  // Two tracks: the same audio on both gives the same rows.
  b = sortformer_stream_batch_create(model_, &cfg, 2);
  ASSERT_NE(b, nullptr);
  const float* tracks[2] = {x.data(), x.data()};
  SortformerResult* two[2] = {nullptr, nullptr};
  const int32_t n = sortformer_stream_batch_push(b, tracks, 32000, two, 0.5f);
  EXPECT_GT(n, 0);
  int32_t f0 = 0, f1 = 0;
  const float* p0 = sortformer_result_probs(two[0], &f0, nullptr);
  const float* p1 = sortformer_result_probs(two[1], &f1, nullptr);
  ASSERT_EQ(f0, f1);
  EXPECT_EQ(std::vector<float>(p0, p0 + f0 * 4), std::vector<float>(p1, p1 + f1 * 4));
  sortformer_result_free(two[0]);
  sortformer_result_free(two[1]);
  sortformer_stream_batch_free(b);
  // Two different tracks: each gets what its own stream gives (one graph,
  // each sequence padded on its own).
  const auto y = signal(16000 * 5, 4);
  const auto want_y = run_stream(model_, cfg, y, 4000);
  b = sortformer_stream_batch_create(model_, &cfg, 2);
  ASSERT_NE(b, nullptr);
  std::vector<float> got_x, got_y;
  for (size_t i = 0; i < x.size(); i += 4000) {
    const float* xy[2] = {x.data() + i, y.data() + i};
    SortformerResult* o[2] = {nullptr, nullptr};
    sortformer_stream_batch_push(b, xy, 4000, o, 0.5f);
    take_into(got_x, o[0]);
    take_into(got_y, o[1]);
  }
  SortformerResult* o[2] = {nullptr, nullptr};
  sortformer_stream_batch_flush(b, o, 0.5f);
  take_into(got_x, o[0]);
  take_into(got_y, o[1]);
  sortformer_stream_batch_free(b);
  ASSERT_EQ(got_x.size(), want.size());
  ASSERT_EQ(got_y.size(), want_y.size());
  EXPECT_LT(vx_test::max_abs_diff(got_x, want), 1e-4);
  EXPECT_LT(vx_test::max_abs_diff(got_y, want_y), 1e-4);
  EXPECT_EQ(sortformer_stream_batch_create(model_, &cfg, 0), nullptr);
}

// Two tracks pushed in blocks through a batch; `quiet` is called before
// each push with the samples pushed so far. Rows of both tracks, and the
// steps that skipped the network.
struct BatchRun {
  std::vector<float> rows[2];
  int64_t quiet_steps = 0;
};
BatchRun run_batch(SortformerModel* model, const std::vector<float>& x, const std::vector<float>& y,
                   const std::function<void(SortformerStreamBatch*, int64_t)>& quiet) {
  const auto cfg = sortformer_stream_config_low_latency();
  SortformerStreamBatch* b = sortformer_stream_batch_create(model, &cfg, 2);
  BatchRun r;
  if (!b) return r;
  auto take = [&](SortformerResult** o) {
    for (int t = 0; t < 2; ++t) {
      if (!o[t]) continue;
      int32_t n = 0, ns = 0;
      const float* p = sortformer_result_probs(o[t], &n, &ns);
      r.rows[t].insert(r.rows[t].end(), p, p + static_cast<size_t>(n) * ns);
      sortformer_result_free(o[t]);
    }
  };
  for (size_t i = 0; i < x.size(); i += 3200) {
    if (quiet) quiet(b, static_cast<int64_t>(i));
    const float* xy[2] = {x.data() + i, y.data() + i};
    SortformerResult* o[2] = {nullptr, nullptr};
    sortformer_stream_batch_push(b, xy, 3200, o, 0.5f);
    take(o);
  }
  SortformerResult* o[2] = {nullptr, nullptr};
  sortformer_stream_batch_flush(b, o, 0.5f);
  take(o);
  r.quiet_steps = sortformer::batch_quiet_steps(b);
  sortformer_stream_batch_free(b);
  return r;
}

TEST_F(Sortformer, BatchStepsOverQuietAudioSkipTheNetwork) {
  ASSERT_NE(model_, nullptr);
  // 4 s of signal, 6 s of quiet, 4 s of signal on both tracks.
  const int32_t n = 16000 * 14, q0 = 16000 * 4, q1 = 16000 * 10;
  auto x = signal(n, 5), y = signal(n, 6);
  for (int32_t i = q0; i < q1; ++i) x[i] = y[i] = 0.001f * static_cast<float>(i % 7);
  const auto plain = run_batch(model_, x, y, nullptr);
  ASSERT_EQ(plain.quiet_steps, 0);
  ASSERT_EQ(plain.rows[0].size(), plain.rows[1].size());
  const auto frames = static_cast<int32_t>(plain.rows[0].size() / 4);
  // Told where it is quiet (as far as each push has been heard): the steps
  // inside skip the network and give nobody; the steps before are as they were.
  const auto told = run_batch(model_, x, y, [&](SortformerStreamBatch* b, int64_t heard) {
    for (int t = 0; t < 2; ++t) EXPECT_EQ(sortformer_stream_batch_set_quiet(b, t, q0, std::min<int64_t>(heard, q1)), 1);
  });
  ASSERT_EQ(told.rows[0].size(), plain.rows[0].size());
  ASSERT_EQ(told.rows[1].size(), plain.rows[1].size());
  EXPECT_GE(told.quiet_steps, 8);  // 6 s of 0.48 s steps less the windows' edges
  const int32_t first_quiet = q0 / 1280 + 2, last_quiet = q1 / 1280 - 9;
  int32_t zero = 0;
  for (int t = 0; t < 2; ++t)
    for (int32_t f = 0; f < frames; ++f) {
      const float* a = &plain.rows[t][static_cast<size_t>(f) * 4];
      const float* b = &told.rows[t][static_cast<size_t>(f) * 4];
      const bool all_zero = b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0;
      if (t == 0 && all_zero) ++zero;
      if (f < q0 / 1280) {
        for (int k = 0; k < 4; ++k) EXPECT_EQ(a[k], b[k]) << "track " << t << " frame " << f;
      } else if (f >= first_quiet + 6 && f < last_quiet - 6) {
        EXPECT_TRUE(all_zero) << "track " << t << " frame " << f;
      }
      for (int k = 0; k < 4; ++k) EXPECT_TRUE(std::isfinite(b[k]));
    }
  EXPECT_EQ(zero, told.quiet_steps * 6);
  // Quiet on one track only, a stretch heard only in part, or never told:
  // every step runs the network.
  const std::vector<std::function<void(SortformerStreamBatch*, int64_t)>> partial = {
      [&](SortformerStreamBatch* b, int64_t heard) { sortformer_stream_batch_set_quiet(b, 0, q0, std::min<int64_t>(heard, q1)); },
      [&](SortformerStreamBatch* b, int64_t) {
        for (int t = 0; t < 2; ++t) sortformer_stream_batch_set_quiet(b, t, q0, q0 + 4000);
      },
      [&](SortformerStreamBatch* b, int64_t heard) {
        sortformer_stream_batch_set_quiet(b, 0, q0, std::min<int64_t>(heard, q1));
        sortformer_stream_batch_set_quiet(b, 1, q1, q1);
      }};
  for (size_t i = 0; i < partial.size(); ++i) {
    SCOPED_TRACE(i);
    const auto r = run_batch(model_, x, y, partial[i]);
    EXPECT_EQ(r.quiet_steps, 0);
    EXPECT_EQ(r.rows[0], plain.rows[0]);
    EXPECT_EQ(r.rows[1], plain.rows[1]);
  }
  EXPECT_EQ(sortformer_stream_batch_set_quiet(nullptr, 0, 0, 1), 0);
  const auto cfg = sortformer_stream_config_low_latency();
  SortformerStreamBatch* b = sortformer_stream_batch_create(model_, &cfg, 2);
  EXPECT_EQ(sortformer_stream_batch_set_quiet(b, 2, 0, 1), 0);
  EXPECT_EQ(sortformer_stream_batch_set_quiet(b, -1, 0, 1), 0);
  sortformer_stream_batch_free(b);
}

TEST(SortformerLoad, RefusesBrokenFiles) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string skip;
    bool loads;
  };
  const Case cases[] = {
      {"complete", "", true},
      {"optional bias absent", "enc.l.1.ff1.l1.bias", true},
      {"key missing", "sortformer.encoder.n_heads", false},
      {"speakers missing", "sortformer.n_speakers", false},
      {"tensor missing", "enc.l.1.sa.pos_bias_u", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelSpec spec;
    if (!c.skip.empty()) spec.skip.insert(c.skip);
    const std::string p = (dir.path() / "m.gguf").string();
    sortformer_test::write_model(spec, p);
    ModelPtr m(sortformer_init(p.c_str()));
    EXPECT_EQ(m != nullptr, c.loads);
  }
  // A truncated file is refused, not read past its end.
  const std::string p = (dir.path() / "m.gguf").string();
  sortformer_test::write_model(ModelSpec{}, p);
  std::filesystem::resize_file(p, std::filesystem::file_size(p) - 64);
  EXPECT_EQ(ModelPtr(sortformer_init(p.c_str())), nullptr);
  EXPECT_EQ(ModelPtr(sortformer_init((dir.path() / "none.gguf").string().c_str())), nullptr);
  EXPECT_EQ(sortformer_init(nullptr), nullptr);
}

}  // namespace

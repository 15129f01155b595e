// The OCR model at small width: loading and its checks, the decoder's
// prefill and one-token passes over the KV cache, the greedy run against the
// NumPy reference, the run's limits and failures, and the C interface.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <kavlo/testing/gguf_writer.hpp>

#include "surya.h"
#include "surya_internal.h"
#include "test_model.h"
#include "vx_common/compute.hpp"
#include "vx_log.h"
#include "vx_test/reference_file.hpp"

namespace {

using kavlo::testing::TempDir;
using surya::encode_image;
using surya::run_decode_step;
using surya::run_prefill;
using surya::surya_ocr;
using surya_test::ModelSpec;

struct ModelDeleter {
  void operator()(SuryaModel* m) const { surya_free(m); }
};
using ModelPtr = std::unique_ptr<SuryaModel, ModelDeleter>;

// The "surya" logger's records while it lives.
class Logs {
 public:
  Logs() {
    vx_log::init();
    vx_log::set_stderr_enabled(0);
    vx_log::set_log_callback(&Logs::record, this);
  }
  ~Logs() { vx_log::set_log_callback(nullptr, nullptr); }
  size_t count(const std::string& message) const {
    std::lock_guard lk(mu_);
    return static_cast<size_t>(std::count(lines_.begin(), lines_.end(), message));
  }
  size_t starting_with(const std::string& prefix) const {
    std::lock_guard lk(mu_);
    return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(),
                                             [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
  }
  std::vector<std::string> lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  static void record(int32_t, const char* logger, const char* message, int64_t, void* user) {
    auto* self = static_cast<Logs*>(user);
    if (std::string(logger) != "surya") return;
    std::lock_guard lk(self->mu_);
    self->lines_.push_back(message);
  }
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A normalised-looking planar 3 x H x W image.
std::vector<float> image(int H, int W, uint64_t seed = 7) {
  auto v = kavlo::testing::seeded_values(seed, static_cast<size_t>(3) * H * W, 1.5f);
  for (size_t i = 0; i < v.size(); ++i) v[i] += 0.5f * std::sin(0.37f * static_cast<float>(i));
  return v;
}

class Surya : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dir_ = new TempDir(); }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string write(const ModelSpec& spec, const std::string& name) {
    const std::string path = (dir_->path() / name).string();
    surya_test::write_model(spec, path);
    return path;
  }
  static ModelPtr load(const ModelSpec& spec, const std::string& name, int threads = 2) {
    return ModelPtr(surya_init(write(spec, name).c_str(), threads, 0));
  }
  static std::string tmp(const std::string& name) { return (dir_->path() / name).string(); }
  static TempDir* dir_;
};
TempDir* Surya::dir_ = nullptr;

TEST_F(Surya, LoadsKeysTablesAndThreadCounts) {
  const int hw = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const std::string path = write(ModelSpec{}, "tiny.gguf");
  struct Case {
    int asked, gpu, expected;
  };
  for (const Case c : {Case{0, 0, std::min(hw, 8)}, Case{-3, 0, std::min(hw, 8)}, Case{1000, 0, hw},
                       Case{1, 1, 1}}) {
    SCOPED_TRACE(c.asked);
    Logs logs;
    ModelPtr m(surya_init(path.c_str(), c.asked, c.gpu));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->n_threads, c.expected);
    EXPECT_EQ(logs.count("using CPU backend (" + std::to_string(c.expected) + " threads)"), 1u);
    EXPECT_EQ(logs.count("using Metal backend"), 0u);  // no GPU here: the CPU serves
    EXPECT_EQ(logs.count("enc=2 layers, dec=2 layers, vocab=128"), 1u);
    EXPECT_EQ(logs.count("static decode graph built (2 layers)"), 1u);
  }
  ModelPtr m(surya_init(path.c_str(), 1, 0));
  const auto& hp = m->hparams;
  EXPECT_EQ(hp.vocab_size, 128);
  EXPECT_EQ(hp.token_eos, 122);
  EXPECT_EQ(hp.token_reg[3], 126);
  EXPECT_FLOAT_EQ(hp.dec_rms_norm_eps, 1e-5f);
  EXPECT_EQ(hp.bbox_size, 1024);  // absent: the default stays
  EXPECT_EQ(m->max_ctx, 2048);
  EXPECT_EQ(m->n_past, 0);
  EXPECT_EQ(m->tok_embed_f32.size(), 128u * 32u);
  EXPECT_EQ(m->img_h_embed_f32.size(), 8u * 32u);

  // The host token table from F16 (converted on the host) and Q8_0
  // (converted on the back end) matches the F32 one within the type's step.
  for (ggml_type t : {GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
    ModelSpec s;
    s.tok_embed_type = t;
    ModelPtr q = load(s, std::string("tok-") + ggml_type_name(t) + ".gguf");
    ASSERT_TRUE(q);
    EXPECT_LT(vx_test::max_abs_diff(q->tok_embed_f32, m->tok_embed_f32), t == GGML_TYPE_F16 ? 1e-3 : 1e-2);
    EXPECT_GT(vx_test::max_abs_diff(q->tok_embed_f32, std::vector<float>(q->tok_embed_f32.size(), 0.0f)), 0.5);
  }
}

TEST_F(Surya, RefusesFilesOutsideTheModel) {
  struct Case {
    std::string name;
    ModelSpec spec;
    std::string error;
  };
  std::vector<Case> cases;
  {
    ModelSpec s;
    s.dec_layers = 25;
    cases.push_back({"dec25", s, "too many layers (enc=2 max=24, dec=25 max=24)"});
  }
  {
    ModelSpec s;
    s.enc_depth = 25;
    cases.push_back({"enc25", s, "too many layers (enc=25 max=24, dec=2 max=24)"});
  }
  {
    ModelSpec s;
    s.skip = {"dec.blk.1.mlp_up.w"};
    cases.push_back({"missing", s, "tensor 'dec.blk.1.mlp_up.w' not found"});
  }
  {
    // The key says 1 key/value head, the stored projections hold 2.
    ModelSpec s;
    s.u32["surya.dec.num_kv_heads"] = 1;
    cases.push_back({"kv-heads", s, "tensor dec.blk.0.attn_k.w has shape 32x16, expected 32x8"});
  }
  {
    ModelSpec s;
    s.u32["surya.token.eos"] = 128;
    cases.push_back({"eos", s, "unsupported hyperparameters: a special token lies outside the vocabulary"});
  }
  {
    ModelSpec s;
    s.u32["surya.num_register_tokens"] = 5;
    cases.push_back({"regs", s, "unsupported hyperparameters: more than 4 register tokens"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Logs logs;
    EXPECT_FALSE(load(c.spec, c.name + ".gguf"));
    EXPECT_EQ(logs.count(c.error), 1u) << ::testing::PrintToString(logs.lines());
  }
  {
    Logs logs;
    std::FILE* f = std::fopen(tmp("garbage.gguf").c_str(), "wb");
    std::fputs("GGUF but not really", f);
    std::fclose(f);
    EXPECT_FALSE(surya_init(tmp("garbage.gguf").c_str(), 1, 0));
    EXPECT_FALSE(surya_init(tmp("absent.gguf").c_str(), 1, 0));
    EXPECT_EQ(logs.count("failed to load model"), 2u);
    EXPECT_FALSE(surya_init(nullptr, 1, 0));
  }
  // 24 layers are allowed; a file without the box head loads, with one
  // warning per missing name.
  ModelSpec s;
  s.enc_depth = 24;
  s.dec_layers = 24;
  for (int i = 0; i < 6; ++i)
    for (const char* f : {"bbox_embed.%d.w", "bbox_head.%d.w", "bbox_head.%d.b"}) {
      char name[32];
      std::snprintf(name, sizeof name, f, i);
      s.skip.insert(name);
    }
  s.skip.insert("bbox_head.out.w");
  s.skip.insert("bbox_head.out.b");
  Logs logs;
  ModelPtr m = load(s, "deep-no-box.gguf");
  ASSERT_TRUE(m);
  EXPECT_EQ(logs.starting_with("tensor 'bbox_"), 20u);
  EXPECT_EQ(logs.count("tensor 'bbox_head.out.b' not found"), 1u);
}

class Decoder : public Surya {
 protected:
  void SetUp() override {
    m_ = load(ModelSpec{}, "decoder.gguf");
    ASSERT_TRUE(m_);
  }
  std::vector<float> embeddings(int n, uint64_t seed = 3) const {
    return kavlo::testing::seeded_values(seed, static_cast<size_t>(n) * m_->hparams.hidden_size, 1.0f);
  }
  ModelPtr m_;
};

double max_abs(const std::vector<float>& v) {
  double m = 0;
  for (float x : v) m = std::max(m, static_cast<double>(std::fabs(x)));
  return m;
}

TEST_F(Decoder, PrefillThenStepsEqualsOnePrefill) {
  const int D = m_->hparams.hidden_size, n = 9;
  const auto x = embeddings(n);
  bool ok = false;
  const auto full = run_prefill(*m_, x.data(), n, 0, &ok);
  ASSERT_TRUE(ok);
  const double tol = 2e-3 * max_abs(full) + 1e-3;

  // 5 positions at once, then one at a time through the static graph.
  ggml_backend_buffer_clear(m_->kv_buf, 0);
  run_prefill(*m_, x.data(), 5, 0, &ok);
  ASSERT_TRUE(ok);
  m_->n_past = 5;
  std::vector<float> step;
  for (int i = 5; i < n; ++i) {
    step = run_decode_step(*m_, x.data() + static_cast<size_t>(i) * D, &ok);
    ASSERT_TRUE(ok);
    m_->n_past += 1;
  }
  EXPECT_LT(vx_test::max_abs_diff(step, full), tol);

  // A prefill that continues the cache at n_past gives the same.
  ggml_backend_buffer_clear(m_->kv_buf, 0);
  run_prefill(*m_, x.data(), 4, 0, &ok);
  const auto cont = run_prefill(*m_, x.data() + 4 * D, n - 4, 4, &ok);
  ASSERT_TRUE(ok);
  EXPECT_LT(vx_test::max_abs_diff(cont, full), tol);

  // Stale cache contents past n_past are masked: a garbage-filled cache
  // does not change a step.
  ggml_backend_buffer_clear(m_->kv_buf, 0x3c);  // every cached value 1.06
  run_prefill(*m_, x.data(), n - 1, 0, &ok);
  m_->n_past = n - 1;
  EXPECT_LT(vx_test::max_abs_diff(run_decode_step(*m_, x.data() + (n - 1) * D, &ok), full), tol);
}

TEST_F(Decoder, BoundsOfTheCache) {
  const size_t V = static_cast<size_t>(m_->hparams.vocab_size);
  const std::vector<float> zeros(V, 0.0f);
  const auto x = embeddings(2049);
  Logs logs;
  bool ok = true;
  EXPECT_EQ(run_prefill(*m_, x.data(), 0, 0, &ok), zeros);
  EXPECT_FALSE(ok);
  EXPECT_EQ(logs.count("prefill: n_tokens must be > 0"), 1u);
  EXPECT_EQ(run_prefill(*m_, x.data(), 2049, 0, &ok), zeros);
  EXPECT_FALSE(ok);
  EXPECT_EQ(logs.count("prefill: sequence too long (2049 > 2048 max_ctx)"), 1u);
  EXPECT_EQ(run_prefill(*m_, x.data(), 2, 2047, &ok), zeros);
  EXPECT_EQ(logs.count("prefill: sequence too long (2049 > 2048 max_ctx)"), 2u);

  EXPECT_NE(run_prefill(*m_, x.data(), 2047, 0, &ok), zeros);
  EXPECT_TRUE(ok);
  m_->n_past = 2047;
  EXPECT_NE(run_decode_step(*m_, x.data() + 2047 * 32, &ok), zeros);  // the last row of the cache
  EXPECT_TRUE(ok);
  m_->n_past = 2048;
  EXPECT_EQ(run_decode_step(*m_, x.data(), &ok), zeros);
  EXPECT_FALSE(ok);
  EXPECT_EQ(logs.count("decode_step: n_past=2048 out of range [0,2048)"), 1u);
  m_->n_past = -1;
  run_decode_step(*m_, x.data(), &ok);
  EXPECT_EQ(logs.count("decode_step: n_past=-1 out of range [0,2048)"), 1u);

  EXPECT_NE(run_prefill(*m_, x.data(), 2048, 0, &ok), zeros);
  EXPECT_TRUE(ok);
}

// The run at small width against the NumPy reference: image features,
// the prompt's logits and the greedy tokens.
TEST_F(Surya, GreedyRunMatchesNumpy) {
  const int H = 8, W = 12, max_tokens = 10;
  ModelSpec spec;
  spec.eos_bias = 0.6f;
  const std::string path = write(spec, "reference.gguf");
  ModelPtr m(surya_init(path.c_str(), 2, 0));
  ASSERT_TRUE(m);
  const auto img = image(H, W);
  vx_test::write_f32(tmp("image.bin"), img);
  const std::string out = tmp("reference.txt");
  const std::string cmd = std::string("PYTHONPATH=") + SURYA_TEST_BUILD_DIR + "/_deps/llama.cpp/gguf-py /usr/bin/python3 " +
                          vx_test::source_path("apps/vantro-models/cpp/surya/test/surya_reference.py") + " " + path +
                          " " + tmp("image.bin") + " " + std::to_string(H) + " " + std::to_string(W) + " " +
                          std::to_string(max_tokens) + " " + out;
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  const vx_test::ReferenceFile ref(out);

  std::vector<float> features;
  ASSERT_TRUE(encode_image(*m, img.data(), 3, H, W, &features));
  EXPECT_LT(vx_test::max_abs_diff(features, ref.get("features")), 5e-3 * max_abs(ref.get("features")));
  // The decoder alone on the prompt: image rows, registers, start, end of image.
  std::vector<float> prompt = features;
  const auto& hp = m->hparams;
  for (int32_t id : {hp.token_reg[0], hp.token_reg[1], hp.token_bos_ocr_wb, hp.token_eoi})
    prompt.insert(prompt.end(), m->tok_embed_f32.begin() + id * 32, m->tok_embed_f32.begin() + (id + 1) * 32);
  bool ok = false;
  const auto logits = run_prefill(*m, prompt.data(), 10, 0, &ok);
  ASSERT_TRUE(ok);
  EXPECT_LT(vx_test::max_abs_diff(logits, ref.get("logits0")), 5e-3 * max_abs(ref.get("logits0")));

  Logs logs;
  const std::string text = surya_ocr(*m, img.data(), 3, H, W, max_tokens);
  std::string expected;
  int32_t pending = 0;
  for (float t : ref.get("tokens")) expected += surya::token_to_utf8(static_cast<int32_t>(t), &pending);
  ASSERT_GT(ref.get("margin")[0], 1e-2) << "reference logits too close to compare the greedy choice";
  EXPECT_EQ(text, expected);
  const int T = static_cast<int>(ref.get("tokens").size());
  EXPECT_GE(T, 2);  // the fixture decodes beyond the prefill
  // 6 image rows + 2 registers + start + end of image, then one position
  // per step: the step that found the end token counts, a budget stop has
  // one step fewer than tokens.
  EXPECT_EQ(m->n_past, 10 + (T < max_tokens ? T : T - 1));
}

TEST_F(Surya, RunLimitsAndFailures) {
  ModelSpec no_eos;
  no_eos.eos_bias = -100.0f;
  ModelPtr m = load(no_eos, "no-eos.gguf");
  ASSERT_TRUE(m);
  const auto img = image(8, 12);
  {
    // Sides that are not positive multiples of patch_size * merge_size (4).
    struct Case {
      int H, W;
    };
    for (const Case c : {Case{7, 8}, Case{8, 6}, Case{0, 8}, Case{8, 14}}) {
      Logs logs;
      EXPECT_EQ(surya_ocr(*m, img.data(), 3, c.H, c.W, 5), "");
      EXPECT_EQ(logs.count("image " + std::to_string(c.W) + "x" + std::to_string(c.H) +
                           " not aligned to 4 (patch_size*merge_size)"),
                1u);
      EXPECT_EQ(logs.starting_with("total: "), 0u);
    }
  }
  EXPECT_LE(surya_ocr(*m, img.data(), 3, 8, 12, 1).size(), 1u);
  const std::string six = surya_ocr(*m, img.data(), 3, 8, 12, 6);
  EXPECT_EQ(six.size(), 6u);  // ASCII tokens, one byte each, no end token
  EXPECT_EQ(surya_ocr(*m, img.data(), 3, 8, 12, 3), six.substr(0, 3));
  EXPECT_EQ(m->n_past, 10 + 2);

  if (vx_common::test_hooks_available()) {
    // A failed decode step ends the run with the text so far: the prefill's
    // token and the two steps before the failing one.
    Logs logs;
    surya::fail_decode_step_for_testing(3);
    EXPECT_EQ(surya_ocr(*m, img.data(), 3, 8, 12, 6), six.substr(0, 3));
    surya::fail_decode_step_for_testing(0);
    EXPECT_EQ(logs.count("decode_step: graph computation failed"), 1u);
    // A failed encoder gives nothing.
    vx_common::fail_next_computes_for_testing(1);
    EXPECT_EQ(surya_ocr(*m, img.data(), 3, 8, 12, 6), "");
    EXPECT_EQ(logs.count("encoder: graph computation failed"), 1u);
    EXPECT_EQ(surya_ocr(*m, img.data(), 3, 8, 12, 6), six);  // the model stays usable
  }
  {
    // 2044 image rows + 2 registers + 2: no room left in the cache.
    Logs logs;
    const auto strip = image(4, 4 * 2044);
    EXPECT_EQ(surya_ocr(*m, strip.data(), 3, 4, 4 * 2044, 5), "");
    EXPECT_EQ(logs.count("prefix (2048) exceeds KV cache capacity (2048)"), 1u);
    EXPECT_EQ(logs.starting_with("total: "), 1u);
    EXPECT_EQ(logs.starting_with("encoder: "), 0u);
  }
  {
    // The end token first: nothing generated, no prefill/decode line.
    ModelSpec eos_first;
    eos_first.eos_bias = 100.0f;
    ModelPtr e = load(eos_first, "eos-first.gguf");
    Logs logs;
    EXPECT_EQ(surya_ocr(*e, img.data(), 3, 8, 12, 6), "");
    EXPECT_EQ(logs.starting_with("prefill: "), 0u);
    EXPECT_EQ(logs.starting_with("total: "), 1u);
  }
}

TEST(SuryaPieces, TokenTextBudgetPositionsAndPatches) {
  struct TokenCase {
    std::vector<int32_t> ids;
    std::string bytes;
  };
  for (const auto& c : std::vector<TokenCase>{
           {{0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
           {{0xDE00}, "\xED\xB8\x80"},
           {{0xD83D, 0x41}, "A"},
           {{0xD83D, 0xD83C, 0xDF89}, "\xF0\x9F\x8E\x89"},  // a second high surrogate replaces the first
           {{0x41, 66555, 0x7FF, 0x800, 0xFFFF}, "A\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"},
       }) {
    int32_t pending = 0;
    std::string out;
    for (int32_t id : c.ids) out += surya::token_to_utf8(id, &pending);
    EXPECT_EQ(out, c.bytes);
  }
  EXPECT_EQ(surya::token_budget(700, 2000, 2048), 1348);
  EXPECT_EQ(surya::token_budget(7, 256, 2048), 256);
  EXPECT_EQ(surya::token_budget(2048, 30, 2048), 0);

  for (int i = 0; i < 5; ++i) EXPECT_EQ(surya::position_index(i, 5, 256, 1024), 64 * i);
  EXPECT_EQ(surya::position_index(0, 1, 256, 1024), 0);
  EXPECT_EQ(surya::position_index(3, 4, 9, 8), 7);  // past the table: its last row
  EXPECT_EQ(surya::position_index(2, 4, 9, 8), 6);

  // A 28 x 56 image, p = 14, m = 2: two merge blocks of four patches; each
  // patch vector is 588 values, the red channel's 196 first.
  const int H = 28, W = 56;
  std::vector<float> img(3 * H * W);
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) img[(c * H + y) * W + x] = static_cast<float>(c * 10000 + y * 100 + x);
  const auto p = surya::patchify(img.data(), 3, H, W, 14, 2);
  ASSERT_EQ(p.size(), 8u * 588u);
  auto at = [&](int patch, int c, int y, int x) { return p[static_cast<size_t>(patch) * 588 + c * 196 + y * 14 + x]; };
  EXPECT_EQ(at(0, 0, 0, 0), 0.0f);
  EXPECT_EQ(at(0, 0, 13, 13), 1313.0f);
  EXPECT_EQ(at(0, 1, 0, 0), 10000.0f);
  EXPECT_EQ(at(1, 0, 0, 0), 14.0f);     // block 0, row 0, column 1
  EXPECT_EQ(at(2, 0, 0, 0), 1400.0f);   // block 0, row 1, column 0
  EXPECT_EQ(at(4, 2, 0, 0), 20028.0f);  // block 1 starts at column 28
}

TEST(SuryaPieces, TargetSizes) {
  struct Case {
    int w, h, W, H;
  };
  for (const Case c : {Case{100, 30, 308, 112}, Case{1, 1, 168, 168}, Case{300, 100, 308, 112},
                       Case{3000, 10, 3024, 28}, Case{1024, 512, 1036, 532}, Case{1920, 1080, 980, 560},
                       Case{168, 168, 168, 168}}) {
    int W = 0, H = 0;
    surya::target_size(c.w, c.h, 28, &W, &H);
    EXPECT_EQ(W, c.W) << c.w << "x" << c.h;
    EXPECT_EQ(H, c.H) << c.w << "x" << c.h;
  }
}

struct Counts {
  int calls = 0, durations = 0;
};
void count_call(uint64_t, const char* model, const char* op, void* user) {
  if (std::string(model) == "surya" && std::string(op) == "ocr_rgb") ++static_cast<Counts*>(user)->calls;
}
void count_duration(const char*, const char*, void* user, double) { ++static_cast<Counts*>(user)->durations; }

TEST_F(Surya, RgbEntryPoint) {
  ModelSpec spec;
  spec.eos_bias = -100.0f;
  ModelPtr m = load(spec, "rgb.gguf");
  ASSERT_TRUE(m);
  Counts counts;
  const vx_log::MetricsCallbacks cb{&count_duration, &count_call, &counts};
  vx_log::set_metrics_callbacks(&cb);
  const uint8_t px[3] = {200, 10, 90};
  EXPECT_EQ(surya_ocr_rgb(nullptr, px, 1, 1, 5), nullptr);
  EXPECT_EQ(surya_ocr_rgb(m.get(), nullptr, 1, 1, 5), nullptr);
  EXPECT_EQ(surya_ocr_rgb(m.get(), px, 0, 1, 5), nullptr);
  EXPECT_EQ(surya_ocr_rgb(m.get(), px, 1, -2, 5), nullptr);
  EXPECT_EQ(counts.calls, 0);  // bad arguments count no inference

  // A 1 x 1 image is enlarged to 168 x 168 (84 x 84 patches of 2).
  Logs logs;
  SuryaResult* r = surya_ocr_rgb(m.get(), px, 1, 1, 4);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(logs.starting_with("patchify: "), 1u);
  bool seen = false;
  for (const auto& l : logs.lines()) seen = seen || l.find("(84x84 = 7056 patches)") != std::string::npos;
  EXPECT_TRUE(seen);
  EXPECT_EQ(r->len, 4);
  EXPECT_EQ(std::strlen(r->text), 4u);
  surya_result_free(r);

  // max_tokens below 1 means 256 (no end token: the limit ends the run).
  // 168 x 168 is not rescaled: 1764 image rows leave room for 256 tokens.
  std::vector<uint8_t> rgb(168 * 168 * 3);
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>(i * 37);
  r = surya_ocr_rgb(m.get(), rgb.data(), 168, 168, 0);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->len, 256);
  surya_result_free(r);
  EXPECT_EQ(counts.calls, 2);
  EXPECT_EQ(counts.durations, 2);
  vx_log::set_metrics_callbacks(nullptr);

  // An end token at once gives an empty text, not NULL.
  ModelSpec eos_first;
  eos_first.eos_bias = 100.0f;
  ModelPtr e = load(eos_first, "rgb-eos.gguf");
  r = surya_ocr_rgb(e.get(), rgb.data(), 168, 168, 30);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->len, 0);
  EXPECT_STREQ(r->text, "");
  surya_result_free(r);
  surya_result_free(nullptr);
  surya_free(nullptr);
}

}  // namespace

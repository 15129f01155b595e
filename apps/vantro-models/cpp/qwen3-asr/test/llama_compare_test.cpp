// The text decoder against llama.cpp's own "qwen3" model on the same weights:
// one decoder-only file that both load (llama.cpp reads its "qwen3." keys,
// the decoder its "qwen3-asr." keys), the same tokens, the same logits.
#include <gtest/gtest.h>

#include <llama.h>

#include "test_model.hpp"
#include "text_decoder/text_decoder.hpp"

namespace {

using namespace qwen3_test;

// Writes a small seeded decoder file, loads it in both implementations and feeds them the same
// fixed token ids, first as one prompt and then one at a time. No token is sampled from the
// logits, so a small difference at one step cannot change the input of the next.
TEST(Qwen3VsLlama, DecoderLogitsMatchLlamaCpp) {
  TokensScope tokens{small_tokens()};
  kavlo::testing::TempDir dir;
  ModelSpec s;
  s.with_encoder = false;
  s.llama_keys = true;
  s.n_vocab = 96;
  s.n_layer = 3;
  s.matrix_type = GGML_TYPE_F16;
  s.rope_theta = 1000000.0f;
  const auto path = dir / "decoder.gguf";
  write_model(s, path);

  qwen3_asr::TextDecoder dec;
  ASSERT_TRUE(dec.load_model(path.string())) << dec.error();

  llama_backend_init();
  llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
  llama_model_params mp = llama_model_default_params();
  mp.n_gpu_layers = 0;
  llama_model* model = llama_model_load_from_file(path.c_str(), mp);
  ASSERT_NE(model, nullptr);
  llama_context_params cp = llama_context_default_params();
  // The run needs 23 + 6 = 29 positions, well inside these 256, and the prompt fits in one batch
  // of 64.
  cp.n_ctx = 256;
  cp.n_batch = 64;
  cp.n_ubatch = 64;
  cp.n_threads = 2;
  cp.n_threads_batch = 2;
  cp.flash_attn_type = LLAMA_FLASH_ATTN_TYPE_ENABLED;
  llama_context* ctx = llama_init_from_model(model, cp);
  ASSERT_NE(ctx, nullptr);

  std::vector<int32_t> prompt;
  // Gives 11, 48, 85, then 122 % 96 = 26 and so on, so each id stays inside the vocabulary of 96.
  for (int i = 0; i < 23; ++i) prompt.push_back((i * 37 + 11) % s.n_vocab);
  // This batch borrows the prompt's memory and carries no positions: llama.cpp continues from what
  // its context already holds and returns logits for the last token only.
  llama_batch batch = llama_batch_get_one(prompt.data(), static_cast<int32_t>(prompt.size()));
  ASSERT_EQ(llama_decode(ctx, batch), 0);
  const float* want = llama_get_logits_ith(ctx, -1);
  ASSERT_NE(want, nullptr);

  ASSERT_TRUE(dec.init_kv_cache(64));
  std::vector<float> got;
  ASSERT_TRUE(dec.forward_with_audio(prompt.data(), static_cast<int>(prompt.size()), nullptr, 0, -1, 0, got));
  // The logits belong to the context and the next llama_decode overwrites them, so they are
  // copied.
  std::vector<float> ref(want, want + s.n_vocab);
  // One percent of the largest reference logit, but at least 0.01. The steps below reuse this
  // bound.
  const double tol = 1e-2 * std::max(1.0, max_abs(ref));
  EXPECT_LT(max_abs_diff(got, ref), tol);

  // Steps: each next token through both caches.
  int n_past = static_cast<int>(prompt.size());
  for (int step = 0; step < 6; ++step) {
    int32_t t = (step * 13 + 5) % s.n_vocab;
    llama_batch one = llama_batch_get_one(&t, 1);
    ASSERT_EQ(llama_decode(ctx, one), 0);
    std::vector<float> r(llama_get_logits_ith(ctx, -1), llama_get_logits_ith(ctx, -1) + s.n_vocab);
    // The decoder is told its position explicitly: 23 on the first step, 28 on the last.
    ASSERT_TRUE(dec.forward_with_audio(&t, 1, nullptr, 0, -1, n_past++, got));
    EXPECT_LT(max_abs_diff(got, r), tol) << "step " << step;
  }
  // The context uses the model, so it is freed first.
  llama_free(ctx);
  llama_model_free(model);
}

}  // namespace

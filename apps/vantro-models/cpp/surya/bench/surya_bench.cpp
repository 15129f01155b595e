// Surya speed at the shipped size (encoder 1280 x 12, decoder 1280 x 12,
// vocabulary 67577, F16 matrices) with seeded weights written to a
// temporary directory and deleted afterwards.
//
// Prints, on 1 thread and on all threads, the time to read one 400 x 40
// text-line crop through surya_ocr_rgb with the analyzer's limit of 30
// tokens, the stages of that run, and the decoder's tokens per second with
// its GFLOP/s next to a plain ggml F16 matrix-vector product of the
// decoder's MLP shape measured in the same run.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "kavlo/testing/bench_report.hpp"
#include "kavlo/testing/gguf_writer.hpp"
#include "surya.h"
#include "surya_internal.h"
#include "test_model.h"
#include "vx_log.h"
#include "vx_test/matmul_baseline.hpp"

namespace {

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Multiply-adds x 2 of one decoder step (projections, MLP, logits head).
double step_flops(const surya::SuryaHParams& hp, int64_t mlp) {
  const double D = hp.hidden_size, kv = hp.kv_dim();
  const double layer = 2 * D * D + 2 * D * kv + 3 * D * static_cast<double>(mlp);
  return 2.0 * (hp.dec_num_layers * layer + D * hp.vocab_size);
}

std::vector<uint8_t> text_line(int w, int h) {
  std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3, 235);
  for (int y = h / 4; y < 3 * h / 4; ++y)
    for (int x = 8; x < w - 8; ++x)
      if ((x / 3 + y) % 7 < 3 && (x / 24) % 5 != 4)
        for (int c = 0; c < 3; ++c) rgb[(static_cast<size_t>(y) * w + x) * 3 + c] = 30;
  return rgb;
}

// The run's own timing line of its prefill and greedy decode.
std::string g_run_line;
void keep_run_line(int32_t, const char*, const char* message, int64_t, void*) {
  if (std::string(message).rfind("prefill: ", 0) == 0) g_run_line = message;
}

}  // namespace

int main() {
  vx_log::init();
  vx_log::set_stderr_enabled(0);
  vx_log::set_log_callback(&keep_run_line, nullptr);
  kavlo::testing::TempDir dir;
  const std::string path = (dir.path() / "surya-full.gguf").string();
  std::printf("writing full-size model (F16 matrices)...\n");
  surya_test::write_model(surya_test::full_size(), path);
  const int all = kavlo::testing::bench::usable_cpus();
  const int W = 400, H = 40;
  const auto rgb = text_line(W, H);
  for (int threads : {1, all}) {
    SuryaModel* m = surya_init(path.c_str(), threads, 0);
    if (!m) {
      std::printf("model failed to load\n");
      return 1;
    }
    std::printf("-- %d thread(s)\n", threads);
    // One warm-up run, then the timed one.
    surya_result_free(surya_ocr_rgb(m, rgb.data(), W, H, 30));
    auto t0 = Clock::now();
    SuryaResult* r = surya_ocr_rgb(m, rgb.data(), W, H, 30);
    const double ocr_ms = ms_since(t0);
    std::printf("ocr 400x40 crop (30 tokens max): %.1f ms, %d bytes of text\n  %s\n", ocr_ms, r ? r->len : -1,
                g_run_line.c_str());
    surya_result_free(r);

    // The stages on the aligned image the entry point makes of the crop.
    int aw = 0, ah = 0;
    surya::target_size(W, H, m->hparams.align(), &aw, &ah);
    std::vector<float> planar(static_cast<size_t>(3) * aw * ah, 0.1f);
    std::vector<float> features;
    t0 = Clock::now();
    surya::encode_image(*m, planar.data(), 3, ah, aw, &features);
    const double enc_ms = ms_since(t0);
    const int n_img = static_cast<int>(features.size() / m->hparams.hidden_size);
    const int prompt = n_img + m->hparams.num_register_tokens + 2;
    features.resize(static_cast<size_t>(prompt) * m->hparams.hidden_size, 0.01f);
    t0 = Clock::now();
    surya::run_prefill(*m, features.data(), prompt, 0);
    const double prefill_ms = ms_since(t0);
    m->n_past = prompt;
    const int steps = 30;
    t0 = Clock::now();
    for (int i = 0; i < steps; ++i) {
      surya::run_decode_step(*m, m->tok_embed_f32.data() + static_cast<size_t>(i) * m->hparams.hidden_size);
      m->n_past += 1;
    }
    const double step_ms = ms_since(t0) / steps;
    const int64_t mlp = m->dec[0].mlp_gate_w->ne[1];
    std::printf("encoder %dx%d (%d image rows): %.1f ms   prefill %d tokens: %.1f ms\n", aw, ah, n_img, enc_ms,
                prompt, prefill_ms);
    std::printf("decode: %.1f tokens/s (%.2f ms/token), %.1f GFLOP/s   (baseline ggml F16 mul_mat %dx%lldx1: %.1f "
                "GFLOP/s)\n",
                1000.0 / step_ms, step_ms, step_flops(m->hparams, mlp) / (step_ms * 1e6), m->hparams.hidden_size,
                static_cast<long long>(mlp),
                vx_test::plain_matmul_gflops({{GGML_TYPE_F16, m->hparams.hidden_size, mlp, 1}}, threads, 20));
    surya_free(m);
  }
  return 0;
}

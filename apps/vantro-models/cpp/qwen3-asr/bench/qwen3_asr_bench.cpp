// Qwen3-ASR speed at full size (18-layer encoder, 28-layer decoder, F16) with
// seeded weights.
//
// Writes the model into a temporary directory (deleted afterwards), then on
// 1 thread and on all threads (or on KAVLO_BENCH_THREADS) transcribes 10 s and 30 s of audio and prints
// the real-time factor; the encoder's achieved GFLOP/s next to plain ggml
// products of the same shapes; the decoder's tokens per second next to
// llama.cpp's decode speed on the same decoder weights (a decoder-only copy
// of the file that llama.cpp loads as "qwen3"), measured in the same run; and
// the peak memory of a process that loads the model and transcribes, next to
// the model file's size; and on 10 s, beside another process that keeps one
// of the CPUs busy, the decoder against llama.cpp under the same load and
// the transcription against itself on idle CPUs.
//
//   qwen3_asr_bench [--quick] [--busy] [--threads N] [--profile S]
//     --quick: all threads only, 10 s only
//     --busy: 10 s only, the decoder against llama.cpp idle and beside the
//             busy process, and the transcription beside it, only
//     --profile S: in place of the figures, the time of each operation of the
//                  encoder on S seconds of audio (each node computed on its own)
//     --threads N: what "all threads" means (default: the cores, at most 8;
//                  fewer gives steadier figures on a busy machine)
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>
#include <llama.h>

#include "kavlo/testing/bench_report.hpp"
#include "kavlo/testing/gguf_writer.hpp"
#include "qwen3_asr.h"
#include "qwen3_asr_model.hpp"
#include "test_model.hpp"
#include "vantro/models/llm/llm_engine.hpp"
#include "vx_common/compute_team.hpp"
#include "vx_common/thread_pool.hpp"
#include "vx_log.h"
#include "vx_test/graph_profile.hpp"
#include "vx_test/matmul_baseline.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kSteps = 16;
// The decoder's speed is timed over this many single-token steps after the
// prompt, in rounds of kDecodeRounds: on 8 threads of a shared machine one
// step's time varies by a fifth or more from token to token and from second
// to second, for llama.cpp as for ours, and 16 steps in 3 rounds gave ratios
// from 0.5 to 2.8 within minutes.
constexpr int kDecodeSteps = 64;
constexpr int kDecodeRounds = 9;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::vector<float> audio(size_t n) {
  const auto noise = kavlo::testing::seeded_values(99, n, 0.05f);
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i)
    x[i] = noise[i] + 0.1f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / 16000.0));
  return x;
}


int64_t stride2(int64_t n) { return (n - 1) / 2 + 1; }

// Multiply-adds of the encoder (times two: FLOPs) for one utterance.
double encoder_flops(const qwen3_asr::AudioEncoder& e, int n_frames) {
  const double C = e.conv_channels, d = e.d_model, f = e.n_ff, o = e.out_dim;
  double macs = 0;
  for (int start = 0; start < n_frames; start += 100) {
    const int64_t fr = std::min(100, n_frames - start);
    int64_t t = fr, m = e.n_mels;
    t = stride2(t), m = stride2(m);
    macs += static_cast<double>(t * m) * C * 9;
    t = stride2(t), m = stride2(m);
    macs += static_cast<double>(t * m) * C * 9 * C;
    t = stride2(t), m = stride2(m);
    macs += static_cast<double>(t * m) * C * 9 * C;
    macs += static_cast<double>(t) * (C * m) * d;
  }
  const double T = qwen3_asr::AudioEncoder::audio_token_count(n_frames);
  macs += e.n_layer * (T * (4 * d * d + 2 * d * f) + 2 * T * T * d);
  macs += T * (d * d + d * o);
  return 2.0 * macs;
}

// GFLOP/s of plain ggml products with the encoder's large shapes (F16
// weights) on a backend with the same thread count.
double plain_matmul_gflops(const qwen3_asr::AudioEncoder& e, int64_t t, int n_threads) {
  const int64_t d = e.d_model, f = e.n_ff;
  return vx_test::plain_matmul_gflops(
      {{GGML_TYPE_F16, d, 3 * d, t}, {GGML_TYPE_F16, d, d, t}, {GGML_TYPE_F16, d, f, t}, {GGML_TYPE_F16, f, d, t}},
      n_threads);
}

std::vector<int32_t> bench_prompt(int n) {
  std::vector<int32_t> t(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) t[i] = (i * 7919 + 13) % 150000;
  return t;
}

// Our decoder: a prompt of n_prompt tokens, then kDecodeSteps single-token steps.
double our_decode_tps(qwen3_asr::TextDecoder& d, int n_prompt) {
  const auto prompt = bench_prompt(n_prompt);
  std::vector<float> logits;
  double best = 0;
  for (int round = 0; round < 1; ++round) {
    d.init_kv_cache(n_prompt + kDecodeSteps + 1);
    d.forward_with_audio(prompt.data(), n_prompt, nullptr, 0, -1, 0, logits);
    d.reserve_single_token_graph(n_prompt + kDecodeSteps);
    const auto t0 = Clock::now();
    for (int i = 0; i < kDecodeSteps; ++i) {
      const int32_t tok = (i * 31 + 7) % 150000;
      if (!d.forward_with_audio(&tok, 1, nullptr, 0, -1, n_prompt + i, logits)) return 0;
    }
    best = std::max(best, kDecodeSteps / seconds_since(t0));
  }
  return best;
}

double llama_decode_tps(const std::string& path, int n_prompt, int n_threads) {
  llama_model_params mp = llama_model_default_params();
  mp.n_gpu_layers = 0;
  llama_model* model = llama_model_load_from_file(path.c_str(), mp);
  if (!model) return 0;
  llama_context_params cp = llama_context_default_params();
  cp.n_ctx = 1024;
  cp.n_batch = 512;
  cp.n_ubatch = 512;
  cp.n_threads = n_threads;
  cp.n_threads_batch = n_threads;
  cp.flash_attn_type = LLAMA_FLASH_ATTN_TYPE_ENABLED;
  llama_context* ctx = llama_init_from_model(model, cp);
  // A pool as the app's decoders have and as llama-bench attaches one.
  const auto pool = vx_common::new_pool(n_threads, vx_common::PoolWait::Poll);
  if (ctx) llama_attach_threadpool(ctx, pool.get(), nullptr);
  // As the app's LLM decodes: on the process's compute thread.
  const auto decode = [&](llama_batch batch) { return vantro::models::llm::llm_decode(ctx, batch); };
  double best = 0;
  for (int round = 0; ctx && round < 1; ++round) {
    llama_memory_clear(llama_get_memory(ctx), true);
    auto prompt = bench_prompt(n_prompt);
    if (decode(llama_batch_get_one(prompt.data(), n_prompt)) != 0) break;
    const auto t0 = Clock::now();
    for (int i = 0; i < kDecodeSteps; ++i) {
      int32_t tok = (i * 31 + 7) % 150000;
      if (decode(llama_batch_get_one(&tok, 1)) != 0) break;
      llama_get_logits_ith(ctx, -1);
    }
    best = std::max(best, kDecodeSteps / seconds_since(t0));
  }
  if (ctx) llama_free(ctx);
  llama_model_free(model);
  return best;
}

// Child mode: load, transcribe 10 s once, print the peak resident size.
int peak_child(const char* path, int n_threads) {
  qwen3_asr_handle* h = qwen3_asr_create();
  if (!qwen3_asr_load_model(h, path)) return 1;
  h->model.set_n_threads(n_threads);
  const auto pcm = audio(10 * 16000);
  Qwen3AsrParams p{kSteps, 4, false, false, nullptr, nullptr, 0};
  char* text = nullptr;
  if (qwen3_asr_transcribe_pcmf32(h, pcm.data(), static_cast<int32_t>(pcm.size()), &p, &text, nullptr))
    qwen3_asr_free_text(text);
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("%ld\n", ru.ru_maxrss);
  qwen3_asr_free(h);
  return 0;
}

// Time of each operation of the encoder (convolutions and transformer) on
// `secs` seconds of audio, next to the whole encode's time.
int profile_encoder(const std::string& path, int secs, int n_threads) {
  qwen3_asr_handle* h = qwen3_asr_create();
  if (!qwen3_asr_load_model(h, path.c_str())) return 1;
  qwen3_asr::Qwen3AsrModel& m = h->model;
  m.set_n_threads(n_threads);
  const auto pcm = audio(static_cast<size_t>(secs) * 16000);
  const auto mel = m.mel->compute(pcm.data(), pcm.size(), 0.0f);
  const int frames = static_cast<int>(m.mel->frame_count(pcm.size()));
  std::vector<float> out;
  double whole = 1e30;
  for (int i = 0; i < 3; ++i) {
    const auto t0 = Clock::now();
    if (!m.encoder.encode(mel.data(), 128, frames, out)) return 1;
    whole = std::min(whole, seconds_since(t0));
  }
  vx_test::NodeTimes best;
  for (int rep = 0; rep < 2; ++rep) {
    vx_test::NodeTimes times;
    {
      vx_test::SchedProfile p(m.encoder.scheduler(), times);
      if (!m.encoder.encode(mel.data(), 128, frames, out)) return 1;
    }
    if (rep == 0 || times.sum_ms() < best.sum_ms()) best = times;
  }
  best.print("encoder, " + std::to_string(secs) + " s, " + std::to_string(n_threads) + " threads", 1e3 * whole);
  qwen3_asr_free(h);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  vx_log::init();
  vx_log::set_stderr_enabled(0);
  kavlo::testing::bench::count_teams_with(vx_common::team_counts);
  if (argc == 4 && std::strcmp(argv[1], "--peak") == 0) return peak_child(argv[2], std::atoi(argv[3]));
  bool quick = false, busy_only = false;
  int profile_secs = 0;
  int all = std::min(8, kavlo::testing::bench::usable_cpus());
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) quick = true;
    if (std::strcmp(argv[i], "--busy") == 0) busy_only = true;
    if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) all = std::max(1, std::atoi(argv[++i]));
    if (std::strcmp(argv[i], "--profile") == 0 && i + 1 < argc) profile_secs = std::max(1, std::atoi(argv[++i]));
  }
  const std::vector<int> threads = quick ? std::vector<int>{all} : kavlo::testing::bench::thread_counts(kavlo::testing::bench::default_thread_counts());
  const std::vector<int> lengths = quick || busy_only ? std::vector<int>{10} : std::vector<int>{10, 30};
  llama_backend_init();
  llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);

  kavlo::testing::TempDir dir;
  const auto model_path = dir / "qwen3-asr-full.gguf";
  const auto decoder_path = dir / "qwen3-decoder-full.gguf";
  auto t0 = Clock::now();
  {
    qwen3_test::ModelSpec s = qwen3_test::full_size_spec();
    s.with_encoder = false;
    s.llama_keys = true;
    qwen3_test::write_model(s, decoder_path);
  }
  qwen3_test::write_model(qwen3_test::full_size_spec(), model_path);
  const double file_mib = static_cast<double>(std::filesystem::file_size(model_path)) / (1 << 20);
  std::printf("models written in %.1f s (full model %.0f MiB, F16)\n", seconds_since(t0), file_mib);

  if (profile_secs > 0) return profile_encoder(model_path.string(), profile_secs, all);

  // Peak memory of a fresh process that loads the model and transcribes 10 s.
  if (!busy_only) {
    namespace kb = kavlo::testing::bench;
    const std::string cmd = "'" + std::string(argv[0]) + "' --peak '" + model_path.string() + "' " + std::to_string(all);
    std::vector<double> mib;
    for (int r = 0; r < kb::kMinRounds; ++r) {
      FILE* pipe = popen(cmd.c_str(), "r");
      long kib = 0;
      mib.push_back(pipe && std::fscanf(pipe, "%ld", &kib) == 1 ? kib / 1024.0 : 0.0);
      if (pipe) pclose(pipe);
    }
    kb::report({"Qwen3-ASR peak memory loading and transcribing 10 s", all, "MiB", "the model file",
                kb::ratio_at_most(1.30)},
               kb::against_fixed(mib, file_mib));
  }

  qwen3_asr_handle* h = qwen3_asr_create();
  t0 = Clock::now();
  if (!qwen3_asr_load_model(h, model_path.c_str())) {
    std::printf("load failed: %s\n", qwen3_asr_last_error(h));
    return 1;
  }
  std::printf("model loaded in %.1f s\n", seconds_since(t0));
  qwen3_asr::Qwen3AsrModel& m = h->model;
  for (int n_threads : threads) {
    m.set_n_threads(n_threads);
    std::printf("-- %d thread(s), CPUs %s\n", n_threads, kavlo::testing::bench::cpu_list().c_str());
    for (int secs : lengths) {
      const auto pcm = audio(static_cast<size_t>(secs) * 16000);
      Qwen3AsrParams p{kSteps, 4, false, false, nullptr, nullptr, 0};
      char* text = nullptr;
      Qwen3AsrStats st{};
      const auto t = Clock::now();
      if (!qwen3_asr_transcribe_pcmf32(h, pcm.data(), static_cast<int32_t>(pcm.size()), &p, &text, &st)) {
        std::printf("transcription failed: %s\n", qwen3_asr_last_error(h));
        continue;
      }
      qwen3_asr_free_text(text);
      const double total = seconds_since(t);
      std::printf("%2d s audio: %.2f s, RTF %.3f (mel %lld ms, encoder %lld ms, decoder %lld ms for %lld tokens)\n",
                  secs, total, total / secs, static_cast<long long>(st.mel_ms), static_cast<long long>(st.encode_ms),
                  static_cast<long long>(st.decode_ms), static_cast<long long>(st.n_tokens));

      // Encoder alone against plain products of its shapes.
      const auto mel = m.mel->compute(pcm.data(), pcm.size(), 0.0f);
      const int frames = static_cast<int>(m.mel->frame_count(pcm.size()));
      std::vector<float> out;
      const double flops = encoder_flops(m.encoder, frames);
      const int tokens = qwen3_asr::AudioEncoder::audio_token_count(frames);
      namespace kb = kavlo::testing::bench;
      if (!busy_only) {
      const kb::Figures f = kb::alternate(
          n_threads == 1 ? 3 : 4,
          [&] {
            const auto te = Clock::now();
            return m.encoder.encode(mel.data(), 128, frames, out) ? flops / seconds_since(te) / 1e9 : 0.0;
          },
          [&] { return plain_matmul_gflops(m.encoder, tokens, n_threads); });
      kb::report({"Qwen3-ASR encoder, " + std::to_string(secs) + " s audio", n_threads, "GFLOP/s",
                  "plain ggml F16 products of its shapes", kb::ratio_at_least(0.75)},
                 f);
      }
      // Decoder steps after a prompt of this utterance's length, against llama.cpp.
      const int n_prompt = 15 + qwen3_asr::AudioEncoder::audio_token_count(frames);
      kb::report({"Qwen3-ASR decoder tokens/s after a " + std::to_string(n_prompt) + "-token prompt", n_threads,
                  "t/s", "llama.cpp on the same weights", kb::ratio_at_least(0.95)},
                 kb::alternate(
                     kDecodeRounds, [&] { return our_decode_tps(m.decoder, n_prompt); },
                     [&] { return llama_decode_tps(decoder_path.string(), n_prompt, n_threads); }));
      if (secs != lengths.front()) continue;
      // Beside a steady load on one of the CPUs (a busy child process):
      // the same decoding against llama.cpp's, and the whole transcription
      // against itself on idle CPUs.
      kb::report({"Qwen3-ASR decoder tokens/s after a " + std::to_string(n_prompt) +
                      "-token prompt, one CPU kept busy by another process",
                  n_threads, "t/s", "llama.cpp on the same weights, the same load", kb::ratio_at_least(0.95)},
                 kb::alternate_beside_busy(
                     n_threads, 3, [&] { return our_decode_tps(m.decoder, n_prompt); },
                     [&] { return llama_decode_tps(decoder_path.string(), n_prompt, n_threads); }));
      kb::report({"Qwen3-ASR " + std::to_string(secs) + " s transcription, one CPU kept busy by another process",
                  n_threads, "s", "the same on idle CPUs", kb::busy_core_goal(n_threads)},
                 kb::idle_and_busy(n_threads, 3, [&] {
                   char* out_text = nullptr;
                   const auto tt = Clock::now();
                   if (!qwen3_asr_transcribe_pcmf32(h, pcm.data(), static_cast<int32_t>(pcm.size()), &p, &out_text,
                                                    nullptr))
                     return 0.0;
                   qwen3_asr_free_text(out_text);
                   return seconds_since(tt);
                 }));
    }
  }
  qwen3_asr_free(h);
  return 0;
}

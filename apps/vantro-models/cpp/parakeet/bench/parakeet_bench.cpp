// Parakeet-TDT speed at full size (d 1024, 24 layers) with seeded weights.
//
// For F16 and Q8_0 model files (written to a temporary directory and deleted
// afterwards), on 1 thread and on all threads (or on KAVLO_BENCH_THREADS),
// transcribes 10 s and 30 s of audio and prints the real-time factor, the
// encoder's achieved GFLOP/s next to a plain ggml matrix multiplication of the same shapes and weight types
// measured in the same run, the time of all decoding (the greedy TDT decoder
// over the encoder's output) next to the encoder's, on the decoder's own
// threads and on the encoder's thread count, and whether a second
// transcription of the same padded length rebuilt a graph; and 1 s and 2 s
// right after 10 s, building their graph (the first call of a padded length:
// cold) next to finding it (warm), in alternation.
//
//   parakeet_bench [--quick] [--busy] [--threads N] [--profile S]
//     --quick: F16 only, all threads, 10 s only; --threads N: N threads in place of all;
//     --busy: 10 s only, the transcription idle and beside the busy process only;
//     --profile S: in place of the figures, the time of each operation of an S-second
//     encode (each graph node computed on its own), then the encoder's 1 s call right
//     after a 10 s one next to one right after a 1 s one
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>

#include "kavlo/testing/bench_report.hpp"
#include "kavlo/testing/gguf_writer.hpp"
#include "parakeet.h"
#include "parakeet_internal.h"
#include "test_model.h"
#include "vx_common/compute_team.hpp"
#include "vx_log.h"
#include "vx_test/graph_profile.hpp"
#include "vx_test/matmul_baseline.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::vector<float> audio(size_t n) {
  const auto noise = kavlo::testing::seeded_values(99, n, 0.05f);
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i)
    x[i] = noise[i] + 0.1f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / 16000.0));
  return x;
}

// Multiply-adds of the encoder (times two: FLOPs) for T' frames.
double encoder_flops(const parakeet::EncoderModel& m, int64_t t_mel) {
  const double d = m.hp.d_model, f = m.hp.ff_dim, k = m.hp.conv_kernel, c = m.hp.sub_channels;
  const double t1 = parakeet::stride2(t_mel), t2 = parakeet::stride2(t1), t = parakeet::stride2(t2);
  double sub = 9 * c * 64 * t1 + 9 * c * 32 * t2 + c * c * 32 * t2 + 9 * c * 16 * t + c * c * 16 * t +
               16 * c * d * t;
  double layer = 4 * d * f * t          // both feed-forward halves, two products each
                 + 3 * d * d * t        // fused q, k, v
                 + d * d * t            // output projection
                 + d * d * (2 * t - 1)  // positional projection
                 + d * t * t + d * t * (2 * t - 1) + d * t * t  // scores and context
                 + 2 * d * d * t + k * d * t + d * d * t;       // convolution module
  return 2.0 * (sub + m.hp.n_layers * layer);
}

// GFLOP/s of plain ggml products with the encoder's large shapes and weight
// types (the linear layers, the fused q-k-v, the pointwise convolutions), on
// a backend with the same thread count.
double plain_matmul_gflops(const parakeet::EncoderModel& m, int64_t t, int n_threads) {
  const int64_t d = m.hp.d_model, f = m.hp.ff_dim;
  const auto& L = m.layers[0];
  return vx_test::plain_matmul_gflops(
      {{L.ff1_linear1->type, d, f, t}, {L.ff1_linear2->type, f, d, t}, {L.ff2_linear1->type, d, f, t},
       {L.ff2_linear2->type, f, d, t}, {GGML_TYPE_F32, d, 3 * d, t}, {L.linear_out->type, d, d, t},
       {L.linear_pos->type, d, d, 2 * t - 1}, {L.pointwise_conv1->type, d, 2 * d, t},
       {L.pointwise_conv2->type, d, d, t}},
      n_threads);
}

double transcribe_ms(pkt_context* ctx, const std::vector<float>& pcm) {
  pkt_result r{nullptr, 0};
  const auto t0 = Clock::now();
  pkt_transcribe_pcm_f32_with_hotwords(ctx, pcm.data(), static_cast<int32_t>(pcm.size()), 16000, nullptr, &r);
  const double ms = 1e3 * seconds_since(t0);
  pkt_free_result(&r);
  return ms;
}

// Transcription through the batched path (one utterance): the same work,
// leaving the single-utterance graph in place.
void transcribe_batched(pkt_context* ctx, const std::vector<float>& pcm) {
  pkt_result r{nullptr, 0};
  const float* list[1] = {pcm.data()};
  const int32_t len[1] = {static_cast<int32_t>(pcm.size())};
  pkt_transcribe_pcm_f32_batch_with_hotwords(ctx, list, len, 1, 16000, nullptr, &r);
  pkt_free_result(&r);
}

// Short utterances after a long one. Both calls follow the same 10 s
// transcription (batched, so that it leaves the short graph cached); before
// the cold call the short length's graph is dropped, as a first call of its
// length finds none, and the warm call finds it.
void cold_short(const char* label, pkt_context* ctx, int n_threads) {
  namespace kb = kavlo::testing::bench;
  const auto long_pcm = audio(10 * 16000);
  transcribe_batched(ctx, long_pcm);
  for (int secs : {1, 2}) {
    const auto pcm = audio(static_cast<size_t>(secs) * 16000);
    transcribe_ms(ctx, pcm);
    const kb::Figures f = kb::alternate(
        5,
        [&] {
          transcribe_batched(ctx, long_pcm);
          ctx->single_cache.drop_graph();
          return transcribe_ms(ctx, pcm);
        },
        [&] {
          transcribe_batched(ctx, long_pcm);
          return transcribe_ms(ctx, pcm);
        });
    kb::report({std::string("Parakeet ") + label + " " + std::to_string(secs) + " s cold (first call of its length)",
                n_threads, "ms", "warm call of the same length", kb::ratio_at_most(1.0)},
               f);
  }
  // What every graph build computed before it took only its window's rows.
  std::vector<float> table;
  const auto t0 = Clock::now();
  parakeet::compute_pos_table(table, ctx->encoder.hp.d_model);
  std::printf("  %-5s the whole positional table (what each build used to compute): %.1f ms\n", label,
              1e3 * seconds_since(t0));
}

// --busy: only the figure beside the busy process.
bool g_busy_only = false;

// The transcription of `pcm` idle and beside a busy process on n_threads.
void beside_busy(const char* label, pkt_context* ctx, const std::vector<float>& pcm, int secs, int n_threads) {
  namespace kb = kavlo::testing::bench;
  pkt_result r{nullptr, 0};
  kb::report({std::string("Parakeet ") + label + " " + std::to_string(secs) +
                  " s transcription, one CPU kept busy by another process",
              n_threads, "s", "the same on idle CPUs", kb::busy_core_goal(n_threads)},
             kb::idle_and_busy(n_threads, 3, [&] {
               const auto t0 = Clock::now();
               if (pkt_transcribe_pcm_f32_with_hotwords(ctx, pcm.data(), static_cast<int32_t>(pcm.size()), 16000,
                                                        nullptr, &r) != 0)
                 return 0.0;
               pkt_free_result(&r);
               return seconds_since(t0);
             }));
}

void run_model(const char* label, const std::string& path, const std::vector<int>& threads,
               const std::vector<int>& lengths_s) {
  pkt_config cfg{path.c_str(), 0, 0, 0, 0};
  const auto t_load = Clock::now();
  pkt_context* ctx = pkt_init(&cfg);
  if (!ctx) {
    std::printf("%s: pkt_init failed: %s\n", label, pkt_last_error() ? pkt_last_error() : "?");
    return;
  }
  std::printf("%s: model loaded in %.1f s\n", label, seconds_since(t_load));
  for (int n_threads : threads) {
    parakeet::set_n_threads(ctx, n_threads);
    if (!g_busy_only) cold_short(label, ctx, n_threads);
    for (int secs : lengths_s) {
      const auto pcm = audio(static_cast<size_t>(secs) * 16000);
      pkt_result r{nullptr, 0};
      // First call builds the graph for this padded length.
      if (pkt_transcribe_pcm_f32_with_hotwords(ctx, pcm.data(), static_cast<int32_t>(pcm.size()), 16000, nullptr,
                                               &r) != 0) {
        std::printf("  transcription failed: %s\n", pkt_last_error() ? pkt_last_error() : "?");
        continue;
      }
      pkt_free_result(&r);
      if (g_busy_only) {
        beside_busy(label, ctx, pcm, secs, n_threads);
        continue;
      }
      const uint64_t builds = ctx->single_cache.stats.builds;
      const int64_t padded = (static_cast<int64_t>(pcm.size()) + 8191) / 8192 * 8192;
      std::vector<float> buf(static_cast<size_t>(padded), 0.0f);
      std::copy(pcm.begin(), pcm.end(), buf.begin());
      const auto feats = parakeet::parakeet_features(buf.data(), padded, 16000);
      // The machine may be shared: each round measures the transcription,
      // the encoder alone and the plain products back to back, and the best
      // round of each counts.
      const int rounds = kavlo::testing::bench::rounds(n_threads == 1 ? 3 : 4);
      double best = 1e30, enc_best = 1e30, plain = 0.0, dec_best = 1e30, dec_n_best = 1e30;
      std::vector<double> step_ms;  // decoding time per step, one value per round
      std::vector<double> rtf_rounds, enc_rounds, plain_rounds;  // the same, per round
      kavlo::testing::bench::TeamMeter transcribe_teams, enc_teams, dec_teams;  // of the figures' computations
      ggml_backend_t dec_backend = ctx->decoder.decoder->backend();
      const int dec_threads = ctx->decoder.decoder->n_threads();
      auto decode = [&] {
        const auto t0 = Clock::now();
        parakeet::tdt_decode_tokens(ctx->decoder, ctx->encoder_out.data(), ctx->encoder_frames, ctx->encoder_dim,
                                    nullptr);
        return seconds_since(t0);
      };
      for (int i = 0; i < rounds; ++i) {
        transcribe_teams.start();
        auto t0 = Clock::now();
        pkt_transcribe_pcm_f32_with_hotwords(ctx, pcm.data(), static_cast<int32_t>(pcm.size()), 16000, nullptr, &r);
        const double transcribe_s = seconds_since(t0);
        transcribe_teams.stop();
        best = std::min(best, transcribe_s);
        rtf_rounds.push_back(transcribe_s / secs);
        pkt_free_result(&r);
        enc_teams.start();
        t0 = Clock::now();
        parakeet::run_encoder(ctx, feats.mel.data(), feats.n_frames);
        const double enc_s = seconds_since(t0);
        enc_teams.stop();
        enc_best = std::min(enc_best, enc_s);
        enc_rounds.push_back(encoder_flops(ctx->encoder, feats.n_frames) / enc_s / 1e9);
        const double dec = dec_teams(decode);
        dec_best = std::min(dec_best, dec);
        if (ctx->decoder.decoder->counts().steps > 0)
          step_ms.push_back(1e3 * dec / static_cast<double>(ctx->decoder.decoder->counts().steps));
        if (i == 0 && ggml_backend_is_cpu(dec_backend)) {
          ctx->decoder.decoder->set_n_threads(n_threads);
          dec_n_best = std::min(dec_n_best, decode());
          ctx->decoder.decoder->set_n_threads(dec_threads);
        }
        plain_rounds.push_back(plain_matmul_gflops(ctx->encoder, parakeet::encoder_frames(feats.n_frames), n_threads));
        plain = std::max(plain, plain_rounds.back());
      }
      const bool rebuilt = ctx->single_cache.stats.builds != builds;

      const double enc_gflops = encoder_flops(ctx->encoder, feats.n_frames) / enc_best / 1e9;
      std::printf(
          "  %-5s threads=%-2d audio=%2d s  transcribe=%7.3f s  RTF=%.4f  encoder=%7.3f s  %7.1f GFLOP/s  "
          "plain mat-mul %7.1f GFLOP/s (%.0f%%)  second run rebuilt a graph: %s\n",
          label, n_threads, secs, best, best / secs, enc_best, enc_gflops, plain, 100.0 * enc_gflops / plain,
          rebuilt ? "yes" : "no");
      const auto& n = ctx->decoder.decoder->counts();
      std::printf(
          "  %-5s threads=%-2d audio=%2d s  decoding=%7.2f ms (%.1f%% of the encoder) on the decoder's %d threads, "
          "on %d threads %7.2f ms (%.1f%%)  steps=%lld predictions=%lld graph computations=%lld\n",
          label, n_threads, secs, 1e3 * dec_best, 100.0 * dec_best / enc_best, dec_threads, n_threads,
          1e3 * dec_n_best, 100.0 * dec_n_best / enc_best, static_cast<long long>(n.steps), static_cast<long long>(n.predictions),
          static_cast<long long>(n.computes));
      namespace kb = kavlo::testing::bench;
      kb::Figures rtf_f = kb::against_fixed(rtf_rounds, 1.0), enc_f = kb::figures_of(enc_rounds, plain_rounds),
                  step_f = kb::against_fixed(step_ms, 1.25);
      rtf_f.ours_teams = transcribe_teams.teams();
      enc_f.ours_teams = enc_teams.teams();
      step_f.ours_teams = dec_teams.teams();
      kb::report({std::string("Parakeet ") + label + " " + std::to_string(secs) + " s transcription", n_threads,
                  "s per s of audio", "real time", kb::ratio_at_most(0.1)},
                 rtf_f);
      kb::report({std::string("Parakeet ") + label + " encoder, " + std::to_string(secs) + " s", n_threads, "GFLOP/s",
                  "plain ggml products of its shapes, same round", kb::ratio_at_least(0.80)},
                 enc_f);
      kb::report({std::string("Parakeet ") + label + " decoding time per step, " + std::to_string(secs) + " s",
                  dec_threads,
                  "ms", "budget of 1.25 ms", kb::ratio_at_most(1.0)},
                 step_f);
      // Beside another process that keeps one of the CPUs busy.
      if (secs == lengths_s.front()) beside_busy(label, ctx, pcm, secs, n_threads);
      std::fflush(stdout);
    }
  }
  pkt_free(ctx);
}


// Time of each node of one single-sequence encode of `secs` seconds, each
// node computed on its own, summed by operation (and weight type for the
// products), next to the whole graph's time.
void profile_encoder(const std::string& path, int secs, int n_threads) {
  pkt_config cfg{path.c_str(), 0, 0, 0, 0};
  pkt_context* ctx = pkt_init(&cfg);
  if (!ctx) return;
  parakeet::set_n_threads(ctx, n_threads);
  const int64_t padded = (static_cast<int64_t>(secs) * 16000 + 8191) / 8192 * 8192;
  std::vector<float> buf = audio(static_cast<size_t>(padded));
  const auto feats = parakeet::parakeet_features(buf.data(), padded, 16000);
  double whole = 1e30;
  for (int i = 0; i < 3; ++i) {
    const auto t0 = Clock::now();
    parakeet::run_encoder(ctx, feats.mel.data(), feats.n_frames);
    whole = std::min(whole, seconds_since(t0));
  }
  vx_test::profile_graph(ctx->encoder_backend, ctx->single_cache.graph)
      .print(std::to_string(secs) + " s, " + std::to_string(n_threads) + " threads", 1e3 * whole);
  // The encoder alone, 1 s right after 10 s (a build) and right after 1 s.
  auto feats_of = [&](int sec) {
    const int64_t np = (static_cast<int64_t>(sec) * 16000 + 8191) / 8192 * 8192;
    std::vector<float> b = audio(static_cast<size_t>(np));
    return parakeet::parakeet_features(b.data(), np, 16000);
  };
  const auto f10 = feats_of(10), f1 = feats_of(1);
  std::vector<double> cold, warm;
  for (int i = 0; i < 10; ++i) {
    parakeet::run_encoder(ctx, f10.mel.data(), f10.n_frames);
    auto t0 = Clock::now();
    parakeet::run_encoder(ctx, f1.mel.data(), f1.n_frames);
    cold.push_back(1e3 * seconds_since(t0));
    t0 = Clock::now();
    parakeet::run_encoder(ctx, f1.mel.data(), f1.n_frames);
    warm.push_back(1e3 * seconds_since(t0));
  }
  std::printf("encoder 1 s: after 10 s %.2f ms, after 1 s %.2f ms (medians)\n", kavlo::testing::bench::median(cold),
              kavlo::testing::bench::median(warm));
  pkt_free(ctx);
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  int profile_secs = 0;
  int all = kavlo::testing::bench::usable_cpus();
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) quick = true;
    if (std::strcmp(argv[i], "--busy") == 0) g_busy_only = true;
    if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) all = std::max(1, std::atoi(argv[++i]));
    if (std::strcmp(argv[i], "--profile") == 0 && i + 1 < argc) profile_secs = std::max(1, std::atoi(argv[++i]));
  }
  vx_log::set_stderr_enabled(0);  // the library's own timing lines stay quiet
  kavlo::testing::bench::count_teams_with(vx_common::team_counts);
  const std::vector<int> threads = quick ? std::vector<int>{all} : kavlo::testing::bench::thread_counts(kavlo::testing::bench::default_thread_counts());
  const std::vector<int> lengths = quick || g_busy_only ? std::vector<int>{10} : std::vector<int>{10, 30};

  struct Variant {
    const char* label;
    ggml_type linear;
  };
  std::vector<Variant> variants = {{"F16", GGML_TYPE_F16}, {"Q8_0", GGML_TYPE_Q8_0}};
  if (quick) variants.resize(1);

  kavlo::testing::TempDir dir;
  for (const Variant& v : variants) {
    parakeet_test::ModelSpec spec;
    spec.hp = parakeet::EncoderHparams{};  // full size
    spec.vocab = 1024;
    spec.emb = 640;
    spec.hidden = 640;
    spec.joint = 640;
    spec.durations = 5;
    spec.conv4d_type = GGML_TYPE_F16;
    spec.conv3d_type = GGML_TYPE_F16;
    spec.linear_type = v.linear;
    const auto path = dir / (std::string("parakeet_") + v.label + ".gguf");
    const auto t0 = Clock::now();
    parakeet_test::write_model(spec, path);
    std::printf("%s: wrote a seeded %.0f MB model in %.1f s\n", v.label,
                static_cast<double>(std::filesystem::file_size(path)) / (1 << 20), seconds_since(t0));
    std::fflush(stdout);
    if (profile_secs > 0) {
      profile_encoder(path.string(), profile_secs, all);
      std::filesystem::remove(path);
      continue;
    }
    run_model(v.label, path.string(), threads, lengths);
    std::filesystem::remove(path);
  }
  std::printf(
      "targets: RTF <= 0.1 on 8 threads for 10 s; encoder >= 80%% of plain mat-mul; decoding <= 10%% of the "
      "encoder; no rebuild\n");
  return 0;
}

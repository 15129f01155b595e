// On-device dictation speed.
//
// 1. Frame processing: 60 s of 48 kHz speech-like audio from a synthetic
//    microphone (delivered as fast as it is read) through a real dictation
//    session, so every chunk passes the session's chunk processing with the
//    embedded VAD and noise suppressor, the spectrum and the 16-bit
//    conversion. Prints the cost per 64 ms frame next to real time (the
//    microphone's signal is rendered beforehand).
// 2. Recognition latency with a full-size Qwen3-ASR (seeded weights, written
//    into a temporary directory and deleted afterwards) on the streaming
//    route, audio paced in real time: from the first voiced frame to the
//    first partial transcript, and from Finish to the final transcript of a
//    10 s utterance. Seeded weights never emit the end token on their own,
//    so each run stops decoding in one of two ways, alternated so that both
//    see the same load: "capped" stops every recognition at 24 tokens (the
//    baseline); "paced" stops it where real speech would, at 3.5 tokens per
//    second of the recognised audio plus the step that yields the end token
//    (the bench's stop rule, applied per call by a wrapper around the model
//    back end; the product's limits are untouched). --model PATH runs the
//    same with that model file in place of the seeded one (a trained model
//    stops by itself wherever it ends below those limits).
//
//    Without --model the seeded model runs twice: F16 matrices, then the
//    same quantised to Q8_0. Its first decoder layer's FFN is given a large
//    gain so that its greedy tokens vary instead of repeating (a repeating
//    model ends in the repetition stop after 24 steps); the bench first
//    prints how many tokens one recognition of 10 s keeps under the paced
//    limit. After each thread count's rounds it prints where the final
//    recognition's time goes: the same 10 s recognised on its own, with the
//    features and encoder, the prompt's pass and the further decoding steps
//    apart.
//
//   dictation_bench [--threads N] [--frames-only] [--rounds N] [--model PATH]
// (without --threads, the thread counts of KAVLO_BENCH_THREADS, else 8 at most)
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kavlo/base/log.hpp"
#include "kavlo/testing/bench_report.hpp"
#include "kavlo/testing/gguf_writer.hpp"
#include "vx_common/compute_team.hpp"
#include "vx_log.h"
#include "qwen3_asr.h"
#include "qwen3_asr_model.hpp"
#include "test_model.hpp"
#include "vantro/models/asr/qwen3_asr.hpp"
#include "vantro/models/global_model/global_model.hpp"
#include "vantro/session_runtime/dictation_engine/local_routes.hpp"
#include "vantro/session_runtime/server/handlers.hpp"
#include "vantro/session_runtime/server/server.hpp"
#include "vantro/session_runtime/test_support/fake_platform.hpp"
#include "vantro/session_runtime/test_support/synthetic_tracks.hpp"

namespace vsr = vantro::session_runtime;
namespace ts = vantro::session_runtime::test_support;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// CPU time of the whole process (every thread), in ms.
double process_cpu_ms() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return (double(ru.ru_utime.tv_sec) + double(ru.ru_stime.tv_sec)) * 1e3 +
         (double(ru.ru_utime.tv_usec) + double(ru.ru_stime.tv_usec)) / 1e3;
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// ---- 1. frame processing ----

// The synthetic microphone's 60 s, rendered before the timing starts:
// computed per sample it costs more CPU than the session itself, and the
// figure is about the session's work.
std::vector<float> g_mic;
float prerendered_mic(double t) {
  const auto i = static_cast<size_t>(std::llround(t * 48000.0));
  return i < g_mic.size() ? g_mic[i] : 0.0f;
}

void frame_processing() {
  constexpr size_t kFrames = 937;  // 60 s at 16 kHz in 1024-sample frames
  g_mic.resize(48000 * 61);
  for (size_t i = 0; i < g_mic.size(); ++i) g_mic[i] = ts::microphone_voice(double(i) / 48000.0);
  vsr::set_session_bodies(std::make_shared<vsr::DictationSessionBodies>());
  ts::FakePlatform fake;
  auto tracks = std::make_shared<ts::SyntheticTrackFactory>();
  tracks->mic_scripts = {ts::TrackScript{48000, 480, 0.0, 60.0, SIZE_MAX, 0, prerendered_mic}};
  auto services = std::make_shared<vsr::PlatformServices>(*fake.services());
  services->microphone = tracks;
  auto [etx, erx] = kavlo::make_channel<vsr::RuntimeEvent>(vsr::kRuntimeEventCapacity);
  auto [stx, srx] = kavlo::make_channel<vsr::ShutdownSignal>(1);
  vsr::Server server = vsr::rpc_server_run(std::move(etx), std::move(srx), services, false);
  auto handle = server.handle;
  handle.ack_timeout = 20s;
  std::thread loop([s = std::move(server)]() mutable { vsr::rpc_server_tick_loop(std::move(s), 20ms); });

  vsr::Start start;
  start.session_id = "bench";
  start.auth_context.app_user_id = "bench";
  start.num_bands = 24;
  start.dictation_config = vsr::DictationConfig{};
  start.dictation_config->inference_backend = vsr::InferenceBackend::Local;
  auto reply = vsr::handle_start_session(handle, start);
  if (!reply) {
    std::printf("frame processing: the session did not start: %s\n", reply.error().message().c_str());
  } else {
    size_t frames = 0;
    Clock::time_point first{}, last{};
    double cpu_first = 0, cpu_last = 0;
    // CPU per frame over five stretches of the run, each against the 64 ms
    // a frame lasts.
    std::vector<double> stretch_ms;
    double stretch_cpu = 0;
    size_t stretch_start = 0;
    const auto deadline = Clock::now() + 120s;
    while (frames < kFrames && Clock::now() < deadline) {
      auto e = erx.recv_timeout(1s);
      if (!e || !std::holds_alternative<vsr::MicChunk>(*e)) continue;
      last = Clock::now();
      cpu_last = process_cpu_ms();
      if (frames++ == 0) first = last, cpu_first = cpu_last, stretch_cpu = cpu_last, stretch_start = 1;
      if (frames > 1 && (frames - 1) % (kFrames / 5) == 0) {
        stretch_ms.push_back((cpu_last - stretch_cpu) / double(frames - stretch_start));
        stretch_cpu = cpu_last, stretch_start = frames;
      }
    }
    (void)vsr::handle_stop_session(handle, vsr::Stop{"bench", vsr::StopReason::ManualStop, std::nullopt});
    const double per_frame = frames > 1 ? std::chrono::duration<double, std::milli>(last - first).count() / double(frames - 1) : 0;
    const double cpu_per_frame = frames > 1 ? (cpu_last - cpu_first) / double(frames - 1) : 0;
    std::printf("frame processing: %zu frames of 64 ms; wall %.3f ms per frame = %.2f%% of real time; "
                "CPU %.3f ms per frame = %.2f%% of one core's real time (target <= 2%%)\n",
                frames, per_frame, per_frame / 64.0 * 100.0, cpu_per_frame, cpu_per_frame / 64.0 * 100.0);
    namespace kb = kavlo::testing::bench;
    kb::report({"dictation frame processing per 64 ms frame (process CPU)", 1, "ms CPU", "real time of the frame",
                kb::ratio_at_most(0.02)},
               kb::against_fixed(stretch_ms, 64.0));
  }
  (void)stx.send(vsr::ShutdownSignal{});
  loop.join();
  vsr::set_session_bodies(nullptr);
}

// ---- 2. recognition latency ----


std::vector<float> frame_at(size_t k) {
  std::vector<float> f(1024);
  for (size_t i = 0; i < f.size(); ++i) f[i] = ts::microphone_voice(double(k * 1024 + i) / 16000.0);
  return f;
}

// Tokens a recognition of n samples decodes when speech gives this many
// tokens per second: the text, then the end token.
constexpr double kSpeechTokensPerSecond = 3.5;
int32_t paced_tokens(size_t n_samples) {
  return int32_t(std::ceil(double(n_samples) / 16000.0 * kSpeechTokensPerSecond)) + 1;
}

// The model back end with the bench's stop rule when paced (before each
// recognition the runtime's token limit is set from the audio's length),
// timing each recognition.
class BenchBackend final : public vsr::AsrBackend {
 public:
  BenchBackend(std::shared_ptr<vsr::AsrBackend> inner, vantro::models::Qwen3AsrRuntime& runtime, bool paced)
      : inner_(std::move(inner)), runtime_(runtime), paced_(paced) {}
  vsr::AsrText transcribe(std::span<const float> samples, vsr::AsrModelKind kind,
                          const std::optional<std::string>& language) override {
    limit(samples.size());
    const auto t0 = Clock::now();
    auto text = inner_->transcribe(samples, kind, language);
    std::lock_guard lk(mu_);
    calls_.emplace_back(t0, Clock::now());
    return text;
  }
  // Start and end of each recognition so far.
  std::vector<std::pair<Clock::time_point, Clock::time_point>> calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  std::vector<vsr::AsrText> transcribe_batch(const std::vector<std::span<const float>>& slices,
                                             vsr::AsrModelKind kind, const std::optional<std::string>& language,
                                             size_t batch_size) override {
    size_t longest = 0;
    for (const auto& s : slices) longest = std::max(longest, s.size());
    limit(longest);
    return inner_->transcribe_batch(slices, kind, language, batch_size);
  }
  std::optional<std::string> detect_language(std::span<const float> samples,
                                             const std::set<std::string>* allowed) override {
    return inner_->detect_language(samples, allowed);
  }
  std::vector<std::optional<std::string>> detect_language_batch(const std::vector<std::span<const float>>& slices,
                                                                size_t batch_size,
                                                                const std::set<std::string>* allowed) override {
    return inner_->detect_language_batch(slices, batch_size, allowed);
  }
  void set_hot_words(std::vector<std::string> words) override { inner_->set_hot_words(std::move(words)); }

 private:
  void limit(size_t n_samples) {
    if (!paced_) return;
    std::lock_guard lk(runtime_.lock);
    runtime_.max_tokens = paced_tokens(n_samples);
  }
  std::shared_ptr<vsr::AsrBackend> inner_;
  vantro::models::Qwen3AsrRuntime& runtime_;
  const bool paced_;
  mutable std::mutex mu_;
  std::vector<std::pair<Clock::time_point, Clock::time_point>> calls_;
};

// One streaming run: `seconds` of voiced frames pushed in real time, then
// Finish. Times from the first push: the first partial that carries
// recognised text, and the push after which the audio reached the 0.5 s a
// partial needs; then Finish to the final transcript, of which the final
// recognition itself is the last part (before it the worker finishes the
// recognition it was running).
struct Run {
  double first_partial_ms = -1;
  double half_second_ms = -1;
  double final_ms = -1;
  double final_recognition_ms = -1;
  int partials_after_stop = 0;  // partial recognitions started after Finish was sent
  size_t partials = 0;
  double after_mark() const { return first_partial_ms - half_second_ms; }
};

constexpr int32_t kCappedTokens = 24;

Run streaming_run(double seconds, vantro::models::Qwen3AsrRuntime& runtime, bool paced) {
  vsr::AsrEngineSettings settings;
  settings.languages = {"en"};
  settings.model_kind = vsr::AsrModelKind::Qwen3Asr;
  auto engine = vsr::make_asr_engine(settings);
  auto backend = std::make_shared<BenchBackend>(engine.backend, runtime, paced);
  engine.backend = backend;
  if (!paced) {
    std::lock_guard lk(runtime.lock);
    runtime.max_tokens = kCappedTokens;
  }
  auto route = vsr::start_streaming_dictation("bench", std::move(engine));
  Run run;
  if (!route) return run;
  auto& r = **route;
  const size_t frames = size_t(seconds * 16000 / 1024);
  const auto t0 = Clock::now();
  // Updates are taken as they arrive, between the pushes, so the first
  // partial's time is not rounded up to the next frame.
  const auto take = [&](const vsr::StreamingUpdate& u) {
    auto* p = std::get_if<vsr::StreamingProgress>(&u);
    if (!p) return;
    ++run.partials;
    for (const auto& t : p->state.transcripts)
      if (run.first_partial_ms < 0 && t.uuid.find("unconfirmed") != std::string::npos && t.text != "...")
        run.first_partial_ms = ms_since(t0);
  };
  for (size_t k = 0; k < frames; ++k) {
    const auto due = t0 + std::chrono::microseconds(int64_t(k) * 64000);
    while (auto u = r.updates.recv_deadline(due)) take(*u);
    vsr::push_dictation_frame(r, frame_at(k), k, 0.9f, double(k + 1) * 0.064);
    if (run.half_second_ms < 0 && (k + 1) * 1024 >= 8000) run.half_second_ms = ms_since(t0);
  }
  while (auto u = r.updates.try_recv()) take(*u);
  const auto t_stop = Clock::now();
  (void)r.frames.send(vsr::StreamingCommand(vsr::StreamingFinish{frames, double(frames) * 0.064}));
  while (auto u = r.updates.recv()) {
    if (auto* p = std::get_if<vsr::StreamingProgress>(&*u)) {
      for (const auto& t : p->state.transcripts)
        if (run.first_partial_ms < 0 && t.uuid.find("unconfirmed") != std::string::npos && t.text != "...")
          run.first_partial_ms = ms_since(t0);
      continue;
    }
    run.final_ms = ms_since(t_stop);
    const auto calls = backend->calls();
    if (!calls.empty() && calls.back().first >= t_stop)
      run.final_recognition_ms = std::chrono::duration<double, std::milli>(calls.back().second - calls.back().first).count();
    for (size_t i = 0; i + 1 < calls.size(); ++i) run.partials_after_stop += calls[i].first >= t_stop;
    break;
  }
  return run;
}

void recognition_latency(const std::vector<int>& thread_counts, int rounds, const char* model_path,
                         ggml_type matrices) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("kavlo-dictation-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path model = dir / "qwen3-full.gguf";
  if (model_path) {
    std::printf("model: %s\n", model_path);
    std::filesystem::copy_file(model_path, model);
  } else {
    std::printf("writing a full-size Qwen3-ASR with seeded weights, %s matrices...\n", ggml_type_name(matrices));
    qwen3_test::ModelSpec spec = qwen3_test::full_size_spec();
    spec.matrix_type = matrices;
    // Tokens that vary (test_model.hpp): with the plain seeded weights every
    // step picks the same token, the repetition stop ends each recognition
    // after 24 steps and the paced and capped runs decode the same.
    spec.first_ffn_gain = 100.0f;
    qwen3_test::write_model(spec, model);
  }
  setenv("KAVLO_QWEN3_ASR_MODEL_PATH", model.c_str(), 1);
  unsetenv("KAVLO_MODEL_REGISTRY_PATH");
  vantro::models::Qwen3AsrRuntime* runtime = nullptr;
  {
    auto rt = vantro::models::global_qwen3_asr_model();
    if (!rt) {
      std::printf("recognition latency: the model did not load: %s\n", rt.error().display().c_str());
    } else {
      // Bench only: the thread count and the decoding lengths (the record
      // stays alive in the process-wide holder until the shutdown below).
      runtime = const_cast<vantro::models::Qwen3AsrRuntime*>(rt->get());
      runtime->max_tokens = kCappedTokens;
      runtime->print_timing = false;
    }
  }
  if (runtime) {
    // Warm the graphs once, as the app does at start.
    (void)vsr::preload_dictation({"en"});
  }
  // 10 s of the bench's voiced frames, as one recognition gets them.
  std::vector<float> pcm(size_t(10 * 16000));
  for (size_t k = 0; k * 1024 < pcm.size(); ++k) {
    const auto f = frame_at(k);
    std::copy(f.begin(), f.begin() + std::min<size_t>(1024, pcm.size() - k * 1024), pcm.begin() + k * 1024);
  }
  // One recognition of those 10 s outside the route, stopped after
  // max_tokens; false when it failed.
  const auto recognise = [&](int32_t max_tokens, Qwen3AsrStats* st) {
    std::lock_guard lk(runtime->lock);
    Qwen3AsrParams p{max_tokens, 4, false, false, nullptr, nullptr, 0};
    char* text = nullptr;
    if (!qwen3_asr_transcribe_pcmf32(runtime->handle, pcm.data(), int32_t(pcm.size()), &p, &text, st)) return false;
    qwen3_asr_free_text(text);
    return true;
  };
  if (runtime) {
    // What the stop rules leave of 10 s: the tokens one recognition keeps
    // under the paced limit (a model stuck on one token ends after 24 in the
    // repetition stop, which keeps 2 of them, and the paced figure then
    // times the capped one).
    Qwen3AsrStats st{};
    if (recognise(paced_tokens(pcm.size()), &st))
      std::printf("10 s of speech: %lld tokens kept under the paced limit of %d (fewer: the decoding stopped early, "
                  "in the repetition stop or at an end token)\n",
                  static_cast<long long>(st.n_tokens), paced_tokens(pcm.size()));
  }
  for (int threads : runtime ? thread_counts : std::vector<int>{}) {
    runtime->handle->model.set_n_threads(threads);
    std::printf("recognition latency on %d threads:\n", threads);
    // Per mode (0 capped, 1 paced): the first partial after the 0.5 s mark
    // and Finish to the final transcript, one value per round.
    std::vector<double> mark[2], final_ms[2];
    kavlo::testing::bench::TeamMeter teams[2];
    for (int i = 0; i < rounds; ++i) {
      // The mode that goes first changes every round, so a loaded moment hits both.
      for (int j = 0; j < 2; ++j) {
        const bool paced = (i + j) % 2 == 1;
        const Run run = teams[paced]([&] { return streaming_run(10.0, *runtime, paced); });
        std::printf("  round %d %-6s: first partial %.0f ms after the first voiced frame, %.0f ms after the "
                    "0.5 s mark; %zu partials; stop to final for 10 s: %.0f ms (the final recognition %.0f ms, "
                    "after %d partial recognitions begun since the stop)\n",
                    i + 1, paced ? "paced" : "capped", run.first_partial_ms, run.after_mark(), run.partials,
                    run.final_ms, run.final_recognition_ms, run.partials_after_stop);
        mark[paced].push_back(run.first_partial_ms >= 0 ? run.after_mark() : -1);
        final_ms[paced].push_back(run.final_ms);
      }
    }
    namespace kb = kavlo::testing::bench;
    const std::string kind = model_path ? "" : std::string(", ") + ggml_type_name(matrices);
    // Both figures are of the paced runs (a run's teams count for both).
    kb::Figures first = kb::against_fixed(mark[1], 400.0), stop = kb::against_fixed(final_ms[1], 1000.0);
    first.ours_teams = stop.ours_teams = teams[1].teams();
    kb::report({"dictation first partial after the 0.5 s mark, paced 3.5 tokens/s" + kind, threads, "ms", "budget of 400 ms",
                kb::ratio_at_most(1.0)},
               first);
    kb::report({"dictation stop to final for 10 s, paced 3.5 tokens/s" + kind, threads, "ms", "budget of 1000 ms",
                kb::ratio_at_most(1.0)},
               stop);
    // The same runs against the 24-token cap (no goal: what the pacing saves).
    const kb::Figures m = kb::figures_of(mark[1], mark[0]), f = kb::figures_of(final_ms[1], final_ms[0]);
    std::printf("  paced / capped at %d tokens: first partial after the mark %.0f / %.0f ms = %.2f; stop to final "
                "%.0f / %.0f ms = %.2f (medians of %d rounds)\n",
                kCappedTokens, m.ours, m.baseline, m.ratio, f.ours, f.baseline, f.ratio, m.rounds);
    // Where the final recognition's time goes: the same 10 s recognised on
    // its own with the paced limit and with one token (the prompt's pass and
    // the first step) in each of 3 rounds; each part is the median of its
    // per-round values, the further steps that of each round's difference.
    std::vector<double> enc, first_token, steps, tokens, all;
    for (int i = 0; i < 3; ++i) {
      Qwen3AsrStats full{}, one{};
      if (!recognise(paced_tokens(pcm.size()), &full) || !recognise(1, &one)) continue;
      enc.push_back(double(full.mel_ms + full.encode_ms + one.mel_ms + one.encode_ms) / 2);
      first_token.push_back(double(one.decode_ms));
      steps.push_back(double(full.decode_ms - one.decode_ms));
      tokens.push_back(double(full.n_tokens));
      all.push_back(double(full.mel_ms + full.encode_ms + full.decode_ms));
    }
    if (!tokens.empty()) {
      const double n = kb::median(tokens), st = kb::median(steps);
      std::printf("  one 10 s recognition on its own: features and encoder %.0f ms, the prompt's pass and the first "
                  "token %.0f ms, %.0f further tokens %.0f ms (%.1f ms each); %.0f ms in all (medians of %zu)\n",
                  kb::median(enc), kb::median(first_token), n - 1, st, n > 1 ? st / (n - 1) : 0.0, kb::median(all),
                  tokens.size());
    }
  }
  vantro::models::shutdown_global_models();
  vantro::models::reopen_global_models();  // the next model file loads afresh
  fs::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  // Without --threads, the counts of KAVLO_BENCH_THREADS (scripts/bench.sh
  // --threads), else all usable CPUs, 8 at most; at least 3 rounds.
  const int at_most_8 = std::min(8, kavlo::testing::bench::usable_cpus());
  std::vector<int> threads = kavlo::testing::bench::thread_counts({at_most_8});
  bool frames_only = false;
  int rounds = 3;
  const char* model_path = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--threads") && i + 1 < argc) threads = {std::max(1, std::atoi(argv[++i]))};
    if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc) rounds = kavlo::testing::bench::rounds(std::atoi(argv[++i]));
    if (!std::strcmp(argv[i], "--model") && i + 1 < argc) model_path = argv[++i];
    if (!std::strcmp(argv[i], "--frames-only")) frames_only = true;
  }
  // The figures only: errors from the app's logger, nothing from the model library's.
  kavlo::log::set_subscriber(std::make_shared<kavlo::log::FmtSubscriber>(
      kavlo::log::Level::Error, std::vector<std::shared_ptr<kavlo::log::Writer>>{kavlo::log::stderr_writer()}, false));
  vx_log::set_stderr_enabled(0);
  kavlo::testing::bench::count_teams_with(vx_common::team_counts);
  frame_processing();
  if (!frames_only && model_path) recognition_latency(threads, rounds, model_path, GGML_TYPE_F16);
  if (!frames_only && !model_path)
    for (ggml_type t : {GGML_TYPE_F16, GGML_TYPE_Q8_0}) recognition_latency(threads, rounds, nullptr, t);
  return 0;
}

// audio_preprocess_bench: the recording preprocessor and the syncer's
// sample-rate converter.
//   - AudioPreprocessor::process over 60 s of synthetic stereo audio (bursts
//     of speech-like noise on the microphone with an echo of the system
//     track, bursts on the system track) with the embedded networks and echo
//     cancellation on: CPU time per 128 ms block as a fraction of real time,
//     for the caller's chain (batch voice activity, echo detection and the
//     microphone chain) and for the system chain's thread, next to the
//     target of 5% per chain;
//   - the converter's throughput next to soxr's (very high and high quality)
//     on the same conversions, all on this thread, in alternating rounds,
//     with the ratio of the times.
#include <soxr.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <ctime>
#include <vector>

#include "kavlo/testing/bench_report.hpp"
#include "kavlo/testing/gguf_writer.hpp"
#include "vantro/voice_engine/preprocess/audio_preprocessor.hpp"
#include "vantro/voice_engine/sync/gcc.hpp"
#include "vantro/voice_engine/sync/sinc_resampler.hpp"
#include "vantro/voice_engine/sync/track_syncer.hpp"

namespace {

using namespace vantro::voice_engine;

double cpu_seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Syllable-like bursts: 200 ms of noise shaped by a raised cosine, four a
// second, in phrases of 1.5 s separated by 1 s pauses.
std::vector<float> bursts(size_t n, uint64_t seed, float level, size_t phase) {
  auto noise = kavlo::testing::seeded_values(seed, n, 1.0f);
  std::vector<float> out(n);
  float lp = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    const size_t t = (i + phase) % 40000;
    float env = 0.0f;
    if (t < 24000) {
      const double s = double(t % 4000) / 3200.0;
      if (s < 1.0) env = float(0.5 - 0.5 * std::cos(2 * M_PI * s));
    }
    lp = 0.7f * lp + 0.3f * noise[i];  // tilt towards low frequencies
    out[i] = level * env * lp;
  }
  return out;
}

// The real detector runs (its cost counts), but the probabilities it reports
// alternate between noise and speech per block, so both gates warm up on
// audio whose SNR is about 0 dB and noise suppression runs on both chains.
class AlternatingVoice final : public preprocess::VoiceActivityDetector {
 public:
  explicit AlternatingVoice(std::unique_ptr<preprocess::VoiceActivityDetector> inner) : inner_(std::move(inner)) {}
  kavlo::Result<float> detect_voice(std::span<const float> pcm) override {
    auto r = inner_->detect_voice(pcm);
    if (!r) return r;
    return (n_++ % 2) ? 1.0f : 0.0f;
  }
  kavlo::Result<std::vector<float>> detect_voice_batch(std::span<const float> pcm) override {
    auto r = inner_->detect_voice_batch(pcm);
    if (!r) return r;
    const float p = (n_++ % 2) ? 1.0f : 0.0f;
    for (float& v : *r) v = p;
    return r;
  }

 private:
  std::unique_ptr<preprocess::VoiceActivityDetector> inner_;
  uint64_t n_ = 0;
};

// CPU time of one call of `f`, best of `reps` runs of `calls` calls each.
template <typename F>
double ms_per_call(int calls, F&& f) {
  double best = 1e9;
  for (int rep = 0; rep < 3; ++rep) {
    const double t0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    for (int i = 0; i < calls; ++i) f();
    best = std::min(best, (cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - t0) / calls);
  }
  return best * 1e3;
}

void component_rows() {
  auto batch = vantro::models::vad::SileroVad::create(2);
  auto single = vantro::models::vad::SileroVad::create(1);
  auto nkf = vantro::models::aec::NkfEchoCanceller::create();
  auto ns = vantro::models::ns::GtcrnNoiseSuppressor::create();
  if (!batch || !single || !nkf || !ns) return;
  auto x = kavlo::testing::seeded_values(42, 4096, 0.3f);
  std::vector<float> out(256);
  std::printf("  per block, one thread: Silero 2 x 2048 %6.3f ms   Silero 1 x 2048 %6.3f ms   NKF 8 hops %6.3f ms   "
              "GTCRN 8 hops %6.3f ms   echo estimate (every 4th block) %6.3f ms\n",
              ms_per_call(20, [&] { (void)batch->detect_voice_batch(x.data(), 4096); }),
              ms_per_call(20, [&] { (void)single->detect_voice(x.data(), 2048); }),
              ms_per_call(10, [&] {
                for (size_t k = 0; k < 8; ++k)
                  vantro::models::aec::nkf_echo_canceller_process(**nkf, std::span<const float>(x).subspan(k * 256, 256),
                                                          std::span<const float>(x).subspan(2048 + k * 256, 256), out);
              }),
              ms_per_call(10, [&] {
                for (size_t k = 0; k < 8; ++k)
                  vantro::models::ns::gtcrn_noise_suppressor_process(**ns, std::span<const float>(x).subspan(k * 256, 256), out);
              }),
              [&] {
                auto m = kavlo::testing::seeded_values(7, 32768, 0.3f), s = kavlo::testing::seeded_values(9000007, 32768, 0.3f);
                return ms_per_call(5, [&] { (void)sync::gcc_phat_delay(m, s); });
              }());
}

void preprocess_row(bool force_suppression) {
  constexpr size_t kSeconds = 60, kRate = 16000, kBlock = 2048, kEcho = 640;
  const size_t n = kSeconds * kRate;
  auto sys = bursts(n + kEcho, 7, 0.4f, 17000);
  auto near = bursts(n, 9000000, 0.3f, 0);
  auto floor = kavlo::testing::seeded_values(123456789, n, 0.003f);
  std::vector<float> mic(n);
  for (size_t i = 0; i < n; ++i) mic[i] = near[i] + 0.3f * sys[i] + floor[i];  // echo 40 ms late

  auto models = preprocess::load_preprocessor_models();
  if (!models) {
    std::printf("  networks unavailable: %s\n", models.error().display().c_str());
    return;
  }
  if (force_suppression) {
    models->batch_vad = std::make_unique<AlternatingVoice>(std::move(models->batch_vad));
    models->aec_vad = std::make_unique<AlternatingVoice>(std::move(models->aec_vad));
  }
  auto pre = preprocess::AudioPreprocessor::create_with_models(std::move(*models), 16, true);
  if (!pre) {
    std::printf("  preprocessor unavailable: %s\n", pre.error().display().c_str());
    return;
  }
  const size_t blocks = n / kBlock;
  // Five stretches of 12 s, each a measurement against its real time.
  constexpr size_t kStretches = 5;
  size_t mic_ns = 0, sys_ns = 0;
  std::vector<double> caller_ms, system_ms, wall_ms;
  double wall0 = cpu_seconds(CLOCK_MONOTONIC), proc0 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID),
         thr0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
  size_t stretch_start = 0;
  for (size_t b = 0; b < blocks; ++b) {
    sync::SyncedBlock blk{std::vector<float>(mic.begin() + long(b * kBlock), mic.begin() + long((b + 1) * kBlock)),
                          std::vector<float>(sys.begin() + long(kEcho + b * kBlock),
                                             sys.begin() + long(kEcho + (b + 1) * kBlock)),
                          b * 128'000'000ull, uint32_t(b)};
    auto out = (*pre)->process(std::move(blk));
    if (!out) {
      std::printf("  process failed: %s\n", out.error().display().c_str());
      return;
    }
    mic_ns += out->mic_ns_active;
    sys_ns += out->sys_ns_active;
    if ((b + 1) * kStretches / blocks != b * kStretches / blocks || b + 1 == blocks) {
      const double wall = cpu_seconds(CLOCK_MONOTONIC), proc = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID),
                   thr = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
      const double k = double(b + 1 - stretch_start);
      caller_ms.push_back(1e3 * (thr - thr0) / k);
      system_ms.push_back(1e3 * ((proc - proc0) - (thr - thr0)) / k);
      wall_ms.push_back(1e3 * (wall - wall0) / k);
      wall0 = wall, proc0 = proc, thr0 = thr, stretch_start = b + 1;
    }
  }
  std::printf("  %zu blocks (%zu s), echo cancellation on, %s: suppression on in %zu mic / %zu sys blocks\n", blocks,
              kSeconds, force_suppression ? "speech/noise alternating as the gate sees it" : "Silero's own verdicts",
              mic_ns, sys_ns);
  namespace kb = kavlo::testing::bench;
  const std::string how = force_suppression ? ", suppression alternating" : ", Silero's verdicts";
  kb::report({"preprocessor caller chain (VAD batch, echo detector, NKF, mic chain) per 128 ms block" + how, 1,
              "ms CPU", "real time of the block", kb::ratio_at_most(0.05)},
             kb::against_fixed(caller_ms, 128.0));
  kb::report({"preprocessor system chain thread (SNR, GTCRN when on, spectrum) per 128 ms block" + how, 1, "ms CPU",
              "real time of the block", kb::ratio_at_most(0.05)},
             kb::against_fixed(system_ms, 128.0));
  std::printf("  wall time per block %7.3f ms = %5.2f%% of the 128 ms block (median of %zu stretches)\n",
              kb::median(wall_ms), 100.0 * kb::median(wall_ms) / 128.0, wall_ms.size());
}

// Thread CPU seconds of one pass of our converter over `in`; `pos` gets the
// input frames it took.
double time_ours(uint32_t rate, const std::vector<float>& in, size_t& pos) {
  auto conv = sync::SincFixedOutResampler::create(sync::track_converter_config(rate));
  std::vector<float> out((*conv)->output_frames());
  const double t0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
  pos = 0;
  while (pos + (*conv)->input_frames_next() <= in.size()) {
    const size_t need = (*conv)->input_frames_next();
    (void)(*conv)->process_into(std::span<const float>(in).subspan(pos, need), out);
    pos += need;
  }
  return cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - t0;
}

// The same for soxr over the first n frames; negative when it does not start.
double time_soxr(uint32_t rate, unsigned long recipe, const std::vector<float>& in, size_t n) {
  soxr_quality_spec_t q = soxr_quality_spec(recipe, 0);
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  soxr_error_t err = nullptr;
  soxr_t s = soxr_create(rate, 16000, 1, &err, &io, &q, nullptr);
  if (!s) return -1.0;
  std::vector<float> so(4096);
  const double t0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
  size_t fed = 0;
  while (fed < n) {
    const size_t chunk = std::min<size_t>(6144, n - fed);
    size_t idone = 0, odone = 0;
    soxr_process(s, in.data() + fed, chunk, &idone, so.data(), so.size(), &odone);
    fed += idone;
  }
  const double t = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - t0;
  soxr_delete(s);
  return t;
}

// Our converter and soxr (very high quality, the target's peer; high quality
// for comparison) in alternating rounds, so that a loaded moment moves all
// of them; the medians of the times and the ratio of those medians.
void resampler_row(uint32_t rate) {
  namespace kb = kavlo::testing::bench;
  const size_t n = size_t(rate) * 20;
  auto in = kavlo::testing::seeded_values(rate, n, 0.5f);
  std::vector<double> ours_hq, hq;
  size_t pos = 0;
  const auto ours = [&] {
    const double t = time_ours(rate, in, pos);
    ours_hq.push_back(t);
    return 1e3 * t;
  };
  const auto vhq = [&] {
    if (pos == 0) time_ours(rate, in, pos);  // soxr takes the frames ours does
    hq.push_back(time_soxr(rate, SOXR_HQ, in, pos));
    return 1e3 * time_soxr(rate, SOXR_VHQ, in, pos);
  };
  const kb::Figures f = kb::alternate(5, ours, vhq);
  char what[96];
  std::snprintf(what, sizeof what, "converter %u -> 16000 Hz, 20 s, vs soxr VHQ", rate);
  kb::report({what, 1, "ms CPU", "soxr VHQ", kb::ratio_at_most(1.5)}, f);
  const kb::Figures h = kb::figures_of(ours_hq, hq);
  std::printf("    ours %7.1f Msamples/s in, soxr VHQ %7.1f, soxr HQ %7.1f (ours takes x%.2f its time)\n",
              double(pos) / (f.ours * 1e3), double(pos) / (f.baseline * 1e3), double(pos) / h.baseline / 1e6, h.ratio);
}

}  // namespace

int main() {
  std::printf("audio preprocessor, 60 s synthetic recording, embedded networks\n");
  preprocess_row(false);
  preprocess_row(true);
  component_rows();
  std::printf("track syncer converter (256 taps, 128 tables, linear) vs soxr, one thread, input samples per second\n");
  for (uint32_t r : {48000u, 44100u}) resampler_row(r);
  return 0;
}

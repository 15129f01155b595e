// The live meeting stream over synthetic two-speaker stereo audio with the
// full-size Sortformer model (seeded weights, written to a temporary
// directory and deleted afterwards) and the real voice-activity model;
// recognition and cleanup are stand-ins that cost nothing, so the figure is
// the engine's own.
//
// Prints, on 2 and 8 threads (the counts asked from 2 on, or the CPUs there
// are; one thread only when nothing more is asked: a 60 s round of the
// full-size model takes some nine minutes on one 2 GHz core), the real-time
// factor over 60 s against real time, and on the largest count against the
// two bare Sortformer streams pushed with the same blocks in the same run
// (alternating rounds); then the same real-time factor over 30 s with the
// matrices quantised to Q8_0 (on the largest count against the F16 model in
// alternating rounds). Then, with the small Sortformer trained here
// (models/sortformer-small.gguf; without it seeded weights of conformer
// 192 x 4, transformer 96 x 2) on 2 threads and 2 CPUs as on a small machine: the
// real-time factor, the delay of each final transcript after the end of its
// speech with the audio paced in real time, and the CPU the meeting takes in
// silence beyond the voice-activity model (the same meeting with a diarizer
// that costs nothing), once the diarizer's speaker cache has filled as in
// any longer meeting. Then, on 1, 2 and 8 threads, the real-time factor of
// the same meeting with the small Sortformer trained on espeak-ng
// conversations (models/sortformer-small.gguf, the one the meeting job and
// its tests use), which the table shows beside the full-size figures. Last,
// one long run on the largest of those thread counts (default 600 s; the
// first argument overrides) with the resident memory after every minute of
// audio (flat over time) and its peak.
//
//   meeting_stream_bench [long seconds] [--only full|q8|small|long|trained]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "kavlo/testing/bench_report.hpp"
#include "kavlo/testing/gguf_writer.hpp"
#include "meeting_fakes.hpp"
#include "sortformer_internal.h"
#include "test_model.h"
#include "vantro/models/diarization/sortformer.hpp"
#include "vantro/voice_engine/meeting/stream.hpp"
#include "vx_common/compute_team.hpp"
#include "vx_test/reference_file.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace mt = vantro::voice_engine::meeting;
namespace vm = vantro::models;

constexpr size_t kBlock = 3200;  // 200 ms, as the recording session sends

long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::string(key).size());
  return -1;
}

// Alternating turns of two voices on each track (a harmonic buzz with a
// syllable envelope), quiet gaps, a little noise.
std::vector<float> voice(size_t n, double f0, double offset_s, uint32_t seed) {
  const auto noise = kavlo::testing::seeded_values(seed, n, 0.003f);
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) {
    const double t = double(i) / 16000.0 + offset_s;
    const double turn = std::fmod(t, 12.0);
    const bool talking = turn < 5.0;
    const double syl = 0.5 + 0.5 * std::sin(2 * M_PI * 4.0 * t);
    double v = 0;
    if (talking)
      for (int h = 1; h <= 5; ++h) v += std::sin(2 * M_PI * f0 * h * t) / h;
    x[i] = float(0.15 * v * syl) + noise[i];
  }
  return x;
}

// CPU seconds the process has used: with other work on the machine, the
// work per second of audio tells the batched session from the two streams
// where the wall time cannot.
double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The two tracks as two bare live streams pushed on two threads with the
// same blocks: the seconds per second of audio.
double bare_streams_rtf(vm::GlobalModel<vm::SortformerRuntime>& holder, const std::vector<float>& mic,
                        const std::vector<float>& sys, size_t n, double* cpu_per_audio_s = nullptr) {
  auto a = vm::create_live_sortformer_stream(holder);
  auto b = vm::create_live_sortformer_stream(holder);
  if (!a || !b) return -1;
  const auto t0 = Clock::now();
  const double cpu0 = cpu_seconds();
  for (size_t at = 0; at < n; at += kBlock) {
    const size_t k = std::min(kBlock, n - at);
    std::thread ta([&] { vm::push_live_sortformer_stream(**a, mic.data() + at, k); });
    vm::push_live_sortformer_stream(**b, sys.data() + at, k);
    ta.join();
  }
  vm::flush_live_sortformer_stream(**a);
  vm::flush_live_sortformer_stream(**b);
  if (cpu_per_audio_s) *cpu_per_audio_s = (cpu_seconds() - cpu0) / (double(n) / 16000.0);
  return std::chrono::duration<double>(Clock::now() - t0).count() / (double(n) / 16000.0);
}

struct MeetingRun {
  double rtf = 0;
  double cpu_per_audio_s = 0;
  size_t finals = 0;
  double audio_time = 0;
  std::vector<long> resident_kb;  // after every minute of audio sent
  // Per final transcript while the audio went on: seconds from the end of
  // its speech (at the pace of real time) to the Progress that carried it.
  std::vector<double> final_lag_s;
};

double max_of(const std::vector<double>& v) { return v.empty() ? -1.0 : *std::max_element(v.begin(), v.end()); }

// Writes a seeded model as `path`, which the next holder loads.
void use_model_file(const std::filesystem::path& path, const sortformer_test::ModelSpec& spec) {
  sortformer_test::write_model(spec, path);
  setenv("KAVLO_SORTFORMER_MODEL_PATH", path.c_str(), 1);
}

// The holder's model, or none (said so) when it does not load.
auto loaded(vm::GlobalModel<vm::SortformerRuntime>& holder, const char* what) -> decltype(holder.get()) {
  auto rt = holder.get();
  if (!rt) std::printf("%s model failed to load: %s\n", what, rt.error().display().c_str());
  return rt;
}

// Noise only, as a quiet room gives it.
std::vector<float> quiet(size_t n, uint32_t seed) { return kavlo::testing::seeded_values(seed, n, 0.003f); }

// The live meeting stream over the first n samples, sent as the recording
// session sends them; the worker's input waits when it is full, so nothing
// is dropped and the wall time is the engine's. Paced from sample
// `paced_from` on: what comes before goes as fast as the engine takes it,
// then a pause lets it finish those blocks, and the CPU time counts from
// there (per second of the paced audio).
MeetingRun meeting(const mt::MeetingEngineParts& parts, const std::vector<float>& mic, const std::vector<float>& sys,
                   size_t n, bool print_minutes = false, bool paced = false, size_t paced_from = 0) {
  MeetingRun r;
  auto [tx, rx] = kavlo::make_channel<mt::LocalMeetingInput>(16);
  const auto t0 = Clock::now();
  std::set<std::string> seen;
  std::thread worker([&, rx = std::move(rx)]() mutable {
    mt::LocalMeetingStreamConfig config;
    auto st = mt::local_meeting_stream_thread(config, [&](mt::LocalMeetingStreamEvent e) {
      if (auto* p = std::get_if<mt::LocalMeetingProgress>(&e)) {
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        for (const auto& t : p->transcripts)
          if (t.is_final && seen.insert(t.uuid).second) r.final_lag_s.push_back(wall - t.end_time);
      }
      if (auto* f = std::get_if<mt::LocalMeetingFinished>(&e)) {
        r.finals = f->transcripts.size();
        r.audio_time = f->audio_time;
      }
    }, std::move(rx), parts);
    if (!st) std::fprintf(stderr, "stream failed: %s\n", st.error().display().c_str());
  });
  double cpu0 = cpu_seconds();
  auto paced0 = t0;
  size_t next_minute = 60 * 16000;
  for (size_t at = 0; at < n; at += kBlock) {
    const size_t k = std::min(kBlock, n - at);
    if (paced && paced_from > 0 && at == paced_from) {
      std::this_thread::sleep_for(std::chrono::seconds(3));
      cpu0 = cpu_seconds();
      paced0 = Clock::now() - std::chrono::microseconds(int64_t(double(at) / 16e3 * 1e6));
    }
    // Paced: each block when the recording would have it.
    if (paced && at >= paced_from)
      std::this_thread::sleep_until(paced0 + std::chrono::microseconds(int64_t(double(at + k) / 16e3 * 1e6)));
    (void)tx.send(mt::LocalMeetingAudio{std::vector<float>(mic.begin() + long(at), mic.begin() + long(at + k)),
                                        std::vector<float>(sys.begin() + long(at), sys.begin() + long(at + k))});
    if (at + k >= next_minute) {
      r.resident_kb.push_back(status_kb("VmRSS:"));
      if (print_minutes)
        std::printf("    minute %zu: resident %ld kB (%.0f s wall)\n", r.resident_kb.size(), r.resident_kb.back(),
                    std::chrono::duration<double>(Clock::now() - t0).count());
      next_minute += 60 * 16000;
    }
  }
  (void)tx.send(mt::RecorderStopped{});
  tx = {};
  worker.join();
  r.rtf = std::chrono::duration<double>(Clock::now() - t0).count() / (double(n) / 16000.0);
  r.cpu_per_audio_s = (cpu_seconds() - cpu0) / (double(n - (paced ? paced_from : 0)) / 16000.0);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  double long_seconds = 600.0;
  std::string only;  // one part of the bench, or all
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--only" && i + 1 < argc)
      only = argv[++i];
    else
      long_seconds = std::atof(argv[i]);
  }
  const auto runs = [&](const char* part) { return only.empty() || only == part; };
  kavlo::testing::bench::count_teams_with(vx_common::team_counts);
  const size_t n_long = size_t(long_seconds * 16000), n_short = std::min(n_long, size_t(60 * 16000));
  kavlo::testing::TempDir dir;
  const auto model = (dir / "sortformer.gguf").string();
  sortformer_test::write_model(sortformer_test::full_size(), model);
  setenv("KAVLO_SORTFORMER_MODEL_PATH", model.c_str(), 1);
  unsetenv("KAVLO_MODEL_REGISTRY_PATH");
  vm::ModelShutdown shutdown;
  vm::GlobalModel<vm::SortformerRuntime> holder(vm::ShutdownStep::Sortformer, vm::init_sortformer_runtime, shutdown);
  SortformerModel* m = nullptr;  // kept by the holder
  {
    auto rt = holder.get();
    if (!rt) {
      std::fprintf(stderr, "model failed to load: %s\n", rt.error().display().c_str());
      return 1;
    }
    m = (*rt)->handle();
  }

  const auto mic = voice(n_long, 120.0, 0.0, 1);
  const auto sys = voice(n_long, 210.0, 6.0, 2);

  meeting_test::Fakes fakes;
  auto parts = fakes.parts();
  parts.voice_activity = mt::default_meeting_engine_parts().voice_activity;
  parts.live_diarizer = mt::live_diarizer_on(holder);

  namespace kb = kavlo::testing::bench;
  std::printf("meeting live stream, two-speaker stereo, %d usable CPUs\n", kb::usable_cpus());
  // The full-size model's thread counts: those asked from 2 on (one thread
  // only when nothing else is asked), the comparisons on the largest.
  std::vector<int> full_counts;
  for (int threads : kb::thread_counts(kb::default_thread_counts()))
    if (threads >= 2) full_counts.push_back(threads);
  if (full_counts.empty()) full_counts = kb::thread_counts(kb::default_thread_counts());
  const int most = *std::max_element(full_counts.begin(), full_counts.end());
  // Two tracks, 60 s: the meeting (one batched session for both tracks)
  // against real time, and on the largest count against the two bare
  // streams of the tracks, in alternating rounds.
  for (int threads : runs("full") ? full_counts : std::vector<int>{}) {
    sortformer::set_cpu_threads(*m, threads);
    std::vector<double> ours, ours_cpu, bare_cpu;
    const auto round = [&] {
      const MeetingRun r = meeting(parts, mic, sys, n_short);
      ours_cpu.push_back(r.cpu_per_audio_s);
      return ours.emplace_back(r.rtf);
    };
    if (threads != most) {
      kb::TeamMeter teams;
      for (int i = 0; i < kb::kMinRounds; ++i) teams(round);
      kb::Figures rtf = kb::against_fixed(ours, 1.0);
      rtf.ours_teams = teams.teams();
      kb::report({"meeting live stream, two tracks, 60 s: real-time factor", threads, "s per s of audio", "real time",
                  kb::ratio_at_most(1.0)},
                 rtf);
      continue;
    }
    const kb::Figures vs_bare = kb::alternate(
        2, round, [&] { return bare_streams_rtf(holder, mic, sys, n_short, &bare_cpu.emplace_back()); });
    // The real-time factor and the CPU time are of the same rounds.
    kb::Figures rtf = kb::against_fixed(ours, 1.0), cpu = kb::figures_of(ours_cpu, bare_cpu);
    rtf.ours_teams = cpu.ours_teams = vs_bare.ours_teams;
    cpu.baseline_teams = vs_bare.baseline_teams;
    kb::report({"meeting live stream, two tracks, 60 s: real-time factor", threads, "s per s of audio", "real time",
                kb::ratio_at_most(1.0)},
               rtf);
    kb::report({"meeting live stream, two tracks, 60 s: against the two bare streams it replaced", threads,
                "s per s of audio", "two bare low-latency streams", kb::ratio_at_most(1.0)},
               vs_bare);
    kb::report({"meeting live stream, two tracks, 60 s: CPU time against the two bare streams it replaced", threads,
                "CPU s per s of audio", "two bare low-latency streams", kb::ratio_at_most(1.0)},
               cpu);
  }
  // The same with the matrices quantised to Q8_0 (the loader keeps them so).
  if (runs("q8")) {
    auto spec = sortformer_test::full_size();
    spec.q8_matrices = true;
    use_model_file(dir / "sortformer-q8.gguf", spec);
    vm::GlobalModel<vm::SortformerRuntime> q8(vm::ShutdownStep::Sortformer, vm::init_sortformer_runtime, shutdown);
    if (auto rt = loaded(q8, "Q8_0")) {
      auto q8_parts = parts;
      q8_parts.live_diarizer = mt::live_diarizer_on(q8);
      const size_t n_q8 = std::min(n_short, size_t(30 * 16000));
      for (int threads : full_counts) {
        sortformer::set_cpu_threads(*(*rt)->handle(), threads);
        sortformer::set_cpu_threads(*m, threads);
        std::vector<double> rtf;
        const auto round = [&] { return rtf.emplace_back(meeting(q8_parts, mic, sys, n_q8).rtf); };
        kb::TeamMeter teams;
        kb::Figures vs_f16;
        if (threads == most)  // against the F16 model in alternating rounds
          vs_f16 = kb::alternate(3, round, [&] { return meeting(parts, mic, sys, n_q8).rtf; });
        else
          for (int i = 0; i < kb::kMinRounds; ++i) teams(round);
        kb::Figures q8_rtf = kb::against_fixed(rtf, 1.0);
        q8_rtf.ours_teams = threads == most ? vs_f16.ours_teams : teams.teams();
        kb::report({"meeting live stream, two tracks, 30 s, Q8_0 matrices: real-time factor", threads,
                    "s per s of audio", "real time", kb::ratio_at_most(1.0)},
                   q8_rtf);
        if (threads == most)
          kb::report({"meeting live stream, two tracks, 30 s: Q8_0 matrices against F16", threads, "s per s of audio",
                      "the F16 model", kb::ratio_at_most(1.0)},
                     vs_f16);
      }
    }
  }
  // A small machine: the small Sortformer on 2 threads and 2 CPUs, the one
  // trained here when the tree has it (the meeting job's), else seeded
  // weights of a small size.
  const std::string trained = vx_test::source_path("models/sortformer-small.gguf");
  if (runs("small")) {
    if (std::filesystem::exists(trained)) {
      std::printf("small diarizer: %s\n", trained.c_str());
      setenv("KAVLO_SORTFORMER_MODEL_PATH", trained.c_str(), 1);
    } else {
      auto spec = sortformer_test::full_size();
      spec.d = 192, spec.enc_layers = 4, spec.enc_heads = 4;
      spec.h = 96, spec.tf_layers = 2, spec.tf_heads = 4, spec.inner = 384;
      std::printf("small diarizer: seeded, conformer %d x %d\n", spec.d, spec.enc_layers);
      use_model_file(dir / "sortformer-small.gguf", spec);
    }
    vm::GlobalModel<vm::SortformerRuntime> small(vm::ShutdownStep::Sortformer, vm::init_sortformer_runtime, shutdown);
    if (auto rt = loaded(small, "small")) {
      // Two cores whatever thread counts were asked: every thread of the
      // process on the first two CPUs it may use while these figures run.
      const kb::CpuSubset small_machine(2);
      const int threads = small_machine.cpus();
      sortformer::set_cpu_threads(*(*rt)->handle(), threads);
      auto small_parts = parts;
      small_parts.live_diarizer = mt::live_diarizer_on(small);
      std::vector<double> rtf, lag;
      kb::TeamMeter rtf_teams, lag_teams, quiet_teams;
      for (int i = 0; i < kb::kMinRounds; ++i) rtf.push_back(rtf_teams([&] { return meeting(small_parts, mic, sys, n_short).rtf; }));
      kb::Figures rtf_f = kb::against_fixed(rtf, 1.0);
      rtf_f.ours_teams = rtf_teams.teams();
      kb::report({"meeting live stream, small diarizer, two tracks, 60 s: real-time factor", threads,
                  "s per s of audio", "real time", kb::ratio_at_most(0.5)},
                 rtf_f);
      // Paced in real time: the latest final of each run after its speech ended.
      const size_t n_paced = std::min(n_short, size_t(36 * 16000));
      for (int i = 0; i < kb::kMinRounds; ++i) {
        const MeetingRun r = lag_teams([&] { return meeting(small_parts, mic, sys, n_paced, false, true); });
        std::printf("  paced %zu s: %zu finals during the audio, delays", n_paced / 16000, r.final_lag_s.size());
        for (double d : r.final_lag_s) std::printf(" %.2f", d);
        std::printf(" s\n");
        lag.push_back(max_of(r.final_lag_s));
      }
      kb::Figures lag_f = kb::against_fixed(lag, 3.0);
      lag_f.ours_teams = lag_teams.teams();
      kb::report({"meeting live stream, small diarizer, paced: latest final after the end of its speech", threads, "s",
                  "budget of 3 s", kb::ratio_at_most(1.0)},
                 lag_f);
      // Silence, paced: the meeting against the same with a diarizer that
      // costs nothing (what is left is the voice-activity model's). The
      // first 36 s go unpaced: the diarizer's speaker cache fills after some
      // 27 s, and only from then on does each step see the length it keeps
      // in a long meeting (twice the work of the first steps); the 23 s
      // after them are paced, two rounds of its FIFO.
      const size_t n_warm = 36 * 16000, n_quiet = n_warm + 23 * 16000;
      const auto qm = quiet(n_quiet, 7), qs = quiet(n_quiet, 8);
      auto vad_only = fakes.parts();
      vad_only.voice_activity = parts.voice_activity;
      std::vector<double> beyond_vad;
      for (int i = 0; i < kb::kMinRounds; ++i) {
        const double with =
            quiet_teams([&] { return meeting(small_parts, qm, qs, n_quiet, false, true, n_warm).cpu_per_audio_s; });
        const double vad = meeting(vad_only, qm, qs, n_quiet, false, true, n_warm).cpu_per_audio_s;
        std::printf("  silence after %zu s: %.3f CPU s per s of audio, %.3f of it the voice-activity model's\n",
                    n_warm / 16000, with, vad);
        beyond_vad.push_back(std::max(1e-6, with - vad));
      }
      kb::Figures quiet_f = kb::against_fixed(beyond_vad, 1.0);
      quiet_f.ours_teams = quiet_teams.teams();
      kb::report({"meeting live stream, small diarizer, silence: CPU beyond the voice-activity model", threads,
                  "cores", "one core", kb::ratio_at_most(0.10)},
                 quiet_f);
    }
  }
  // The small Sortformer trained on espeak-ng conversations: its real-time
  // factor on every count, the full-size figures above beside it.
  if (runs("trained") && !std::filesystem::exists(trained))
    std::printf("no trained Sortformer at %s: its figures are left out\n", trained.c_str());
  if (runs("trained") && std::filesystem::exists(trained)) {
    setenv("KAVLO_SORTFORMER_MODEL_PATH", trained.c_str(), 1);
    vm::GlobalModel<vm::SortformerRuntime> small(vm::ShutdownStep::Sortformer, vm::init_sortformer_runtime, shutdown);
    if (auto rt = loaded(small, "trained")) {
      SortformerModel* sm = (*rt)->handle();
      auto small_parts = parts;
      small_parts.live_diarizer = mt::live_diarizer_on(small);
      for (int threads : kb::thread_counts(kb::default_thread_counts())) {
        sortformer::set_cpu_threads(*sm, threads);
        std::vector<double> rtf;
        kb::TeamMeter teams;
        for (int i = 0; i < kb::kMinRounds; ++i)
          rtf.push_back(teams([&] { return meeting(small_parts, mic, sys, n_short).rtf; }));
        kb::Figures f = kb::against_fixed(rtf, 1.0);
        f.ours_teams = teams.teams();
        kb::report({"meeting live stream, two tracks, 60 s, trained small Sortformer: real-time factor", threads,
                    "s per s of audio", "real time", kb::ratio_at_most(1.0)},
                   f);
      }
    }
  }
  // The long run on the largest thread count asked: memory stays flat.
  if (!runs("long")) return 0;
  int all = 1;
  for (int threads : kb::thread_counts(kb::default_thread_counts())) all = std::max(all, threads);
  sortformer::set_cpu_threads(*m, all);
  std::printf("  %d threads, %.0f s:\n", all, long_seconds);
  const MeetingRun r = meeting(parts, mic, sys, n_long, true);
  std::printf("  %d threads, %.0f s: real-time factor %.3f, final transcripts %zu, audio time %.1f s\n", all,
              long_seconds, r.rtf, r.finals, r.audio_time);
  if (r.resident_kb.size() >= 3)
    std::printf("  resident memory from minute 2 to the end: %+ld kB\n", r.resident_kb.back() - r.resident_kb[1]);
  std::printf("  peak resident memory: %ld kB\n", status_kb("VmHWM:"));
  return 0;
}

// The registry behind the meeting performance gauges: running recording
// sessions, their audio figures, one observation set cached for a second,
// and the two stop-time histograms.
#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <unistd.h>

#include "kavlo/base/metrics.hpp"
#include "vantro/session_runtime/performance_metrics/performance_metrics.hpp"
#include "vantro/session_runtime/recording_session/recording_session.hpp"

namespace vantro::session_runtime {

namespace {
using Key = std::pair<std::string, uint64_t>;
constexpr const char* kPrefix = "vantro.meeting.native.";

// Source 0 is reported as the microphone and any other value as system audio.
struct InputBuffer {
  uint8_t source = 0;
  uint64_t backlog = 0;
  std::optional<double> duration;
};
struct QueueFigure {
  MeetingQueueKind kind = MeetingQueueKind::CheckpointFlac;
  uint64_t backlog = 0;
};
// The latest figures of one session generation, without history. Each new value replaces the one
// before it.
struct AudioStats {
  std::optional<double> elapsed;
  std::vector<InputBuffer> buffers;
  std::vector<QueueFigure> queues;
};

// No function here holds two of the registry, stats, cache and sampler locks at once, so there is
// no lock order to keep. Keep it that way when adding code.
std::mutex g_registry_mu;
std::vector<MeetingMetricSession> g_sessions;  // registration order
std::mutex g_stats_mu;
// Figures may arrive for a session that isn't registered; they are reported only while it is in
// g_sessions.
std::map<Key, AudioStats> g_stats;

struct Cache {
  bool valid = false;
  std::vector<MeetingMetricSession> sessions;
  std::vector<MeetingObservation> observations;
  std::chrono::steady_clock::time_point expiry;
};
std::mutex g_cache_mu;
Cache g_cache;
// Counts the collections that had to be computed instead of being served from the cache.
std::atomic<uint64_t> g_computations{0};

// CPU and memory of the machine and of this process, from /proc (the only
// system information source on this platform; no Debian library offers it
// in a smaller form).
struct SystemSampler {
  uint64_t last_total = 0, last_idle = 0, last_proc = 0;
  // NAN means that no interval has been measured yet, and the process gauge is left out while it
  // stands. The machine figure starts at 0 instead and is reported from the first collection on.
  double cpu = 0, proc_cpu = NAN;
  uint64_t mem_used = 0, mem_total = 0;
  void refresh() {
    std::ifstream stat("/proc/stat");
    std::string cpu_label;
    uint64_t v[8] = {};
    stat >> cpu_label;
    for (auto& x : v) stat >> x;
    // The first line of /proc/stat lists user, nice, system, idle, iowait, irq, softirq and steal
    // time. Idle and iowait together count as idle. Guest time, further along, is already part of
    // user time.
    uint64_t idle = v[3] + v[4], total = 0;
    for (auto x : v) total += x;
    std::ifstream self("/proc/self/stat");
    std::string line;
    std::getline(self, line);
    uint64_t proc = 0;
    // The command name stands in parentheses and may itself contain blanks or parentheses, so
    // splitting starts after the last one. The next field is number 3, and fields 14 and 15 are
    // the process's user and system time.
    if (auto p = line.rfind(')'); p != std::string::npos) {
      std::istringstream rest(line.substr(p + 2));
      std::string f;
      for (int i = 3; i <= 15 && rest >> f; ++i)
        if (i == 14 || i == 15) proc += std::strtoull(f.c_str(), nullptr, 10);
    }
    // The counters only mean something as differences, so the first call just stores them, and a
    // call without progress keeps the old percentages. With total up by 400 and idle by 300 the
    // machine is at 25%. A process up by 100 on 4 processors is at 100%, which is one full core.
    if (last_total && total > last_total) {
      double dt = double(total - last_total);
      cpu = 100.0 * (1.0 - double(idle - last_idle) / dt);
      long ncpu = sysconf(_SC_NPROCESSORS_ONLN);
      proc_cpu = 100.0 * double(proc - last_proc) / dt * double(ncpu > 0 ? ncpu : 1);
    }
    last_total = total, last_idle = idle, last_proc = proc;
    std::ifstream mem("/proc/meminfo");
    std::string key;
    uint64_t kb = 0, available = 0;
    std::string unit;
    while (mem >> key >> kb >> unit) {
      if (key == "MemTotal:") mem_total = kb * 1024;
      if (key == "MemAvailable:") available = kb * 1024;
    }
    mem_used = mem_total > available ? mem_total - available : 0;
  }
};
std::mutex g_sampler_mu;
SystemSampler g_sampler;

// Runs f under the stats lock, so f must not call anything that takes that lock again. The first
// write for a pair creates its entry. The cached set is dropped because it was built from older
// figures.
template <typename F>
void write_stats(const std::string& id, uint64_t generation, F&& f) {
  {
    std::lock_guard lk(g_stats_mu);
    f(g_stats[{id, generation}]);
  }
  clear_meeting_observation_cache();
}

void add(std::vector<MeetingObservation>& out, const MetricAttributes& attrs, const char* name, double v) {
  out.push_back({attrs, std::string(kPrefix) + name, v});
}
}  // namespace

// Indexed by the enum's numeric value, so the names must follow its order and a new kind needs a
// new name here.
const char* meeting_queue_kind_text(MeetingQueueKind kind) {
  static const char* const names[] = {"checkpoint_flac", "intermediate_flac", "meeting_grpc",
                                      "meeting_local",   "mic_resampler",     "system_resampler"};
  return names[static_cast<size_t>(kind)];
}

void register_meeting_metric_session(MeetingMetricSession session) {
  std::lock_guard lk(g_registry_mu);
  // Registering the same pair again replaces the old entry and moves it to the end of the list.
  std::erase_if(g_sessions, [&](const auto& s) {
    return s.session_id == session.session_id && s.generation == session.generation;
  });
  g_sessions.push_back(std::move(session));
}

void unregister_meeting_metric_session(const std::string& session_id, uint64_t generation) {
  std::lock_guard lk(g_registry_mu);
  std::erase_if(g_sessions, [&](const auto& s) { return s.session_id == session_id && s.generation == generation; });
}

void record_input_buffer_stats(const std::string& id, uint64_t generation, uint8_t source, uint64_t backlog,
                               std::optional<double> duration) {
  write_stats(id, generation, [&](AudioStats& s) {
    // Each source has one entry: it is overwritten if present, with the return leaving the lambda,
    // and added otherwise.
    for (auto& b : s.buffers)
      if (b.source == source) return void(b = {source, backlog, duration});
    s.buffers.push_back({source, backlog, duration});
  });
}

void record_queue_backlog(const std::string& id, uint64_t generation, MeetingQueueKind kind, uint64_t backlog) {
  write_stats(id, generation, [&](AudioStats& s) {
    for (auto& q : s.queues)
      if (q.kind == kind) return void(q.backlog = backlog);
    s.queues.push_back({kind, backlog});
  });
}

void record_elapsed(const std::string& id, uint64_t generation, double seconds) {
  write_stats(id, generation, [&](AudioStats& s) { s.elapsed = seconds; });
}

void clear_meeting_observation_cache() {
  std::lock_guard lk(g_cache_mu);
  g_cache.valid = false;
  g_cache.observations.clear();
}

MetricAttributes meeting_metric_session_attributes(const MeetingMetricSession& s) {
  MetricAttributes a = {{"session_id", s.session_id},
                        {"generation", std::to_string(s.generation)},
                        {"inference_backend", s.inference_backend == InferenceBackend::Local ? "local" : "server"},
                        {"telemetry_source", "native"},
                        {"process_role", "native_runtime"}};
  // Unset and empty values are left out, so no optional attribute is reported without content.
  auto opt = [&](const char* k, const std::optional<std::string>& v) {
    if (v && !v->empty()) a.emplace_back(k, *v);
  };
  opt("user_id", s.user_id);
  opt("db_user_id", s.db_user_id);
  opt("device_id", s.device_id);
  // The device id goes out under two keys.
  opt("device.id", s.device_id);
  opt("app.version", s.app_version);
  opt("app.build", s.app_build);
  opt("app.commit", s.app_commit);
  opt("deployment.environment", s.deployment_environment);
  opt("device.platform", s.device_platform);
  return a;
}

MetricAttributes meeting_metric_attributes(const std::string& id, uint64_t generation, const MetricAttributes& extra) {
  std::optional<MeetingMetricSession> found;
  {
    std::lock_guard lk(g_registry_mu);
    // Registration keeps each pair unique, so at most one entry matches and the loop needs no
    // early exit.
    for (const auto& s : g_sessions)
      if (s.session_id == id && s.generation == generation) found = s;
  }
  // An unregistered session gets only what the arguments tell, so inference_backend is missing
  // there.
  MetricAttributes a = found ? meeting_metric_session_attributes(*found)
                             : MetricAttributes{{"session_id", id},
                                                {"generation", std::to_string(generation)},
                                                {"telemetry_source", "native"},
                                                {"process_role", "native_runtime"}};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

// Takes short copies of the sessions and the figures under their locks and builds the observations
// without holding any, so recording threads don't wait for the whole collection.
std::vector<MeetingObservation> collect_meeting_performance_observations() {
  std::vector<MeetingMetricSession> sessions;
  {
    std::lock_guard lk(g_registry_mu);
    sessions = g_sessions;
  }
  // With nothing being recorded, /proc isn't read at all.
  if (sessions.empty()) return {};
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lk(g_cache_mu);
    // Registering and unregistering don't clear the cache, so the session list is compared too. A
    // changed list forces a new computation even within the second.
    if (g_cache.valid && g_cache.expiry > now && g_cache.sessions == sessions) return g_cache.observations;
  }
  ++g_computations;
  double cpu, proc_cpu;
  uint64_t used, total;
  {
    std::lock_guard lk(g_sampler_mu);
    g_sampler.refresh();
    cpu = std::max(0.0, g_sampler.cpu / 100.0);
    proc_cpu = g_sampler.proc_cpu / 100.0;
    used = g_sampler.mem_used;
    total = g_sampler.mem_total;
  }
  std::map<Key, AudioStats> stats;
  {
    std::lock_guard lk(g_stats_mu);
    stats = g_stats;
  }
  std::vector<MeetingObservation> out;
  for (const auto& s : sessions) {
    const MetricAttributes attrs = meeting_metric_session_attributes(s);
    add(out, attrs, "active_sessions", 1);
    add(out, attrs, "system.cpu.utilization", cpu);
    // The finite check has to come first: std::max(0.0, NAN) gives 0.0 and would report an
    // unmeasured value as an idle process.
    if (std::isfinite(proc_cpu)) add(out, attrs, "process.cpu.utilization", std::max(0.0, proc_cpu));
    add(out, attrs, "system.memory.usage", double(used));
    add(out, attrs, "system.memory.total", double(total));
    auto it = stats.find({s.session_id, s.generation});
    // A session without audio figures still reports the machine and process gauges above.
    if (it == stats.end()) continue;
    const AudioStats& a = it->second;
    for (const auto& b : a.buffers) {
      MetricAttributes ba = attrs;
      ba.emplace_back("audio_source", b.source == 0 ? "microphone" : "system");
      add(out, ba, "audio.input.buffer.backlog", double(b.backlog));
      if (b.duration && std::isfinite(*b.duration)) {
        add(out, ba, "audio.input.buffer.duration", *b.duration);
        // isnormal rules out zero, NaN and infinity before the division. A buffer of 2 s after 40
        // s of recording gives 0.05.
        if (a.elapsed && std::isnormal(*a.elapsed) && *a.elapsed > 0) {
          double ratio = *b.duration / *a.elapsed;
          if (std::isfinite(ratio)) add(out, ba, "audio.input.buffer.duration_elapsed_ratio", std::max(0.0, ratio));
        }
      }
    }
    for (const auto& q : a.queues) {
      MetricAttributes qa = attrs;
      qa.emplace_back("queue", meeting_queue_kind_text(q.kind));
      add(out, qa, "audio.pipeline.queue.backlog", double(q.backlog));
    }
    if (a.elapsed && std::isfinite(*a.elapsed)) add(out, attrs, "recording.elapsed", *a.elapsed);
  }
  std::lock_guard lk(g_cache_mu);
  // The second counts from the start of the collection, not from its end.
  g_cache = {true, sessions, out, now + std::chrono::seconds(1)};
  return out;
}

uint64_t meeting_observation_computations() { return g_computations.load(); }

namespace {
kavlo::metrics::Histogram& histogram(const char* name) {
  static std::mutex mu;
  // Allocated once and never freed, so it can still be used while other static objects are
  // destroyed. Map entries don't move when others are added, so the returned reference stays valid
  // after the lock is released.
  static std::map<std::string, kavlo::metrics::Histogram>* made = new std::map<std::string, kavlo::metrics::Histogram>();
  std::lock_guard lk(mu);
  auto it = made->find(name);
  if (it == made->end()) {
    auto meter = kavlo::metrics::meter(performance_metrics::kMeetingPerformanceMeter);
    it = made->emplace(name, meter.f64_histogram(std::string(kPrefix) + name, "", "s")).first;
  }
  return it->second;
}
kavlo::metrics::Attributes to_attrs(const MetricAttributes& a) {
  kavlo::metrics::Attributes out;
  for (const auto& [k, v] : a) out.emplace_back(k, v);
  return out;
}
}  // namespace

void record_checkpoint_ready_duration(double seconds, const MetricAttributes& attributes) {
  histogram("stop.checkpoint_ready.duration").record(seconds, to_attrs(attributes));
}
void record_checkpoint_finalize_duration(double seconds, const MetricAttributes& attributes) {
  histogram("stop.checkpoint_finalize.duration").record(seconds, to_attrs(attributes));
}

// The collection returns its own copy, so moving the strings out of it leaves the cached set
// whole.
void install_meeting_performance_source() {
  performance_metrics::set_meeting_performance_sample_source([] {
    std::vector<performance_metrics::MeetingPerformanceSample> out;
    for (auto& o : collect_meeting_performance_observations())
      out.push_back({std::move(o.instrument), o.value, std::move(o.attributes)});
    return out;
  });
}

#ifdef KAVLO_TEST_HOOKS
// The computation counter, the sampler and the histograms keep their state, so a test has to
// measure the counter as a difference.
void reset_meeting_performance_for_tests() {
  {
    std::lock_guard lk(g_registry_mu);
    g_sessions.clear();
  }
  {
    std::lock_guard lk(g_stats_mu);
    g_stats.clear();
  }
  clear_meeting_observation_cache();
}
#endif

}  // namespace vantro::session_runtime

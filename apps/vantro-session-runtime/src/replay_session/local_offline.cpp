// The local offline replay: the whole checkpoint through the on-device
// offline meeting processing on a worker thread, while the session thread
// keeps answering commands (Stop cancels), then the normalised audio
// output, the result and the stored meeting analyses.
#include <chrono>
#include <mutex>
#include <variant>

#include <fmt/format.h>

#include "kavlo/base/log.hpp"
#include "replay_internal.hpp"
#include "vantro/session_runtime/server/session_thread.hpp"

namespace vantro::session_runtime {

namespace {
constexpr const char* T = kReplayTarget;
// Upper bound on how long a queued command waits while the worker is still busy: the session
// thread blocks on the result for at most 50 ms, then looks at the command queue again.
constexpr std::chrono::milliseconds kWaitSlice{50};
constexpr std::size_t kWorkerStack = 2u << 20;

std::mutex g_mu;
// The slot is allocated on first use and never deleted, so no static destructor drops the
// processor at process exit. Both callers hold g_mu while they touch it.
std::shared_ptr<OfflineMeetingProcessor>& processor_slot() {
  static auto* s = new std::shared_ptr<OfflineMeetingProcessor>();
  return *s;
}
// Hands out a copy of the pointer taken under the lock. A run keeps its own reference, so
// installing another processor later does not pull the current one from under it.
std::shared_ptr<OfflineMeetingProcessor> installed_processor() {
  std::lock_guard lk(g_mu);
  return processor_slot();
}

void publish_meeting_state(const ReplayRun& r, MeetingStreamStatus status, std::optional<TranscriptState> transcript,
                           std::optional<std::string> error) {
  MeetingStateUpdate u;
  u.session_id = r.state.session_id;
  u.generation = r.state.generation;
  u.status = status;
  u.state = std::move(transcript);
  u.error = std::move(error);
  session_registry_apply_stream_update(r.registry, std::move(u));
}

// An unreadable list and a list without one parsable line both come back as nullopt, never as an
// empty vector. Single lines that do not parse are skipped.
std::optional<std::vector<CheckpointMeetingAnalysis>> timed_events(const CheckpointPaths& paths) {
  auto lines = read_meeting_analysis(paths);
  if (!lines) return std::nullopt;
  std::vector<CheckpointMeetingAnalysis> events;
  for (const auto& line : *lines)
    if (auto e = parse_checkpoint_meeting_analysis(line)) events.push_back(std::move(*e));
  if (events.empty()) return std::nullopt;
  return events;
}

// Requires meeting_config to be set, because it is dereferenced unchecked; run() tests it before
// choosing this path.
OfflineMeetingConfig offline_config(const ReplayRun& r) {
  const MeetingConfig& m = *r.args.replay.meeting_config;
  OfflineMeetingConfig c;
  // The cast to the base part makes the assignment fill only the shared engine settings and leaves
  // the other fields of the config for the lines below.
  static_cast<MeetingEngineSettings&>(c) = meeting_engine_settings(m);
  c.session_id = r.state.session_id;
  c.meeting_analysis_events = timed_events(r.paths);
  c.skip_llm_cleanup = false;
  return c;
}

// Gives the refusal text for a command. Stop yields nullptr, so the caller must handle Stop before
// it asks for a text.
const char* refusal(const SessionCommand& c) {
  return std::visit(
      [](const auto& p) -> const char* {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, command::Pause>) return "Pause is not supported during local offline replay";
        if constexpr (std::is_same_v<P, command::Resume>) return "Resume is not supported during local offline replay";
        if constexpr (std::is_same_v<P, command::SetAudioInputDevice>)
          return "Audio input switching is not supported during local offline replay";
        if constexpr (std::is_same_v<P, command::MeetingConfigUpdate>)
          return "Meeting config updates are not supported during local offline replay";
        if constexpr (std::is_same_v<P, command::DictationConfigUpdate>)
          return "Dictation config updates are not valid for meeting replay sessions";
        return nullptr;  // Stop
      },
      c.payload);
}
}  // namespace

// Affects runs that start afterwards. With a null pointer installed, a run ends with the "not
// available in this build" error.
void set_offline_meeting_processor(std::shared_ptr<OfflineMeetingProcessor> processor) {
  std::lock_guard lk(g_mu);
  processor_slot() = std::move(processor);
}

kavlo::Status run_local_offline_replay(ReplayRun& r) {
  const std::string& id = r.state.session_id;
  publish_meeting_state(r, MeetingStreamStatus::Connecting, std::nullopt, std::nullopt);
  // Shared by the session thread, which sets it on Stop, and the request held by the worker.
  auto cancelled = std::make_shared<std::atomic<bool>>(false);

  OfflineMeetingRequest request{id,     r.state.generation, r.paths.audio, offline_config(r),
                                cancelled, r.registry};
  using Outcome = kavlo::Result<OfflineMeetingResult>;
  // One place is enough, since the worker sends at most one outcome and its try_send therefore
  // finds the channel empty.
  auto [tx, rx] = kavlo::make_channel<Outcome>(1);
  auto processor = installed_processor();
  SessionThread worker;
  // The sender is moved into the body, so the channel closes once the body is gone. That is how
  // the session thread notices a worker that ended without an outcome.
  auto body = [processor, request = std::move(request), tx = std::move(tx)]() mutable {
    std::optional<Outcome> out;
    try {
      out = processor ? processor->run_offline_meeting(request)
                      : Outcome(kavlo::fail("On-device offline meeting processing is not available in this build"));
    } catch (...) {
      // No result: the session thread sees the channel close.
    }
    if (out) (void)tx.try_send(std::move(*out));
  };
  if (!SessionThread::start(std::move(body), worker, kWorkerStack)) return kavlo::fail("failed to spawn thread");
  // The caller is told of the start only once the worker runs; a failed spawn returns without this
  // reply.
  r.args.reply.send(SessionCallResult{id, r.state.generation});

  std::optional<Outcome> result;
  while (!result) {
    if (auto c = r.args.commands.try_recv()) {
      if (std::holds_alternative<command::Stop>(c->payload)) {
        KLOG_INFO(T, "Local offline meeting replay received Stop; requesting cancellation", {{"session_id", id}});
        // Only asks for cancellation. Stop is acknowledged at once, and the loop goes on until the
        // worker delivers its outcome, which may still be a finished result if the work ended
        // first.
        cancelled->store(true);
        (void)c->reply.try_send(SessionCallResult{id, r.state.generation});
      } else {
        (void)c->reply.try_send(std::unexpected(session_error_invalid_state(id, refusal(*c))));
      }
      // Goes straight back to the queue, so waiting commands are all answered before the thread
      // blocks on the result again.
      continue;
    }
    // A timeout matches neither branch below and simply starts the next pass.
    auto got = rx.recv_timeout(kWaitSlice);
    if (got) {
      result = std::move(*got);
    } else if (got.error() == kavlo::RecvError::Disconnected) {
      worker.join();
      return kavlo::fail("Local offline meeting replay completion channel disconnected unexpectedly");
    }
  }
  worker.join();

  // There are two layers here: *result is the worker's outcome, and **result is the value inside
  // it when it succeeded.
  if (!*result) {
    const kavlo::Error& e = result->error();
    // Cancellation counts as a successful run, but it returns before the audio output, the
    // Completed update and the stored analyses.
    if (is_offline_meeting_cancelled(e)) {
      KLOG_INFO(T, "Local offline meeting cancelled by Stop command", {{"session_id", id}});
      return {};
    }
    // The error text is taken for the update before the error itself is moved into the return
    // value.
    publish_meeting_state(r, MeetingStreamStatus::Error, std::nullopt, e.display());
    return kavlo::fail(std::move(result->error()));
  }
  OfflineMeetingResult& done = **result;
  // A failed audio output is logged and does not fail the run; the transcript is still published.
  if (r.args.replay.audio_output)
    if (auto st = normalize_stereo_flac(r.paths.audio, *r.args.replay.audio_output); !st)
      KLOG_WARN(T, "Failed to normalize replay audio output", {{"error", st.error().display()}});
  publish_meeting_state(r, MeetingStreamStatus::Completed,
                        TranscriptState{done.audio_time_seconds, 0, std::move(done.transcripts)}, std::nullopt);
  replay_meeting_analysis_events(r.args, r.state, r.paths, done.audio_length_ns);
  return {};
}

}  // namespace vantro::session_runtime

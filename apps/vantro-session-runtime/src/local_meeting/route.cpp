// The recording session's on-device meeting route over the meeting engine's
// live stream.
#include "vantro/session_runtime/local_meeting/route.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "kavlo/base/log.hpp"
#include "vantro/voice_engine/meeting/stream.hpp"

namespace vantro::session_runtime {

namespace ve = vantro::voice_engine::meeting;

namespace {

// What the stream's thread leaves for the session when it ends.
struct ObservationSender {
  std::mutex mu;
  kavlo::Sender<ve::LocalMeetingInput> tx;
  uint64_t dropped = 0;  // lists that found the input full
};

// The route's two threads. A route dropped without finish() (a session
// that ended on an error path) still ends them: the bridge is told the
// recorder stopped, which ends the stream too, and both are joined.
struct RouteThreads {
  std::thread bridge, worker;
  std::shared_ptr<std::atomic<bool>> stopped;
  void join() {
    if (bridge.joinable()) bridge.join();
    if (worker.joinable()) worker.join();
  }
  ~RouteThreads() {
    if (stopped) stopped->store(true, std::memory_order_release);
    join();
  }
};

struct RouteEnd {
  std::mutex mu;
  bool finished = false;
  std::optional<std::string> failure;
  std::optional<std::string> panic;
};

}  // namespace

ve::LocalMeetingStreamConfig local_meeting_config(const MeetingConfig& c) {
  ve::LocalMeetingStreamConfig out;
  static_cast<MeetingEngineSettings&>(out) = meeting_engine_settings(c);
  out.skip_llm_cleanup = false;
  out.asr_language_mode = ve::kAsrLanguageModeUnset;
  return out;
}

kavlo::Result<StartedMeetingRoute> LocalMeetingRoutes::start_backend(const MeetingRouteRequest& request) {
  if (!backend_) return kavlo::fail("the meeting backend worker is not available in this build");
  return backend_->start_backend(request);
}

kavlo::Result<StartedMeetingRoute> LocalMeetingRoutes::start_local(const MeetingRouteRequest& request) {
  auto [audio_tx, audio_rx] = kavlo::make_channel<LocalMeetingAudio>(kLocalMeetingInputCapacity);
  auto [input_tx, input_rx] = kavlo::make_channel<ve::LocalMeetingInput>(kLocalMeetingInputCapacity);
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  auto end = std::make_shared<RouteEnd>();
  // Samples the session dropped before they reached the stream: the stream
  // keeps its clock on captured time over them, but they were not heard.
  auto skipped = std::make_shared<std::atomic<uint64_t>>(0);
  const LocalMeetingEventSink sink = request.local_sink;

  ve::LocalMeetingEventFn on_event = [sink, end, skipped](ve::LocalMeetingStreamEvent ev) {
    LocalMeetingEvent out;
    if (auto* p = std::get_if<ve::LocalMeetingProgress>(&ev)) {
      out.kind = LocalMeetingEvent::Kind::Update;
      out.state = TranscriptState{p->audio_time, uint64_t(p->sequence), std::move(p->transcripts)};
    } else if (auto* f = std::get_if<ve::LocalMeetingFinished>(&ev)) {
      out.kind = LocalMeetingEvent::Kind::Finished;
      out.received_audio_time = std::max(0.0, f->audio_time - double(skipped->load()) / 16000.0);
      out.state = TranscriptState{f->audio_time, uint64_t(f->sequence), std::move(f->transcripts)};
      std::lock_guard lk(end->mu);
      end->finished = true;
    } else {
      out.kind = LocalMeetingEvent::Kind::Failed;
      out.message = std::get<ve::LocalMeetingFailed>(ev).message;
      std::lock_guard lk(end->mu);
      end->failure = out.message;
    }
    sink.on_local_meeting_event(out);
  };

  // Moves the session's audio blocks onto the stream's input, in order, and
  // the recorder-stopped notice after the last block sent before it.
  auto bridge = [rx = std::move(audio_rx), tx = input_tx, stopped, skipped]() mutable {
    auto forward = [&](LocalMeetingAudio a) {
      skipped->fetch_add(a.skipped_samples);
      return tx.send(ve::LocalMeetingAudio{std::move(a.microphone), std::move(a.system), a.skipped_samples}).has_value();
    };
    for (;;) {
      if (stopped->load(std::memory_order_acquire)) {
        while (auto a = rx.try_recv())
          if (!forward(std::move(*a))) return;
        (void)tx.send(ve::RecorderStopped{});
        return;
      }
      auto a = rx.recv_timeout(std::chrono::milliseconds(20));
      if (a) {
        if (!forward(std::move(*a))) return;
      } else if (a.error() == kavlo::RecvError::Disconnected) {
        // The notice may have come just before the channel closed.
        if (stopped->load(std::memory_order_acquire)) (void)tx.send(ve::RecorderStopped{});
        return;
      }
    }
  };

  ve::LocalMeetingStreamConfig config = local_meeting_config(request.config);
  // At shutdown the meeting is finalised without waiting for its transcript.
  config.abandon = request.local_sink.registry.shutting_down;
  std::thread bridge_thread, worker;
  try {
    bridge_thread = std::thread(std::move(bridge));
    worker = std::thread([config = std::move(config), on_event = std::move(on_event), rx = std::move(input_rx),
                          parts = parts_, end]() mutable {
      auto st = ve::local_meeting_stream_thread(std::move(config), std::move(on_event), std::move(rx), std::move(parts));
      if (!st) {
        std::lock_guard lk(end->mu);
        end->panic = st.error().display();
      }
    });
  } catch (const std::exception& e) {
    stopped->store(true);
    if (bridge_thread.joinable()) bridge_thread.join();
    return kavlo::fail(fmt::format("failed to spawn local meeting pipeline thread: {}", e.what()));
  }
  auto threads = std::make_shared<RouteThreads>();
  threads->bridge = std::move(bridge_thread), threads->worker = std::move(worker), threads->stopped = stopped;

  StartedMeetingRoute route;
  route.local = std::move(audio_tx);
  route.stopped.local_recorder_stopped = [stopped] {
    stopped->store(true, std::memory_order_release);
    return true;
  };
  auto observations = std::make_shared<ObservationSender>();
  observations->tx = std::move(input_tx);
  route.speaker_observations = [observations, id = request.session_id](std::vector<std::string> people, double time) {
    std::vector<ve::SpeakerObservation> list;
    for (auto& p : people) list.push_back({std::move(p), time});
    std::lock_guard lk(observations->mu);
    if (list.empty() || !observations->tx.valid()) return;
    const size_t count = list.size();
    if (auto r = observations->tx.try_send(std::move(list)); !r) {
      ++observations->dropped;
      KLOG_WARN(ve::kStreamTarget, "Dropped speaker observations: local meeting input full",
                {{"session_id", id}, {"observation_count", count}, {"time", time},
                 {"dropped_observation_lists_total", observations->dropped},
                 {"error_type", r.error() == kavlo::SendError::Full ? "speaker_observations_dropped_backpressure"
                                                                     : "speaker_observations_disconnected"}});
    }
  };
  route.finish = [threads, end, observations]() -> kavlo::Result<MeetingWorkerStatus> {
    {
      std::lock_guard lk(observations->mu);
      observations->tx = {};
    }
    threads->join();
    std::lock_guard lk(end->mu);
    if (end->panic) return kavlo::fail(fmt::format("Local meeting pipeline thread panicked: {}", *end->panic));
    if (end->failure) return kavlo::fail(*end->failure);
    if (end->finished) return MeetingWorkerStatus::Completed;
    return MeetingWorkerStatus::Incomplete;
  };
  return route;
}

void install_local_meeting_route(std::shared_ptr<MeetingRoutes> backend) {
  set_meeting_routes(std::make_shared<LocalMeetingRoutes>(std::move(backend)));
}

}  // namespace vantro::session_runtime

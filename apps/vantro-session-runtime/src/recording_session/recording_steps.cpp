// Per-block work of a recording session: samples conversion, the loudness
// post-process, the local meeting event sink and the route registry.
#include <chrono>
#include <cmath>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "kavlo/base/log.hpp"
#include "vantro/session_runtime/recording_session/recording_session.hpp"
#include "vantro/voice_engine/codec/loudness.hpp"

namespace vantro::session_runtime {

// Turns one event of the local route into a registry update for this session and generation.
// Update keeps the stream Streaming, Finished chooses between Completed and Incomplete, and Failed
// gives Error.
void LocalMeetingEventSink::on_local_meeting_event(const LocalMeetingEvent& event) const {
  MeetingStateUpdate u;
  u.session_id = session_id;
  u.generation = generation;
  u.state = event.state;
  switch (event.kind) {
    case LocalMeetingEvent::Kind::Update: u.status = MeetingStreamStatus::Streaming; break;
    case LocalMeetingEvent::Kind::Finished: {
      // Captured time is kept in nanoseconds. Without a counter it counts as 0, so the shortfall
      // test below cannot fire.
      const double captured = captured_audio_ns ? double(captured_audio_ns->load(std::memory_order_acquire)) / 1e9 : 0;
      // More than one second of captured audio that the route never received makes the transcript
      // partial. With 61.5 s captured and 60.2 s received the gap is 1.3 s, so Incomplete; with
      // 61.0 s captured it is 0.8 s and passes.
      const bool shortfall = captured - event.received_audio_time > 1.0;
      if (shortfall)
        KLOG_WARN(kRecordingTarget, "Local meeting input incomplete; preserving partial transcript for replay",
                  {{"session_id", session_id},
                   {"generation", generation},
                   {"captured_audio_time", captured},
                   {"received_audio_time", event.received_audio_time},
                   {"error_type", "transcript_coverage_shortfall"}});
      // A gap on the capture side marks the meeting Incomplete too, even when the route received
      // everything that was captured.
      const bool incomplete = capture_incomplete && capture_incomplete->load(std::memory_order_acquire);
      u.status = shortfall || incomplete ? MeetingStreamStatus::Incomplete : MeetingStreamStatus::Completed;
      break;
    }
    case LocalMeetingEvent::Kind::Failed:
      u.status = MeetingStreamStatus::Error;
      // Drops the state copied before the switch, so a failure carries its message and no
      // transcript state.
      u.state.reset();
      u.error = event.message;
      break;
  }
  session_registry_apply_stream_update(registry, std::move(u));
}

kavlo::Status run_loudness_post_process(const LoudnessPostProcessInput& in) {
  const auto f = [&] { return kavlo::log::Field("session_id", in.session_id); };
  KLOG_INFO(kRecordingTarget, "Starting loudness post-process thread", {f()});
  // Without both paths there is nothing to normalize, which counts as success.
  if (!in.intermediate_path || !in.output_path) {
    KLOG_INFO(kRecordingTarget, "Loudness post-process completed", {f()});
    return {};
  }
  KLOG_INFO(kRecordingTarget, "Starting meeting loudness normalization post-processing");
  // A channel without a gain keeps its level, since 1.0 changes nothing.
  const double mic_gain = in.mic_gain.value_or(1.0), sys_gain = in.sys_gain.value_or(1.0);
  std::error_code ec;
  // Sizes serve the log only, so a file that cannot be read counts as 0 bytes and does not stop
  // the work.
  auto size_of = [&](const std::string& p) {
    auto n = std::filesystem::file_size(p, ec);
    return ec ? uint64_t(0) : uint64_t(n);
  };
  std::vector<kavlo::log::Field> fields;
  if (in.mic_lufs) fields.emplace_back("mic_lufs", *in.mic_lufs);
  if (in.sys_lufs) fields.emplace_back("sys_lufs", *in.sys_lufs);
  fields.emplace_back("mic_gain", mic_gain);
  fields.emplace_back("sys_gain", sys_gain);
  fields.emplace_back("intermediate_size_bytes", size_of(*in.intermediate_path));
  fields.emplace_back("intermediate_path", *in.intermediate_path);
  fields.emplace_back("output_path", *in.output_path);
  KLOG_INFO(kRecordingTarget, "Normalizing meeting audio", fields);
  const auto start = std::chrono::steady_clock::now();
  auto st = voice_engine::codec::normalize_audio_file(*in.intermediate_path, *in.output_path, mic_gain, sys_gain);
  // Returns before the removal below, so a failed normalization leaves the intermediate file, and
  // with it the recording, on disk.
  if (!st) {
    KLOG_WARN(kRecordingTarget, "Loudness post-process failed", {f(), {"error", st.error().display()}});
    return st;
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  KLOG_INFO(kRecordingTarget, "Meeting audio normalization complete",
            {{"elapsed_ms", uint64_t(ms.count())}, {"output_size_bytes", size_of(*in.output_path)}});
  // remove returns false with no error code when the file did not exist, hence the second message.
  // Either case only warns, because the output is already written.
  if (!std::filesystem::remove(*in.intermediate_path, ec) || ec)
    KLOG_WARN(kRecordingTarget, "Failed to remove intermediate file",
              {{"err", ec ? ec.message() : std::string("file not found")}});
  KLOG_INFO(kRecordingTarget, "Loudness post-process completed", {f()});
  return {};
}

}  // namespace vantro::session_runtime

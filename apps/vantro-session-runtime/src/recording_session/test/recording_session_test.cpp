/*
 * Drives recording sessions from start to stop through the server's handlers and checks what they
 * leave behind: replies, session state, events, log fields, metrics and FLAC files. Synthetic
 * tracks supply a known signal, so the decoded files can be compared with what was captured, while
 * a scripted route stands in for the transcription side and decides when it finishes. Log lines
 * often serve as the signal that a session has reached a certain point, so the message texts are
 * part of what the tests depend on. The metrics tests call the registry without a server, and the
 * last test records in a child process that it kills.
 */
#include "vantro/session_runtime/recording_session/recording_session.hpp"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <random>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "recording_fixture.hpp"
#include "kavlo/testing/gguf_writer.hpp"
#include "kavlo/testing/small_disk.hpp"
#include "vantro/session_runtime/server/handlers.hpp"
#include "vantro/session_runtime/performance_metrics/performance_metrics.hpp"
#include "vantro/session_runtime/server/server.hpp"
#include "vantro/session_runtime/telemetry/otlp.hpp"
#include "vantro/session_runtime/test_support/fake_platform.hpp"
#include "vantro/session_runtime/test_support/log_capture.hpp"
#include "vantro/session_runtime/test_support/synthetic_tracks.hpp"
#include "vantro/voice_engine/codec/flac_reader.hpp"

namespace vantro::session_runtime {
namespace {

using namespace std::chrono_literals;
namespace ts = test_support;
using ts::LogCapture;

// Runs a shell command and returns its output, stderr included, followed by a line such as "rc=0".
// Callers look for that marker. If the command cannot be launched the result is empty, so such a
// check fails.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int rc = pclose(p);
  return out + "\nrc=" + std::to_string(WEXITSTATUS(rc));
}

// Integrated loudness of one channel as ffmpeg's ebur128 filter reports it.
double channel_lufs(const std::filesystem::path& file, int channel) {
  std::string out = run(fmt::format("ffmpeg -nostats -hide_banner -i '{}' -af 'pan=mono|c0=c{},ebur128' -f null -",
                                    file.string(), channel));
  // The filter prints running values and then a summary, so the last match is the figure for the
  // whole file. No match gives NAN, which fails both the greater-than and the less-than check of
  // the caller.
  auto p = out.rfind(" I: ");
  if (p == std::string::npos) return NAN;
  return std::strtod(out.c_str() + p + 4, nullptr);
}

// Decodes the whole file into interleaved samples. Reading ends at the end of the stream or at the
// first error, so a damaged file gives a shorter result and callers must check the size.
std::vector<int32_t> read_flac(const std::filesystem::path& path, uint32_t& channels) {
  voice_engine::codec::FlacFileReader r;
  EXPECT_TRUE(r.open(path));
  EXPECT_TRUE(r.read_metadata());
  channels = r.channels();
  std::vector<int32_t> all;
  for (;;) {
    auto chunk = r.read(1 << 16);
    if (!chunk || chunk->empty()) break;
    all.insert(all.end(), chunk->begin(), chunk->end());
  }
  return all;
}

// Correlation of one channel with a reference signal at 16 kHz, at the best
// lag within 40 ms (the resamplers delay the tracks a little).
double channel_correlation(const std::vector<int32_t>& inter, int ch, float (*ref)(double)) {
  // Expects stereo input, two samples to a frame, and compares at most the first two seconds.
  const size_t frames = inter.size() / 2, n = std::min<size_t>(frames, 16000 * 2);
  double best = 0;
  for (int lag = 0; lag < 640; lag += 4) {
    double sxy = 0, sxx = 0, syy = 0;
    // Leaves out the first 1000 frames, 62.5 ms, of the reference. The bound on i + lag keeps the
    // shifted index inside the recording.
    for (size_t i = 1000; i + lag < n; ++i) {
      double x = inter[2 * (i + lag) + ch], y = ref(double(i) / 16000.0);
      sxy += x * y, sxx += x * x, syy += y * y;
    }
    // Dividing by both energies makes the result independent of gain: 1 is the same shape at any
    // level. A silent channel has no energy and leaves best at 0.
    if (sxx > 0 && syy > 0) best = std::max(best, sxy / std::sqrt(sxx * syy));
  }
  return best;
}

// A local meeting route that takes every block and ends when the recorder
// stops, after an optional gate.
struct ScriptedRoutes : MeetingRoutes {
  // Grows only when finish drains the channel, so it stays 0 while the meeting runs.
  std::atomic<int> blocks{0};
  std::atomic<int> stopped{0};
  std::atomic<bool> finished{false};
  std::shared_future<void> release;  // finish waits for it when valid
  // Blocks the channel holds before the recorder finds it full. At 128 ms a block, 1000 blocks are
  // about two minutes, more than these meetings last.
  size_t capacity = 1000;
  // Taken from the request in start_local; the local finish reports through it, so that call must
  // come first.
  std::optional<LocalMeetingEventSink> sink;
  kavlo::Receiver<LocalMeetingAudio> rx;
  // While false, start_backend fails.
  bool backend = false;  // serve the backend route too
  kavlo::Receiver<MeetingCommand> backend_rx;

  kavlo::Result<StartedMeetingRoute> start_backend(const MeetingRouteRequest&) override {
    if (!backend) return kavlo::fail("no backend in this test");
    auto [tx, r] = kavlo::make_channel<MeetingCommand>(capacity);
    backend_rx = std::move(r);
    StartedMeetingRoute route;
    route.backend = std::move(tx);
    // The comma operator counts the call and then returns true.
    route.stopped.worker_recorder_stopped = [this](double) { return ++stopped, true; };
    route.finish = [this]() -> kavlo::Result<MeetingWorkerStatus> {
      while (backend_rx.try_recv()) ++blocks;
      finished = true;
      return MeetingWorkerStatus::Completed;
    };
    return route;
  }
  kavlo::Result<StartedMeetingRoute> start_local(const MeetingRouteRequest& req) override {
    auto [tx, r] = kavlo::make_channel<LocalMeetingAudio>(capacity);
    rx = std::move(r);
    sink = req.local_sink;
    StartedMeetingRoute route;
    route.local = std::move(tx);
    route.stopped.local_recorder_stopped = [this] { return ++stopped, true; };
    // The order matters: drain what was accepted, wait for the gate, report Finished, and only
    // then set the flag. A test that sees finished therefore knows that the event has been
    // delivered.
    route.finish = [this]() -> kavlo::Result<MeetingWorkerStatus> {
      while (rx.try_recv()) ++blocks;
      if (release.valid()) release.wait();
      // Reports exactly the captured time as received, so the sink finds no shortfall and the
      // final status rests on the capture side alone.
      sink->on_local_meeting_event({LocalMeetingEvent::Kind::Finished, TranscriptState{},
                                    double(sink->captured_audio_ns->load()) / 1e9, {}});
      finished = true;
      return MeetingWorkerStatus::Completed;
    };
    return route;
  }
};

// Adds to the server fixture the scripted routes, a record of the event kinds seen and short ways
// to start, stop and inspect a meeting.
class RecordingSessionTest : public RecordingServerFixture {
 protected:
  // Events arrive while the test body runs, so kinds is touched only with mu held.
  void on_event(const RuntimeEvent& ev) override {
    std::lock_guard lk(mu);
    kinds.push_back(std::string(event_kind(ev)));
  }
  void SetUp() override {
    // The routes go in before the server fixture is set up and come out after it is torn down, so
    // a session that is still ending finds them.
    set_meeting_routes(routes);
    ServerFixture::SetUp();
  }
  void TearDown() override {
    ServerFixture::TearDown();
    set_meeting_routes(nullptr);
    // The metric registry outlives the server, so it is emptied here to keep one test's sessions
    // out of the next.
    reset_meeting_performance_for_tests();
  }
  size_t count_kind(const std::string& k) {
    std::lock_guard lk(mu);
    return size_t(std::count(kinds.begin(), kinds.end(), k));
  }

  // Describes a meeting with local inference, which leads to start_local. With with_files false
  // neither path is set, for tests that look only at state, logs or routes.
  Start meeting(const std::string& id, bool with_files = true) {
    Start s;
    s.session_id = id;
    s.auth_context.app_user_id = "user-1";
    s.meeting_config = MeetingConfig{};
    s.meeting_config->inference_backend = InferenceBackend::Local;
    s.num_bands = 16;
    if (with_files) {
      s.checkpoint = (dir / "ckpt").string();
      s.audio_output = (dir / "meeting.flac").string();
    }
    return s;
  }
  // An empty w asks for a reply without waiting for the checkpoint or the transcript.
  SessionReply stop(const std::string& id, std::optional<StopWaitFor> w, StopReason r = StopReason::ManualStop) {
    return handle_stop_session(handle, Stop{id, r, w});
  }
  // Returns a copy made inside with, so the caller can read it after the map has changed. A
  // session that is not in the map gives nullopt.
  std::optional<SessionState> state_of(const std::string& id) {
    return handle.runtime.session_states->with([&](auto& m) -> std::optional<SessionState> {
      auto it = m.find(id);
      if (it == m.end()) return std::nullopt;
      return it->second;
    });
  }
  kavlo::testing::TempDir dir;
  std::shared_ptr<ScriptedRoutes> routes = std::make_shared<ScriptedRoutes>();
  std::mutex mu;
  std::vector<std::string> kinds;
};

// Follows one meeting through pause, resume, device switch and config update to its stop, then
// checks the files, the gains, the events and the gauges.
TEST_F(RecordingSessionTest, WholeMeetingLeavesCheckpointAndNormalisedOutput) {
  LogCapture logs;
  auto started = handle_start_session(handle, meeting("m1"));
  ASSERT_TRUE(started) << started.error().message();
  // The start replies only once the session is recording, so no polling is needed here.
  EXPECT_EQ(state_of("m1")->recorder_state, RecorderState::recording());
  std::this_thread::sleep_for(2s);

  // Commands.
  EXPECT_TRUE(handle_pause_session(handle, Pause{"m1"}));
  EXPECT_EQ(state_of("m1")->recorder_state, RecorderState::paused());
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(handle_resume_session(handle, Resume{"m1"}));
  EXPECT_TRUE(handle_set_audio_input_device(handle, SetAudioInputDevice{"m1", std::nullopt}));
  EXPECT_EQ(tracks->mic_calls, 1u) << "the current device is acknowledged without a rebuild";
  EXPECT_TRUE(handle_set_audio_input_device(handle, SetAudioInputDevice{"m1", std::string("USB mic")}));
  EXPECT_TRUE(handle_update_meeting_config(handle, MeetingConfigUpdate{"m1", std::vector<PeopleCandidate>{}, {}}));
  // The one command here that a meeting must refuse. It must not disturb the session, which goes
  // on for another four seconds.
  auto dict = handle_update_dictation_config(handle, DictationConfigUpdate{"m1"});
  ASSERT_FALSE(dict);
  EXPECT_EQ(dict.error().message(), "Dictation config update is not valid for meeting sessions");
  std::this_thread::sleep_for(4s);

  // Gauges of the running session.
  auto obs = collect_meeting_performance_observations();
  auto has = [&](const std::string& name) {
    return std::any_of(obs.begin(), obs.end(), [&](auto& o) { return o.instrument == "vantro.meeting.native." + name; });
  };
  for (const char* n : {"active_sessions", "system.memory.total", "audio.input.buffer.backlog",
                        "audio.pipeline.queue.backlog", "recording.elapsed"})
    EXPECT_TRUE(has(n)) << n;

  auto stopped = stop("m1", StopWaitFor::Transcription);
  ASSERT_TRUE(stopped) << stopped.error().message();
  // Read right after the reply, without waiting: a stop for Transcription must not return before
  // the route has finished.
  EXPECT_TRUE(routes->finished);
  EXPECT_TRUE(wait_completed("m1", 20s));
  // One opening at the start and one for the USB microphone. The request without a device name
  // opened none.
  EXPECT_EQ(tracks->mic_calls, 2u);
  EXPECT_EQ(tracks->devices.back(), std::optional<std::string>("USB mic"));

  // Checkpoint folder: metadata, stereo audio.flac that flac -t accepts.
  auto paths = checkpoint_file_paths(dir / "ckpt");
  auto md = read_checkpoint_metadata(paths);
  ASSERT_TRUE(md);
  EXPECT_EQ(md->session_id, "m1");
  EXPECT_EQ(md->kind, CheckpointKind::Meeting);
  EXPECT_NE(run("flac -t -s '" + paths.audio.string() + "'").find("rc=0"), std::string::npos);
  uint32_t channels = 0;
  auto ckpt = read_flac(paths.audio, channels);
  ASSERT_EQ(channels, 2u);
  // The two sleeps outside the pause give about 6 s of recording, so asking for more than 5 s
  // leaves some room.
  EXPECT_GT(ckpt.size() / 2, size_t(16000 * 5));
  EXPECT_GT(channel_correlation(ckpt, 0, ts::microphone_voice), 0.8) << "left is the microphone";
  EXPECT_GT(channel_correlation(ckpt, 1, ts::system_voice), 0.8) << "right is the system track";

  // Session output: the intermediate file is gone; each channel was measured
  // and given the gain that brings it to -16 LUFS, and the output (the two
  // channels mixed) is at -16 LUFS or a little louder, as ffmpeg measures it.
  EXPECT_FALSE(std::filesystem::exists(dir / "meeting.flac.intermediate.flac"));
  ASSERT_TRUE(std::filesystem::exists(dir / "meeting.flac"));
  // The voice detector rates the synthetic system voice below its 0.5 gate,
  // so only the microphone channel is measured; an unmeasured channel keeps
  // the gain 1.0.
  for (const char* ch : {"mic", "sys"}) {
    auto lufs = logs.field("Normalizing meeting audio", std::string(ch) + "_lufs");
    // The fields are absent when a channel was not measured, and the gain is logged in either
    // case. A microphone at -22 LUFS needs 6 dB, so its gain must be 10^(6/20), about 1.995.
    auto gain = logs.field("Normalizing meeting audio", std::string(ch) + "_gain");
    ASSERT_TRUE(gain) << ch;
    if (std::string(ch) == "mic") ASSERT_TRUE(lufs);
    if (lufs) EXPECT_NEAR(std::stod(*gain), std::pow(10.0, (-16.0 - std::stod(*lufs)) / 20.0), 1e-3) << ch;
    else EXPECT_EQ(std::stod(*gain), 1.0) << ch;
  }
  const double out_lufs = channel_lufs(dir / "meeting.flac", 0);
  // The range is wide on the loud side because the system channel is mixed in at its own level, on
  // top of a microphone brought to -16.
  EXPECT_GT(out_lufs, -17.0);
  EXPECT_LT(out_lufs, -11.0);

  EXPECT_GT(count_kind("sync_chunk"), 30u);
  // About 6 s at 128 ms a block make some 47 blocks, so 30 still holds when the machine is slow.
  EXPECT_GT(routes->blocks.load(), 30);
  // The route hears of the stop once, although the device switch rebuilt the pipeline in between.
  EXPECT_EQ(routes->stopped.load(), 1);
  for (const char* k : {"meeting_capture_stopped", "meeting_checkpoint_ready", "session_audio_output_ready"})
    EXPECT_EQ(count_kind(k), 1u) << k;
  EXPECT_TRUE(logs.contains("Checkpoint FLAC finalize duration recorded"));
  EXPECT_TRUE(logs.contains("System audio track stayed live for the whole session"));
}

TEST_F(RecordingSessionTest, AnomalyBurstRebuildsAndProjectsIncomplete) {
  LogCapture logs;
  // A burst of 50 (0.5 s of dropped audio, exactly the tolerance) rebuilds;
  // 5 more on the new track take the gap over it.
  tracks->mic_scripts[0].anomaly_at_chunk = 20;
  // Each anomaly stands for 10 ms. The first track drops 0.5 s, which is still tolerated, and the
  // second adds 0.05 s, so the total of 0.55 s exceeds the tolerance.
  tracks->mic_scripts[0].anomaly_count = 50;
  tracks->mic_scripts.push_back(tracks->mic_scripts[0]);
  tracks->mic_scripts[1].anomaly_count = 5;
  // The addresses are taken after push_back, which may move the scripts. Speed 4 brings the
  // anomalies sooner.
  for (auto* sc : {&tracks->mic_scripts[0], &tracks->mic_scripts[1], &tracks->sys_scripts[0]}) sc->speed = 4;
  ASSERT_TRUE(handle_start_session(handle, meeting("m2", false)));
  const char* report = "Recovered from a capture timing anomaly; capture continues";
  // Waits up to 20 s for the third report. Stopping earlier could end the meeting before the
  // second track's anomalies, and the gap would stay within the tolerance.
  for (int i = 0; i < 2000 && logs.count(report) < 3; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(logs.count(report), 3u) << "first of a run, the rebuild, first of the second run";
  ASSERT_TRUE(stop("m2", StopWaitFor::Transcription));
  // The five anomalies on the second track are too few for another rebuild, so the count stays at
  // 1.
  EXPECT_EQ(logs.field("Capture anomalies exceeded the continuity budget; rebuilding audio pipeline", "pipeline_recreates"),
            std::optional<std::string>("1"));
  EXPECT_GE(tracks->mic_calls, 2u);
  EXPECT_TRUE(logs.contains("Capture-side gap over completion tolerance; projecting meeting to Incomplete + recorder_error"));
  EXPECT_EQ(logs.field("Recording session recovered capture timing anomalies; total known capture gap accounted",
                       "projected_incomplete"),
            std::optional<std::string>("true"));
}

// Runs a meeting for each kind of wait and uses the gate to see what had finished when the reply
// came.
TEST_F(RecordingSessionTest, StopAnswersAtTheMomentItsWaitForAsks) {
  struct Case {
    std::optional<StopWaitFor> wait_for;
    bool route_finished_at_reply;
    bool checkpoint_final_at_reply;
  };
  for (const Case& c : {Case{std::nullopt, false, false}, Case{StopWaitFor::Checkpoint, false, true},
                        Case{StopWaitFor::Transcription, true, true}}) {
    const std::string id = std::string("w-") + (c.wait_for ? std::string(wire_name(*c.wait_for)) : "none");
    // A promise can be fulfilled once, so each case has its own gate. The finished flag is reset
    // with it, since the routes object is shared by all cases.
    std::promise<void> gate;
    routes->finished = false;
    routes->release = gate.get_future().share();
    auto start = meeting(id);
    start.checkpoint = (dir / id).string();
    start.audio_output.reset();
    ASSERT_TRUE(handle_start_session(handle, start));
    std::this_thread::sleep_for(700ms);
    std::optional<std::thread> opener;
    // The stop blocks this thread until the route finishes, so another thread must open the gate.
    // Its 300 ms delay exposes a stop that does not wait: finished would still be false at the
    // reply.
    if (c.route_finished_at_reply) opener.emplace([&] { std::this_thread::sleep_for(300ms), gate.set_value(); });
    ASSERT_TRUE(stop(id, c.wait_for)) << id;
    // In the first two cases the gate is still closed, so a stop that wrongly waited for the route
    // would not return.
    EXPECT_EQ(routes->finished.load(), c.route_finished_at_reply) << id;
    const auto audio = checkpoint_file_paths(dir / id).audio;
    // The file is checked only where the reply promises that it is final. With no wait it may
    // still be open.
    if (c.checkpoint_final_at_reply)
      EXPECT_NE(run("flac -t -s '" + audio.string() + "'").find("rc=0"), std::string::npos) << id;
    // Without an opener the gate opens here, as the session cannot complete while finish waits for
    // it.
    if (opener) opener->join();
    else gate.set_value();
    EXPECT_TRUE(wait_completed(id, 20s)) << id;
  }
}

// A disk that fills up while a meeting records: the front end sees the
// writer's failure in the recorder state at once, while the meeting goes on
// (sync_chunk events keep coming) and a pause and resume do not hide it; the
// stop that waits for the checkpoint reports it too. Both files keep every
// whole frame that fitted.
TEST_F(RecordingSessionTest, FullDiskIsReportedWhileRecordingAndKeepsWhatFitted) {
  // The disk is small enough for the two FLAC files to fill it during a short meeting. Where
  // mounting is not possible the test is skipped.
  auto disk = kavlo::testing::SmallDisk::mount(160 * 1024);
  if (!disk) GTEST_SKIP() << "cannot mount a tmpfs here";
  for (auto* sc : {&tracks->mic_scripts[0], &tracks->sys_scripts[0]}) sc->speed = 4;
  auto start = meeting("full");
  start.checkpoint = (*disk / "ckpt").string();
  start.audio_output = (*disk / "meeting.flac").string();
  ASSERT_TRUE(handle_start_session(handle, start));
  // True once the session's recorder state carries the checkpoint error. A session that is not yet
  // or no longer in the map counts as not failed.
  auto checkpoint_failed = [&] {
    auto st = state_of("full");
    return st && st->recorder_state.is_error() &&
           st->recorder_state.error.code == RecorderErrorCode::CheckpointFinalizeFailed;
  };
  // Polls for up to 30 s, as the moment of failure depends on how fast the encoded audio fills the
  // disk.
  for (int i = 0; i < 3000 && !checkpoint_failed(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(checkpoint_failed()) << "the front end is told before it stops the meeting";
  // Kept to compare after the pause and resume, which must not replace the error with an ordinary
  // paused or recording state.
  const std::string message = state_of("full")->recorder_state.error.message;
  EXPECT_TRUE(message.starts_with("Checkpoint: ")) << message;
  EXPECT_NE(message.find("No space left on device"), std::string::npos) << message;
  // Counted after the failure, so the later comparison proves that new events arrived after it.
  const size_t chunks = count_kind("sync_chunk");
  EXPECT_TRUE(handle_pause_session(handle, Pause{"full"}));
  EXPECT_TRUE(handle_resume_session(handle, Resume{"full"}));
  EXPECT_EQ(state_of("full")->recorder_state.error.message, message);
  std::this_thread::sleep_for(500ms);
  EXPECT_GT(count_kind("sync_chunk"), chunks) << "the meeting records on";

  auto stopped = stop("full", StopWaitFor::Checkpoint);
  // The stop returns an error, yet the session still runs to completion, as the next wait shows.
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().message().starts_with("Checkpoint FLAC finalize failed: ")) << stopped.error().message();
  EXPECT_TRUE(wait_completed("full", 20s));
  for (const auto& f : {checkpoint_file_paths(*disk / "ckpt").audio, *disk / "meeting.intermediate.flac"}) {
    EXPECT_NE(run("flac -t -s '" + f.string() + "'").find("rc=0"), std::string::npos) << f;
    uint32_t channels = 0;
    // The size counts interleaved samples, so the bound is 4096 stereo frames, or 0.256 s at 16
    // kHz. It rules out a file that is valid but practically empty.
    EXPECT_GE(read_flac(f, channels).size(), 2u * 4096) << f;
  }
}

// A route that holds 2 blocks and is not read: every further block waits
// its 200 ms budget and is dropped with a warning that counts it; the
// backend's sequence number skips no value and the local route learns how
// much audio it missed, so its clock stays on captured time.
TEST_F(RecordingSessionTest, AFullRouteDropsCountsAndKeepsTheRoutesClock) {
  const char* dropped = "Dropped meeting audio chunk: downstream channel full beyond budget";
  for (bool backend : {false, true}) {
    SCOPED_TRACE(backend ? "backend" : "local");
    LogCapture logs;
    // Must be set before the start, because the route builds its channel with this size.
    routes->capacity = 2;
    routes->backend = backend;
    // Present for sessions that use server inference. The scripted start_backend never connects to
    // it and answers with a channel of its own.
    if (backend) ::setenv("OSTREL_GRPC_URL", "http://127.0.0.1:9", 1);
    auto start = meeting(backend ? "full-b" : "full-l", false);
    start.meeting_config->inference_backend = backend ? InferenceBackend::Server : InferenceBackend::Local;
    ASSERT_TRUE(handle_start_session(handle, start));
    // Waits until three blocks have been dropped. Nothing reads the channel meanwhile, so it stays
    // full after its first two blocks.
    for (int i = 0; i < 1000 && logs.count(dropped) < 3; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GE(logs.count(dropped), 3u);
    // Gives a log field as text, or an empty string when the event lacks it, which then fails the
    // comparisons below.
    auto field = [](const kavlo::log::Event& e, std::string_view name) {
      for (const auto& f : e.fields)
        if (f.name == name) return kavlo::log::value_to_string(f.value);
      return std::string();
    };
    std::vector<std::string> totals, sequences;
    for (const auto& e : logs.events())
      if (e.message == dropped) {
        EXPECT_EQ(field(e, "error_type"), "meeting_chunk_dropped_backpressure");
        totals.push_back(field(e, "dropped_chunks_total"));
        sequences.push_back(field(e, "sequence_id"));
      }
    // More drops may have been logged by now, so only the first three totals are compared.
    EXPECT_EQ(std::vector<std::string>(totals.begin(), totals.begin() + 3), (std::vector<std::string>{"1", "2", "3"}));
    // The logged number counts the blocks offered and moves on with each drop. It differs from the
    // number inside a backend chunk, which advances only for accepted blocks and is checked
    // further down.
    EXPECT_EQ(sequences[0], "2") << "the third block is the first that finds no room";
    EXPECT_EQ(sequences[1], "3");

    // Reading the route makes room: the next block carries on where the
    // accepted ones left off.
    if (backend) {
      // The two blocks that were held since the start carry 0 and 1.
      for (uint64_t want : {0u, 1u}) {
        auto c = routes->backend_rx.recv_timeout(5s);
        ASSERT_TRUE(c);
        EXPECT_EQ(std::get<MeetingAudioChunk>(*c).sequence_id, want);
      }
      auto next = routes->backend_rx.recv_timeout(5s);
      ASSERT_TRUE(next);
      EXPECT_EQ(std::get<MeetingAudioChunk>(*next).sequence_id, 2u) << "a dropped block takes no sequence number";
    } else {
      // Both were accepted before the first drop, so neither has anything skipped ahead of it.
      for (int i = 0; i < 2; ++i) {
        auto b = routes->rx.recv_timeout(5s);
        ASSERT_TRUE(b);
        EXPECT_EQ(b->skipped_samples, 0u);
      }
      auto next = routes->rx.recv_timeout(5s);
      ASSERT_TRUE(next);
      // The count is stable here: the reads emptied the channel, and another drop would take two
      // more blocks and a full wait of 200 ms.
      const size_t drops = logs.count(dropped);
      // The skipped length is in samples. With 2048 samples in a block, three drops give 6144.
      EXPECT_EQ(next->skipped_samples, drops * next->microphone.size()) << drops << " blocks were dropped before it";
    }
    ASSERT_TRUE(stop(start.session_id, StopWaitFor::Transcription));
    ::unsetenv("OSTREL_GRPC_URL");
  }
}

// A steady 440 Hz tone at amplitude 0.5, so a quiet stretch anywhere in a track means lost audio.
float tone(double t) { return float(0.5 * std::sin(2 * M_PI * 440.0 * t)); }
// Silence with a 100 ms burst 200 ms after the track starts.
float burst(double t) { return t >= 0.2 && t < 0.3 ? float(0.5 * std::sin(2 * M_PI * 1000.0 * t)) : 0.0f; }

// The checkpoint's channels at 16 kHz.
std::pair<std::vector<float>, std::vector<float>> checkpoint_tracks(const std::filesystem::path& folder) {
  uint32_t channels = 0;
  auto all = read_flac(checkpoint_file_paths(folder).audio, channels);
  std::pair<std::vector<float>, std::vector<float>> out;
  // Splits the interleaved samples and scales 16-bit values to about -1 to 1, so 16384 becomes
  // roughly 0.5. The bound ignores an odd last sample.
  for (size_t i = 0; i + 1 < all.size(); i += 2)
    out.first.push_back(float(all[i]) / 32767.0f), out.second.push_back(float(all[i + 1]) / 32767.0f);
  return out;
}

// Returns the size of x when no sample reaches the level, so a missing signal shows up as an index
// far from the expected one.
size_t first_at_least(const std::vector<float>& x, float level, size_t from = 0) {
  for (size_t i = from; i < x.size(); ++i)
    if (std::abs(x[i]) >= level) return i;
  return x.size();
}

// A stop keeps the audio after the last whole 128 ms block: the checkpoint
// ends where the longer track's captured audio ends, and both tracks hold
// their signal up to their last sample.
TEST_F(RecordingSessionTest, AStopKeepsEverySampleOfBothTracks) {
  tracks->mic_scripts[0].signal = tone;
  tracks->sys_scripts[0].signal = tone;
  ASSERT_TRUE(handle_start_session(handle, meeting("tail-1")));
  // Not a multiple of 128 ms, so the stop is likely to fall inside a block and leave a partial one
  // to be kept.
  std::this_thread::sleep_for(1300ms);
  ASSERT_TRUE(stop("tail-1", StopWaitFor::Checkpoint));
  uint64_t mic = 0, sys = 0;
  {
    std::lock_guard lk(tracks->mu);
    ASSERT_EQ(tracks->mic_tracks.size(), 1u);
    // The tracks deliver three frames for each checkpoint frame. 1.3 s is 62400 delivered frames
    // and 20800 in the file.
    mic = tracks->mic_tracks[0]->delivered_frames() / 3, sys = tracks->sys_tracks[0]->delivered_frames() / 3;
  }
  auto [left, right] = checkpoint_tracks(dir / "ckpt");
  // The shorter track is filled up to the length of the longer one, so both channels end together.
  EXPECT_EQ(left.size(), std::max(mic, sys));
  for (auto [track, n] : {std::pair{&left, mic}, std::pair{&right, sys}}) {
    ASSERT_GE(track->size(), n);
    float late = 0;
    // The window covers 40 samples, a little more than one period of the tone (about 36), so it
    // must contain a peak near 0.5 wherever it falls. The last 20 samples are left out.
    for (size_t k = n - 60; k < n - 20; ++k) late = std::max(late, std::abs((*track)[k]));
    EXPECT_GT(late, 0.4f) << "the end of the track is missing";
  }
}

// A rebuilt pipeline (for another microphone, or after the system track
// ended as it does when the default output changes), whose system track
// opens 300 ms late, keeps the time line: what the tracks missed meanwhile
// is silence, counted as a gap, and each track's audio after the rebuild
// lies where it was captured, so the two stay aligned.
TEST_F(RecordingSessionTest, ARebuildKeepsTheTracksOnTheirTimeLine) {
  // Real time replaces the fixture's clock, so the difference between two start_ns values is the
  // time that passed between the two openings.
  tracks->clock = [] {
    return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch()).count());
  };
  // Each run opens two system tracks, so the odd index is the one opened by the rebuild, and only
  // that one comes late.
  tracks->before_system_open = [](size_t n) {
    if (n % 2 == 1) std::this_thread::sleep_for(300ms);
  };
  tracks->mic_scripts[0].signal = burst;
  ts::TrackScript sys = tracks->sys_scripts[0];
  sys.signal = burst;
  // The first run rebuilds on a command, the second because the system track ends after 0.8 s.
  for (bool command : {true, false}) {
    SCOPED_TRACE(command ? "device switch" : "system track ended");
    LogCapture logs;
    const std::string id = command ? "switch-1" : "eof-1";
    // Tracks of the earlier run stay in the lists, so this session's tracks are at first and first
    // + 1: 0 and 1, then 2 and 3.
    const size_t first = tracks->mic_tracks.size();
    // This session's first system track, and the one after the rebuild.
    tracks->sys_scripts.assign(first + 2, sys);
    if (!command) tracks->sys_scripts[first].length_seconds = 0.8;
    auto start = meeting(id);
    start.checkpoint = (dir / id).string();
    start.audio_output.reset();
    ASSERT_TRUE(handle_start_session(handle, start));
    std::this_thread::sleep_for(800ms);
    if (command) ASSERT_TRUE(handle_set_audio_input_device(handle, SetAudioInputDevice{id, std::string("USB mic")}));
    // The second run waits longer, since no command starts its rebuild and the end of the track
    // must first be noticed.
    std::this_thread::sleep_for(command ? 800ms : 1600ms);
    ASSERT_TRUE(stop(id, StopWaitFor::Checkpoint));
    ASSERT_TRUE(wait_completed(id, 20s));
    int64_t mic_start = 0, sys_start = 0;
    {
      std::lock_guard lk(tracks->mu);
      // Exactly two microphone tracks prove a single rebuild; a further one would make the offsets
      // below meaningless.
      ASSERT_EQ(tracks->mic_tracks.size(), first + 2);
      mic_start = int64_t(tracks->mic_tracks[first + 1]->start_ns() - tracks->mic_tracks[first]->start_ns());
      sys_start = int64_t(tracks->sys_tracks[first + 1]->start_ns() - tracks->sys_tracks[first]->start_ns());
    }
    // Confirms that the 300 ms delay took effect. Without it, tracks that are wrongly aligned to
    // each other could still pass.
    EXPECT_GT(sys_start - mic_start, 250'000'000);
    auto [left, right] = checkpoint_tracks(dir / id);
    // The burst starts 200 ms in, at sample 3200. Its 1000 Hz sine reaches 0.25, half its
    // amplitude, after about 1.3 samples, which fits the tolerance of 3.
    EXPECT_NEAR(double(first_at_least(left, 0.25f)), 3200.0, 3.0);
    EXPECT_NEAR(double(first_at_least(right, 0.25f)), 3200.0, 3.0);
    // The second bursts, each 200 ms after its own track opened.
    EXPECT_NEAR(double(first_at_least(left, 0.25f, 6000)), double(mic_start) * 16e-6 + 3200.0, 3.0);
    // The search starts at 6000, past the first burst, which ends at 4800. The factor 16e-6 turns
    // nanoseconds into samples at 16 kHz: a track opened 900 ms after the first gives 14400 + 3200
    // = 17600.
    EXPECT_NEAR(double(first_at_least(right, 0.25f, 6000)), double(sys_start) * 16e-6 + 3200.0, 3.0);
    auto gap = logs.field("Audio missed while the audio pipeline was rebuilt is kept as silence", "sys_gap_ms");
    ASSERT_TRUE(gap);
    // The late system track alone accounts for about 300 ms, so the gap must be at least near
    // that.
    EXPECT_GT(std::stod(*gap), 250.0);
  }
}

TEST_F(RecordingSessionTest, MissingSystemAudioPermissionEndsBeforeCapture) {
  fake.permissions->system_audio = false;
  auto r = handle_start_session(handle, meeting("p1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), SessionErrorCode::Internal);
  EXPECT_EQ(r.error().message(), "System audio permission is required for system audio capture");
  // The refusal comes before any device is opened, so the microphone factory was never called.
  EXPECT_EQ(tracks->mic_calls, 0u);
}

TEST_F(RecordingSessionTest, StopDuringPipelineBackoffAnswersTheStart) {
  LogCapture logs;
  // Far more failures than the test lets happen, so the setup stays in its retry loop until the
  // stop.
  tracks->mic_failures = 100;
  // The start does not return while the setup retries, so it runs on another thread and leaves
  // this one free to send the stop.
  auto start = std::async(std::launch::async, [&] { return handle_start_session(handle, meeting("b1")); });
  for (int i = 0; i < 300 && !logs.contains("Backing off before audio syncer retry"); ++i) std::this_thread::sleep_for(10ms);
  auto stopped = stop("b1", StopWaitFor::Checkpoint);
  // The stop succeeds although no pipeline exists, while the start that is still waiting gets the
  // error.
  EXPECT_TRUE(stopped);
  auto r = start.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "session stopped before audio pipeline setup completed");
  EXPECT_TRUE(logs.contains("Stopping recording session (no active pipeline)"));
  EXPECT_LT(tracks->mic_calls, 3u) << "the backoff is cut short by the command";
}

// Works on the metric registry directly, without a server, and empties it after each test so that
// the first collection of the next one finds no session.
struct MeetingMetricsTest : ::testing::Test {
  void TearDown() override { reset_meeting_performance_for_tests(); }
  // Counts the observations of one instrument; there can be several, for instance one for each
  // session or buffer.
  static size_t count(const std::vector<MeetingObservation>& obs, const std::string& name) {
    return size_t(std::count_if(obs.begin(), obs.end(),
                                [&](auto& o) { return o.instrument == "vantro.meeting.native." + name; }));
  }
};

TEST_F(MeetingMetricsTest, ObservationsFollowTheRegistryAndTheAudioFigures) {
  EXPECT_TRUE(collect_meeting_performance_observations().empty()) << "no session, no gauge";
  register_meeting_metric_session({"a", 1});
  auto only_session = collect_meeting_performance_observations();
  EXPECT_EQ(count(only_session, "active_sessions"), 1u);
  EXPECT_EQ(count(only_session, "audio.input.buffer.backlog"), 0u) << "figures never written";

  const uint64_t before = meeting_observation_computations();
  // Repeated collections must reuse the last result. This holds as long as the ten calls stay
  // within the second.
  for (int i = 0; i < 10; ++i) (void)collect_meeting_performance_observations();
  EXPECT_EQ(meeting_observation_computations(), before) << "one computation per second";
  register_meeting_metric_session({"b", 1, InferenceBackend::Local});
  auto two = collect_meeting_performance_observations();
  EXPECT_EQ(meeting_observation_computations(), before + 1) << "a new session forces a computation";
  EXPECT_EQ(count(two, "active_sessions"), 2u);
  // Even a figure of the whole machine is reported once for each session.
  EXPECT_EQ(count(two, "system.memory.total"), 2u);

  record_input_buffer_stats("a", 1, 0, 4, std::nullopt);  // backlog only
  // Buffer 1 has both a backlog and a duration, buffer 0 only a backlog. That is why two backlogs
  // but a single duration are expected below.
  record_input_buffer_stats("a", 1, 1, 2, 0.5);
  record_elapsed("a", 1, 0.0);
  record_queue_backlog("a", 1, MeetingQueueKind::MeetingGrpc, 3);
  // The same queue written twice keeps the later value, so one observation of 7 is expected.
  record_queue_backlog("a", 1, MeetingQueueKind::MeetingGrpc, 7);
  // Figures recorded since the last computation must appear at once, even within the same second.
  auto obs = collect_meeting_performance_observations();
  EXPECT_EQ(count(obs, "audio.input.buffer.backlog"), 2u);
  EXPECT_EQ(count(obs, "audio.input.buffer.duration"), 1u);
  EXPECT_EQ(count(obs, "audio.input.buffer.duration_elapsed_ratio"), 0u) << "elapsed 0 suppresses the ratio";
  ASSERT_EQ(count(obs, "audio.pipeline.queue.backlog"), 1u);
  for (auto& o : obs)
    if (o.instrument == "vantro.meeting.native.audio.pipeline.queue.backlog") {
      EXPECT_EQ(o.value, 7);
      EXPECT_EQ(o.attributes.back(), (std::pair<std::string, std::string>{"queue", "meeting_grpc"}));
    }
  // With a non-zero elapsed time the ratio can be formed and appears.
  record_elapsed("a", 1, 2.0);
  EXPECT_EQ(count(collect_meeting_performance_observations(), "audio.input.buffer.duration_elapsed_ratio"), 1u);

  // This session is not registered, so no inference backend is listed. Extra attributes come last.
  EXPECT_EQ(meeting_metric_attributes("zz", 4, {{"stop_reason", "manual_stop"}}),
            (MetricAttributes{{"session_id", "zz"}, {"generation", "4"}, {"telemetry_source", "native"},
                              {"process_role", "native_runtime"}, {"stop_reason", "manual_stop"}}));
  // For a registered session the backend follows the session id and the generation, at index 2.
  EXPECT_EQ(meeting_metric_attributes("b", 1, {})[2], (std::pair<std::string, std::string>{"inference_backend", "local"}));
}

// Checks the path from the registry through the gauges to the metrics request that an exporter
// would send.
TEST_F(MeetingMetricsTest, GaugesReachAnExporter) {
  namespace perf = performance_metrics;
  // The interval of 60 s keeps the periodic export out of the way, so the data comes from the
  // explicit collect.
  telemetry::SdkMeterProvider provider(nullptr, {}, std::chrono::milliseconds(60000));
  install_meeting_performance_source();
  perf::register_meeting_performance_gauges(kavlo::metrics::Meter(provider.meter(perf::kMeetingPerformanceMeter)),
                                            perf::meeting_performance_samples);
  register_meeting_metric_session({"a", 3});
  record_elapsed("a", 3, 12.5);
  auto req = provider.collect();
  std::map<std::string, double> seen;
  for (const auto& m : req.resource_metrics(0).scope_metrics(0).metrics())
    for (const auto& p : m.gauge().data_points()) seen[m.name()] = p.has_as_double() ? p.as_double() : double(p.as_int());
  EXPECT_EQ(seen["vantro.meeting.native.active_sessions"], 1);
  EXPECT_EQ(seen["vantro.meeting.native.recording.elapsed"], 12.5);
  EXPECT_GT(seen["vantro.meeting.native.system.memory.total"], 0);
  // The source is shared by the whole process and is removed so that it does not outlast this
  // test.
  perf::set_meeting_performance_sample_source(nullptr);
}

// A recording process killed with SIGKILL at a random moment leaves a
// checkpoint and an intermediate file that flac -t accepts, holding the
// audio up to about the last block handed to the encoder.
TEST(RecordingReliability, CheckpointSurvivesSigkill) {
  kavlo::testing::TempDir dir;
  const auto ready = dir / "ready";
  // Only the calling thread exists in the child after a fork, so the child builds its server and
  // threads itself, and the test does without the fixture that would start them in the parent.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    set_session_bodies(std::make_shared<RecordingSessionBodies>());
    ts::FakePlatform fake;
    auto tracks = std::make_shared<ts::SyntheticTrackFactory>();
    tracks->clock = [c = fake.clock_ns] { return c->load(); };
    auto services = std::const_pointer_cast<PlatformServices>(fake.services());
    services->microphone = tracks;
    services->system_audio = tracks;
    auto [etx, erx] = kavlo::make_channel<RuntimeEvent>(kRuntimeEventCapacity);
    auto [stx, srx] = kavlo::make_channel<ShutdownSignal>(1);
    Server server = rpc_server_run(std::move(etx), std::move(srx), services, false);
    ServerHandle h = server.handle;
    // Keeps receiving events so that the bounded channel does not fill up.
    std::thread drain([rx = std::move(erx)]() mutable { while (rx.recv()) {} });
    std::thread loop([s = std::move(server)]() mutable { rpc_server_tick_loop(std::move(s), 50ms); });
    Start s;
    s.session_id = "k1";
    s.auth_context.app_user_id = "user-1";
    s.checkpoint = (dir / "ckpt").string();
    s.audio_output = (dir / "meeting.flac").string();
    // The marker file tells the parent that recording has begun. It is written only when the start
    // succeeded.
    if (handle_start_session(h, s)) std::ofstream(ready) << "1";
    // The child must not return into the test framework, so it sleeps here until it is killed.
    for (;;) pause();
  }
  const auto t0 = std::chrono::steady_clock::now();
  while (!std::filesystem::exists(ready) && std::chrono::steady_clock::now() - t0 < 20s) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(std::filesystem::exists(ready));
  const auto started = std::chrono::steady_clock::now();
  std::random_device random;
  // The random delay lets repeated runs hit different points of the encoder's work.
  const auto delay = std::chrono::milliseconds(std::uniform_int_distribution<int>(2000, 4000)(random));
  std::printf("[ reliability ] killing after %lld ms\n", static_cast<long long>(delay.count()));
  std::this_thread::sleep_for(delay);
  // Taken just before the kill and counted from the moment the marker was seen, so the true
  // recording is slightly longer than this.
  const double recorded = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  kill(child, SIGKILL);
  int status = 0;
  // Waits until the child is gone, so nothing writes to the files while they are checked.
  waitpid(child, &status, 0);

  auto paths = checkpoint_file_paths(dir / "ckpt");
  ASSERT_TRUE(read_checkpoint_metadata(paths)) << "metadata.json still parses";
  for (const auto& f : {paths.audio, dir / "meeting.intermediate.flac"}) {
    std::string tested = run(fmt::format("flac -t -s '{}'", f.string()));
    EXPECT_NE(tested.find("rc=0"), std::string::npos) << f << ": " << tested;
    uint32_t channels = 0;
    // Two channels at 16 kHz make 32000 samples a second, so 96000 decoded samples are 3 s.
    const double decodable = double(read_flac(f, channels).size()) / (16000.0 * 2);
    std::printf("[ reliability ] recorded %.2f s, %s decodes %.2f s after SIGKILL\n", recorded,
                f.filename().c_str(), decodable);
    // At most 1.5 s may be lost at the end: of 3 s recorded, more than 1.5 s must decode.
    EXPECT_GT(decodable, recorded - 1.5) << f;
  }
}

}  // namespace
}  // namespace vantro::session_runtime

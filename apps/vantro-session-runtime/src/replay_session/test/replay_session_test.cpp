// Replays of test-written meeting checkpoints through the running server:
// the pipeline replay (unpaced and paced) into the session audio output and
// a scripted backend worker, the re-emitted meeting analyses, Stop, worker
// endings, the local offline replay over a stub engine with cancellation,
// and the stereo normalisation of its output.
#include "vantro/session_runtime/replay_session/replay_session.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "../../server/test/server_fixture.hpp"
#include "env_guard.hpp"
#include "ostrel_test_server.hpp"
#include "kavlo/testing/gguf_writer.hpp"
#include "vantro/session_runtime/server/handlers.hpp"
#include "vantro/session_runtime/server/server.hpp"
#include "vantro/ostrel/v1/ostrel.pb.h"
#include "vantro/session_runtime/meeting_grpc/meeting_grpc.hpp"
#include "vantro/session_runtime/state/runtime_state.hpp"
#include "vantro/session_runtime/test_support/fake_platform.hpp"
#include "vantro/session_runtime/test_support/log_capture.hpp"
#include "vantro/session_runtime/test_support/synthetic_tracks.hpp"
#include "vantro/voice_engine/codec/flac_reader.hpp"
#include "vantro/voice_engine/codec/flac_workers.hpp"

namespace vantro::session_runtime {
namespace {

using namespace std::chrono_literals;
namespace ts = test_support;
namespace codec = voice_engine::codec;
using ts::LogCapture;

void put(const std::filesystem::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int rc = pclose(p);
  return out + "\nrc=" + std::to_string(WEXITSTATUS(rc));
}

// Frames and channels of a FLAC file.
std::pair<uint64_t, uint32_t> flac_shape(const std::filesystem::path& path) {
  codec::FlacFileReader r;
  if (!r.open(path) || !r.read_metadata()) return {0, 0};
  uint64_t samples = 0;
  for (;;) {
    auto chunk = r.read(1 << 16);
    if (!chunk || chunk->empty()) break;
    samples += chunk->size();
  }
  return {samples / r.channels(), r.channels()};
}

// A meeting checkpoint as the recording session writes it: the folder,
// the metadata and the stereo audio.flac of the checkpoint FLAC worker, at
// 16 kHz in blocks of 2048 frames.
void write_checkpoint(const std::filesystem::path& folder, double seconds, float (*mic)(double) = ts::microphone_voice,
                      float (*sys)(double) = ts::system_voice, uint64_t generation = 3) {
  auto paths = checkpoint_file_paths(folder);
  ASSERT_TRUE(create_checkpoint_folder(folder));
  ASSERT_TRUE(write_checkpoint_metadata(paths, CheckpointMetadata{"rec-1", generation, 42, 8, CheckpointKind::Meeting}));
  auto w = codec::spawn_flac_workers(std::nullopt, paths.audio);
  ASSERT_TRUE(w);
  const size_t frames = size_t(seconds * 16000);
  for (size_t at = 0; at < frames; at += 2048) {
    codec::CheckpointAudioBlock b;
    for (size_t i = at; i < std::min(frames, at + 2048); ++i) {
      b.microphone.push_back(int16_t(std::lround(std::clamp(mic(double(i) / 16000), -1.0f, 1.0f) * 32767)));
      b.system.push_back(int16_t(std::lround(std::clamp(sys(double(i) / 16000), -1.0f, 1.0f) * 32767)));
    }
    ASSERT_TRUE(w->checkpoint_tx.send(std::move(b)));
  }
  w->checkpoint_tx = {};
  w->intermediate_tx = {};
  ASSERT_TRUE(w->checkpoint.join());
  ASSERT_TRUE(w->intermediate.join());
}

const char* kAnalyses =
    R"({"title":"Standup","id":"m-1","attendees":[{"name":"Ann","is_speaking":true,"image":null,"uuid":"a","match_source":"user"},{"name":"Bo","is_speaking":false}],"image":null,"elapsed_nanos":1500})"
    "\r\n"
    "   \r\n"
    R"({"title":"no attendees","image":null})"
    "\r\n"
    R"(["Standup","m-1",[{"name":"Bo","is_speaking":false}],null])"
    "\r\n";

// A backend meeting worker that takes every block without a thread of its
// own; scripted to report a status once it holds `status_after` blocks.
struct ScriptedWorker : MeetingRoutes {
  std::mutex mu;
  std::optional<MeetingRouteRequest> request;
  kavlo::Receiver<MeetingCommand> rx;
  std::vector<uint64_t> sequence_ids;
  std::vector<size_t> mic_bytes;
  std::vector<MeetingConfigUpdate> updates;
  std::vector<std::pair<std::vector<std::string>, double>> speaking;
  std::atomic<int> end_of_stream{0}, finished{0};
  size_t status_after = SIZE_MAX;
  MeetingWorkerStatus status = MeetingWorkerStatus::Completed;
  bool refuse = false;

  void drain() {
    while (auto c = rx.try_recv()) {
      const auto* a = std::get_if<MeetingAudioChunk>(&*c);
      if (!a) continue;
      mic_bytes.push_back(a->microphone.size());
      sequence_ids.push_back(a->sequence_id);
    }
  }
  kavlo::Result<StartedMeetingRoute> start_backend(const MeetingRouteRequest& req) override {
    if (refuse) return kavlo::fail("no worker today");
    std::lock_guard lk(mu);
    request = req;
    auto [tx, r] = kavlo::make_channel<MeetingCommand>(10000);
    rx = std::move(r);
    StartedMeetingRoute route;
    route.backend = std::move(tx);
    route.config_update = [this](const MeetingConfigUpdate& u) {
      std::lock_guard lk(mu);
      updates.push_back(u);
    };
    route.poll_status = [this]() -> std::optional<kavlo::Result<MeetingWorkerStatus>> {
      std::lock_guard lk(mu);
      drain();
      if (sequence_ids.size() < status_after) return std::nullopt;
      status_after = SIZE_MAX;  // reported once
      return kavlo::Result<MeetingWorkerStatus>(status);
    };
    route.speaking_attendees = [this](const std::vector<std::string>& names, double seconds) {
      std::lock_guard lk(mu);
      speaking.emplace_back(names, seconds);
      return true;
    };
    route.end_of_stream = [this] { return ++end_of_stream, true; };
    route.finish = [this]() -> kavlo::Result<MeetingWorkerStatus> {
      std::lock_guard lk(mu);
      drain();
      ++finished;
      return MeetingWorkerStatus::Completed;
    };
    return route;
  }
  kavlo::Result<StartedMeetingRoute> start_local(const MeetingRouteRequest&) override {
    return kavlo::fail("no local route in this test");
  }
};

// The on-device offline processing, scripted.
struct StubEngine : OfflineMeetingProcessor {
  std::atomic<int> calls{0};
  std::optional<OfflineMeetingRequest> seen;
  bool wait_for_cancel = false;
  std::optional<std::string> fail_with;
  kavlo::Result<OfflineMeetingResult> run_offline_meeting(const OfflineMeetingRequest& req) override {
    ++calls;
    seen = req;
    if (wait_for_cancel) {
      while (!req.cancelled->load()) std::this_thread::sleep_for(5ms);
      return kavlo::fail(offline_meeting_cancelled());
    }
    if (fail_with) return kavlo::fail(*fail_with);
    OfflineMeetingResult r;
    r.transcripts = {Transcript{"t1", "hello there", 0.5, 1.5, std::string("Ann")}};
    r.audio_time_seconds = 2.0;
    r.audio_length_ns = 2'000'000'000;
    return r;
  }
};

class ReplaySessionTest : public ServerFixture {
 protected:
  ReplaySessionTest() {
    tick = 50ms;
    ack_timeout = 20s;
    drain_events = true;
  }
  std::shared_ptr<SessionBodies> session_bodies() override {
    return std::make_shared<ReplaySessionBodies>(std::make_shared<RecordingSessionBodies>());
  }
  void on_event(const RuntimeEvent& ev) override {
    std::lock_guard lk(mu);
    if (auto* info = std::get_if<RuntimeInfo>(&ev)) infos.push_back(*info);
    if (auto* snap = std::get_if<Box<SessionWorkflowSnapshot>>(&ev))
      if ((*snap)->meeting_state) meeting_states.push_back(*(*snap)->meeting_state);
  }
  void SetUp() override {
    set_meeting_routes(worker);
    set_offline_meeting_processor(engine);
    for (const char* v : {"OSTREL_GRPC_URL", "OSTREL_API_URL"}) unsetenv(v);
    ServerFixture::SetUp();
  }
  void TearDown() override {
    ServerFixture::TearDown();
    set_meeting_routes(nullptr);
    set_offline_meeting_processor(nullptr);
    unsetenv("OSTREL_GRPC_URL");
  }

  Replay replay_of(const std::string& id, std::optional<InferenceBackend> backend) {
    Replay r;
    r.session_id = id;
    r.auth_context.app_user_id = "user-1";
    r.checkpoint = (dir / "ckpt").string();
    r.num_bands = 8;
    r.audio_output = (dir / "replayed.flac").string();
    r.workflow_intent = ReplayWorkflowIntent::MissingSnapshotRecovery;
    if (backend) {
      r.meeting_config = MeetingConfig{};
      r.meeting_config->inference_backend = *backend;
      r.meeting_config->people = std::vector<PeopleCandidate>{{"Config Person", "c"}};
      r.meeting_config->languages = std::vector<std::string>{"en"};
    }
    return r;
  }
  // The entry of a meeting replay completes at its stop acknowledgement;
  // the thread ends later.
  bool wait_thread_ended(const LogCapture& logs, const std::string& id, std::chrono::milliseconds t = 30s) {
    auto end = std::chrono::steady_clock::now() + t;
    while (std::chrono::steady_clock::now() < end) {
      for (const auto& e : logs.events())
        if (e.message == "Replay session thread ended")
          for (const auto& f : e.fields)
            if (f.name == "session_id" && kavlo::log::value_to_string(f.value) == id) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  std::vector<RuntimeInfo> infos_of(const std::string& id) {
    std::this_thread::sleep_for(100ms);  // the drain thread takes them off the channel
    std::lock_guard lk(mu);
    std::vector<RuntimeInfo> out;
    for (auto& i : infos)
      if (i.session_id == id) out.push_back(i);
    return out;
  }
  std::optional<MeetingStateUpdate> last_meeting_state(const std::string& id) {
    std::this_thread::sleep_for(100ms);
    std::lock_guard lk(mu);
    std::optional<MeetingStateUpdate> last;
    for (auto& m : meeting_states)
      if (m.session_id == id) last = m;
    return last;
  }
  bool succeeded(const std::string& id) {
    return handle.sessions->with([&](auto& t) {
      auto it = t.find(id);
      return it == t.end() || it->second.terminal_ok;
    });
  }

  kavlo::testing::TempDir dir;
  std::shared_ptr<ScriptedWorker> worker = std::make_shared<ScriptedWorker>();
  std::shared_ptr<StubEngine> engine = std::make_shared<StubEngine>();
  std::mutex mu;
  std::vector<RuntimeInfo> infos;
  std::vector<MeetingStateUpdate> meeting_states;
};

TEST_F(ReplaySessionTest, UnpacedReplayStreamsEveryBlockAndReemitsTheAnalyses) {
  write_checkpoint(dir / "ckpt", 2.0);
  auto paths = checkpoint_file_paths(dir / "ckpt");
  put(paths.meeting_analysis, kAnalyses);
  put(paths.grpc_people, R"([{"name":"Ann","uuid":"a","extra":1},["Bo","b"]])");
  setenv("OSTREL_GRPC_URL", "http://127.0.0.1:1", 1);
  LogCapture logs;
  auto r = handle_replay(handle, replay_of("rp", InferenceBackend::Server));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->generation, 4u) << "one past the checkpoint's generation";
  ASSERT_TRUE(wait_completed("rp", 30s));
  EXPECT_TRUE(succeeded("rp"));

  // The worker: started with the checkpoint's people and the replay marker,
  // fed every block in order, one end of stream, waited for.
  ASSERT_TRUE(worker->request);
  EXPECT_EQ(worker->request->config.people, (std::vector<PeopleCandidate>{{"Ann", "a"}, {"Bo", "b"}}));
  EXPECT_EQ(worker->request->config.languages, std::vector<std::string>{"en"});
  EXPECT_EQ(worker->request->expected_chunk_count, std::optional<uint64_t>(16)) << "2 s in chunks of 2048 frames";
  EXPECT_FALSE(worker->request->force_rerun);
  EXPECT_TRUE(worker->request->oneshot) << "a replay is uploaded as one file";
  EXPECT_EQ(worker->request->grpc_url, "http://127.0.0.1:1");
  EXPECT_EQ(worker->request->recorder_context, handle.recorder_context);
  // 2 s are 32000 frames: 15 whole blocks and, at the end of the audio,
  // the last 1280 frames without the padding of their block.
  const size_t n = worker->sequence_ids.size();
  ASSERT_EQ(n, 16u);
  for (size_t i = 0; i < n; ++i) EXPECT_EQ(worker->sequence_ids[i], i);
  for (size_t i = 0; i + 1 < n; ++i) EXPECT_EQ(worker->mic_bytes[i], 4096u) << i;
  EXPECT_EQ(worker->mic_bytes.back(), 1280u * 2);
  EXPECT_EQ(worker->end_of_stream.load(), 1);
  EXPECT_EQ(worker->finished.load(), 1);
  EXPECT_EQ(logs.count(fmt::format("Replay session ended, final sequence_id: {}", n)), 1u);
  EXPECT_TRUE(logs.contains("Meeting gRPC worker completed successfully"));

  // The session audio output stays in its intermediate file: stereo, every
  // frame of the checkpoint once; the padding of the last block is not in it.
  EXPECT_EQ(flac_shape(dir / "replayed.intermediate.flac"), (std::pair<uint64_t, uint32_t>{32000, 2}));
  EXPECT_FALSE(std::filesystem::exists(dir / "replayed.flac"));

  // Two of the three non-blank lines are analyses; all carry the replayed length.
  auto seen = infos_of("rp");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(logs.count("Failed to parse meeting analysis JSON: missing field `attendees`"), 1u);
  for (const auto& i : seen) {
    EXPECT_EQ(i.generation, 4u);
    EXPECT_EQ(i.timestamp, 0u);
    EXPECT_EQ(i.elapsed, n * 128'000'000);
    EXPECT_EQ(i.duration, i.elapsed);
    ASSERT_TRUE(i.meeting_analysis);
    EXPECT_EQ(i.meeting_analysis->title, std::optional<std::string>("Standup"));
  }
  ASSERT_EQ(worker->speaking.size(), 1u) << "only the analysis in which someone speaks";
  EXPECT_EQ(worker->speaking[0].first, std::vector<std::string>{"Ann"});
  EXPECT_DOUBLE_EQ(worker->speaking[0].second, double(n) * 0.128);
  EXPECT_FALSE(logs.contains("Failed to load gRPC people from checkpoint"));
}

TEST_F(ReplaySessionTest, PacedReplayAnswersCommandsAndStopDrains) {
  write_checkpoint(dir / "ckpt", 4.0);
  put(checkpoint_file_paths(dir / "ckpt").meeting_analysis, kAnalyses);
  put(checkpoint_file_paths(dir / "ckpt").grpc_people, "not json");
  setenv("OSTREL_GRPC_URL", "http://127.0.0.1:1", 1);
  LogCapture logs;
  auto rp = replay_of("paced", InferenceBackend::Server);
  rp.rate_limit_hz = 5;
  rp.workflow_intent = ReplayWorkflowIntent::ManualRerun;
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(handle_replay(handle, rp));
  EXPECT_TRUE(logs.contains("Failed to load gRPC people from checkpoint"));
  EXPECT_EQ(worker->request->config.people, (std::vector<PeopleCandidate>{{"Config Person", "c"}}));
  EXPECT_TRUE(worker->request->force_rerun);

  for (auto [cmd, name] : {std::pair{0, "Pause"}, {1, "Resume"}, {2, "SetAudioInputDevice"}, {3, "DictationConfigUpdate"}}) {
    SessionReply refused = cmd == 0   ? handle_pause_session(handle, Pause{"paced"})
                           : cmd == 1 ? handle_resume_session(handle, Resume{"paced"})
                           : cmd == 2 ? handle_set_audio_input_device(handle, SetAudioInputDevice{"paced", std::nullopt})
                                      : handle_update_dictation_config(handle, DictationConfigUpdate{"paced"});
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().code(), SessionErrorCode::InvalidState) << name;
    EXPECT_EQ(refused.error().message(), "Command not supported for replay sessions") << name;
  }
  EXPECT_TRUE(logs.contains("Ignoring Pause command for replay session"));
  ASSERT_TRUE(handle_update_meeting_config(handle, MeetingConfigUpdate{"paced", std::vector<PeopleCandidate>{}, {}}));
  std::this_thread::sleep_for(700ms);
  ASSERT_TRUE(handle_stop_session(handle, Stop{"paced", StopReason::ManualStop, std::nullopt}));
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_TRUE(wait_thread_ended(logs, "paced"));
  EXPECT_TRUE(succeeded("paced"));

  // At 5 blocks per second, about (elapsed * 5) blocks went out before the
  // stop, plus what the pipeline still held; far from the 31 of the file.
  const size_t n = worker->sequence_ids.size();
  EXPECT_GE(n, 1u);
  EXPECT_LE(double(n), took * 5 + 3);
  EXPECT_EQ(worker->updates.size(), 1u);
  EXPECT_EQ(worker->end_of_stream.load(), 1) << "end of stream after the drain";
  EXPECT_EQ(worker->finished.load(), 0) << "a stopped replay does not wait for the worker";
  EXPECT_TRUE(logs.contains("Stopping replay session: paced"));
  auto seen = infos_of("paced");
  ASSERT_EQ(seen.size(), 2u) << "the analyses still follow a stop";
  EXPECT_EQ(seen[0].elapsed, n * 128'000'000);
}

TEST_F(ReplaySessionTest, WorkerEndingsWhileAudioFlows) {
  struct Case {
    const char* id;
    MeetingWorkerStatus status;
    std::optional<std::string> meeting_error;  // the session's last meeting error text
    bool ok;
    std::string log;
  };
  const Case cases[] = {
      {"early", MeetingWorkerStatus::Completed, std::nullopt, true,
       "Skipping meeting analysis replay because offline meeting worker already completed"},
      {"boom", MeetingWorkerStatus::Error, std::string("upstream said no"), false,
       "Replay session boom failed: Replay meeting worker exited with error before replay completed: upstream said no"},
      {"blank", MeetingWorkerStatus::Error, std::string("  "), false,
       "Replay session blank failed: Replay meeting worker exited with error before replay completed"},
  };
  write_checkpoint(dir / "ckpt", 2.0);
  put(checkpoint_file_paths(dir / "ckpt").meeting_analysis, kAnalyses);
  setenv("OSTREL_GRPC_URL", "http://127.0.0.1:1", 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    worker = std::make_shared<ScriptedWorker>();
    set_meeting_routes(worker);
    worker->status_after = 3;
    worker->status = c.status;
    if (c.meeting_error) {
      MeetingStateUpdate u;
      u.session_id = c.id, u.generation = 4, u.status = MeetingStreamStatus::Error, u.error = c.meeting_error;
      session_registry_apply_stream_update(handle.runtime, u);
    }
    LogCapture logs;
    ASSERT_TRUE(handle_replay(handle, replay_of(c.id, InferenceBackend::Server)));
    ASSERT_TRUE(wait_completed(c.id, 30s));
    EXPECT_EQ(succeeded(c.id), c.ok);
    EXPECT_TRUE(logs.contains(c.log)) << c.log;
    EXPECT_EQ(worker->sequence_ids.size(), 3u);
    EXPECT_EQ(worker->end_of_stream.load(), 0) << "a finished worker gets no end of stream";
    EXPECT_TRUE(infos_of(c.id).empty());
  }
}

TEST_F(ReplaySessionTest, RefusalsAndCheckpointErrorsAnswerTheReplay) {
  write_checkpoint(dir / "mono", 0.5);
  {
    // audio.flac with one channel.
    auto paths = checkpoint_file_paths(dir / "mono");
    std::string out = run(fmt::format("sox -n -r 16000 -b 16 -c 1 '{}' trim 0 0.5", paths.audio.string()));
    ASSERT_NE(out.find("rc=0"), std::string::npos) << out;
  }
  write_checkpoint(dir / "empty", 0.0);
  {
    // 64 bytes overwritten in the middle of the audio: it no longer decodes to its end.
    write_checkpoint(dir / "damaged", 6.0);
    auto audio = checkpoint_file_paths(dir / "damaged").audio;
    std::fstream f(audio, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(std::streamoff(std::filesystem::file_size(audio) / 2));
    for (int i = 0; i < 64; ++i) f.put(char(0xa5 ^ i));
  }
  // A FIFO in place of either file: refused at once, never waited on.
  std::vector<std::filesystem::path> fifos;
  for (const char* which : {"fifo-audio", "fifo-meta"}) {
    write_checkpoint(dir / which, 0.5);
    auto paths = checkpoint_file_paths(dir / which);
    const auto& p = std::string(which) == "fifo-audio" ? paths.audio : paths.metadata;
    std::filesystem::remove(p);
    ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
    fifos.push_back(p);
  }
  struct Case {
    const char* folder;
    bool dictation_too;
    SessionErrorCode code;
    std::string message;
  };
  const Case cases[] = {
      {"none", false, SessionErrorCode::CheckpointFolderMissing, "Checkpoint folder does not exist: "},
      {"mono", false, SessionErrorCode::CheckpointAudioInvalid, "expected 2 channels, found 1 channels"},
      {"ckpt", true, SessionErrorCode::Internal, "Replay cannot include both dictation_config and meeting_config"},
      {"empty", false, SessionErrorCode::MicrophoneSyncUnavailable, "Failed to get initial microphone chunk"},
      {"damaged", false, SessionErrorCode::Internal, "Failed to read FLAC samples: "},
      {"fifo-audio", false, SessionErrorCode::CheckpointAudioInvalid, "(failed to open file: not a regular file)"},
      {"fifo-meta", false, SessionErrorCode::Internal, "Failed to read metadata file: "},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    const std::string id = "bad" + std::to_string(n++);
    auto rp = replay_of(id, InferenceBackend::Server);
    rp.checkpoint = (dir / c.folder).string();
    if (c.dictation_too) rp.dictation_config = DictationConfig{};
    auto r = handle_replay(handle, rp);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), c.code);
    EXPECT_NE(r.error().message().find(c.message), std::string::npos) << r.error().message();
    // A replay stuck on a FIFO would be released by a writer here.
    for (int i = 0; i < 100 && !wait_completed(id, 50ms); ++i)
      for (const auto& f : fifos)
        if (int fd = ::open(f.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) ::close(fd);
    ASSERT_TRUE(wait_completed(id, 30s));
  }
  EXPECT_FALSE(worker->request) << "no worker is started for a refused replay";
}

TEST_F(ReplaySessionTest, WithoutABackendUrlTheReplayRunsWithoutAWorker) {
  write_checkpoint(dir / "ckpt", 1.0);
  LogCapture logs;
  ASSERT_TRUE(handle_replay(handle, replay_of("nourl", InferenceBackend::Server)));
  ASSERT_TRUE(wait_completed("nourl", 30s));
  EXPECT_TRUE(succeeded("nourl"));
  EXPECT_TRUE(logs.contains("Meeting gRPC disabled due to invalid meeting_config"));
  EXPECT_FALSE(worker->request);
  EXPECT_GT(flac_shape(dir / "replayed.intermediate.flac").first, 0u);
  EXPECT_TRUE(infos_of("nourl").empty()) << "a checkpoint without analyses replays none";
}

TEST_F(ReplaySessionTest, LocalOfflineReplayPublishesTheResultAndNormalisesTheOutput) {
  write_checkpoint(dir / "ckpt", 2.0);
  put(checkpoint_file_paths(dir / "ckpt").meeting_analysis, kAnalyses);
  LogCapture logs;
  ASSERT_TRUE(handle_replay(handle, replay_of("loc", InferenceBackend::Local)));
  ASSERT_TRUE(wait_completed("loc", 30s));
  EXPECT_TRUE(succeeded("loc"));
  ASSERT_TRUE(engine->seen);
  EXPECT_EQ(engine->seen->audio_path, checkpoint_file_paths(dir / "ckpt").audio);
  EXPECT_EQ(engine->seen->generation, 4u);
  EXPECT_EQ(engine->seen->config.languages, std::vector<std::string>{"en"});
  EXPECT_EQ(engine->seen->config.session_id, "loc");
  ASSERT_TRUE(engine->seen->config.meeting_analysis_events);
  EXPECT_EQ(engine->seen->config.meeting_analysis_events->size(), 1u)
      << "only the object line with its attendees: a line without them is not a stored analysis";
  EXPECT_EQ(engine->seen->config.meeting_analysis_events->at(0).elapsed_nanos, std::optional<uint64_t>(1500));

  auto state = last_meeting_state("loc");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, MeetingStreamStatus::Completed);
  ASSERT_TRUE(state->state);
  EXPECT_EQ(state->state->transcripts.size(), 1u);
  EXPECT_EQ(state->state->audio_time, 2.0);
  EXPECT_TRUE(logs.contains("Stereo FLAC normalization complete"));
  EXPECT_GT(std::filesystem::file_size(dir / "replayed.flac"), 1000u);
  auto seen = infos_of("loc");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].elapsed, 2'000'000'000u);
}

TEST_F(ReplaySessionTest, LocalOfflineReplayCancelsOnStopAndRefusesOtherCommands) {
  write_checkpoint(dir / "ckpt", 1.0);
  engine->wait_for_cancel = true;
  LogCapture logs;
  auto rp = replay_of("cancel", InferenceBackend::Local);
  rp.audio_output.reset();
  ASSERT_TRUE(handle_replay(handle, rp));
  auto paused = handle_pause_session(handle, Pause{"cancel"});
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error().code(), SessionErrorCode::InvalidState);
  EXPECT_EQ(paused.error().message(), "Pause is not supported during local offline replay");
  auto upd = handle_update_meeting_config(handle, MeetingConfigUpdate{"cancel", std::nullopt, {}});
  ASSERT_FALSE(upd);
  EXPECT_EQ(upd.error().message(), "Meeting config updates are not supported during local offline replay");
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(handle_stop_session(handle, Stop{"cancel", StopReason::ManualStop, std::nullopt}));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);  // the engine only ends when cancelled
  ASSERT_TRUE(wait_thread_ended(logs, "cancel"));
  EXPECT_TRUE(succeeded("cancel"));
  EXPECT_TRUE(logs.contains("Local offline meeting cancelled by Stop command"));
  EXPECT_EQ(last_meeting_state("cancel")->status, MeetingStreamStatus::Connecting) << "stays Connecting";
  EXPECT_FALSE(logs.contains("Starting stereo FLAC normalization (two-pass with VAD)"));
}

TEST_F(ReplaySessionTest, LocalOfflineFailuresAndANormalisationThatCannotWrite) {
  write_checkpoint(dir / "ckpt", 1.0);
  {
    engine->fail_with = "decoder broke";
    ASSERT_TRUE(handle_replay(handle, replay_of("lf", InferenceBackend::Local)));
    ASSERT_TRUE(wait_completed("lf", 30s));
    EXPECT_FALSE(succeeded("lf"));
    auto state = last_meeting_state("lf");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->status, MeetingStreamStatus::Error);
    EXPECT_EQ(state->error, std::optional<std::string>("decoder broke"));
  }
  {
    set_offline_meeting_processor(nullptr);
    ASSERT_TRUE(handle_replay(handle, replay_of("none", InferenceBackend::Local)));
    ASSERT_TRUE(wait_completed("none", 30s));
    EXPECT_FALSE(succeeded("none"));
    EXPECT_EQ(last_meeting_state("none")->error,
              std::optional<std::string>("On-device offline meeting processing is not available in this build"));
    set_offline_meeting_processor(engine);
  }
  {
    engine->fail_with.reset();
    LogCapture logs;
    auto rp = replay_of("nodir", InferenceBackend::Local);
    rp.audio_output = (dir / "missing" / "out.flac").string();
    ASSERT_TRUE(handle_replay(handle, rp));
    ASSERT_TRUE(wait_completed("nodir", 30s));
    EXPECT_TRUE(succeeded("nodir"));
    EXPECT_TRUE(logs.contains("Failed to normalize replay audio output"));
    EXPECT_EQ(last_meeting_state("nodir")->status, MeetingStreamStatus::Completed);
  }
}

// A quiet microphone keeps the gain 1.0 and the voiced channel is measured
// (the last block, 100 frames long, is padded for the detector).
TEST(StereoNormalization, EachChannelIsMeasuredOverItsVoicedBlocks) {
  kavlo::testing::TempDir dir;
  // Spoken words on the system channel (the voice detector takes synthetic
  // tones for noise), a silent microphone: 3 s and 100 frames.
  const auto wav = dir / "speech.wav", src = dir / "audio.flac";
  ASSERT_NE(run(fmt::format("espeak-ng -w '{}' 'The quick brown fox jumps over the lazy dog. Loudness is measured "
                            "where someone speaks.'",
                            wav.string()))
                .find("rc=0"),
            std::string::npos);
  std::string out_text = run(fmt::format("sox '{}' -b 16 -c 2 '{}' remix 0 1 rate 16000 pad 0 3 trim 0 48100s",
                                         wav.string(), src.string()));
  ASSERT_NE(out_text.find("rc=0"), std::string::npos) << out_text;
  LogCapture logs;
  const auto out = dir / "out.flac";
  ASSERT_TRUE(normalize_stereo_flac(src, out));
  const char* pass = "LUFS measurement pass complete (VAD-gated)";
  EXPECT_FALSE(logs.field(pass, "mic_lufs")) << "silent microphone: not measured";
  EXPECT_EQ(logs.field(pass, "mic_gain"), std::optional<std::string>("1"));
  auto lufs = logs.field(pass, "sys_lufs");
  ASSERT_TRUE(lufs);
  EXPECT_NEAR(std::stod(*logs.field(pass, "sys_gain")), std::pow(10.0, (-16.0 - std::stod(*lufs)) / 20.0), 1e-3);
  EXPECT_EQ(flac_shape(out).first, 48100u);
  EXPECT_FALSE(normalize_stereo_flac(src, dir / "missing" / "out.flac"));
}

TEST(ReplayCheckpointFiles, PeopleFallBackAndAnalysisLinesAreRead) {
  kavlo::testing::TempDir dir;
  auto paths = checkpoint_file_paths(dir.path());
  std::optional<MeetingConfig> config = MeetingConfig{};
  config->people = std::vector<PeopleCandidate>{{"C", "c"}};
  struct Case {
    std::optional<std::string> file;
    std::optional<std::vector<PeopleCandidate>> want;
    bool warned;
  } cases[] = {
      {std::nullopt, config->people, false},
      {"[]", std::vector<PeopleCandidate>{}, false},
      {R"([{"uuid":"a","name":"A"},["B","b"]])", std::vector<PeopleCandidate>{{"A", "a"}, {"B", "b"}}, false},
      {R"([{"name":"A"}])", config->people, true},
      {R"([{"name":"A","uuid":"a","name":"B"}])", config->people, true},
      {R"([["A"]])", config->people, true},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(paths.grpc_people);
    if (c.file) put(paths.grpc_people, *c.file);
    LogCapture logs;
    EXPECT_EQ(replay_people(paths, config), c.want) << c.file.value_or("(none)");
    EXPECT_EQ(logs.contains("Failed to load gRPC people from checkpoint"), c.warned) << c.file.value_or("(none)");
  }
  std::filesystem::remove(paths.grpc_people);
  EXPECT_EQ(replay_people(paths, std::nullopt), std::nullopt);

  put(paths.meeting_analysis, "{\"a\":1}\r\n\n  \n{\"b\":2}\n{\"c\":3}");
  auto lines = read_meeting_analysis(paths);
  ASSERT_TRUE(lines);
  EXPECT_EQ(*lines, (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}", "{\"c\":3}"}));
}

// The real backend route against a loopback server: a rerun the user asked
// for is uploaded as one file (no preflight, force_rerun set) and the
// replay ends with the job's result; nothing is streamed.
TEST_F(ReplaySessionTest, ManualRerunUploadsTheCheckpointAsOneFile) {
  namespace bt = backend::testing;
  namespace v1 = ::vantro::ostrel::v1;
  write_checkpoint(dir / "ckpt", 2.0);
  auto server = bt::OstrelTestServer::start({});
  server->on("SubmitOneshotMeeting", [](const bt::ReceivedCall&) {
    v1::SubmitOneshotMeetingResponse r;
    r.set_job_id("job-1");
    bt::Reply reply;
    reply.responses.push_back(r.SerializeAsString());
    return reply;
  });
  server->on("GetOneshotMeetingJob", [](const bt::ReceivedCall&) {
    v1::GetOneshotMeetingJobResponse j;
    j.set_job_id("job-1");
    j.set_status(3);
    j.mutable_state()->set_audio_time(2.0);
    auto* t = j.mutable_state()->add_transcripts();
    t->set_uuid("u1");
    t->set_text("hello");
    bt::Reply reply;
    reply.responses.push_back(j.SerializeAsString());
    return reply;
  });
  bt::EnvGuard env;
  env.set("OSTREL_GRPC_URL", server->url());
  env.set("OSTREL_TOKEN", "test-token");
  for (const char* v : {"JWT_SECRET_KEY", "http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"}) env.unset(v);
  meeting_grpc::install_backend_meeting_routes();
  LogCapture logs;
  auto rp = replay_of("rerun", InferenceBackend::Server);
  rp.workflow_intent = ReplayWorkflowIntent::ManualRerun;
  ASSERT_TRUE(handle_replay(handle, rp));
  ASSERT_TRUE(wait_completed("rerun", 60s));
  ASSERT_TRUE(wait_thread_ended(logs, "rerun"));
  EXPECT_TRUE(succeeded("rerun"));
  EXPECT_TRUE(logs.contains("Meeting gRPC worker completed successfully"));

  EXPECT_TRUE(server->calls_of("StreamMeeting").empty());
  EXPECT_TRUE(server->calls_of("GetOneshotMeetingUploadState").empty()) << "a forced rerun skips the preflight";
  auto submits = server->calls_of("SubmitOneshotMeeting");
  ASSERT_EQ(submits.size(), 1u);
  v1::OneshotMeetingStart start;
  std::string flac;
  for (const auto& raw : submits[0].requests) {
    v1::SubmitOneshotMeetingRequest req;
    ASSERT_TRUE(req.ParseFromString(raw));
    if (req.has_start()) {
      start = req.start();
      continue;
    }
    EXPECT_EQ(req.flac_chunk().offset(), flac.size());
    flac += req.flac_chunk().data();
  }
  EXPECT_EQ(start.session_id(), "rerun");
  EXPECT_TRUE(start.force_rerun());
  EXPECT_EQ(start.total_bytes(), flac.size());
  ASSERT_GT(flac.size(), 4u);
  EXPECT_EQ(flac.substr(0, 4), "fLaC");
  auto state = last_meeting_state("rerun");
  ASSERT_TRUE(state && state->state);
  ASSERT_EQ(state->state->transcripts.size(), 1u);
  EXPECT_EQ(state->state->transcripts[0].text, "hello");
}

TEST(ReplayCheckpointFiles, AnalysisLinesParseByKeyOrByPosition) {
  struct Case {
    const char* line;
    std::string error;  // "" when it parses
  } cases[] = {
      {R"({"title":"T","id":null,"attendees":[],"image":null,"elapsed_nanos":5})", ""},
      {R"(  ["T","i",[{"name":"A","is_speaking":true}],null]  )", ""},
      {R"({"title":"T"})", "missing field `attendees`"},
      {R"(["T","i",[]])", "invalid length 3, expected struct MeetingAnalysis with 4 elements"},
      {R"({"attendees":[],"attendees":[]})", "duplicate field `attendees`"},
      {R"({"attendees":[]} x)", "trailing characters"},
      {R"({"attendees":[{"is_speaking":true}]})", "missing field `name`"},
  };
  for (const auto& c : cases) {
    auto r = parse_meeting_analysis_line(c.line);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.line << ": " << r.error().display();
    } else {
      ASSERT_FALSE(r) << c.line;
      EXPECT_NE(r.error().display().find(c.error), std::string::npos) << r.error().display();
    }
  }
  auto byPos = parse_meeting_analysis_line(R"(["T","i",[{"name":"A","is_speaking":true}],null])");
  ASSERT_TRUE(byPos);
  EXPECT_EQ(byPos->attendees.at(0).name, "A");
  EXPECT_TRUE(byPos->attendees.at(0).is_speaking);
}

}  // namespace
}  // namespace vantro::session_runtime

// The oneshot meeting path against a real gRPC server on the loopback:
// preflight, reset and lock waits, the upload the server reassembles, the
// retry classification and job polling on a virtual clock.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "backend_fixture.hpp"
#include "kavlo/testing/log_capture.hpp"
#include "env_guard.hpp"
#include "ostrel_test_server.hpp"
#include "vantro/session_runtime/backend/shared_client.hpp"
#include "vantro/session_runtime/backend_recovery/read_recovery.hpp"
#include "vantro/session_runtime/meeting_grpc/meeting_grpc.hpp"
#include "vantro/voice_engine/codec/flac_reader.hpp"
#include "virtual_clock.hpp"

namespace vantro::session_runtime::meeting_grpc {
namespace {

using namespace backend::testing;
using namespace std::chrono_literals;

// The recorded waits as plain numbers, so a test can compare a whole back-off sequence without
// spending that time.
std::vector<int64_t> sleeps_ms(const session_runtime::testing::VirtualAsyncClock& c) {
  std::vector<int64_t> out;
  for (auto d : c.sleeps()) out.push_back(d.count());
  return out;
}

// A successful unary answer is a reply with one serialized message and the code left at its
// default; status below sends a code and no message.
Reply ok(const google::protobuf::Message& m) {
  Reply r;
  r.responses.push_back(m.SerializeAsString());
  return r;
}
Reply status(int code, std::string msg) {
  Reply r;
  r.code = code;
  r.message = std::move(msg);
  return r;
}

// As the tests below show, status 2 keeps the worker polling, 3 is success, 4 failed and 5
// canceled. Just the successful job carries a state with a transcript, which the worker must
// publish.
v1::GetOneshotMeetingJobResponse job(int32_t st) {
  v1::GetOneshotMeetingJobResponse j;
  j.set_job_id("job-1");
  j.set_status(st);
  if (st == 3) {
    auto* s = j.mutable_state();
    s->set_audio_time(1.5);
    auto* t = s->add_transcripts();
    t->set_uuid("u1");
    t->set_text("hello");
  }
  return j;
}

// One worker against its own loopback server. The constructor installs handlers for the plain
// successful path; a test replaces some of them and changes config, force_rerun or expected_chunks
// before start(), which copies those settings into the worker's arguments. Afterwards the test
// reads the outcome from the worker handle, the published state from the registry and the received
// calls from the server.
struct Harness {
  EnvGuard env;
  std::unique_ptr<OstrelTestServer> server = OstrelTestServer::start({});
  SessionRegistry registry = SessionRegistry::create(nullptr);
  std::shared_ptr<TokenRefreshHolder> refresh = std::make_shared<TokenRefreshHolder>();
  // The refresh callback can run on a thread other than the test's, so the reasons are guarded.
  // The callback holds the mutex and the list through shared pointers and does not depend on the
  // Harness still existing.
  std::shared_ptr<std::mutex> refresh_mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> reasons = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<session_runtime::testing::VirtualAsyncClock> vclock =
      std::make_shared<session_runtime::testing::VirtualAsyncClock>();
  MeetingGrpcConfig config;
  std::string session_id;
  bool force_rerun = false;
  // Passed to the worker as the expected size of the recording. It is not enforced: tests that
  // record 1, 2 or 320 chunks leave it at 4 and still complete.
  std::optional<uint64_t> expected_chunks = 4;

  explicit Harness(std::string id, OstrelTestServer::Options options = {})
      : server(OstrelTestServer::start(std::move(options))), session_id(std::move(id)) {
    env.set("OSTREL_TOKEN", "test-token");
    env.unset("JWT_SECRET_KEY");
    // gRPC honours these proxy variables; with one set, calls to the loopback server could be sent
    // to a proxy instead.
    env.unset("http_proxy");
    env.unset("HTTP_PROXY");
    refresh->callback = std::make_shared<TokenRefreshCallback>([mu = refresh_mu, r = reasons](std::string, std::string why) {
      std::lock_guard lk(*mu);
      r->push_back(std::move(why));
    });
    // Defaults: nothing on the backend, uploads accepted, the job done at the first read.
    server->on("GetOneshotMeetingUploadState", [](const ReceivedCall&) { return ok(v1::GetOneshotMeetingUploadStateResponse{}); });
    // The job id has to agree with the one in job(), since the default path goes from this answer
    // to the job read.
    server->on("SubmitOneshotMeeting", [](const ReceivedCall&) {
      v1::SubmitOneshotMeetingResponse r;
      r.set_job_id("job-1");
      return ok(r);
    });
    server->on("GetOneshotMeetingJob", [](const ReceivedCall&) { return ok(job(3)); });
  }
  kavlo::Result<MeetingWorkerHandle> start() {
    if (!init_app_runtime()) std::abort();
    MeetingGrpcWorkerArgs a;
    a.context.grpc_url = server->url();
    a.context.session_id = session_id;
    a.context.app_user_id = "user-1";
    a.context.generation = 1;
    a.context.expected_chunk_count = expected_chunks;
    a.context.force_rerun = force_rerun;
    a.registry = registry;
    a.token_refresh = refresh;
    a.oneshot = true;
    a.config = config;
    // With the virtual clock, back-off and polling waits are recorded instead of slept through, so
    // the tests can check delays of many seconds.
    a.clock = vclock;
    return start_meeting_grpc_worker(std::move(a));
  }
  // Returns a copy taken inside the store's accessor, so the worker may go on publishing while the
  // test looks at it. Empty when the session has no record or no meeting state yet.
  std::optional<MeetingStateUpdate> state() {
    return registry.workflow_store->with([&](WorkflowStoreData& d) -> std::optional<MeetingStateUpdate> {
      auto it = d.records.find(session_id);
      if (it == d.records.end()) return std::nullopt;
      return it->second.meeting_state;
    });
  }
  std::vector<std::string> refresh_reasons() {
    std::lock_guard lk(*refresh_mu);
    return *reasons;
  }
  // The temporary directory is shared, so the match includes the session id; that is why each
  // Harness gets an id of its own. The closing dash keeps os-poll-1 from matching files of
  // os-poll-12.
  bool temp_files_left() const {
    for (auto& e : std::filesystem::directory_iterator(std::filesystem::temp_directory_path()))
      if (e.path().filename().string().starts_with("vantro-oneshot-meeting-" + session_id + "-")) return true;
    return false;
  }
};

std::vector<uint8_t> le(const std::vector<int16_t>& v) {
  std::vector<uint8_t> out;
  // The cast to uint16_t comes before the shift so that negative samples split into plain bytes:
  // -5 is 0xfffb and gives fb, ff.
  for (int16_t s : v) out.push_back(uint8_t(uint16_t(s) & 0xff)), out.push_back(uint8_t(uint16_t(s) >> 8));
  return out;
}

// `n` chunks of 2048 frames; `system` false sends no system audio at all.
void record(MeetingWorkerHandle& w, int n, bool system = true) {
  for (int c = 0; c < n; ++c) {
    std::vector<int16_t> mic(2048), sys(system ? 2048 : 0);
    for (int i = 0; i < 2048; ++i) {
      // A ramp that runs on across chunks, so a lost or swapped chunk changes the decoded samples.
      // The system track has a different, non-positive pattern, which exposes swapped channels.
      mic[i] = int16_t((c * 2048 + i) % 2000 - 1000);
      if (system) sys[i] = int16_t(-(i % 300));
    }
    // A failing ASSERT leaves this helper and not the calling test, which then goes on to its own
    // wait and checks.
    ASSERT_TRUE(w.commands.send(MeetingCommand(MeetingAudioChunk{le(mic), le(sys), uint64_t(c)})));
  }
  auto [ack_tx, ack_rx] = kavlo::make_channel<MeetingEndOfStreamAck>(1);
  // 2048 frames at 16 kHz last 0.128 s, so the reported capture time matches the audio sent.
  ASSERT_TRUE(w.commands.send(MeetingCommand(MeetingEndOfStream{double(n) * 0.128, ack_tx})));
  EXPECT_TRUE(ack_rx.recv_timeout(20s));  // the encode acknowledges the end of the capture
}

// Waits in real time, even though the worker sleeps on the virtual clock. A timeout becomes an
// empty optional, which fails the caller's comparison instead of hanging the test.
std::optional<MeetingStreamStatus> wait_status(MeetingWorkerHandle& w) {
  auto r = w.completion.recv_timeout(30s);
  if (!r) return std::nullopt;
  return *r;
}

// The FLAC the server reassembled from one submit call (offsets checked).
std::string reassemble(const ReceivedCall& call, v1::OneshotMeetingStart* start) {
  std::string out;
  // A call that carries a start message alone gives an empty string; that is how a resubmission
  // without the file looks.
  for (const auto& raw : call.requests) {
    v1::SubmitOneshotMeetingRequest req;
    EXPECT_TRUE(req.ParseFromString(raw));
    if (req.has_start()) {
      if (start) *start = req.start();
      continue;
    }
    // The offset must equal the number of bytes collected so far, so a gap, a repeat or a swapped
    // message is caught at the message where it occurs.
    EXPECT_EQ(req.flac_chunk().offset(), out.size());
    EXPECT_LE(req.flac_chunk().data().size(), 262144u);
    out += req.flac_chunk().data();
  }
  return out;
}

TEST(MeetingOneshot, UploadsAFlacTheServerReassemblesAndPollsTheJob) {
  for (bool system : {true, false}) {
    Harness h(system ? "os-upload" : "os-mic-only");
    std::atomic<int> reads{0};
    h.server->on("GetOneshotMeetingJob", [&](const ReceivedCall&) {
      // The first two reads report a running job and the third a finished one. That makes three
      // reads, matching the three delays compared at the end.
      if (++reads < 3) {
        auto j = job(2);
        j.set_progress(45);
        return ok(j);
      }
      return ok(job(3));
    });
    auto w = h.start();
    ASSERT_TRUE(w);
    record(*w, 4, system);
    ASSERT_EQ(wait_status(*w), MeetingStreamStatus::Completed);
    auto st = h.state();
    ASSERT_TRUE(st && st->state);
    EXPECT_EQ(st->state->transcripts.size(), 1u);
    EXPECT_EQ(st->meeting_job_status, MeetingJobStatus::Succeeded);
    EXPECT_EQ(st->meeting_job_progress, 1.0);  // the final read reported none
    EXPECT_FALSE(h.temp_files_left());

    auto submits = h.server->calls_of("SubmitOneshotMeeting");
    ASSERT_EQ(submits.size(), 1u);
    v1::OneshotMeetingStart start;
    const std::string flac = reassemble(submits[0], &start);
    // The size is announced in the start message, before any file data, so it has to be the final
    // size of the encoded file.
    EXPECT_EQ(start.total_bytes(), flac.size());
    EXPECT_EQ(start.app_user_id(), "user-1");
    TempDir dir;
    const auto path = dir.path / "reassembled.flac";
    {
      // The temporary stream is closed at the end of this statement, so the data is on disk before
      // the flac tool and the reader open the file.
      std::ofstream(path, std::ios::binary) << flac;
    }
    // Needs the flac command line tool on the path. Its test mode decodes the whole file, an
    // independent check beside the project's own reader.
    EXPECT_EQ(std::system(("flac -t -s '" + path.string() + "' 2>/dev/null").c_str()), 0);
    voice_engine::codec::FlacFileReader reader;
    ASSERT_TRUE(reader.open(path));
    ASSERT_TRUE(reader.read_metadata());
    EXPECT_EQ(reader.channels(), 2u);
    EXPECT_EQ(reader.sample_rate(), 16000u);
    // Four chunks of 2048 frames with 2 channels are 16384 interleaved samples.
    auto samples = reader.read(4 * 2048 * 2);
    ASSERT_TRUE(samples);
    ASSERT_EQ(samples->size(), 4u * 2048 * 2);  // the microphone is whole even without system audio
    // Frame 5 sits at index 10 for the microphone (5 - 1000 = -995) and at 11 for the system
    // track. Without system audio the second channel must be filled with silence, not left out.
    EXPECT_EQ((*samples)[2 * 5], 5 % 2000 - 1000);
    EXPECT_EQ((*samples)[2 * 5 + 1], system ? -5 : 0);
    // Polling: 500 ms, then 1000, then 2000 ms apart.
    auto slept = sleeps_ms(*h.vclock);
    // Just the last three waits are compared, which leaves room for waits before the polling
    // begins.
    ASSERT_GE(slept.size(), 3u);
    EXPECT_EQ(std::vector<int64_t>(slept.end() - 3, slept.end()), (std::vector<int64_t>{500, 1000, 2000}));
  }
}

TEST(MeetingOneshot, EmptyRecordingFailsWithoutACall) {
  Harness h("os-empty");
  auto w = h.start();
  ASSERT_TRUE(w);
  // A chunk without samples is accepted but adds nothing to the file, so the recording counts as
  // empty although a chunk did arrive.
  ASSERT_TRUE(w->commands.send(MeetingCommand(MeetingAudioChunk{{}, {}, 0})));
  ASSERT_TRUE(w->commands.send(MeetingCommand(MeetingConfigChange{})));
  ASSERT_TRUE(w->commands.send(MeetingCommand(MeetingEndOfStream{})));
  ASSERT_EQ(wait_status(*w), MeetingStreamStatus::Error);
  EXPECT_EQ(h.state()->error, "Encoded FLAC is empty (no audio chunks received)");
  // The failure must be found before the upload, so that no empty file reaches the backend.
  EXPECT_TRUE(h.server->calls_of("SubmitOneshotMeeting").empty());
  EXPECT_FALSE(h.temp_files_left());
}

// Each case fails the first submit with one code and accepts the next. The table fixes whether a
// second submit follows, whether a reset comes before it, and whether the file is sent again or
// just the start message.
TEST(MeetingOneshot, SubmitFailureClassification) {
  struct Case {
    const char* name;
    int code;
    bool force_rerun;
    uint32_t max_retries;
    std::size_t submits;         // calls made
    bool resets;                 // a reset happened
    bool second_sends_file;      // the retry carried the file again
    MeetingStreamStatus final_status;
  };
  // Unavailable (14) after the whole file means that the answer may have been lost, so the session
  // is resubmitted without data; with force_rerun the upload is reset and sent again. A held lock
  // (9) is resubmitted without a reset. Codes 16 and 3 are not retried, and with a budget of 0 not
  // even 14 is.
  for (const Case& c : std::vector<Case>{
           {"lost ack", 14, false, 2, 2, false, false, MeetingStreamStatus::Completed},
           {"lost ack, rerun", 14, true, 2, 2, true, true, MeetingStreamStatus::Completed},
           {"lock held", 9, false, 2, 2, false, false, MeetingStreamStatus::Completed},
           {"no budget", 14, false, 0, 1, false, false, MeetingStreamStatus::Error},
           {"unauthenticated", 16, false, 2, 1, false, false, MeetingStreamStatus::Error},
           {"invalid", 3, false, 2, 1, false, false, MeetingStreamStatus::Error},
       }) {
    // Code, rerun flag and retry budget together make the id unique, for example os-class-14r2,
    // since two cases alone would share code and budget.
    Harness h(std::string("os-class-") + std::to_string(c.code) + (c.force_rerun ? "r" : "") +
              std::to_string(c.max_retries));
    h.force_rerun = c.force_rerun;
    h.config.submit.max_retries = c.max_retries;
    std::atomic<int> n{0};
    h.server->on("SubmitOneshotMeeting", [&](const ReceivedCall&) {
      if (n++ == 0) return status(c.code, "scripted failure");
      v1::SubmitOneshotMeetingResponse r;
      r.set_job_id("job-1");
      return ok(r);
    });
    auto w = h.start();
    ASSERT_TRUE(w);
    record(*w, 2);
    EXPECT_EQ(wait_status(*w), c.final_status) << c.name;
    auto submits = h.server->calls_of("SubmitOneshotMeeting");
    ASSERT_EQ(submits.size(), c.submits) << c.name;
    EXPECT_EQ(!h.server->calls_of("ResetOneshotMeetingUpload").empty(), c.resets) << c.name;
    // One request is the start message on its own; more than one means that file data followed it.
    if (c.submits > 1) EXPECT_EQ(submits[1].requests.size() > 1, c.second_sends_file) << c.name;
    EXPECT_FALSE(h.temp_files_left());
    if (c.code == 16) {
      // An unauthenticated answer must also ask for a new token, with the failing call named at
      // the front of the reason.
      auto why = h.refresh_reasons();
      ASSERT_FALSE(why.empty());
      EXPECT_TRUE(why.back().starts_with("SubmitOneshotMeeting: SubmitOneshotMeeting failed: ")) << why.back();
    }
    if (c.final_status == MeetingStreamStatus::Error) {
      EXPECT_TRUE(h.state()->error->starts_with("SubmitOneshotMeeting failed: ")) << *h.state()->error;
      // A plain submit failure publishes text without a code; the exhausted lock in the next test
      // does set one.
      EXPECT_FALSE(h.state()->error_code);
    }
    // Once the worker lets go, the shared client's channel is held by the
    // shared entry, its stub and this copy: a retry path that dropped one
    // reference too many would leave the entry holding a channel about to
    // be freed.
    auto shared = run(backend::get_or_connect_global_client(h.server->url(), 3s, 20s, 20s, backend::TlsRootMode::Auto));
    ASSERT_TRUE(shared) << shared.error().display();
    const auto settled = std::chrono::steady_clock::now() + 10s;
    // The worker reports completion before it has dropped its last references, so the count is
    // polled in real time for up to 10 s.
    while (shared->channel().use_count() > 3 && std::chrono::steady_clock::now() < settled)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(shared->channel().use_count(), 3) << c.name;
  }
}

TEST(MeetingOneshot, PreflightFollowsResetsOrWaitsOnTheLock) {
  {  // A job that already succeeded completes the meeting without an upload.
    Harness h("os-existing");
    h.server->on("GetOneshotMeetingUploadState", [](const ReceivedCall&) {
      v1::GetOneshotMeetingUploadStateResponse s;
      s.set_job_id("job-1");
      s.set_job_status(3);
      s.set_upload_complete(true);
      return ok(s);
    });
    // No audio is recorded and no end of stream is sent: the preflight alone must finish the
    // meeting.
    auto w = h.start();
    ASSERT_TRUE(w);
    ASSERT_EQ(wait_status(*w), MeetingStreamStatus::Completed);
    EXPECT_TRUE(h.server->calls_of("SubmitOneshotMeeting").empty());
    EXPECT_TRUE(h.server->calls_of("ResetOneshotMeetingUpload").empty());
    EXPECT_EQ(h.state()->meeting_job_progress, 1.0);
  }
  {  // A stale partial upload is reset, then uploaded from byte 0.
    Harness h("os-stale");
    h.server->on("GetOneshotMeetingUploadState", [](const ReceivedCall&) {
      v1::GetOneshotMeetingUploadStateResponse s;
      // A non-zero offset without a job id stands for an upload that was begun and abandoned.
      s.set_next_byte_offset(1000);
      return ok(s);
    });
    auto w = h.start();
    ASSERT_TRUE(w);
    record(*w, 1);
    ASSERT_EQ(wait_status(*w), MeetingStreamStatus::Completed);
    // The handler goes on reporting offset 1000, yet one reset is enough.
    EXPECT_EQ(h.server->calls_of("ResetOneshotMeetingUpload").size(), 1u);
    EXPECT_EQ(h.server->calls_of("SubmitOneshotMeeting").size(), 1u);
  }
  {  // The reset stays locked: 2000, 4000, 8000 and then 10000 ms waits, 7 of them.
    Harness h("os-locked");
    h.server->on("GetOneshotMeetingUploadState", [](const ReceivedCall&) {
      v1::GetOneshotMeetingUploadStateResponse s;
      s.set_next_byte_offset(1000);
      return ok(s);
    });
    h.server->on("ResetOneshotMeetingUpload", [](const ReceivedCall&) { return status(9, "locked"); });
    // Nothing is recorded here either, so the error has to come from the preflight and not from
    // the upload.
    auto w = h.start();
    ASSERT_TRUE(w);
    ASSERT_EQ(wait_status(*w), MeetingStreamStatus::Error);
    auto st = h.state();
    EXPECT_EQ(st->error_code, std::string(kLockContentionExhaustedCode));
    EXPECT_EQ(st->error,
              "ResetOneshotMeetingUpload failed (FailedPrecondition): Meeting summary upload reset is still locked by "
              "another connection for this session after 7 bounded retries; the desktop pipeline will retry "
              "automatically.");
    // The wait doubles from 2000 ms and is cut at 10000: 2 + 4 + 8 + 4 times 10 make 54 s, all on
    // the virtual clock.
    EXPECT_EQ(sleeps_ms(*h.vclock), (std::vector<int64_t>{2000, 4000, 8000, 10000, 10000, 10000, 10000}));
  }
  // Unavailable (or Unknown, which the preflight retries too) three times:
  // 500 and 1000 ms apart, then the error.
  for (auto [code, name] : {std::pair{14, "Unavailable"}, std::pair{2, "Unknown"}}) {
    Harness h(std::string("os-transient-") + std::to_string(code));
    h.server->on("GetOneshotMeetingUploadState", [code](const ReceivedCall&) { return status(code, "down"); });
    auto w = h.start();
    ASSERT_TRUE(w);
    ASSERT_EQ(wait_status(*w), MeetingStreamStatus::Error);
    EXPECT_EQ(h.state()->error, std::string("GetOneshotMeetingUploadState failed (") + name + "): down");
    // Three calls with two waits between them: the last failure is reported at once, without a
    // further wait.
    EXPECT_EQ(h.server->calls_of("GetOneshotMeetingUploadState").size(), 3u);
    EXPECT_EQ(sleeps_ms(*h.vclock), (std::vector<int64_t>{500, 1000}));
  }
}

TEST(MeetingOneshot, PollingOutcomes) {
  struct Case {
    const char* name;
    // Receives the number of the read, counted from 0, so a case can change its answer from one
    // read to the next.
    std::function<Reply(int read)> job;
    MeetingStreamStatus want;
    std::string error;
    std::optional<double> progress;
  };
  auto with_progress = [](int32_t st, double p) {
    auto j = job(st);
    j.set_progress(p);
    return j;
  };
  // Progress outside the range is clamped: 250 is published as 1.0 and -2 as 0.0. Unavailable is
  // read again, whereas Unknown ends the polling at once, unlike in the preflight. A job that
  // succeeded can still be Incomplete, by the completion status in its result.
  for (const Case& c : std::vector<Case>{
           {"percent over 100", [&](int) { return ok(with_progress(3, 250)); }, MeetingStreamStatus::Completed, "", 1.0},
           {"negative", [&](int) { return ok(with_progress(3, -2)); }, MeetingStreamStatus::Completed, "", 0.0},
           {"unavailable twice", [&](int n) { return n < 2 ? status(14, "blip") : ok(job(3)); },
            MeetingStreamStatus::Completed, "", 1.0},
           {"backend unknown", [&](int) { return status(2, "boom"); }, MeetingStreamStatus::Error,
            "GetOneshotMeetingJob failed: " + grpc_status_text(grpc::Status(grpc::StatusCode::UNKNOWN, "boom")), std::nullopt},
           {"failed", [&](int) { return ok(job(4)); }, MeetingStreamStatus::Error, "Oneshot meeting job failed",
            std::nullopt},
           {"canceled", [&](int) { return ok(job(5)); }, MeetingStreamStatus::Error, "Oneshot meeting job canceled",
            std::nullopt},
           {"incomplete", [&](int) {
              auto j = job(3);
              j.mutable_result()->set_completion_status(2);
              return ok(j);
            }, MeetingStreamStatus::Incomplete, "", 1.0},
       }) {
    // The case names contain spaces, so a short number derived from the name goes into the session
    // id and with it into the temporary file name.
    Harness h(std::string("os-poll-") + std::to_string(std::hash<std::string>{}(c.name) % 100000));
    std::atomic<int> reads{0};
    h.server->on("GetOneshotMeetingJob", [&](const ReceivedCall&) { return c.job(reads++); });
    auto w = h.start();
    ASSERT_TRUE(w);
    record(*w, 1);
    ASSERT_EQ(wait_status(*w), c.want) << c.name;
    auto st = h.state();
    // An empty text in the table means that the error is not compared, not that it must be empty.
    if (!c.error.empty()) EXPECT_EQ(st->error, c.error) << c.name;
    EXPECT_EQ(st->meeting_job_progress, c.progress) << c.name;
  }
  {
    Harness h("os-poll-timeout");
    // With no time allowed the job is still read once, so a job that is already done could
    // complete; the call count below checks this.
    h.config.offline_poll_timeout_s = 0;
    h.server->on("GetOneshotMeetingJob", [](const ReceivedCall&) { return ok(job(2)); });
    auto w = h.start();
    ASSERT_TRUE(w);
    record(*w, 1);
    ASSERT_EQ(wait_status(*w), MeetingStreamStatus::Error);
    EXPECT_EQ(h.state()->error, "Oneshot meeting job poll timed out after 0ns");
    EXPECT_EQ(h.server->calls_of("GetOneshotMeetingJob").size(), 1u);
  }
}

TEST(MeetingOneshot, BoundedTokenRefresh) {
  Harness h("os-token");
  // The constructor set a token, so it has to be removed before start(), where the worker begins
  // to look for one.
  h.env.unset("OSTREL_TOKEN");
  auto w = h.start();
  ASSERT_TRUE(w);
  ASSERT_EQ(wait_status(*w), MeetingStreamStatus::Error);
  EXPECT_EQ(h.state()->error,
            "Invalid Ostrel token: No Ostrel auth token available after 3 bounded token-refresh attempts; renderer has "
            "not pushed a token");
  auto why = h.refresh_reasons();
  ASSERT_EQ(why.size(), 3u);
  // The preflight is the first step that needs a token, so its call is named in the reason.
  EXPECT_EQ(why[0], "GetOneshotMeetingUploadState: Ostrel auth token not yet available; requesting token refresh");
  // Each of the three attempts is followed by its own wait of 1500 ms, the last one included,
  // before the worker gives up.
  EXPECT_EQ(sleeps_ms(*h.vclock), (std::vector<int64_t>{1500, 1500, 1500}));
  // The capacity is the expected chunk count plus 8, held between 1024 and 65536: 10000 gives
  // 10008, 100 is raised and 1000000 is cut. An unknown count gets the lower bound.
  EXPECT_EQ(oneshot_bridge_capacity(10000), 10008u);
  EXPECT_EQ(oneshot_bridge_capacity(100), 1024u);
  EXPECT_EQ(oneshot_bridge_capacity(1000000), 65536u);
  EXPECT_EQ(oneshot_bridge_capacity(std::nullopt), 1024u);
}

// `n` chunks of 2048 frames of seeded noise on both tracks, which FLAC
// cannot shrink: a few chunks make a file of several request messages.
std::vector<int16_t> record_noise(MeetingWorkerHandle& w, int n) {
  std::vector<int16_t> interleaved;
  uint32_t x = 12345;
  auto next = [&] {
    // Unsigned arithmetic wraps modulo 2^32, so the sequence is the same on every run. The upper
    // 16 bits are used because the low bits of such a generator repeat after few steps.
    x = x * 1664525u + 1013904223u;
    return int16_t(x >> 16);
  };
  for (int c = 0; c < n; ++c) {
    std::vector<int16_t> mic(2048), sys(2048);
    for (int i = 0; i < 2048; ++i) {
      mic[i] = next();
      sys[i] = next();
      // Kept in the order the decoder returns, microphone before system audio, so the result can
      // be compared sample by sample.
      interleaved.push_back(mic[i]);
      interleaved.push_back(sys[i]);
    }
    // EXPECT rather than ASSERT, which cannot be used in a function that returns a value.
    EXPECT_TRUE(w.commands.send(MeetingCommand(MeetingAudioChunk{le(mic), le(sys), uint64_t(c)})));
  }
  auto [ack_tx, ack_rx] = kavlo::make_channel<MeetingEndOfStreamAck>(1);
  EXPECT_TRUE(w.commands.send(MeetingCommand(MeetingEndOfStream{double(n) * 0.128, ack_tx})));
  EXPECT_TRUE(ack_rx.recv_timeout(20s));
  return interleaved;
}

// The first submit call ends with `code` once it has received `fail_after`
// bytes of the file; later calls take the whole file and answer a job.
struct FailWhileReceiving final : StreamHandler {
  int code = 14;
  std::size_t fail_after = 0;
  bool first = false;
  // Counts the bytes of one call: the factory in the test below makes a new handler for each call.
  std::size_t bytes = 0;
  void on_request(const ReceivedCall&, const std::string& raw, StreamWriter& out) override {
    v1::SubmitOneshotMeetingRequest req;
    // The start message carries no file data and does not count towards fail_after.
    if (!req.ParseFromString(raw) || !req.has_flac_chunk()) return;
    bytes += req.flac_chunk().data().size();
    if (first && bytes >= fail_after) out.finish(code, "scripted failure while receiving");
  }
  void on_requests_done(const ReceivedCall&, bool cancelled, StreamWriter& out) override {
    // A cancelled call has nobody left to answer, so no job is returned for it.
    if (cancelled) return;
    v1::SubmitOneshotMeetingResponse r;
    r.set_job_id("job-1");
    out.write(r.SerializeAsString());
    out.finish(0);
  }
};

// The server ends the first call while the client is still sending (the
// request channel holds one message and the server's stream window is
// small, so the client cannot have queued the rest). A transport failure
// resets the upload and sends it again from byte 0; a held upload lock
// waits and resubmits from the same start offset (byte 0) without a reset.
// Either way the server gets the whole file again, in order, from the start.
TEST(MeetingOneshot, AFailureWhileSendingSendsTheFileAgainFromTheSameStart) {
  struct Case {
    const char* name;
    int code;
    std::size_t resets;
    const char* retry_log;
  };
  // The capacity is a global setting. Changing it back in a destructor means that it is also
  // undone when a failing ASSERT leaves the test early.
  struct OneMessageChannels {
    OneMessageChannels() { set_submit_request_capacity_for_tests(1); }
    ~OneMessageChannels() { set_submit_request_capacity_for_tests(0); }
  } one_message_channels;
  for (const Case& c : std::vector<Case>{
           {"transport", 14, 1,
            "SubmitOneshotMeeting upload hit a transient transport failure; resetting and retrying"},
           {"lock held", 9, 0,
            "SubmitOneshotMeeting upload lock held by another connection; backing off and re-submitting the same "
            "session without resetting"},
       }) {
    OstrelTestServer::Options options;
    // 64 KiB is a quarter of one full file message, so the client soon has to wait for the server
    // to read.
    options.stream_window_bytes = 65536;
    Harness h(std::string("os-midsend-") + std::to_string(c.code), options);
    std::atomic<int> calls{0};
    h.server->on_stream("SubmitOneshotMeeting", [&] {
      auto handler = std::make_shared<FailWhileReceiving>();
      handler->code = c.code;
      handler->fail_after = 262144;  // the first request message of the file
      // Evaluated when a call opens, so the first call alone fails and the retry is accepted.
      handler->first = calls++ == 0;
      return handler;
    });
    // Created before the worker starts, so that no retry message is missed.
    kavlo::testing::LogCapture logs;
    auto w = h.start();
    ASSERT_TRUE(w);
    // 320 chunks of 2048 frames, 2 channels and 2 bytes are 2,621,440 bytes of samples, ten times
    // 262144; noise keeps the FLAC near that size. The first call fails after about a tenth of it.
    const std::vector<int16_t> sent = record_noise(*w, 320);  // about 2.6 MB of FLAC, ten request messages
    ASSERT_EQ(wait_status(*w), MeetingStreamStatus::Completed) << c.name << ": " << h.state()->error.value_or("");

    auto submits = h.server->calls_of("SubmitOneshotMeeting");
    ASSERT_EQ(submits.size(), 2u) << c.name;
    EXPECT_EQ(h.server->calls_of("ResetOneshotMeetingUpload").size(), c.resets) << c.name;
    // The failure came while sending: the client learnt of it from a send,
    // not as the call's answer after the whole file.
    auto retry = logs.find(c.retry_log);
    ASSERT_TRUE(retry) << c.name;
    if (c.code != 9)
      EXPECT_TRUE(kavlo::testing::LogCapture::field(*retry, "error").starts_with(
          "Failed to send oneshot flac_chunk: channel closed; SubmitOneshotMeeting status: "))
          << kavlo::testing::LogCapture::field(*retry, "error");
    // This message belongs to the other retry path, for a failure after the whole file was sent.
    // Finding it would mean that the test had missed the case it is about.
    EXPECT_EQ(logs.count("SubmitOneshotMeeting response ack lost after EOS; re-submitting the same session "
                         "(idempotent) without re-uploading"),
              0u)
        << c.name;

    v1::OneshotMeetingStart start;
    // The first call must have received a true prefix: some data, less than the whole file, and
    // byte for byte the beginning of what the second call received.
    const std::string first = reassemble(submits[0], nullptr);
    const std::string flac = reassemble(submits[1], &start);  // offsets from 0, without gaps
    EXPECT_EQ(start.total_bytes(), flac.size()) << c.name;
    EXPECT_GT(first.size(), 0u) << c.name;
    EXPECT_LT(first.size(), flac.size()) << c.name;
    EXPECT_EQ(flac.compare(0, first.size(), first), 0) << c.name << ": the first call got the same file";
    TempDir dir;
    const auto path = dir.path / "reassembled.flac";
    {
      std::ofstream(path, std::ios::binary) << flac;
    }
    voice_engine::codec::FlacFileReader reader;
    ASSERT_TRUE(reader.open(path));
    ASSERT_TRUE(reader.read_metadata());
    std::vector<int32_t> got;
    // Reads in pieces until an empty one marks the end of the file, so the check does not rely on
    // a known length.
    for (;;) {
      auto piece = reader.read(65536);
      ASSERT_TRUE(piece);
      if (piece->empty()) break;
      got.insert(got.end(), piece->begin(), piece->end());
    }
    // The sizes are compared first because std::equal takes the length from sent alone and would
    // read past a shorter result.
    ASSERT_EQ(got.size(), sent.size()) << c.name;
    EXPECT_TRUE(std::equal(sent.begin(), sent.end(), got.begin())) << c.name;
    EXPECT_FALSE(h.temp_files_left());
  }
}

}  // namespace
}  // namespace vantro::session_runtime::meeting_grpc

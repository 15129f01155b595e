// The streaming meeting worker against a real gRPC server on the loopback:
// a scripted meeting backend that acknowledges every chunk, drops streams,
// refuses resumes, and finishes with a result.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "backend_fixture.hpp"
#include "env_guard.hpp"
#include "ostrel_test_server.hpp"
#include "vantro/session_runtime/meeting_grpc/meeting_grpc.hpp"

namespace vantro::session_runtime::meeting_grpc {
namespace {

using namespace backend::testing;
using namespace std::chrono_literals;

// Keeps what it received across calls, like the real service: a resumed call
// starts with an Init acknowledging the last chunk received.
struct Step {
  // Serialized replies, written in this order before any finish is applied, so a call that ends
  // still delivers its last acknowledgement.
  std::vector<std::string> responses;
  // gRPC status code and message that end the call; when empty, the call stays open for more
  // requests.
  std::optional<std::pair<int, std::string>> finish;
};

// One instance serves all calls of a Harness. Handlers enter through open_call and handle, which
// take mu themselves; a test that reads calls after the worker finished has to lock mu too.
struct FakeMeetingBackend {
  struct Call {
    bool resume = false;
    std::vector<uint64_t> audio;
    std::vector<v1::MeetingConfigStream> configs;
    bool end_of_stream = false;
    std::string token;
  };
  std::mutex mu;
  std::vector<Call> calls;
  // Highest chunk taken in the current session, with -1 for none. It outlives a dropped call,
  // which is what lets the next Init tell the worker where to go on.
  int64_t acked = -1;
  // Keyed by sequence, so a chunk sent twice replaces its own transcript, and Init lists them in
  // chunk order.
  std::map<uint64_t, v1::Transcript> transcripts;
  double received_audio = 0;
  int completion_status = 1;
  bool answer_end = true;
  // Ends a call after this many audio chunks of that call (per call index).
  std::map<std::size_t, std::size_t> drop_after;
  // Refuses a resumed call with NOT_FOUND (per call index).
  std::set<std::size_t> reject_resume;

  // The returned index stays valid for the whole test because calls only grows. References into
  // the vector do not, as emplace_back may move the elements, so handle looks its call up again
  // under the lock.
  std::size_t open_call() {
    std::lock_guard lk(mu);
    calls.emplace_back();
    return calls.size() - 1;
  }
  // Turns one request into the replies and the optional end of the call. It only builds the Step;
  // the handler writes it out after the lock is released.
  Step handle(std::size_t id, const ReceivedCall& rc, const std::string& raw) {
    std::lock_guard lk(mu);
    Call& call = calls[id];
    v1::MeetingRequest req;
    req.ParseFromString(raw);
    Step step;
    if (req.has_start()) {
      call.resume = req.start().resume();
      auto tok = rc.metadata.find("token");
      if (tok != rc.metadata.end()) call.token = tok->second;
      // Code 5 is NOT_FOUND. The refusal comes before any Init, and it leaves acked and
      // transcripts alone; the next non-resuming start clears them.
      if (call.resume && reject_resume.count(id)) {
        step.finish = std::make_pair(5, std::string("session not found"));
        return step;
      }
      if (!call.resume) acked = -1, transcripts.clear();  // a fresh session on the backend
      v1::MeetingResponse init;
      auto* st = init.mutable_init()->mutable_state();
      // The field is unsigned, so "nothing yet" is sent as 0, the same number as after chunk 0.
      // Only the transcripts that follow differ: none in the first case, one in the second.
      st->set_sequence_id(acked < 0 ? 0 : uint64_t(acked));
      for (const auto& [_, t] : transcripts) *st->add_transcripts() = t;
      step.responses.push_back(init.SerializeAsString());
    } else if (req.has_audio_chunk()) {
      const uint64_t seq = req.audio_chunk().sequence();
      call.audio.push_back(seq);
      acked = int64_t(seq);
      // A chunk counts as 0.128 s and sequences start at 0, so after chunk 19 the total is 20 *
      // 0.128 = 2.56 s.
      received_audio = double(seq + 1) * 0.128;
      v1::MeetingResponse d;
      d.mutable_delta()->set_sequence_id(seq);
      d.mutable_delta()->set_audio_time(received_audio);
      auto* t = d.mutable_delta()->add_transcript_upserts();
      t->set_uuid("t" + std::to_string(seq));
      t->set_text("chunk " + std::to_string(seq));
      t->set_start_time(double(seq));
      t->set_end_time(double(seq) + 0.5);
      transcripts[seq] = *t;
      step.responses.push_back(d.SerializeAsString());
      // Counts the chunks of this call only. With a limit of 7 the seventh chunk is stored and its
      // delta queued first, then the call ends with 14 (UNAVAILABLE), so that chunk is
      // acknowledged and need not be resent.
      auto drop = drop_after.find(id);
      if (drop != drop_after.end() && call.audio.size() >= drop->second)
        step.finish = std::make_pair(14, std::string("dropped by the test"));
    } else if (req.has_config_stream()) {
      call.configs.push_back(req.config_stream());
    } else if (req.has_end_of_stream()) {
      call.end_of_stream = true;
      // With answer_end off, the end of the stream is recorded but neither a result nor a finish
      // follows, which leaves the worker waiting.
      if (answer_end) {
        v1::MeetingResponse r;
        r.mutable_result()->set_audio_time(received_audio);
        r.mutable_result()->set_received_audio_time(received_audio);
        r.mutable_result()->set_completion_status(completion_status);
        step.responses.push_back(r.SerializeAsString());
        step.finish = std::make_pair(0, std::string());
      }
    }
    return step;
  }
};

struct Harness {
  // Declared first and therefore destroyed last, after the server and the registry.
  EnvGuard env;
  std::unique_ptr<OstrelTestServer> server = OstrelTestServer::start({});
  std::shared_ptr<FakeMeetingBackend> backend = std::make_shared<FakeMeetingBackend>();
  SessionRegistry registry = SessionRegistry::create(nullptr);
  std::shared_ptr<std::atomic<bool>> gap = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<TokenRefreshHolder> refresh = std::make_shared<TokenRefreshHolder>();
  std::mutex refresh_mu;
  std::vector<std::string> refresh_reasons;
  // start copies this into the worker's arguments, so a test has to change it before the worker is
  // started.
  MeetingGrpcConfig config;

  Harness() {
    env.set("OSTREL_TOKEN", "test-token");
    // The signing key is the other fallback for a token. Left set, it could hide the missing token
    // that one test needs.
    env.unset("JWT_SECRET_KEY");
    // A proxy configured on the machine must not affect calls to the loopback server.
    env.unset("http_proxy");
    env.unset("HTTP_PROXY");
    // Short backoffs keep the tests with many reconnects fast: even the longest wait between
    // attempts is set to 20 ms.
    config.reconnect_backoff_ms = 5;
    config.reconnect_backoff_max_ms = 20;
    // Below the 20 s that wait_status allows by default, so a missing result shows up as an Error
    // status and not as a wait that ran out.
    config.end_of_transcript_timeout_s = 10;
    // The factory makes a new Handler for each call and holds its own reference to the backend, so
    // the calls share one state while each keeps its own id and ended flag.
    server->on_stream("StreamMeeting", [b = backend]() -> std::shared_ptr<StreamHandler> {
      struct Handler : StreamHandler {
        std::shared_ptr<FakeMeetingBackend> b;
        std::size_t id;
        bool ended = false;
        void on_request(const ReceivedCall& call, const std::string& request, StreamWriter& out) override {
          // Requests still in flight when the call was ended are dropped here. If they were
          // recorded, the chunks resent on the next call would appear twice and expect_gap_free
          // would fail.
          if (ended) return;
          Step step = b->handle(id, call, request);
          for (auto& r : step.responses) out.write(std::move(r));
          if (step.finish) {
            ended = true;
            out.finish(step.finish->first, step.finish->second);
          }
        }
        void on_requests_done(const ReceivedCall&, bool, StreamWriter& out) override { out.finish(0); }
      };
      auto h = std::make_shared<Handler>();
      h->b = b;
      h->id = b->open_call();
      return h;
    });
    refresh->callback = std::make_shared<TokenRefreshCallback>([this](std::string, std::string reason) {
      std::lock_guard lk(refresh_mu);
      refresh_reasons.push_back(std::move(reason));
    });
  }
  kavlo::Result<MeetingWorkerHandle> start(const std::string& id = "m1") {
    // gtest's ASSERT macros need a function returning void, so a failed runtime start aborts
    // instead.
    if (!init_app_runtime()) std::abort();
    MeetingGrpcWorkerArgs a;
    a.context.grpc_url = server->url();
    a.context.session_id = id;
    a.context.app_user_id = "user-1";
    a.context.generation = 1;
    a.context.tls_root_mode = backend::TlsRootMode::WebPki;
    a.registry = registry;
    a.capture_gap = gap;
    a.token_refresh = refresh;
    a.config = config;
    return start_meeting_grpc_worker(std::move(a));
  }
  // Returns a copy of the stored state, or nullopt when the session has no record, so a test can
  // inspect it outside the store's callback.
  std::optional<MeetingStateUpdate> meeting_state(const std::string& id = "m1") {
    return registry.workflow_store->with([&](WorkflowStoreData& d) -> std::optional<MeetingStateUpdate> {
      auto it = d.records.find(id);
      if (it == d.records.end()) return std::nullopt;
      return it->second.meeting_state;
    });
  }
};

// The backend looks only at the sequence; the bytes are filler, and the one taken from seq would
// wrap at 256.
MeetingAudioChunk chunk(uint64_t seq) { return {{uint8_t(seq), 0, 1, 0}, {2, 0, uint8_t(seq), 0}, seq}; }

// Sends `n` chunks (a short pause each) and the end of the capture.
void record(MeetingWorkerHandle& w, uint64_t n, std::chrono::milliseconds pause = 3ms) {
  // A failed ASSERT in here leaves only this function, and the calling test runs on.
  for (uint64_t i = 0; i < n; ++i) {
    ASSERT_TRUE(w.commands.send(MeetingCommand(chunk(i))));
    std::this_thread::sleep_for(pause);
  }
  // The duration matches the backend's own count: 20 chunks give 2.56 s on both sides.
  ASSERT_TRUE(w.commands.send(MeetingCommand(MeetingEndOfStream{double(n) * 0.128, std::nullopt})));
}

// Gives nullopt if no status arrived within the limit. Comparing that with an expected status
// fails, so callers need no separate timeout check.
std::optional<MeetingStreamStatus> wait_status(MeetingWorkerHandle& w, std::chrono::seconds limit = 20s) {
  auto r = w.completion.recv_timeout(limit);
  if (!r) return std::nullopt;
  return *r;
}

// Every chunk once, in order, across all calls.
void expect_gap_free(const FakeMeetingBackend& b, uint64_t n) {
  // The caller must hold b.mu. Calls with chunks {0,1,2} and {3,4} join to 0..4 and pass; a resent
  // 2 would give 0,1,2,2,3 and fail. A fresh replay repeats chunks by design, so this check does
  // not suit it.
  std::vector<uint64_t> all;
  for (const auto& c : b.calls) all.insert(all.end(), c.audio.begin(), c.audio.end());
  std::vector<uint64_t> want(n);
  for (uint64_t i = 0; i < n; ++i) want[i] = i;
  EXPECT_EQ(all, want);
}

TEST(MeetingStream, StreamsGapFreeAndCompletes) {
  Harness h;
  auto w = h.start();
  ASSERT_TRUE(w) << w.error().display();
  record(*w, 20);
  ASSERT_EQ(wait_status(*w), MeetingStreamStatus::Completed);
  std::lock_guard lk(h.backend->mu);
  ASSERT_EQ(h.backend->calls.size(), 1u);
  EXPECT_EQ(h.backend->calls[0].token, "test-token");
  EXPECT_TRUE(h.backend->calls[0].end_of_stream);
  expect_gap_free(*h.backend, 20);
  auto st = h.meeting_state();
  ASSERT_TRUE(st && st->state);
  EXPECT_EQ(st->status, MeetingStreamStatus::Completed);
  EXPECT_EQ(st->state->transcripts.size(), 20u);
  EXPECT_EQ(st->state->sequence_id, 19u);
}

TEST(MeetingStream, DroppedStreamsResumeFromTheAcknowledgedChunk) {
  // The soak: the backend drops the stream again and again while audio flows.
  Harness h;
  // Six calls of 7 chunks carry 42 of the 60, so the last 18 need a seventh call. That is where
  // the lower bound of 7 calls comes from.
  for (std::size_t call = 0; call < 6; ++call) h.backend->drop_after[call] = 7;
  auto w = h.start();
  ASSERT_TRUE(w);
  record(*w, 60, 4ms);
  ASSERT_EQ(wait_status(*w, 60s), MeetingStreamStatus::Completed);
  std::lock_guard lk(h.backend->mu);
  ASSERT_GE(h.backend->calls.size(), 7u);
  EXPECT_FALSE(h.backend->calls[0].resume);
  for (std::size_t i = 1; i < h.backend->calls.size(); ++i) EXPECT_TRUE(h.backend->calls[i].resume) << i;
  expect_gap_free(*h.backend, 60);
  EXPECT_EQ(h.meeting_state()->state->transcripts.size(), 60u);
}

TEST(MeetingStream, RejectedResumeReplaysEverythingFresh) {
  Harness h;
  h.backend->drop_after[0] = 5;
  // Call 0 takes chunks 0 to 4 and drops. Call 1 is the resume and is refused, so call 2 must
  // start a new session and send even the acknowledged chunks again.
  h.backend->reject_resume = {1};
  auto w = h.start();
  ASSERT_TRUE(w);
  record(*w, 12, 6ms);
  ASSERT_EQ(wait_status(*w), MeetingStreamStatus::Completed);
  std::lock_guard lk(h.backend->mu);
  ASSERT_GE(h.backend->calls.size(), 3u);
  EXPECT_TRUE(h.backend->calls[1].resume);
  EXPECT_TRUE(h.backend->calls[1].audio.empty());
  EXPECT_FALSE(h.backend->calls[2].resume);  // fresh replay
  ASSERT_FALSE(h.backend->calls[2].audio.empty());
  EXPECT_EQ(h.backend->calls[2].audio.front(), 0u);  // from the first chunk again
  std::vector<uint64_t> last = h.backend->calls.back().audio;
  EXPECT_EQ(last.back(), 11u);
}

TEST(MeetingStream, FinalStatusBytes) {
  struct Case {
    int completion_status;
    bool gap;
    MeetingStreamStatus want;
  };
  // In the third case the backend reports the same status 1 as in the first, yet the capture gap
  // alone turns the outcome into Incomplete.
  for (const Case& c : std::vector<Case>{{1, false, MeetingStreamStatus::Completed},
                                         {2, false, MeetingStreamStatus::Incomplete},
                                         {1, true, MeetingStreamStatus::Incomplete}}) {
    Harness h;
    h.backend->completion_status = c.completion_status;
    h.gap->store(c.gap);
    auto w = h.start();
    ASSERT_TRUE(w);
    record(*w, 3);
    EXPECT_EQ(wait_status(*w), c.want) << c.completion_status << " " << c.gap;
    EXPECT_EQ(h.meeting_state()->status, c.want);
  }
}

TEST(MeetingStream, MissingResultTimesOutAsError) {
  Harness h;
  h.backend->answer_end = false;
  h.config.end_of_transcript_timeout_s = 1;
  auto w = h.start();
  ASSERT_TRUE(w);
  record(*w, 2);
  ASSERT_EQ(wait_status(*w), MeetingStreamStatus::Error);
  auto st = h.meeting_state();
  EXPECT_EQ(st->error, "Timed out waiting for MeetingResult after end_of_stream");
  ASSERT_TRUE(st->state);  // the transcripts received so far stay
  EXPECT_EQ(st->state->transcripts.size(), 2u);
}

TEST(MeetingStream, ClosedCommandsWithoutEndOfStreamIsAnError) {
  Harness h;
  auto w = h.start();
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->commands.send(MeetingCommand(chunk(0))));
  // Replacing the sender with an empty one closes the channel, with one chunk sent and no end of
  // stream.
  w->commands = {};
  ASSERT_EQ(wait_status(*w), MeetingStreamStatus::Error);
  EXPECT_EQ(h.meeting_state()->error, "Command channel closed unexpectedly before EndOfStream");
}

TEST(MeetingStream, SpeakerCuesGoOutAsConfigStream) {
  Harness h;
  auto w = h.start();
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->commands.send(MeetingCommand(chunk(0))));
  // The observation goes first, while no candidate carries this name. The worker has to keep it
  // until the config change supplies the id, and then send one cue with the one remembered
  // timestamp.
  ASSERT_TRUE(w->commands.send(MeetingCommand(MeetingSpeakerObservation{{"Jane Doe"}, 1.0})));
  ASSERT_TRUE(w->commands.send(
      MeetingCommand(MeetingConfigChange{std::vector<PeopleCandidate>{{"Jane Doe", "p-jane"}}, std::nullopt})));
  ASSERT_TRUE(w->commands.send(MeetingCommand(MeetingEndOfStream{0.128, std::nullopt})));
  ASSERT_EQ(wait_status(*w), MeetingStreamStatus::Completed);
  std::lock_guard lk(h.backend->mu);
  ASSERT_EQ(h.backend->calls[0].configs.size(), 1u);  // the observation alone matched nobody yet
  const auto& cues = h.backend->calls[0].configs[0].speaker_cues();
  ASSERT_EQ(cues.size(), 1);
  EXPECT_EQ(cues[0].uuid(), "p-jane");
  EXPECT_EQ(cues[0].timestamps_size(), 1);
}

TEST(MeetingStream, MissingTokenAsksForARefreshAndRetries) {
  Harness h;
  // Undoes what the Harness constructor set, so the first attempts find no token at all.
  h.env.unset("OSTREL_TOKEN");
  auto slot = std::make_shared<RecorderContextSlot>();
  // Built by hand because Harness::start does not set context.auth, the slot through which this
  // test later pushes tokens.
  auto w = [&] {
    if (!init_app_runtime()) std::abort();
    MeetingGrpcWorkerArgs a;
    a.context.grpc_url = h.server->url();
    a.context.session_id = "m1";
    a.context.app_user_id = "user-1";
    a.context.generation = 1;
    a.context.auth = slot;
    a.registry = h.registry;
    a.capture_gap = h.gap;
    a.token_refresh = h.refresh;
    a.config = h.config;
    return start_meeting_grpc_worker(std::move(a));
  }();
  ASSERT_TRUE(w);
  // Polls for up to 2 s (200 * 10 ms). Waiting for a second reason shows that the worker tries
  // again after the first failure.
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lk(h.refresh_mu);
      if (h.refresh_reasons.size() >= 2) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  {
    std::lock_guard lk(h.refresh_mu);
    ASSERT_GE(h.refresh_reasons.size(), 2u);
    EXPECT_EQ(h.refresh_reasons[0],
              "No Ostrel auth token available: no client-pushed token and no OSTREL_TOKEN / JWT_SECRET_KEY signing "
              "fallback configured");
  }
  EXPECT_EQ(h.meeting_state()->status, MeetingStreamStatus::Connecting);
  // A token of another user is ignored; the session's user's token is used.
  slot->with([](RecorderContext& c) { c.user_id = "someone-else", c.grpc_auth_token = "other"; });
  // Longer than the 20 ms maximum backoff, which leaves room for an attempt while the wrong user's
  // token is in the slot. The loop at the end shows that "other" never reached the backend.
  std::this_thread::sleep_for(50ms);
  slot->with([](RecorderContext& c) { c.user_id = "user-1", c.grpc_auth_token = "pushed"; });
  record(*w, 2);
  ASSERT_EQ(wait_status(*w), MeetingStreamStatus::Completed);
  std::lock_guard lk(h.backend->mu);
  ASSERT_FALSE(h.backend->calls.empty());
  for (const auto& c : h.backend->calls) EXPECT_EQ(c.token, "pushed");
}

TEST(MeetingStream, UnreachableBackendRetriesUntilStopped) {
  Harness h;
  if (!init_app_runtime()) std::abort();
  MeetingGrpcWorkerArgs a;
  const ClosedPort closed;
  a.context.grpc_url = closed.url();
  a.context.session_id = "m-down";
  a.context.app_user_id = "user-1";
  a.context.generation = 1;
  a.registry = h.registry;
  a.config = h.config;
  // Must follow the assignment above, since -> needs the optional to hold a value. One second is
  // also shorter than the 1.5 s wait below.
  a.config->connect_timeout_s = 1;
  auto w = start_meeting_grpc_worker(std::move(a));
  ASSERT_TRUE(w);
  record(*w, 2);
  // Both chunks and the end of stream are already queued, and still no final status may appear
  // while the connection fails.
  EXPECT_FALSE(w->completion.recv_timeout(1500ms));  // still trying
  auto st = h.meeting_state("m-down");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->status, MeetingStreamStatus::Connecting);
  ASSERT_TRUE(st->error);
  EXPECT_TRUE(st->error->starts_with("Failed to connect Ostrel gRPC: ")) << *st->error;
  w->stop->store(true);
  ASSERT_EQ(wait_status(*w), MeetingStreamStatus::Error);
  EXPECT_TRUE(h.meeting_state("m-down")->error->starts_with(kWorkerStoppedText));
}

// A call the backend never answers (nor lets end): the ping, or the whole stream.
struct Unanswered : StreamHandler {
  void on_request(const ReceivedCall&, const std::string&, StreamWriter&) override {}
  void on_requests_done(const ReceivedCall&, bool, StreamWriter&) override {}
};
Reply hang(const ReceivedCall&) {
  Reply r;
  r.hang = true;
  return r;
}

TEST(MeetingStream, AnUnansweredPingFailsTheStreamWhichResumes) {
  Harness h;
  // The first ping goes out at about 0.2 s and fails at about 1.2 s, well inside the 2.4 s of
  // recording, so the stream breaks while chunks still flow.
  h.config.ping_interval_ms = 200;  // each ping waits a second for its answer
  h.server->on("Ping", hang);
  auto w = h.start();
  ASSERT_TRUE(w);
  record(*w, 40, 60ms);  // 2.4 s of chunks
  ASSERT_EQ(wait_status(*w), MeetingStreamStatus::Completed);
  std::lock_guard lk(h.backend->mu);
  EXPECT_GE(h.backend->calls.size(), 2u);
  expect_gap_free(*h.backend, 40);
}

TEST(MeetingStream, AStoppedWorkerEndsAtOnceWhateverItWaitsFor) {
  struct Case {
    const char* what;
    bool silent_stream;
  };
  for (const Case c : {Case{"an unanswered ping", false}, Case{"a stream that is never answered", true}}) {
    Harness h;
    h.config.ping_interval_ms = 200;  // the first ping is under way at the stop
    h.server->on("Ping", hang);
    // Takes the place of the handler set by Harness, so in this case the fake backend sees no call
    // and the worker gets no Init.
    if (c.silent_stream) h.server->on_stream("StreamMeeting", [] { return std::make_shared<Unanswered>(); });
    // The description doubles as the session id, which is why meeting_state is asked for c.what
    // below.
    auto w = h.start(c.what);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->commands.send(MeetingCommand(chunk(0))));
    // The ping starts at about 200 ms and may wait until about 1200 ms, so a stop at 500 ms falls
    // in the middle of it.
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(w->completion.try_recv()) << c.what;
    const auto t0 = std::chrono::steady_clock::now();
    w->stop->store(true);
    // Even with the task aborted, the worker must still deliver a final status and store the
    // stopped text.
    w->task.abort();
    // Waits up to 5 s although 3 s is the limit, so a slow stop still yields its status and fails
    // on the time check alone.
    EXPECT_EQ(wait_status(*w, 5s), MeetingStreamStatus::Error) << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s) << c.what;
    auto st = h.meeting_state(c.what);
    ASSERT_TRUE(st && st->error) << c.what;
    EXPECT_TRUE(st->error->starts_with(kWorkerStoppedText)) << *st->error;
  }
}

}  // namespace
}  // namespace vantro::session_runtime::meeting_grpc

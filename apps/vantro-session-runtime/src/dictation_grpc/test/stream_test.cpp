// The streaming backend route against the loopback gRPC server.
#include <gtest/gtest.h>

#include <random>

#include "../../state/test/state_fixture.hpp"
#include "backend_fixture.hpp"
#include "env_guard.hpp"
#include "fake_dictation_service.hpp"
#include "vantro/session_runtime/backend_recovery/diagnostics.hpp"
#include "vantro/session_runtime/dictation_grpc/backend_route.hpp"
#include "vantro/session_runtime/test_support/log_capture.hpp"

namespace vantro::session_runtime {
namespace {

using namespace std::chrono_literals;
using backend::testing::EnvGuard;
using backend::testing::OstrelTestServer;
using testing::FakeDictationService;

// Sample i of chunk seq is ((seq * 7 + i) % 200) / 1000, so values run from 0 to 0.199. Chunk 1
// starts at 0.007 where chunk 0 starts at 0, and the pattern repeats only after 200 chunks, so the
// chunks of one dictation here all differ.
std::vector<float> frame_for(uint64_t seq) {
  std::vector<float> f(1024);
  for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<float>(((seq * 7 + i) % 200) / 1000.0);
  return f;
}

// Joins the words for chunks 0 to n - 1 with single spaces, as the fake service gives one word per
// chunk. A lost, doubled or swapped chunk therefore shows up as a text mismatch; n = 0 gives an
// empty string.
std::string expected_text(uint64_t n) {
  std::string out;
  for (uint64_t i = 0; i < n; ++i) out += (i ? " " : "") + FakeDictationService::word(i);
  return out;
}

// Runs real routes against an in-process server and gathers what they publish. A test calls
// context() to prepare a session, then either dictate() for a whole run or the route's own calls
// followed by last_state() or await_final_state().
class StreamDictation : public StateFixture {
 protected:
  StreamDictation() {
    // gtest's fatal assertions cannot be used in a constructor, so a failed runtime start aborts
    // the test program.
    if (!init_app_runtime()) std::abort();
    env.set("OSTREL_TOKEN", "test-token");
    // Short delays keep the reconnect tests quick. The 20 ms base is also the delay that the
    // resume test expects to find in the log, so the two must change together.
    env.set("OSTREL_RECONNECT_BACKOFF_MS", "20");
    env.set("OSTREL_RECONNECT_BACKOFF_MAX_MS", "200");
    env.set("OSTREL_END_OF_STREAM_TIMEOUT_SECONDS", "8");
    env.set("OSTREL_PING_INTERVAL_MS", "500");
    server = OstrelTestServer::start({});
    service.install(*server);
  }

  // Builds the session context for one id and registers its sink under generation 1, the same
  // generation as in the request. Without that match the published updates would not reach the
  // test. The request only points at config and start, so both are fixture members and outlive
  // this call. A test may still change the returned copy, such as its grpc_url, before starting
  // the route.
  DictationSessionContext context(const std::string& id, bool resumption = true) {
    DictationRouteRequest r;
    r.session_id = id;
    r.generation = 1;
    config.enable_resumption = resumption;
    config.grpc_url = server->url();
    r.config = &config;
    start.auth_context.app_user_id = "user-1";
    start.otel_carrier = {{"traceparent", "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"}};
    r.start = &start;
    auto ctx = backend_dictation_context(r);
    EXPECT_TRUE(ctx);
    ctx->registry = state;
    register_sink(id, 1);
    return *ctx;
  }

  // Runs one dictation of `chunks` frames (paced a little so that drops
  // fall mid-stream) and returns its last dictation state.
  std::optional<DictationStateUpdate> dictate(DictationSessionContext ctx, uint64_t chunks,
                                              std::chrono::milliseconds pace = 2ms) {
    // The context is moved into the route, so each run needs a new one from context().
    auto route = start_backend_dictation_route(std::move(ctx));
    EXPECT_TRUE(route);
    if (!route) return std::nullopt;
    for (uint64_t i = 0; i < chunks; ++i) {
      (*route)->push_frame(frame_for(i), i, 0.9f, 0);
      // A pace of 0 ms skips the sleep altogether and pushes the frames as fast as the loop runs,
      // which lets audio pile up before the stream is ready.
      if (pace.count()) std::this_thread::sleep_for(pace);
    }
    auto fin = (*route)->finish();
    // A worker that has already ended (a failed recovery) no longer takes the stop.
    if (fin)
      EXPECT_TRUE(fin->published);
    else
      EXPECT_EQ(fin.error().display(), "Failed to send dictation workflow end_of_stream: channel disconnected");
    (*route)->wait_for_final_state();
    // Reading comes after the wait, so the final record is already in the queue when it is
    // drained.
    return last_state();
  }

  // One of a series of dictations that must each end completed, with every
  // chunk's word and exactly one final record.
  void dictate_completely(int i, DictationSessionContext ctx, uint64_t chunks, std::chrono::milliseconds pace) {
    // last_state() only ever adds to finals. Without this reset the second dictation of a series
    // would end with a count of 2 and fail the check below.
    finals = 0;
    auto last = dictate(std::move(ctx), chunks, pace);
    ASSERT_TRUE(last) << i;
    ASSERT_EQ(last->status, DictationStatus::Completed) << i << ": " << last->error.value_or("");
    ASSERT_EQ(last->result_text, expected_text(chunks)) << i;
    ASSERT_EQ(finals, 1) << i;
  }

  // Drains the queue and returns the newest dictation state, or nullopt if no snapshot carried
  // one. Each call consumes what it reads and adds it to finals and statuses, so a record is
  // counted once however often this is called.
  std::optional<DictationStateUpdate> last_state() {
    std::optional<DictationStateUpdate> last;
    for (auto& s : snapshots(drain()))
      if (s.dictation_state) {
        last = *s.dictation_state;
        // The comparison adds 1 for a Completed or Error record and 0 for others: Connecting,
        // Recording, Completed gives 1. A second final record would give 2, which the tests
        // reject.
        finals += last->status == DictationStatus::Completed || last->status == DictationStatus::Error;
        statuses.push_back(last->status);
      }
    return last;
  }

  // The worker's final record, which it publishes on its own.
  std::optional<DictationStateUpdate> await_final_state() {
    std::optional<DictationStateUpdate> last;
    // Polls every 10 ms for up to 20 s. On timeout the result is the last record seen, which may
    // not be final, or nullopt, so callers must check the status themselves.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!(last && (last->status == DictationStatus::Completed || last->status == DictationStatus::Error)) &&
           std::chrono::steady_clock::now() < until) {
      // An empty poll must not wipe the record from an earlier one, as that record has already
      // left the queue.
      if (auto l = last_state()) last = l;
      std::this_thread::sleep_for(10ms);
    }
    return last;
  }

  EnvGuard env;
  std::unique_ptr<OstrelTestServer> server;
  FakeDictationService service;
  DictationConfig config;
  Start start;
  int finals = 0;
  std::vector<DictationStatus> statuses;
};

TEST_F(StreamDictation, CompletesWithTheWholeTranscript) {
  auto last = dictate(context("plain"), 30);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->status, DictationStatus::Completed) << last->error.value_or("");
  EXPECT_EQ(last->result_text, expected_text(30));
  EXPECT_EQ(last->raw_result_text, expected_text(30));
  ASSERT_TRUE(last->state);
  // One transcript per chunk, so 30 chunks give 30 entries.
  EXPECT_EQ(last->state->transcripts.size(), 30u);
  EXPECT_EQ(service.audio_of("plain").size(), 30u);
  // The token and the trace carrier went with the call.
  auto calls = server->calls_of("StreamDictation");
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].metadata.find("token")->second, "test-token");
  EXPECT_EQ(finals, 1);
}

TEST_F(StreamDictation, ADroppedStreamResumesFromTheAcknowledgedChunk) {
  test_support::LogCapture logs;
  // The first call drops after 10 chunks, the second after 5 more.
  service.drop = [](int call, int chunks) { return (call == 0 && chunks == 10) || (call == 1 && chunks == 5); };
  auto last = dictate(context("resume"), 40, 5ms);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->status, DictationStatus::Completed) << last->error.value_or("");
  EXPECT_EQ(last->result_text, expected_text(40));
  // Two drops need at least two resumes, and a further reconnect would do no harm, hence the lower
  // bound. The count of fresh starts is exact: a second one would mean that the session had been
  // replayed from its beginning instead of resumed.
  EXPECT_GE(service.resumes.load(), 2);
  EXPECT_EQ(service.fresh_starts.load(), 1);
  EXPECT_EQ(service.audio_of("resume").size(), 40u);
  EXPECT_GE(logs.count("Ostrel gRPC disconnected; reconnecting"), 2u);
  // Retryable failures after a stream was up start again at the base delay.
  EXPECT_EQ(logs.field("Ostrel gRPC disconnected; reconnecting", "delay_ms"), "20");
  EXPECT_TRUE(logs.contains("Cloud dictation StreamDictation connect/init attempt failed"));
  EXPECT_EQ(finals, 1);
}

// With resumption off, the drop after 8 chunks leads to a second new session, so there are two
// fresh starts and no resume. The text must still hold each word once, although the first chunks
// were sent twice.
TEST_F(StreamDictation, WithoutResumptionAFreshSessionReplaysEverything) {
  service.drop = [](int call, int chunks) { return call == 0 && chunks == 8; };
  auto last = dictate(context("replay", /*resumption=*/false), 20, 5ms);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->status, DictationStatus::Completed) << last->error.value_or("");
  EXPECT_EQ(last->result_text, expected_text(20));
  EXPECT_EQ(service.resumes.load(), 0);
  EXPECT_EQ(service.fresh_starts.load(), 2);
}

TEST_F(StreamDictation, AnExpiredResumeStateIsReplayedFreshOnce) {
  test_support::LogCapture logs;
  service.drop = [](int call, int chunks) { return call == 0 && chunks == 6; };
  // The first resume is refused as expired, and one fresh replay then has to carry the dictation
  // to its end.
  service.expire_resumes = 1;
  auto last = dictate(context("expired"), 20, 5ms);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->status, DictationStatus::Completed) << last->error.value_or("");
  EXPECT_EQ(last->result_text, expected_text(20));
  EXPECT_EQ(logs.field("Cloud dictation resume-expiry recovery transition", "retry_outcome"), "fresh_replay_scheduled");
}

// Recovery gives up in two ways: the service reports the state missing without allowing a replay,
// or it allows one but the state expires a second time. Both must end with ResumeRecoveryFailed
// and the same message.
TEST_F(StreamDictation, ExpiryWithoutPermissionOrTwiceFailsRecovery) {
  struct Case {
    std::multimap<std::string, std::string> trailers;
    int expiries;
    // Also drops call 1 after 3 chunks, to bring about the second expiry that uses up the single
    // replay.
    bool second_drop;
  };
  const Case cases[] = {
      {{{"dictation-resume-state", "missing"}}, 1, false},                                       // not allowed
      {{{"dictation-resume-state", "missing"}, {"x-vantro-fresh-replay-allowed", "true"}}, 2, true},  // exhausted
  };
  int n = 0;
  for (const auto& c : cases) {
    service.expire_trailers = c.trailers;
    service.expire_resumes = c.expiries;
    const bool second = c.second_drop;
    // The flag is captured by value because the service keeps this function beyond the current
    // pass of the loop.
    service.drop = [second](int call, int chunks) { return (call == 0 && chunks == 4) || (second && call == 1 && chunks == 3); };
    // Each case gets its own id, fail-0 and fail-1, so the service does not mix up their sessions.
    auto last = dictate(context("fail-" + std::to_string(n++)), 12, 5ms);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->status, DictationStatus::Error);
    EXPECT_EQ(last->error_code, DictationErrorCode::ResumeRecoveryFailed);
    EXPECT_EQ(last->error, "Cloud dictation resume recovery failed; partial transcript and retained audio can be retried");
  }
}

TEST_F(StreamDictation, AResultThatMissesRecordedAudioIsNotAccepted) {
  // A result 1.5 s short lies outside the 1 s of slack that ResumeClassificationAndCoverage pins
  // down, so it must end as an error even though the service did send a result.
  service.result_shortfall_seconds = 1.5;
  auto last = dictate(context("short"), 30, 0ms);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->status, DictationStatus::Error);
  EXPECT_EQ(last->error_code, DictationErrorCode::IncompleteTranscript);
  EXPECT_EQ(last->error, "Dictation result did not cover all recorded audio after end_of_stream");
}

TEST_F(StreamDictation, UnreachableServiceEndsAtTheConnectPhaseDeadline) {
  test_support::LogCapture logs;
  // The limits are set before the route is made, and they bound how long the worker keeps trying
  // to connect.
  env.set("OSTREL_CONNECT_PHASE_DEADLINE_SECONDS", "5");
  env.set("OSTREL_CONNECT_PHASE_BUDGET_SECONDS", "5");
  auto ctx = context("unreachable");
  const backend::testing::ClosedPort closed;
  ctx.grpc_url = closed.url();
  const auto t0 = std::chrono::steady_clock::now();
  auto route = start_backend_dictation_route(std::move(ctx));
  ASSERT_TRUE(route);
  // Leaves the worker a moment to begin connecting, so the stop arrives while it is still trying.
  std::this_thread::sleep_for(100ms);
  auto fin = (*route)->finish();
  ASSERT_TRUE(fin);
  // The stop is only queued: the session answers it without waiting for the worker.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  (*route)->wait_for_final_state();
  auto last = last_state();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->status, DictationStatus::Error);
  // A connect failure is told apart by its message alone; it carries no error code.
  EXPECT_FALSE(last->error_code);
  EXPECT_TRUE(last->error && last->error->starts_with("Failed to connect Ostrel gRPC")) << last->error.value_or("");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  EXPECT_EQ(finals, 1);
}

TEST_F(StreamDictation, AStopForAWorkerThatHasEndedIsAFailedEndOfStream) {
  env.set("OSTREL_CONNECT_PHASE_DEADLINE_SECONDS", "2");
  env.set("OSTREL_CONNECT_PHASE_BUDGET_SECONDS", "2");
  auto ctx = context("ended");
  const backend::testing::ClosedPort closed;
  ctx.grpc_url = closed.url();
  auto route = start_backend_dictation_route(std::move(ctx));
  ASSERT_TRUE(route);
  // The route is not stopped here, so the test has to poll until the worker gives up by itself
  // after about two seconds.
  auto last = await_final_state();
  ASSERT_TRUE(last && last->status == DictationStatus::Error);
  // Audio after the worker's end closes its input.
  for (uint64_t i = 0; i < 3; ++i) {
    (*route)->push_frame(frame_for(i), i, 0.9f, 0);
    std::this_thread::sleep_for(200ms);
  }
  auto fin = (*route)->finish();
  // The queue's receiver has gone with the worker, so the stop comes back as an error and not as a
  // published end of stream.
  ASSERT_FALSE(fin);
  EXPECT_EQ(fin.error().display(), "Failed to send dictation workflow end_of_stream: channel disconnected");
  (*route)->wait_for_final_state();  // returns: the worker has ended
  EXPECT_EQ(finals, 1);
}

TEST_F(StreamDictation, AClosedCommandChannelWithoutStopIsIncomplete) {
  auto route = start_backend_dictation_route(context("closed"));
  ASSERT_TRUE(route);
  for (uint64_t i = 0; i < 5; ++i) (*route)->push_frame(frame_for(i), i, 0.9f, 0);
  route->reset();  // no stop; the worker is not waited for
  // The route object is gone, so there is nothing left to wait on and the final record has to be
  // polled for. Without an end of stream the five chunks cannot count as a whole dictation.
  auto last = await_final_state();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->status, DictationStatus::Error);
  EXPECT_EQ(last->error_code, DictationErrorCode::IncompleteTranscript);
}

// Needs no server: it calls the decision functions directly with built statuses, trailers and
// stream states.
TEST(StreamDictationState, ResumeClassificationAndCoverage) {
  grpc::Status nf(grpc::StatusCode::NOT_FOUND, "gone");
  backend::ResponseMetadata allowed{{"dictation-resume-state", "missing"}, {"x-vantro-fresh-replay-allowed", "true"}};
  // NOT_FOUND counts as a lost resume state only when a resume was being tried. A new session or a
  // fresh replay has no state to lose, so the same status and trailers yield nothing there.
  EXPECT_FALSE(classify_resume_state_error(ResumeMode::NewSession, nf, allowed));
  EXPECT_FALSE(classify_resume_state_error(ResumeMode::FreshReplay, nf, allowed));
  EXPECT_TRUE(classify_resume_state_error(ResumeMode::ResumeSession, nf, allowed)->fresh_replay_allowed);
  EXPECT_FALSE(classify_resume_state_error(ResumeMode::ResumeSession, nf, {})->fresh_replay_allowed);
  // The trailer value must match exactly. With a stray control byte it is still classified as a
  // resume-state error, but the replay permission that comes with it is not honoured.
  EXPECT_FALSE(classify_resume_state_error(ResumeMode::ResumeSession, nf,
                                           {{"dictation-resume-state", "missing\x01"},
                                            {"x-vantro-fresh-replay-allowed", "true"}})
                   ->fresh_replay_allowed);
  // UNAVAILABLE is an ordinary connection failure, so even trailers that allow a replay do not
  // turn it into a lost resume state.
  EXPECT_FALSE(classify_resume_state_error(ResumeMode::ResumeSession, grpc::Status(grpc::StatusCode::UNAVAILABLE, ""),
                                           allowed));

  DictationStreamState st;
  // Both flags are set so that the outcomes below depend on the result's own time, sequence and
  // transcripts.
  st.waiting_for_result = st.end_of_stream_sent = true;
  // At 32000 bytes per second the two chunks make 2 s of recorded audio, and the last sequence is
  // 1.
  st.audio.insert(0, std::string(32000, '\0'));  // 1 s
  st.audio.insert(1, std::string(32000, '\0'));  // 2 s
  auto result = [](double t, uint64_t seq, bool final) {
    ::vantro::ostrel::v1::DictationResult r;
    r.mutable_state()->set_audio_time(t);
    r.mutable_state()->set_sequence_id(seq);
    auto* tr = r.mutable_state()->add_transcripts();
    tr->set_uuid("a");
    tr->set_is_final(final);
    return r;
  };
  // Recorded 2.0 s minus covered 1.0 s is exactly 1 s short, which is still accepted.
  EXPECT_TRUE(result_covers_recorded_audio(st, result(1.0, 1, true)));
  EXPECT_FALSE(result_covers_recorded_audio(st, result(0.9, 1, true)));   // more than 1 s short
  EXPECT_FALSE(result_covers_recorded_audio(st, result(2.0, 0, true)));   // below the last chunk
  EXPECT_FALSE(result_covers_recorded_audio(st, result(2.0, 1, false)));  // not final
  // Comparisons with NaN are false, so a plain "too short" test would let it through; it has to be
  // refused.
  EXPECT_FALSE(result_covers_recorded_audio(st, result(NAN, 1, true)));
  EXPECT_TRUE(result_covers_recorded_audio(st, result(-0.0 + 1.0, 1, true)));
  // While the flush of buffered audio is pending, even a result that covers all 2 s is refused.
  st.flush_buffer_after_init = true;
  EXPECT_FALSE(result_covers_recorded_audio(st, result(2.0, 1, true)));

  // Best transcripts: the retained ones while a fresh replay lags behind.
  DictationStreamState b;
  b.stream.apply_state({1.0, 3, {Transcript{"new", "n"}}});
  // The retained transcripts reach 5.0 s while the new stream is at 1.0 s, so the old ones win.
  b.retained = RetainedTranscripts{{Transcript{"old", "o"}}, 5.0, 9};
  EXPECT_EQ(best_available_transcripts(b).transcripts[0].uuid, "old");
  // Moving the stream to 6.0 s passes the retained 5.0 s and switches the choice. Its sequence was
  // not raised to the retained 9, so the audio time decides here.
  b.stream.audio_time = 6.0;
  EXPECT_EQ(best_available_transcripts(b).transcripts[0].uuid, "new");
}

// Audio pushed before the stream is up is replayed once it is; a stream lost
// during that replay (the service drops it right after its init state) is
// reconnected like any other, and the dictation keeps every chunk.
TEST_F(StreamDictation, AStreamLostWhileItsBufferIsReplayedReconnects) {
  service.drop_after_init = [](int call) { return call == 0; };
  // Even runs use resumption and odd ones do not, so both recovery paths are covered. A fatal
  // assertion only leaves the helper that it is in, so the wrapper is needed to stop the loop at
  // the first failed run.
  for (int i = 0; i < 10; ++i)
    ASSERT_NO_FATAL_FAILURE(dictate_completely(i, context("flush-" + std::to_string(i), i % 2 == 0), 40, 0ms));
}

// 50 dictations against a service that drops each stream once at a random
// point: every one ends with its full transcript and exactly one final record.
TEST_F(StreamDictation, SoakOfDroppedStreams) {
  // The fixed seed makes the engine yield the same numbers on every run, so a failing pass can be
  // repeated with the same standard library.
  std::mt19937 rng(1234);
  for (int i = 0; i < 50; ++i) {
    // Of the 12 chunks, at least one is always left when the stream drops: the latest point, 11,
    // leaves the last chunk to be delivered by the second stream.
    const int drop_at = std::uniform_int_distribution<int>(1, 11)(rng);
    service.drop = [drop_at](int call, int chunks) { return call == 0 && chunks == drop_at; };
    ASSERT_NO_FATAL_FAILURE(dictate_completely(i, context("soak-" + std::to_string(i), i % 2 == 0), 12, 1ms));
  }
}

}  // namespace
}  // namespace vantro::session_runtime

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>

#include <fstream>

#include "backend_fixture.hpp"
#include "ostrel_test_server.hpp"
#include "vantro/session_runtime/backend/client.hpp"
#include "vantro/session_runtime/backend_recovery/chunked_upload.hpp"
#include "virtual_clock.hpp"
#include "vantro/session_runtime/backend_recovery/backoff.hpp"
#include "vantro/session_runtime/backend_recovery/job_poll.hpp"
#include "vantro/session_runtime/backend_recovery/read_recovery.hpp"
#include "vantro/session_runtime/backend_recovery/transcript_folding.hpp"
#include "vantro/session_runtime/test_support/log_capture.hpp"

namespace vantro::session_runtime {
namespace {

using namespace std::chrono_literals;
using backend::testing::run;
using testing::VirtualAsyncClock;

TEST(Backoff, DelaysDoubleUpToTheMaximum) {
  ExponentialBackoff b(200ms, 10000ms);
  std::vector<int64_t> got;
  for (int i = 0; i < 8; ++i) got.push_back(b.next().count());
  EXPECT_EQ(got, (std::vector<int64_t>{200, 400, 800, 1600, 3200, 6400, 10000, 10000}));
  b.reset();
  EXPECT_EQ(b.next(), 200ms);

  ExponentialBackoff zero(0ms, 1000ms);
  EXPECT_EQ(zero.next(), 1ms);
  EXPECT_EQ(zero.next(), 2ms);
  EXPECT_EQ(zero.next(), 4ms);
  // A maximum below the base gives the base; huge attempts saturate.
  EXPECT_EQ(backoff_delay_ms(500, 100, 3), 500u);
  EXPECT_EQ(backoff_delay_ms(std::numeric_limits<uint64_t>::max() / 2, std::numeric_limits<uint64_t>::max(), 40),
            std::numeric_limits<uint64_t>::max());
}

using ReadResult = std::expected<int, grpc::Status>;

// A read that answers from a script, recording when it ran.
struct ScriptedRead {
  std::deque<ReadResult> script;
  int calls = 0;
  asio::awaitable<ReadResult> operator()() {
    ++calls;
    ReadResult r = script.front();
    if (script.size() > 1) script.pop_front();
    co_return r;
  }
};

grpc::Status status(grpc::StatusCode c, std::string m = "m") { return grpc::Status(c, std::move(m)); }

TEST(RetryIdempotentRead, RetriesTransientCodesWithinTheBudget) {
  test_support::LogCapture logs;
  VirtualAsyncClock clock;
  auto read = std::make_shared<ScriptedRead>();
  read->script = {std::unexpected(status(grpc::StatusCode::UNAVAILABLE)),
                  std::unexpected(status(grpc::StatusCode::UNAVAILABLE)), 7};
  std::string op = "Op", ctx = "ctx";
  auto reader = [read] { return (*read)(); };
  auto r = run(retry_idempotent_read<int>(op, ctx, ReadRecoverySettings{}, clock, reader));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 7);
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::milliseconds>{250ms, 500ms}));
  EXPECT_EQ(logs.count("Transient failure on idempotent gRPC read; retrying"), 2u);

  // Out of budget: the last status; non-transient and a budget of 0: one read;
  // a caller's own transient set.
  auto unknown_too = +[](const grpc::Status& s) {
    return s.error_code() == grpc::StatusCode::UNKNOWN || is_transient_read_status(s);
  };
  struct Case {
    grpc::StatusCode code;
    uint32_t max_retries;
    int reads;
    TransientReadTest transient = is_transient_read_status;
  };
  for (auto c : {Case{grpc::StatusCode::UNAVAILABLE, 2, 3}, Case{grpc::StatusCode::DEADLINE_EXCEEDED, 1, 2},
                 Case{grpc::StatusCode::NOT_FOUND, 2, 1}, Case{grpc::StatusCode::INTERNAL, 2, 1},
                 Case{grpc::StatusCode::UNAVAILABLE, 0, 1}, Case{grpc::StatusCode::UNKNOWN, 2, 1},
                 Case{grpc::StatusCode::UNKNOWN, 2, 3, unknown_too}}) {
    auto failing = std::make_shared<ScriptedRead>();
    failing->script = {std::unexpected(status(c.code, "last"))};
    ReadRecoverySettings s;
    s.max_retries = c.max_retries;
    s.transient = c.transient;
    auto failing_read = [failing] { return (*failing)(); };
    auto f = run(retry_idempotent_read<int>(op, ctx, s, clock, failing_read));
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().error_code(), c.code);
    EXPECT_EQ(failing->calls, c.reads) << static_cast<int>(c.code);
  }
  EXPECT_EQ(read_failure_text("Op", status(grpc::StatusCode::NOT_FOUND, "gone")), "Op failed (NotFound): gone");
  EXPECT_EQ(grpc_status_text(status(grpc::StatusCode::NOT_FOUND, "gone")),
            "code: 'Some requested entity was not found', message: gone");
}

TEST(RetryIdempotentRead, UnauthenticatedGoesToTheHook) {
  VirtualAsyncClock clock;
  auto read = std::make_shared<ScriptedRead>();
  read->script = {std::unexpected(status(grpc::StatusCode::UNAUTHENTICATED)), 3};
  int hooked = 0;
  auto hook = [&hooked]() -> asio::awaitable<UnauthenticatedAction> {
    co_return ++hooked == 1 ? UnauthenticatedAction::Retry : UnauthenticatedAction::Return;
  };
  std::string op = "Op", ctx = "ctx";
  auto reader = [read] { return (*read)(); };
  auto r = run(retry_idempotent_read<int>(op, ctx, {}, clock, reader, hook));
  ASSERT_TRUE(r);
  EXPECT_EQ(hooked, 1);
  EXPECT_EQ(read->calls, 2);
}

TEST(PollBackendJob, SleepsGrowAndTheTimeOutEndsIt) {
  VirtualAsyncClock clock;
  JobPollSettings s;  // 500 ms, 2000 ms, 1800 s
  int cycles = 0;
  std::string timed_out = "poll timed out after 1800s";
  auto counting = [&]() -> asio::awaitable<JobPollStep<int>> {
    ++cycles;
    co_return JobPollStep<int>::keep_polling();
  };
  auto r = run(poll_backend_job<int>(s, clock, timed_out, counting));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "poll timed out after 1800s");
  auto sleeps = clock.sleeps();
  ASSERT_GE(sleeps.size(), 5u);
  EXPECT_EQ(std::vector<std::chrono::milliseconds>(sleeps.begin(), sleeps.begin() + 5),
            (std::vector<std::chrono::milliseconds>{500ms, 1000ms, 2000ms, 2000ms, 2000ms}));
  // Cycle n runs at 1.5 + 2 (n - 2) s: the check at 1799.5 s still passes
  // (cycle 902 at 1801.5 s), the one after it fails.
  EXPECT_EQ(cycles, 902);

  // An initial interval above the maximum: first sleep initial, then the maximum.
  VirtualAsyncClock c2;
  JobPollSettings big{3000ms, 2000ms, 6000ms, {}};
  int n = 0;
  std::string t = "t";
  auto third = [&]() -> asio::awaitable<JobPollStep<int>> {
    if (++n == 3) co_return JobPollStep<int>::done(42);
    co_return JobPollStep<int>::keep_polling();
  };
  auto done = run(poll_backend_job<int>(big, c2, t, third));
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, 42);
  EXPECT_EQ(c2.sleeps(), (std::vector<std::chrono::milliseconds>{3000ms, 2000ms, 2000ms}));

  VirtualAsyncClock c3;
  auto boom = [&]() -> asio::awaitable<JobPollStep<int>> { co_return JobPollStep<int>::fail("boom"); };
  auto failed = run(poll_backend_job<int>(s, c3, t, boom));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "boom");
}

Transcript tr(std::string uuid, double start, double end, std::string text = "t") {
  Transcript t;
  t.uuid = std::move(uuid);
  t.start_time = start;
  t.end_time = end;
  t.text = std::move(text);
  return t;
}

std::vector<std::string> uuids(const std::vector<Transcript>& v) {
  std::vector<std::string> out;
  for (auto& t : v) out.push_back(t.uuid);
  return out;
}

TEST(TranscriptFolding, OrderUpsertsDeletesAndStates) {
  TranscriptMap m;
  upsert_transcripts_by_uuid(m, {tr("b", 1, 2), tr("a", 1, 2), tr("c", 0, 5), tr("ab", 1, 2), tr("n", NAN, 1)});
  // Same times: by uuid (shorter first on a common prefix); NaN start ties
  // and the end time decides.
  auto o = ordered_transcripts(m);
  ASSERT_EQ(o.size(), 5u);
  const auto ids = uuids(o);
  auto pos = [&](const char* u) { return std::find(ids.begin(), ids.end(), u) - ids.begin(); };
  EXPECT_LT(pos("c"), pos("a"));
  EXPECT_LT(pos("a"), pos("ab"));
  EXPECT_LT(pos("ab"), pos("b"));

  upsert_transcripts_by_uuid(m, {tr("c", 9, 10, "moved"), tr("c", 9, 10, "later wins")});
  remove_transcripts_by_uuid(m, {"n", "unknown"});
  o = ordered_transcripts(m);
  EXPECT_EQ(uuids(o), (std::vector<std::string>{"a", "ab", "b", "c"}));
  EXPECT_EQ(o.back().text, "later wins");

  StreamTranscripts st;
  EXPECT_EQ(st.next_unacknowledged(), 0u);
  // A service with no audio of the session reports sequence id 0 and no
  // audio time: nothing is acknowledged, so chunk 0 is sent again.
  st.apply_state({0.0, 0, {}});
  EXPECT_EQ(st.acknowledged_sequence_id, -1);
  EXPECT_EQ(st.next_unacknowledged(), 0u);
  st.apply_state({0.064, 0, {}});
  EXPECT_EQ(st.next_unacknowledged(), 1u);
  st.apply_state({2.5, 7, {tr("x", 0, 1)}});
  EXPECT_EQ(st.acknowledged_sequence_id, 7);
  EXPECT_EQ(st.next_unacknowledged(), 8u);
  st.apply_delta(3.0, 9, {tr("y", 1, 2)}, {"x"});
  EXPECT_EQ(uuids(st.transcripts), (std::vector<std::string>{"y"}));
  EXPECT_EQ(st.acknowledged_sequence_id, 9);
  EXPECT_DOUBLE_EQ(st.audio_time, 3.0);
  st.apply_delta(std::nullopt, std::nullopt, {}, {});
  EXPECT_EQ(st.sequence_id, 9u);
  st.apply_state({0, 0, {}});
  EXPECT_TRUE(st.transcripts.empty());
  EXPECT_TRUE(st.map.empty());
}

TEST(BufferedAudio, FirstChunkWinsAndSecondsCount) {
  BufferedAudio b;
  EXPECT_TRUE(b.insert(0, std::string(32000, 'a')));
  EXPECT_FALSE(b.insert(0, std::string(2, 'b')));
  EXPECT_TRUE(b.insert(1, std::string(3, 'c')));  // odd bytes: one sample
  EXPECT_EQ(b.chunks().at(0).size(), 32000u);
  EXPECT_DOUBLE_EQ(b.recorded_seconds(), (16000.0 + 1.0) / 16000.0);
  EXPECT_EQ(b.highest_sequence_id(), 1u);
  EXPECT_TRUE(b.has_chunk_at_or_after(1));
  EXPECT_FALSE(b.has_chunk_at_or_after(2));
}

// The server side of an upload: the chunks' offsets and sizes, and whether
// the request stream ended by a close or a cancellation.
struct UploadSink : backend::testing::StreamHandler {
  std::mutex mu;
  std::vector<std::pair<uint64_t, size_t>> chunks;
  std::optional<bool> cancelled;
  void on_request(const backend::testing::ReceivedCall&, const std::string& bytes,
                  backend::testing::StreamWriter&) override {
    ::vantro::ostrel::v1::SubmitOneshotDictationRequest r;
    r.ParseFromString(bytes);
    std::lock_guard lk(mu);
    if (r.has_flac_chunk()) chunks.emplace_back(r.flac_chunk().offset(), r.flac_chunk().data().size());
  }
  void on_requests_done(const backend::testing::ReceivedCall&, bool c, backend::testing::StreamWriter& out) override {
    {
      std::lock_guard lk(mu);
      cancelled = c;
    }
    ::vantro::ostrel::v1::SubmitOneshotDictationResponse resp;
    resp.set_job_id("j");
    out.write(resp.SerializeAsString());
    out.finish(0);
  }
};

using SubmitReq = ::vantro::ostrel::v1::SubmitOneshotDictationRequest;
using SubmitResult = backend::CallResult<::vantro::ostrel::v1::SubmitOneshotDictationResponse>;

struct ChunkOf {
  SubmitReq operator()(std::string data, uint64_t offset) const {
    SubmitReq r;
    r.mutable_flac_chunk()->set_data(std::move(data));
    r.mutable_flac_chunk()->set_offset(offset);
    return r;
  }
};

// Uploads `path` claiming `total` bytes; cancels on a read failure, closes
// otherwise. Returns how the upload ended.
asio::awaitable<ChunkUploadEnd> upload(backend::OstrelServiceClient client, std::filesystem::path path,
                                       uint64_t offset, uint64_t total) {
  auto [tx, rx] = make_async_channel<SubmitReq>(256);
  backend::RequestMetadata md{{std::string("token"), std::string("t")}};
  SpawnedCall<SubmitResult> call(co_await asio::this_coro::executor, client.submit_oneshot_dictation(std::move(rx), std::move(md)));
  std::string what = "temp FLAC";
  ChunkOf make;
  auto end = co_await send_file_chunks<SubmitReq>(path, offset, total, tx, make, what);
  if (end.kind == ChunkUploadEnd::Kind::ReadFailed)
    call.cancel();
  else
    tx.reset();
  (void)co_await call.wait();
  co_return end;
}

TEST(ChunkedUpload, ChunksFromTheOffsetAndACancelOnAReadFailure) {
  if (!init_app_runtime()) std::abort();
  backend::testing::TempDir dir;
  const auto path = dir.path / "upload.bin";
  std::ofstream(path, std::ios::binary) << std::string(600000, 'x');
  auto server = backend::testing::OstrelTestServer::start({});
  std::vector<std::shared_ptr<UploadSink>> sinks;
  std::mutex mu;
  server->on_stream("SubmitOneshotDictation", [&] {
    auto s = std::make_shared<UploadSink>();
    std::lock_guard lk(mu);
    sinks.push_back(s);
    return s;
  });
  std::string url = server->url();
  {
  auto channel = run(backend::connect_ostrel_channel(url, 5s, 20s, 20s, backend::TlsRootMode::Auto));
  ASSERT_TRUE(channel);
  backend::OstrelServiceClient client(*channel);

  auto whole = run(upload(client, path, 1000, 600000));
  EXPECT_EQ(whole.kind, ChunkUploadEnd::Kind::Sent);
  EXPECT_EQ(whole.position, 600000u);
  // The file is shorter than claimed: the call is cancelled, never closed,
  // so the service cannot take the truncated upload as complete.
  auto truncated = run(upload(client, path, 0, 700000));
  EXPECT_EQ(truncated.kind, ChunkUploadEnd::Kind::ReadFailed);
  EXPECT_EQ(truncated.error, "temp FLAC ended at offset 600000 before total_bytes=700000");
  const std::filesystem::path none = dir.path / "none.bin";
  auto missing = run(upload(client, none, 0, 10));
  EXPECT_EQ(missing.kind, ChunkUploadEnd::Kind::ReadFailed);
  EXPECT_TRUE(missing.error.starts_with("Failed to open temp FLAC")) << missing.error;

  }
  // The client's connection is gone before the server shuts down: grpc's
  // server can trip over a connection that closes while it shuts down.
  // With the connection gone, every call that reached the server has ended
  // there.
  auto all_ended = [&] {
    std::lock_guard lk(mu);
    for (auto& s : sinks) {
      std::lock_guard sl(s->mu);
      if (!s->cancelled) return false;
    }
    return true;
  };
  for (int i = 0; i < 200 && !all_ended(); ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(300ms);
  std::lock_guard lk(mu);
  // The complete upload reached the server and was closed; a cancelled call
  // reaches it only if it started before the cancel, and then ends there
  // cancelled, never as a complete upload.
  ASSERT_GE(sinks.size(), 1u);
  ASSERT_LE(sinks.size(), 3u);
  EXPECT_EQ(sinks[0]->cancelled, false);
  EXPECT_EQ(sinks[0]->chunks, (std::vector<std::pair<uint64_t, size_t>>{{1000, 262144}, {263144, 262144}, {525288, 74712}}));
  for (size_t k = 1; k < sinks.size(); ++k) EXPECT_EQ(sinks[k]->cancelled, true) << k;
}

}  // namespace
}  // namespace vantro::session_runtime

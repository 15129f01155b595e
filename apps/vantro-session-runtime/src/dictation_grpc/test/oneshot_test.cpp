// The oneshot backend route against the loopback gRPC server.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "../../state/test/state_fixture.hpp"
#include "backend_fixture.hpp"
#include "env_guard.hpp"
#include "ostrel_test_server.hpp"
#include "virtual_clock.hpp"
#include "vantro/ostrel/v1/ostrel.pb.h"
#include "vantro/session_runtime/dictation_grpc/backend_route.hpp"
#include "vantro/session_runtime/dictation_grpc/oneshot_worker.hpp"
#include "vantro/session_runtime/test_support/log_capture.hpp"
#include "vantro/voice_engine/codec/flac_reader.hpp"
#include "vantro/voice_engine/codec/flac_writer.hpp"

namespace vantro::session_runtime {
namespace {

using namespace std::chrono_literals;
namespace v1 = ::vantro::ostrel::v1;
using backend::testing::EnvGuard;
using backend::testing::OstrelTestServer;
using backend::testing::ReceivedCall;
using backend::testing::Reply;
using backend::testing::run;
using backend::testing::StreamHandler;
using backend::testing::StreamWriter;

// Noise frames (poorly compressible, so the FLAC spans several chunks).
std::vector<float> noise_frame(std::mt19937& rng) {
  // Each frame advances the caller's generator by 1024 draws, so one seed gives the same frames in
  // the same order, however many are taken.
  std::uniform_real_distribution<float> d(-0.5f, 0.5f);
  std::vector<float> f(1024);
  for (auto& x : f) x = d(rng);
  return f;
}

// This must round as the route does, because tests compare uploads with audio converted here. At a
// scale of 32767 a sample of 0.25 is 8191.75 and becomes 8192. Noise within ±0.5, even with a
// small nudge, stays far inside the int16_t range, so nothing is clamped.
std::vector<int16_t> to_pcm(const std::vector<float>& f) {
  std::vector<int16_t> out(f.size());
  for (size_t i = 0; i < f.size(); ++i) out[i] = static_cast<int16_t>(std::lround(f[i] * 32767.0));
  return out;
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The dash after the id is part of the match, so an id such as "fast" does not pick up files of
// "faster".
std::vector<std::filesystem::path> temp_files_of(const std::string& id) {
  std::vector<std::filesystem::path> out;
  for (auto& e : std::filesystem::directory_iterator(std::filesystem::temp_directory_path()))
    if (e.path().filename().string().starts_with("vantro-oneshot-dictation-" + id + "-")) out.push_back(e.path());
  return out;
}

// Builds final transcripts that follow each other without gaps, one second each. Three words get
// the spans 0-1, 1-2 and 2-3, and the audio time is 3; no words give an empty state with audio
// time 0.
v1::StreamState final_state(std::vector<std::string> words) {
  v1::StreamState st;
  double t = 0;
  for (size_t i = 0; i < words.size(); ++i) {
    auto* tr = st.add_transcripts();
    tr->set_uuid("u" + std::to_string(i));
    tr->set_text(words[i]);
    tr->set_start_time(t);
    // The end of this transcript is also the start of the next, so t is advanced inside the call.
    tr->set_end_time(t += 1);
    tr->set_is_final(true);
  }
  st.set_audio_time(t);
  return st;
}

// The server's view of the uploads: every submit's start and the bytes it
// received, placed at their offsets.
struct Uploads {
  // Held while take() appends. The tests read the vectors without it, once dictate() has waited
  // for the final state.
  std::mutex mu;
  // The three vectors grow together: index i in each of them belongs to the same submit call.
  std::vector<v1::OneshotDictationStart> starts;
  std::vector<std::vector<uint64_t>> offsets;
  std::vector<std::string> bytes;
  void take(const ReceivedCall& c) {
    std::lock_guard lk(mu);
    v1::OneshotDictationStart start;
    std::vector<uint64_t> offs;
    std::string data;
    for (auto& raw : c.requests) {
      v1::SubmitOneshotDictationRequest r;
      r.ParseFromString(raw);
      if (r.has_start()) start = r.start();
      if (r.has_flac_chunk()) {
        offs.push_back(r.flac_chunk().offset());
        // The buffer only grows, and a gap between chunks is left as zero bytes. A chunk of 100
        // bytes at offset 262144 makes it 262244 long, so a missing first chunk shows up as wrong
        // content and not as a shorter file.
        if (data.size() < r.flac_chunk().offset() + r.flac_chunk().data().size())
          data.resize(r.flac_chunk().offset() + r.flac_chunk().data().size());
        data.replace(r.flac_chunk().offset(), r.flac_chunk().data().size(), r.flac_chunk().data());
      }
    }
    starts.push_back(start);
    offsets.push_back(offs);
    bytes.push_back(data);
  }
};

class OneshotDictation : public StateFixture {
 protected:
  // The poll settings are cut to a few milliseconds because most tests poll in real time. They are
  // set before any context is built, and the server has to exist before handlers can be registered
  // on it.
  OneshotDictation() {
    if (!init_app_runtime()) std::abort();
    env.set("OSTREL_TOKEN", "test-token");
    env.set("OSTREL_OFFLINE_POLL_INTERVAL_MS", "10");
    env.set("OSTREL_OFFLINE_POLL_MAX_INTERVAL_MS", "20");
    env.set("OSTREL_POLL_TRANSIENT_BACKOFF_MS", "5");
    server = OstrelTestServer::start({});
    // By default the service knows of no job and holds no bytes, so a dictation uploads from the
    // start unless its test scripts something else.
    upload_state(v1::GetOneshotDictationUploadStateResponse{});
    server->on("SubmitOneshotDictation", [this](const ReceivedCall& c) {
      uploads.take(c);
      std::lock_guard lk(mu);
      // Replies are used up in order and the last one repeats: with {busy, job-2} the first call
      // gets busy and every later one job-2. The list must not be empty, since back() is called on
      // it.
      Reply r = submit_replies.size() > 1 ? submit_replies.front() : submit_replies.back();
      if (submit_replies.size() > 1) submit_replies.erase(submit_replies.begin());
      return r;
    });
  }
  ~OneshotDictation() override {
    // Checked for each id that went through context(), so a test in which an upload file is meant
    // to stay behind has to delete it before it ends.
    for (auto& id : ids) EXPECT_TRUE(temp_files_of(id).empty()) << id;
  }

  // With a non-zero code the reply carries only the status and `resp` is ignored.
  void upload_state(v1::GetOneshotDictationUploadStateResponse resp, int code = 0) {
    server->on("GetOneshotDictationUploadState", [resp, code](const ReceivedCall&) {
      Reply r;
      r.code = code;
      r.message = code ? "scripted" : "";
      if (!code) r.responses.push_back(resp.SerializeAsString());
      return r;
    });
  }
  static Reply ok(const google::protobuf::Message& m) {
    Reply r;
    r.responses.push_back(m.SerializeAsString());
    return r;
  }
  // Codes are the numeric gRPC ones: here 5 is not found, 8 resource exhausted, 11 out of range,
  // 12 unimplemented, 13 internal, 14 unavailable and 16 unauthenticated.
  static Reply status(int code, std::string msg = "scripted") {
    Reply r;
    r.code = code;
    r.message = std::move(msg);
    return r;
  }
  // The text and the transcripts are set separately so that a test can tell which of them feeds
  // result_text and which feeds raw_result_text.
  static v1::SubmitOneshotDictationResponse fast_path(std::vector<std::string> words, std::string text) {
    v1::SubmitOneshotDictationResponse resp;
    resp.mutable_fast_path_result()->set_text(std::move(text));
    *resp.mutable_fast_path_state() = final_state(std::move(words));
    return resp;
  }
  // An answer with only a job id sends the worker on to GetOneshotDictationJob, so tests using it
  // also script that method.
  static v1::SubmitOneshotDictationResponse job(std::string id) {
    v1::SubmitOneshotDictationResponse resp;
    resp.set_job_id(std::move(id));
    return resp;
  }

  // Prepares one session of dictation `id`. Calling it again with the same id stands for a later
  // session of the same dictation, which the resume test relies on.
  DictationSessionContext context(const std::string& id) {
    ids.push_back(id);
    DictationRouteRequest r;
    r.session_id = id;
    r.generation = 1;
    config.streaming = false;
    config.grpc_url = server->url();
    // The request points at the fixture's own config and start, which outlive it; each call
    // overwrites their fields.
    r.config = &config;
    start.auth_context.app_user_id = "user-1";
    r.start = &start;
    auto ctx = backend_dictation_context(r);
    EXPECT_TRUE(ctx);
    EXPECT_TRUE(ctx->oneshot && ctx->fast_path);
    ctx->registry = state;
    // The sink uses the same id and generation as the request and is registered before the route
    // starts, so that dictate() can drain the states published for this session.
    register_sink(id, 1);
    return *ctx;
  }

  // Dictates `frames` noise frames; returns the statuses published and the
  // last record. `pcm` gets the audio as the route converted it.
  // `nudge` is added to the very first sample (other audio, the same length).
  // With `may_end_first` the worker can end without the audio (a preflight
  // that finds a job or fails): when it has ended before the stop, finish()
  // fails and the worker has published its final state itself.
  std::optional<DictationStateUpdate> dictate(DictationSessionContext ctx, int frames, float nudge = 0,
                                              bool may_end_first = false) {
    auto route = start_backend_dictation_route(std::move(ctx));
    EXPECT_TRUE(route);
    // The seed is fixed, so two calls with the same frame count dictate identical audio apart from
    // the nudge. Resuming an upload across sessions can be tested only because of this.
    std::mt19937 rng(7);
    for (int i = 0; i < frames; ++i) {
      auto f = noise_frame(rng);
      if (i == 0) f[0] += nudge;
      auto p = to_pcm(f);
      // Appends and never clears: after two dictations pcm holds both recordings unless the test
      // empties it in between.
      pcm.insert(pcm.end(), p.begin(), p.end());
      (*route)->push_frame(f, static_cast<uint64_t>(i), 0.9f, 0);
    }
    auto fin = (*route)->finish();
    if (!fin && may_end_first)
      EXPECT_TRUE(fin.error().message().starts_with("Failed to send dictation workflow end_of_stream: "))
          << fin.error().display();
    else
      EXPECT_TRUE(fin && fin->published);
    (*route)->wait_for_final_state();
    // Stays empty when no dictation state was published, which is why callers assert on the result
    // first. The statuses pile up over several dictations, like pcm.
    std::optional<DictationStateUpdate> last;
    for (auto& s : snapshots(drain()))
      if (s.dictation_state) {
        last = *s.dictation_state;
        statuses.push_back(last->status);
      }
    return last;
  }

  // The same audio encoded here, as the expected upload.
  std::string local_flac() {
    // The process id in the name keeps test processes that run at the same time from writing to
    // one file.
    auto path = std::filesystem::temp_directory_path() / ("kavlo-test-oneshot-" + std::to_string(::getpid()) + ".flac");
    {
      auto w = voice_engine::codec::FlacChannelWriter::create(std::optional<std::filesystem::path>(path));
      EXPECT_TRUE(w);
      EXPECT_TRUE((*w)->write_samples(pcm));
      // The stream has to be finalized, and the writer's scope left, before the bytes are read
      // back; otherwise the comparison could see an incomplete file.
      EXPECT_TRUE((*w)->finalize());
    }
    std::string bytes = slurp(path);
    std::filesystem::remove(path);
    return bytes;
  }

  // `bytes` as a file: flac -t accepts it and it decodes to `pcm`.
  void expect_flac_of_pcm(const std::string& bytes) {
    auto path = std::filesystem::temp_directory_path() / ("kavlo-test-upload-" + std::to_string(::getpid()) + ".flac");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before flac opens it.
    std::ofstream(path, std::ios::binary) << bytes;
    // Needs the flac command-line tool on the PATH. If it is absent the shell returns a non-zero
    // status and the check fails.
    EXPECT_EQ(std::system(("flac -t -s '" + path.string() + "' 2>/dev/null").c_str()), 0);
    voice_engine::codec::FlacFileReader reader;
    ASSERT_TRUE(reader.open(path));
    ASSERT_TRUE(reader.read_metadata());
    // Asks for ten samples more than expected, so that a file with surplus audio fails the size
    // check and is not silently cut to the right length.
    auto samples = reader.read(pcm.size() + 10);
    std::filesystem::remove(path);
    ASSERT_TRUE(samples);
    ASSERT_EQ(samples->size(), pcm.size());
    for (size_t i = 0; i < pcm.size(); ++i) ASSERT_EQ((*samples)[i], pcm[i]) << i;
  }

  // Declared before the server and therefore destroyed after it: the guard outlives the server
  // that runs under its settings.
  EnvGuard env;
  std::unique_ptr<OstrelTestServer> server;
  Uploads uploads;
  // Held by the submit handler while it picks a reply and removes it from the list.
  std::mutex mu;
  // The starting entry makes a submit that a test did not script end in an error, and keeps the
  // list from being empty.
  std::vector<Reply> submit_replies{status(12, "not scripted")};
  DictationConfig config;
  Start start;
  std::vector<int16_t> pcm;
  std::vector<DictationStatus> statuses;
  std::vector<std::string> ids;
};

TEST_F(OneshotDictation, FastPathUploadIsTheEncodedFlacInChunks) {
  // The transcripts give "hello world", with the blank one dropped, while the separate text is
  // only trimmed and keeps its capital and full stop. The two checks below tell these sources
  // apart.
  submit_replies = {ok(fast_path({"hello", " ", "world"}, "  Hello world. "))};
  auto last = dictate(context("fast"), 200);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->status, DictationStatus::Completed) << last->error.value_or("");
  EXPECT_EQ(last->result_text, "hello world");
  EXPECT_EQ(last->raw_result_text, "Hello world.");
  ASSERT_EQ(uploads.starts.size(), 1u);
  const auto& st = uploads.starts[0];
  EXPECT_TRUE(st.fast_path());
  // 200 frames of 1024 samples are 204800 samples, or 12.8 s at 16 samples per millisecond.
  EXPECT_EQ(st.total_samples(), 200u * 1024u);
  const std::string expected = local_flac();
  EXPECT_EQ(st.total_bytes(), expected.size());
  EXPECT_EQ(uploads.bytes[0], expected);  // byte for byte
  // Noise over half the range carries about 15 bits per sample, so 204800 samples need some 384000
  // bytes. That is more than one chunk of 262144, and the second chunk must start exactly at
  // 262144.
  ASSERT_GE(uploads.offsets[0].size(), 2u);
  for (size_t i = 0; i < uploads.offsets[0].size(); ++i) EXPECT_EQ(uploads.offsets[0][i], i * 262144u);
  // And it decodes to the audio that was dictated.
  expect_flac_of_pcm(uploads.bytes[0]);
}

// The service holds 4096 bytes of this session, but no file of an earlier
// upload is here to show they are this file's first bytes: the upload
// starts again from byte 0 and asks the service to drop what it has.
TEST_F(OneshotDictation, APartialUploadOfUnknownBytesStartsAgainOnTheSlowPath) {
  test_support::LogCapture logs;
  v1::GetOneshotDictationUploadStateResponse partial;
  partial.set_next_byte_offset(4096);
  upload_state(partial);
  submit_replies = {ok(job("job-1"))};
  v1::GetOneshotDictationJobResponse done;
  // Status 3 is success, and it counts only together with a state, as the table in the polling
  // test shows.
  done.set_status(3);
  *done.mutable_state() = final_state({"resumed"});
  server->on("GetOneshotDictationJob", [done](const ReceivedCall&) { return ok(done); });
  auto last = dictate(context("resume"), 150);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->status, DictationStatus::Completed) << last->error.value_or("");
  EXPECT_EQ(last->result_text, "resumed");
  ASSERT_EQ(uploads.starts.size(), 1u);
  // A service that already holds bytes rules out the fast path, even though the upload starts from
  // byte 0 again.
  EXPECT_FALSE(uploads.starts[0].fast_path());
  EXPECT_TRUE(uploads.starts[0].force_rerun());
  ASSERT_FALSE(uploads.offsets[0].empty());
  EXPECT_EQ(uploads.offsets[0][0], 0u);
  EXPECT_EQ(uploads.bytes[0], local_flac());
  EXPECT_EQ(logs.field("Oneshot dictation resume offset does not point into the bytes of this upload; restarting from byte 0",
                       "reason"),
            std::optional<std::string>("no_earlier_upload_file"));
}

// The service's side of a resumable upload: it keeps the bytes of every
// chunk at the chunk's offset (a chunk past its end is refused), reports
// how much it holds, and loses the connection once, after a given amount.
struct ResumableService {
  // Shared by the submit calls and the upload-state handler, both of which touch `held`.
  std::mutex mu;
  std::string held;
  std::optional<size_t> fail_at;  // the call breaks once this many bytes are held
  // One entry for each call that sent a chunk, which shows where every session took up the upload.
  std::vector<uint64_t> first_offsets;
  std::vector<bool> reruns;
};

struct ResumableCall : StreamHandler {
  // What the service holds lives outside the call, so it survives a broken connection; the two
  // flags below start afresh with each call.
  std::shared_ptr<ResumableService> svc;
  bool first = true, ended = false;
  explicit ResumableCall(std::shared_ptr<ResumableService> s) : svc(std::move(s)) {}
  void on_request(const ReceivedCall&, const std::string& raw, StreamWriter& out) override {
    // Once the call has been finished, requests still arriving are dropped, so nothing more is
    // stored and finish() is not called twice.
    if (ended) return;
    v1::SubmitOneshotDictationRequest r;
    r.ParseFromString(raw);
    std::lock_guard lk(svc->mu);
    if (r.has_start()) {
      // Only recorded. A rerun does not clear `held` here; the chunk at offset 0 that follows
      // does.
      svc->reruns.push_back(r.start().force_rerun());
      return;
    }
    const auto& c = r.flac_chunk();
    if (first) svc->first_offsets.push_back(c.offset()), first = false;
    if (c.offset() > svc->held.size()) {
      ended = true;
      return out.finish(9, "chunk past the end of the upload");
    }
    // Cuts back to the chunk's offset before appending. With 262144 bytes held, a chunk at 262144
    // simply extends the file, while a chunk at 0 throws away everything and starts over.
    svc->held.resize(c.offset());
    svc->held += c.data();
    if (svc->fail_at && svc->held.size() >= *svc->fail_at) {
      // Cleared so that the break happens once and the next session can finish. The chunk just
      // stored is kept, so the service then reports it as held.
      svc->fail_at.reset();
      ended = true;
      out.finish(14, "connection lost");
    }
  }
  void on_requests_done(const ReceivedCall&, bool cancelled, StreamWriter& out) override {
    // A call that was refused, broken or cancelled must not also be answered with a job.
    if (ended || cancelled) return;
    v1::SubmitOneshotDictationResponse resp;
    resp.set_job_id("job-r");
    out.write(resp.SerializeAsString());
    out.finish(0);
  }
};

// An upload broken off after its first chunk is taken up by the next
// session of the same dictation: with the same audio it continues at the
// service's offset; with audio that differs (even in one sample) it starts
// again from byte 0. Either way the service ends up with a file that flac
// accepts and that holds the second session's samples.
TEST_F(OneshotDictation, AResumedUploadAcrossSessionsAssemblesTheSameFile) {
  // The second pass shifts the first sample by 0.01, about 328 steps in 16 bits. The length stays
  // the same, so only a comparison of content can tell the two recordings apart.
  for (float nudge : {0.0f, 0.01f}) {
    const std::string id = nudge == 0 ? "across-same" : "across-other";
    SCOPED_TRACE(id);
    auto svc = std::make_shared<ResumableService>();
    // Exactly one chunk. The 150 frames encode to roughly 288000 bytes of noise, so the first call
    // breaks with a second chunk still to come.
    svc->fail_at = 262144;
    server->on_stream("SubmitOneshotDictation", [svc]() -> std::shared_ptr<StreamHandler> {
      return std::make_shared<ResumableCall>(svc);
    });
    // Reads the live size: the first session is told 0 and the second 262144.
    server->on("GetOneshotDictationUploadState", [svc](const ReceivedCall&) {
      v1::GetOneshotDictationUploadStateResponse r;
      std::lock_guard lk(svc->mu);
      r.set_next_byte_offset(svc->held.size());
      return ok(r);
    });
    v1::GetOneshotDictationJobResponse done;
    done.set_status(3);
    *done.mutable_state() = final_state({"whole"});
    server->on("GetOneshotDictationJob", [done](const ReceivedCall&) { return ok(done); });

    auto first = dictate(context(id), 150);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, DictationStatus::Error) << "the first session's upload broke off";
    EXPECT_EQ(temp_files_of(id).size(), 1u) << "its file is kept for the next session";
    // From here on pcm must describe only the second session, because the assembled file is
    // compared with it at the end.
    pcm.clear();
    auto second = dictate(context(id), 150, nudge);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, DictationStatus::Completed) << second->error.value_or("");
    EXPECT_TRUE(temp_files_of(id).empty());

    std::lock_guard lk(svc->mu);
    ASSERT_EQ(svc->first_offsets.size(), 2u);
    EXPECT_EQ(svc->first_offsets[1], nudge == 0 ? 262144u : 0u);
    // The first session never asks for a rerun; the second does so only when its audio differs and
    // the held bytes are of no use.
    EXPECT_EQ(svc->reruns, (std::vector<bool>{false, nudge != 0}));
    expect_flac_of_pcm(svc->held);
  }
}

TEST_F(OneshotDictation, AFastPathRefusalIsRetriedOnceWithoutIt) {
  v1::GetOneshotDictationJobResponse running, done;
  running.set_status(2);
  done.set_status(3);
  *done.mutable_state() = final_state({"slow"});
  auto polls = std::make_shared<std::atomic<int>>(0);
  // The first two polls answer running and the third done, which gives the count of 3 checked
  // below.
  server->on("GetOneshotDictationJob", [=](const ReceivedCall&) { return ++*polls < 3 ? ok(running) : ok(done); });
  submit_replies = {status(8, "busy"), ok(job("job-2"))};
  auto last = dictate(context("refused"), 20);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->status, DictationStatus::Completed) << last->error.value_or("");
  EXPECT_EQ(last->result_text, "slow");
  ASSERT_EQ(uploads.starts.size(), 2u);
  EXPECT_TRUE(uploads.starts[0].fast_path());
  EXPECT_FALSE(uploads.starts[1].fast_path());
  // The retry sends the whole file again, unchanged.
  EXPECT_EQ(uploads.bytes[0], uploads.bytes[1]);
  EXPECT_EQ(polls->load(), 3);

  // Refused twice: the second refusal is a plain failure.
  statuses.clear();
  submit_replies = {status(8, "busy"), status(8, "still busy")};
  upload_state(v1::GetOneshotDictationUploadStateResponse{});
  auto failed = dictate(context("refused-twice"), 5);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, DictationStatus::Error);
  EXPECT_EQ(failed->error, "SubmitOneshotDictation failed: code: 'Some resource has been exhausted', message: still busy");
  // The failed upload's file stays for the next session of this dictation.
  auto kept = temp_files_of("refused-twice");
  EXPECT_EQ(kept.size(), 1u);
  // The fixture's destructor expects no leftover files for this id, so the kept one is removed
  // here.
  for (const auto& p : kept) std::filesystem::remove(p);
}

TEST_F(OneshotDictation, OutOfRangeIsRecordingTooLong) {
  // Code 11 from the submit is reported as its own error code with a readable duration, not as a
  // general submit failure.
  submit_replies = {status(11, "too long")};
  auto last = dictate(context("long"), 50);  // 51200 samples = 3200 ms
  ASSERT_TRUE(last);
  EXPECT_EQ(last->status, DictationStatus::Error);
  EXPECT_EQ(last->error_code, DictationErrorCode::RecordingTooLong);
  EXPECT_EQ(last->error, "Recording is 3.2s, which exceeds the Cloud Dictation maximum; use Meeting for longer content");
  // The duration is given in seconds with one decimal: 312345 ms becomes 312.3.
  EXPECT_EQ(recording_too_long_text(312345), "Recording is 312.3s, which exceeds the Cloud Dictation maximum; use Meeting for longer content");
}

TEST_F(OneshotDictation, ASubmitFailureRecoversTheServersJob) {
  submit_replies = {status(13, "transport broke")};
  auto reads = std::make_shared<std::atomic<int>>(0);
  server->on("GetOneshotDictationUploadState", [reads](const ReceivedCall&) {
    v1::GetOneshotDictationUploadStateResponse r;
    // The first read is the preflight and reports nothing, so the upload goes ahead. The read
    // after the failed submit finds job-9, and the worker polls that job instead of failing.
    if (++*reads > 1) r.set_job_id("job-9");  // the preflight sees nothing
    return ok(r);
  });
  v1::GetOneshotDictationJobResponse done;
  done.set_status(3);
  *done.mutable_state() = final_state({"recovered"});
  server->on("GetOneshotDictationJob", [done](const ReceivedCall&) { return ok(done); });
  auto last = dictate(context("recover"), 10);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->status, DictationStatus::Completed) << last->error.value_or("");
  EXPECT_EQ(last->result_text, "recovered");
  ASSERT_GE(statuses.size(), 2u);
  // The state just before the last must be Waiting: the recovered job is waited for before the
  // dictation completes.
  EXPECT_EQ(statuses[statuses.size() - 2], DictationStatus::Waiting);
}

TEST_F(OneshotDictation, PreflightJobAndEmptyRecordingSubmitNothing) {
  v1::GetOneshotDictationUploadStateResponse existing;
  existing.set_job_id("old-job");
  upload_state(existing);
  v1::GetOneshotDictationJobResponse done;
  done.set_status(3);
  *done.mutable_state() = final_state({"earlier"});
  server->on("GetOneshotDictationJob", [done](const ReceivedCall&) { return ok(done); });
  // The preflight already finds a job, so the worker may be done before all frames are pushed;
  // finish() is then allowed to fail.
  auto last = dictate(context("preflight"), 5, /*nudge=*/0, /*may_end_first=*/true);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->result_text, "earlier");
  EXPECT_TRUE(uploads.starts.empty());

  upload_state(v1::GetOneshotDictationUploadStateResponse{});
  // No frames at all: the dictation completes without a text, and nothing is uploaded.
  auto empty = dictate(context("empty"), 0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, DictationStatus::Completed);
  EXPECT_FALSE(empty->result_text);
  EXPECT_TRUE(uploads.starts.empty());

  upload_state({}, 5);
  auto pre_failed = dictate(context("preflight-fails"), 3, /*nudge=*/0, /*may_end_first=*/true);
  ASSERT_TRUE(pre_failed);
  EXPECT_EQ(pre_failed->status, DictationStatus::Error);
  EXPECT_EQ(pre_failed->error, "GetOneshotDictationUploadState failed (NotFound): scripted");
}

// Polling to each final status on a virtual clock.
TEST_F(OneshotDictation, JobPollingEndsAtEachFinalStatus) {
  test_support::LogCapture logs;
  auto ctx = context("poll");
  auto clock = std::make_shared<testing::VirtualAsyncClock>();
  // With a virtual clock the 1800 s time-out can be reached without waiting that long. The clock
  // must be in place before ctx is handed to the poll.
  ctx.clock = clock;
  std::string url = server->url();
  auto channel = run(backend::connect_ostrel_channel(url, 5s, 20s, 20s, backend::TlsRootMode::Auto));
  ASSERT_TRUE(channel);
  backend::OstrelServiceClient client(*channel);

  auto job = [](int status, bool with_state, std::optional<std::string> msg = std::nullopt) {
    v1::GetOneshotDictationJobResponse r;
    r.set_status(status);
    if (with_state) *r.mutable_state() = final_state({"x"});
    if (msg) r.set_error_message(*msg);
    return ok(r);
  };
  struct Case {
    std::vector<Reply> replies;  // the last repeats
    std::optional<std::string> error;
  };
  // Statuses 0, 1 and 7 keep the poll going; 3, 4 and 5 end it. A failed job's message is passed
  // on even when it is empty, and the general text is used only when no message was set.
  const std::vector<Case> cases = {
      {{job(3, true)}, std::nullopt},
      {{job(0, false), job(7, false), job(3, true)}, std::nullopt},
      {{job(3, false)}, "Oneshot dictation job succeeded but missing state"},
      {{job(4, false)}, "Oneshot dictation job failed"},
      {{job(4, false, "")}, ""},
      {{job(4, false, "model crashed")}, "model crashed"},
      {{job(5, false)}, "Oneshot dictation job canceled"},
      {{status(5, "no job")}, "GetOneshotDictationJob failed: code: 'Some requested entity was not found', message: no job"},
      {{status(14, "down")}, "GetOneshotDictationJob failed: code: 'The service is currently unavailable', message: down"},
      {{job(1, false)}, "Oneshot dictation job poll timed out after 1800s"},
  };
  for (const auto& c : cases) {
    // A fresh copy for the handler, which consumes it; the table itself is const.
    auto replies = std::make_shared<std::vector<Reply>>(c.replies);
    server->on("GetOneshotDictationJob", [replies](const ReceivedCall&) {
      Reply r = replies->front();
      if (replies->size() > 1) replies->erase(replies->begin());
      return r;
    });
    JobPollSettings s;  // the defaults: 500 ms doubling to 2 s, 1800 s
    std::string job_id = "job";
    auto r = run(poll_oneshot_dictation_job(ctx, s, client, job_id));
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->state.transcripts(0).text(), "x");
      EXPECT_FALSE(r->result);
    }
  }
  // Unauthenticated keeps polling, one refresh request per cycle, until the time-out.
  int refreshes = 0;
  ctx.refresh_token = [&](const std::string&, const std::string& reason) {
    ++refreshes;
    EXPECT_TRUE(reason.starts_with("GetOneshotDictationJob (poll): "));
  };
  server->on("GetOneshotDictationJob", [](const ReceivedCall&) { return status(16, "who"); });
  // The waits are 0.5 s, then 1 s, then 2 s each, since doubling stops at the maximum. The limit
  // is compared before a wait, so at 9.5 s another 2 s wait still begins.
  JobPollSettings short_poll{500ms, 2000ms, 10s, {}};
  std::string job_id = "job";
  auto r = run(poll_oneshot_dictation_job(ctx, short_poll, client, job_id));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Oneshot dictation job poll timed out after 10s");
  EXPECT_EQ(refreshes, 7);  // reads at 0.5, 1.5, 3.5, 5.5, 7.5, 9.5 s and, after the check at 9.5 s, 11.5 s
}

TEST(OneshotEncoding, CommandsToAFlacFile) {
  if (!init_app_runtime()) std::abort();
  auto encode = [](std::vector<DictationCommand> cmds, bool close_without_stop = false) {
    // The channel is unbounded, so all commands can be queued before anything reads them.
    auto [tx, rx] = make_async_channel<DictationCommand>(kUnbounded);
    for (auto& c : cmds) (void)tx.try_send(std::move(c));
    // Dropping the sender closes the channel, which the encoder sees as an end without a stop
    // command.
    if (close_without_stop) tx.reset();
    // The lambda captures nothing. The receiver is a parameter and the id a local, so both live in
    // the coroutine's frame for as long as the encoder uses them.
    auto task = [](AsyncReceiver<DictationCommand> r) -> asio::awaitable<OneshotEncodeOutcome> {
      std::string id = "enc";
      co_return co_await encode_oneshot_dictation_flac(id, r);
    };
    auto out = run(task(std::move(rx)));
    return out;
  };
  auto chunk = [](uint64_t seq, size_t bytes) { return DictationCommand(DictationAudioChunk{std::string(bytes, '\x01'), seq}); };
  auto eos = DictationCommand(DictationEndOfStream{});

  // Sequence number 2 is missing, and one gap is enough to reject the whole recording.
  auto gap = encode({chunk(0, 2048), chunk(1, 2048), chunk(3, 2048), eos});
  ASSERT_TRUE(std::holds_alternative<std::string>(gap));
  EXPECT_EQ(std::get<std::string>(gap), "ASR input audio was dropped");
  // Three bytes are not a whole number of 16-bit samples, which is treated like lost audio.
  auto odd = encode({chunk(0, 3), eos});
  EXPECT_EQ(std::get<std::string>(odd), "ASR input audio was dropped");
  EXPECT_TRUE(std::holds_alternative<OneshotNoAudio>(encode({eos})));
  auto closed = encode({chunk(0, 2048)}, true);
  EXPECT_EQ(std::get<std::string>(closed), "Dictation command channel closed before end_of_stream during oneshot encode");
  // 96000 bytes are 48000 samples, or 3000 ms. The empty chunks add no audio but still take up
  // sequence numbers 0 and 2.
  auto good = encode({chunk(0, 0), chunk(1, 96000 * 2 / 2), chunk(2, 0), eos});
  ASSERT_TRUE(std::holds_alternative<EncodedFlac>(good));
  const auto& f = std::get<EncodedFlac>(good);
  EXPECT_EQ(f.total_samples, 48000u);
  EXPECT_EQ(f.duration_ms(), 3000u);
  EXPECT_EQ(f.total_bytes, std::filesystem::file_size(f.path));
  // Only the owner may read or write the file, since it holds recorded speech.
  EXPECT_EQ(std::filesystem::status(f.path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // After a successful encode the file belongs to the caller, who has to delete it. The check that
  // follows also shows that the failed encodes above left none behind.
  remove_file_if_present(f.path);
  EXPECT_TRUE(temp_files_of("enc").empty());
}

TEST(OneshotTexts, FinalTranscriptsAndTheResultContent) {
  auto t = [](std::string text, bool final) {
    Transcript x;
    x.text = std::move(text);
    x.is_final = final;
    return x;
  };
  v1::DictationResult with_text;
  with_text.set_alternate_text("  Raw text ");
  // " a " is trimmed, the transcript that is not final and the blank one are skipped, and the rest
  // is joined with a space. The raw text comes from the content, trimmed.
  auto a = assemble_oneshot_dictation_texts({t(" a ", true), t("skip", false), t("  ", true), t("b", true)}, with_text);
  EXPECT_EQ(a.result_text, "a b");
  EXPECT_EQ(a.raw_result_text, "Raw text");
  auto b = assemble_oneshot_dictation_texts({t(" ", true)}, with_text);
  EXPECT_FALSE(b.result_text);  // never falls back to the content
  EXPECT_EQ(b.raw_result_text, "Raw text");
  // Without any content the raw text is taken from the transcripts instead; the fallback goes in
  // this direction only.
  auto c = assemble_oneshot_dictation_texts({t("x", true)}, std::nullopt);
  EXPECT_EQ(c.raw_result_text, "x");
}

}  // namespace
}  // namespace vantro::session_runtime

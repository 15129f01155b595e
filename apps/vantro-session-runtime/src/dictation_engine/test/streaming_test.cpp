#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "fake_backend.hpp"
#include "kavlo/base/stop_request.hpp"
#include "kavlo/testing/log_capture.hpp"
#include "vantro/session_runtime/dictation_engine/streaming.hpp"

namespace vantro::session_runtime {
namespace {

namespace asr_fakes = voice_engine::asr::testing;

using asr_fakes::FakeAsrBackend;

EndOfTurnFactory no_turn_detector() {
  return [] { return kavlo::Result<std::unique_ptr<EndOfTurnDetector>>(kavlo::fail("no model")); };
}

struct Run {
  std::vector<StreamingProgress> progress;
  StreamingFinal final_update;
};

// Pushes one frame per score (after waiting for the worker to take each),
// then Finish; collects every update.
Run drive(StreamingDictation& r, const std::vector<float>& scores) {
  uint64_t seq = 0;
  for (float p : scores) {
    std::vector<float> frame(1024, p >= 0.5f ? 0.2f : 0.0f);
    push_dictation_frame(r, frame, seq, p, static_cast<double>(seq + 1) * 0.064);
    ++seq;
    while (r.queued_frames->load() > 0) std::this_thread::yield();
  }
  (void)r.frames.send(StreamingCommand(StreamingFinish{seq, static_cast<double>(seq) * 0.064}));
  Run out;
  for (;;) {
    auto u = r.updates.recv();
    if (!u) break;
    if (auto* p = std::get_if<StreamingProgress>(&*u)) {
      out.progress.push_back(std::move(*p));
    } else {
      out.final_update = std::get<StreamingFinal>(std::move(*u));
      break;
    }
  }
  return out;
}

std::vector<float> scores(std::initializer_list<std::pair<size_t, float>> runs) {
  std::vector<float> out;
  for (auto [n, p] : runs) out.insert(out.end(), n, p);
  return out;
}

bool saw_uuid(const Run& run, const std::string& uuid) {
  for (const auto& p : run.progress)
    for (const auto& t : p.state.transcripts)
      if (t.uuid == uuid) return true;
  return false;
}

TEST(StreamingEngine, Scenarios) {
  struct Case {
    const char* name;
    std::vector<float> scores;
    size_t finals;           // confirmed chunks in the final state
    bool partial_seen;       // a "local-s-unconfirmed" progress update
    std::vector<size_t> chunk_sizes;  // recognitions of confirmed chunks, in order (partials excluded)
  } cases[] = {
      // speech, then 3008 ms of silence ends the segment (47 frames cut); 20 frames + 480 pre-roll >= 1 s confirms.
      {"segment ended by silence", scores({{2, 0.0f}, {20, 0.9f}, {47, 0.1f}}), 1, true, {20 * 1024 + 480}},
      // 46 silent frames keep the segment open; Finish confirms everything including the silence.
      {"segment open at finish", scores({{2, 0.0f}, {20, 0.9f}, {46, 0.1f}}), 1, true, {(20 + 46) * 1024 + 480}},
      // 3 frames of speech plus pre-roll (3552 samples) are dropped; the "..." partial shown at the start goes.
      {"short segment dropped", scores({{2, 0.0f}, {3, 0.9f}, {47, 0.1f}}), 0, true, {}},
      {"no speech", scores({{30, 0.0f}}), 0, false, {}},
      // 0.4 neither counts as silence nor resets it: 46 silent + 10 at 0.4 + 1 silent ends the segment.
      {"release band", scores({{2, 0.0f}, {20, 0.9f}, {23, 0.1f}, {10, 0.4f}, {24, 0.1f}}), 1, true,
       {(20 + 10) * 1024 + 480}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = std::make_shared<FakeAsrBackend>();
    std::vector<size_t> confirmed;
    b->answer = [&](size_t, std::span<const float> s) -> AsrText { return " text" + std::to_string(s.size()) + " "; };
    auto r = start_streaming_dictation("s", asr_fakes::fake_engine(b), no_turn_detector());
    ASSERT_TRUE(r);
    auto run = drive(**r, c.scores);
    const auto& st = run.final_update.state;
    EXPECT_EQ(st.transcripts.size(), c.finals);
    std::string expected_text;
    for (size_t i = 0; i < c.chunk_sizes.size() && i < st.transcripts.size(); ++i) {
      EXPECT_EQ(st.transcripts[i].uuid, "local-s-finalizing-" + std::to_string(i + 1));
      EXPECT_TRUE(st.transcripts[i].is_final);
      EXPECT_EQ(st.transcripts[i].text, " text" + std::to_string(c.chunk_sizes[i]) + " ");
      expected_text += (i ? " " : "") + ("text" + std::to_string(c.chunk_sizes[i]));
    }
    EXPECT_EQ(run.final_update.text, expected_text);
    EXPECT_EQ(run.final_update.error, std::nullopt);
    EXPECT_EQ(saw_uuid(run, "local-s-unconfirmed"), c.partial_seen);
    EXPECT_FALSE((*r)->frames_lost);
  }
}

TEST(StreamingEngine, LongSpeechIsConfirmedInChunksOfAtMostFifteenSeconds) {
  auto b = std::make_shared<FakeAsrBackend>();
  auto r = start_streaming_dictation("s", asr_fakes::fake_engine(b), no_turn_detector());
  ASSERT_TRUE(r);
  auto run = drive(**r, scores({{1, 0.0f}, {330, 0.9f}}));  // ~21 s in one segment
  const auto& t = run.final_update.state.transcripts;
  ASSERT_EQ(t.size(), 2u);
  EXPECT_LE(t[0].end_time - t[0].start_time, 15.0);
  EXPECT_GE(t[0].end_time - t[0].start_time, 188 * 1024 / 16000.0 - 0.1);
  EXPECT_DOUBLE_EQ(t[1].start_time, t[0].end_time);
  EXPECT_TRUE(t[0].is_final && t[1].is_final);
}

TEST(StreamingEngine, FailedChunkGivesTheSegmentError) {
  auto b = std::make_shared<FakeAsrBackend>();
  b->answer = [](size_t, std::span<const float>) -> AsrText { return kavlo::fail("model exploded"); };
  auto r = start_streaming_dictation("s", asr_fakes::fake_engine(b), no_turn_detector());
  ASSERT_TRUE(r);
  auto run = drive(**r, scores({{2, 0.0f}, {20, 0.9f}, {47, 0.1f}}));
  ASSERT_EQ(run.final_update.state.transcripts.size(), 1u);
  EXPECT_EQ(run.final_update.state.transcripts[0].text, "...");
  EXPECT_FALSE(run.final_update.state.transcripts[0].is_final);
  EXPECT_EQ(run.final_update.error, "ASR segment failed: model exploded");
  bool confirmed_error = false;
  for (const auto& p : run.progress) confirmed_error |= p.error == "Confirmed transcript failed: model exploded";
  EXPECT_TRUE(confirmed_error);
}

// Pushes frames without waiting for the worker, numbered and timed 64 ms
// apart as the recorder sends them; finish() queues Finish after the last.
struct FramePusher {
  StreamingDictation& route;
  uint64_t seq = 0;
  void push(const std::vector<float>& frame, float p) {
    push_dictation_frame(route, frame, seq, p, static_cast<double>(seq + 1) * 0.064);
    ++seq;
  }
  bool finish() {
    return route.frames.send(StreamingCommand(StreamingFinish{seq, static_cast<double>(seq) * 0.064})).has_value();
  }
};
const std::vector<float> kSilent(1024, 0.0f), kVoiced(1024, 0.2f);

// Frames still queued when the session asks for the final transcript are
// segmented and confirmed, but no partial recognition starts for them: the
// final recognition that follows covers the same audio.
TEST(StreamingEngine, NoPartialRecognitionStartsOnceFinishIsQueued) {
  auto b = std::make_shared<FakeAsrBackend>();
  b->close_gate();
  auto r = start_streaming_dictation("s", asr_fakes::fake_engine(b), no_turn_detector());
  ASSERT_TRUE(r);
  FramePusher frames{**r};
  frames.push(kSilent, 0.0f);
  for (int i = 0; i < 8; ++i) frames.push(kVoiced, 0.9f);  // 480 + 8192 samples: the first partial starts
  b->wait_entered();
  // While that partial runs, the user speaks 2.5 s more and stops.
  for (int i = 0; i < 40; ++i) frames.push(kVoiced, 0.9f);
  ASSERT_TRUE(frames.finish());
  b->open_gate();
  std::optional<StreamingFinal> fin;
  while (auto u = (*r)->updates.recv()) {
    if (auto* f = std::get_if<StreamingFinal>(&*u)) {
      fin = std::move(*f);
      break;
    }
  }
  ASSERT_TRUE(fin);
  EXPECT_EQ(b->call_sizes(), (std::vector<size_t>{480 + 8 * 1024, 480 + 48 * 1024}));
  ASSERT_EQ(fin->state.transcripts.size(), 1u);
  EXPECT_EQ(fin->text, "words" + std::to_string(480 + 48 * 1024));
  EXPECT_FALSE((*r)->frames_lost);
}

// A partial recognition still running when Finish arrives is asked to stop;
// giving up leaves no error behind, and the final recognition follows.
TEST(StreamingEngine, APartialRunningAtFinishIsAskedToStop) {
  auto b = std::make_shared<FakeAsrBackend>();
  std::atomic<bool> told_to_stop{false};
  b->answer = [&](size_t call, std::span<const float> s) -> AsrText {
    if (call > 0) return "words" + std::to_string(s.size());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!kavlo::stop_requested() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    told_to_stop = kavlo::stop_requested();
    return kavlo::fail("gave up");
  };
  auto r = start_streaming_dictation("s", asr_fakes::fake_engine(b), no_turn_detector());
  ASSERT_TRUE(r);
  FramePusher frames{**r};
  frames.push(kSilent, 0.0f);
  for (int i = 0; i < 8; ++i) frames.push(kVoiced, 0.9f);
  b->wait_entered();
  for (int i = 0; i < 10; ++i) frames.push(kVoiced, 0.9f);
  ASSERT_TRUE(frames.finish());
  std::optional<StreamingFinal> fin;
  std::vector<std::optional<std::string>> errors;
  while (auto u = (*r)->updates.recv()) {
    if (auto* p = std::get_if<StreamingProgress>(&*u)) {
      if (p->error) errors.push_back(p->error);
      continue;
    }
    fin = std::get<StreamingFinal>(std::move(*u));
    break;
  }
  ASSERT_TRUE(fin);
  EXPECT_TRUE(told_to_stop);
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(fin->error, std::nullopt);
  EXPECT_EQ(b->call_sizes(), (std::vector<size_t>{480 + 8 * 1024, 480 + 18 * 1024}));
  EXPECT_EQ(fin->text, "words" + std::to_string(480 + 18 * 1024));
}

TEST(StreamingEngine, FramesLost) {
  kavlo::testing::LogCapture logs;
  auto b = std::make_shared<FakeAsrBackend>();
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // The worker is held in its start while the queue fills.
  EndOfTurnFactory blocked = [&]() -> kavlo::Result<std::unique_ptr<EndOfTurnDetector>> {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return release; });
    return kavlo::fail("no model");
  };
  auto r = start_streaming_dictation("s", asr_fakes::fake_engine(b), blocked);
  ASSERT_TRUE(r);
  std::vector<float> short_frame(1000, 0.0f), frame(1024, 0.0f);
  push_dictation_frame(**r, short_frame, 0, 0.0f, 0.064);
  EXPECT_TRUE((*r)->frames_lost);
  EXPECT_EQ(logs.count("Dropped dictation audio frame: ASR worker queue full"), 0);
  for (uint64_t i = 0; i < 257; ++i) push_dictation_frame(**r, frame, i, 0.0f, 0.064 * (i + 1));
  EXPECT_EQ(logs.count("Dropped dictation audio frame: ASR worker queue full"), 1);
  auto e = logs.find("Dropped dictation audio frame: ASR worker queue full");
  ASSERT_TRUE(e);
  EXPECT_EQ(kavlo::testing::LogCapture::field(*e, "capacity"), "256");
  EXPECT_EQ(kavlo::testing::LogCapture::field(*e, "sequence_id"), "256");
  EXPECT_EQ((*r)->queued_frames->load(), 256u);
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  // Closing the queue without Finish: the worker reports its disconnection.
  auto updates = (*r)->updates;
  (*r)->frames = kavlo::Sender<StreamingCommand>();
  std::optional<StreamingFinal> fin;
  for (;;) {
    auto u = updates.recv();
    if (!u) break;
    if (auto* f = std::get_if<StreamingFinal>(&*u)) {
      fin = std::move(*f);
      break;
    }
  }
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->error, "Dictation worker disconnected");
  EXPECT_TRUE(fin->state.transcripts.empty());
}

}  // namespace
}  // namespace vantro::session_runtime

// The session side of the streaming route: Progress reading during capture,
// the held Final, Finish, lost audio and the worker's disappearance, against
// a scripted worker.
#include <gtest/gtest.h>

#include "vantro/session_runtime/dictation_engine/local_routes.hpp"

namespace vantro::session_runtime {
namespace {

// Holds the worker's ends of both queues, so a test plays the worker by queuing updates and
// reading commands while it drives the route as a session would. The phase callback captures this,
// so the object must stay where it was built.
struct ScriptedWorker {
  kavlo::Receiver<StreamingCommand> commands;
  kavlo::Sender<StreamingUpdate> updates;
  std::unique_ptr<DictationRoute> route;
  StreamingDictation* handle = nullptr;
  std::vector<DictationLifecyclePhase> phases;

  ScriptedWorker() {
    auto [ftx, frx] = kavlo::make_channel<StreamingCommand>(kStreamingQueueCapacity);
    auto [utx, urx] = kavlo::make_channel<StreamingUpdate>(1000);
    commands = std::move(frx);
    updates = std::move(utx);
    auto h = std::make_unique<StreamingDictation>(
        StreamingDictation{ftx, std::make_shared<std::atomic<uint64_t>>(0), false, urx, std::nullopt});
    // Taken before the move hands the dictation to the route; tests use it to set frames_lost, and
    // it is valid only while the route keeps the dictation alive.
    handle = h.get();
    route = make_streaming_route(std::move(h), [this](DictationLifecyclePhase p, const auto&) { phases.push_back(p); });
  }
  static StreamingProgress progress(const std::string& text, std::optional<std::string> error = std::nullopt) {
    StreamingProgress p;
    p.error = std::move(error);
    p.state.transcripts.push_back(Transcript{"local-s-unconfirmed", text});
    return p;
  }
  // Empties the command queue without blocking and counts the Finish commands. Frames are thrown
  // away on the way, so a second call counts only what was queued since.
  size_t finishes() {
    size_t n = 0;
    while (auto c = commands.try_recv()) n += std::holds_alternative<StreamingFinish>(*c);
    return n;
  }
};

// 1024 samples are 64 ms at 16 kHz, which is why the times passed with it are multiples of 0.064.
const std::vector<float> kFrame(1024, 0.0f);

TEST(LocalUpdateDrain, LastProgressPublishedAndEarlyFinalHeld) {
  ScriptedWorker w;
  ASSERT_TRUE(w.updates.try_send(ScriptedWorker::progress("a", "ASR segment failed: early")));
  for (auto t : {"b", "c"}) ASSERT_TRUE(w.updates.try_send(ScriptedWorker::progress(t, "ASR segment failed: x")));
  StreamingFinal fin;
  fin.text = "  done  ";
  ASSERT_TRUE(w.updates.try_send(fin));
  ASSERT_TRUE(w.updates.try_send(ScriptedWorker::progress("after")));
  w.route->push_frame(kFrame, 0, 0.9f, 0.064);
  auto p = w.route->poll_progress();
  ASSERT_TRUE(p);
  // Of the queued "a", "b" and "c" only the newest comes out, and its error replaces the "early"
  // one from "a".
  EXPECT_EQ(p->state.transcripts.at(0).text, "c");
  EXPECT_EQ(p->error, "ASR segment failed: x");
  // A progress is handed out once; with nothing newer read, the next poll is empty.
  EXPECT_FALSE(w.route->poll_progress());
  w.route->push_frame(kFrame, 1, 0.9f, 0.128);  // the held Final stops the reading
  EXPECT_FALSE(w.route->poll_progress());
  // The Final is already held, so finish() returns it without asking the worker: the text is
  // trimmed, the earlier progress errors are not carried over, and no Finish command is queued.
  auto r = w.route->finish();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->text, "done");
  EXPECT_EQ(r->error, std::nullopt);
  EXPECT_EQ(w.finishes(), 0u);
  // A held Final still reports both recognition phases.
  EXPECT_EQ(w.phases, (std::vector{DictationLifecyclePhase::AsrStarted, DictationLifecyclePhase::AsrCompleted}));
}

TEST(LocalUpdateDrain, FinishWaitsForFinalAndReportsLostAudio) {
  struct Case {
    bool lost;
    std::optional<std::string> engine_error;
    std::optional<std::string> expected;
  } cases[] = {
      {false, std::nullopt, std::nullopt},
      {true, std::nullopt, "ASR input audio was dropped"},
      {true, "ASR segment failed: x", "ASR segment failed: x"},
  };
  // Lost audio supplies an error only when the engine gave none; in the third case both exist and
  // the engine's own message wins.
  for (const auto& c : cases) {
    ScriptedWorker w;
    w.handle->frames_lost = c.lost;
    w.route->push_frame(kFrame, 7, 0.9f, 0.512);
    // finish() waits for the Final, so the worker has to answer from another thread.
    std::thread worker([&] {
      for (;;) {
        auto cmd = w.commands.recv();
        if (!cmd) return;
        if (auto* f = std::get_if<StreamingFinish>(&*cmd)) {
          // The only frame pushed had id 7, so Finish carries the next id, 8.
          EXPECT_EQ(f->sequence_id, 8u);
          (void)w.updates.try_send(ScriptedWorker::progress("late"));
          // The "late" progress queued ahead of this Final must not end the wait in finish().
          StreamingFinal fin;
          fin.text = " hello ";
          fin.error = c.engine_error;
          fin.detected_language = "en";
          fin.state.transcripts.push_back(Transcript{"local-s-finalizing-1", "hello"});
          // This transcript has its own language and keeps "de"; the one before it has none and
          // takes the Final's "en".
          Transcript de{"local-s-finalizing-2", "hallo"};
          de.detected_language = "de";
          fin.state.transcripts.push_back(de);
          (void)w.updates.try_send(fin);
          return;
        }
      }
    });
    auto r = w.route->finish();
    // Joined before any ASSERT can return early, since destroying a joinable std::thread
    // terminates the process.
    worker.join();
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->text, "hello");
    EXPECT_EQ(r->error, c.expected);
    ASSERT_TRUE(r->state);
    EXPECT_EQ(r->state->transcripts[0].detected_language, "en");
    EXPECT_EQ(r->state->transcripts[1].detected_language, "de");
    EXPECT_EQ(w.phases, (std::vector{DictationLifecyclePhase::AsrStarted, DictationLifecyclePhase::AsrCompleted}));
  }
}

TEST(LocalUpdateDrain, GoneWorkerFailsTheDictation) {
  ScriptedWorker w;
  // Replacing the receiver drops the worker's end of the command queue, so Finish has nobody to
  // reach.
  w.commands = kavlo::Receiver<StreamingCommand>();
  auto r = w.route->finish();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Local dictation failed: Dictation worker disconnected");
  // Both phases are reported even though the dictation failed.
  EXPECT_EQ(w.phases, (std::vector{DictationLifecyclePhase::AsrStarted, DictationLifecyclePhase::AsrCompleted}));

  ScriptedWorker w2;  // the queue is open but the update channel closes
  w2.updates = kavlo::Sender<StreamingUpdate>();
  auto r2 = w2.route->finish();
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().display(), "Local dictation failed: Dictation worker disconnected");
}

TEST(OneshotRouteFinish, GoneWorkerGivesAnEmptyTextWithItsError) {
  auto [tx, rx] = kavlo::make_channel<OneshotCommand>(kOneshotQueueCapacity);
  rx = kavlo::Receiver<OneshotCommand>();  // the worker is gone
  AsrEngine engine;
  auto handle = std::make_unique<OneshotDictation>(tx, "s", engine, std::make_shared<std::atomic<bool>>(false));
  std::vector<std::pair<DictationLifecyclePhase, bool>> phases;
  auto route = make_oneshot_route(std::move(handle), 0, [&](DictationLifecyclePhase p, const auto& metrics) {
    phases.emplace_back(p, metrics.has_value());
  });
  auto r = route->finish();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->text, "");
  // Unlike the streaming route, the oneshot route reports a lost worker inside a successful
  // result, with empty text and an empty transcript list.
  EXPECT_EQ(r->error, "ASR worker disconnected");
  ASSERT_TRUE(r->state);
  EXPECT_TRUE(r->state->transcripts.empty());
  // The flag is false for both phases: without a recognition, even AsrCompleted carries no
  // metrics.
  EXPECT_EQ(phases, (std::vector<std::pair<DictationLifecyclePhase, bool>>{
                        {DictationLifecyclePhase::AsrStarted, false}, {DictationLifecyclePhase::AsrCompleted, false}}));
}

}  // namespace
}  // namespace vantro::session_runtime

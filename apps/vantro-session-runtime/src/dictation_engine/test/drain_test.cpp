// The session side of the streaming route: Progress reading during capture,
// the held Final, Finish, lost audio and the worker's disappearance, against
// a scripted worker.
#include <gtest/gtest.h>

#include "vantro/session_runtime/dictation_engine/local_routes.hpp"

namespace vantro::session_runtime {
namespace {

struct ScriptedWorker {
  kavlo::Receiver<StreamingCommand> commands;
  kavlo::Sender<StreamingUpdate> updates;
  std::unique_ptr<DictationRoute> route;
  StreamingDictation* handle = nullptr;

  ScriptedWorker() {
    auto [ftx, frx] = kavlo::make_channel<StreamingCommand>(kStreamingQueueCapacity);
    auto [utx, urx] = kavlo::make_channel<StreamingUpdate>(1000);
    commands = std::move(frx);
    updates = std::move(utx);
    auto h = std::make_unique<StreamingDictation>(
        StreamingDictation{ftx, std::make_shared<std::atomic<uint64_t>>(0), false, urx, std::nullopt});
    handle = h.get();
    route = make_streaming_route(std::move(h));
  }
  static StreamingProgress progress(const std::string& text) {
    StreamingProgress p;
    p.state.transcripts.push_back(Transcript{"local-s-unconfirmed", text});
    return p;
  }
  size_t finishes() {
    size_t n = 0;
    while (auto c = commands.try_recv()) n += std::holds_alternative<StreamingFinish>(*c);
    return n;
  }
};

const std::vector<float> kFrame(1024, 0.0f);

TEST(LocalUpdateDrain, LastProgressPublishedAndEarlyFinalHeld) {
  ScriptedWorker w;
  for (auto t : {"a", "b", "c"}) ASSERT_TRUE(w.updates.try_send(ScriptedWorker::progress(t)));
  StreamingFinal fin;
  fin.text = "  done  ";
  ASSERT_TRUE(w.updates.try_send(fin));
  ASSERT_TRUE(w.updates.try_send(ScriptedWorker::progress("after")));
  w.route->push_frame(kFrame, 0, 0.9f, 0.064);
  auto p = w.route->poll_progress();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->transcripts.at(0).text, "c");
  EXPECT_FALSE(w.route->poll_progress());
  w.route->push_frame(kFrame, 1, 0.9f, 0.128);  // the held Final stops the reading
  EXPECT_FALSE(w.route->poll_progress());
  auto r = w.route->finish();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->text, "done");
  EXPECT_EQ(r->error, std::nullopt);
  EXPECT_EQ(w.finishes(), 0u);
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
  for (const auto& c : cases) {
    ScriptedWorker w;
    w.handle->frames_lost = c.lost;
    w.route->push_frame(kFrame, 7, 0.9f, 0.512);
    std::thread worker([&] {
      for (;;) {
        auto cmd = w.commands.recv();
        if (!cmd) return;
        if (auto* f = std::get_if<StreamingFinish>(&*cmd)) {
          EXPECT_EQ(f->sequence_id, 8u);
          (void)w.updates.try_send(ScriptedWorker::progress("late"));
          StreamingFinal fin;
          fin.text = " hello ";
          fin.error = c.engine_error;
          fin.detected_language = "en";
          fin.state.transcripts.push_back(Transcript{"local-s-finalizing-1", "hello"});
          Transcript de{"local-s-finalizing-2", "hallo"};
          de.detected_language = "de";
          fin.state.transcripts.push_back(de);
          (void)w.updates.try_send(fin);
          return;
        }
      }
    });
    auto r = w.route->finish();
    worker.join();
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->text, "hello");
    EXPECT_EQ(r->error, c.expected);
    ASSERT_TRUE(r->state);
    EXPECT_EQ(r->state->transcripts[0].detected_language, "en");
    EXPECT_EQ(r->state->transcripts[1].detected_language, "de");
  }
}

TEST(LocalUpdateDrain, GoneWorkerFailsTheDictation) {
  ScriptedWorker w;
  w.commands = kavlo::Receiver<StreamingCommand>();
  auto r = w.route->finish();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Local dictation failed: Dictation worker disconnected");

  ScriptedWorker w2;  // the queue is open but the update channel closes
  w2.updates = kavlo::Sender<StreamingUpdate>();
  auto r2 = w2.route->finish();
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().display(), "Local dictation failed: Dictation worker disconnected");
}

}  // namespace
}  // namespace vantro::session_runtime

/*
 * Exercises GlobalModel holders and ModelShutdown together: loading once, retrying a failed load,
 * refusing access after shutdown, reopening, and draining in step order. The models are small
 * records that write their release into a shared journal, so the order of releases can be compared
 * as a list of strings. Most waiting runs on a clock that advances only when the drain sleeps, and
 * its hook lets a test drop a guard at an exact poll. The last test uses real time and threads to
 * place a shutdown in the middle of a load.
 */
#include "vantro/models/global_model/global_model.hpp"

#include <condition_variable>
#include <latch>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "../../utils/test/log_capture.hpp"

using namespace vantro::models;
using vantro::models::test_support::ScopedLogCapture;
namespace klog = kavlo::log;

namespace {

constexpr const char* kTarget = "vantro_models::global_model";

// Records the order in which models are released.
struct Journal {
  std::mutex mu;
  std::vector<std::string> entries;
  void add(std::string e) {
    std::lock_guard lk(mu);
    entries.push_back(std::move(e));
  }
  std::vector<std::string> get() {
    std::lock_guard lk(mu);
    return entries;
  }
};

// Its destructor writes "release <name>" to the journal, which makes the moment of release
// visible; a null journal keeps it silent. Copying is deleted, so no copy can add a second entry.
struct Record {
  Record(std::string n, Journal* j) : name(std::move(n)), journal(j) {}
  Record(const Record&) = delete;
  std::string name;
  Journal* journal;
  ~Record() {
    if (journal) journal->add("release " + name);
  }
};

// A clock whose sleeps return at once, after calling a hook with the number
// of sleeps so far; the waits of a drain become deterministic.
class StepClock : public kavlo::Clock {
 public:
  // Time is derived from the number of sleeps: after 250 of them the clock reads 2500 ms, however
  // long the test really took.
  TimePoint now() const override { return TimePoint(std::chrono::milliseconds(10 * sleeps_.load())); }
  int64_t unix_nanos() const override { return 0; }
  void sleep_for(Duration d) override {
    // Pins the poll interval of the drain. now() counts 10 ms per sleep, so another interval would
    // make the reported waiting times wrong.
    EXPECT_EQ(d, std::chrono::milliseconds(10));
    const int n = ++sleeps_;
    if (on_sleep) on_sleep(n);
  }
  std::function<void(int)> on_sleep;
  std::atomic<int> sleeps_{0};
};

// The returned initialiser owns copies of the name and pointers and can run repeatedly, giving a
// fresh Record each time. The journal and counter are reached through pointers and must outlive
// the holder that uses it.
GlobalModel<Record>::Init make(std::string name, Journal* j, std::atomic<int>* calls = nullptr) {
  return [=]() -> kavlo::Result<std::unique_ptr<Record>> {
    if (calls) ++*calls;
    return std::make_unique<Record>(name, j);
  };
}

std::vector<klog::Event> holder_events(const ScopedLogCapture& logs) { return logs->events_for(kTarget); }

}  // namespace

TEST(GlobalModel, ConcurrentFirstAccessInitialisesOnce) {
  StepClock clock;
  ModelShutdown shutdown(clock);
  Journal j;
  std::atomic<int> calls{0};
  // The eight threads leave the latch together, so they ask for the model while none is loaded
  // yet.
  std::latch start(8);
  GlobalModel<Record> holder(
      ShutdownStep::LangId,
      [&]() -> kavlo::Result<std::unique_ptr<Record>> {
        ++calls;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // keep the others waiting
        return std::make_unique<Record>("lang", &j);
      },
      shutdown);
  std::vector<const Record*> seen(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      auto g = holder.get();
      ASSERT_TRUE(g);
      // Each thread writes its own element, so no lock is needed; the vector is read only after
      // the joins.
      seen[i] = g->get();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls.load(), 1);
  for (const Record* r : seen) EXPECT_EQ(r, seen[0]);
  // The guards were local to the threads and ended with them, so no reference may be left and the
  // shutdown below has nothing to wait for.
  EXPECT_EQ(holder.active_refs(), 0u);
  shutdown.run();
  EXPECT_EQ(j.get(), std::vector<std::string>{"release lang"});
}

TEST(GlobalModel, FailedInitialisationIsRetriedByTheNextAccess) {
  ModelShutdown shutdown;
  bool installed = false;
  int calls = 0;
  GlobalModel<Record> holder(
      ShutdownStep::Parakeet,
      [&]() -> kavlo::Result<std::unique_ptr<Record>> {
        ++calls;
        // The first call fails and the second succeeds, which shows that the holder does not keep
        // the error.
        if (!installed)
          return kavlo::fail(kavlo::Error("Parakeet model not found").context("load Parakeet"));
        return std::make_unique<Record>("p", nullptr);
      },
      shutdown);
  auto first = holder.get();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().display(), "load Parakeet: Parakeet model not found");
  EXPECT_EQ(holder.active_refs(), 0u);
  installed = true;
  auto second = holder.get();
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)->name, "p");
  EXPECT_EQ(calls, 2);
  // Overwriting the result destroys the guard inside it. If it were still held, run would wait for
  // a reference that this same thread never gives back.
  second = kavlo::fail("done");
  shutdown.run();
}

TEST(GlobalModel, AccessAfterShutdownIsRefusedWithoutLoading) {
  ModelShutdown shutdown;
  std::atomic<int> calls{0};
  // Registered before the shutdown, while the second holder below is created after it; both have
  // to refuse access in the same way.
  GlobalModel<Record> early(ShutdownStep::SmartTurn, make("early", nullptr, &calls), shutdown);
  ScopedLogCapture logs;
  shutdown.run();
  // A holder that was never used is released silently: only the notice.
  auto all = logs->events();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].target, "vantro_models::batch_scheduler");
  EXPECT_EQ(all[0].message, "Batch scheduler shutdown requested (threads join on process exit)");
  EXPECT_EQ(all[0].level, klog::Level::Info);

  // Also a holder created after its step was drained.
  GlobalModel<Record> late(ShutdownStep::Sortformer, make("late", nullptr, &calls), shutdown);
  for (GlobalModel<Record>* h : {&early, &late}) {
    logs->clear();
    auto g = h->get();
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().display(), "model is shutting down");
    auto ev = holder_events(logs);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].level, klog::Level::Warn);
    EXPECT_EQ(ev[0].message, "model accessed after shutdown started \xE2\x80\x94 rejecting");
    EXPECT_TRUE(ev[0].fields.empty());
  }
  // Neither the drain nor the refused accesses may have called the initialiser.
  EXPECT_EQ(calls.load(), 0);

  // A second shutdown only logs the notice again.
  logs->clear();
  shutdown.run();
  EXPECT_EQ(logs->events().size(), 1u);
}

TEST(GlobalModel, ReopenAfterShutdownLoadsAfresh) {
  ModelShutdown shutdown;
  Journal j;
  std::atomic<int> calls{0};
  GlobalModel<Record> used(ShutdownStep::LangId, make("used", &j, &calls), shutdown);
  // The guard is a temporary that is gone at the end of this statement, so the following run does
  // not block on it.
  ASSERT_TRUE(used.get());
  shutdown.run();
  // This step had no holder when it was drained, but run marked it all the same, so the new holder
  // starts out refusing.
  GlobalModel<Record> late(ShutdownStep::Gliner, make("late", &j, &calls), shutdown);
  ASSERT_FALSE(used.get());
  ASSERT_FALSE(late.get());
  shutdown.reopen();
  // Both load again (the released one afresh), and a later shutdown releases both.
  for (GlobalModel<Record>* h : {&used, &late}) {
    auto g = h->get();
    ASSERT_TRUE(g) << g.error().display();
    EXPECT_FALSE(h->shutting_down());
  }
  // One load of "used" before the shutdown, one after the reopen, and one of "late"; the refused
  // accesses add none.
  EXPECT_EQ(calls.load(), 3);
  shutdown.run();
  // The first entry comes from the first shutdown. In the second one LangId drains before Gliner,
  // so "used" goes before "late".
  EXPECT_EQ(j.get(), (std::vector<std::string>{"release used", "release used", "release late"}));
  EXPECT_FALSE(used.loaded());
  EXPECT_FALSE(used.get());
}

TEST(GlobalModel, DrainWaitsForAGuardWithWarningsEverySecond) {
  StepClock clock;
  ModelShutdown shutdown(clock);
  Journal j;
  GlobalModel<Record> holder(ShutdownStep::Qwen3Asr, make("qwen", &j), shutdown);
  auto guard = holder.get();
  ASSERT_TRUE(guard);
  // Moving the guard into an optional lets the hook drop it in the middle of the drain. The
  // moved-from guard left behind must not count as a reference; the log is expected to report
  // exactly 1.
  std::optional<ModelGuard<Record>> held(std::move(*guard));
  // The guard is returned after 250 polls, i.e. 2.5 s of 10 ms sleeps.
  clock.on_sleep = [&](int n) {
    EXPECT_TRUE(holder.loaded());  // not released while referenced
    if (n == 250) held.reset();
  };
  ScopedLogCapture logs;
  shutdown.run();
  auto ev = holder_events(logs);
  // One warning when the drain finds the reference, one each at 1000 and 2000 ms, and the final
  // notice at 2500 ms.
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[0].level, klog::Level::Warn);
  EXPECT_EQ(ev[0].message,
            "shutdown blocked: model still has active references \xE2\x80\x94 waiting for in-flight inference to complete");
  ASSERT_EQ(ev[0].fields.size(), 1u);
  EXPECT_EQ(ev[0].fields[0].name, "active_refs");
  EXPECT_EQ(klog::value_to_string(ev[0].fields[0].value), "1");
  // k is both the index of the event and the number of seconds waited, so event 2 must report
  // 2000.
  for (int k : {1, 2}) {
    EXPECT_EQ(ev[k].message, "shutdown still waiting for active model references to drain");
    ASSERT_EQ(ev[k].fields.size(), 2u);
    EXPECT_EQ(klog::value_to_string(ev[k].fields[0].value), "1");
    EXPECT_EQ(ev[k].fields[1].name, "waited_ms");
    EXPECT_EQ(klog::value_to_string(ev[k].fields[1].value), std::to_string(1000 * k));
  }
  EXPECT_EQ(ev[3].level, klog::Level::Info);
  EXPECT_EQ(ev[3].message, "shutdown: all model references released");
  EXPECT_EQ(klog::value_to_string(ev[3].fields[0].value), "2500");
  EXPECT_EQ(j.get(), std::vector<std::string>{"release qwen"});
  EXPECT_FALSE(holder.loaded());
}

TEST(GlobalModel, StepsDrainInOrderAndAGuardDelaysOnlyLaterSteps) {
  struct Case {
    ShutdownStep held;  // the holder whose guard is kept for a while
    std::vector<std::string> released_while_waiting;
  };
  // The two ends of the order: holding the first step keeps everything else loaded, while holding
  // the last one lets all others go first.
  const std::vector<Case> cases = {
      {ShutdownStep::Sortformer, {}},
      {ShutdownStep::HotwordRetrieval,
       {"release sortformer", "release qwen3", "release parakeet", "release lang-id", "release smart-turn",
        "stop llm", "release gliner"}},
  };
  for (const Case& c : cases) {
    StepClock clock;
    ModelShutdown shutdown(clock);
    Journal j;
    // The holders are created in exactly the reverse of the expected release order, so a shutdown
    // that followed creation order would fail.
    const std::pair<ShutdownStep, const char*> steps[] = {
        {ShutdownStep::HotwordRetrieval, "hotword"}, {ShutdownStep::Gliner, "gliner"},
        {ShutdownStep::SmartTurn, "smart-turn"},     {ShutdownStep::LangId, "lang-id"},
        {ShutdownStep::Parakeet, "parakeet"},        {ShutdownStep::Qwen3Asr, "qwen3"},
        {ShutdownStep::Sortformer, "sortformer"}};
    std::vector<std::unique_ptr<GlobalModel<Record>>> holders;
    std::optional<ModelGuard<Record>> held;
    for (auto [step, name] : steps) {
      holders.push_back(std::make_unique<GlobalModel<Record>>(step, make(name, &j), shutdown));
      auto g = holders.back()->get();
      ASSERT_TRUE(g);
      // Only the guard of the held step survives the iteration; the others are destroyed with g,
      // so their steps drain without waiting.
      if (step == c.held) held.emplace(std::move(*g));
    }
    // This step has no holder in the test, and its place in the journal comes from the action
    // alone.
    shutdown.set_step_action(ShutdownStep::LlmWorker, [&] { j.add("stop llm"); });
    std::vector<std::string> while_waiting;
    clock.on_sleep = [&](int n) {
      // The first sleep happens once the drain has reached the held step, so the journal then
      // shows what was released before it. The guard is dropped at sleep 30, which lets run
      // finish.
      if (n == 1) while_waiting = j.get();
      if (n == 30) held.reset();
    };
    shutdown.run();
    EXPECT_EQ(while_waiting, c.released_while_waiting);
    EXPECT_EQ(j.get(), (std::vector<std::string>{"release sortformer", "release qwen3", "release parakeet",
                                                 "release lang-id", "release smart-turn", "stop llm",
                                                 "release gliner", "release hotword"}));
  }
}

TEST(GlobalModel, ShutdownDuringInitialisationReleasesTheNewModel) {
  ModelShutdown shutdown;  // real 10 ms sleeps
  Journal j;
  std::mutex mu;
  std::condition_variable cv;
  bool started = false, proceed = false;
  GlobalModel<Record> holder(
      ShutdownStep::Gliner,
      [&]() -> kavlo::Result<std::unique_ptr<Record>> {
        std::unique_lock lk(mu);
        started = true;
        cv.notify_all();
        // Waiting gives up mu, so the main thread can see started and later set proceed while this
        // load is still in progress.
        cv.wait(lk, [&] { return proceed; });
        return std::make_unique<Record>("gliner", &j);
      },
      shutdown);
  std::optional<kavlo::Result<ModelGuard<Record>>> result;
  // The result is written on this thread and read by the test only after the join, so it needs no
  // lock.
  std::thread caller([&] { result.emplace(holder.get()); });
  {
    std::unique_lock lk(mu);
    // The predicate is tested before waiting, so a notification sent before this point is not
    // lost. The time limit turns a load that never starts into a failure instead of a hang.
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return started; }));
  }
  std::thread stopper([&] { shutdown.run(); });
  // Let the load finish only once the drain of this holder has begun (it
  // then waits for the caller's reference), so the caller must see the
  // shutdown when its load returns.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!holder.shutting_down() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // EXPECT lets the test go on to set proceed and join. Returning here would destroy threads that
  // are still joinable, which terminates the process.
  EXPECT_TRUE(holder.shutting_down());
  {
    std::lock_guard lk(mu);
    proceed = true;
    cv.notify_all();
  }
  caller.join();
  stopper.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().display(), "model is shutting down");
  // The model was built after the shutdown began and never reached the caller, yet it must be
  // released exactly once.
  EXPECT_EQ(j.get(), std::vector<std::string>{"release gliner"});
}

/*
 * Lets a test call the request handlers directly while a real server loop runs on its own thread.
 * SetUp creates the event and shutdown channels, starts the server and keeps a copy of its handle,
 * through which the tests send requests and look into the session table and the workflow store.
 * Teardown runs in a fixed order: the loop is joined first, then the event thread, and the
 * installed session bodies are cleared last.
 */
#pragma once

#include <thread>

#include <gtest/gtest.h>

#include "vantro/session_runtime/server/handlers.hpp"
#include "vantro/session_runtime/server/server.hpp"
#include "vantro/session_runtime/state/runtime_state.hpp"
#include "vantro/session_runtime/test_support/fake_platform.hpp"
#include "vantro/session_runtime/test_support/scripted_sessions.hpp"

namespace vantro::session_runtime {

using namespace std::chrono_literals;
using test_support::Gate;

// A running server (its loop ticking every `tick`) over the fake platform
// (or platform_services()) with scripted session bodies (or the ones
// session_bodies() gives); torn down through the shutdown
// channel. With `drain_events` (set in a test's constructor) a thread hands
// every event to on_event().
class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    set_session_bodies(session_bodies());
    auto [etx, erx] = kavlo::make_channel<RuntimeEvent>(kRuntimeEventCapacity);
    events = std::move(erx);
    auto [stx, srx] = kavlo::make_channel<ShutdownSignal>(1);
    shutdown = std::move(stx);
    Server server = rpc_server_run(std::move(etx), std::move(srx), platform_services(), false);
    // Copied before the server moves into the loop thread, since the tests need the handle for
    // their requests.
    handle = server.handle;
    handle.ack_timeout = ack_timeout;
    loop = std::thread([s = std::move(server), t = tick]() mutable { rpc_server_tick_loop(std::move(s), t); });
    // With draining on, this thread takes the events, so such a test should see them through
    // on_event() and not read the channel itself.
    if (drain_events)
      event_thread = std::thread([this] {
        while (auto ev = events.recv()) on_event(*ev);
      });
  }
  void TearDown() override {
    // Must come before the bodies are cleared, because session threads look them up when they run.
    stop_server();
    set_session_bodies(nullptr);
  }
  void stop_server() {
    // Makes a second call harmless: when a test has stopped the server itself, TearDown's call
    // returns here.
    if (!loop.joinable()) return;
    (void)shutdown.send(ShutdownSignal{});
    loop.join();
    if (event_thread.joinable()) {
      handle = ServerHandle{};  // the events' last senders go with it
      // recv() ends only once the senders are gone, so this join would wait forever if the handle
      // were still held.
      event_thread.join();
    }
  }

  virtual std::shared_ptr<SessionBodies> session_bodies() { return bodies; }
  virtual SharedPlatformServices platform_services() { return fake.services(); }
  // Runs on the event thread, so an override must guard data it shares with the test.
  virtual void on_event(const RuntimeEvent&) {}

  static Start dictation_start(const std::string& id) {
    Start s;
    s.session_id = id;
    s.auth_context.app_user_id = "user-1";
    s.dictation_config = DictationConfig{};
    return s;
  }
  static Start recording_start(const std::string& id) {
    Start s;
    s.session_id = id;
    s.auth_context.app_user_id = "user-1";
    s.meeting_config = MeetingConfig{};
    return s;
  }
  static Stop stop_of(const std::string& id, StopReason reason = StopReason::ManualStop,
                      std::optional<StopWaitFor> wait_for = std::nullopt) {
    return Stop{id, reason, wait_for};
  }

  SessionReply start(Start s) { return handle_start_session(handle, std::move(s)); }
  SessionReply stop(const std::string& id, StopReason reason = StopReason::ManualStop,
                    std::optional<StopWaitFor> wait_for = std::nullopt) {
    return handle_stop_session(handle, stop_of(id, reason, wait_for));
  }
  SessionReply pause(const std::string& id) { return handle_pause_session(handle, Pause{id}); }

  bool has_entry(const std::string& id) {
    return handle.sessions->with([&](auto& t) { return t.count(id) != 0; });
  }
  // Waits until the entry for `id` is marked completed (or gone).
  // The session's last dictation state in the workflow store.
  std::optional<DictationStateUpdate> dictation_state(const std::string& id) {
    return handle.runtime.workflow_store->with([&](WorkflowStoreData& d) -> std::optional<DictationStateUpdate> {
      auto it = d.records.find(id);
      if (it == d.records.end()) return std::nullopt;
      return it->second.dictation_state;
    });
  }
  // Polls the table every 2 ms. An absent entry counts as done, so an id that was never started
  // gives true at once; false means that the timeout passed.
  bool wait_completed(const std::string& id, std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      bool done = handle.sessions->with([&](auto& t) {
        auto it = t.find(id);
        return it == t.end() || it->second.completed;
      });
      if (done) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  // Needs a reply that holds an error; use it only where the request is expected to fail.
  static SessionErrorCode code_of(const SessionReply& r) { return r.error().code(); }

  std::shared_ptr<test_support::ScriptedSessions> bodies = std::make_shared<test_support::ScriptedSessions>();
  test_support::FakePlatform fake;
  EventReceiver events;
  kavlo::Sender<ShutdownSignal> shutdown;
  ServerHandle handle;
  std::thread loop, event_thread;
  // This and the next two fields are read in SetUp, so a test class has to change them in its
  // constructor. Within a test, set handle.ack_timeout instead.
  std::chrono::milliseconds tick = 20ms;
  std::chrono::milliseconds ack_timeout = 30s;
  bool drain_events = false;
};

}  // namespace vantro::session_runtime

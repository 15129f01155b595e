/*
 * Gives the tests a session registry over a fake platform and routes its events into one channel
 * that they read back. The constructor connects the runtime sink; a test that expects workflow
 * snapshots must also call register_sink for the session id. After acting on the state, a test
 * drains the channel and picks states or snapshots out of the result.
 */
#pragma once

#include <gtest/gtest.h>

#include "vantro/session_runtime/state/runtime_state.hpp"
#include "vantro/session_runtime/test_support/fake_platform.hpp"

namespace vantro::session_runtime {

// A runtime state whose sinks all feed one events channel.
class StateFixture : public ::testing::Test {
 protected:
  StateFixture() {
    auto [t, r] = kavlo::make_channel<RuntimeEvent>(kRuntimeEventCapacity);
    tx = std::move(t);
    rx = std::move(r);
    state.runtime_sink->set(std::make_shared<ChannelRuntimeSink>(tx));
  }

  void register_sink(const std::string& id, uint64_t generation) {
    session_registry_register_sink(state, id, generation, std::make_shared<ChannelSessionEventSink>(tx));
  }

  std::vector<RuntimeEvent> drain() {
    // Does not wait: it takes what is queued now, so a second call returns only events sent since
    // the first.
    std::vector<RuntimeEvent> out;
    while (auto e = rx.try_recv()) out.push_back(std::move(*e));
    return out;
  }

  static std::vector<SessionWorkflowSnapshot> snapshots(const std::vector<RuntimeEvent>& evs) {
    std::vector<SessionWorkflowSnapshot> out;
    for (const auto& e : evs)
      if (auto* s = std::get_if<Box<SessionWorkflowSnapshot>>(&e)) out.push_back(**s);
    return out;
  }
  static std::vector<State> states(const std::vector<RuntimeEvent>& evs) {
    std::vector<State> out;
    for (const auto& e : evs)
      if (auto* s = std::get_if<State>(&e)) out.push_back(*s);
    return out;
  }

  static SessionState session(uint64_t generation, SessionKind kind = SessionKind::Dictation) {
    SessionState s;
    s.generation = generation;
    s.session_kind = kind;
    s.recorder_state = RecorderState::recording();
    return s;
  }

  test_support::FakePlatform fake;
  // Built from fake, which therefore has to be declared first.
  SessionRegistry state = SessionRegistry::create(fake.services());
  EventSender tx;
  EventReceiver rx;
};

}  // namespace vantro::session_runtime

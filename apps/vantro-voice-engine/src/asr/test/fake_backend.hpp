// A scripted recogniser back end for the tests of the ASR engine and of what
// is built on it.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "hot_word_echo.hpp"
#include "vantro/voice_engine/asr/asr_engine.hpp"

namespace vantro::voice_engine::asr::testing {

// Records what the engine asks for and can hold a recognition in progress. A test calls
// close_gate(), starts work on another thread, waits in wait_entered() until a recognition is
// blocked, then calls open_gate(). One mutex guards the records and both flags, and one condition
// variable serves both waits, so each wait rechecks its own predicate.
class FakeAsrBackend final : public AsrBackend {
 public:
  // Answers each recognition; default: "words{n}" for n samples.
  std::function<AsrText(size_t call, std::span<const float>)> answer;
  std::optional<std::string> language;  // what identification finds

  AsrText transcribe(std::span<const float> s, AsrModelKind, const std::optional<std::string>& hint) override {
    size_t call;
    {
      std::unique_lock lk(mu);
      call = calls.size();
      calls.push_back(s.size());
      hints.push_back(hint);
      entered = true;
      cv.notify_all();
      // The call is recorded before blocking, and waiting releases mu, so call_sizes() and
      // open_gate() work meanwhile.
      cv.wait(lk, [&] { return !gate_closed; });
    }
    // Runs without the lock, so a scripted answer may itself call call_sizes() or open_gate().
    if (answer) return answer(call, s);
    return "words" + std::to_string(s.size());
  }
  std::vector<AsrText> transcribe_batch(const std::vector<std::span<const float>>& slices, AsrModelKind k,
                                        const std::optional<std::string>& l, size_t) override {
    std::vector<AsrText> out;
    // Every slice passes through transcribe(), so a batch of three appears as three calls and each
    // one meets the gate.
    for (auto s : slices) out.push_back(transcribe(s, k, l));
    return out;
  }
  std::optional<std::string> detect_language(std::span<const float> s, const std::set<std::string>*) override {
    std::lock_guard lk(mu);
    detect_sizes.push_back(s.size());
    return language;
  }
  std::vector<std::optional<std::string>> detect_language_batch(const std::vector<std::span<const float>>& s, size_t,
                                                                const std::set<std::string>* a) override {
    std::vector<std::optional<std::string>> out;
    for (auto x : s) out.push_back(detect_language(x, a));
    return out;
  }
  void set_hot_words(std::vector<std::string>) override {}

  void close_gate() {
    std::lock_guard lk(mu);
    gate_closed = true;
  }
  void open_gate() {
    std::lock_guard lk(mu);
    gate_closed = false;
    cv.notify_all();
  }
  void wait_entered() {
    std::unique_lock lk(mu);
    // entered is not cleared after a call, so once any recognition has begun this returns at once.
    cv.wait(lk, [&] { return entered; });
  }
  std::vector<size_t> call_sizes() {
    std::lock_guard lk(mu);
    return calls;
  }

  std::mutex mu;
  std::condition_variable cv;
  bool gate_closed = false, entered = false;
  std::vector<size_t> calls, detect_sizes;
  std::vector<std::optional<std::string>> hints;
};

// The default of one real language keeps identification out of tests that do not care about it.
inline AsrEngine fake_engine(std::shared_ptr<FakeAsrBackend> b, std::vector<std::string> languages = {"en"}) {
  AsrEngineSettings s;
  s.languages = std::move(languages);
  s.session_id = "s";
  return make_asr_engine(s, std::move(b));
}

}  // namespace vantro::voice_engine::asr::testing

// A scripted recogniser for tests of the hot words a dictation ends up with:
// every recognition answers "hello" followed by the hot words it holds.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "vantro/voice_engine/asr/asr_engine.hpp"

namespace vantro::voice_engine::asr::testing {

// Makes the current hot words visible in the recognised text: after set_hot_words({"a", "b"}) an
// answer reads "hello a b", and with no words just "hello". mu guards words and sets, so the list
// can be replaced while another thread recognises.
class HotWordEcho final : public AsrBackend {
 public:
  AsrText transcribe(std::span<const float>, AsrModelKind, const std::optional<std::string>&) override {
    std::lock_guard lk(mu);
    std::string t = "hello";
    for (const auto& w : words) t += " " + w;
    return t;
  }
  std::vector<AsrText> transcribe_batch(const std::vector<std::span<const float>>& s, AsrModelKind k,
                                        const std::optional<std::string>& l, size_t) override {
    std::vector<AsrText> out;
    // The lock is taken per slice, so a replacement during a batch shows up in its later slices.
    for (auto x : s) out.push_back(transcribe(x, k, l));
    return out;
  }
  std::optional<std::string> detect_language(std::span<const float>, const std::set<std::string>*) override {
    return "en";
  }
  std::vector<std::optional<std::string>> detect_language_batch(const std::vector<std::span<const float>>& s, size_t,
                                                                const std::set<std::string>*) override {
    return std::vector<std::optional<std::string>>(s.size(), "en");
  }
  void set_hot_words(std::vector<std::string> w) override {
    std::lock_guard lk(mu);
    words = std::move(w);
    // Counts every call, even one that sets the same words again.
    ++sets;
  }
  std::mutex mu;
  std::vector<std::string> words;
  int sets = 0;
};

}  // namespace vantro::voice_engine::asr::testing

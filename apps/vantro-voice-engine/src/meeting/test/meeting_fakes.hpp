// Scripted stand-ins for the meeting engine's models: voice activity read
// from the audio's level, end of turn, Sortformer streams with scripted
// speakers, a recogniser and the LLM cleanup.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "vantro/voice_engine/meeting/engine.hpp"
#include "vantro/voice_engine/llm_cleanup/cleanup.hpp"

namespace meeting_test {

namespace mt = vantro::voice_engine::meeting;
namespace asr = vantro::voice_engine::asr;

// The result is the fakes' measure of level. It is an average over the whole span, so a block half
// filled with speech at 0.9 reads 0.45. Empty input returns 0 because dividing by its size would
// give NaN.
inline float mean_abs(std::span<const float> x) {
  double s = 0;
  for (float v : x) s += std::fabs(v);
  return x.empty() ? 0.f : float(s / double(x.size()));
}

// Speech probability 0.9 for frames louder than 0.2 on average, else 0.05;
// a frame of NaNs fails.
class LevelVad final : public mt::FrameVoiceActivity {
 public:
  kavlo::Result<float> probability(std::span<const float> frame) override {
    // NaN > 0.2 is false, so without this check a frame of NaNs would pass as silence. Only the
    // first sample is looked at; a test must put the NaN there.
    if (!frame.empty() && std::isnan(frame[0])) return kavlo::fail("silero_vad_detect failed");
    return mean_abs(frame) > 0.2f ? 0.9f : 0.05f;
  }
};

// A frame's probability is its first sample (tests of the segmenter).
class ValueVad final : public mt::FrameVoiceActivity {
 public:
  kavlo::Result<float> probability(std::span<const float> frame) override { return frame.empty() ? 0.f : frame[0]; }
};

// Pushed audio is ignored, so the answer depends on the script alone. The counter is shared with
// Fakes because the detector is handed over to its user, and the test still needs to read the
// count.
class ScriptedTurn final : public asr::EndOfTurnDetector {
 public:
  explicit ScriptedTurn(std::function<kavlo::Result<float>()> f, std::shared_ptr<std::atomic<int>> calls)
      : f_(std::move(f)), calls_(std::move(calls)) {}
  void push_audio(std::span<const float>) override {}
  kavlo::Result<float> predict() override {
    // Counted before the script runs, so a prediction that fails is counted too.
    ++*calls_;
    return f_();
  }

 private:
  std::function<kavlo::Result<float>()> f_;
  std::shared_ptr<std::atomic<int>> calls_;
};

// Emits one frame per 1280 pushed samples; each frame's speaker is the
// script's answer for that frame's audio level (-1: nobody). A block can
// be dropped (as the runtime does when the model is unavailable).
class ScriptedStream final : public mt::LiveDiarizerStream {
 public:
  // Both limits are strict and apply to the mean of a whole block. Speech at 0.9 is speaker 1, but
  // an edge block half filled with it reads 0.45 and goes to speaker 0.
  std::function<int(float level)> speaker = [](float level) { return level > 0.6f ? 1 : level > 0.2f ? 0 : -1; };
  std::function<bool(size_t push_index)> drop = [](size_t) { return false; };
  bool throw_on_push = false;
  // Must exceed the highest index the script returns; otherwise no column of the frame gets 0.95
  // and the frame looks like nobody speaking.
  int n_speakers = 4;

  // A dropped push still uses up an index, but its samples never reach pending_, so later frames
  // move forward by that length. A throwing push changes neither.
  mt::SpeakerFrameProbs push(std::span<const float> samples) override {
    if (throw_on_push) throw std::runtime_error("push failed");
    if (drop(pushes_++)) return {};
    pending_.insert(pending_.end(), samples.begin(), samples.end());
    return take(false);
  }
  mt::SpeakerFrameProbs flush() override { return take(true); }

 private:
  // Cuts pending_ into blocks of 1280 and keeps the remainder for the next call. With `all` set, a
  // shorter last block becomes a frame as well: pushing 3000 samples gives two frames and leaves
  // 440, which flush turns into a third.
  mt::SpeakerFrameProbs take(bool all) {
    mt::SpeakerFrameProbs out;
    out.n_speakers = n_speakers;
    while (pending_.size() >= 1280 || (all && !pending_.empty())) {
      const size_t n = std::min<size_t>(1280, pending_.size());
      // The mean is taken over the n samples present, so a short last block is not diluted.
      const int s = speaker(mean_abs(std::span<const float>(pending_.data(), n)));
      // Frames lie one after another with n_speakers values each, which is what lets
      // ScriptedOffline join two results by appending.
      for (int k = 0; k < n_speakers; ++k) out.probs.push_back(k == s ? 0.95f : 0.02f);
      ++out.n_frames;
      pending_.erase(pending_.begin(), pending_.begin() + std::ptrdiff_t(n));
    }
    // Without a frame the result is a default one, with n_speakers not filled in.
    if (out.n_frames == 0) return {};
    return out;
  }
  std::vector<float> pending_;
  size_t pushes_ = 0;
};

// Both tracks in one session, each scripted as above; the lengths pushed
// are kept.
class ScriptedBatch final : public mt::DiarizerBatch {
 public:
  ScriptedStream mic, sys;
  std::vector<size_t> pushed;
  bool throw_on_push = false;
  // The defaulted comparison lets a test compare the whole list of calls at once.
  struct Quiet {
    int track;
    uint64_t from, until;
    bool operator==(const Quiet&) const = default;
  };
  std::vector<Quiet> quiet;  // as told, in order

  // Index 0 is the microphone and 1 the system track, both of length n. A scripted throw comes
  // first, so it leaves no length recorded and neither stream advanced.
  std::array<mt::SpeakerFrameProbs, 2> push(const float* m, const float* s, size_t n) override {
    if (throw_on_push) throw std::runtime_error("push failed");
    pushed.push_back(n);
    return {mic.push({m, n}), sys.push({s, n})};
  }
  std::array<mt::SpeakerFrameProbs, 2> flush() override { return {mic.flush(), sys.flush()}; }
  // Only recorded; the scripted probabilities do not change.
  void set_quiet(int track, uint64_t from, uint64_t until) override { quiet.push_back({track, from, until}); }
};

// Recognises a waveform as "speech <level*10> <seconds>" ("" for silence);
// languages by the peak of the last second (above 0.7: "de", else "en").
class FakeAsr final : public asr::AsrBackend {
 public:
  // Counts single waveforms: a batch of eight adds eight, and a batch failed by fail_batch adds
  // none.
  std::atomic<int> calls{0};
  // Batch indices start at 0 and count failed batches. A returned string becomes the error of each
  // slice in that batch.
  std::function<std::optional<std::string>(size_t batch_index)> fail_batch = [](size_t) { return std::nullopt; };
  bool short_batch = false;
  std::vector<std::optional<std::string>> seen_languages;
  std::mutex mu;

  // One second at level 0.5 gives "speech 5 1.0". Silence around the speech lowers the level and
  // lengthens the time, so the text shows what was cut out.
  static std::string text_of(std::span<const float> s) {
    const float level = mean_abs(s);
    if (level < 0.005f) return "";
    return fmt::format("speech {} {:.1f}", int(std::lround(level * 10)), double(s.size()) / 16000.0);
  }
  asr::AsrText transcribe(std::span<const float> samples, asr::AsrModelKind, const std::optional<std::string>& language) override {
    ++calls;
    std::lock_guard lk(mu);
    seen_languages.push_back(language);
    return text_of(samples);
  }
  std::vector<asr::AsrText> transcribe_batch(const std::vector<std::span<const float>>& slices, asr::AsrModelKind k,
                                            const std::optional<std::string>& language, size_t) override {
    const size_t index = batches_++;
    std::vector<asr::AsrText> out;
    if (auto e = fail_batch(index)) {
      // One error per slice keeps the answer as long as the request, unlike short_batch, which
      // breaks that on purpose.
      for (size_t i = 0; i < slices.size(); ++i) out.push_back(kavlo::fail(*e));
      return out;
    }
    for (const auto& s : slices) out.push_back(transcribe(s, k, language));
    if (short_batch && !out.empty()) out.pop_back();
    return out;
  }
  // Empty input has no language, but silence is "en". The set of allowed languages is ignored.
  std::optional<std::string> detect_language(std::span<const float> samples, const std::set<std::string>*) override {
    if (samples.empty()) return std::nullopt;
    float peak = 0;
    // The size is compared before subtracting because size_t would wrap around for less than a
    // second of audio.
    for (size_t i = samples.size() > 16000 ? samples.size() - 16000 : 0; i < samples.size(); ++i)
      peak = std::max(peak, std::fabs(samples[i]));
    return peak > 0.7f ? "de" : "en";
  }
  std::vector<std::optional<std::string>> detect_language_batch(const std::vector<std::span<const float>>& slices,
                                                                size_t, const std::set<std::string>* a) override {
    std::vector<std::optional<std::string>> out;
    for (const auto& s : slices) out.push_back(detect_language(s, a));
    return out;
  }
  void set_hot_words(std::vector<std::string>) override {}

 private:
  std::atomic<size_t> batches_{0};
};

namespace lc = vantro::voice_engine::llm_cleanup;

// The offline Sortformer runs over ScriptedStream's rule.
class ScriptedOffline final : public mt::OfflineDiarizer {
 public:
  // The upper limit is 0.8 here against 0.6 in ScriptedStream, so a level of 0.7 is speaker 0
  // offline and speaker 1 live.
  std::function<int(float)> speaker = [](float level) { return level > 0.8f ? 1 : level > 0.2f ? 0 : -1; };
  bool fail = false;
  kavlo::Result<mt::SpeakerFrameProbs> diarize(std::span<const float> x) override {
    if (fail) return kavlo::fail("sortformer_diarize returned null");
    // A new stream for each call, so no samples are carried from one recording to the next.
    ScriptedStream s;
    s.speaker = speaker;
    auto a = s.push(x);
    auto b = s.flush();
    a.probs.insert(a.probs.end(), b.probs.begin(), b.probs.end());
    a.n_frames += b.n_frames;
    // Set again because push returns a default result for fewer than 1280 samples. It has to match
    // the stream's default of 4, the row width of the joined probabilities.
    a.n_speakers = 4;
    return a;
  }
  kavlo::Result<mt::SpeakerFrameProbs> diarize_streaming(std::span<const float> x) override { return diarize(x); }
  kavlo::Result<std::unique_ptr<mt::DiarizerBatch>> create_batch() override {
    return kavlo::fail("sortformer_stream_batch_create returned null");
  }
};

// Holds the scripts and what was recorded. The callbacks made by parts() point back to this
// object, so it must stay in place and outlive whatever uses them.
struct Fakes {
  std::shared_ptr<FakeAsr> asr = std::make_shared<FakeAsr>();
  std::shared_ptr<std::atomic<int>> turn_calls = std::make_shared<std::atomic<int>>(0);
  std::function<kavlo::Result<float>()> turn;  // none: no end-of-turn model
  std::function<void(ScriptedStream& mic, ScriptedStream& sys)> script = [](ScriptedStream&, ScriptedStream&) {};
  std::function<lc::BlockingCleanup(const std::string&)> cleanup = [](const std::string& t) {
    return lc::BlockingCleanup(t + " (clean)");
  };
  std::function<std::vector<std::optional<std::string>>(const std::vector<std::string>&,
                                                        const std::vector<std::string>&)>
      batch = [](const std::vector<std::string>& s, const std::vector<std::string>&) {
        std::vector<std::optional<std::string>> out;
        for (const auto& t : s) out.push_back(t + " (clean)");
        return out;
      };
  // Filled without a lock by the batch callback; read it after the run has returned.
  std::vector<std::vector<std::string>> batch_contexts;
  std::vector<size_t> batch_sizes;
  std::function<kavlo::Result<std::unique_ptr<mt::OfflineDiarizer>>()> offline;
  bool vad_fails = false;

  // Whether there is an end-of-turn model, and which offline factory is used, is settled here, so
  // set `turn` and `offline` before the call. `script`, `cleanup` and `batch` are looked up when a
  // callback runs and can be changed later.
  mt::MeetingEngineParts parts() {
    mt::MeetingEngineParts p;
    p.voice_activity = []() -> kavlo::Result<std::unique_ptr<mt::FrameVoiceActivity>> {
      return std::unique_ptr<mt::FrameVoiceActivity>(std::make_unique<LevelVad>());
    };
    if (turn)
      p.end_of_turn = [this]() -> kavlo::Result<std::unique_ptr<asr::EndOfTurnDetector>> {
        return std::unique_ptr<asr::EndOfTurnDetector>(std::make_unique<ScriptedTurn>(turn, turn_calls));
      };
    p.live_diarizer = [this]() -> kavlo::Result<mt::LiveDiarizerPair> {
      auto m = std::make_unique<ScriptedStream>(), s = std::make_unique<ScriptedStream>();
      // The script adjusts both streams before they are handed over, again for each new pair.
      script(*m, *s);
      return mt::LiveDiarizerPair{std::move(m), std::move(s)};
    };
    p.offline_diarizer = offline ? offline : []() -> kavlo::Result<std::unique_ptr<mt::OfflineDiarizer>> {
      return std::unique_ptr<mt::OfflineDiarizer>(std::make_unique<ScriptedOffline>());
    };
    // Captures the shared backend rather than this object, so an engine keeps it alive while the
    // test reads its counters through `asr`.
    p.make_asr = [a = asr](const asr::AsrEngineSettings& s) { return asr::make_asr_engine(s, a); };
    p.cleanup = [this](const std::string& t, const std::optional<std::string>&, const std::optional<std::string>&,
                       const std::optional<std::string>&) { return cleanup(t); };
    p.batch_cleanup = [this](const std::vector<std::string>& s, const std::optional<std::string>&,
                             const std::vector<std::string>& ctx) {
      // Recorded before the script answers, so a batch whose cleanup fails shows up too.
      batch_contexts.push_back(ctx);
      batch_sizes.push_back(s.size());
      return batch(s, ctx);
    };
    return p;
  }
};

}  // namespace meeting_test

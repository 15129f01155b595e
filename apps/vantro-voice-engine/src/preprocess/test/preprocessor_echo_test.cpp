// The recording preprocessor with its carried networks on espeak-ng speech in
// voices the echo canceller was not trained on: the system track's speech
// reaches the microphone through a room (a delay and a decaying tail), the
// echo detector lines the tracks up, and the canceller takes the echo out
// while the near end's own speech keeps its level.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <string>
#include <vector>

#include "kavlo/testing/gguf_writer.hpp"
#include "kavlo/testing/spoken.hpp"
#include "vantro/voice_engine/preprocess/audio_preprocessor.hpp"

using namespace vantro::voice_engine::preprocess;

namespace {

constexpr size_t kBlock = kPreprocessBlockSamples;
// The canceller's output carries the microphone 1 024 samples late, at the
// summed squared window of its four overlapping frames.
constexpr size_t kCancellerDelay = 1024;
constexpr double kSynthesisGain = 1.4985;
// Figures are taken from 1.5 s on: the detector's first estimate comes with
// the 8th block, and the canceller's filter then learns the lined-up path.
constexpr size_t kFrom = 12 * kBlock;
constexpr size_t kNearFrom = 3 * 16000;

struct Speech {
  std::vector<float> far, near;
};

// Four held-out sentences for each end, 0.3 s apart, rendered once.
const Speech& speech() {
  static const Speech s = [] {
    kavlo::testing::TempDir dir;
    Speech out;
    const auto say = [&](std::vector<float>& to, const char* voice, const char* text) {
      const auto pcm = kavlo::testing::espeak_pcm(voice, text, dir.path());
      to.insert(to.end(), pcm.begin(), pcm.end());
      to.insert(to.end(), 4800, 0.0f);
    };
    for (const char* t : {"the old man walked slowly to the station", "we watched a long movie yesterday",
                          "my friend will call you after the meeting", "the children played in the garden"})
      say(out.far, "en-us+m8", t);
    for (const char* t : {"the doctor asked a simple question", "she read the letter in the kitchen",
                          "our team finished the project before lunch", "can you open the window please"})
      say(out.near, "en-gb+f5", t);
    return out;
  }();
  return s;
}

double power(const std::vector<float>& v, size_t from, size_t to) {
  double p = 0.0;
  for (size_t i = from; i < to; ++i) p += double(v[i]) * v[i];
  return p;
}

// The far end through the room: `delay` samples late, a decaying noise tail
// of 150 ms, at half the level.
std::vector<float> room(const std::vector<float>& far, size_t delay) {
  const auto tail = kavlo::testing::seeded_values(41, 2400, 1.0f);
  std::vector<float> echo(far.size(), 0.0f);
  for (size_t i = delay; i < far.size(); ++i) {
    double v = 0.0;
    for (size_t k = 0; k < tail.size() && k + delay <= i; ++k)
      v += (k == 0 ? 1.0 : 0.3 * double(tail[k]) * std::exp(-double(k) / 400.0)) * far[i - delay - k];
    echo[i] = static_cast<float>(0.5 * v);
  }
  return echo;
}

// The microphone track through a preprocessor with the carried networks
// (no loudspeaker known at the start: the detector must find it).
std::vector<float> preprocess(const std::vector<float>& far, const std::vector<float>& mic) {
  auto made = AudioPreprocessor::create(16, false);
  EXPECT_TRUE(made) << made.error().display();
  if (!made) return {};
  std::vector<float> out;
  for (size_t b = 0; (b + 1) * kBlock <= far.size(); ++b) {
    vantro::voice_engine::sync::SyncedBlock block;
    block.mic_samples.assign(mic.begin() + long(b * kBlock), mic.begin() + long((b + 1) * kBlock));
    block.sys_samples.assign(far.begin() + long(b * kBlock), far.begin() + long((b + 1) * kBlock));
    block.block_index = uint32_t(b);
    auto r = (*made)->process(std::move(block));
    EXPECT_TRUE(r) << r.error().display();
    if (!r) return {};
    out.insert(out.end(), r->mic_samples.begin(), r->mic_samples.end());
  }
  EXPECT_TRUE((*made)->speaker_detected());
  return out;
}

// What a signal of the microphone would be at the output if the canceller
// left it as it is: 1 024 samples late at the synthesis gain.
std::vector<float> passed(const std::vector<float>& v, size_t n) {
  std::vector<float> out(n, 0.0f);
  for (size_t i = kCancellerDelay; i < n && i - kCancellerDelay < v.size(); ++i)
    out[i] = static_cast<float>(kSynthesisGain * v[i - kCancellerDelay]);
  return out;
}

struct Scene {
  std::vector<float> far, echo, near;  // near empty for echo only
};

Scene scene(size_t delay, double near_over_echo_db, bool talk) {
  Scene s;
  s.far = speech().far;
  const size_t n = std::max(s.far.size(), (talk ? kNearFrom : 0) + speech().near.size()) / kBlock * kBlock;
  s.far.resize(n, 0.0f);
  s.echo = room(s.far, delay);
  if (talk) {
    // The near end starts to speak once the far end has spoken alone for
    // 3 s (the detector has lined the tracks up by then).
    s.near.assign(kNearFrom, 0.0f);
    s.near.insert(s.near.end(), speech().near.begin(), speech().near.end());
    s.near.resize(n, 0.0f);
    const double gain =
        std::sqrt(power(s.echo, kNearFrom, n) / power(s.near, kNearFrom, n) * std::pow(10.0, near_over_echo_db / 10));
    for (auto& v : s.near) v = static_cast<float>(v * gain);
  }
  return s;
}

struct Measured {
  double erle_db = 0.0;  // the echo against what is left beside the near end
  double near_db = 0.0;  // the near end's level in the output (projection)
};

Measured run(const Scene& s) {
  std::vector<float> mic = s.echo;
  for (size_t i = 0; i < s.near.size(); ++i) mic[i] += s.near[i];
  const auto out = preprocess(s.far, mic);
  const size_t n = out.size();
  EXPECT_GT(n, kFrom + 4 * kBlock);
  if (n <= kFrom) return {};
  const auto echo = passed(s.echo, n), near = passed(s.near, n);
  const size_t from = s.near.empty() ? kFrom : kNearFrom + kCancellerDelay;
  double rest = 0.0, cross = 0.0;
  for (size_t i = from; i < n; ++i) {
    const double r = double(out[i]) - near[i];
    rest += r * r;
    cross += double(out[i]) * near[i];
  }
  Measured m;
  m.erle_db = 10.0 * std::log10(std::max(power(echo, from, n), 1e-20) / std::max(rest, 1e-20));
  if (!s.near.empty()) m.near_db = 20.0 * std::log10(std::max(cross / power(near, from, n), 1e-3));
  return m;
}

}  // namespace

// Echo only, the room 20, 60 and 120 ms late: the detector pads the system
// track by the delay and the canceller takes the echo out. The echo return
// loss enhancement is taken after the first 1.5 s against the echo as the
// preprocessor would pass it untouched. Threshold: the committed canceller
// gave 14.8, 14.2 and 14.5 dB here (the first recipe's 3.8, 5.2 and 5.2);
// this asks 11 dB.
TEST(PreprocessorEcho, HeldOutEchoIsTakenOutOnceTheTracksAreLinedUp) {
  ASSERT_FALSE(speech().far.empty() || speech().near.empty()) << "espeak-ng or sox failed";
  for (size_t delay_ms : {20, 60, 120}) {
    SCOPED_TRACE(std::to_string(delay_ms) + " ms");
    const Measured m = run(scene(delay_ms * 16, 0.0, false));
    std::cerr << "room " << delay_ms << " ms late: ERLE " << m.erle_db << " dB\n";
    EXPECT_GE(m.erle_db, 11.0);
  }
}

// Double talk, the room 40 ms late: the near end's speech 12 dB and 4 dB
// above the echo comes out at its own level (its projection in the output,
// against the near end as the preprocessor would pass it untouched), and the
// echo beside it is weaker. Thresholds: the near end loses at most 4 dB
// and gains at most 1 dB (the committed canceller: -0.15 and -0.28 dB); the
// echo beside it at least 3 dB weaker (5.0 and 9.4 dB).
TEST(PreprocessorEcho, TheNearEndKeepsItsLevelInDoubleTalk) {
  ASSERT_FALSE(speech().far.empty() || speech().near.empty()) << "espeak-ng or sox failed";
  for (double above : {12.0, 4.0}) {
    SCOPED_TRACE(std::to_string(above) + " dB above the echo");
    const Measured m = run(scene(640, above, true));
    std::cerr << "near end " << above << " dB above the echo: level " << m.near_db << " dB, ERLE " << m.erle_db
              << " dB\n";
    EXPECT_GE(m.near_db, -4.0);
    EXPECT_LE(m.near_db, 1.0);
    EXPECT_GE(m.erle_db, 3.0);
  }
}

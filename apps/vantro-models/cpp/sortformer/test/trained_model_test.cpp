// The committed Sortformer file trained on espeak-ng conversations
// (tools/train): the engine gives the probabilities PyTorch gave for the
// same clip, and conversations in voices the training never heard are
// diarized, offline and as a low-latency stream with its speaker cache and
// FIFO, with a diarization error rate (0.25 s collar) under the figure the
// training reached.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kavlo/testing/gguf_writer.hpp"
#include "kavlo/testing/spoken.hpp"
#include "sortformer.h"
#include "sortformer_internal.h"
#include "vx_test/reference_file.hpp"

namespace {

const std::string kModel = vx_test::source_path("models/sortformer-small.gguf");
const std::string kFixtures = vx_test::source_path("apps/vantro-models/cpp/sortformer/test/fixtures/");
constexpr int kRate = 16000;
constexpr double kFrame = 0.08;
// What the committed file reaches on these conversations, with a margin
// (tools/train/README.md gives the figures): DER, 0.25 s collar.
constexpr double kMaxDerOne = 0.05;          // reaches 0 %
constexpr double kMaxDerTwo = 0.10;          // 0.4 %
constexpr double kMaxDerTwoStreamed = 0.10;  // 0 %
constexpr double kMaxDerThree = 0.45;        // 32.8 %
constexpr double kMaxDerFour = 0.60;         // 48.7 %
constexpr double kMaxLongDer = 0.10;         // the 90 s conversation of three voices, offline: 0.0 %
constexpr double kMaxStreamDer = 0.12;       // the same, streamed: 0.3 %

struct ModelDeleter {
  void operator()(SortformerModel* m) const { sortformer_free(m); }
};
struct ResultDeleter {
  void operator()(SortformerResult* r) const { sortformer_result_free(r); }
};
using ResultPtr = std::unique_ptr<SortformerResult, ResultDeleter>;

struct Turn {
  int speaker;
  double start, end;  // seconds
};

struct Conversation {
  std::vector<float> pcm;
  std::vector<Turn> turns;
  int n_speakers = 0;
};

// Probability rows of a result appended to `probs` (n_spk per frame).
void append_probs(const SortformerResult* r, std::vector<float>& probs, int& n_spk) {
  int32_t nf = 0, ns = 0;
  const float* p = sortformer_result_probs(r, &nf, &ns);
  if (!p) return;
  n_spk = ns;
  probs.insert(probs.end(), p, p + size_t(nf) * size_t(ns));
}

// Diarization error rate on a 10 ms grid: missed speech, false alarm and
// confusion over the reference speech, with `collar` seconds around every
// reference boundary left out, under the mapping of hypothesis columns to
// reference speakers that gives the least error.
double diarization_error(const std::vector<Turn>& ref, int n_ref, const std::vector<float>& probs, int n_spk,
                         double seconds, double collar = 0.25) {
  const int n = int(seconds * 100);
  using Row = std::vector<uint8_t>;
  std::vector<Row> r(static_cast<size_t>(n_ref), Row(static_cast<size_t>(n)));
  std::vector<Row> h(static_cast<size_t>(n_spk), Row(static_cast<size_t>(n)));
  Row skip(static_cast<size_t>(n));
  for (const Turn& t : ref) {
    for (int i = std::max(0, int(t.start * 100)); i < std::min(n, int(t.end * 100)); ++i) r[t.speaker][i] = 1;
    for (double b : {t.start, t.end})
      for (int i = std::max(0, int((b - collar) * 100)); i < std::min(n, int((b + collar) * 100)); ++i) skip[i] = 1;
  }
  const int frames = int(probs.size()) / n_spk;
  for (int i = 0; i < n; ++i) {
    const int f = int(i * 0.01 / kFrame);
    if (f < frames)
      for (int s = 0; s < n_spk; ++s) h[s][i] = probs[size_t(f) * n_spk + s] > 0.5f;
  }
  // Columns map onto reference speakers or nowhere (index >= n_ref).
  std::vector<int> slots(size_t(std::max(n_ref, n_spk)));
  std::iota(slots.begin(), slots.end(), 0);
  double best = 1e9;
  do {
    double err = 0, speech = 0;
    for (int i = 0; i < n; ++i) {
      if (skip[i]) continue;
      int nr = 0, nh = 0, hit = 0;
      for (int k = 0; k < n_ref; ++k) nr += r[k][i];
      for (int s = 0; s < n_spk; ++s) {
        nh += h[s][i];
        if (h[s][i] && slots[s] < n_ref && r[slots[s]][i]) ++hit;
      }
      err += std::max(nr, nh) - hit;
      speech += nr;
    }
    best = std::min(best, speech > 0 ? err / speech : 0.0);
  } while (std::next_permutation(slots.begin(), slots.end()));
  return best;
}

// A conversation of held-out sentences in voices the training never heard:
// `order` gives who speaks each turn; turns follow each other after a pause
// of 0.4-1.2 s, or overlap the previous one by up to 15 % of its length.
Conversation converse(const std::vector<std::string>& voices, const std::vector<int>& order, uint32_t seed,
                      const kavlo::testing::TempDir& dir, double overlap_share = 0.25) {
  static const char* kSentences[] = {
      "please send the report to my teacher tomorrow", "the old man walked slowly to the station",
      "we found a small red box under the bed",         "my friend will call you after the meeting",
      "they bought fresh bread and coffee at the market", "she read the letter in the kitchen",
      "the new computer is very quiet",                 "i need a ticket for the train tonight",
      "our team finished the project before lunch",     "the children played in the garden",
      "he left his phone in the office again",          "can you open the window please",
      "two dogs waited near the door",                  "the doctor asked a simple question",
      "we watched a long movie yesterday",              "your family stayed at a big hotel",
  };
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Conversation c;
  c.n_speakers = int(voices.size());
  std::vector<float> gain(voices.size());
  for (auto& g : gain) g = float(0.4 + 0.6 * u(rng));
  size_t at = size_t(0.8 * kRate), k = 0;
  for (int who : order) {
    std::vector<float> x = kavlo::testing::espeak_pcm(voices[who], kSentences[(seed + k++) % 16], dir.path());
    size_t a = 0, b = x.size();
    while (a < b && std::fabs(x[a]) < 1e-3f) ++a;
    while (b > a && std::fabs(x[b - 1]) < 1e-3f) --b;
    if (b <= a) continue;
    size_t start = at;
    if (!c.turns.empty() && c.turns.back().speaker != who && u(rng) < overlap_share)
      start = at - std::min(at, size_t(u(rng) * 0.15 * double(b - a)));
    else if (!c.turns.empty())
      start = at + size_t((0.4 + 0.8 * u(rng)) * kRate);
    if (c.pcm.size() < start + (b - a)) c.pcm.resize(start + (b - a));
    for (size_t i = a; i < b; ++i) c.pcm[start + i - a] += gain[who] * x[i];
    c.turns.push_back({who, double(start) / kRate, double(start + b - a) / kRate});
    at = std::max(at, start + (b - a));
  }
  c.pcm.resize(c.pcm.size() + size_t(0.8 * kRate));
  std::normal_distribution<float> noise(0.0f, 0.003f);
  for (float& v : c.pcm) v = 0.5f * v + noise(rng);
  return c;
}

double seconds_of(const Conversation& c) { return double(c.pcm.size()) / kRate; }

class TrainedSortformer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    model_ = sortformer_init(kModel.c_str());
    // The small network's steps are cheap: one thread does not wait for a
    // team on a machine busy with other tests.
    if (model_) sortformer::set_cpu_threads(*model_, 1);
  }
  static void TearDownTestSuite() { sortformer_free(model_); }
  void SetUp() override { ASSERT_NE(model_, nullptr) << kModel; }

  std::vector<float> offline(const Conversation& c, int& n_spk) {
    ResultPtr r(sortformer_diarize(model_, c.pcm.data(), int32_t(c.pcm.size()), kRate, 0.5f));
    std::vector<float> probs;
    if (r) append_probs(r.get(), probs, n_spk);
    return probs;
  }

  // The live meeting's way: the low-latency preset, pushes of 128 ms.
  std::vector<float> streamed(const Conversation& c, int& n_spk) {
    const SortformerStreamConfig cfg = sortformer_stream_config_low_latency();
    SortformerStream* s = sortformer_stream_create(model_, &cfg);
    std::vector<float> probs;
    for (size_t i = 0; i < c.pcm.size(); i += 2048) {
      ResultPtr r(sortformer_stream_push(s, c.pcm.data() + i, int32_t(std::min<size_t>(2048, c.pcm.size() - i)), 0.5f));
      if (r) append_probs(r.get(), probs, n_spk);
    }
    ResultPtr r(sortformer_stream_flush(s, 0.5f));
    if (r) append_probs(r.get(), probs, n_spk);
    sortformer_stream_free(s);
    return probs;
  }

  static SortformerModel* model_;
  kavlo::testing::TempDir dir_;
};
SortformerModel* TrainedSortformer::model_ = nullptr;

std::vector<float> read_probs(const std::string& path) {
  std::ifstream txt(path);
  std::vector<float> v;
  for (float x; txt >> x;) v.push_back(x);
  return v;
}

std::vector<float> reference_clip() {
  std::ifstream clip(kFixtures + "trained_reference.s16", std::ios::binary | std::ios::ate);
  if (!clip) return {};
  std::vector<int16_t> raw(size_t(clip.tellg()) / 2);
  clip.seekg(0);
  clip.read(reinterpret_cast<char*>(raw.data()), std::streamsize(raw.size() * 2));
  std::vector<float> pcm(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) pcm[i] = float(raw[i]) / 32768.0f;
  return pcm;
}

// Largest difference and the frames decided differently (where PyTorch is
// not within 0.02 of the threshold).
void expect_close(const float* got, const std::vector<float>& want, const char* road) {
  double worst = 0;
  int flips = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    worst = std::max(worst, double(std::fabs(got[i] - want[i])));
    flips += (got[i] > 0.5f) != (want[i] > 0.5f) && std::fabs(want[i] - 0.5f) > 0.02f;
  }
  std::printf("[ %s ] largest difference from PyTorch %.5f\n", road, worst);
  EXPECT_LT(worst, 0.02) << road << ": largest difference from PyTorch";
  EXPECT_EQ(flips, 0) << road << ": frames decided differently from PyTorch";
}

// The clip and the probabilities PyTorch computed for it, written by
// tools/train/sortformer_train.py --reference: offline (peak-normalised) and
// as a stream of 2048-sample pushes with the low-latency chunks and a FIFO
// and speaker cache small enough that the cache is compressed every few
// chunks of the 8 s (the same configuration as REFERENCE_STREAM there).
TEST_F(TrainedSortformer, GivesTheProbabilitiesOfTheTrainingReference) {
  const std::vector<float> pcm = reference_clip();
  const std::vector<float> want = read_probs(kFixtures + "trained_reference.txt");
  const std::vector<float> want_stream = read_probs(kFixtures + "trained_reference_stream.txt");
  ASSERT_FALSE(pcm.empty());
  ASSERT_FALSE(want.empty());
  ASSERT_FALSE(want_stream.empty());

  ResultPtr r(sortformer_diarize(model_, pcm.data(), int32_t(pcm.size()), kRate, 0.5f));
  ASSERT_NE(r, nullptr);
  int32_t nf = 0, ns = 0;
  const float* got = sortformer_result_probs(r.get(), &nf, &ns);
  ASSERT_EQ(size_t(nf) * size_t(ns), want.size());
  expect_close(got, want, "offline");

  const SortformerStreamConfig cfg = {6, 7, 1, 12, 6, 24};
  SortformerStream* s = sortformer_stream_create(model_, &cfg);
  ASSERT_NE(s, nullptr);
  std::vector<float> streamed;
  int n_spk = 0;
  for (size_t i = 0; i < pcm.size(); i += 2048) {
    ResultPtr part(sortformer_stream_push(s, pcm.data() + i, int32_t(std::min<size_t>(2048, pcm.size() - i)), 0.5f));
    if (part) append_probs(part.get(), streamed, n_spk);
  }
  ResultPtr last(sortformer_stream_flush(s, 0.5f));
  if (last) append_probs(last.get(), streamed, n_spk);
  sortformer_stream_free(s);
  ASSERT_EQ(streamed.size(), want_stream.size());
  expect_close(streamed.data(), want_stream, "stream");
}

struct HeldOut {
  const char* name;
  std::vector<std::string> voices;
  std::vector<int> order;
  uint32_t seed;
  double max_offline, max_streamed;  // < 0: not streamed
};

// Conversations of one to four unseen voices, 12-40 s, offline and (some)
// streamed with the low-latency preset.
TEST_F(TrainedSortformer, DiarizesHeldOutConversations) {
  const std::vector<HeldOut> cases = {
      {"one voice", {"en-us+m8"}, {0, 0, 0}, 3, kMaxDerOne, -1},
      {"two voices", {"en-us+f5", "en-gb+m8"}, {0, 1, 0, 1, 1, 0}, 5, kMaxDerTwo, kMaxDerTwoStreamed},
      {"three voices", {"en-us+klatt3", "en-gb+f5", "en-us+edward"}, {0, 1, 2, 0, 2, 1, 0}, 7, kMaxDerThree, -1},
      {"four voices", {"en-us+quincy", "en-gb+anika", "en-us+travis", "en-gb+m8"}, {0, 1, 2, 3, 1, 0, 3, 2}, 11,
       kMaxDerFour, -1},
  };
  for (const HeldOut& h : cases) {
    const Conversation c = converse(h.voices, h.order, h.seed, dir_);
    ASSERT_FALSE(c.turns.empty()) << h.name << ": espeak-ng or sox failed";
    int n_spk = 0;
    const std::vector<float> probs = offline(c, n_spk);
    ASSERT_GT(n_spk, 0) << h.name;
    const double der = diarization_error(c.turns, c.n_speakers, probs, n_spk, seconds_of(c));
    std::printf("[ offline ] %s, %.1f s: DER %.1f %%\n", h.name, seconds_of(c), 100 * der);
    EXPECT_LT(der, h.max_offline) << h.name;
    if (h.max_streamed < 0) continue;
    int n_str = 0;
    const std::vector<float> str = streamed(c, n_str);
    ASSERT_GT(n_str, 0) << h.name;
    const double der_str = diarization_error(c.turns, c.n_speakers, str, n_str, seconds_of(c));
    std::printf("[ streamed ] %s: DER %.1f %%\n", h.name, 100 * der_str);
    EXPECT_LT(der_str, h.max_streamed) << h.name << ", streamed";
  }
}

// A 90 s conversation of three unseen voices, streamed with the low-latency
// preset: one mapping of columns to speakers holds over the whole stream
// (the speaker cache keeps each speaker in its column); offline on the same
// audio for comparison.
TEST_F(TrainedSortformer, KeepsSpeakersInTheirColumnsAcrossANinetySecondStream) {
  std::vector<int> order;
  for (int k = 0; k < 36; ++k) order.push_back(k % 3 == 2 ? (k / 3) % 2 : k % 3);
  Conversation c = converse({"en-gb+m8", "en-us+f5", "en-us+klatt3"}, order, 17, dir_, 0.1);
  c.pcm.resize(std::min(c.pcm.size(), size_t(90 * kRate)));
  std::erase_if(c.turns, [](const Turn& t) { return t.start >= 89.0; });
  for (Turn& t : c.turns) t.end = std::min(t.end, 90.0);
  ASSERT_GT(seconds_of(c), 80.0);
  int n_off = 0, n_str = 0;
  const std::vector<float> off = offline(c, n_off), str = streamed(c, n_str);
  ASSERT_GT(n_str, 0);
  const double der_off = diarization_error(c.turns, 3, off, n_off, seconds_of(c));
  const double der_str = diarization_error(c.turns, 3, str, n_str, seconds_of(c));
  std::printf("[ 90 s ] offline DER %.1f %%, streaming DER %.1f %% (%zu frames)\n", 100 * der_off, 100 * der_str,
              str.size() / size_t(n_str));
  EXPECT_LT(der_off, kMaxLongDer);
  EXPECT_LT(der_str, kMaxStreamDer);
}

}  // namespace

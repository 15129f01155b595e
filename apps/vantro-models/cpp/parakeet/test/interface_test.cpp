// The pkt_* C interface on a small model: loading errors, single and batch
// transcription against the NumPy reference pipeline, padding, warm-up,
// boosts, per-thread last errors and the inference metrics.
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "parakeet.h"
#include "hotword_boost.h"
#include "parakeet_internal.h"
#include "test_model.h"
#include "vx_log.h"

namespace {

using namespace parakeet_test;
using kavlo::testing::TempDir;

// Runs the pkt_* calls on a small generated model and compares their tokens, return codes, error
// texts and cache counters with expected values. The fixture opens one context for the whole
// suite, and signal supplies repeatable audio. Transcription results are copied out by tokens_of,
// freed, and then compared with tokens from the reference encoder and decoder, which read the same
// model file. Because the context and the thread's last error outlive a single test, tests that
// depend on either first put it in a known state. A null last error is turned into "<null>" here,
// since a std::string cannot be built from a null pointer.
std::string last_error() {
  const char* e = pkt_last_error();
  return e ? e : "<null>";
}

// The samples depend on n and f alone, so the library and the reference see identical input. The
// amplitudes add up to 0.65 at most, which keeps the signal inside -1 to 1.
std::vector<float> signal(size_t n, double f) {
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    x[i] = static_cast<float>(0.4 * std::sin(2 * M_PI * f * t) + 0.2 * std::sin(2 * M_PI * 3.7 * f * t + 1.0) +
                              0.05 * std::sin(2 * M_PI * 55.0 * t) * std::sin(0.37 * static_cast<double>(i)));
  }
  return x;
}

// Copies the tokens, so the result can be freed before they are compared. A null token pointer
// becomes an empty vector.
std::vector<int32_t> tokens_of(const pkt_result& r) {
  return r.tokens ? std::vector<int32_t>(r.tokens, r.tokens + r.n_tokens) : std::vector<int32_t>{};
}

// The reference decoder returns pairs, while the C interface is compared on token ids, so the
// second half of each pair is dropped.
std::vector<int32_t> ids(const std::vector<std::pair<int32_t, int32_t>>& pairs) {
  std::vector<int32_t> v;
  for (const auto& p : pairs) v.push_back(p.first);
  return v;
}

pkt_context* open(const std::filesystem::path& path, const ModelSpec& spec) {
  // Must stay alive until pkt_init returns, since the model was written with the sizes in spec.hp.
  // Tests that call pkt_init directly on a model file hold such a scope themselves.
  HparamsScope sizes(spec.hp);
  const std::string p = path.string();
  pkt_config cfg{p.c_str(), 1, 0, 0, 0};
  return pkt_init(&cfg);
}

// The context is shared because writing and loading a model for every test would be wasteful. Its
// encoder cache and encoder_frames therefore carry over from one test to the next, and no test may
// free ctx_.
class Interface : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    model_ = dir_->path() / "small.gguf";
    write_model(ModelSpec{}, model_);
    ctx_ = open(model_, ModelSpec{});
  }
  static void TearDownTestSuite() {
    // The context goes first, then the directory object that owns the location of its model file.
    pkt_free(ctx_);
    delete dir_;
  }
  // A failed open in SetUpTestSuite is caught here: the fatal assertion keeps the test body from
  // running with a null context.
  void SetUp() override { ASSERT_NE(ctx_, nullptr) << last_error(); }

  // Tokens the reference gives for these padded samples, decoding the first `limit` frames.
  std::vector<int32_t> reference_tokens(const std::vector<float>& padded, int32_t limit = -1) {
    const auto f = parakeet::parakeet_features(padded.data(), static_cast<int64_t>(padded.size()), 16000);
    auto enc = reference_encode(model_, f.mel, f.n_frames, 1, true, dir_->path());
    // The encoder output is a flat array with 32 floats per frame, so its size divided by 32 is
    // the number of frames. Cutting it to w * 32 floats keeps the first w frames.
    const int32_t tp = static_cast<int32_t>(enc.size() / 32);
    const int32_t w = limit < 0 ? tp : limit;
    enc.resize(static_cast<size_t>(w) * 32);
    return ids(reference_decode(model_, enc, w, 32, dir_->path()));
  }

  static TempDir* dir_;
  static std::filesystem::path model_;
  static pkt_context* ctx_;
};
TempDir* Interface::dir_ = nullptr;
std::filesystem::path Interface::model_;
pkt_context* Interface::ctx_ = nullptr;

TEST_F(Interface, InitErrors) {
  ModelSpec missing;
  missing.omit.insert("encoder.layers.1.norm_out.bias");
  write_model(missing, dir_->path() / "missing.gguf");
  // Both paths are kept in named strings because the table below stores their c_str() pointers,
  // which must stay valid through the loop.
  const std::string nothing = (dir_->path() / "nothing.gguf").string();
  const std::string missing_path = (dir_->path() / "missing.gguf").string();
  struct Case {
    const char* path;  // nullptr: no config at all
    bool config;
    std::string error;
  };
  const Case cases[] = {
      {nullptr, false, "pkt_init requires non-empty config.model_path"},
      {nullptr, true, "pkt_init requires non-empty config.model_path"},
      {"", true, "pkt_init requires non-empty config.model_path"},
      {nothing.c_str(), true, "Failed to load GGML file: " + nothing},
      {missing_path.c_str(), true, "Tensor not found: encoder.layers.1.norm_out.bias"},
  };
  HparamsScope sizes(small_hparams());
  for (const Case& c : cases) {
    pkt_config cfg{c.path, 0, 0, 0, 0};
    // A null config, a null path and an empty path must give the same message, whereas a file that
    // is absent and one that lacks a tensor are told apart.
    EXPECT_EQ(pkt_init(c.config ? &cfg : nullptr), nullptr);
    EXPECT_EQ(last_error(), c.error);
  }
  // A successful init empties the last error.
  const std::string good = model_.string();
  pkt_config cfg{good.c_str(), 0, 0, 0, 0};
  pkt_context* ctx = pkt_init(&cfg);
  EXPECT_NE(ctx, nullptr);
  EXPECT_EQ(pkt_last_error(), nullptr);
  pkt_free(ctx);
}

TEST_F(Interface, LastErrorIsPerThreadAndFreeAcceptsNull) {
  pkt_init(nullptr);
  ASSERT_NE(pkt_last_error(), nullptr);
  // Starts as a non-null text, so a null afterwards can only have been written by the other
  // thread. The join makes that write visible before it is read.
  const char* seen = "unset";
  std::thread([&] { seen = pkt_last_error(); }).join();
  EXPECT_EQ(seen, nullptr);
  pkt_free(nullptr);
  pkt_free_result(nullptr);
  pkt_free_hotword_boost(nullptr);
  pkt_result r{nullptr, 0};
  pkt_free_result(&r);
  EXPECT_EQ(r.tokens, nullptr);
}

TEST_F(Interface, BadArgumentsAndSampleRate) {
  const auto pcm = signal(9000, 220);
  pkt_result r{nullptr, 0};
  pkt_init(nullptr);  // a known last error that bad arguments must leave alone
  const std::string before = last_error();
  EXPECT_EQ(pkt_transcribe_pcm_f32_with_hotwords(nullptr, pcm.data(), 9000, 16000, nullptr, &r), -1);
  EXPECT_EQ(pkt_transcribe_pcm_f32_with_hotwords(ctx_, nullptr, 9000, 16000, nullptr, &r), -1);
  EXPECT_EQ(pkt_transcribe_pcm_f32_with_hotwords(ctx_, pcm.data(), 0, 16000, nullptr, &r), -1);
  EXPECT_EQ(pkt_transcribe_pcm_f32_with_hotwords(ctx_, pcm.data(), 9000, 16000, nullptr, nullptr), -1);
  EXPECT_EQ(last_error(), before);
  // All pointers and the length are valid here, so the call gets as far as the sample rate. Unlike
  // the bad arguments above, this failure does replace the last error.
  EXPECT_EQ(pkt_transcribe_pcm_f32_with_hotwords(ctx_, pcm.data(), 9000, 44100, nullptr, &r), -1);
  EXPECT_EQ(last_error(), "PCM: expected 16 kHz");
}

TEST_F(Interface, SingleTranscriptionMatchesTheReferencePipeline) {
  const auto pcm = signal(20000, 180);
  pkt_result r{nullptr, 0};
  ASSERT_EQ(pkt_transcribe_pcm_f32_with_hotwords(ctx_, pcm.data(), 20000, 16000, nullptr, &r), 0) << last_error();
  const auto got = tokens_of(r);
  pkt_free_result(&r);
  EXPECT_EQ(r.tokens, nullptr);
  EXPECT_EQ(r.n_tokens, 0);
  // 20000 samples need three blocks of 8192, hence 24576. The reference gets the same zero padding
  // as the library applies, and all encoder frames are decoded, including those from the padding.
  std::vector<float> padded(24576, 0.0f);
  std::copy(pcm.begin(), pcm.end(), padded.begin());
  EXPECT_EQ(got, reference_tokens(padded));
  // Two empty lists would also compare equal, so this makes sure the comparison above had tokens
  // to work on.
  EXPECT_FALSE(got.empty());
}

TEST_F(Interface, InputIsPaddedToWholeBlocks) {
  struct Case {
    int32_t samples, encoder_frames;
  };
  // 8192 samples: 52 feature frames, 7 encoder frames; 8193 pads to 16384: 103 and 13.
  for (const Case c : {Case{8192, 7}, Case{8193, 13}, Case{100, 7}}) {
    const auto pcm = signal(static_cast<size_t>(c.samples), 300);
    pkt_result r{nullptr, 0};
    ASSERT_EQ(pkt_transcribe_pcm_f32_with_hotwords(ctx_, pcm.data(), c.samples, 16000, nullptr, &r), 0);
    pkt_free_result(&r);
    EXPECT_EQ(ctx_->encoder_frames, c.encoder_frames) << c.samples;
  }
}

TEST_F(Interface, TooLongInputIsRefused) {
  // 400.4 s: 5005 encoder frames, more than the positional table serves.
  const std::vector<float> pcm(6400000, 0.01f);
  pkt_result r{nullptr, 0};
  EXPECT_EQ(pkt_transcribe_pcm_f32_with_hotwords(ctx_, pcm.data(), 6400000, 16000, nullptr, &r), -1);
  EXPECT_NE(last_error().find("5005 encoder frames"), std::string::npos) << last_error();
  // One overlong item refuses the whole batch, even though the other has just 100 samples.
  const std::vector<float> two[2] = {pcm, std::vector<float>(100, 0.0f)};
  const float* list[2] = {two[0].data(), two[1].data()};
  const int32_t lengths[2] = {6400000, 100};
  pkt_result rs[2];
  EXPECT_EQ(pkt_transcribe_pcm_f32_batch_with_hotwords(ctx_, list, lengths, 2, 16000, nullptr, rs), -1);
  EXPECT_NE(last_error().find("encoder frames"), std::string::npos) << last_error();
}

TEST_F(Interface, NoTokenGivesAnEmptyResult) {
  TempDir dir;
  ModelSpec spec;
  // A bias this large is meant to let blank win at every step, so that decoding emits no token.
  // That still counts as success and returns 0.
  spec.blank_bias = 100.0f;
  write_model(spec, dir / "blank.gguf");
  pkt_context* ctx = open(dir / "blank.gguf", spec);
  ASSERT_NE(ctx, nullptr) << last_error();
  const auto pcm = signal(8192, 200);
  // The made-up pointer and count show that the call overwrites the result without reading or
  // freeing what was in it.
  pkt_result r{reinterpret_cast<int32_t*>(8), 5};
  EXPECT_EQ(pkt_transcribe_pcm_f32_with_hotwords(ctx, pcm.data(), 8192, 16000, nullptr, &r), 0);
  EXPECT_EQ(r.tokens, nullptr);
  EXPECT_EQ(r.n_tokens, 0);
  pkt_free(ctx);
}

TEST_F(Interface, BatchDecodesEachItemOverItsOwnFrames) {
  const auto a = signal(8000, 250), b = signal(20000, 140);
  const float* list[2] = {a.data(), b.data()};
  const int32_t lengths[2] = {8000, 20000};
  pkt_result rs[2];
  ASSERT_EQ(pkt_transcribe_pcm_f32_batch_with_hotwords(ctx_, list, lengths, 2, 16000, nullptr, rs), 0)
      << last_error();
  const auto got_a = tokens_of(rs[0]), got_b = tokens_of(rs[1]);
  pkt_free_result(&rs[0]);
  pkt_free_result(&rs[1]);

  // Both are padded to 24576 samples and encoded together; item 0 has
  // 8000 / 160 + 1 = 51 valid feature frames, so 7 encoder frames.
  std::vector<float> pa(24576, 0.0f), pb(24576, 0.0f);
  std::copy(a.begin(), a.end(), pa.begin());
  std::copy(b.begin(), b.end(), pb.begin());
  const auto fa = parakeet::parakeet_features(pa.data(), 24576, 16000);
  const auto fb = parakeet::parakeet_features(pb.data(), 24576, 16000);
  std::vector<float> both = fa.mel;
  both.insert(both.end(), fb.mel.begin(), fb.mel.end());
  const auto enc = reference_encode(model_, both, fa.n_frames, 2, false, dir_->path());
  const size_t per = enc.size() / 2;
  // Only the first 7 of item 0's encoder frames are decoded; the rest come from padding. The
  // encoder output holds the two items one after the other, so item 1 starts at per.
  const std::vector<float> ea(enc.begin(), enc.begin() + 7 * 32);
  // Item 1 has 20000 / 160 + 1 = 126 valid feature frames, so 16 encoder frames. The padded length
  // would give 20, which is what the single call decodes for the same number of samples.
  const std::vector<float> eb(enc.begin() + static_cast<long>(per), enc.begin() + static_cast<long>(per) + 16 * 32);
  EXPECT_EQ(got_a, ids(reference_decode(model_, ea, 7, 32, dir_->path())));
  EXPECT_EQ(got_b, ids(reference_decode(model_, eb, 16, 32, dir_->path())));
}

TEST_F(Interface, BatchWithAnEmptyEntryStopsAtIt) {
  const auto a = signal(9000, 250);
  const float* list[3] = {a.data(), a.data(), a.data()};
  const int32_t lengths[3] = {9000, 0, 9000};
  int32_t sentinel = 0;
  // Each entry starts with a recognisable pointer, so the checks below can tell a cleared entry
  // from an untouched one. Entries up to the failing one come back null, while rs[2] keeps what
  // the caller put there and must not be freed as a result.
  pkt_result rs[3] = {{&sentinel, 1}, {&sentinel, 1}, {&sentinel, 1}};
  EXPECT_EQ(pkt_transcribe_pcm_f32_batch_with_hotwords(ctx_, list, lengths, 3, 16000, nullptr, rs), -1);
  EXPECT_EQ(last_error(), "pcm_list[1] is null or empty");
  EXPECT_EQ(rs[0].tokens, nullptr);
  EXPECT_EQ(rs[1].tokens, nullptr);
  EXPECT_EQ(rs[1].n_tokens, 0);
  EXPECT_EQ(rs[2].tokens, &sentinel);
  EXPECT_EQ(pkt_transcribe_pcm_f32_batch_with_hotwords(ctx_, list, lengths, 0, 16000, nullptr, rs), -1);
  // The length is still 9000, so this covers the null pointer, where the case above covered the
  // zero length.
  list[0] = nullptr;
  EXPECT_EQ(pkt_transcribe_pcm_f32_batch_with_hotwords(ctx_, list, lengths, 1, 16000, nullptr, rs), -1);
  EXPECT_EQ(last_error(), "pcm_list[0] is null or empty");
}

TEST_F(Interface, WarmupEncodesTheFirstSizes) {
  const std::vector<float> other(60 * 128, 0.5f);
  // 60 frames differ from the 52, 103, 154 and 205 frames of the four warm-up sizes. The build
  // count is read after this call, so that the difference below belongs to the warm-up alone.
  ASSERT_EQ(parakeet::run_encoder(ctx_, other.data(), 60), 0);  // none of the warm-up sizes is cached
  const auto before = ctx_->single_cache.stats.builds;
  EXPECT_EQ(pkt_warmup(ctx_, 4), 0);
  EXPECT_EQ(ctx_->single_cache.stats.builds, before + 4);
  // Every warmed size is kept: none is built again.
  for (int32_t samples : {8192, 16384, 24576, 32768}) {
    const std::vector<float> zeros(static_cast<size_t>(samples), 0.0f);
    const auto f = parakeet::parakeet_features(zeros.data(), samples, 16000);
    ASSERT_EQ(parakeet::run_encoder(ctx_, f.mel.data(), f.n_frames), 0);
    // Shows that each call really switched the cache to the requested size, so the unchanged build
    // count below means reuse.
    EXPECT_EQ(ctx_->single_cache.n_frames, samples / 160 + 1);
  }
  EXPECT_EQ(ctx_->single_cache.stats.builds, before + 4);
  EXPECT_EQ(pkt_warmup(ctx_, 0), -1);
  EXPECT_EQ(pkt_warmup(nullptr, 1), -1);
}

TEST_F(Interface, HotwordBoosts) {
  // By the scoring in the trie tests the first edge is worth 50 and the second 50 + ln 2, enough
  // here to outweigh the model's own scores. The unmatched score of 0 leaves other tokens
  // unpenalised at the root.
  const pkt_hotword_boost_params strong{1.0f, 50.0f, 1.0f, 0.0f, 0};
  const int32_t word[2] = {7, 3};
  const int32_t bad[1] = {20};  // V
  const int32_t* lists[3] = {nullptr, word, word};
  const int32_t lengths[3] = {2, 2, 0};

  // Leaves a known error behind, so the following refusals can be shown not to touch it. An id out
  // of range, by contrast, sets its own message.
  pkt_init(nullptr);
  const std::string before = last_error();
  EXPECT_EQ(pkt_build_hotword_boost(nullptr, lists, lengths, 3, &strong), nullptr);
  EXPECT_EQ(pkt_build_hotword_boost(ctx_, lists, lengths, -1, &strong), nullptr);
  EXPECT_EQ(pkt_build_hotword_boost(ctx_, lists, lengths, 0, &strong), nullptr);
  const int32_t* none[2] = {nullptr, word};
  const int32_t none_len[2] = {3, 0};
  EXPECT_EQ(pkt_build_hotword_boost(ctx_, none, none_len, 2, &strong), nullptr);  // every list skipped
  EXPECT_EQ(last_error(), before);
  const int32_t* bad_list[1] = {bad};
  const int32_t one[1] = {1};
  EXPECT_EQ(pkt_build_hotword_boost(ctx_, bad_list, one, 1, &strong), nullptr);
  EXPECT_EQ(last_error(), "hotword token id out of range");

  pkt_hotword_boost* boost = pkt_build_hotword_boost(ctx_, lists, lengths, 3, &strong);
  ASSERT_NE(boost, nullptr);
  EXPECT_EQ(boost->nodes.size(), 3u);  // the NULL list and the empty one were skipped
  // Differs from strong in the first value alone. With 0 there the boost is still built, but the
  // transcription must equal the one without a boost.
  const pkt_hotword_boost_params off{0.0f, 50.0f, 1.0f, 0.0f, 0};
  pkt_hotword_boost* disabled = pkt_build_hotword_boost(ctx_, lists, lengths, 3, &off);
  ASSERT_NE(disabled, nullptr);

  const auto pcm = signal(16000, 210);
  auto run = [&](const pkt_hotword_boost* b) {
    pkt_result r{nullptr, 0};
    EXPECT_EQ(pkt_transcribe_pcm_f32_with_hotwords(ctx_, pcm.data(), 16000, 16000, b, &r), 0);
    auto t = tokens_of(r);
    pkt_free_result(&r);
    return t;
  };
  const auto plain = run(nullptr);
  EXPECT_EQ(run(disabled), plain);
  const auto boosted = run(boost);
  EXPECT_NE(boosted, plain);
  // The boost wins every step: the hot word, then again from its start.
  ASSERT_GE(boosted.size(), 2u);
  // Steps through whole pairs, so a last unpaired token is left unchecked: with five tokens,
  // indexes 0 to 3 are compared. The size check above keeps the loop from passing without
  // comparing anything.
  for (size_t i = 0; i + 1 < boosted.size(); i += 2) {
    EXPECT_EQ(boosted[i], 7);
    EXPECT_EQ(boosted[i + 1], 3);
  }
  // A boost per batch item, NULL meaning none.
  const float* list[2] = {pcm.data(), pcm.data()};
  const int32_t lens[2] = {16000, 16000};
  // Both items use the same audio, so a difference between b0 and b1 comes from the boost. It also
  // shows that the boost of item 1 does not leak into item 0.
  const pkt_hotword_boost* boosts[2] = {nullptr, boost};
  pkt_result rs[2];
  ASSERT_EQ(pkt_transcribe_pcm_f32_batch_with_hotwords(ctx_, list, lens, 2, 16000, boosts, rs), 0);
  const auto b0 = tokens_of(rs[0]), b1 = tokens_of(rs[1]);
  pkt_free_result(&rs[0]);
  pkt_free_result(&rs[1]);
  ASSERT_GE(b1.size(), 2u);
  EXPECT_EQ(b1[0], 7);
  EXPECT_EQ(b1[1], 3);
  EXPECT_NE(b0, b1);
  // The caller owns the boosts, and they have to outlive the transcriptions that use them.
  pkt_free_hotword_boost(boost);
  pkt_free_hotword_boost(disabled);
}

// Collects what the metrics and log callbacks report, so the test can check it after the callbacks
// are removed. The mutex guards the counts and durations.
struct Metrics {
  std::mutex mu;
  std::vector<std::string> counted;
  int durations = 0;
  std::vector<std::string> lines;
};

TEST_F(Interface, TranscriptionsAreCountedTimedAndLogged) {
  // Static because the callbacks are plain function pointers: a lambda that captures cannot
  // convert to one, but a static local can be used without capture.
  static Metrics m;
  vx_log::MetricsCallbacks cb{
      [](const char*, const char*, void*, double) {
        std::lock_guard<std::mutex> l(m.mu);
        ++m.durations;
      },
      [](uint64_t, const char* model, const char* op, void*) {
        std::lock_guard<std::mutex> l(m.mu);
        m.counted.push_back(std::string(model) + "/" + op);
      },
      nullptr};
  vx_log::set_metrics_callbacks(&cb);
  vx_log::set_log_callback(
      [](int32_t, const char* logger, const char* msg, int64_t, void*) {
        // Keeps the lines of this one logger, as other loggers may report through the same
        // callback.
        if (std::strcmp(logger, "parakeet") == 0) m.lines.push_back(msg);
      },
      nullptr);
  const auto pcm = signal(9000, 220);
  pkt_result r{nullptr, 0};
  EXPECT_EQ(pkt_transcribe_pcm_f32_with_hotwords(ctx_, nullptr, 9000, 16000, nullptr, &r), -1);  // not counted
  // A wrong sample rate fails after counting and timing have begun, so it appears in the metrics.
  // That makes three calls in all: two single ones and one batch.
  EXPECT_EQ(pkt_transcribe_pcm_f32_with_hotwords(ctx_, pcm.data(), 9000, 44100, nullptr, &r), -1);
  EXPECT_EQ(pkt_transcribe_pcm_f32_with_hotwords(ctx_, pcm.data(), 9000, 16000, nullptr, &r), 0);
  pkt_free_result(&r);
  const float* list[1] = {pcm.data()};
  const int32_t lens[1] = {9000};
  EXPECT_EQ(pkt_transcribe_pcm_f32_batch_with_hotwords(ctx_, list, lens, 1, 16000, nullptr, &r), 0);
  pkt_free_result(&r);
  // The callbacks are global to the process, so they are removed before the checks and do not
  // record later tests.
  vx_log::set_metrics_callbacks(nullptr);
  vx_log::set_log_callback(nullptr, nullptr);

  const std::vector<std::string> want{"parakeet/transcribe_pcm_f32_with_hotwords",
                                      "parakeet/transcribe_pcm_f32_with_hotwords",
                                      "parakeet/transcribe_pcm_f32_batch_with_hotwords"};
  EXPECT_EQ(m.counted, want);
  EXPECT_EQ(m.durations, 3);
  bool single = false, batch = false;
  for (const auto& l : m.lines) {
    // rfind from position 0 is a prefix test, which leaves out the measured times that vary per
    // run. The audio length is the unpadded 9000 / 16000 = 0.56 s, shown as 0.6, while the 103
    // frames come from the padded 16384 samples.
    single |= l.rfind("timing (transcribe_pcm_f32_with_hotwords, 0.6 s audio, 103 frames): preprocess=", 0) == 0;
    batch |= l.rfind("timing (transcribe_pcm_f32_batch_with_hotwords, B=1, 0.6 s total audio): preprocess=", 0) == 0;
  }
  EXPECT_TRUE(single);
  EXPECT_TRUE(batch);
}

}  // namespace

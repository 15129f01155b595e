// The TDT decoder: hand-set weights for ties, blanks, durations and the
// stall rule; seeded weights against the NumPy reference; construction errors.
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "decoder.h"
#include "gguf_loader.h"
#include "hotword_boost.h"
#include "test_model.h"

namespace {

using namespace parakeet_test;
using kavlo::testing::TempDir;
using Pairs = std::vector<std::pair<int32_t, int32_t>>;

// The diagonal element of row i is at i * n + i. The matrix is symmetric, so the storage order of
// rows and columns does not matter.
std::vector<float> identity(int64_t n) {
  std::vector<float> v(static_cast<size_t>(n * n), 0.0f);
  for (int64_t i = 0; i < n; ++i) v[static_cast<size_t>(i * n + i)] = 1.0f;
  return v;
}

// Four tokens (blank 4) and durations 0..3: N = 9. The joint passes an
// encoder frame straight through (identity projections, no prediction
// term), so each frame holds the logits of its step: [t0 t1 t2 t3 blank | d0 d1 d2 d3].
ModelSpec hand_set_spec() {
  ModelSpec s;
  s.vocab = 4;
  s.durations = 4;
  // Four tokens, the blank and four durations make nine outputs. The encoder width is the same
  // nine, which lets the projections be square identities.
  s.joint = 9;
  s.enc_dim = 9;
  s.values["joint.enc.weight"] = identity(9);
  s.values["joint.enc.bias"] = std::vector<float>(9, 0.0f);
  // With weight and bias both zero, the prediction network adds nothing to the joint, whatever its
  // own weights produce.
  s.values["joint.pred.weight"] = std::vector<float>(16 * 9, 0.0f);
  s.values["joint.pred.bias"] = std::vector<float>(9, 0.0f);
  s.values["joint.joint_net.2.weight"] = identity(9);
  s.values["joint.joint_net.2.bias"] = std::vector<float>(9, 0.0f);
  return s;
}

class HandSetDecoder : public ::testing::Test {
 protected:
  void SetUp() override {
    write_model(hand_set_spec(), dir_ / "hand.gguf");
    loader_ = std::make_unique<parakeet::GGUFLoader>((dir_ / "hand.gguf").string());
    decoder_ = std::make_unique<parakeet::TdtDecoder>(*loader_, false, 0);
  }
  // Joins the frames into one frame-major array. Each inner vector must hold exactly nine values,
  // as the width is passed as a constant. The returned pairs are a token and the index of the
  // frame it was emitted on.
  Pairs decode(const std::vector<std::vector<float>>& frames, const pkt_hotword_boost* boost = nullptr) {
    std::vector<float> flat;
    for (const auto& f : frames) flat.insert(flat.end(), f.begin(), f.end());
    return decoder_->greedy_decode(flat.data(), static_cast<int32_t>(frames.size()), 9, boost);
  }
  // Members are destroyed in reverse order: the decoder first, then the loader it was built from,
  // and the directory holding the file last.
  TempDir dir_;
  std::unique_ptr<parakeet::GGUFLoader> loader_;
  std::unique_ptr<parakeet::TdtDecoder> decoder_;
};

TEST_F(HandSetDecoder, SizesComeFromTheShapes) {
  EXPECT_EQ(decoder_->vocab_size(), 4);
  // The blank follows the last token, so its id equals the vocabulary size. The durations are what
  // remains of the outputs: 9 - 4 - 1 = 4.
  EXPECT_EQ(decoder_->blank_id(), 4);
  EXPECT_EQ(decoder_->num_durations(), 4);
  EXPECT_EQ(decoder_->encoder_dim(), 9);
}

TEST_F(HandSetDecoder, GreedySteps) {
  struct Case {
    const char* what;
    std::vector<std::vector<float>> frames;
    Pairs want;
  };
  // The parentheses matter: this is ten copies of the pair (2, 0), token 2 on frame 0.
  const Pairs ten_twos(10, {2, 0});
  // Positions 5 to 8 of a frame score durations 0 to 3. In the skipping case frame 0 peaks at
  // position 7, duration 2, so the loop goes on at frame 2 and token 3 of frame 1 never appears.
  // In the case past the end, frame 1 peaks at position 8: 1 + 3 = 4 lies beyond the two frames,
  // yet its token is kept.
  const Case cases[] = {
      {"equal tokens: the lower id wins; equal durations: the shorter", {{0, 5, 5, 0, 0, 0, 7, 7, 0}}, {{1, 0}}},
      {"a blank tying with a lower token loses", {{0, 0, 0, 5, 5, 0, 9, 0, 0}}, {{3, 0}}},
      {"a token of duration 0 is emitted ten times on its frame",
       {{0, 0, 7, 0, 0, 9, 0, 0, 0}, {0, 0, 0, 0, 9, 0, 9, 0, 0}}, ten_twos},
      {"a blank of duration 0 stalls, then the frame moves on",
       {{0, 0, 0, 0, 9, 9, 0, 0, 0}, {6, 0, 0, 0, 0, 0, 9, 0, 0}}, {{0, 1}}},
      {"durations skip frames",
       {{5, 0, 0, 0, 0, 0, 0, 9, 0}, {0, 0, 0, 5, 0, 0, 9, 0, 0}, {0, 5, 0, 0, 0, 0, 9, 0, 0}},
       {{0, 0}, {1, 2}}},
      {"a duration past the last frame ends the loop",
       {{0, 5, 0, 0, 0, 0, 9, 0, 0}, {0, 0, 5, 0, 0, 0, 0, 0, 9}}, {{1, 0}, {2, 1}}},
      {"no frames, no tokens", {}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(decode(c.frames), c.want) << c.what;
}

// After a blank the state and the last token are those of the step before,
// so the prediction network runs once per emitted token (and once at the
// start), and each step computes one graph (the prediction's carries that
// step's joint).
TEST_F(HandSetDecoder, PredictionRunsOnlyAfterATokenAndOneGraphPerStep) {
  const std::vector<float> blank = {0, 0, 0, 0, 9, 0, 5, 0, 0};   // blank, duration 1
  const std::vector<float> token1 = {0, 9, 0, 0, 0, 0, 5, 0, 0};  // token 1, duration 1
  // Every frame has duration 1, so six frames take six steps, with tokens on frames 1 and 4.
  const Pairs got = decode({blank, token1, blank, blank, token1, blank});
  EXPECT_EQ(got, (Pairs{{1, 1}, {1, 4}}));
  // SetUp builds a new decoder for each test and this one decodes once, so the counts describe
  // that run alone.
  const auto& n = decoder_->counts();
  EXPECT_EQ(n.steps, 6);
  // One run at the start and one after each of the two tokens.
  EXPECT_EQ(n.predictions, 3);
  EXPECT_EQ(n.computes, 1 + n.steps);  // the projection of all frames, then the steps
}

TEST_F(HandSetDecoder, BoostBiasesTokensAndFollowsTheTrie) {
  // Phrase [2, 3]: from the root token 2 gets +1; after it token 3 gets
  // 1 + ln 2 and every other token -1.
  const std::vector<std::vector<float>> frames{{0, 1.0f, 0.5f, 0, 0.2f, 0, 9, 0, 0},
                                               {1.0f, 0, 0, 0.5f, 0.3f, 0, 9, 0, 0}};
  // Without a boost the highest scores win: token 1 on frame 0 with 1.0 and token 0 on frame 1
  // with 1.0.
  EXPECT_EQ(decode(frames), (Pairs{{1, 0}, {0, 1}}));
  pkt_hotword_boost boost;
  parakeet::hotword_boost_build(boost, {{2, 3}}, 4, {1.0f, 1.0f, 1.0f, 0.0f, 0});
  // On frame 0 token 2 rises from 0.5 to 1.5 and passes token 1 at 1.0. On frame 1 token 3 rises
  // from 0.5 to about 2.19 while token 0 falls from 1.0 to 0.
  EXPECT_EQ(decode(frames, &boost), (Pairs{{2, 0}, {3, 1}}));
  // Alpha 0 decodes as without a boost.
  boost.boosting_alpha = 0.0f;
  EXPECT_EQ(decode(frames, &boost), (Pairs{{1, 0}, {0, 1}}));
}

TEST_F(HandSetDecoder, DecodingErrors) {
  // Three frames of width 8, one less than the decoder expects.
  const std::vector<float> frames(8 * 3, 0.0f);
  try {
    decoder_->greedy_decode(frames.data(), 3, 8, nullptr);
    // FAIL records the failure and returns from the test; it throws nothing, so the catch below
    // does not see it.
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "encoder feature dim mismatch");
  }
  // A default holder contains no decoder, as in a context whose load has not got that far.
  parakeet::DecoderHolder empty;
  try {
    parakeet::tdt_decode_tokens(empty, frames.data(), 3, 8, nullptr);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Decoder not initialized");
  }
}

TEST(SeededDecoder, MatchesReferenceWithAndWithoutBoost) {
  TempDir dir;
  const auto path = dir / "seeded.gguf";
  ModelSpec spec;
  write_model(spec, path);
  parakeet::GGUFLoader loader(path.string());
  parakeet::TdtDecoder decoder(loader, false, 0);
  // The width must equal the encoder width of the default ModelSpec.
  const int32_t frames = 40, dim = 32;
  const auto enc = kavlo::testing::seeded_values(77, static_cast<size_t>(frames * dim), 1.7f);

  const Pairs got = decoder.greedy_decode(enc.data(), frames, dim, nullptr);
  const Pairs want = reference_decode(path, enc, frames, dim, dir.path());
  EXPECT_EQ(got, want);
  // If only blanks came out, the comparison above would pass without a token ever being fed back
  // to the prediction network.
  EXPECT_GE(got.size(), 5u);  // the sequence exercises the token feedback

  // One phrase is the beginning of another and a third has a single token, so the trie has a
  // phrase ending at an inner node and one ending right below the root.
  const RefBoost rb{0.8f, 1.5f, 1.2f, -0.3f, false, {{3, 7}, {3, 7, 11}, {5}}};
  pkt_hotword_boost boost;
  // Takes its parameters from rb, so the decoder and the reference cannot drift apart.
  parakeet::hotword_boost_build(boost, rb.lists, spec.vocab, {rb.alpha, rb.context, rb.depth, rb.unmatched, 0});
  const Pairs boosted = decoder.greedy_decode(enc.data(), frames, dim, &boost);
  EXPECT_EQ(boosted, reference_decode(path, enc, frames, dim, dir.path(), &rb));
  // Guards against a boost that has no effect, which would make the comparison above prove little.
  EXPECT_NE(boosted, got);
}

// One decoder serves utterances of any length in any order, on any thread
// count, as a fresh one on one thread would.
TEST(SeededDecoder, LengthsInTurnAndThreadCountsGiveTheSamePairs) {
  TempDir dir;
  const auto path = dir / "seeded.gguf";
  ModelSpec spec;
  write_model(spec, path);
  parakeet::GGUFLoader loader(path.string());
  const int32_t dim = 32;
  // The shorter utterances are the beginnings of this one, so each run can use the same pointer
  // with a smaller frame count.
  const auto enc = kavlo::testing::seeded_values(77, static_cast<size_t>(40 * dim), 1.7f);
  std::vector<Pairs> want;
  // 40 comes first and last: the last run shows that the shorter ones in between leave nothing
  // behind.
  const int32_t lengths[] = {40, 9, 23, 40};
  for (int32_t n : lengths) {
    // A new decoder for each length gives results that no earlier utterance can have influenced.
    parakeet::TdtDecoder one(loader, false, 0);
    one.set_n_threads(1);
    want.push_back(one.greedy_decode(enc.data(), n, dim, nullptr));
  }
  // Cut to 9 * 32 = 288 values, because the reference is given the whole vector.
  const std::vector<float> short_enc(enc.begin(), enc.begin() + 9 * dim);
  EXPECT_EQ(want[1], reference_decode(path, short_enc, 9, dim, dir.path()));
  EXPECT_FALSE(want[1].empty());
  parakeet::TdtDecoder decoder(loader, false, 0);
  // Checked before the first set_n_threads, so this is the count the decoder starts with.
  EXPECT_EQ(decoder.n_threads(), vx_common::pool_threads(parakeet::TdtDecoder::kStepThreads));
  // The same decoder goes through all three counts, so changing the count between utterances is
  // covered too.
  for (int threads : {parakeet::TdtDecoder::kStepThreads, 1, 3}) {
    decoder.set_n_threads(threads);
    for (size_t i = 0; i < std::size(lengths); ++i)
      EXPECT_EQ(decoder.greedy_decode(enc.data(), lengths[i], dim, nullptr), want[i])
          << lengths[i] << " frames on " << threads << " threads";
  }
}

TEST(DecoderConstruction, Errors) {
  const std::string lstm0 = "decoder.prediction.dec_rnn.lstm.0.";
  struct Case {
    const char* what;
    // Applied to a default spec, which by itself loads without error, so each case has a single
    // cause.
    std::function<void(ModelSpec&)> change;
    bool gpu;
    std::string error;
  };
  // The prediction network is 16 wide and an LSTM has four gates, so its gate matrices have 64
  // rows and its bias 64 values. The 60, 65 and 66 below each break that.
  const Case cases[] = {
      {"missing tensor", [](ModelSpec& s) { s.omit.insert("joint.pred.bias"); }, false,
       "Tensor not found: joint.pred.bias"},
      {"no duration outputs", [](ModelSpec& s) { s.durations = 0; }, false,
       "invalid num_durations inferred from GGUF"},
      {"one-dimensional embedding",
       [](ModelSpec& s) { s.shape_of["decoder.prediction.embed.weight"] = {16 * 21}; }, false,
       "Invalid tensor shape for decoder.prediction.embed.weight"},
      {"layer 0 gates", [&](ModelSpec& s) { s.shape_of[lstm0 + "Wx"] = {16, 60}; }, false,
       "lstm.0.Wx shape mismatch"},
      {"layer 1 width", [](ModelSpec& s) { s.shape_of["decoder.prediction.dec_rnn.lstm.1.Wh"] = {12, 64}; }, false,
       "lstm.1 shape mismatch"},
      {"joint width", [](ModelSpec& s) { s.shape_of["joint.pred.weight"] = {16, 20}; }, false,
       "joint shape mismatch"},
      {"weight of three dimensions",
       [](ModelSpec& s) { s.shape_of["decoder.prediction.embed.weight"] = {16, 21, 2}; }, false,
       "unexpected shape for decoder.prediction.embed.weight: [16, 21, 2]"},
      {"bias of the wrong length", [&](ModelSpec& s) { s.shape_of[lstm0 + "bias"] = {65}; }, false,
       "unexpected shape for decoder.prediction.dec_rnn.lstm.0.bias: [65]"},
      {"F16 bias of the wrong length",
       [&](ModelSpec& s) {
         // F16 is an accepted type for a bias, so the length alone causes the refusal.
         s.shape_of[lstm0 + "bias"] = {66};
         s.type_of[lstm0 + "bias"] = GGML_TYPE_F16;
       },
       false, "unexpected shape for decoder.prediction.dec_rnn.lstm.0.bias: [66]"},
      {"quantised bias", [&](ModelSpec& s) { s.type_of[lstm0 + "bias"] = GGML_TYPE_Q8_0; }, false,
       "unsupported type for decoder.prediction.dec_rnn.lstm.0.bias: q8_0 (expected f32, f16)"},
      {"no GPU device of that index", [](ModelSpec&) {}, true, "failed to find GPU backend for tdt_decoder"},
  };
  const bool has_gpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_GPU) != nullptr;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.gpu && has_gpu) continue;  // the case needs a machine without a GPU device
    TempDir dir;
    ModelSpec spec;
    c.change(spec);
    write_model(spec, dir / "m.gguf");
    // Kept outside the try: an error from opening the file fails the test instead of being
    // compared with the expected message.
    parakeet::GGUFLoader loader((dir / "m.gguf").string());
    try {
      parakeet::TdtDecoder decoder(loader, c.gpu, 0);
      FAIL() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  // An F16 bias of the right length is converted.
  TempDir dir;
  ModelSpec spec;
  spec.type_of[lstm0 + "bias"] = GGML_TYPE_F16;
  write_model(spec, dir / "f16.gguf");
  parakeet::GGUFLoader loader((dir / "f16.gguf").string());
  // The counterpart of the F16 case in the table: with the length left alone, the same type loads.
  EXPECT_NO_THROW(parakeet::TdtDecoder(loader, false, 0));
}

}  // namespace

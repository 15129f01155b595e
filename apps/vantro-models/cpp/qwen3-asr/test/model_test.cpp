// The encoder and decoder against the NumPy reference on small models, their
// caches and batch paths, and what loading refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include <gguf.h>

#include "audio_encoder/audio_encoder.hpp"
#include "kavlo/testing/gguf_writer.hpp"
#include "model_file.hpp"
#include "qwen3_asr_model.hpp"
#include "test_model.hpp"
#include "text_decoder/text_decoder.hpp"

namespace {

using kavlo::testing::TempDir;
using qwen3_asr::AudioEncoder;
using qwen3_asr::TextDecoder;
using namespace qwen3_test;

// Returns 128 mel bins times n_frames seeded values, the flat buffer that encode reads. The same
// seed and length give the same input, and another seed gives a different clip of equal shape. The
// cast comes before the multiplication, so the size is computed in size_t.
std::vector<float> test_mel(int n_frames, uint64_t seed = 5) {
  return kavlo::testing::seeded_values(seed, static_cast<size_t>(128) * n_frames, 1.0f);
}

// Each test gets a new fixture, and so its own directory and its own copy of the default spec.
// SetUp writes model.gguf before the test body runs, so a later change to spec reaches a model
// only through another write_model call. Tests that need a variant write it under a second file
// name and keep model.gguf as the baseline.
class Qwen3Model : public ::testing::Test {
 protected:
  void SetUp() override { write_model(spec, dir / "model.gguf"); }
  std::filesystem::path path() const { return dir / "model.gguf"; }

  TokensScope tokens{small_tokens()};
  TempDir dir;
  ModelSpec spec;
};

TEST(Qwen3Encoder, AudioTokenCountPerChunk) {
  // The expected counts follow from chunks of 100 frames, each halved three times with rounding
  // up. A full chunk goes 100, 50, 25, 13, and a 50-frame rest goes 25, 13, 7, so 250 frames give
  // 13 + 13 + 7 = 33. 101 frames give 13 + 1 = 14, because the single extra frame still makes a
  // token.
  const std::pair<int, int> cases[] = {{100, 13}, {99, 13}, {101, 14}, {1, 1}, {250, 33}, {200, 26}};
  for (auto [frames, tokens] : cases) EXPECT_EQ(AudioEncoder::audio_token_count(frames), tokens) << frames;
}

TEST_F(Qwen3Model, EncoderMatchesReference) {
  AudioEncoder enc;
  ASSERT_TRUE(enc.load_model(path().string())) << enc.error();
  // 250 frames: two full chunks and a 50-frame last chunk, whose odd widths
  // after each convolution put the last kernel window on the padding's edge;
  // positions restart per chunk. 1 frame: a chunk one pixel wide.
  const std::pair<int, size_t> cases[] = {{250, 33}, {1, 1}};
  for (auto [n_frames, tokens] : cases) {
    const auto mel = test_mel(n_frames);
    std::vector<float> out;
    ASSERT_TRUE(enc.encode(mel.data(), 128, n_frames, out)) << enc.error();
    // The output is flat, with n_embd floats for each audio token.
    ASSERT_EQ(out.size(), tokens * spec.n_embd);
    // The reference runs outside this code and gets its input through raw float files, hence 4
    // bytes per value. Both files are overwritten on the next round.
    write_bytes(dir / "mel.f32", mel.data(), mel.size() * 4);
    run_reference({"encode", path().string(), (dir / "mel.f32").string(), std::to_string(n_frames),
                   (dir / "ref.f32").string()});
    const auto ref = read_f32(dir / "ref.f32");
    // The bound grows with the largest reference value and never drops below 2e-3, so small
    // outputs are not held to a tighter limit than that.
    EXPECT_LT(max_abs_diff(out, ref), 2e-3 * std::max(1.0, max_abs(ref))) << n_frames;
  }
  // The 1-frame clip ran last, yet the reservation still stands at the 33 tokens of the longer
  // clip: a shorter input does not shrink it.
  EXPECT_EQ(enc.reserved_tokens(), 33);
}

// Encodes two different clips alone and then together. Since the clips differ, swapped or mixed
// lanes would show up as a mismatch against the single results.
TEST_F(Qwen3Model, EncoderBatchEqualsSingle) {
  AudioEncoder enc;
  ASSERT_TRUE(enc.load_model(path().string())) << enc.error();
  const int n_frames = 150;
  const auto a = test_mel(n_frames, 1), b = test_mel(n_frames, 2);
  std::vector<float> ea, eb;
  ASSERT_TRUE(enc.encode(a.data(), 128, n_frames, ea));
  ASSERT_TRUE(enc.encode(b.data(), 128, n_frames, eb));
  const float* both[] = {a.data(), b.data()};
  std::vector<std::vector<float>> outs;
  ASSERT_TRUE(enc.encode_batch(both, 128, n_frames, 2, outs)) << enc.error();
  ASSERT_EQ(outs.size(), 2u);
  EXPECT_LT(max_abs_diff(outs[0], ea), 1e-4);
  EXPECT_LT(max_abs_diff(outs[1], eb), 1e-4);
  // The batch size is 1 although the pointer array holds two clips, so just the first is encoded.
  // outs still has two entries from the call before and must come back with one. A batch of one
  // has to equal the single run exactly, not just within a tolerance.
  ASSERT_TRUE(enc.encode_batch(both, 128, n_frames, 1, outs));
  ASSERT_EQ(outs.size(), 1u);
  EXPECT_EQ(outs[0], ea);
}

// A refused call must return false, set the error text and leave the output vector alone. The same
// out goes through both failing encode calls and is checked for emptiness at the end.
TEST_F(Qwen3Model, EncoderRefusesWrongMelBinsAndUnloadedUse) {
  AudioEncoder unloaded;
  std::vector<float> out;
  const auto mel = test_mel(100);
  EXPECT_FALSE(unloaded.encode(mel.data(), 128, 100, out));
  EXPECT_EQ(unloaded.error(), "Model not loaded");
  AudioEncoder enc;
  ASSERT_TRUE(enc.load_model(path().string()));
  EXPECT_FALSE(enc.encode(mel.data(), 80, 100, out));
  EXPECT_EQ(enc.error(), "Mel bins mismatch: expected 128, got 80");
  const float* both[] = {mel.data(), mel.data()};
  std::vector<std::vector<float>> outs;
  // The batch path has its own check, with a shorter message that does not give the two counts.
  EXPECT_FALSE(enc.encode_batch(both, 80, 100, 2, outs));
  EXPECT_EQ(enc.error(), "Mel bins mismatch");
  EXPECT_TRUE(out.empty());
}

TEST_F(Qwen3Model, EncoderRunsWithoutFusedProjections) {
  // A layer whose k projection is stored in another type can't be fused; it
  // runs with its separate projections and gives the same result.
  AudioEncoder plain;
  ASSERT_TRUE(plain.load_model(path().string()));
  // The plain encoder is already loaded from model.gguf, so changing the spec here affects just
  // the second file.
  spec.type_of["audio.encoder.blk.1.attn_k.weight"] = GGML_TYPE_F16;
  write_model(spec, dir / "mixed.gguf");
  AudioEncoder mixed;
  ASSERT_TRUE(mixed.load_model((dir / "mixed.gguf").string())) << mixed.error();
  // Fusing is decided layer by layer: layer 0 keeps its combined weight while layer 1 of the same
  // model falls back.
  EXPECT_NE(mixed.layers[0].qkv_w, nullptr);
  EXPECT_EQ(mixed.layers[1].qkv_w, nullptr);
  const auto mel = test_mel(100);
  std::vector<float> a, b;
  ASSERT_TRUE(plain.encode(mel.data(), 128, 100, a));
  ASSERT_TRUE(mixed.encode(mel.data(), 128, 100, b));
  // The bound is wider than in the batch test because the two files store one matrix in different
  // types, so its weights are rounded differently.
  EXPECT_LT(max_abs_diff(a, b), 5e-2);
}

// Decoder logits for `tokens` (audio rows spliced at audio_pos), computed by
// the reference for every position.
std::vector<float> reference_logits(const std::filesystem::path& model, const std::filesystem::path& dir,
                                    const std::vector<int32_t>& tokens, const std::vector<float>& audio,
                                    int audio_pos) {
  // The file names are fixed, so each call overwrites the inputs and result of the last one in the
  // same directory. The result is returned by value and stays valid afterwards. An empty audio
  // vector writes an empty file, which means no rows are spliced in.
  write_bytes(dir / "tokens.i32", tokens.data(), tokens.size() * 4);
  write_bytes(dir / "audio.f32", audio.data(), audio.size() * 4);
  run_reference({"logits", model.string(), (dir / "tokens.i32").string(), (dir / "audio.f32").string(),
                 std::to_string(audio_pos), (dir / "logits.f32").string()});
  return read_f32(dir / "logits.f32");
}

// Copies row i of a flat matrix with n columns: with n = 64, row 2 covers elements 128 to 191.
// Nothing is checked here, so the caller must make sure that all holds at least (i + 1) * n
// values.
std::vector<float> row(const std::vector<float>& all, int i, int n) {
  return std::vector<float>(all.begin() + static_cast<size_t>(i) * n, all.begin() + static_cast<size_t>(i + 1) * n);
}

// Checks a prompt with audio, then cached single-token steps, against a reference that sees the
// whole sequence at once. A step can match only if the cache still holds what the earlier calls
// computed.
TEST_F(Qwen3Model, DecoderPrefillAndStepsMatchReference) {
  TextDecoder dec;
  ASSERT_TRUE(dec.load_model(path().string())) << dec.error();
  EXPECT_NE(dec.layers[0].attn_qkv, nullptr);
  EXPECT_NE(dec.layers[0].ffn_gate_up, nullptr);
  // 20-token prompt, 13 audio rows at offset 3, then 4 generated tokens.
  std::vector<int32_t> tokens(20, kAudioPad);
  // Indexes 3 to 15 keep the pad id, which makes exactly the 13 places that the audio rows fill.
  // The other tokens get ids from 11 to 30.
  for (int i : {0, 1, 2, 16, 17, 18, 19}) tokens[i] = 11 + i;
  const auto audio = kavlo::testing::seeded_values(9, 13u * spec.n_embd, 1.0f);
  const std::vector<int32_t> steps = {40, 41, 42, 43};
  std::vector<int32_t> full = tokens;
  full.insert(full.end(), steps.begin(), steps.end());
  // The reference gets all 24 tokens in one run. Its row 19 belongs to the end of the prompt, and
  // rows 20 to 23 belong to the four steps.
  const auto ref = reference_logits(path(), dir.path(), full, audio, 3);
  const int V = spec.n_vocab;
  const double tol = 2e-3 * std::max(1.0, max_abs(ref));

  ASSERT_TRUE(dec.init_kv_cache(64));
  std::vector<float> logits;
  ASSERT_TRUE(dec.forward_with_audio(tokens.data(), 20, audio.data(), 13, 3, 0, logits)) << dec.error();
  // The decoder returns logits for the last position only, unlike the reference, which returns a
  // row for each position.
  ASSERT_EQ(logits.size(), static_cast<size_t>(V));
  EXPECT_LT(max_abs_diff(logits, row(ref, 19, V)), tol);
  // The argument is the highest position to be reached, not a count: 63 is the last one in a cache
  // of 64.
  ASSERT_TRUE(dec.reserve_single_token_graph(63));
  for (size_t i = 0; i < steps.size(); ++i) {
    ASSERT_TRUE(dec.forward_with_audio(&steps[i], 1, nullptr, 0, -1, 20 + static_cast<int>(i), logits));
    EXPECT_LT(max_abs_diff(logits, row(ref, 20 + static_cast<int>(i), V)), tol) << "step " << i;
  }
  // 20 prompt tokens plus 4 steps.
  EXPECT_EQ(dec.n_past(), 24);

  // The whole input as audio.
  const auto all_audio = kavlo::testing::seeded_values(10, 20u * spec.n_embd, 1.0f);
  const auto ref2 = reference_logits(path(), dir.path(), tokens, all_audio, 0);
  // Passing position 0 starts a new sequence in the same cache without another init. The 24
  // positions left from the first run must not affect the result.
  ASSERT_TRUE(dec.forward_with_audio(tokens.data(), 20, all_audio.data(), 20, 0, 0, logits));
  EXPECT_LT(max_abs_diff(logits, row(ref2, 19, V)), tol);
}

// Token-by-token steps keep one graph while the position stays inside its
// window: past a window's end, after another graph used the scheduler, back
// at an earlier position, and on a new cache the logits still follow the
// sequence.
TEST_F(Qwen3Model, DecoderStepsFollowTheSequenceWhateverRanBetween) {
  TextDecoder dec;
  ASSERT_TRUE(dec.load_model(path().string()));
  std::vector<int32_t> seq;
  // Ids run from 11 to 60 and repeat every 50 positions. Positions 0, 50 and 100 therefore carry
  // the same token, and their logits differ only through position and history.
  for (int i = 0; i < 150; ++i) seq.push_back(11 + (i * 7) % 50);
  // Attention looks only backwards, so row pos of this single run is the expected answer for a
  // step at pos, whatever comes later in the sequence.
  const auto ref = reference_logits(path(), dir.path(), seq, {}, 0);
  const int V = spec.n_vocab;
  const double tol = 2e-3 * std::max(1.0, max_abs(ref));
  std::vector<float> logits;
  // Runs the token that belongs at pos and returns the largest difference from the reference. A
  // refused call returns 1e9, which is above the tolerance, so one comparison catches both a
  // failure and wrong logits.
  auto step_at = [&](int pos) {
    if (!dec.forward_with_audio(&seq[static_cast<size_t>(pos)], 1, nullptr, 0, -1, pos, logits)) return 1e9;
    return max_abs_diff(logits, row(ref, pos, V));
  };
  const std::vector<int32_t> other(8, 30);

  ASSERT_TRUE(dec.init_kv_cache(100));
  // Fills positions 0 to 5, so the loop below starts at 6.
  ASSERT_TRUE(dec.forward_with_audio(seq.data(), 6, nullptr, 0, -1, 0, logits));
  ASSERT_TRUE(dec.reserve_single_token_graph(99));
  for (int pos = 6; pos < 100; ++pos) {
    if (pos == 30) {
      // A batch lane and a prompt into the same cache's unused rows.
      ASSERT_TRUE(dec.init_batch_kv_cache(16, 1));
      // The batch cache is separate from the single one, so this call must leave the single
      // sequence's rows unchanged.
      ASSERT_TRUE(dec.forward_batch_prefill(other.data(), 8, nullptr, 0, -1, 1, logits));
      // This writes foreign tokens at positions 90 to 97. The steps from 30 to 89 must not attend
      // to them, and the steps from 90 on replace each row before it is used.
      ASSERT_TRUE(dec.forward_with_audio(other.data(), 8, nullptr, 0, -1, 90, logits));
    }
    if (pos == 70) {
      // Going back writes the same token to the same position again, so the rows after it remain
      // correct and the loop can go on at 70 without a new prompt.
      EXPECT_LT(step_at(20), tol) << "back at 20";
      EXPECT_LT(step_at(66), tol) << "back at 66";
    }
    EXPECT_LT(step_at(pos), tol) << "position " << pos;
  }
  // The count follows the most recent call, position 99 plus one token, and not the number of
  // calls made.
  EXPECT_EQ(dec.n_past(), 100);

  // A larger cache, filled one token at a time from the start (the last
  // step before it was in the same window): the steps use the new cache.
  EXPECT_LT(step_at(10), tol);
  // 150 is more than the current 100 positions, so the cache has to be replaced. A step graph
  // still tied to the old one would give wrong logits here.
  ASSERT_TRUE(dec.init_kv_cache(150));
  for (int pos = 0; pos < 150; ++pos) EXPECT_LT(step_at(pos), tol) << "position " << pos;
}

// Covers how the cache is created, when it grows, and what a refused call leaves behind.
TEST_F(Qwen3Model, DecoderCacheCapacity) {
  TextDecoder dec;
  std::vector<float> logits;
  // Holds 11 ids despite its name, so the 11-token call below reads inside the vector.
  const std::vector<int32_t> ten(11, 12);
  EXPECT_FALSE(dec.forward_with_audio(ten.data(), 10, nullptr, 0, -1, 0, logits));
  EXPECT_EQ(dec.error(), "Model not loaded");
  ASSERT_TRUE(dec.load_model(path().string()));
  // The first call makes a 1024-position cache.
  ASSERT_TRUE(dec.forward_with_audio(ten.data(), 10, nullptr, 0, -1, 0, logits));
  EXPECT_EQ(dec.kv_capacity(), 1024);
  ASSERT_TRUE(dec.init_kv_cache(500));
  // Neither 500 nor 200 exceeds the 1024 positions already there, so the capacity stays. The init
  // still resets the sequence, and n_past goes from 10 back to 0.
  ASSERT_TRUE(dec.init_kv_cache(200));
  EXPECT_EQ(dec.kv_capacity(), 1024);
  EXPECT_EQ(dec.n_past(), 0);

  TextDecoder small;
  ASSERT_TRUE(small.load_model(path().string()));
  ASSERT_TRUE(small.init_kv_cache(40));
  ASSERT_TRUE(small.forward_with_audio(ten.data(), 10, nullptr, 0, -1, 0, logits));
  std::vector<float> before = logits;
  // 30 + 11 = 41 positions do not fit in 40. The check comes before any result is written: the
  // logits and n_past keep the values of the last good call.
  EXPECT_FALSE(small.forward_with_audio(ten.data(), 11, nullptr, 0, -1, 30, logits));
  EXPECT_EQ(small.error(), "Context length exceeded");
  EXPECT_EQ(logits, before);
  EXPECT_EQ(small.n_past(), 10);
  // One token fewer ends exactly at the limit, 30 + 10 = 40, and is accepted.
  ASSERT_TRUE(small.forward_with_audio(ten.data(), 10, nullptr, 0, -1, 30, logits));
  // Reserving past the cache is refused, not an abort.
  EXPECT_FALSE(small.reserve_single_token_graph(40));
  EXPECT_EQ(small.error(), "Context length exceeded");
  // A token outside the vocabulary is refused.
  const int32_t bad = spec.n_vocab;
  EXPECT_FALSE(small.forward_with_audio(&bad, 1, nullptr, 0, -1, 0, logits));
}

// Runs the same prompt and steps through the single path and the batch path, then checks the batch
// limits and a second lane. The single run comes first because its logits are the expected values
// for the rest.
TEST_F(Qwen3Model, DecoderBatchOfOneEqualsSingle) {
  TextDecoder dec;
  ASSERT_TRUE(dec.load_model(path().string()));
  std::vector<int32_t> prompt(16, kAudioPad);
  // Indexes 2 to 11 stay pads, matching the 10 audio rows spliced in at offset 2.
  for (int i : {0, 1, 12, 13, 14, 15}) prompt[i] = 20 + i;
  const auto audio = kavlo::testing::seeded_values(3, 10u * spec.n_embd, 1.0f);
  const std::vector<int32_t> steps = {30, 31, 32};

  ASSERT_TRUE(dec.init_kv_cache(32));
  std::vector<float> single;
  // Entry 0 holds the logits after the prompt and entry i + 1 those after step i.
  std::vector<std::vector<float>> single_rows;
  ASSERT_TRUE(dec.forward_with_audio(prompt.data(), 16, audio.data(), 10, 2, 0, single));
  single_rows.push_back(single);
  for (size_t i = 0; i < steps.size(); ++i) {
    ASSERT_TRUE(dec.forward_with_audio(&steps[i], 1, nullptr, 0, -1, 16 + static_cast<int>(i), single));
    single_rows.push_back(single);
  }

  std::vector<float> logits;
  // The single cache does not serve the batch path. Unlike the first single call, which makes its
  // own cache, a batch prefill is refused until init_batch_kv_cache has run with the same number
  // of lanes.
  EXPECT_FALSE(dec.forward_batch_prefill(prompt.data(), 16, audio.data(), 10, 2, 1, logits));
  EXPECT_EQ(dec.error(), "Batch size mismatch with KV cache");
  ASSERT_TRUE(dec.init_batch_kv_cache(32, 1));
  ASSERT_TRUE(dec.forward_batch_prefill(prompt.data(), 16, audio.data(), 10, 2, 1, logits)) << dec.error();
  EXPECT_LT(max_abs_diff(logits, single_rows[0]), 1e-4);
  // One lane, and 31 as the highest position of the 32 in the cache.
  ASSERT_TRUE(dec.reserve_batch_step_graph(1, 31));
  for (size_t i = 0; i < steps.size(); ++i) {
    ASSERT_TRUE(dec.forward_batch_step(&steps[i], 1, 16 + static_cast<int>(i), logits)) << dec.error();
    EXPECT_LT(max_abs_diff(logits, single_rows[i + 1]), 1e-4) << "step " << i;
  }
  // Position 19 is free, so this fails only because two lanes are asked of a one-lane cache. The
  // next call has the right lane count but position 32, one past the end.
  EXPECT_FALSE(dec.forward_batch_step(steps.data(), 2, 19, logits));
  EXPECT_EQ(dec.error(), "Batch size mismatch with KV cache");
  EXPECT_FALSE(dec.forward_batch_step(steps.data(), 1, 32, logits));
  EXPECT_EQ(dec.error(), "Context length exceeded");

  // Two lanes: lane 1 carries other audio, lane 0 still equals the single run.
  std::vector<int32_t> two = prompt;
  // Lanes lie one after another in flat buffers: 2 * 16 tokens here, then 2 * 10 audio rows below.
  // The logits come back the same way, so row 0 is lane 0 and row 1 is lane 1.
  two.insert(two.end(), prompt.begin(), prompt.end());
  std::vector<float> two_audio = audio;
  const auto other = kavlo::testing::seeded_values(4, 10u * spec.n_embd, 1.0f);
  two_audio.insert(two_audio.end(), other.begin(), other.end());
  ASSERT_TRUE(dec.init_batch_kv_cache(32, 2));
  ASSERT_TRUE(dec.forward_batch_prefill(two.data(), 16, two_audio.data(), 10, 2, 2, logits));
  ASSERT_EQ(logits.size(), 2u * spec.n_vocab);
  EXPECT_LT(max_abs_diff(row(logits, 0, spec.n_vocab), single_rows[0]), 1e-4);
  // Both lanes have the same tokens, so a difference this large must come from the audio. It would
  // be missing if lane 1 were given lane 0's rows.
  EXPECT_GT(max_abs_diff(row(logits, 1, spec.n_vocab), single_rows[0]), 1e-3);
  dec.release_batch_kv_cache();
  // Releasing also forgets the lane count and the reserved step position, where -1 means that
  // nothing is reserved.
  EXPECT_EQ(dec.batch_size(), 0);
  EXPECT_EQ(dec.reserved_step_pos(), -1);
}

// Builds variants of the baseline file with tensors added or left out and loads them next to the
// unchanged model.
TEST_F(Qwen3Model, OptionalAndIgnoredDecoderTensors) {
  TextDecoder base;
  ASSERT_TRUE(base.load_model(path().string()));
  const std::vector<int32_t> prompt = {11, 12, 13, 14};
  std::vector<float> want;
  ASSERT_TRUE(base.forward_with_audio(prompt.data(), 4, nullptr, 0, -1, 0, want));

  // output.weight, tensors of layers beyond the model and encoder tensors do
  // not change the result.
  ModelSpec s = spec;
  s.extra = [&](kavlo::testing::GgufWriter& g) {
    // Seeded apart from the embedding and with a large scale, so the logits would move far beyond
    // the 1e-6 bound if this tensor were used.
    g.add_seeded("output.weight", GGML_TYPE_F32, {spec.n_embd, spec.n_vocab}, 77, 5.0f);
    g.add_seeded("blk.7.attn_q.weight", GGML_TYPE_F32, {spec.n_embd, spec.n_head * spec.head_dim}, 78);
    g.add_seeded("audio.encoder.blk.9.attn_q.weight", GGML_TYPE_F32, {spec.enc_d, spec.enc_d}, 79);
  };
  write_model(s, dir / "extra.gguf");
  TextDecoder extra;
  ASSERT_TRUE(extra.load_model((dir / "extra.gguf").string())) << extra.error();
  std::vector<float> got;
  ASSERT_TRUE(extra.forward_with_audio(prompt.data(), 4, nullptr, 0, -1, 0, got));
  EXPECT_LT(max_abs_diff(got, want), 1e-6);
  // The output projection is the token embedding itself, the same tensor pointer, even when the
  // file has an output.weight.
  EXPECT_EQ(extra.output, extra.token_embd);

  // q/k norms are optional.
  ModelSpec n = spec;
  // Only layer 1 loses its norms, so layers with and without them must load side by side in one
  // model.
  n.omit = {"blk.1.attn_q_norm.weight", "blk.1.attn_k_norm.weight"};
  write_model(n, dir / "nonorm.gguf");
  TextDecoder nonorm;
  EXPECT_TRUE(nonorm.load_model((dir / "nonorm.gguf").string())) << nonorm.error();
}

// One way to break a file. edit changes a copy of the fixture's spec, what names the case in a
// failure message, and error is compared as the complete text, prefix included.
struct LoadCase {
  const char* what;
  std::function<void(ModelSpec&)> edit;
  std::string error;  // as qwen3_asr_load_model reports it
};

TEST_F(Qwen3Model, LoadRefusesMalformedFiles) {
  // The prefix tells which stage refused the file. The encoder stage also reports bad decoder
  // keys, such as block_count below, while an error with the decoder prefix comes from a file that
  // the encoder stage accepted.
  const std::string enc = "Failed to load audio encoder: ";
  const std::string dec = "Failed to load text decoder: ";
  const std::vector<LoadCase> cases = {
      {"no vocabulary", [](ModelSpec& s) { s.with_vocab = false; }, dec + "Vocabulary not found in GGUF file"},
      {"empty vocabulary",
       [](ModelSpec& s) {
         s.with_vocab = false;
         // The usual vocabulary is switched off first, then the key is added with no entries. A
         // key that is present but empty has its own message, distinct from an absent one.
         s.extra = [](kavlo::testing::GgufWriter& g) { g.set_arr_str("tokenizer.ggml.tokens", {}); };
       },
       dec + "Empty vocabulary in GGUF file"},
      {"vocabulary of numbers",
       [](ModelSpec& s) {
         s.with_vocab = false;
         // Same key, but with integer elements: the array's element type is checked, not just its
         // presence.
         s.extra = [](kavlo::testing::GgufWriter& g) { g.set_arr_i32("tokenizer.ggml.tokens", {1, 2}); };
       },
       dec + "Vocabulary in GGUF file is not a list of strings"},
      {"layer tensor missing", [](ModelSpec& s) { s.omit = {"blk.1.ffn_up.weight"}; },
       dec + "Missing tensor(s) in layer 1"},
      {"no token_embd", [](ModelSpec& s) { s.omit = {"token_embd.weight"}; }, dec + "Missing tensor: token_embd.weight"},
      {"no output_norm", [](ModelSpec& s) { s.omit = {"output_norm.weight"}; },
       dec + "Missing tensor: output_norm.weight"},
      {"decoder shape", [](ModelSpec& s) { s.shape_of["blk.0.attn_k.weight"] = {32, 24}; },
       dec + "tensor blk.0.attn_k.weight: shape [32, 24, 1, 1] in the file, expected [32, 16, 1, 1]"},
      {"encoder shape", [](ModelSpec& s) { s.shape_of["encoder.conv_out.weight"] = {64, 16}; },
       enc + "tensor encoder.conv_out.weight: shape [64, 16, 1, 1] in the file, expected [64, 32, 1, 1]"},
      {"norm stored as F16", [](ModelSpec& s) { s.type_of["blk.0.attn_norm.weight"] = GGML_TYPE_F16; },
       dec + "tensor blk.0.attn_norm.weight: unsupported type f16"},
      {"key of the wrong type",
       [](ModelSpec& s) {
         // The value 2 would fit in a u32, yet the stored type must match exactly and nothing is
         // converted.
         s.extra = [](kavlo::testing::GgufWriter& g) { g.set_i32("qwen3-asr.block_count", 2); };
       },
       enc + "GGUF key qwen3-asr.block_count has type i32, expected u32"},
      {"float key of the wrong type",
       [](ModelSpec& s) {
         // The same strictness applies to floats: an integer 10000 is not accepted as 10000.0.
         s.extra = [](kavlo::testing::GgufWriter& g) { g.set_u32("qwen3-asr.rope.freq_base", 10000); };
       },
       enc + "GGUF key qwen3-asr.rope.freq_base has type u32, expected f32"},
      {"audio id outside the vocabulary",
       [](ModelSpec& s) {
         // With 64 entries the valid ids are 0 to 63, so 64 is the first one outside.
         s.extra = [](kavlo::testing::GgufWriter& g) { g.set_u32("qwen3-asr.audio.pad_token_id", 64); };
       },
       enc + "token id 64 is outside the vocabulary of 64"},
      {"encoder layer missing", [](ModelSpec& s) { s.omit = {"audio.encoder.blk.1.ffn_down.weight"}; },
       enc + "Missing tensor(s) in audio encoder layer 1"},
  };
  for (const LoadCase& c : cases) {
    // Each case starts from a new copy, so edits do not add up. bad.gguf is overwritten each time,
    // and a new handle keeps an earlier error from being read as this one's.
    ModelSpec s = spec;
    c.edit(s);
    write_model(s, dir / "bad.gguf");
    qwen3_asr_handle* h = qwen3_asr_create();
    EXPECT_FALSE(qwen3_asr_load_model(h, (dir / "bad.gguf").string().c_str())) << c.what;
    // The message is copied into a string before the handle is freed.
    EXPECT_EQ(std::string(qwen3_asr_last_error(h)), c.error) << c.what;
    qwen3_asr_free(h);
  }
}

// Reads a file that has no keys at all. It must parse, and each hyperparameter checked here must
// then fall back to its default instead of failing the load.
TEST(Qwen3Hparams, AbsentKeysGiveTheDefaults) {
  const std::vector<uint8_t> empty = kavlo::testing::GgufWriter().bytes();
  vx_common::GgufImage img;
  ASSERT_TRUE(img.open(empty.data(), empty.size()) && img.parse()) << img.error();
  qwen3_asr::Hparams hp;
  std::string error;
  ASSERT_TRUE(qwen3_asr::read_hparams(img, hp, error)) << error;
  EXPECT_EQ(hp.enc_n_layer, 18);
  EXPECT_EQ(hp.enc_d_model, 896);
  EXPECT_EQ(hp.enc_n_head, 14);
  EXPECT_EQ(hp.enc_n_ff, 3584);
  EXPECT_EQ(hp.conv_channels, 480);
  EXPECT_EQ(hp.n_mels, 128);
  EXPECT_EQ(hp.n_window_infer, 800);
  EXPECT_FLOAT_EQ(hp.enc_eps, 1e-5f);
  EXPECT_EQ(hp.n_embd, 1024);
  EXPECT_EQ(hp.n_layer, 28);
  EXPECT_EQ(hp.n_head, 16);
  EXPECT_EQ(hp.n_head_kv, 8);
  EXPECT_EQ(hp.n_ff, 3072);
  EXPECT_FLOAT_EQ(hp.rms_eps, 1e-6f);
  EXPECT_EQ(hp.n_vocab, 151936);
  // Not derived from the other defaults: n_embd / n_head would be 1024 / 16 = 64. Code that sizes
  // the attention projections has to use head_dim, not that quotient.
  EXPECT_EQ(hp.head_dim, 128);
  // Lies below the default n_vocab of 151936, so the defaults agree with the rule that audio ids
  // must be inside the vocabulary.
  EXPECT_EQ(hp.audio_pad_id, 151676);
}

}  // namespace

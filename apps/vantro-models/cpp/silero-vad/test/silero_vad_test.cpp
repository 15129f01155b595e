/*
 * Drives the detector through its C interface with two kinds of model: a GGUF image built in
 * memory from seeded weights, and the file VM_SILERO_VAD_GGUF names. Seeded images serve the
 * comparison with stored numbers and, once damaged, the loader's refusals; the real weights serve
 * speech, batching, chunk grouping, reset and metrics. A handle carries recurrent state and
 * context from call to call, so the equality tests feed separate handles the same samples in the
 * same order. Where the test hooks are available, a forced computation failure is followed by more
 * calls on the same handle.
 */
#include "silero_vad.h"

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavlo/testing/gguf_writer.hpp"
#include "vx_common/compute.hpp"
#include "vx_log.h"
#include "vx_test/log_collector.hpp"
#include "vx_test/reference_file.hpp"

namespace {

using kavlo::testing::GgufWriter;

// unique_ptr skips its deleter for null, so a refused load is simply an empty Handle that compares
// equal to nullptr.
struct HandleDeleter {
  void operator()(SileroVadModel* m) const { silero_vad_free(m); }
};
using Handle = std::unique_ptr<SileroVadModel, HandleDeleter>;

// A file that cannot be opened gives an empty vector here; the error appears later, when the load
// refuses it as "data is null or empty".
std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

const std::vector<uint8_t>& real_image() {
  static const std::vector<uint8_t> img = read_file(VM_SILERO_VAD_GGUF);
  return img;
}

// The image is needed only during the call, since loading copies the weights into the model's own
// buffers.
Handle load(const std::vector<uint8_t>& img, int batch) {
  return Handle(silero_vad_init_from_buffer_batch(img.data(), img.size(), batch));
}

// Same formula as gen_silero_reference.py.
std::vector<float> test_signal(size_t n) {
  // Each sample depends on its index alone, so a shorter signal is a prefix of a longer one. For i
  // = 1 the saw is 919 / 500 - 1 = 0.838 and the sample about 0.035 + 0.168 = 0.203; values stay
  // within 0.7 of zero.
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) {
    const double saw = static_cast<double>((i * 7919) % 1000) / 500.0 - 1.0;
    x[i] = static_cast<float>(0.5 * std::sin(0.07 * static_cast<double>(i)) + 0.2 * saw);
  }
  return x;
}

// `ne` runs innermost dimension first, as in ggml: {3, 129, 128} is kernel, input channels, output
// channels.
struct Weight {
  const char* name;
  std::vector<int64_t> ne;
  uint64_t seed;
  float scale;
};

// Seeds and scales shared with gen_silero_reference.py.
const std::vector<Weight>& seeded_weights() {
  // The shapes must agree with the key values below: 258 = n_fft + 2, 129 = n_fft / 2 + 1 and 512
  // = 4 * state_size. The order matters too, as the truncation case expects lstm.b_hh to be the
  // first tensor cut.
  static const std::vector<Weight> w = {
      {"stft.w", {256, 258}, 1, 0.2f},      {"conv1.w", {3, 129, 128}, 2, 0.05f}, {"conv1.b", {128}, 3, 0.05f},
      {"conv2.w", {3, 128, 64}, 4, 0.05f},  {"conv2.b", {64}, 5, 0.05f},          {"conv3.w", {3, 64, 64}, 6, 0.05f},
      {"conv3.b", {64}, 7, 0.05f},          {"conv4.w", {3, 64, 128}, 8, 0.05f},  {"conv4.b", {128}, 9, 0.05f},
      {"lstm.w_ih", {128, 512}, 10, 0.3f},  {"lstm.b_ih", {512}, 11, 0.3f},       {"lstm.w_hh", {128, 512}, 12, 0.3f},
      {"lstm.b_hh", {512}, 13, 0.3f},       {"final.w", {128}, 14, 3.0f},         {"final.b", {1}, 15, 0.5f},
  };
  return w;
}

const char* const kKeys[] = {"silero_vad.sample_rate", "silero_vad.chunk_size", "silero_vad.context_size",
                             "silero_vad.state_size",  "silero_vad.n_fft",      "silero_vad.stft_stride",
                             "silero_vad.stft_pad"};
// Paired with kKeys by index. These values pass the loader's size check: the padded input is 64 +
// 512 + 64 = 640 samples, giving (640 - 256) / 128 + 1 = 4 frames, which the four convolutions
// take to 4, 2, 1 and 1 time steps.
const uint32_t kKeyValues[] = {16000, 512, 64, 128, 256, 128, 64};

// A seeded model file with optional damage: a key left out or retyped, a
// tensor left out or replaced.
struct Damage {
  const char* drop_key = nullptr;
  // The key keeps its value and changes only its type.
  const char* i32_key = nullptr;
  const char* drop_tensor = nullptr;
  // The replacement keeps the name, seed and scale, and takes both fields below, so replace_ne
  // must be set along with it.
  const char* replace_tensor = nullptr;
  std::vector<int64_t> replace_ne;
  ggml_type replace_type = GGML_TYPE_F32;
};

std::vector<uint8_t> seeded_image(const Damage& d = {}) {
  GgufWriter w;
  w.set_str("general.architecture", "silero-vad");
  for (size_t i = 0; i < std::size(kKeys); ++i) {
    // The null test has to come first: a std::string cannot be built from a null pointer.
    if (d.drop_key && std::string(d.drop_key) == kKeys[i]) continue;
    if (d.i32_key && std::string(d.i32_key) == kKeys[i])
      w.set_i32(kKeys[i], static_cast<int32_t>(kKeyValues[i]));
    else
      w.set_u32(kKeys[i], kKeyValues[i]);
  }
  for (const auto& t : seeded_weights()) {
    if (d.drop_tensor && std::string(d.drop_tensor) == t.name) continue;
    if (d.replace_tensor && std::string(d.replace_tensor) == t.name)
      w.add_seeded(t.name, d.replace_type, d.replace_ne, t.seed, t.scale);
    else
      w.add_seeded(t.name, GGML_TYPE_F32, t.ne, t.seed, t.scale);
  }
  return w.bytes();
}

std::vector<float> run_chunks(SileroVadModel* m, const std::vector<float>& x) {
  std::vector<float> out;
  // k counts samples, and a tail shorter than a chunk is dropped: 1300 samples give 2 results. A
  // failed call would show up as -1 in the list.
  for (size_t k = 0; k + 512 <= x.size(); k += 512) out.push_back(silero_vad_detect(m, x.data() + k));
  return out;
}

TEST(SileroVad, SeededNetworkMatchesNumpyReference) {
  const auto img = seeded_image();
  auto m = load(img, 1);
  ASSERT_TRUE(m) << silero_vad_last_error();
  const vx_test::ReferenceFile ref(
      vx_test::source_path("apps/vantro-models/cpp/silero-vad/test/fixtures/silero_reference.txt"));
  // A new handle starts from zero state and context, so three chunks carry both across two chunk
  // borders.
  const auto got = run_chunks(m.get(), test_signal(3 * 512));
  EXPECT_LT(vx_test::max_abs_diff(got, ref.get("probs")), 2e-5);
}

TEST(SileroVad, RealWeightsSeparateSpeechFromSilence) {
  kavlo::testing::TempDir dir;
  const std::string wav = (dir / "speech.wav").string();
  const std::string raw = (dir / "speech.f32").string();
  const std::string say = "espeak-ng -w '" + wav +
                          "' 'The quick brown fox jumps over the lazy dog. "
                          "Voice activity detection finds the speech in a recording.' >/dev/null 2>&1";
  // Needs espeak-ng, and sox below, on the machine; a missing program gives a nonzero status and
  // ends the test here.
  ASSERT_EQ(std::system(say.c_str()), 0);
  // One second of silence on each side, 16 kHz mono float.
  const std::string conv = "sox '" + wav + "' -r 16000 -c 1 -e floating-point -b 32 -t raw '" + raw +
                           "' pad 1 1 >/dev/null 2>&1";
  ASSERT_EQ(std::system(conv.c_str()), 0);
  const auto bytes = read_file(raw);
  std::vector<float> pcm(bytes.size() / 4);
  std::memcpy(pcm.data(), bytes.data(), pcm.size() * 4);
  // Two seconds are padding, so this demands more than one second of speech.
  ASSERT_GT(pcm.size(), 16000u * 3);

  auto m = load(real_image(), 1);
  ASSERT_TRUE(m) << silero_vad_last_error();
  const auto probs = run_chunks(m.get(), pcm);
  const size_t n = probs.size();
  // 16000 / 512 rounds down to 31, so the leading chunks end at sample 15872, before the speech
  // can start.
  const size_t sil = 16000 / 512;  // chunks wholly inside each second of padding
  const size_t tail_margin = 8;    // the recurrent state lets speech ring on ~0.25 s

  for (size_t k = 0; k < sil; ++k) EXPECT_LT(probs[k], 0.1f) << "leading silence, chunk " << k;
  // Chunks are counted from the start of the recording, so the first of the last 31 may begin up
  // to 383 samples before the padding does; the margin covers that as well.
  for (size_t k = n - sil + tail_margin; k < n; ++k) EXPECT_LT(probs[k], 0.1f) << "trailing silence, chunk " << k;

  // Speech chunks: loud chunks of the recording itself.
  size_t speech = 0, detected = 0;
  for (size_t k = sil; k < n - sil; ++k) {
    double e = 0;
    for (size_t i = 0; i < 512; ++i) e += pcm[k * 512 + i] * pcm[k * 512 + i];
    // Chunks with an RMS below 0.02 are pauses between words and must not count as missed speech.
    if (std::sqrt(e / 512) < 0.02) continue;
    ++speech;
    if (probs[k] > 0.5f) ++detected;
  }
  // Also keeps the ratio below from dividing by zero. With 41 speech chunks, at least 33 must be
  // detected.
  ASSERT_GT(speech, 40u);
  EXPECT_GT(static_cast<double>(detected) / speech, 0.8) << detected << " of " << speech;
}

TEST(SileroVad, BatchOfTwoEqualsTwoSingleStreams) {
  const auto a = test_signal(6 * 512);
  std::vector<float> b(a.size());
  // 37 shares no factor with the 3072 samples, so this reorders them without using one twice. The
  // second stream thus differs from the first, and swapped streams would show.
  for (size_t i = 0; i < b.size(); ++i) b[i] = 0.7f * a[(i * 37) % a.size()];
  auto single_a = load(real_image(), 1);
  auto single_b = load(real_image(), 1);
  auto pair = load(real_image(), 2);
  ASSERT_TRUE(single_a && single_b && pair);
  for (size_t k = 0; k < 6; ++k) {
    // One call takes one chunk of each stream, the first stream's 512 samples ahead of the
    // second's.
    std::vector<float> both(a.begin() + k * 512, a.begin() + (k + 1) * 512);
    both.insert(both.end(), b.begin() + k * 512, b.begin() + (k + 1) * 512);
    float probs[2] = {0, 0};
    ASSERT_EQ(silero_vad_detect_batch(pair.get(), both.data(), probs), 0);
    // A tolerance, not equal bits: with one column the recurrent product is summed in the
    // kFourChains order, with two columns in kOneChain, and the rounding can differ.
    EXPECT_NEAR(probs[0], silero_vad_detect(single_a.get(), a.data() + k * 512), 1e-6) << k;
    EXPECT_NEAR(probs[1], silero_vad_detect(single_b.get(), b.data() + k * 512), 1e-6) << k;
  }
}

// Many chunks in one call (in groups, the last one short) give the bits of
// one chunk per call, for one stream and for a pair, and the next call goes
// on from there. Refused calls and a failed computation change nothing.
TEST(SileroVad, ChunksInOneCallMatchOneChunkPerCallToTheBit) {
  // 11 chunks run as groups of 4, 4 and 3, and the next 5 as 4 and 1, so both calls end on a short
  // group.
  const size_t n = 11, more = 5;
  const auto a = test_signal((n + more) * 512);
  std::vector<float> b(a.size());
  for (size_t i = 0; i < b.size(); ++i) b[i] = 0.7f * a[(i * 37) % a.size()];
  for (int batch : {1, 2}) {
    SCOPED_TRACE(batch);
    auto step = load(real_image(), batch);
    // Both handles have the same batch size and therefore the same sum order, which equal bits
    // depend on.
    auto whole = load(real_image(), batch);
    ASSERT_TRUE(step && whole);
    // One chunk per call.
    std::vector<float> want(static_cast<size_t>(batch) * (n + more));
    for (size_t k = 0; k < n + more; ++k) {
      std::vector<float> chunk(a.begin() + long(k * 512), a.begin() + long((k + 1) * 512));
      if (batch == 2) chunk.insert(chunk.end(), b.begin() + long(k * 512), b.begin() + long((k + 1) * 512));
      float p[2];
      ASSERT_EQ(silero_vad_detect_batch(step.get(), chunk.data(), p), 0);
      // Results lie stream after stream, 16 to a stream: chunk 3 of the second stream is at index
      // 19.
      for (int s = 0; s < batch; ++s) want[s * (n + more) + k] = p[s];
    }
    // The streams one after the other, n chunks and then `more`.
    const auto run = [&](size_t k0, size_t count, std::vector<float>& got) {
      std::vector<float> pcm(a.begin() + long(k0 * 512), a.begin() + long((k0 + count) * 512));
      if (batch == 2) pcm.insert(pcm.end(), b.begin() + long(k0 * 512), b.begin() + long((k0 + count) * 512));
      // 5 is neither a probability nor the error value, so a slot left unwritten would stand out.
      std::vector<float> p(static_cast<size_t>(batch) * count, 5.0f);
      // The status is kept until the results are copied, so the caller can also inspect what a
      // failed call wrote.
      const int rc = silero_vad_detect_chunks(whole.get(), pcm.data(), count, p.data());
      for (int s = 0; s < batch; ++s)
        for (size_t k = 0; k < count; ++k) got[s * (n + more) + k0 + k] = p[s * count + k];
      return rc;
    };
    std::vector<float> got(want.size(), 0.0f);
    float untouched = 5.0f;
    // Zero chunks is a valid request and succeeds before any pointer is needed.
    EXPECT_EQ(silero_vad_detect_chunks(whole.get(), nullptr, 0, nullptr), 0);
    EXPECT_EQ(silero_vad_detect_chunks(whole.get(), nullptr, 1, &untouched), -1);
    EXPECT_STREQ(silero_vad_last_error(), "null argument");
    EXPECT_EQ(untouched, 5.0f);
    if (vx_common::test_hooks_available()) {
      // The failure hits the first group, before any state has moved. The runs below reuse this
      // handle, so their equal bits also show that the failed call left nothing behind.
      vx_common::fail_next_computes_for_testing(1);
      std::vector<float> failed(want.size());
      EXPECT_EQ(run(0, n, failed), -1);
      EXPECT_STREQ(silero_vad_last_error(), "graph computation failed");
      EXPECT_EQ(failed[0], -1.0f);
      // The last result of the last stream, index 26 for a pair: the error value must fill the
      // whole output, not just its start.
      EXPECT_EQ(failed[(batch - 1) * (n + more) + n - 1], -1.0f);
    }
    ASSERT_EQ(run(0, n, got), 0);
    ASSERT_EQ(run(n, more, got), 0);
    for (size_t i = 0; i < want.size(); ++i)
      EXPECT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(want[i])) << i;
  }
}

TEST(SileroVad, ResetAndRefusedCallsLeaveTheStateAsAFreshHandle) {
  const auto x = test_signal(4 * 512);
  auto fresh = load(real_image(), 1);
  auto used = load(real_image(), 1);
  ASSERT_TRUE(fresh && used);
  const auto want = run_chunks(fresh.get(), x);

  // Leaves nonzero state and context for the reset to clear.
  run_chunks(used.get(), test_signal(3 * 512));
  silero_vad_reset(used.get());
  // Refused calls change nothing: a NULL chunk, and a failed computation.
  EXPECT_EQ(silero_vad_detect(used.get(), nullptr), -1.0f);
  EXPECT_STREQ(silero_vad_last_error(), "null argument");
  if (vx_common::test_hooks_available()) {
    vx_common::fail_next_computes_for_testing(1);
    EXPECT_EQ(silero_vad_detect(used.get(), x.data()), -1.0f);
    EXPECT_STREQ(silero_vad_last_error(), "graph computation failed");
  }
  // Exact equality: any state left over from the earlier chunks or the failed call would carry
  // into these results.
  EXPECT_EQ(run_chunks(used.get(), x), want);
  silero_vad_reset(nullptr);
}

TEST(SileroVad, BatchErrors) {
  auto pair = load(real_image(), 2);
  ASSERT_TRUE(pair);
  const auto x = test_signal(1024);
  // detect writes one result: it refuses a two-stream handle.
  EXPECT_EQ(silero_vad_detect(pair.get(), x.data()), -1.0f);
  EXPECT_STRNE(silero_vad_last_error(), "");
  float probs[2] = {5, 5};
  EXPECT_EQ(silero_vad_detect_batch(pair.get(), nullptr, probs), -1);
  EXPECT_EQ(silero_vad_detect_batch(pair.get(), x.data(), nullptr), -1);
  EXPECT_EQ(silero_vad_detect_batch(nullptr, x.data(), probs), -1);
  EXPECT_STREQ(silero_vad_last_error(), "null argument");
  // A refused call returns before touching the output, while a failed computation below overwrites
  // it with -1 for both streams.
  EXPECT_EQ(probs[0], 5.0f);
  if (vx_common::test_hooks_available()) {
    vx_common::fail_next_computes_for_testing(1);
    EXPECT_EQ(silero_vad_detect_batch(pair.get(), x.data(), probs), -1);
    EXPECT_EQ(probs[0], -1.0f);
    EXPECT_EQ(probs[1], -1.0f);
    EXPECT_STREQ(silero_vad_last_error(), "graph computation failed");
  }
  EXPECT_EQ(silero_vad_detect_batch(pair.get(), x.data(), probs), 0);
  EXPECT_GT(probs[0], 0.0f);
  EXPECT_LT(probs[0], 1.0f);
}

TEST(SileroVad, RejectsBadArguments) {
  // A valid address passed with size 0 reaches the size half of the check; the byte itself is not
  // read.
  const uint8_t byte = 0;
  EXPECT_EQ(silero_vad_init_from_buffer_batch(nullptr, 10, 1), nullptr);
  EXPECT_STREQ(silero_vad_last_error(), "data is null or empty");
  EXPECT_EQ(silero_vad_init_from_buffer_batch(&byte, 0, 1), nullptr);
  EXPECT_STREQ(silero_vad_last_error(), "data is null or empty");
  // The image is a good one, so the batch of 0 is the only ground for refusal.
  EXPECT_EQ(silero_vad_init_from_buffer_batch(real_image().data(), real_image().size(), 0), nullptr);
  EXPECT_STRNE(silero_vad_last_error(), "");
  silero_vad_free(nullptr);
}

TEST(SileroVad, RejectsMalformedFiles) {
  struct Case {
    const char* what;
    std::vector<uint8_t> image;
    // The C interface reports one general text for all of these cases, so only the log tells them
    // apart.
    const char* log;  // the detail in the error record
  };
  auto truncated = seeded_image();
  // final.w and final.b hold 516 bytes of data, so cutting 1000 reaches back into lstm.b_hh.
  truncated.resize(truncated.size() - 1000);
  Damage short_tensor;
  short_tensor.replace_tensor = "conv2.w";
  // One output channel fewer gives too few bytes, reported as a size mismatch.
  short_tensor.replace_ne = {3, 128, 63};
  Damage wrong_shape;
  wrong_shape.replace_tensor = "conv1.w";
  // Two dimensions swapped keep the element count, so only a comparison of shapes can catch this.
  wrong_shape.replace_ne = {129, 3, 128};
  Damage wrong_type;
  wrong_type.replace_tensor = "lstm.w_hh";
  wrong_type.replace_ne = {128, 512};
  // Half the bytes as well as another type; the expected message shows that the type is reported
  // first.
  wrong_type.replace_type = GGML_TYPE_F16;
  Damage two_bias;
  two_bias.replace_tensor = "final.b";
  two_bias.replace_ne = {2};
  const Case cases[] = {
      {"missing key", seeded_image({.drop_key = "silero_vad.stft_pad"}),
       "hparam error: missing GGUF key: silero_vad.stft_pad"},
      {"key of the wrong type", seeded_image({.i32_key = "silero_vad.n_fft"}),
       "hparam error: GGUF key is not uint32: silero_vad.n_fft"},
      {"missing tensor", seeded_image({.drop_tensor = "lstm.b_hh"}), "tensor load error: tensor not found: lstm.b_hh"},
      {"short tensor", seeded_image(short_tensor), "tensor load error: size mismatch: conv2.w"},
      {"wrong shape", seeded_image(wrong_shape), "tensor load error: shape mismatch: conv1.w"},
      {"wrong type", seeded_image(wrong_type), "tensor load error: tensor type mismatch: lstm.w_hh"},
      {"final.b of two floats", seeded_image(two_bias), "tensor load error: size mismatch: final.b"},
      {"truncated file", truncated, "failed to parse GGUF: tensor lstm.b_hh: data beyond the end of the file"},
      {"not a GGUF file", std::vector<uint8_t>(4096, 0x41), "failed to parse GGUF: not a GGUF file"},
  };
  vx_test::LogCollector logs("silero-vad");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this, a record from an earlier case could satisfy a later one.
    logs.clear();
    EXPECT_EQ(load(c.image, 1), nullptr);
    EXPECT_STREQ(silero_vad_last_error(), "failed to load model from buffer");
    EXPECT_TRUE(logs.has(c.log)) << "logs: " << ::testing::PrintToString(logs.lines());
  }
}

TEST(SileroVad, DetectionsAreCountedAndTimed) {
  struct Seen {
    int count = 0, duration = 0;
    std::string op;
  } seen;
  // Lambdas without captures convert to plain function pointers, so the counters reach them
  // through the user pointer given last.
  vx_log::MetricsCallbacks table{
      [](const char* model, const char* op, void* u, double) {
        auto* s = static_cast<Seen*>(u);
        if (std::string(model) == "silero_vad") ++s->duration, s->op = op;
      },
      [](uint64_t, const char* model, const char*, void* u) {
        if (std::string(model) == "silero_vad") ++static_cast<Seen*>(u)->count;
      },
      &seen};
  auto m = load(real_image(), 1);
  ASSERT_TRUE(m);
  vx_log::set_metrics_callbacks(&table);
  const auto x = test_signal(512);
  silero_vad_detect(m.get(), x.data());
  silero_vad_detect(m.get(), nullptr);  // refused before the scope opens
  // The table and its counters are locals, so they must be unregistered before the test returns.
  vx_log::set_metrics_callbacks(nullptr);
  EXPECT_EQ(seen.count, 1);
  EXPECT_EQ(seen.duration, 1);
  EXPECT_EQ(seen.op, "detect");
}

}  // namespace

/*
 * Tests of a streaming network that takes one spectrum frame per call and carries state in its
 * handle from one call to the next. Most tests write a GGUF image in memory from a list of tensor
 * shapes and fixed seeds, load it, and feed it seeded frames. The outputs are compared with
 * reference files, with a bit hash, or with another run. The same image builder can introduce one
 * defect at a time for the load-failure test, which matches the reason in the log. Tensor order
 * and frame seeds are part of the expected values, so changing either invalidates the fixtures and
 * the hash.
 */
#include "gtcrn_net.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavlo/testing/bit_hash.hpp"
#include "kavlo/testing/gguf_writer.hpp"
#include "vx_common/compute.hpp"
#include "vx_log.h"
#include "vx_test/log_collector.hpp"
#include "vx_test/reference_file.hpp"

namespace {

using kavlo::testing::GgufWriter;

// Lets a unique_ptr own the C handle, so a test that leaves early through an ASSERT still frees
// it. A failed load gives a null pointer, for which the deleter is not called.
struct NetDeleter {
  void operator()(GtcrnNet* n) const { gtcrn_net_free(n); }
};
using Net = std::unique_ptr<GtcrnNet, NetDeleter>;

// Sizes shared with gen_gtcrn_reference.py: 17 bins, 5 + 8 ERB bands, width 4.
constexpr int F = 17, S1 = 5, S2 = 8, C = 16, W = 4, H = C / 2;

// The bins, ERB bands and within-frame width of an image.
struct Sizes {
  // w has to agree with the bands: s1 + s2 halved twice, rounding up. The small sizes go 13, 7, 4
  // and the shipped ones 129, 65, 33. The loader rejects a width that does not match.
  int f, s1, s2, w;
  float scale;  // of the seeded weights
};
constexpr Sizes kSmall{F, S1, S2, W, 0.3f};
// The shipped model's sizes.
constexpr Sizes kShipped{257, 65, 64, 33, 0.1f};

struct Entry {
  std::string name;
  // Dimensions in ggml order, the fastest-varying first, so a matrix is {inputs, outputs}.
  std::vector<int64_t> ne;
};

// Same order and stored shapes as tensor_list() in the reference script.
std::vector<Entry> tensor_list(const Sizes& z = kSmall) {
  // The first s1 bins bypass the band matrices, which map just the remaining f - s1 bins to s2
  // bands and back: 12 to 8 in the small sizes, 192 to 64 in the shipped ones.
  std::vector<Entry> t = {{"erb.w", {z.f - z.s1, z.s2}}, {"erb.iw", {z.s2, z.f - z.s1}}, {"enc.0.w", {5, 1, 9, C}},
                          {"enc.0.b", {C}},              {"enc.0.act", {1}},             {"enc.1.w", {5, H, C}},
                          {"enc.1.b", {C}},              {"enc.1.act", {1}}};
  // Adds the tensors of one convolution block under prefix p. A decoder block stores its two
  // pointwise kernels with the channel dimensions swapped, {1, 16, 24} where the encoder has {1,
  // 24, 16}, while the biases keep their lengths in both.
  const auto gt = [&](const std::string& p, bool dec) {
    // The GRU tensors stack three gates along the second dimension, so with 16 hidden units w_ih
    // is {8, 48} and w_hh is {16, 48}. The fully connected layer then brings the 16 units back to
    // H = 8.
    const std::vector<Entry> b = {{p + ".pc1.w", dec ? std::vector<int64_t>{1, C, 3 * H} : std::vector<int64_t>{1, 3 * H, C}},
                                  {p + ".pc1.b", {C}},
                                  {p + ".pa1", {1}},
                                  {p + ".dc.w", {3, 3, C}},
                                  {p + ".dc.b", {C}},
                                  {p + ".da", {1}},
                                  {p + ".pc2.w", dec ? std::vector<int64_t>{1, H, C} : std::vector<int64_t>{1, C, H}},
                                  {p + ".pc2.b", {H}},
                                  {p + ".tra.gru.w_ih", {H, 3 * C}},
                                  {p + ".tra.gru.b_ih", {3 * C}},
                                  {p + ".tra.gru.w_hh", {C, 3 * C}},
                                  {p + ".tra.gru.b_hh", {3 * C}},
                                  {p + ".tra.fc.w", {C, H}},
                                  {p + ".tra.fc.b", {H}}};
    t.insert(t.end(), b.begin(), b.end());
  };
  for (int i : {2, 3, 4}) gt("enc." + std::to_string(i), false);
  for (const std::string dp : {"dp1", "dp2"}) {
    // Two groups, each run in both directions with 4 units: 2 * 2 * 4 = 16 values, the input
    // length of ia.fc.w. The three stacked gates of 4 units give the 12 in the shapes.
    for (const std::string g : {"ia.r1.fwd", "ia.r1.rev", "ia.r2.fwd", "ia.r2.rev"}) {
      const std::string p = dp + "." + g;
      t.push_back({p + ".w_ih", {H, 12}});
      t.push_back({p + ".b_ih", {12}});
      t.push_back({p + ".w_hh", {4, 12}});
      t.push_back({p + ".b_hh", {12}});
    }
    t.push_back({dp + ".ia.fc.w", {C, C}});
    t.push_back({dp + ".ia.fc.b", {C}});
    t.push_back({dp + ".ia.ln.w", {C, z.w}});
    t.push_back({dp + ".ia.ln.b", {C, z.w}});
    // Two groups again, but in one direction and with H = 8 units each, which also makes the 16
    // values that ie.fc.w takes.
    for (const std::string g : {"ie.r1", "ie.r2"}) {
      const std::string p = dp + "." + g;
      t.push_back({p + ".w_ih", {H, 3 * H}});
      t.push_back({p + ".b_ih", {3 * H}});
      t.push_back({p + ".w_hh", {H, 3 * H}});
      t.push_back({p + ".b_hh", {3 * H}});
    }
    t.push_back({dp + ".ie.fc.w", {C, C}});
    t.push_back({dp + ".ie.fc.b", {C}});
    t.push_back({dp + ".ie.ln.w", {C, z.w}});
    t.push_back({dp + ".ie.ln.b", {C, z.w}});
  }
  for (int i : {0, 1, 2}) gt("dec." + std::to_string(i), true);
  t.push_back({"dec.3.w", {5, H, C}});
  t.push_back({"dec.3.b", {C}});
  t.push_back({"dec.3.act", {1}});
  t.push_back({"dec.4.w", {5, 2, C}});
  t.push_back({"dec.4.b", {2}});
  return t;
}

bool is_slope(const std::string& n) {
  // The length test comes first because the subtraction is unsigned: for a name shorter than the
  // suffix it would wrap, and compare would throw out_of_range.
  const auto ends = [&](const std::string& s) { return n.size() >= s.size() && n.compare(n.size() - s.size(), s.size(), s) == 0; };
  return ends(".act") || ends(".pa1") || ends(".da");
}

// What to spoil in an otherwise valid image. The defaults spoil nothing, and a null pointer
// switches its defect off. replace_ne counts only together with replace_tensor.
struct Damage {
  const char* drop_key = nullptr;
  const char* i32_key = nullptr;
  uint32_t width = 0;  // 0: the sizes' own
  uint32_t hidden = C;
  const char* drop_tensor = nullptr;
  const char* replace_tensor = nullptr;
  std::vector<int64_t> replace_ne;
};

// Builds a complete GGUF image for the sizes z, with the defects of d applied. The same arguments
// give the same weights, which the fixtures and the bit hash depend on.
std::vector<uint8_t> seeded_image(const Damage& d = {}, const Sizes& z = kSmall) {
  GgufWriter w;
  w.set_str("general.architecture", "gtcrn");
  const std::pair<const char*, uint32_t> keys[] = {
      {"gtcrn.fft_size", uint32_t(z.f)},
      {"gtcrn.erb_subband_1", uint32_t(z.s1)},
      {"gtcrn.erb_subband_2", uint32_t(z.s2)},
      {"gtcrn.erb_bands", uint32_t(z.s1 + z.s2)},
      {"gtcrn.hidden_ch", d.hidden},
      {"gtcrn.dpgrnn_width", d.width ? d.width : uint32_t(z.w)},
      {"gtcrn.dpgrnn_hidden", 16}};
  for (const auto& [k, v] : keys) {
    if (d.drop_key && std::string(d.drop_key) == k) continue;
    if (d.i32_key && std::string(d.i32_key) == k)
      w.set_i32(k, static_cast<int32_t>(v));
    else
      w.set_u32(k, v);
  }
  const auto list = tensor_list(z);
  for (size_t i = 0; i < list.size(); ++i) {
    const auto& e = list[i];
    // Skipping happens inside the indexed loop, so the tensors after a dropped one keep their
    // seeds and differ in nothing else.
    if (d.drop_tensor && e.name == d.drop_tensor) continue;
    const auto ne = d.replace_tensor && e.name == d.replace_tensor ? d.replace_ne : e.ne;
    // Slopes get a constant, not seeded values. One of them, enc.2.da, is zero, so that negative
    // inputs are cut off completely there while the others pass a fifth of them.
    if (is_slope(e.name)) {
      int64_t n = 1;
      for (auto x : ne) n *= x;
      w.add_tensor(e.name, GGML_TYPE_F32, ne, std::vector<float>(n, e.name == "enc.2.da" ? 0.0f : 0.2f));
    } else {
      // The seed is the position in the list plus one, slopes counted too: erb.w has 1, erb.iw 2,
      // enc.0.w 3. Inserting or moving an entry therefore changes the weights of the tensors after
      // it.
      w.add_seeded(e.name, GGML_TYPE_F32, ne, i + 1, z.scale);
    }
  }
  return w.bytes();
}

// Callers pass temporaries that are gone once the statement ends and then run the net, so the
// handle must not point into img afterwards.
Net load(const std::vector<uint8_t>& img) { return Net(gtcrn_net_init_from_buffer(img.data(), img.size())); }

// A file that cannot be opened gives an empty vector, not an error here; the caller's check of the
// loaded handle has to catch it.
std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Frames t = 0..n-1 through the net, outputs appended (re then im per frame).
std::vector<float> run(GtcrnNet* n, int frames) {
  const int bins = gtcrn_net_num_bins(n);
  std::vector<float> all;
  for (int t = 0; t < frames; ++t) {
    // Frame t uses seeds 1000 + 2t and 1001 + 2t, so frame 3 has 1006 and 1007 and no two parts
    // share one. Every run starts again at t = 0; results of two runs are comparable only if both
    // handles start from the same state.
    const auto re = kavlo::testing::seeded_values(1000 + 2 * t, bins, 1.0f);
    const auto im = kavlo::testing::seeded_values(1001 + 2 * t, bins, 1.0f);
    std::vector<float> out_re(bins), out_im(bins);
    // EXPECT and not ASSERT, since ASSERT needs a function returning void. A failed frame is still
    // appended, which keeps the offsets of later frames right.
    EXPECT_EQ(gtcrn_net_forward(n, re.data(), im.data(), out_re.data(), out_im.data()), 0) << gtcrn_net_last_error();
    all.insert(all.end(), out_re.begin(), out_re.end());
    all.insert(all.end(), out_im.begin(), out_im.end());
  }
  return all;
}

TEST(GtcrnNet, StreamMatchesNumpyReference) {
  auto n = load(seeded_image());
  ASSERT_TRUE(n) << gtcrn_net_last_error();
  EXPECT_EQ(gtcrn_net_num_bins(n.get()), F);
  const vx_test::ReferenceFile ref(
      vx_test::source_path("apps/vantro-models/cpp/gtcrn/test/fixtures/gtcrn_reference.txt"));
  // Twelve frames reach back through the deepest cache (dilation 5: ten frames).
  const auto got = run(n.get(), 12);
  for (int t = 0; t < 12; ++t) {
    // Each frame takes 2 * 17 = 34 floats. For t = 2 the real part is at 68 to 84 and the
    // imaginary part at 85 to 101.
    const std::vector<float> re(got.begin() + 2 * t * F, got.begin() + (2 * t + 1) * F);
    const std::vector<float> im(got.begin() + (2 * t + 1) * F, got.begin() + (2 * t + 2) * F);
    EXPECT_LT(vx_test::max_abs_diff(re, ref.get("enh_r_" + std::to_string(t))), 2e-5) << "frame " << t;
    EXPECT_LT(vx_test::max_abs_diff(im, ref.get("enh_i_" + std::to_string(t))), 2e-5) << "frame " << t;
  }
}

// A seeded network of the shipped sizes, to the bit over 24 frames (beyond
// the deepest cache): every position of every layer runs, the vector rows
// and the leftover ones alike, and the weights are small enough that the
// mask's tanh stays well short of 1, so that the bits of every layer reach
// the outputs. A faster form of any operation must give the same bits. The
// figure holds where the AVX2 and FMA kernels run and the AVX-512 ones do
// not, in a build without the sanitizers (whose instrumentation leaves some
// of ggml's multiply-adds unfused).
TEST(GtcrnNet, ShippedSizesGiveTheSameBits) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "ggml rounds otherwise under the sanitizers";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  // The check is nested because a compiler without __has_feature could not parse its call form,
  // even behind a defined() in the same condition.
  GTEST_SKIP() << "ggml rounds otherwise under the sanitizers";
#endif
#endif
  // Asks the processor at run time, as the figure depends on the kernels that execute. GTEST_SKIP
  // returns from the test, so nothing is loaded or hashed.
  if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma") || __builtin_cpu_supports("avx512f"))
    GTEST_SKIP() << "the figure is for the AVX2 and FMA kernels";
  auto n = load(seeded_image({}, kShipped));
  ASSERT_TRUE(n) << gtcrn_net_last_error();
  kavlo::testing::BitHash hash;
  hash.add(run(n.get(), 24));
  // Covers 24 frames of 2 * 257 values, 12336 floats. On a mismatch the new value is printed in
  // hex, in the form of the literal.
  EXPECT_EQ(hash.value(), 0xa4389c521d4cb359ull) << "0x" << std::hex << hash.value();
}

TEST(GtcrnNet, HandlesAgreeAndResetEqualsFresh) {
  const auto img = seeded_image();
  auto a = load(img), b = load(img);
  ASSERT_TRUE(a && b);
  const auto first = run(a.get(), 6);
  EXPECT_EQ(run(b.get(), 6), first);

  // No further reset follows before the last run of a. Its equality with first thus also shows
  // that the two failing calls below leave the stream state untouched.
  gtcrn_net_reset(a.get());
  const std::vector<float> x(F, 0.5f);
  std::vector<float> out(F, 9.0f);
  EXPECT_EQ(gtcrn_net_forward(a.get(), x.data(), x.data(), out.data(), nullptr), -1);
  EXPECT_STREQ(gtcrn_net_last_error(), "null argument");
  if (vx_common::test_hooks_available()) {
    // Just the next compute fails, so the run at the end works again. The 9.0f filling reveals any
    // write to the outputs by the failed call.
    vx_common::fail_next_computes_for_testing(1);
    EXPECT_EQ(gtcrn_net_forward(a.get(), x.data(), x.data(), out.data(), out.data()), -1);
    EXPECT_STREQ(gtcrn_net_last_error(), "graph computation failed");
    EXPECT_EQ(out, std::vector<float>(F, 9.0f));
  }
  EXPECT_EQ(run(a.get(), 6), first);
  gtcrn_net_reset(nullptr);
  EXPECT_EQ(gtcrn_net_num_bins(nullptr), 0);
}

// The trained network carried in the addon computes the frames PyTorch
// computed for it (tools/train/gtcrn_train.py writes the fixture): eight
// spectra of the formula below through one stream. Silence stays silence.
TEST(GtcrnNet, EmbeddedNetworkMatchesTheTrainingReference) {
  auto n = load(read_file(VM_GTCRN_GGUF));
  ASSERT_TRUE(n) << gtcrn_net_last_error();
  ASSERT_EQ(gtcrn_net_num_bins(n.get()), 257);
  std::vector<float> re(257), im(257), out_re(257, 1.0f), out_im(257, 1.0f);
  const vx_test::ReferenceFile ref(
      vx_test::source_path("apps/vantro-models/cpp/gtcrn/test/fixtures/gtcrn_trained_reference.txt"));
  for (int t = 0; t < 8; ++t) {
    for (int k = 0; k < 257; ++k) {
      // Falls from full amplitude 10 at k = 0 to 5 at k = 30 and about 1.05 at k = 256. The
      // formula has to stay the one behind the fixture, or the comparison means nothing.
      const double damp = 1.0 + k / 30.0;
      re[k] = static_cast<float>(10.0 * std::cos(0.37 * k + 0.9 * t) / damp);
      im[k] = static_cast<float>(10.0 * std::sin(0.23 * k - 0.5 * t) / damp);
    }
    ASSERT_EQ(gtcrn_net_forward(n.get(), re.data(), im.data(), out_re.data(), out_im.data()), 0);
    EXPECT_LT(vx_test::max_abs_diff(out_re, ref.get("enh_r_" + std::to_string(t))), 1e-3) << "frame " << t;
    EXPECT_LT(vx_test::max_abs_diff(out_im, ref.get("enh_i_" + std::to_string(t))), 1e-3) << "frame " << t;
  }
  // Without the reset, the eight earlier frames held in the stream state could still sound through
  // the silent one.
  gtcrn_net_reset(n.get());
  std::vector<float> zeros(257, 0.0f);
  ASSERT_EQ(gtcrn_net_forward(n.get(), zeros.data(), zeros.data(), out_re.data(), out_im.data()), 0);
  EXPECT_EQ(out_re, zeros);
  EXPECT_EQ(out_im, zeros);
}

TEST(GtcrnNet, RejectsMalformedFiles) {
  EXPECT_EQ(gtcrn_net_init_from_buffer(nullptr, 0), nullptr);
  EXPECT_STREQ(gtcrn_net_last_error(), "data is null or empty");

  auto truncated = seeded_image();
  truncated.resize(truncated.size() / 2);
  // Every case gives the same last error, so log_prefix is what tells the causes apart. {16, 47}
  // has too few elements and fails on size, whereas {16, 3, 3} has the same 144 as {3, 3, 16} and
  // can fail only on shape.
  const struct {
    const char* what;
    std::vector<uint8_t> image;
    const char* log_prefix;
  } cases[] = {
      {"missing unused key", seeded_image({.drop_key = "gtcrn.dpgrnn_hidden"}), "hparam: missing: gtcrn.dpgrnn_hidden"},
      {"key of the wrong type", seeded_image({.i32_key = "gtcrn.fft_size"}), "hparam: not uint32: gtcrn.fft_size"},
      {"width the encoder does not give", seeded_image({.width = 5}), "hparam: dpgrnn_width does not match the encoder"},
      {"odd hidden channels", seeded_image({.hidden = 15}), "hparam: hidden_ch must be 16"},
      {"missing tensor", seeded_image({.drop_tensor = "dp2.ie.ln.b"}), "load: not found: dp2.ie.ln.b"},
      {"short tensor", seeded_image({.replace_tensor = "enc.3.tra.gru.w_hh", .replace_ne = {C, 3 * C - 1}}),
       "load: size: enc.3.tra.gru.w_hh"},
      {"wrong shape", seeded_image({.replace_tensor = "dec.1.dc.w", .replace_ne = {C, 3, 3}}), "load: shape: dec.1.dc.w"},
      {"slope of two floats", seeded_image({.replace_tensor = "dec.3.act", .replace_ne = {2}}), "load: size: dec.3.act"},
      {"truncated file", truncated, "GGUF parse failed: tensor "},
      {"not a GGUF file", std::vector<uint8_t>(300, 7), "GGUF parse failed"},
  };
  vx_test::LogCollector logs("gtcrn");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared for each case, so that a line logged by an earlier one cannot satisfy the prefix
    // check.
    logs.clear();
    EXPECT_EQ(load(c.image), nullptr);
    EXPECT_STREQ(gtcrn_net_last_error(), "failed to load gtcrn_net model from buffer");
    EXPECT_TRUE(logs.has_prefix(c.log_prefix)) << ::testing::PrintToString(logs.lines());
  }
}

}  // namespace

/*
 * Tests the NkfNet C interface against small seeded networks built in memory and the network read
 * from VM_NKF_GGUF. The seeded path writes a GGUF image, optionally damaged in one place, loads it
 * into an owning handle and feeds it seeded frames. A handle carries recurrent state from one
 * forward call to the next, so results depend on the order of frames, and two runs can be compared
 * only if both start from a fresh or reset handle. Gains are checked against stored reference
 * values, between handles and between the two input layouts; damaged images are checked by the
 * error and log lines they leave.
 */
#include "nkf_net.h"

#include <algorithm>
#include <cmath>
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

// Lets a unique_ptr own the C handle. unique_ptr skips the deleter for a null pointer, so a failed
// load needs no special handling.
struct NetDeleter {
  void operator()(NkfNet* n) const { nkf_net_free(n); }
};
using Net = std::unique_ptr<NkfNet, NetDeleter>;

// Sizes, seeds and scales shared with gen_nkf_reference.py.
constexpr int F = 5, L = 2, FC = 6, H = 7, D = 2 * L + 1;

// The dimensions are in ggml order, fastest-varying first: {D, FC} is FC rows of D = 5 values
// each.
struct Weight {
  const char* name;
  std::vector<int64_t> ne;
};
// The order of this table matters twice. A tensor's seed is its position plus one, so moving an
// entry changes its values and breaks the match with the stored reference. The last entry is also
// the last tensor written, which the truncation case relies on.
const std::vector<Weight>& weights() {
  static const std::vector<Weight> w = {
      {"fc_in.real.w", {D, FC}},    {"fc_in.real.b", {FC}},       {"fc_in.imag.w", {D, FC}},
      {"fc_in.imag.b", {FC}},       {"gru_r.w_ih", {FC, 3 * H}},  {"gru_r.b_ih", {3 * H}},
      {"gru_r.w_hh", {H, 3 * H}},   {"gru_r.b_hh", {3 * H}},      {"gru_i.w_ih", {FC, 3 * H}},
      {"gru_i.b_ih", {3 * H}},      {"gru_i.w_hh", {H, 3 * H}},   {"gru_i.b_hh", {3 * H}},
      {"fc_out0.real.w", {H, FC}},  {"fc_out0.real.b", {FC}},     {"fc_out0.imag.w", {H, FC}},
      {"fc_out0.imag.b", {FC}},     {"fc_out2.real.w", {FC, L}},  {"fc_out2.real.b", {L}},
      {"fc_out2.imag.w", {FC, L}},  {"fc_out2.imag.b", {L}},
  };
  return w;
}

// One deliberate defect for seeded_image. Null members leave the matching part intact, so a
// default Damage gives a valid file.
struct Damage {
  const char* drop_key = nullptr;
  const char* i32_key = nullptr;
  const char* drop_tensor = nullptr;
  const char* replace_tensor = nullptr;
  // Must hold at least one dimension whenever replace_tensor names a slope, because its first
  // element is read to size the values.
  std::vector<int64_t> replace_ne;
};

// Builds the whole model file in memory. Seeds follow the position in weights(), not the number of
// tensors written, so dropping or reshaping one tensor leaves the values of the others unchanged.
std::vector<uint8_t> seeded_image(const Damage& d = {}) {
  GgufWriter w;
  w.set_str("general.architecture", "kgnet");
  const std::pair<const char*, uint32_t> keys[] = {{"kgnet.L", L}, {"kgnet.fc_dim", FC}, {"kgnet.rnn_dim", H},
                                                   {"kgnet.F", F}, {"kgnet.rnn_layers", 1}};
  for (const auto& [k, v] : keys) {
    if (d.drop_key && std::string(d.drop_key) == k) continue;
    // Only the stored type changes here; the value stays right, so a refusal can come only from
    // the type check.
    if (d.i32_key && std::string(d.i32_key) == k)
      w.set_i32(k, static_cast<int32_t>(v));
    else
      w.set_u32(k, v);
  }
  const auto add = [&](const std::string& name, const std::vector<int64_t>& ne, uint64_t seed) {
    if (d.drop_tensor && name == d.drop_tensor) return;
    if (d.replace_tensor && name == d.replace_tensor)
      w.add_seeded(name, GGML_TYPE_F32, d.replace_ne, seed, 0.5f);
    else
      w.add_seeded(name, GGML_TYPE_F32, ne, seed, 0.5f);
  };
  const auto slope = [&](const char* name, float v) {
    // Both names are C strings, so one is wrapped in std::string; a bare == would compare
    // addresses.
    if (d.drop_tensor && std::string(name) == d.drop_tensor) return;
    if (d.replace_tensor && std::string(name) == d.replace_tensor) {
      // A replaced slope repeats its value to fill the new length: {2} gives two floats of 0.3.
      std::vector<float> vals(d.replace_ne[0], v);
      w.add_tensor(name, GGML_TYPE_F32, d.replace_ne, vals);
    } else {
      w.add_tensor(name, GGML_TYPE_F32, {1}, std::vector<float>{v});
    }
  };
  const auto& ws = weights();
  for (size_t i = 0; i < ws.size(); ++i) {
    add(ws[i].name, ws[i].ne, i + 1);
    // The slopes are hooked onto their neighbours in the table instead of being entries of it, so
    // they take constants and use up no seed.
    if (std::string(ws[i].name) == "fc_in.imag.b") slope("fc_in.prelu", 0.3f);
    if (std::string(ws[i].name) == "fc_out0.imag.b") slope("fc_out.prelu", 0.0f);  // plain ReLU
  }
  return w.bytes();
}

// A file that cannot be opened gives an empty vector, not an error.
std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Takes ownership of the new handle; a refused image gives an empty Net. Some callers pass a
// temporary image, so the handle has to work after the image is gone.
Net load(const std::vector<uint8_t>& img) { return Net(nkf_net_init_from_buffer(img.data(), img.size())); }

struct Frame {
  std::vector<float> x_re, x_im;
};
// Each frame uses its own pair of seeds, 100 and 101 for frame 0, 102 and 103 for frame 1, so no
// two parts repeat.
Frame frame(int t) {
  return {kavlo::testing::seeded_values(100 + 2 * t, F * D, 1.0f),
          kavlo::testing::seeded_values(101 + 2 * t, F * D, 1.0f)};
}

// Feeds frames 0 to frames - 1 and advances the handle's state without resetting it. Each frame
// appends its F * L real gains, then its F * L imaginary ones: 20 floats a frame.
std::vector<float> run(NkfNet* n, int frames) {
  std::vector<float> all;
  for (int t = 0; t < frames; ++t) {
    const Frame f = frame(t);
    std::vector<float> re(F * L), im(F * L);
    EXPECT_EQ(nkf_net_forward(n, f.x_re.data(), f.x_im.data(), re.data(), im.data()), 0);
    all.insert(all.end(), re.begin(), re.end());
    all.insert(all.end(), im.begin(), im.end());
  }
  return all;
}

TEST(NkfNet, MatchesNumpyReference) {
  auto n = load(seeded_image());
  ASSERT_TRUE(n) << nkf_net_last_error();
  EXPECT_EQ(nkf_net_num_bins(n.get()), F);
  EXPECT_EQ(nkf_net_num_taps(n.get()), L);
  EXPECT_EQ(nkf_net_hparam3(n.get()), D);
  const vx_test::ReferenceFile ref(vx_test::source_path("apps/vantro-models/cpp/nkf/test/fixtures/nkf_reference.txt"));
  const auto got = run(n.get(), 3);
  for (int t = 0; t < 3; ++t) {
    // For t = 1 the real gains are elements 20 to 29 and the imaginary ones 30 to 39.
    const std::vector<float> re(got.begin() + t * 2 * F * L, got.begin() + t * 2 * F * L + F * L);
    const std::vector<float> im(got.begin() + t * 2 * F * L + F * L, got.begin() + (t + 1) * 2 * F * L);
    EXPECT_LT(vx_test::max_abs_diff(re, ref.get("kg_re_" + std::to_string(t))), 1e-5) << t;
    EXPECT_LT(vx_test::max_abs_diff(im, ref.get("kg_im_" + std::to_string(t))), 1e-5) << t;
  }
}

// Results are compared for exact equality, not within a tolerance. The refused calls sit between
// the reset and the final run, so that run would differ from the first if either of them had
// advanced the state.
TEST(NkfNet, HandlesAgreeAndResetEqualsFresh) {
  const auto img = seeded_image();
  auto a = load(img), b = load(img);
  ASSERT_TRUE(a && b);
  const auto first = run(a.get(), 3);
  EXPECT_EQ(run(b.get(), 3), first);

  // Refused calls leave the state alone: a NULL output, a failed computation.
  nkf_net_reset(a.get());
  const Frame f = frame(0);
  // The fill value 7 shows whether a failed call wrote to its output.
  std::vector<float> re(F * L, 7.0f), im(F * L, 7.0f);
  EXPECT_EQ(nkf_net_forward(a.get(), f.x_re.data(), f.x_im.data(), nullptr, im.data()), -1);
  EXPECT_STREQ(nkf_net_last_error(), "null argument");
  // The forced failure is tried only where the test hooks are available; the other checks run
  // regardless.
  if (vx_common::test_hooks_available()) {
    vx_common::fail_next_computes_for_testing(1);
    EXPECT_EQ(nkf_net_forward(a.get(), f.x_re.data(), f.x_im.data(), re.data(), im.data()), -1);
    EXPECT_STREQ(nkf_net_last_error(), "graph computation failed");
    EXPECT_EQ(re, std::vector<float>(F * L, 7.0f));
  }
  EXPECT_EQ(run(a.get(), 3), first);
  nkf_net_reset(nullptr);
}

// Inputs handed over plane by plane give the gains and the state bin-major
// inputs give, to the bit.
TEST(NkfNet, PlaneByPlaneInputsMatchBinMajorOnes) {
  const auto img = seeded_image();
  auto a = load(img), b = load(img);
  ASSERT_TRUE(a && b);
  const auto expected = run(a.get(), 3);
  std::vector<float> got;
  for (int t = 0; t < 3; ++t) {
    const Frame f = frame(t);
    std::vector<float> re_t(F * D), im_t(F * D);
    for (int bin = 0; bin < F; ++bin)
      for (int j = 0; j < D; ++j) {
        // Transposes the frame: bin 2, column 3 moves from index 2 * 5 + 3 = 13 to 3 * 5 + 2 = 17.
        re_t[j * F + bin] = f.x_re[bin * D + j];
        im_t[j * F + bin] = f.x_im[bin * D + j];
      }
    std::vector<float> re(F * L), im(F * L);
    ASSERT_EQ(nkf_net_forward_planes(b.get(), re_t.data(), im_t.data(), re.data(), im.data()), 0);
    got.insert(got.end(), re.begin(), re.end());
    got.insert(got.end(), im.begin(), im.end());
  }
  EXPECT_EQ(got, expected);
  EXPECT_EQ(nkf_net_forward_planes(b.get(), nullptr, nullptr, nullptr, nullptr), -1);
}

TEST(NkfNet, EmbeddedShapeAndNullHandle) {
  auto n = load(read_file(VM_NKF_GGUF));
  ASSERT_TRUE(n) << nkf_net_last_error();
  EXPECT_EQ(nkf_net_num_bins(n.get()), 513);
  EXPECT_EQ(nkf_net_num_taps(n.get()), 4);
  // The width follows from the taps as in the seeded network: 2 * 4 + 1 = 9.
  EXPECT_EQ(nkf_net_hparam3(n.get()), 9);
  EXPECT_EQ(nkf_net_num_bins(nullptr), 0);
  EXPECT_EQ(nkf_net_num_taps(nullptr), 0);
  EXPECT_EQ(nkf_net_hparam3(nullptr), 0);
  std::vector<float> x(513 * 9, 0.1f), re(513 * 4), im(513 * 4);
  EXPECT_EQ(nkf_net_forward(n.get(), x.data(), x.data(), re.data(), im.data()), 0);
  nkf_net_free(nullptr);
}

// The trained network carried in the addon computes the gains PyTorch
// computed for it (tools/train/nkf_train.py writes the fixture): three
// frames of the feature rows below, the recurrent state carried between them.
TEST(NkfNet, EmbeddedNetworkMatchesTheTrainingReference) {
  auto n = load(read_file(VM_NKF_GGUF));
  ASSERT_TRUE(n) << nkf_net_last_error();
  const vx_test::ReferenceFile ref(vx_test::source_path("apps/vantro-models/cpp/nkf/test/fixtures/nkf_trained_reference.txt"));
  constexpr int kBins = 513, kWidth = 9;
  std::vector<float> x_re(kBins * kWidth), x_im(kBins * kWidth), kg_re(kBins * 4), kg_im(kBins * 4);
  for (int t = 0; t < 3; ++t) {
    for (int f = 0; f < kBins; ++f)
      for (int j = 0; j < kWidth; ++j) {
        // Shrinks the features as the bin rises: the amplitude is 2 at bin 0 and 2 / 11.24, about
        // 0.18, at bin 512.
        const double damp = 1.0 + f / 50.0;
        x_re[f * kWidth + j] = static_cast<float>(2.0 * std::cos(0.11 * f + 0.7 * j + 0.9 * t) / damp);
        x_im[f * kWidth + j] = static_cast<float>(2.0 * std::sin(0.07 * f - 0.3 * j + 0.4 * t) / damp);
      }
    ASSERT_EQ(nkf_net_forward(n.get(), x_re.data(), x_im.data(), kg_re.data(), kg_im.data()), 0);
    const auto& want_re = ref.get("kg_re_" + std::to_string(t));
    const auto& want_im = ref.get("kg_im_" + std::to_string(t));
    const float scale = std::max(1e-3f, *std::max_element(want_re.begin(), want_re.end(), [](float a, float b) {
      return std::fabs(a) < std::fabs(b);
    }));
    EXPECT_LT(vx_test::max_abs_diff(kg_re, want_re), 1e-4 * std::fabs(scale) + 1e-6) << "frame " << t;
    EXPECT_LT(vx_test::max_abs_diff(kg_im, want_im), 1e-4 * std::fabs(scale) + 1e-6) << "frame " << t;
  }
}

TEST(NkfNet, RejectsMalformedFiles) {
  EXPECT_EQ(nkf_net_init_from_buffer(nullptr, 4), nullptr);
  EXPECT_STREQ(nkf_net_last_error(), "data is null or empty");

  auto truncated = seeded_image();
  // Cutting 28 of those 32 bytes leaves 4 of the tensor's 8, so its data really is incomplete;
  // cutting 24 or fewer would remove padding alone.
  truncated.resize(truncated.size() - 28);  // into the last tensor (8 bytes, padded to 32)
  // Each image has one defect, paired with the log line it must cause. The short tensor has 7 * 5
  // = 35 elements where 42 are expected, so its size is wrong. The transposed one keeps all 126
  // elements and can be caught only by comparing shapes.
  const struct {
    const char* what;
    std::vector<uint8_t> image;
    const char* log;
  } cases[] = {
      {"missing key", seeded_image({.drop_key = "kgnet.F"}), "hparam error: missing GGUF key: kgnet.F"},
      {"key of the wrong type", seeded_image({.i32_key = "kgnet.L"}), "hparam error: GGUF key is not uint32: kgnet.L"},
      {"missing tensor", seeded_image({.drop_tensor = "gru_i.w_hh"}), "tensor load error: tensor not found: gru_i.w_hh"},
      {"short tensor", seeded_image({.replace_tensor = "fc_out0.real.w", .replace_ne = {H, FC - 1}}),
       "tensor load error: size mismatch: fc_out0.real.w"},
      {"wrong shape", seeded_image({.replace_tensor = "gru_r.w_ih", .replace_ne = {3 * H, FC}}),
       "tensor load error: shape mismatch: gru_r.w_ih"},
      {"slope of two floats", seeded_image({.replace_tensor = "fc_in.prelu", .replace_ne = {2}}),
       "tensor load error: size mismatch: fc_in.prelu"},
      {"missing slope", seeded_image({.drop_tensor = "fc_out.prelu"}), "tensor load error: tensor not found: fc_out.prelu"},
      {"truncated file", truncated, "failed to parse GGUF: tensor fc_out2.imag.b: data beyond the end of the file"},
  };
  vx_test::LogCollector logs("nkf-net");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without clearing, a line logged by an earlier case could satisfy this one.
    logs.clear();
    EXPECT_EQ(load(c.image), nullptr);
    // The last error is the same general message for every case; the specific cause appears only
    // in the log.
    EXPECT_STREQ(nkf_net_last_error(), "failed to load nkf_net model from buffer");
    EXPECT_TRUE(logs.has(c.log)) << ::testing::PrintToString(logs.lines());
  }
}

}  // namespace

// The small-layer kernels against plain double-precision sums, at row
// counts that fall on and between their vector blocks (32 and 16 rows wide,
// then one row at a time), so that every block edge is crossed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "ggml-cpu.h"
#include "ggml.h"
#include "kavlo/testing/gguf_writer.hpp"
#include "vx_common/conformer_ops.hpp"
#include "vx_common/conv_front.hpp"
#include "vx_common/cpu_lanes.hpp"
#include "vx_common/gelu.hpp"
#include "vx_common/gru_cell.hpp"
#include "vx_common/linear.hpp"
#include "vx_common/lstm_cell.hpp"

namespace {

struct Case {
  int rows, cin, out, k;
  bool bias, act;
};

// y = conv/linear(x) through a one-node graph; x [rows, cin], w [k cin, out].
std::vector<float> run(const Case& c, const std::vector<float>& x, const std::vector<float>& w,
                       const std::vector<float>& b) {
  ggml_init_params p{64 * 1024 * 1024, nullptr, false};
  ggml_context* ctx = ggml_init(p);
  ggml_tensor* tx = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c.rows, c.cin);
  ggml_tensor* tw = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c.k * c.cin, c.out);
  ggml_tensor* tb = c.bias ? ggml_new_tensor_1d(ctx, GGML_TYPE_F32, c.out) : nullptr;
  std::copy(x.begin(), x.end(), static_cast<float*>(tx->data));
  std::copy(w.begin(), w.end(), static_cast<float*>(tw->data));
  if (tb) std::copy(b.begin(), b.end(), static_cast<float*>(tb->data));
  ggml_tensor* y = c.k == 1 ? (c.act ? vx_common::linear_prelu(ctx, tx, tw, tb, 0.25f) : vx_common::linear(ctx, tx, tw, tb))
                            : (c.act ? vx_common::conv_same_prelu(ctx, tx, tw, tb, c.k, 0.25f)
                                     : vx_common::conv_same(ctx, tx, tw, tb, c.k));
  ggml_cgraph* gf = ggml_new_graph(ctx);
  ggml_build_forward_expand(gf, y);
  EXPECT_EQ(ggml_graph_compute_with_ctx(ctx, gf, 2), GGML_STATUS_SUCCESS);
  std::vector<float> out(static_cast<const float*>(y->data), static_cast<const float*>(y->data) + c.rows * c.out);
  ggml_free(ctx);
  return out;
}

}  // namespace

TEST(SmallLayerKernels, DenseAndConvolutionRowsMatchPlainSums) {
  const Case cases[] = {
      {1, 9, 18, 1, true, true},     {15, 18, 54, 1, true, false}, {16, 18, 54, 1, false, true},
      {33, 18, 54, 1, true, true},   {57, 9, 18, 1, true, true},   {64, 16, 16, 1, true, false},
      {513, 9, 18, 1, true, true},   {513, 18, 4, 1, true, false}, {33, 8, 24, 3, true, true},
      {65, 16, 16, 3, false, false}, {129, 9, 16, 5, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rows << " rows, " << c.cin << " -> " << c.out << ", k " << c.k);
    const auto x = kavlo::testing::seeded_values(c.rows + 1, size_t(c.rows) * c.cin, 1.0f);
    const auto w = kavlo::testing::seeded_values(c.out + 7, size_t(c.k) * c.cin * c.out, 0.5f);
    const auto b = kavlo::testing::seeded_values(c.cin + 3, size_t(c.out), 0.5f);
    const auto y = run(c, x, w, b);
    const int P = (c.k - 1) / 2;
    for (int o = 0; o < c.out; ++o)
      for (int f = 0; f < c.rows; ++f) {
        double want = c.bias ? b[o] : 0.0;
        for (int ch = 0; ch < c.cin; ++ch)
          for (int j = 0; j < c.k; ++j) {
            const int at = f + j - P;
            if (at >= 0 && at < c.rows) want += double(w[j + c.k * ch + size_t(c.k) * c.cin * o]) * x[at + size_t(c.rows) * ch];
          }
        if (c.act && want < 0) want *= 0.25;
        ASSERT_NEAR(y[f + size_t(c.rows) * o], want, 1e-5 * (1.0 + std::abs(want))) << "row " << f << ", output " << o;
      }
  }
}

TEST(SmallLayerKernels, GruRowsMatchPlainGates) {
  for (int n : {1, 7, 8, 15, 16, 17, 33, 513}) {
    SCOPED_TRACE(n);
    std::vector<std::vector<float>> in;
    for (int k = 0; k < 7; ++k) in.push_back(kavlo::testing::seeded_values(100 * n + k, size_t(n), k == 6 ? 1.0f : 4.0f));
    std::vector<float> out(static_cast<size_t>(n));
    vx_common::gru_cell_row(n, in[0].data(), in[1].data(), in[2].data(), in[3].data(), in[4].data(), in[5].data(),
                            0.1f, -0.2f, 0.3f, -0.4f, in[6].data(), out.data());
    for (int i = 0; i < n; ++i) {
      const auto sig = [](double v) { return 1.0 / (1.0 + std::exp(-v)); };
      const double r = sig(in[0][i] + in[3][i] + 0.1), z = sig(in[1][i] + in[4][i] - 0.2);
      const double c = std::tanh(in[2][i] + 0.3 + r * (in[5][i] - 0.4));
      ASSERT_NEAR(out[i], c + z * (in[6][i] - c), 2e-6) << "row " << i;
    }
  }
}

// The one-operation LSTM step gives the floats of ggml's own operations, at
// widths that do and do not split evenly over the threads.
TEST(SmallLayerKernels, LstmStepIsGgmlsOperationsToTheBit) {
  for (int64_t H : {1, 5, 64, 643}) {
    SCOPED_TRACE(H);
    ggml_init_params p{16 * 1024 * 1024, nullptr, false};
    ggml_context* ctx = ggml_init(p);
    auto make = [&](int64_t n, uint32_t seed, float scale) {
      ggml_tensor* t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n);
      const auto v = kavlo::testing::seeded_values(seed, static_cast<size_t>(n), scale);
      std::copy(v.begin(), v.end(), static_cast<float*>(t->data));
      return t;
    };
    ggml_tensor* gx = make(4 * H, 1, 4.0f);
    ggml_tensor* gh = make(4 * H, 2, 4.0f);
    ggml_tensor* b = make(4 * H, 3, 1.0f);
    ggml_tensor* c = make(H, 4, 3.0f);
    const vx_common::LstmStep want = vx_common::lstm_cell(ctx, gx, gh, b, c, false);
    const vx_common::LstmStep got = vx_common::lstm_cell(ctx, gx, gh, b, c, true);
    ggml_cgraph* gf = ggml_new_graph(ctx);
    for (ggml_tensor* t : {want.h, want.c, got.h, got.c}) ggml_build_forward_expand(gf, t);
    ASSERT_EQ(ggml_graph_compute_with_ctx(ctx, gf, 3), GGML_STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(want.h->data, got.h->data, static_cast<size_t>(H) * sizeof(float)), 0);
    EXPECT_EQ(std::memcmp(want.c->data, got.c->data, static_cast<size_t>(H) * sizeof(float)), 0);
    ggml_free(ctx);
  }
}

// The looked-up GELU gives ggml_gelu's floats in every vector form: over
// every half-precision value and its neighbours (which round to it or the
// next one), the edges at +-10, infinities and NaN, in rows that end inside
// a vector block.
TEST(GeluKernel, SameFloatsAsGgml) {
  std::vector<float> x;
  for (uint32_t i = 0; i < (1u << 16); ++i) {
    const float v = ggml_fp16_to_fp32(static_cast<ggml_fp16_t>(i));
    x.insert(x.end(), {v, std::nextafter(v, -INFINITY), std::nextafter(v, INFINITY)});
  }
  for (float e : {-10.0f, 10.0f})
    for (float v = std::nextafter(e, -INFINITY), k = 0; k < 8; ++k, v = std::nextafter(v, INFINITY)) x.push_back(v);
  x.insert(x.end(), {INFINITY, -INFINITY, NAN, -NAN, 1e30f, -1e30f, 0.0f, -0.0f, 9.99f, -9.99f});
  const auto r = kavlo::testing::seeded_values(5, 1001, 12.0f);
  x.insert(x.end(), r.begin(), r.end());
  const int64_t cols = 37, rows = (static_cast<int64_t>(x.size()) + 3 * cols - 1) / (3 * cols) * 3;
  x.resize(static_cast<size_t>(cols * rows), 0.5f);

  ggml_init_params p{x.size() * 12 * sizeof(float) + (1 << 20), nullptr, false};
  ggml_context* ctx = ggml_init(p);
  ggml_tensor* tx = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, cols, rows);
  std::copy(x.begin(), x.end(), static_cast<float*>(tx->data));
  ggml_tensor* want = ggml_gelu(ctx, tx);
  ggml_cgraph* gf = ggml_new_graph(ctx);
  ggml_build_forward_expand(gf, want);
  ASSERT_EQ(ggml_graph_compute_with_ctx(ctx, gf, 2), GGML_STATUS_SUCCESS);
  const auto* w = static_cast<const float*>(want->data);
  for (int lanes : {1, 8, 16}) {
    SCOPED_TRACE(lanes);
    vx_common::set_float_lanes_for_testing(lanes);
    ggml_tensor* got = vx_common::gelu(ctx, tx);
    ggml_cgraph* g2 = ggml_new_graph(ctx);
    ggml_build_forward_expand(g2, got);
    ASSERT_EQ(ggml_graph_compute_with_ctx(ctx, g2, 3), GGML_STATUS_SUCCESS);
    const auto* y = static_cast<const float*>(got->data);
    int bad = 0;
    for (size_t i = 0; i < x.size() && bad < 5; ++i) {
      const bool same = std::isnan(w[i]) ? std::isnan(y[i]) : std::memcmp(&w[i], &y[i], sizeof(float)) == 0;
      if (!same) {
        ++bad;
        ADD_FAILURE() << "x " << x[i] << ": ggml " << w[i] << ", kernel " << y[i];
      }
    }
  }
  vx_common::set_float_lanes_for_testing(0);
  // With a border: ggml_gelu then ggml_pad_ext by one on the second and
  // third dimensions, to the bit.
  ggml_tensor* x4 = ggml_reshape_4d(ctx, tx, cols, rows / 3, 3, 1);
  ggml_tensor* padded = ggml_pad_ext(ctx, ggml_gelu(ctx, x4), 0, 0, 1, 1, 1, 1, 0, 0);
  ggml_tensor* bordered = vx_common::gelu_bordered(ctx, x4);
  ggml_cgraph* g3 = ggml_new_graph(ctx);
  ggml_build_forward_expand(g3, padded);
  ggml_build_forward_expand(g3, bordered);
  ASSERT_EQ(ggml_graph_compute_with_ctx(ctx, g3, 3), GGML_STATUS_SUCCESS);
  ASSERT_TRUE(ggml_are_same_shape(padded, bordered));
  const auto* pw = static_cast<const float*>(padded->data);
  const auto* pb = static_cast<const float*>(bordered->data);
  int bad = 0;
  for (int64_t i = 0; i < ggml_nelements(padded) && bad < 5; ++i)
    if (std::isnan(pw[i]) ? !std::isnan(pb[i]) : std::memcmp(&pw[i], &pb[i], sizeof(float)) != 0) {
      ++bad;
      ADD_FAILURE() << "element " << i << ": " << pw[i] << " vs " << pb[i];
    }
  ggml_free(ctx);
}

namespace {

// The largest difference between ggml's convolution out [Fo, To, C, B] and
// the kernel's got [C, Fo, To, B].
float max_channel_last_diff(const ggml_tensor* want, const ggml_tensor* got) {
  const int64_t Fo = want->ne[0], To = want->ne[1], C = want->ne[2], B = want->ne[3];
  EXPECT_EQ(got->ne[0], C);
  EXPECT_EQ(got->ne[1], Fo);
  EXPECT_EQ(got->ne[2], To);
  EXPECT_EQ(got->ne[3], B);
  const auto* w = static_cast<const float*>(want->data);
  const auto* g = static_cast<const float*>(got->data);
  float worst = 0.0f;
  for (int64_t b = 0; b < B; ++b)
    for (int64_t c = 0; c < C; ++c)
      for (int64_t t = 0; t < To; ++t)
        for (int64_t f = 0; f < Fo; ++f)
          worst = std::max(worst, std::fabs(w[((b * C + c) * To + t) * Fo + f] - g[((b * To + t) * Fo + f) * C + c]));
  return worst;
}

// The same for two tensors of one layout.
float max_same_layout_diff(const ggml_tensor* want, const ggml_tensor* got) {
  for (int i = 0; i < 4; ++i) EXPECT_EQ(want->ne[i], got->ne[i]);
  const auto* w = static_cast<const float*>(want->data);
  const auto* g = static_cast<const float*>(got->data);
  float worst = 0.0f;
  for (int64_t i = 0; i < ggml_nelements(want); ++i) worst = std::max(worst, std::fabs(w[i] - g[i]));
  return worst;
}

}  // namespace

// The front end's 3 x 3 stride-2 convolutions, channel-last, against ggml's
// own (F32 patches times the taps for the one-channel one, its depthwise
// convolution, both with zero padding one), at every vector width, over channel counts with whole and
// partial vectors and odd image sizes down to one position.
TEST(FrontEndConvolutions, MatchGgmlAtEveryWidth) {
  struct Shape {
    int64_t c, f, t, b;
  };
  for (Shape s : {Shape{4, 16, 13, 1}, {20, 17, 9, 2}, {37, 5, 1, 1}, {1, 1, 1, 1}, {256, 32, 14, 2}, {24, 3, 2, 3}}) {
    SCOPED_TRACE(testing::Message() << "C " << s.c << " F " << s.f << " T " << s.t << " B " << s.b);
    ggml_init_params p{256 * 1024 * 1024, nullptr, false};
    ggml_context* ctx = ggml_init(p);
    const auto fill = [](ggml_tensor* t, uint32_t seed, float scale) {
      const auto v = kavlo::testing::seeded_values(seed, static_cast<size_t>(ggml_nelements(t)), scale);
      std::copy(v.begin(), v.end(), static_cast<float*>(t->data));
      return v;
    };
    ggml_tensor* w = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 3, 3, 1, s.c);
    const auto wv = fill(w, 3, 0.5f);
    ggml_tensor* bias = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, s.c);
    fill(bias, 4, 0.3f);
    ggml_tensor* taps = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, s.c, 9);
    const auto tv = vx_common::transpose_taps(wv, s.c);
    std::copy(tv.begin(), tv.end(), static_cast<float*>(taps->data));
    // One channel in: [F, T, 1, B] for ggml, [F, T, B] for the kernel.
    ggml_tensor* x1 = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, s.f, s.t, 1, s.b);
    fill(x1, 5, 2.0f);
    // Many channels in, channel-first for ggml and channel-last for the kernel.
    ggml_tensor* xc = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, s.f, s.t, s.c, s.b);
    const auto xv = fill(xc, 6, 2.0f);
    ggml_tensor* xl = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, s.c, s.f, s.t, s.b);
    auto* xlv = static_cast<float*>(xl->data);
    for (int64_t b = 0; b < s.b; ++b)
      for (int64_t c = 0; c < s.c; ++c)
        for (int64_t t = 0; t < s.t; ++t)
          for (int64_t f = 0; f < s.f; ++f)
            xlv[((b * s.t + t) * s.f + f) * s.c + c] = xv[static_cast<size_t>(((b * s.c + c) * s.t + t) * s.f + f)];
    ggml_tensor* b4 = ggml_reshape_4d(ctx, bias, 1, 1, s.c, 1);
    // ggml_conv_2d rounds its patches to half precision: the one-channel
    // reference is its F32 patches times the taps, channel-last already.
    ggml_tensor* cols = ggml_im2col(ctx, w, x1, 2, 2, 1, 1, 1, 1, true, GGML_TYPE_F32);  // [9, Fo, To, B]
    ggml_tensor* prod = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, w, 9, s.c),
                                     ggml_reshape_2d(ctx, cols, 9, cols->ne[1] * cols->ne[2] * cols->ne[3]));
    prod = ggml_reshape_4d(ctx, prod, s.c, cols->ne[1], cols->ne[2], cols->ne[3]);  // [C, Fo, To, B]
    ggml_tensor* want1 = ggml_relu(ctx, ggml_add(ctx, prod, bias));
    ggml_tensor* want_dw = ggml_add(ctx, ggml_conv_2d_dw_direct(ctx, w, xc, 2, 2, 1, 1, 1, 1), b4);
    ggml_tensor* want_dw_relu = ggml_relu(ctx, want_dw);
    ggml_tensor* want_gelu = ggml_pad_ext(ctx, ggml_gelu(ctx, prod), 0, 0, 1, 1, 1, 1, 0, 0);
    ggml_cgraph* gf = ggml_new_graph(ctx);
    for (ggml_tensor* t : {want1, want_dw, want_dw_relu, want_gelu}) ggml_build_forward_expand(gf, t);
    ASSERT_EQ(ggml_graph_compute_with_ctx(ctx, gf, 2), GGML_STATUS_SUCCESS);
    for (int lanes : {1, 8, 16}) {
      SCOPED_TRACE(lanes);
      vx_common::set_float_lanes_for_testing(lanes);
      using vx_common::FrontActivation;
      ggml_tensor* x13 = ggml_reshape_3d(ctx, x1, s.f, s.t, s.b);
      ggml_tensor* got1 = vx_common::conv3x3_s2_single(ctx, x13, taps, bias, FrontActivation::Relu);
      ggml_tensor* got_dw = vx_common::depthwise3x3_s2(ctx, xl, taps, bias, FrontActivation::None);
      ggml_tensor* got_dw_relu = vx_common::depthwise3x3_s2(ctx, xl, taps, bias, FrontActivation::Relu);
      // GELU inside a zero border, without a bias: ggml's convolution, its
      // GELU and a pad by one on both spatial axes, to within the half
      // precision step the GELU's table takes its input in.
      ggml_tensor* got_gelu = vx_common::conv3x3_s2_single(ctx, x13, taps, nullptr, FrontActivation::Gelu, 1);
      ggml_cgraph* g2 = ggml_new_graph(ctx);
      for (ggml_tensor* t : {got1, got_dw, got_dw_relu, got_gelu}) ggml_build_forward_expand(g2, t);
      ASSERT_EQ(ggml_graph_compute_with_ctx(ctx, g2, 3), GGML_STATUS_SUCCESS);
      EXPECT_LT(max_same_layout_diff(want1, got1), 2e-5f);
      EXPECT_LT(max_channel_last_diff(want_dw, got_dw), 2e-5f);
      EXPECT_LT(max_channel_last_diff(want_dw_relu, got_dw_relu), 2e-5f);
      EXPECT_LT(max_same_layout_diff(want_gelu, got_gelu), 8e-3f);
    }
    vx_common::set_float_lanes_for_testing(0);
    ggml_free(ctx);
  }
}

// The conformers' element-wise operations against the ggml operations they
// replace, at each vector width, over row widths with whole and partial
// blocks of eight and a padded norm.
TEST(ConformerOperations, MatchGgmlAtEveryWidth) {
  for (int64_t n : {1, 7, 37, 512}) {
    for (int64_t rows : {1, 5}) {
      SCOPED_TRACE(testing::Message() << "width " << n << " rows " << rows);
      ggml_init_params p{64 * 1024 * 1024, nullptr, false};
      ggml_context* ctx = ggml_init(p);
      auto make = [&](int64_t ne0, int64_t ne1, uint32_t seed) {
        ggml_tensor* t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, ne0, ne1);
        const auto v = kavlo::testing::seeded_values(seed, static_cast<size_t>(ne0 * ne1), 3.0f);
        std::copy(v.begin(), v.end(), static_cast<float*>(t->data));
        return t;
      };
      ggml_tensor* x = make(n, rows, 1);
      ggml_tensor* h = make(n, rows, 2);
      ggml_tensor* y2 = make(2 * n, rows, 3);
      ggml_tensor* w = make(n, 1, 4);
      ggml_tensor* b = make(n, 1, 5);
      ggml_tensor* b2 = make(2 * n, 1, 6);
      // A row mask of ones and zeros, the last row all zeros.
      ggml_tensor* mask = make(n, rows, 7);
      for (int64_t i = 0; i < n * rows; ++i) {
        float& e = static_cast<float*>(mask->data)[i];
        e = (i / n == rows - 1 || e < 0.0f) ? 0.0f : 1.0f;
      }
      auto all = [&](bool cpu) {
        return std::vector<ggml_tensor*>{
            vx_common::conformer_layer_norm(ctx, x, w, b, 1e-5f, cpu),
            vx_common::conformer_layer_norm(ctx, x, nullptr, nullptr, 1e-5f, cpu),
            vx_common::conformer_layer_norm(ctx, x, w, b, 1e-5f, cpu, rows + 3),
            vx_common::conformer_glu(ctx, y2, cpu),
            vx_common::conformer_bias_relu(ctx, x, b, cpu),
            vx_common::conformer_scale_shift(ctx, x, w, b, cpu),
            vx_common::conformer_add_half(ctx, x, h, cpu),
            vx_common::conformer_glu(ctx, y2, cpu, b2),
            vx_common::conformer_bias_silu(ctx, x, b, cpu),
            vx_common::conformer_add_bias(ctx, x, h, b, cpu)};
      };
      const auto want = all(false);
      ggml_cgraph* gf = ggml_new_graph(ctx);
      for (ggml_tensor* t : want) ggml_build_forward_expand(gf, t);
      ASSERT_EQ(ggml_graph_compute_with_ctx(ctx, gf, 2), GGML_STATUS_SUCCESS);
      for (int lanes : {1, 8, 16}) {
        SCOPED_TRACE(lanes);
        vx_common::set_float_lanes_for_testing(lanes);
        const auto got = all(true);
        ggml_cgraph* g2 = ggml_new_graph(ctx);
        for (ggml_tensor* t : got) ggml_build_forward_expand(g2, t);
        ASSERT_EQ(ggml_graph_compute_with_ctx(ctx, g2, 3), GGML_STATUS_SUCCESS);
        for (size_t i = 0; i < got.size(); ++i) {
          SCOPED_TRACE(i);
          // The norms' variance is summed in another order than ggml's
          // plain build may sum it; the rest are the same steps.
          EXPECT_LT(max_same_layout_diff(want[i], got[i]), i < 3 ? 2e-5f : 1e-6f);
        }
        // The gated unit with its bias, masked, time-major between margins
        // of 2 and 3 steps: the masked values of the unit above, zeros
        // elsewhere.
        ggml_tensor* tm = vx_common::conformer_glu_time_major(ctx, y2, b2, mask, 2, 3);
        ASSERT_NE(tm, nullptr);
        ggml_cgraph* g3 = ggml_new_graph(ctx);
        ggml_build_forward_expand(g3, tm);
        ASSERT_EQ(ggml_graph_compute_with_ctx(ctx, g3, 3), GGML_STATUS_SUCCESS);
        const float* unit = static_cast<const float*>(want[7]->data);
        const float* m = static_cast<const float*>(mask->data);
        float worst = 0.0f;
        for (int64_t c = 0; c < n; ++c)
          for (int64_t s = 0; s < rows + 5; ++s) {
            const float v = static_cast<const float*>(tm->data)[c * (rows + 5) + s];
            const int64_t t = s - 2;
            const float w = t >= 0 && t < rows ? unit[t * n + c] * m[t * n + c] : 0.0f;
            worst = std::max(worst, std::fabs(v - w));
          }
        EXPECT_LT(worst, 1e-6f);
      }
      vx_common::set_float_lanes_for_testing(0);
      ggml_free(ctx);
    }
  }
}

#include "gtcrn_net.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>
#include <spdlog/spdlog.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "vx_common/c_boundary.hpp"
#include "vx_common/compute.hpp"
#include "vx_common/cpu_backend.hpp"
#include "vx_common/gguf_image.hpp"
#include "vx_common/gru_cell.hpp"
#include "vx_common/linear.hpp"
#include "vx_common/net_load.hpp"
#include "vx_log.h"
#include "vx_common/context.hpp"

// The network as one ggml graph over a single STFT frame. A feature map is
// [W, C]: frequency positions along ne0, channels along ne1. Time context is
// carried in the GT-conv blocks' caches and attention states, kept with the
// weights and updated in place by the operations that read them, and in the
// dual-path blocks' state tensors, graph inputs the host copies in and out.
//
// The graph runs once per 16 ms of audio, so its node count and the cost of
// each node matter as much as its arithmetic. Its parts are computed in an
// equivalent but cheaper form than a literal transcription of the network,
// every value rounded as in that transcription:
// - subband feature extraction is the shifted-copy layout it defines
//   (subband_op: kernel 3, padding 1) instead of convolutions with one-hot
//   kernels; inside the GT-conv blocks, where a 1x1 convolution follows it,
//   the two are one 3-tap convolution;
// - the depthwise convolution over the causal time context of a GT-conv
//   block is one operation (conv_time_op) reading the two cached frames and
//   the new one from a ring of the last 2d frames, into which it then writes
//   the new frame (no shifting or concatenation of the cache per frame);
// - a GT-conv block's temporal attention, from the channel energies to the
//   shuffled output, is one operation (attention_op);
// - the four within-frame GRUs of a dual-path block (two channel halves, each
//   forward and reverse, hidden 4) run as one GRU of hidden 16 with
//   block-diagonal weights built at load, the reverse ones reading the
//   position-reversed input; the W-step recursion over the frequency
//   positions is one operation (intra_gru_op) instead of an unrolled chain of
//   some 400 nodes;
// - the element-wise steps after an operation (biases, activations, skip
//   connections, a layer norm's affine part and residual, the mask) are
//   taken in that operation.

namespace {

thread_local std::string t_last_error;
void set_error(const std::string& text) { t_last_error = text; }

spdlog::logger* logger() {
  static spdlog::logger* l = vx_log::get_logger("gtcrn");
  return l;
}

using vx_common::LoadError;

[[noreturn]] void fail_load(const std::string& log_text) {
  logger()->error("{}", log_text);
  throw LoadError{log_text};
}

constexpr int kIaHidden = 4;   // within-frame GRU hidden size per direction
constexpr int kIaGates = 3 * kIaHidden;
constexpr int kIaComb = 4 * kIaHidden;  // the four GRUs side by side

struct Gru {
  ggml_tensor *w_ih = nullptr, *b_ih = nullptr, *w_hh = nullptr, *b_hh = nullptr;
};

// The causal context of a GT-conv block's depthwise convolution: the last
// 2d frames [W, C] in a ring of 2d slots, `head` the slot of the oldest. The
// convolution reads it and writes its new frame over the oldest; forward()
// moves the head once the whole frame has been computed.
struct TimeConv {
  int dilation;
  float slope;
  int head;
};

struct GtBlock {
  int dilation = 1;
  ggml_tensor* pc1_w = nullptr;  // [3H, C]
  ggml_tensor* pc1_b = nullptr;
  float pa1 = 0.0f;
  ggml_tensor* dc_w = nullptr;  // [3, 3, C] as stored: frequency tap, time tap, channel
  ggml_tensor* dc_b = nullptr;
  float da = 0.0f;
  TimeConv conv_time{};  // parameters of conv_time_op
  ggml_tensor* cache = nullptr;  // the ring [W, 2d C], kept with the weights
  ggml_tensor* att_state = nullptr;  // [C]: the attention GRU's state, kept with the weights
  ggml_tensor* pc2_w = nullptr;  // [C, H]
  ggml_tensor* pc2_b = nullptr;
  // The temporal attention's GRU (input H, hidden C) and dense layer (C to
  // H) in one tensor, one after the other: w_ih, b_ih [3C], w_hh, b_hh [3C],
  // fc.w, fc.b [H], the three weights transposed (element (i, r) of input i
  // and output r at i * outputs + r).
  ggml_tensor* att = nullptr;
};

struct DpBlock {
  Gru ia;  // combined: w_ih [2C, 48], w_hh [16, 48]
  ggml_tensor *ia_fc_w = nullptr, *ia_fc_b = nullptr, *ia_ln_w = nullptr, *ia_ln_b = nullptr;
  Gru ie1, ie2;
  ggml_tensor *ie_fc_w = nullptr, *ie_fc_b = nullptr, *ie_ln_w = nullptr, *ie_ln_b = nullptr;
};

// The across-frame GRU states of the two dual-path blocks (two each).
constexpr int kStates = 4;

}  // namespace

struct GtcrnNet : vx_common::NetResources {
  int F = 257, S1 = 65, S2 = 64, B = 129, C = 16, W = 33, dp_hidden = 16;
  int H = 8;

  ggml_tensor *erb_w = nullptr, *erb_iw = nullptr;
  ggml_tensor *enc0_w = nullptr, *enc0_b = nullptr;  // enc0_w as [45, C]
  ggml_tensor *enc1_w = nullptr, *enc1_b = nullptr;  // enc1_w as [5, H, C]
  float enc0_act = 0.0f, enc1_act = 0.0f;
  GtBlock enc[3], dec[3];
  DpBlock dp[2];
  ggml_tensor *dec3_w = nullptr, *dec3_b = nullptr, *dec4_w = nullptr, *dec4_b = nullptr;
  float dec3_act = 0.0f;

  ggml_tensor *spec_r = nullptr, *spec_i = nullptr, *eps = nullptr;
  ggml_tensor* enh = nullptr;  // [F, 2]: the real parts, then the imaginary ones
  ggml_tensor* state_in[kStates] = {};
  ggml_tensor* state_out[kStates] = {};

  // Streaming state, one array per state_in tensor; the GT-conv blocks keep
  // theirs (convolution rings, attention states) with the weights.
  std::vector<float> state[kStates];
};

namespace {

// --- loading ---------------------------------------------------------------

class FileWeights {
 public:
  explicit FileWeights(const vx_common::GgufImage& img) : img_(img) {}

  // Reads a stored tensor of the given shape (unit dimensions aside).
  const std::vector<float>& read(const std::string& name, std::initializer_list<int64_t> ne, bool flat_ok = false) {
    int64_t n = 1;
    for (int64_t d : ne) n *= d;
    std::vector<float> v(static_cast<size_t>(n), 0.0f);
    const auto st = img_.read_tensor(name.c_str(), GGML_TYPE_F32, ne, v.data(), v.size() * sizeof(float), flat_ok);
    const char* prefix = nullptr;
    switch (st) {
      case vx_common::TensorStatus::Ok: break;
      case vx_common::TensorStatus::NotFound: prefix = "not found: "; break;
      case vx_common::TensorStatus::MetaNotFound: prefix = "meta not found: "; break;
      case vx_common::TensorStatus::WrongType: prefix = "type: "; break;
      case vx_common::TensorStatus::WrongShape: prefix = "shape: "; break;
      case vx_common::TensorStatus::WrongSize: prefix = "size: "; break;
      case vx_common::TensorStatus::SeekFailed: prefix = "seek: "; break;
      case vx_common::TensorStatus::ReadFailed: prefix = "read: "; break;
    }
    if (prefix) fail_load("load: " + std::string(prefix) + name);
    return values_[name] = std::move(v);
  }

  float slope(const std::string& name) { return read(name, {1})[0]; }

  const std::vector<float>& get(const std::string& name) const { return values_.at(name); }

 private:
  const vx_common::GgufImage& img_;
  std::map<std::string, std::vector<float>> values_;
};

// A weight created on the backend, with the host values it receives once the
// buffer exists.
struct Upload {
  ggml_tensor* t;
  std::vector<float> values;
};

struct Builder {
  GtcrnNet& m;
  FileWeights& fw;
  std::vector<Upload> uploads;

  ggml_tensor* make(std::vector<float> values, std::initializer_list<int64_t> ne) {
    std::vector<int64_t> dims(ne);
    ggml_tensor* t = ggml_new_tensor(m.weights_ctx, GGML_TYPE_F32, static_cast<int>(dims.size()), dims.data());
    uploads.push_back({t, std::move(values)});
    return t;
  }
  ggml_tensor* file(const std::string& name, std::initializer_list<int64_t> ne, bool flat_ok = false) {
    return make(fw.read(name, ne, flat_ok), ne);
  }
  // A stored [1, a, b] weight used with its last two dimensions swapped:
  // returns it as [b, a].
  ggml_tensor* swapped(const std::string& name, int64_t a, int64_t b) {
    const auto& v = fw.read(name, {1, a, b});
    std::vector<float> t(v.size());
    for (int64_t i = 0; i < a; ++i)
      for (int64_t j = 0; j < b; ++j) t[j + b * i] = v[i + a * j];
    return make(std::move(t), {b, a});
  }
  Gru gru(const std::string& p, int64_t in, int64_t hid) {
    Gru g;
    g.w_ih = file(p + ".w_ih", {in, 3 * hid});
    g.b_ih = file(p + ".b_ih", {3 * hid});
    g.w_hh = file(p + ".w_hh", {hid, 3 * hid});
    g.b_hh = file(p + ".b_hh", {3 * hid});
    return g;
  }

  void gt_block(GtBlock& b, const std::string& p, bool decoder, int dilation) {
    const int C = m.C, H = m.H;
    b.dilation = dilation;
    b.pc1_w = decoder ? swapped(p + ".pc1.w", C, 3 * H) : make(fw.read(p + ".pc1.w", {1, 3 * H, C}), {3 * H, C});
    b.pc1_b = file(p + ".pc1.b", {C});
    b.pa1 = fw.slope(p + ".pa1");
    b.dc_w = file(p + ".dc.w", {3, 3, C});
    b.dc_b = file(p + ".dc.b", {C});
    b.da = fw.slope(p + ".da");
    b.conv_time = {dilation, b.da, 0};
    b.cache = ggml_new_tensor_2d(m.weights_ctx, GGML_TYPE_F32, m.W, int64_t{2} * dilation * C);
    b.att_state = ggml_new_tensor_1d(m.weights_ctx, GGML_TYPE_F32, C);
    b.pc2_w = decoder ? swapped(p + ".pc2.w", H, C) : make(fw.read(p + ".pc2.w", {1, C, H}), {C, H});
    b.pc2_b = file(p + ".pc2.b", {H});
    std::vector<float> att;
    const auto append = [&](const std::string& name, int64_t n) {
      const auto& v = fw.read(name, {n});
      att.insert(att.end(), v.begin(), v.end());
    };
    // A dense weight [in, out] as stored (input fastest), transposed.
    const auto append_t = [&](const std::string& name, int64_t in, int64_t out) {
      const auto& v = fw.read(name, {in, out});
      for (int64_t i = 0; i < in; ++i)
        for (int64_t r = 0; r < out; ++r) att.push_back(v[static_cast<size_t>(i + in * r)]);
    };
    append_t(p + ".tra.gru.w_ih", H, 3 * C);
    append(p + ".tra.gru.b_ih", 3 * C);
    append_t(p + ".tra.gru.w_hh", C, 3 * C);
    append(p + ".tra.gru.b_hh", 3 * C);
    append_t(p + ".tra.fc.w", C, H);
    append(p + ".tra.fc.b", H);
    const auto n = static_cast<int64_t>(att.size());
    b.att = make(std::move(att), {n});
  }

  // A layer-norm weight stored [C, W] (channel fastest), returned for maps
  // laid out [W, C].
  ggml_tensor* ln_param(const std::string& name) {
    const int64_t C = m.C, W = m.W;
    const auto& v = fw.read(name, {C * W}, true);
    std::vector<float> t(v.size());
    for (int64_t w = 0; w < W; ++w)
      for (int64_t c = 0; c < C; ++c) t[w + W * c] = v[c + C * w];
    return make(std::move(t), {W, C});
  }

  void dp_block(DpBlock& d, const std::string& p) {
    const int C = m.C, H = m.H;
    // The four within-frame GRUs, read in file order, then merged. Combined
    // hidden unit q * 4 + u belongs to GRU q = r1.fwd, r1.rev, r2.fwd, r2.rev;
    // combined gate row g * 16 + q * 4 + u. GRUs 0 and 1 read channels
    // 0 .. H-1, GRUs 2 and 3 channels H .. C-1.
    static const char* const kIa[4] = {"ia.r1.fwd", "ia.r1.rev", "ia.r2.fwd", "ia.r2.rev"};
    std::vector<float> w_ih(static_cast<size_t>(C) * 3 * kIaComb, 0.0f), b_ih(3 * kIaComb, 0.0f);
    std::vector<float> w_hh(static_cast<size_t>(kIaComb) * 3 * kIaComb, 0.0f), b_hh(3 * kIaComb, 0.0f);
    for (int q = 0; q < 4; ++q) {
      const std::string g = p + "." + kIa[q];
      const auto& wi = fw.read(g + ".w_ih", {H, kIaGates});
      const auto& bi = fw.read(g + ".b_ih", {kIaGates});
      const auto& wh = fw.read(g + ".w_hh", {kIaHidden, kIaGates});
      const auto& bh = fw.read(g + ".b_hh", {kIaGates});
      const int in_off = q < 2 ? 0 : H;
      for (int gate = 0; gate < 3; ++gate) {
        for (int u = 0; u < kIaHidden; ++u) {
          const int src = gate * kIaHidden + u;  // row of the single GRU
          const int dst = gate * kIaComb + q * kIaHidden + u;
          for (int i = 0; i < H; ++i) w_ih[(in_off + i) + C * dst] = wi[i + H * src];
          for (int j = 0; j < kIaHidden; ++j) w_hh[(q * kIaHidden + j) + kIaComb * dst] = wh[j + kIaHidden * src];
          b_ih[dst] = bi[src];
          b_hh[dst] = bh[src];
        }
      }
    }
    d.ia.w_ih = make(std::move(w_ih), {C, 3 * kIaComb});
    d.ia.b_ih = make(std::move(b_ih), {3 * kIaComb});
    d.ia.w_hh = make(std::move(w_hh), {kIaComb, 3 * kIaComb});
    d.ia.b_hh = make(std::move(b_hh), {3 * kIaComb});
    d.ia_fc_w = file(p + ".ia.fc.w", {C, C});
    d.ia_fc_b = file(p + ".ia.fc.b", {C});
    d.ia_ln_w = ln_param(p + ".ia.ln.w");
    d.ia_ln_b = ln_param(p + ".ia.ln.b");
    d.ie1 = gru(p + ".ie.r1", H, H);
    d.ie2 = gru(p + ".ie.r2", H, H);
    d.ie_fc_w = file(p + ".ie.fc.w", {C, C});
    d.ie_fc_b = file(p + ".ie.fc.b", {C});
    d.ie_ln_w = ln_param(p + ".ie.ln.w");
    d.ie_ln_b = ln_param(p + ".ie.ln.b");
  }
};

void read_hparams(const vx_common::GgufImage& img, GtcrnNet& m) {
  const vx_common::U32Param keys[] = {
      {"gtcrn.fft_size", &m.F}, {"gtcrn.erb_subband_1", &m.S1}, {"gtcrn.erb_subband_2", &m.S2},
      {"gtcrn.erb_bands", &m.B}, {"gtcrn.hidden_ch", &m.C},     {"gtcrn.dpgrnn_width", &m.W},
      {"gtcrn.dpgrnn_hidden", &m.dp_hidden}};
  vx_common::read_u32_params(img, keys, 0, 1u << 16,
                             {"hparam: missing: ", "hparam: not uint32: ", "hparam: out of range: "}, fail_load);
  m.H = m.C / 2;
  // Sizes the graph's reshapes need: two stride-2 encoder convolutions
  // (kernel 5, padding 2) from B bands down to W, mirrored exactly by the
  // two transposed convolutions of the decoder; channel halves of 8 for the
  // within-frame GRU pairs (2 directions x hidden 4).
  const int e0 = m.B >= 1 ? (m.B - 1) / 2 + 1 : 0;
  const int e1 = e0 >= 1 ? (e0 - 1) / 2 + 1 : 0;
  if (m.S1 < 1 || m.S2 < 1 || m.F <= m.S1) fail_load("hparam: subbands do not fit fft_size");
  if (m.B != m.S1 + m.S2) fail_load("hparam: erb_bands differs from erb_subband_1 + erb_subband_2");
  if (m.C != 4 * kIaHidden) fail_load("hparam: hidden_ch must be 16");
  if (m.W != e1 || 2 * e1 - 1 != e0 || 2 * e0 - 1 != m.B)
    fail_load("hparam: dpgrnn_width does not match the encoder");
}

// --- graph -------------------------------------------------------------------

// The AVX2 forms of the loops below multiply and add separately, never
// fused (the file is built without contraction), so that every value is
// rounded exactly as in the scalar loop it stands for.
#if defined(__x86_64__)
#define GT_AVX2 __attribute__((target("avx2")))

bool use_avx2() { return vx_common::cpu_has_avx2_fma(); }

// conv_time_op's positions 1 .. Wd-2 of one channel, PReLU included, in
// blocks of 8, the last block overlapping the one before; Wd >= 10.
GT_AVX2 void time_conv_inner_avx2(int64_t Wd, const float* const* cols, const float* wc, float bias, float slope,
                                  float* acc) {
  const __m256 zero = _mm256_setzero_ps(), sl = _mm256_set1_ps(slope);
  for (int64_t f = 1;; f += 8) {
    if (f + 8 > Wd - 1) f = Wd - 9;
    __m256 a = _mm256_set1_ps(bias);
    for (int t = 0; t < 3; ++t) {
      const float* col = cols[t] + f;
      a = _mm256_add_ps(a, _mm256_mul_ps(_mm256_set1_ps(wc[3 * t]), _mm256_loadu_ps(col - 1)));
      a = _mm256_add_ps(a, _mm256_mul_ps(_mm256_set1_ps(wc[3 * t + 1]), _mm256_loadu_ps(col)));
      a = _mm256_add_ps(a, _mm256_mul_ps(_mm256_set1_ps(wc[3 * t + 2]), _mm256_loadu_ps(col + 1)));
    }
    const __m256 keep = _mm256_cmp_ps(a, zero, _CMP_GE_OQ);
    _mm256_storeu_ps(acc + f, _mm256_blendv_ps(_mm256_mul_ps(a, sl), a, keep));
    if (f + 8 >= Wd - 1) break;
  }
}

// v[i] = 0 + xs[0][i] w[0] + xs[1][i] w[1] + ..., the products added in
// order, for i below the returned count (L rounded down to 8).
GT_AVX2 int64_t weighted_sum_avx2(int64_t L, int64_t n, const float* const* xs, const float* w, float* v) {
  int64_t i = 0;
  for (; i + 32 <= L; i += 32) {
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    for (int64_t c = 0; c < n; ++c) {
      const __m256 wc = _mm256_set1_ps(w[c]);
      const float* x = xs[c] + i;
      a0 = _mm256_add_ps(a0, _mm256_mul_ps(_mm256_loadu_ps(x), wc));
      a1 = _mm256_add_ps(a1, _mm256_mul_ps(_mm256_loadu_ps(x + 8), wc));
      a2 = _mm256_add_ps(a2, _mm256_mul_ps(_mm256_loadu_ps(x + 16), wc));
      a3 = _mm256_add_ps(a3, _mm256_mul_ps(_mm256_loadu_ps(x + 24), wc));
    }
    _mm256_storeu_ps(v + i, a0);
    _mm256_storeu_ps(v + i + 8, a1);
    _mm256_storeu_ps(v + i + 16, a2);
    _mm256_storeu_ps(v + i + 24, a3);
  }
  for (; i + 8 <= L; i += 8) {
    __m256 a = _mm256_setzero_ps();
    for (int64_t c = 0; c < n; ++c) a = _mm256_add_ps(a, _mm256_mul_ps(_mm256_loadu_ps(xs[c] + i), _mm256_set1_ps(w[c])));
    _mm256_storeu_ps(v + i, a);
  }
  return i;
}

// tconv_channel's outputs for kernel 5 from f = 2 on, in pairs: with m from
// 2 up, y[2m - 2] = ((0 + v4[m - 2]) + v2[m - 1]) + v0[m] and
// y[2m - 1] = (0 + v3[m - 1]) + v1[m], vk the rows of v [5, L]; returns the
// m reached (2 plus a multiple of 8, at most L).
GT_AVX2 int64_t tconv5_pairs_avx2(int64_t L, const float* v, float* y) {
  const float *v0 = v, *v1 = v + L, *v2 = v + 2 * L, *v3 = v + 3 * L, *v4 = v + 4 * L;
  const __m256 zero = _mm256_setzero_ps();
  int64_t m = 2;
  for (; m + 8 <= L; m += 8) {
    const __m256 even = _mm256_add_ps(
        _mm256_add_ps(_mm256_add_ps(zero, _mm256_loadu_ps(v4 + m - 2)), _mm256_loadu_ps(v2 + m - 1)),
        _mm256_loadu_ps(v0 + m));
    const __m256 odd = _mm256_add_ps(_mm256_add_ps(zero, _mm256_loadu_ps(v3 + m - 1)), _mm256_loadu_ps(v1 + m));
    const __m256 lo = _mm256_unpacklo_ps(even, odd), hi = _mm256_unpackhi_ps(even, odd);
    _mm256_storeu_ps(y + 2 * m - 2, _mm256_permute2f128_ps(lo, hi, 0x20));
    _mm256_storeu_ps(y + 2 * m + 6, _mm256_permute2f128_ps(lo, hi, 0x31));
  }
  return m;
}

// intra_gru_op's recurrent sums: gh[o] = b[o] + w_t[0][o] h[0] + ... +
// w_t[15][o] h[15] for the 48 gates, the terms added in order.
GT_AVX2 void recurrent_avx2(const float* w_t, const float* b, const float* h, float* gh) {
  static_assert(3 * kIaComb == 48);
  __m256 a0 = _mm256_loadu_ps(b), a1 = _mm256_loadu_ps(b + 8), a2 = _mm256_loadu_ps(b + 16),
         a3 = _mm256_loadu_ps(b + 24), a4 = _mm256_loadu_ps(b + 32), a5 = _mm256_loadu_ps(b + 40);
  for (int j = 0; j < kIaComb; ++j) {
    const __m256 hj = _mm256_set1_ps(h[j]);
    const float* wj = w_t + j * 48;
    a0 = _mm256_add_ps(a0, _mm256_mul_ps(_mm256_loadu_ps(wj), hj));
    a1 = _mm256_add_ps(a1, _mm256_mul_ps(_mm256_loadu_ps(wj + 8), hj));
    a2 = _mm256_add_ps(a2, _mm256_mul_ps(_mm256_loadu_ps(wj + 16), hj));
    a3 = _mm256_add_ps(a3, _mm256_mul_ps(_mm256_loadu_ps(wj + 24), hj));
    a4 = _mm256_add_ps(a4, _mm256_mul_ps(_mm256_loadu_ps(wj + 32), hj));
    a5 = _mm256_add_ps(a5, _mm256_mul_ps(_mm256_loadu_ps(wj + 40), hj));
  }
  _mm256_storeu_ps(gh, a0);
  _mm256_storeu_ps(gh + 8, a1);
  _mm256_storeu_ps(gh + 16, a2);
  _mm256_storeu_ps(gh + 24, a3);
  _mm256_storeu_ps(gh + 32, a4);
  _mm256_storeu_ps(gh + 40, a5);
}
#endif

// Depthwise 3x3 convolution over (frequency, time) of a GT-conv block, with
// its bias and PReLU: the time taps are the ring's oldest frame, the frame d
// slots later and the new frame y (frames 2d, d and 0 steps back), the
// frequency taps positions f-1, f, f+1 (zero outside). Result [W, C]. The new
// frame then takes the oldest one's slot.
void conv_time_op(ggml_tensor* dst, int ith, int, void* userdata) {
  if (ith != 0) return;
  const auto* p = static_cast<const TimeConv*>(userdata);
  ggml_tensor* cache = dst->src[0];   // [W, 2d C]: 2d frames [W, C]
  const ggml_tensor* y = dst->src[1];  // [W, C]
  const float* w = static_cast<const float*>(dst->src[2]->data);  // (k, t, c) at k + 3 t + 9 c
  const float* bias = static_cast<const float*>(dst->src[3]->data);
  const int64_t Wd = y->ne[0], C = y->ne[1], frame = Wd * C;
  float* ring = static_cast<float*>(cache->data);
  const int slots = 2 * p->dilation;
  float* oldest = ring + p->head * frame;
  const float* frames[3] = {oldest, ring + (p->head + p->dilation) % slots * frame, static_cast<const float*>(y->data)};
  // Each position's sum takes its terms in the order time tap, then
  // frequency tap f-1, f, f+1; the loops run along the positions innermost.
  for (int64_t c = 0; c < C; ++c) {
    float* __restrict acc = static_cast<float*>(dst->data) + Wd * c;
#if defined(__x86_64__)
    if (Wd >= 10 && use_avx2()) {
      const float* cols[3] = {frames[0] + c * Wd, frames[1] + c * Wd, frames[2] + c * Wd};
      const float* wc = w + 9 * c;
      time_conv_inner_avx2(Wd, cols, wc, bias[c], p->slope, acc);
      float first = bias[c], last = bias[c];
      for (int t = 0; t < 3; ++t) {
        first += wc[3 * t + 1] * cols[t][0];
        first += wc[3 * t + 2] * cols[t][1];
        last += wc[3 * t] * cols[t][Wd - 2];
        last += wc[3 * t + 1] * cols[t][Wd - 1];
      }
      acc[0] = first >= 0.0f ? first : first * p->slope;
      acc[Wd - 1] = last >= 0.0f ? last : last * p->slope;
      continue;
    }
#endif
    for (int64_t f = 0; f < Wd; ++f) acc[f] = bias[c];
    for (int t = 0; t < 3; ++t) {
      const float* __restrict col = frames[t] + c * Wd;
      const float* wk = w + 3 * t + 9 * c;
      const float w0 = wk[0], w1 = wk[1], w2 = wk[2];
      if (Wd == 1) {
        acc[0] += w1 * col[0];
        continue;
      }
      acc[0] += w1 * col[0];
      acc[0] += w2 * col[1];
      for (int64_t f = 1; f + 1 < Wd; ++f) {
        float a = acc[f];
        a += w0 * col[f - 1];
        a += w1 * col[f];
        a += w2 * col[f + 1];
        acc[f] = a;
      }
      acc[Wd - 1] += w0 * col[Wd - 2];
      acc[Wd - 1] += w1 * col[Wd - 1];
    }
    for (int64_t f = 0; f < Wd; ++f) acc[f] = acc[f] >= 0.0f ? acc[f] : acc[f] * p->slope;
  }
  std::copy_n(frames[2], frame, oldest);
}

// A [N, ...] tensor's column c (its rows contiguous).
const float* column(const ggml_tensor* t, int64_t c) {
  return reinterpret_cast<const float*>(static_cast<const char*>(t->data) + c * t->nb[1]);
}

// A matrix-vector product y = W x with rows outputs as ggml's f32 dot
// product computes each element for fewer than 32 terms: from zero, one
// fused multiply-add per term in order. wt is W transposed ([n][rows]).
void short_matvec(const float* wt, int64_t n, int64_t rows, const float* x, float* y) {
  for (int64_t r = 0; r < rows; ++r) {
    float acc = 0.0f;
    for (int64_t i = 0; i < n; ++i) acc = std::fma(wt[i * rows + r], x[i], acc);
    y[r] = acc;
  }
}

#if defined(__x86_64__)
// The same eight outputs at a time, one per lane; rows a multiple of 8.
__attribute__((target("avx2,fma"))) void short_matvec_fma(const float* wt, int64_t n, int64_t rows, const float* x,
                                                          float* y) {
  for (int64_t r = 0; r < rows; r += 8) {
    __m256 acc = _mm256_setzero_ps();
    for (int64_t i = 0; i < n; ++i) acc = _mm256_fmadd_ps(_mm256_loadu_ps(wt + i * rows + r), _mm256_set1_ps(x[i]), acc);
    _mm256_storeu_ps(y + r, acc);
  }
}
#endif

void matvec(const float* wt, int64_t n, int64_t rows, const float* x, float* y) {
#if defined(__x86_64__)
  if (rows % 8 == 0 && use_avx2()) {
    short_matvec_fma(wt, n, rows, x, y);
    return;
  }
#endif
  short_matvec(wt, n, rows, x, y);
}

// The temporal attention and the end of a GT-conv block, h [W, H] the
// block's convolution output and x [W, C] its input. The energy e[c] of
// each channel of h (the mean square over the positions, summed in double in
// order as ggml's mean sums) steps the block's GRU (hidden C, state in src 3,
// updated in place) with ggml_mul_mat's arithmetic for the input and
// recurrent products and vx_common::gru_cell's update; its new state s gives
// the weights a = sigmoid(fc s + fc_b) [H]. Output channel 2c is h[:, c] a[c],
// 2c + 1 is x[:, H + c]; with a fifth source, that tensor [W, C] is added.
// Sources: h, x, the block's attention weights (GtBlock::att), state, skip.
void attention_op(ggml_tensor* dst, int ith, int, void*) {
  if (ith != 0) return;
  const ggml_tensor* h = dst->src[0];
  const ggml_tensor* x = dst->src[1];
  float* state = static_cast<float*>(dst->src[3]->data);
  const ggml_tensor* skip = dst->src[4];
  const int64_t Wd = h->ne[0], H = h->ne[1], C = dst->src[3]->ne[0];
  constexpr int64_t kMax = 16;  // the hidden channels of the shipped layout
  GGML_ASSERT(C <= kMax && H <= kMax);
  const float* w_ih = static_cast<const float*>(dst->src[2]->data);
  const float* b_ih = w_ih + H * 3 * C;
  const float* w_hh = b_ih + 3 * C;
  const float* b_hh = w_hh + C * 3 * C;
  const float* fc_w = b_hh + 3 * C;
  const float* fc_b = fc_w + C * H;
  float energy[kMax], gi[3 * kMax], gh[3 * kMax], next[kMax], fc[kMax];
  for (int64_t c = 0; c < H; ++c) {
    const float* hc = column(h, c);
    double sum = 0.0;
    for (int64_t f = 0; f < Wd; ++f) {
      const float sq = hc[f] * hc[f];
      sum += static_cast<double>(sq);
    }
    energy[c] = static_cast<float>(sum) / static_cast<float>(Wd);
  }
  matvec(w_ih, H, 3 * C, energy, gi);
  matvec(w_hh, C, 3 * C, state, gh);
  // The C units as the rows of one update, each unit's biases taken into
  // the sums beforehand with the graph operation's roundings:
  //   r = sigmoid((gi_r + gh_r) + (b_ir + b_hr)),
  //   n = tanh((gi_n + b_in) + r (gh_n + b_hn)),
  // the update's own biases zero (adding zero to a sum that is -0 makes it
  // +0, which neither the sigmoid nor the tanh tells apart).
  float sum_r[kMax], bias_r[kMax], sum_z[kMax], bias_z[kMax], in_n[kMax], hid_n[kMax];
  for (int64_t u = 0; u < C; ++u) {
    sum_r[u] = gi[u] + gh[u];
    bias_r[u] = b_ih[u] + b_hh[u];
    sum_z[u] = gi[C + u] + gh[C + u];
    bias_z[u] = b_ih[C + u] + b_hh[C + u];
    in_n[u] = gi[2 * C + u] + b_ih[2 * C + u];
    hid_n[u] = gh[2 * C + u] + b_hh[2 * C + u];
  }
  vx_common::gru_cell_row(static_cast<int>(C), sum_r, sum_z, in_n, bias_r, bias_z, hid_n, 0.0f, 0.0f, 0.0f, 0.0f,
                          state, next);
  std::copy_n(next, C, state);
  matvec(fc_w, C, H, next, fc);

  float* out = static_cast<float*>(dst->data);
  for (int64_t c = 0; c < H; ++c) {
    const float a = 1.0f / (1.0f + std::exp(-(fc[c] + fc_b[c])));
    const float* hc = column(h, c);
    const float* xc = column(x, H + c);
    float* o0 = out + Wd * (2 * c);
    float* o1 = o0 + Wd;
    for (int64_t f = 0; f < Wd; ++f) o0[f] = hc[f] * a;
    std::copy_n(xc, Wd, o1);
    if (skip) {
      const float* s0 = column(skip, 2 * c);
      const float* s1 = column(skip, 2 * c + 1);
      for (int64_t f = 0; f < Wd; ++f) o0[f] = o0[f] + s0[f];
      for (int64_t f = 0; f < Wd; ++f) o1[f] = o1[f] + s1[f];
    }
  }
}

// The end of a layer-normed residual: x + (y w + b) over n values, y the
// normalised values; with a fifth source, that tensor is added next.
void norm_residual_op(ggml_tensor* dst, int ith, int, void*) {
  if (ith != 0) return;
  const float* y = static_cast<const float*>(dst->src[0]->data);
  const float* w = static_cast<const float*>(dst->src[1]->data);
  const float* b = static_cast<const float*>(dst->src[2]->data);
  const float* x = static_cast<const float*>(dst->src[3]->data);
  const float* skip = dst->src[4] ? static_cast<const float*>(dst->src[4]->data) : nullptr;
  float* out = static_cast<float*>(dst->data);
  const int64_t n = ggml_nelements(dst);
  for (int64_t i = 0; i < n; ++i) {
    const float yw = y[i] * w[i];
    const float ln = yw + b[i];
    out[i] = x[i] + ln;
  }
  if (skip)
    for (int64_t i = 0; i < n; ++i) out[i] = out[i] + skip[i];
}

// The merged within-frame GRU of a dual-path block run over the W positions:
// gi [W, 48] holds the input projections (biases included) at every
// position, w_hh [16, 48] and b_hh [48] the block-diagonal recurrent
// weights. At step s the forward GRUs read position s and the reverse ones
// position W-1-s. The result [W, 16] holds at position i the forward units
// after step i and the reverse units after step W-1-i.
void intra_gru_op(ggml_tensor* dst, int ith, int, void*) {
  if (ith != 0) return;
  const float* gi_all = static_cast<const float*>(dst->src[0]->data);
  const float* w_hh = static_cast<const float*>(dst->src[1]->data);
  const float* b_hh = static_cast<const float*>(dst->src[2]->data);
  const int64_t Wd = dst->ne[0];
  constexpr int G = 3 * kIaComb;
  float h[kIaComb] = {}, gh[G], pre[2 * kIaComb], gates[2 * kIaComb], cand[kIaComb];
  float* out = static_cast<float*>(dst->data);
  // The recurrent weights transposed, so that a step's products run along
  // the gates: every gate's sum still takes the hidden units in order.
  float w_t[kIaComb * G];
  for (int o = 0; o < G; ++o)
    for (int j = 0; j < kIaComb; ++j) w_t[j * G + o] = w_hh[kIaComb * o + j];
  bool reverse[G];
  for (int o = 0; o < G; ++o) reverse[o] = (o % kIaComb) / kIaHidden % 2 == 1;
  // The input projections in step order, [W][48].
  thread_local std::vector<float> steps;
  steps.resize(static_cast<size_t>(Wd * G));
  for (int o = 0; o < G; ++o) {
    const float* col = gi_all + Wd * o;
    for (int64_t s = 0; s < Wd; ++s) steps[static_cast<size_t>(s * G + o)] = col[reverse[o] ? Wd - 1 - s : s];
  }
#if defined(__x86_64__)
  const bool avx2 = use_avx2();
#endif
  for (int64_t s = 0; s < Wd; ++s) {
    const float* gi = steps.data() + s * G;
#if defined(__x86_64__)
    if (avx2) {
      recurrent_avx2(w_t, b_hh, h, gh);
    } else
#endif
    {
      for (int o = 0; o < G; ++o) gh[o] = b_hh[o];
      for (int j = 0; j < kIaComb; ++j) {
        const float hj = h[j];
        const float* wj = w_t + j * G;
        for (int o = 0; o < G; ++o) gh[o] += wj[o] * hj;
      }
    }
    for (int o = 0; o < 2 * kIaComb; ++o) pre[o] = gi[o] + gh[o];
    vx_common::sigmoid_n(2 * kIaComb, pre, gates);  // r, then z
    for (int u = 0; u < kIaComb; ++u) pre[u] = gi[2 * kIaComb + u] + gates[u] * gh[2 * kIaComb + u];
    vx_common::tanh_n(kIaComb, pre, cand);
    for (int u = 0; u < kIaComb; ++u) h[u] = cand[u] + gates[kIaComb + u] * (h[u] - cand[u]);
    for (int u = 0; u < kIaComb; ++u) out[(reverse[u] ? Wd - 1 - s : s) + Wd * u] = h[u];
  }
}

// The kernel size, stride and padding of conv_rows_op, packed into its
// userdata.
void* pack_rows(int k, int stride, int pad) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(k) | static_cast<uintptr_t>(stride) << 16 |
                                 static_cast<uintptr_t>(pad) << 32);
}

// The rows of a convolution's input along frequency, for a dense layer:
// x [L, Cin] gives [Lout, K Cin] with column k + K c at row f holding
// x[f stride + k - pad, c] (zero outside), Lout = (L + 2 pad - K) / stride + 1.
// This is im2col's layout transposed, copied in ranges.
void conv_rows_op(ggml_tensor* dst, int ith, int, void* userdata) {
  if (ith != 0) return;
  const auto packed = reinterpret_cast<uintptr_t>(userdata);
  const int K = static_cast<int>(packed & 0xffff), stride = static_cast<int>(packed >> 16 & 0xffff),
            pad = static_cast<int>(packed >> 32 & 0xffff);
  const ggml_tensor* x = dst->src[0];
  const int64_t L = x->ne[0], Cin = x->ne[1], Lout = dst->ne[0];
  float* out = static_cast<float*>(dst->data);
  // A channel split into its `stride` phases: phase r holds x[j stride + r].
  thread_local std::vector<float> phases;
  const int64_t per = (L + stride - 1) / stride;
  phases.resize(static_cast<size_t>(per * stride));
  for (int64_t c = 0; c < Cin; ++c) {
    const float* xc = column(x, c);
    if (stride == 2) {
      for (int64_t j = 0; 2 * j < L; ++j) phases[j] = xc[2 * j];
      for (int64_t j = 0; 2 * j + 1 < L; ++j) phases[per + j] = xc[2 * j + 1];
    } else if (stride != 1) {
      for (int64_t r = 0; r < stride; ++r)
        for (int64_t j = 0; j * stride + r < L; ++j) phases[r * per + j] = xc[j * stride + r];
    }
    for (int k = 0; k < K; ++k) {
      float* col = out + Lout * (k + K * c);
      // Rows f0 .. f1-1 read inside x, the rest is padding.
      const int64_t off = k - pad;
      const int64_t f0 = std::min<int64_t>(Lout, off >= 0 ? 0 : (-off + stride - 1) / stride);
      const int64_t f1 = std::max<int64_t>(f0, std::min<int64_t>(Lout, L - off <= 0 ? 0 : (L - off - 1) / stride + 1));
      std::fill(col, col + f0, 0.0f);
      if (stride == 1) {
        std::copy_n(xc + f0 + off, f1 - f0, col + f0);
      } else if (f1 > f0) {
        // x[f stride + off] is phase r's element f + q, off = q stride + r.
        const int64_t r = (off % stride + stride) % stride, q = (off - r) / stride;
        std::copy_n(phases.data() + r * per + f0 + q, f1 - f0, col + f0);
      }
      std::fill(col + f1, col + Lout, 0.0f);
    }
  }
}

// One output channel o of a transposed convolution along frequency with
// stride 2, its first and last two positions dropped: kernel w [K, Cout,
// Cin] (strides as given), input channels x[c] = column(x, c0 + c) of
// x [L, ...], c < cin, weights w(k, o, c0w + c). Writes y [(L - 1) 2 + K - 4]
// with y[j - 2] the sum, in increasing i, of the v(i, k) with 2 i + k = j,
//   v(i, k) = sum_c x[i, c] w(k, o, c), the products summed in order of c,
// each sum starting from zero; v is scratch of K L values.
void tconv_channel(const ggml_tensor* w, int64_t o, int64_t c0w, const ggml_tensor* x, int64_t c0, int64_t cin,
                   float* v, float* y) {
  const int64_t K = w->ne[0], L = x->ne[0];
  constexpr int64_t kMaxIn = 16;  // the channels of the shipped layout
  GGML_ASSERT(cin <= kMaxIn);
  const float* xs[kMaxIn];
  float wk[kMaxIn];
  for (int64_t c = 0; c < cin; ++c) xs[c] = column(x, c0 + c);
  for (int64_t k = 0; k < K; ++k) {
    for (int64_t c = 0; c < cin; ++c)
      wk[c] = *reinterpret_cast<const float*>(static_cast<const char*>(w->data) + k * w->nb[0] + o * w->nb[1] +
                                              (c0w + c) * w->nb[2]);
    float* __restrict vk = v + k * L;
    int64_t from = 0;
#if defined(__x86_64__)
    if (use_avx2()) from = weighted_sum_avx2(L, cin, xs, wk, vk);
#endif
    for (int64_t i = from; i < L; ++i) {
      float acc = 0.0f;
      for (int64_t c = 0; c < cin; ++c) acc += xs[c][i] * wk[c];
      vk[i] = acc;
    }
  }
  const int64_t n = (L - 1) * 2 + K;
  int64_t skip_from = n, skip_to = n;  // outputs j already written
#if defined(__x86_64__)
  if (K == 5 && use_avx2()) {
    const int64_t m = tconv5_pairs_avx2(L, v, y);
    skip_from = 4;
    skip_to = 2 * m;
  }
#endif
  for (int64_t j = 2; j + 2 < n; ++j) {
    if (j == skip_from) j = skip_to;
    if (j + 2 >= n) break;
    // The i with 0 <= j - 2 i < K and 0 <= i < L.
    const int64_t i0 = std::max<int64_t>(0, (j - K + 2) / 2), i1 = std::min<int64_t>(L - 1, j / 2);
    float acc = 0.0f;
    for (int64_t i = i0; i <= i1; ++i) acc += v[(j - 2 * i) * L + i];
    y[j - 2] = acc;
  }
}

// Scratch of the transposed convolutions (one thread computes them).
thread_local std::vector<float> t_tconv;

// The decoder's grouped transposed convolution with its bias, PReLU and the
// encoder's skip connection: w [K, C/2, C], x [L, C], b [C], skip
// [(L - 1) 2 + K - 4, C]. Group j maps input channels j C/2 .. to output
// channels j C/2 ..; the first and last two positions are dropped. Output
// channel o at f: prelu(y_o[f] + b[o]) + skip[f, o], y_o as tconv_channel
// writes it, the PReLU as relu(v) + (v - relu(v)) a, or relu(v) alone when
// a is 0.
void dec_group_op(ggml_tensor* dst, int ith, int, void* userdata) {
  if (ith != 0) return;
  const float a = *static_cast<const float*>(userdata);
  const ggml_tensor* w = dst->src[0];
  const ggml_tensor* x = dst->src[1];
  const float* b = static_cast<const float*>(dst->src[2]->data);
  const ggml_tensor* skip = dst->src[3];
  const int64_t K = w->ne[0], half = w->ne[1], L = x->ne[0], n = (L - 1) * 2 + K, rows = dst->ne[0];
  t_tconv.resize(static_cast<size_t>(K * L + n));
  float* v = t_tconv.data();
  float* y = v + K * L;
  for (int64_t j = 0; j < 2; ++j)
    for (int64_t o = 0; o < half; ++o) {
      const int64_t oc = j * half + o;
      tconv_channel(w, o, j * half, x, j * half, half, v, y);
      float* out = static_cast<float*>(dst->data) + rows * oc;
      const float* sk = column(skip, oc);
      for (int64_t f = 0; f < rows; ++f) {
        const float u = y[f] + b[oc];
        const float r = u > 0.0f ? u : 0.0f;
        const float act = a != 0.0f ? r + (u - r) * a : r;
        out[f] = act + sk[f];
      }
    }
}

// The mask: tanh of the last transposed convolution (w [K, 2, C], x [L, C],
// b [2]; first and last two positions dropped) over the B = S1 + S2 bands.
// Laid out for the ERB expansion: the high bands [S2, 2] first, then the low
// ones [S1, 2]. userdata: S1.
void mask_op(ggml_tensor* dst, int ith, int, void* userdata) {
  if (ith != 0) return;
  const int64_t S1 = reinterpret_cast<intptr_t>(userdata);
  const ggml_tensor* w = dst->src[0];
  const ggml_tensor* x = dst->src[1];
  const float* b = static_cast<const float*>(dst->src[2]->data);
  const int64_t K = w->ne[0], L = x->ne[0], n = (L - 1) * 2 + K, B = n - 4, S2 = B - S1;
  t_tconv.resize(static_cast<size_t>(K * L + n));
  float* v = t_tconv.data();
  float* y = v + K * L;
  float* out = static_cast<float*>(dst->data);
  for (int64_t o = 0; o < 2; ++o) {
    tconv_channel(w, o, 0, x, 0, x->ne[1], v, y);
    for (int64_t f = 0; f < B; ++f) {
      const float m = std::tanh(y[f] + b[o]);
      if (f < S1)
        out[2 * S2 + S1 * o + f] = m;
      else
        out[S2 * o + f - S1] = m;
    }
  }
}

// The input features of bin f: the magnitude sqrt(re^2 + im^2 + eps), re, im.
struct Bin {
  float mag, re, im;
};
Bin bin_features(const ggml_tensor* dst, int64_t f) {
  const float re = static_cast<const float*>(dst->src[0]->data)[f];
  const float im = static_cast<const float*>(dst->src[1]->data)[f];
  const float eps = *static_cast<const float*>(dst->src[2]->data);
  const float rr = re * re, ii = im * im;
  const float sum = rr + ii;
  return {std::sqrt(sum + eps), re, im};
}

// The features of the bins the ERB filters compress, from S1 on (userdata):
// [F - S1, 3], columns magnitude, real, imaginary part.
void high_features_op(ggml_tensor* dst, int ith, int, void* userdata) {
  if (ith != 0) return;
  const int64_t S1 = reinterpret_cast<intptr_t>(userdata), n = dst->ne[0];
  float* out = static_cast<float*>(dst->data);
  for (int64_t f = 0; f < n; ++f) {
    const Bin v = bin_features(dst, S1 + f);
    out[f] = v.mag;
    out[n + f] = v.re;
    out[2 * n + f] = v.im;
  }
}

// The subband features [B, 9] of the bands X [B, 3]: the S1 (userdata) low
// bins' own features, then the ERB bands (src 3, [S2, 3]); column 3c + k at
// row f holds X[f + k - 1, c], zero outside.
void subband_op(ggml_tensor* dst, int ith, int, void* userdata) {
  if (ith != 0) return;
  const int64_t S1 = reinterpret_cast<intptr_t>(userdata), B = dst->ne[0];
  const ggml_tensor* erb = dst->src[3];
  thread_local std::vector<float> x;
  x.resize(static_cast<size_t>(3 * (B + 2)));
  // Each feature column with a zero on either side.
  for (int64_t c = 0; c < 3; ++c) {
    float* xc = x.data() + c * (B + 2);
    xc[0] = 0.0f;
    xc[B + 1] = 0.0f;
    std::copy_n(column(erb, c), B - S1, xc + 1 + S1);
  }
  for (int64_t f = 0; f < S1; ++f) {
    const Bin v = bin_features(dst, f);
    x[1 + f] = v.mag;
    x[B + 3 + f] = v.re;
    x[2 * B + 5 + f] = v.im;
  }
  float* out = static_cast<float*>(dst->data);
  for (int64_t c = 0; c < 3; ++c)
    for (int k = 0; k < 3; ++k) std::copy_n(x.data() + c * (B + 2) + k, B, out + B * (k + 3 * c));
}

// The enhanced spectrum [F, 2] (real parts, then imaginary ones): the input
// times the complex mask, whose first S1 (userdata) bins are the low bands
// of mask_op's output (src 2) and the rest the ERB expansion (src 3,
// [F - S1, 2]).
void enhance_op(ggml_tensor* dst, int ith, int, void* userdata) {
  if (ith != 0) return;
  const int64_t S1 = reinterpret_cast<intptr_t>(userdata), F = dst->ne[0];
  const float* sr = static_cast<const float*>(dst->src[0]->data);
  const float* si = static_cast<const float*>(dst->src[1]->data);
  const float* mask = static_cast<const float*>(dst->src[2]->data);
  const ggml_tensor* mh = dst->src[3];
  const int64_t S2 = (ggml_nelements(dst->src[2]) - 2 * S1) / 2;
  const float* low_r = mask + 2 * S2;
  const float* low_i = low_r + S1;
  const float* high_r = column(mh, 0);
  const float* high_i = column(mh, 1);
  float* out_r = static_cast<float*>(dst->data);
  float* out_i = out_r + F;
  for (int64_t f = 0; f < F; ++f) {
    const float mr = f < S1 ? low_r[f] : high_r[f - S1];
    const float mi = f < S1 ? low_i[f] : high_i[f - S1];
    const float rr = sr[f] * mr, ii = si[f] * mi, ir = si[f] * mr, ri = sr[f] * mi;
    out_r[f] = rr - ii;
    out_i[f] = ir + ri;
  }
}

// Concatenation along dimension `dim` (userdata) by rows: every row of the
// result is copied whole from a or b, or for dim 0 from both in turn.
void concat_op(ggml_tensor* dst, int ith, int, void* userdata) {
  if (ith != 0) return;
  const int dim = static_cast<int>(reinterpret_cast<intptr_t>(userdata));
  const ggml_tensor* a = dst->src[0];
  const ggml_tensor* b = dst->src[1];
  const auto row = [](const ggml_tensor* t, int64_t i1, int64_t i2, int64_t i3) {
    return reinterpret_cast<const float*>(static_cast<const char*>(t->data) + i1 * t->nb[1] + i2 * t->nb[2] +
                                          i3 * t->nb[3]);
  };
  float* out = static_cast<float*>(dst->data);
  const int64_t n0 = dst->ne[0];
  for (int64_t i3 = 0; i3 < dst->ne[3]; ++i3)
    for (int64_t i2 = 0; i2 < dst->ne[2]; ++i2)
      for (int64_t i1 = 0; i1 < dst->ne[1]; ++i1) {
        float* y = out + n0 * (i1 + dst->ne[1] * (i2 + dst->ne[2] * i3));
        if (dim == 0) {
          std::copy_n(row(a, i1, i2, i3), a->ne[0], y);
          std::copy_n(row(b, i1, i2, i3), b->ne[0], y + a->ne[0]);
          continue;
        }
        int64_t i[3] = {i1, i2, i3};
        const ggml_tensor* src = a;
        if (i[dim - 1] >= a->ne[dim]) {
          i[dim - 1] -= a->ne[dim];
          src = b;
        }
        std::copy_n(row(src, i[0], i[1], i[2]), n0, y);
      }
}

struct Graph {
  GtcrnNet& m;
  ggml_context* ctx;

  ggml_tensor* input(const char* name, int64_t ne0, int64_t ne1 = 1) {
    ggml_tensor* t = ne1 == 1 ? ggml_new_tensor_1d(ctx, GGML_TYPE_F32, ne0) : ggml_new_tensor_2d(ctx, GGML_TYPE_F32, ne0, ne1);
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
  }

  // ggml_concat's result, built by concat_op.
  ggml_tensor* concat(ggml_tensor* a, ggml_tensor* b, int dim) {
    GGML_ASSERT(a->type == GGML_TYPE_F32 && b->type == GGML_TYPE_F32);
    GGML_ASSERT(a->nb[0] == sizeof(float) && b->nb[0] == sizeof(float));
    int64_t ne[4];
    for (int d = 0; d < 4; ++d) {
      GGML_ASSERT(d == dim || a->ne[d] == b->ne[d]);
      ne[d] = d == dim ? a->ne[d] + b->ne[d] : a->ne[d];
    }
    ggml_tensor* args[] = {a, b};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, ne[0], ne[1], ne[2], ne[3], args, 2, &concat_op, 1,
                          reinterpret_cast<void*>(intptr_t{dim}));
  }

  // Convolution along frequency with a kernel of k taps: x [L, Cin], weights
  // as [k*Cin, Cout] (row k + k c for tap k of channel c); result [Lout, Cout].
  // PReLU with `slope` follows.
  ggml_tensor* conv_prelu(ggml_tensor* x, int k, ggml_tensor* w2d, ggml_tensor* b, int stride, int pad, float slope) {
    return vx_common::linear_prelu(ctx, conv_rows(x, k, stride, pad), w2d, b, slope);
  }

  // conv_rows_op on x [L, Cin]: [Lout, K Cin].
  ggml_tensor* conv_rows(ggml_tensor* x, int k, int stride, int pad) {
    GGML_ASSERT(x->type == GGML_TYPE_F32 && x->nb[0] == sizeof(float));
    const int64_t lout = (x->ne[0] + 2 * pad - k) / stride + 1;
    ggml_tensor* args[] = {x};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, lout, k * x->ne[1], 1, 1, args, 1, &conv_rows_op, 1,
                          pack_rows(k, stride, pad));
  }

  ggml_tensor* custom(int64_t ne0, int64_t ne1, std::initializer_list<ggml_tensor*> srcs, ggml_custom_op_t op,
                      void* userdata) {
    std::vector<ggml_tensor*> args;
    for (ggml_tensor* t : srcs)
      if (t) args.push_back(t);
    return ggml_custom_4d(ctx, GGML_TYPE_F32, ne0, ne1, 1, 1, args.data(), static_cast<int>(args.size()), op, 1,
                          userdata);
  }

  // A GT-conv block on x [W, C]; with `skip`, that [W, C] tensor is added to
  // its output.
  ggml_tensor* gt_block(GtBlock& blk, ggml_tensor* x, ggml_tensor* skip = nullptr) {
    const int64_t Wd = m.W, C = m.C, H = m.H;
    ggml_tensor* x1 = ggml_view_2d(ctx, x, Wd, H, x->nb[1], 0);
    // 1x1 convolution of the subband features of x1: its weight row 3c + k
    // reads x1[f + k - 1, c], so the two together are a 3-tap convolution.
    ggml_tensor* y = vx_common::conv_same_prelu(ctx, x1, blk.pc1_w, blk.pc1_b, 3, blk.pa1);
    ggml_tensor* z = custom(Wd, C, {blk.cache, y, blk.dc_w, blk.dc_b}, &conv_time_op, &blk.conv_time);  // [W, C]
    ggml_tensor* h = vx_common::linear(ctx, z, blk.pc2_w, blk.pc2_b);  // [W, H]

    // Temporal attention: a GRU over the per-channel energy.
    GGML_ASSERT(x->nb[0] == sizeof(float) && (!skip || ggml_is_contiguous(skip)));
    return custom(Wd, C, {h, x, blk.att, blk.att_state, skip}, &attention_op, nullptr);
  }

  // x + LayerNorm(u) over all C*W values together (w and b laid out like u),
  // then + skip when given.
  ggml_tensor* norm_residual(ggml_tensor* x, ggml_tensor* u, ggml_tensor* w, ggml_tensor* b,
                             ggml_tensor* skip = nullptr) {
    ggml_tensor* y = ggml_norm(ctx, ggml_reshape_2d(ctx, u, u->ne[0] * u->ne[1], 1), 1e-8f);
    GGML_ASSERT(ggml_is_contiguous(x) && ggml_nelements(x) == ggml_nelements(u) && (!skip || ggml_is_contiguous(skip)));
    return custom(x->ne[0], x->ne[1], {y, w, b, x, skip}, &norm_residual_op, nullptr);
  }

  // Dual-path block on x [W, C], computed in that layout throughout; with
  // `skip`, that tensor is added to its output.
  ggml_tensor* dp_block(const DpBlock& dp, ggml_tensor* x, int state_slot, ggml_tensor* skip = nullptr) {
    const int64_t Wd = m.W, H = m.H;
    // Within frame: the four GRUs as one, over the W positions.
    ggml_tensor* gi = vx_common::linear(ctx, x, dp.ia.w_ih, dp.ia.b_ih);  // [W, 48]
    ggml_tensor* intra = custom(Wd, kIaComb, {gi, dp.ia.w_hh, dp.ia.b_hh}, &intra_gru_op, nullptr);
    ggml_tensor* u = vx_common::linear(ctx, intra, dp.ia_fc_w, dp.ia_fc_b);
    ggml_tensor* L = norm_residual(x, u, dp.ia_ln_w, dp.ia_ln_b);

    // Across frames: one GRU step per channel half, the positions as rows.
    ggml_tensor* states[2];
    const Gru* grus[2] = {&dp.ie1, &dp.ie2};
    for (int q = 0; q < 2; ++q) {
      ggml_tensor* half = ggml_view_2d(ctx, L, Wd, H, L->nb[1], q * H * L->nb[1]);
      ggml_tensor* st = m.state_in[state_slot + q];  // [W, H]
      states[q] = vx_common::gru_cell(ctx, vx_common::linear(ctx, half, grus[q]->w_ih, nullptr),
                                      vx_common::linear(ctx, st, grus[q]->w_hh, nullptr), st, grus[q]->b_ih,
                                      grus[q]->b_hh);
      m.state_out[state_slot + q] = states[q];
    }
    ggml_tensor* v = vx_common::linear(ctx, concat(states[0], states[1], 1), dp.ie_fc_w, dp.ie_fc_b);
    return norm_residual(L, v, dp.ie_ln_w, dp.ie_ln_b, skip);
  }

  void build() {
    const int64_t F = m.F, S1 = m.S1, S2 = m.S2, B = m.B, C = m.C, H = m.H, Wd = m.W;
    m.spec_r = input("spec_r", F);
    m.spec_i = input("spec_i", F);
    m.eps = input("eps", 1);
    static const char* const kNames[kStates] = {"dp1_inter_0", "dp1_inter_1", "dp2_inter_0", "dp2_inter_1"};
    for (int k = 0; k < kStates; ++k) m.state_in[k] = input(kNames[k], Wd, H);
    void* const s1 = reinterpret_cast<void*>(static_cast<intptr_t>(S1));

    // Features and ERB compression.
    ggml_tensor* high = custom(F - S1, 3, {m.spec_r, m.spec_i, m.eps}, &high_features_op, s1);
    ggml_tensor* erb = ggml_mul_mat(ctx, m.erb_w, high);  // [S2, 3]
    // Subband features [B, 9]: column 3c + k holds X[f + k - 1, c].
    ggml_tensor* X = custom(B, 9, {m.spec_r, m.spec_i, m.eps, erb}, &subband_op, s1);

    // Encoder.
    ggml_tensor* e0 = conv_prelu(X, 5, m.enc0_w, m.enc0_b, 2, 2,
                                 m.enc0_act);  // [(B-1)/2+1, C]
    ggml_tensor* e1 = nullptr;
    {
      ggml_tensor* w2d = ggml_reshape_2d(ctx, m.enc1_w, 5 * H, C);
      for (int j = 0; j < 2; ++j) {
        ggml_tensor* xj = ggml_view_2d(ctx, e0, e0->ne[0], H, e0->nb[1], j * H * e0->nb[1]);
        ggml_tensor* wj = ggml_view_2d(ctx, w2d, 5 * H, H, w2d->nb[1], j * H * w2d->nb[1]);
        ggml_tensor* bj = ggml_view_1d(ctx, m.enc1_b, H, j * H * sizeof(float));
        ggml_tensor* yj = conv_prelu(xj, 5, wj, bj, 2, 2, m.enc1_act);
        e1 = e1 ? concat(e1, yj, 1) : yj;  // [W, C]
      }
    }
    ggml_tensor* e2 = gt_block(m.enc[0], e1);
    ggml_tensor* e3 = gt_block(m.enc[1], e2);
    ggml_tensor* e4 = gt_block(m.enc[2], e3);

    ggml_tensor* x = dp_block(m.dp[0], e4, 0);
    x = dp_block(m.dp[1], x, 2, e4);

    // Decoder, each block's input with the encoder's output of its level
    // added.
    x = gt_block(m.dec[0], x, e3);
    x = gt_block(m.dec[1], x, e2);
    x = gt_block(m.dec[2], x, e1);
    ggml_tensor* d3 = custom(2 * Wd - 1, C, {m.dec3_w, x, m.dec3_b, e0}, &dec_group_op, &m.dec3_act);
    ggml_tensor* mask = custom(2 * B, 1, {m.dec4_w, d3, m.dec4_b}, &mask_op, s1);  // high bands, then low

    // ERB expansion and the complex mask.
    ggml_tensor* mhigh = ggml_view_2d(ctx, mask, S2, 2, S2 * sizeof(float), 0);
    ggml_tensor* expanded = ggml_mul_mat(ctx, m.erb_iw, mhigh);  // [F - S1, 2]
    m.enh = custom(F, 2, {m.spec_r, m.spec_i, mask, expanded}, &enhance_op, s1);
    ggml_set_name(m.enh, "enh");
    ggml_set_output(m.enh);
    for (int k = 0; k < kStates; ++k) ggml_set_output(m.state_out[k]);

    m.graph = ggml_new_graph_custom(ctx, 16384, false);
    ggml_build_forward_expand(m.graph, m.enh);
    for (int k = 0; k < kStates; ++k) ggml_build_forward_expand(m.graph, m.state_out[k]);
  }
};

// Empties the GT-conv blocks' convolution caches and attention states (a
// fresh stream's are zeros).
void clear_caches(GtcrnNet& m) {
  for (GtBlock* blk : {&m.enc[0], &m.enc[1], &m.enc[2], &m.dec[0], &m.dec[1], &m.dec[2]}) {
    ggml_backend_tensor_memset(blk->cache, 0, 0, ggml_nbytes(blk->cache));
    ggml_backend_tensor_memset(blk->att_state, 0, 0, ggml_nbytes(blk->att_state));
    blk->conv_time.head = 0;
  }
}

void load_from_image(GtcrnNet& m, const void* data, size_t size) {
  vx_common::GgufImage img;
  vx_common::open_gguf_image(img, data, size, "GGUF parse failed: ", fail_load);
  read_hparams(img, m);
  const int64_t F = m.F, S1 = m.S1, S2 = m.S2, C = m.C, H = m.H, Wd = m.W;

  if (!m.cpu.init(1)) fail_load("weight alloc failed");
  m.backend = m.cpu.get();
  ggml_init_params params{};
  params.mem_size = ggml_tensor_overhead() * 200;
  params.no_alloc = true;
  m.weights_ctx = vx_common::new_context(params);
  if (!m.weights_ctx) fail_load("weight alloc failed");

  FileWeights fw(img);
  Builder b{m, fw, {}};
  m.erb_w = b.file("erb.w", {F - S1, S2});
  m.erb_iw = b.file("erb.iw", {S2, F - S1});
  m.enc0_w = b.make(fw.read("enc.0.w", {5, 9, C}), {45, C});
  m.enc0_b = b.file("enc.0.b", {C});
  m.enc0_act = fw.slope("enc.0.act");
  m.enc1_w = b.file("enc.1.w", {5, H, C});
  m.enc1_b = b.file("enc.1.b", {C});
  m.enc1_act = fw.slope("enc.1.act");
  const int enc_d[3] = {1, 2, 5}, dec_d[3] = {5, 2, 1};
  for (int k = 0; k < 3; ++k) b.gt_block(m.enc[k], "enc." + std::to_string(k + 2), false, enc_d[k]);
  b.dp_block(m.dp[0], "dp1");
  b.dp_block(m.dp[1], "dp2");
  for (int k = 0; k < 3; ++k) b.gt_block(m.dec[k], "dec." + std::to_string(k), true, dec_d[k]);
  m.dec3_w = b.file("dec.3.w", {5, H, C});
  m.dec3_b = b.file("dec.3.b", {C});
  m.dec3_act = fw.slope("dec.3.act");
  m.dec4_w = b.file("dec.4.w", {5, 2, C});
  m.dec4_b = b.file("dec.4.b", {2});
  img.release_metadata();

  m.weights_buf = ggml_backend_alloc_ctx_tensors_from_buft(m.weights_ctx, ggml_backend_get_default_buffer_type(m.backend));
  if (!m.weights_buf) fail_load("weight alloc failed");
  for (const auto& u : b.uploads) ggml_backend_tensor_set(u.t, u.values.data(), 0, ggml_nbytes(u.t));
  clear_caches(m);
  logger()->info("weights loaded: fft={} erb={} C={} W={}", m.F, m.B, m.C, m.W);

  ggml_init_params gp{};
  gp.mem_size = ggml_tensor_overhead() * 16584 + ggml_graph_overhead_custom(16384, false);
  gp.no_alloc = true;
  m.graph_ctx = vx_common::new_context(gp);
  if (!m.graph_ctx) fail_load("graph context alloc failed");
  Graph g{m, m.graph_ctx};
  g.build();
  m.galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(m.backend));
  if (!m.galloc || !ggml_gallocr_reserve(m.galloc, m.graph) || !ggml_gallocr_alloc_graph(m.galloc, m.graph))
    fail_load("graph alloc failed");
  m.plan = ggml_backend_graph_plan_create(m.backend, m.graph);
  if (!m.plan) fail_load("graph plan failed");
  logger()->info("graph built");
}

constexpr const char* kUnknownError = "unknown gtcrn_net error";

}  // namespace

extern "C" {

GtcrnNet* gtcrn_net_init_from_buffer(const void* data, size_t size) {
  return vx_common::guard_c_call<GtcrnNet*>(nullptr, [&]() -> GtcrnNet* {
    if (data == nullptr || size == 0) {
      set_error("data is null or empty");
      return nullptr;
    }
    logger()->info("loading from buffer ({} bytes)", size);
    GtcrnNet* m = vx_common::make_loaded<GtcrnNet>([&](GtcrnNet& net) { load_from_image(net, data, size); }, set_error,
                                                   "failed to load gtcrn_net model from buffer");
    if (!m) return nullptr;
    for (int k = 0; k < kStates; ++k) m->state[k].assign(static_cast<size_t>(ggml_nelements(m->state_in[k])), 0.0f);
    return m;
  }, set_error, kUnknownError);
}

int gtcrn_net_forward(GtcrnNet* net, const float* spec_re, const float* spec_im, float* out_re, float* out_im) {
  return vx_common::guard_c_call<int>(-1, [&]() -> int {
    if (!net || !spec_re || !spec_im || !out_re || !out_im) {
      set_error("null argument");
      return -1;
    }
    vx_log::InferenceScope scope("gtcrn", "forward");
    const size_t fb = static_cast<size_t>(net->F) * sizeof(float);
    ggml_backend_tensor_set(net->spec_r, spec_re, 0, fb);
    ggml_backend_tensor_set(net->spec_i, spec_im, 0, fb);
    for (int k = 0; k < kStates; ++k)
      ggml_backend_tensor_set(net->state_in[k], net->state[k].data(), 0, net->state[k].size() * sizeof(float));
    const float eps = 1e-12f;
    ggml_backend_tensor_set(net->eps, &eps, 0, sizeof(eps));
    if (!vx_common::compute_plan(net->backend, net->plan)) {
      set_error("graph computation failed");
      return -1;
    }
    ggml_backend_tensor_get(net->enh, out_re, 0, fb);
    ggml_backend_tensor_get(net->enh, out_im, fb, fb);
    for (int k = 0; k < kStates; ++k)
      ggml_backend_tensor_get(net->state_out[k], net->state[k].data(), 0, net->state[k].size() * sizeof(float));
    // The new frames have taken the oldest ones' slots.
    for (GtBlock* blk : {&net->enc[0], &net->enc[1], &net->enc[2], &net->dec[0], &net->dec[1], &net->dec[2]})
      blk->conv_time.head = (blk->conv_time.head + 1) % (2 * blk->conv_time.dilation);
    return 0;
  }, set_error, kUnknownError);
}

void gtcrn_net_reset(GtcrnNet* net) {
  if (!net) return;
  for (auto& s : net->state) std::fill(s.begin(), s.end(), 0.0f);
  clear_caches(*net);
}

void gtcrn_net_free(GtcrnNet* net) { delete net; }

int gtcrn_net_num_bins(const GtcrnNet* net) { return net ? net->F : 0; }

const char* gtcrn_net_last_error(void) { return t_last_error.c_str(); }

}  // extern "C"

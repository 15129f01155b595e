#include "gtcrn_net.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>
#include <spdlog/spdlog.h>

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
// carried in cache and state tensors that are graph inputs.
//
// The graph runs once per 16 ms of audio, so its node count and the cost of
// each node matter as much as its arithmetic. Three parts are computed in an
// equivalent but cheaper form than a literal transcription of the network:
// - subband feature extraction is the shifted-copy layout it defines
//   (conv_rows_op: kernel 3, padding 1) instead of convolutions with one-hot
//   kernels; inside the GT-conv blocks, where a 1x1 convolution follows it,
//   the two are one 3-tap convolution;
// - the depthwise convolution over the causal time context of a GT-conv
//   block is one operation (conv_time_op) reading the two cached frames and
//   the new one, and the block's output frame is the graph output from which
//   the host shifts its cache (no concatenation of the whole cache per frame);
// - the four within-frame GRUs of a dual-path block (two channel halves, each
//   forward and reverse, hidden 4) run as one GRU of hidden 16 with
//   block-diagonal weights built at load, the reverse ones reading the
//   position-reversed input; the W-step recursion over the frequency
//   positions is one operation (intra_gru_op) instead of an unrolled chain of
//   some 400 nodes.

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

struct GtBlock {
  int dilation = 1;
  ggml_tensor* pc1_w = nullptr;  // [3H, C]
  ggml_tensor* pc1_b = nullptr;
  float pa1 = 0.0f;
  ggml_tensor* dc_w = nullptr;  // [3, 3, C] as stored: frequency tap, time tap, channel
  ggml_tensor* dc_b = nullptr;
  float da = 0.0f;
  struct {
    int dilation;
    float slope;
  } conv_time;  // parameters of conv_time_op
  ggml_tensor* pc2_w = nullptr;  // [C, H]
  ggml_tensor* pc2_b = nullptr;
  Gru tra;
  ggml_tensor *tra_fc_w = nullptr, *tra_fc_b = nullptr;
};

struct DpBlock {
  Gru ia;  // combined: w_ih [2C, 48], w_hh [16, 48]
  ggml_tensor *ia_fc_w = nullptr, *ia_fc_b = nullptr, *ia_ln_w = nullptr, *ia_ln_b = nullptr;
  Gru ie1, ie2;
  ggml_tensor *ie_fc_w = nullptr, *ie_fc_b = nullptr, *ie_ln_w = nullptr, *ie_ln_b = nullptr;
};

constexpr int kStates = 16;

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

  ggml_tensor *spec_r = nullptr, *spec_i = nullptr, *eps = nullptr, *enh_r = nullptr, *enh_i = nullptr;
  ggml_tensor* state_in[kStates] = {};
  ggml_tensor* state_out[kStates] = {};

  // Streaming state, one array per state_in tensor. For the six convolution
  // caches the graph outputs only the newest frame, which forward() appends
  // to its cache after dropping the oldest.
  std::vector<float> state[kStates];
  std::vector<float> frame_scratch;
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
    b.conv_time = {dilation, b.da};
    b.pc2_w = decoder ? swapped(p + ".pc2.w", H, C) : make(fw.read(p + ".pc2.w", {1, C, H}), {C, H});
    b.pc2_b = file(p + ".pc2.b", {H});
    b.tra = gru(p + ".tra.gru", H, C);
    b.tra_fc_w = file(p + ".tra.fc.w", {C, H});
    b.tra_fc_b = file(p + ".tra.fc.b", {H});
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

// Depthwise 3x3 convolution over (frequency, time) of a GT-conv block, with
// its bias and PReLU: the time taps are the cached frames 0 and d and the new
// frame y (frames 2d, d and 0 steps back), the frequency taps positions f-1,
// f, f+1 (zero outside). Result [W, C].
void conv_time_op(ggml_tensor* dst, int ith, int nth, void* userdata) {
  const auto* p = static_cast<const decltype(GtBlock::conv_time)*>(userdata);
  const ggml_tensor* cache = dst->src[0];  // [W, 2d C]: frames oldest first, each [W, C]
  const ggml_tensor* y = dst->src[1];      // [W, C]
  const float* w = static_cast<const float*>(dst->src[2]->data);  // (k, t, c) at k + 3 t + 9 c
  const float* bias = static_cast<const float*>(dst->src[3]->data);
  const int64_t Wd = y->ne[0], C = y->ne[1];
  const float* frames[3] = {static_cast<const float*>(cache->data),
                            static_cast<const float*>(cache->data) + static_cast<int64_t>(p->dilation) * Wd * C,
                            static_cast<const float*>(y->data)};
  // Each position's sum takes its terms in the order time tap, then
  // frequency tap f-1, f, f+1; the loops run along the positions innermost.
  for (int64_t c = ith; c < C; c += nth) {
    float* __restrict acc = static_cast<float*>(dst->data) + Wd * c;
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
  float h[kIaComb] = {}, gi[G], gh[G], pre[2 * kIaComb], gates[2 * kIaComb], cand[kIaComb];
  float* out = static_cast<float*>(dst->data);
  // The recurrent weights transposed, so that a step's products run along
  // the gates: every gate's sum still takes the hidden units in order.
  float w_t[kIaComb * G];
  for (int o = 0; o < G; ++o)
    for (int j = 0; j < kIaComb; ++j) w_t[j * G + o] = w_hh[kIaComb * o + j];
  for (int64_t s = 0; s < Wd; ++s) {
    for (int o = 0; o < G; ++o) {
      const bool reverse = (o % kIaComb) / kIaHidden % 2 == 1;
      gi[o] = gi_all[(reverse ? Wd - 1 - s : s) + Wd * o];
      gh[o] = b_hh[o];
    }
    for (int j = 0; j < kIaComb; ++j) {
      const float hj = h[j];
      const float* wj = w_t + j * G;
      for (int o = 0; o < G; ++o) gh[o] += wj[o] * hj;
    }
    for (int o = 0; o < 2 * kIaComb; ++o) pre[o] = gi[o] + gh[o];
    vx_common::sigmoid_n(2 * kIaComb, pre, gates);  // r, then z
    for (int u = 0; u < kIaComb; ++u) pre[u] = gi[2 * kIaComb + u] + gates[u] * gh[2 * kIaComb + u];
    vx_common::tanh_n(kIaComb, pre, cand);
    for (int u = 0; u < kIaComb; ++u) {
      h[u] = cand[u] + gates[kIaComb + u] * (h[u] - cand[u]);
      const bool reverse = u / kIaHidden % 2 == 1;
      out[(reverse ? Wd - 1 - s : s) + Wd * u] = h[u];
    }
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
// This is im2col's layout transposed, built in one pass.
void conv_rows_op(ggml_tensor* dst, int ith, int, void* userdata) {
  if (ith != 0) return;
  const auto packed = reinterpret_cast<uintptr_t>(userdata);
  const int K = static_cast<int>(packed & 0xffff), stride = static_cast<int>(packed >> 16 & 0xffff),
            pad = static_cast<int>(packed >> 32 & 0xffff);
  const ggml_tensor* x = dst->src[0];
  const int64_t L = x->ne[0], Cin = x->ne[1], Lout = dst->ne[0];
  float* out = static_cast<float*>(dst->data);
  for (int64_t c = 0; c < Cin; ++c) {
    const float* xc = reinterpret_cast<const float*>(static_cast<const char*>(x->data) + c * x->nb[1]);
    for (int k = 0; k < K; ++k) {
      float* col = out + Lout * (k + K * c);
      for (int64_t f = 0; f < Lout; ++f) {
        const int64_t at = f * stride + k - pad;
        col[f] = at >= 0 && at < L ? xc[at] : 0.0f;
      }
    }
  }
}

// Transposed convolution along frequency with stride s: kernel [K, Cout, Cin]
// (strides as given), x [L, Cin]; result [(L - 1) s + K, Cout] with
//   y[i s + k, o] = sum over the i, k that land there, in increasing i, of
//   v(i, k, o) = sum_c x[i, c] w(k, o, c), the products summed in order of c.
void conv_transpose_op(ggml_tensor* dst, int ith, int, void* userdata) {
  if (ith != 0) return;
  const int s = static_cast<int>(reinterpret_cast<intptr_t>(userdata));
  const ggml_tensor* w = dst->src[0];
  const ggml_tensor* x = dst->src[1];
  const int64_t K = w->ne[0], Cout = w->ne[1], Cin = w->ne[2], L = x->ne[0];
  const auto wv = [&](int64_t k, int64_t o, int64_t c) {
    return *reinterpret_cast<const float*>(static_cast<const char*>(w->data) + k * w->nb[0] + o * w->nb[1] +
                                           c * w->nb[2]);
  };
  const auto xrow = [&](int64_t c) {
    return reinterpret_cast<const float*>(static_cast<const char*>(x->data) + c * x->nb[1]);
  };
  thread_local std::vector<float> v;  // v(i, k) of one output channel, [K, L]
  v.resize(static_cast<size_t>(K * L));
  float* out = static_cast<float*>(dst->data);
  const int64_t n = dst->ne[0];
  for (int64_t o = 0; o < Cout; ++o) {
    for (int64_t k = 0; k < K; ++k) {
      float* __restrict vk = v.data() + k * L;
      std::fill(vk, vk + L, 0.0f);
      for (int64_t c = 0; c < Cin; ++c) {
        const float wkoc = wv(k, o, c);
        const float* __restrict xc = xrow(c);
        for (int64_t i = 0; i < L; ++i) vk[i] += xc[i] * wkoc;
      }
    }
    float* y = out + n * o;
    std::fill(y, y + n, 0.0f);
    for (int64_t i = 0; i < L; ++i)
      for (int64_t k = 0; k < K; ++k) y[i * s + k] += v[static_cast<size_t>(k * L + i)];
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

  ggml_tensor* prelu(ggml_tensor* x, float a) {
    ggml_tensor* y = ggml_relu(ctx, x);
    if (a != 0.0f) y = ggml_add(ctx, y, ggml_scale(ctx, ggml_sub(ctx, x, y), a));
    return y;
  }

  ggml_tensor* row_bias(ggml_tensor* b) { return ggml_reshape_2d(ctx, b, 1, b->ne[0]); }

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

  ggml_tensor* gt_block(const GtBlock& blk, ggml_tensor* x, int cache_slot, int att_slot) {
    const int64_t Wd = m.W, C = m.C, H = m.H;
    ggml_tensor* x1 = ggml_view_2d(ctx, x, Wd, H, x->nb[1], 0);
    ggml_tensor* x2 = ggml_view_2d(ctx, x, Wd, H, x->nb[1], H * x->nb[1]);
    // 1x1 convolution of the subband features of x1: its weight row 3c + k
    // reads x1[f + k - 1, c], so the two together are a 3-tap convolution.
    ggml_tensor* y = vx_common::conv_same_prelu(ctx, x1, blk.pc1_w, blk.pc1_b, 3, blk.pa1);
    m.state_out[cache_slot] = y;  // the newest frame of the causal context

    ggml_tensor* args[] = {m.state_in[cache_slot], y, blk.dc_w, blk.dc_b};
    ggml_tensor* z = ggml_custom_4d(ctx, GGML_TYPE_F32, Wd, C, 1, 1, args, 4, &conv_time_op, 1,
                                    const_cast<void*>(static_cast<const void*>(&blk.conv_time)));  // [W, C]
    ggml_tensor* h = vx_common::linear(ctx, z, blk.pc2_w, blk.pc2_b);                            // [W, H]

    // Temporal attention: a GRU over the per-channel energy.
    ggml_tensor* energy = ggml_reshape_2d(ctx, ggml_mean(ctx, ggml_sqr(ctx, h)), H, 1);
    ggml_tensor* state = m.state_in[att_slot];
    ggml_tensor* gi = ggml_reshape_2d(ctx, ggml_mul_mat(ctx, blk.tra.w_ih, energy), 1, 3 * C);
    ggml_tensor* gh = ggml_reshape_2d(ctx, ggml_mul_mat(ctx, blk.tra.w_hh, ggml_reshape_2d(ctx, state, C, 1)), 1, 3 * C);
    ggml_tensor* g = vx_common::gru_cell(ctx, gi, gh, ggml_reshape_2d(ctx, state, 1, C), blk.tra.b_ih, blk.tra.b_hh);
    m.state_out[att_slot] = g;  // [1, C]
    ggml_tensor* a = ggml_sigmoid(
        ctx, ggml_add(ctx, ggml_mul_mat(ctx, blk.tra_fc_w, ggml_reshape_2d(ctx, g, C, 1)), blk.tra_fc_b));
    h = ggml_mul(ctx, h, ggml_reshape_2d(ctx, a, 1, H));

    ggml_tensor* shuffled = concat(ggml_reshape_3d(ctx, h, Wd, 1, H), ggml_reshape_3d(ctx, x2, Wd, 1, H), 1);
    return ggml_reshape_2d(ctx, shuffled, Wd, C);
  }

  // Layer norm over all C*W values together; w and b laid out like x.
  ggml_tensor* layer_norm_wc(ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
    ggml_tensor* y = ggml_norm(ctx, ggml_reshape_2d(ctx, x, x->ne[0] * x->ne[1], 1), 1e-8f);
    y = ggml_reshape_2d(ctx, y, x->ne[0], x->ne[1]);
    return ggml_add(ctx, ggml_mul(ctx, y, w), b);
  }

  // Dual-path block on x [W, C], computed in that layout throughout.
  ggml_tensor* dp_block(const DpBlock& dp, ggml_tensor* x, int state_slot) {
    const int64_t Wd = m.W, H = m.H;
    // Within frame: the four GRUs as one, over the W positions.
    ggml_tensor* gi = vx_common::linear(ctx, x, dp.ia.w_ih, dp.ia.b_ih);  // [W, 48]
    ggml_tensor* args[] = {gi, dp.ia.w_hh, dp.ia.b_hh};
    ggml_tensor* intra = ggml_custom_4d(ctx, GGML_TYPE_F32, Wd, kIaComb, 1, 1, args, 3, &intra_gru_op, 1, nullptr);
    ggml_tensor* u = vx_common::linear(ctx, intra, dp.ia_fc_w, dp.ia_fc_b);
    ggml_tensor* L = ggml_add(ctx, x, layer_norm_wc(u, dp.ia_ln_w, dp.ia_ln_b));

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
    return ggml_add(ctx, L, layer_norm_wc(v, dp.ie_ln_w, dp.ie_ln_b));
  }

  // Transposed convolution, stride 2, the first and last 2 outputs dropped.
  ggml_tensor* tconv(ggml_tensor* kernel, ggml_tensor* x, ggml_tensor* b) {
    GGML_ASSERT(kernel->ne[2] == x->ne[1] && x->nb[0] == sizeof(float));
    ggml_tensor* args[] = {kernel, x};
    ggml_tensor* y = ggml_custom_4d(ctx, GGML_TYPE_F32, (x->ne[0] - 1) * 2 + kernel->ne[0], kernel->ne[1], 1, 1, args,
                                    2, &conv_transpose_op, 1, reinterpret_cast<void*>(intptr_t{2}));
    ggml_tensor* cropped = ggml_view_2d(ctx, y, y->ne[0] - 4, y->ne[1], y->nb[1], 2 * sizeof(float));
    return ggml_add(ctx, cropped, row_bias(b));
  }

  void build() {
    const int64_t F = m.F, S1 = m.S1, S2 = m.S2, C = m.C, H = m.H, Wd = m.W;
    m.spec_r = input("spec_r", F);
    m.spec_i = input("spec_i", F);
    m.eps = input("eps", 1);
    static const char* const kNames[kStates] = {
        "enc_cache_0", "enc_cache_1", "enc_cache_2", "dec_cache_0", "dec_cache_1", "dec_cache_2",
        "enc_att_0",   "enc_att_1",   "enc_att_2",   "dec_att_0",   "dec_att_1",   "dec_att_2",
        "dp1_inter_0", "dp1_inter_1", "dp2_inter_0", "dp2_inter_1"};
    const int enc_d[3] = {1, 2, 5}, dec_d[3] = {5, 2, 1};
    for (int k = 0; k < 3; ++k) {
      m.state_in[k] = input(kNames[k], Wd, 2 * enc_d[k] * C);
      m.state_in[3 + k] = input(kNames[3 + k], Wd, 2 * dec_d[k] * C);
      m.state_in[6 + k] = input(kNames[6 + k], C);
      m.state_in[9 + k] = input(kNames[9 + k], C);
    }
    for (int k = 0; k < 4; ++k) m.state_in[12 + k] = input(kNames[12 + k], Wd, H);

    // Features and ERB compression.
    ggml_tensor* mag =
        ggml_sqrt(ctx, ggml_add(ctx, ggml_add(ctx, ggml_sqr(ctx, m.spec_r), ggml_sqr(ctx, m.spec_i)), m.eps));
    ggml_tensor* X = concat(ggml_reshape_2d(ctx, mag, F, 1), ggml_reshape_2d(ctx, m.spec_r, F, 1), 1);
    X = concat(X, ggml_reshape_2d(ctx, m.spec_i, F, 1), 1);  // [F, 3]
    ggml_tensor* low = ggml_view_2d(ctx, X, S1, 3, X->nb[1], 0);
    ggml_tensor* high = ggml_cont(ctx, ggml_view_2d(ctx, X, F - S1, 3, X->nb[1], S1 * sizeof(float)));
    X = concat(low, ggml_mul_mat(ctx, m.erb_w, high), 0);  // [B, 3]
    X = conv_rows(X, 3, 1, 1);  // subband features [B, 9]: column 3c + k holds X[f + k - 1, c]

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
    ggml_tensor* e2 = gt_block(m.enc[0], e1, 0, 6);
    ggml_tensor* e3 = gt_block(m.enc[1], e2, 1, 7);
    ggml_tensor* e4 = gt_block(m.enc[2], e3, 2, 8);

    ggml_tensor* x = dp_block(m.dp[0], e4, 12);
    x = dp_block(m.dp[1], x, 14);

    // Decoder.
    x = gt_block(m.dec[0], ggml_add(ctx, x, e4), 3, 9);
    x = gt_block(m.dec[1], ggml_add(ctx, x, e3), 4, 10);
    x = gt_block(m.dec[2], ggml_add(ctx, x, e2), 5, 11);
    x = ggml_add(ctx, x, e1);
    ggml_tensor* d3 = nullptr;
    for (int j = 0; j < 2; ++j) {
      ggml_tensor* xj = ggml_view_2d(ctx, x, Wd, H, x->nb[1], j * H * x->nb[1]);
      ggml_tensor* kj = ggml_view_3d(ctx, m.dec3_w, 5, H, H, m.dec3_w->nb[1], m.dec3_w->nb[2], j * H * m.dec3_w->nb[2]);
      ggml_tensor* bj = ggml_view_1d(ctx, m.dec3_b, H, j * H * sizeof(float));
      ggml_tensor* yj = tconv(kj, xj, bj);
      d3 = d3 ? concat(d3, yj, 1) : yj;
    }
    x = prelu(d3, m.dec3_act);  // [2W - 1, C]
    ggml_tensor* mask = ggml_tanh(ctx, tconv(m.dec4_w, ggml_add(ctx, x, e0), m.dec4_b));  // [B, 2]

    // ERB expansion and the complex mask.
    ggml_tensor* mlow = ggml_view_2d(ctx, mask, S1, 2, mask->nb[1], 0);
    ggml_tensor* mhigh = ggml_cont(ctx, ggml_view_2d(ctx, mask, S2, 2, mask->nb[1], S1 * sizeof(float)));
    ggml_tensor* M = concat(mlow, ggml_mul_mat(ctx, m.erb_iw, mhigh), 0);  // [F, 2]
    ggml_tensor* m_r = ggml_view_1d(ctx, M, F, 0);
    ggml_tensor* m_i = ggml_view_1d(ctx, M, F, M->nb[1]);
    m.enh_r = ggml_sub(ctx, ggml_mul(ctx, m.spec_r, m_r), ggml_mul(ctx, m.spec_i, m_i));
    m.enh_i = ggml_add(ctx, ggml_mul(ctx, m.spec_i, m_r), ggml_mul(ctx, m.spec_r, m_i));
    ggml_set_name(m.enh_r, "enh_r");
    ggml_set_name(m.enh_i, "enh_i");
    ggml_set_output(m.enh_r);
    ggml_set_output(m.enh_i);
    for (int k = 0; k < kStates; ++k) ggml_set_output(m.state_out[k]);

    m.graph = ggml_new_graph_custom(ctx, 16384, false);
    ggml_build_forward_expand(m.graph, m.enh_r);
    ggml_build_forward_expand(m.graph, m.enh_i);
    for (int k = 0; k < kStates; ++k) ggml_build_forward_expand(m.graph, m.state_out[k]);
  }
};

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
    m->frame_scratch.assign(static_cast<size_t>(m->W) * m->C, 0.0f);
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
    ggml_backend_tensor_get(net->enh_r, out_re, 0, fb);
    ggml_backend_tensor_get(net->enh_i, out_im, 0, fb);
    for (int k = 0; k < kStates; ++k) {
      std::vector<float>& st = net->state[k];
      if (k < 6) {  // a convolution cache: drop the oldest frame, append the newest
        const size_t frame = net->frame_scratch.size();
        ggml_backend_tensor_get(net->state_out[k], net->frame_scratch.data(), 0, frame * sizeof(float));
        std::copy(st.begin() + static_cast<ptrdiff_t>(frame), st.end(), st.begin());
        std::copy(net->frame_scratch.begin(), net->frame_scratch.end(), st.end() - static_cast<ptrdiff_t>(frame));
      } else {
        ggml_backend_tensor_get(net->state_out[k], st.data(), 0, st.size() * sizeof(float));
      }
    }
    return 0;
  }, set_error, kUnknownError);
}

void gtcrn_net_reset(GtcrnNet* net) {
  if (!net) return;
  for (auto& s : net->state) std::fill(s.begin(), s.end(), 0.0f);
}

void gtcrn_net_free(GtcrnNet* net) { delete net; }

int gtcrn_net_num_bins(const GtcrnNet* net) { return net ? net->F : 0; }

const char* gtcrn_net_last_error(void) { return t_last_error.c_str(); }

}  // extern "C"

#include "nkf_net.h"

#include <algorithm>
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

// Layout. All bins of a frame are processed together, with the bins along
// the first (contiguous) dimension: an activation is [F, width]. The layers'
// sizes are tiny (9, 18, 54), so the dense layers run as one operation each
// that works along the 513 bins (vx_common::linear) rather than as per-bin
// dot products, and the GRU gate arithmetic is one fused operation with
// vectorised exponentials (vx_common::gru_cell). The inputs are taken plane
// by plane as the graph reads them (bin-major ones transposed first); the
// gains are transposed to bin-major on the way out. The recurrent state
// lives in tensors of its own next to the weights, which the graph reads in
// place; a frame copies each next state over it.

namespace {

thread_local std::string t_last_error;
void set_error(const std::string& text) { t_last_error = text; }

spdlog::logger* logger() {
  static spdlog::logger* l = vx_log::get_logger("nkf-net");
  return l;
}

struct Gru {
  ggml_tensor *w_ih = nullptr, *b_ih = nullptr, *w_hh = nullptr, *b_hh = nullptr;
};

struct Dense {
  ggml_tensor *w = nullptr, *b = nullptr;
};

}  // namespace

struct NkfNet : vx_common::NetResources {
  int F = 513, L = 4, fc_dim = 18, rnn_dim = 18, input_dim = 9;

  Dense fc_in_re, fc_in_im, fc_out0_re, fc_out0_im, fc_out2_re, fc_out2_im;
  Gru gru_r, gru_i;
  float fc_in_slope = 0.25f;
  float fc_out_slope = 0.25f;

  ggml_tensor *x_re = nullptr, *x_im = nullptr;
  // The state h_rr, h_ir, h_ri, h_ii, [F, rnn_dim] with the bins contiguous,
  // in the weights' buffer (outside the graph's allocator, which may reuse
  // an input's memory within a computation).
  ggml_tensor* h_in[4] = {};
  ggml_tensor* h_out[4] = {};  // their next values
  ggml_tensor *kg_real = nullptr, *kg_imag = nullptr;

  // Per-call staging, sized at load: inputs and gains in the graph's layout.
  std::vector<float> x_re_t, x_im_t, kg_re_t, kg_im_t;
};

namespace {

using vx_common::LoadError;

[[noreturn]] void fail_load(const std::string& what) {
  logger()->error("{}", what);
  throw LoadError{what};
}

void check_tensor(vx_common::TensorStatus st, const char* name) {
  if (const char* prefix = vx_common::tensor_status_prefix(st)) {
    const std::string err = std::string(prefix) + name;
    logger()->error("tensor load error: {}", err);
    throw LoadError{err};
  }
}

// Reads the stored tensor `name` into t, checking its type, size and shape.
void load_tensor(const vx_common::GgufImage& img, const char* name, ggml_tensor* t) {
  std::vector<float> v(static_cast<size_t>(ggml_nelements(t)), 0.0f);
  const auto st = ggml_n_dims(t) == 1
                      ? img.read_tensor(name, GGML_TYPE_F32, {t->ne[0]}, v.data(), v.size() * sizeof(float))
                      : img.read_tensor(name, GGML_TYPE_F32, {t->ne[0], t->ne[1]}, v.data(), v.size() * sizeof(float));
  check_tensor(st, name);
  ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
}

void load_slope(const vx_common::GgufImage& img, const char* name, float* out) {
  check_tensor(img.read_tensor(name, GGML_TYPE_F32, {1}, out, sizeof(float)), name);
}

ggml_tensor* dense(ggml_context* ctx, const Dense& d, ggml_tensor* x) { return vx_common::linear(ctx, x, d.w, d.b); }

// One GRU step for every bin: x [F, in], h [F, H]; gate order reset, update,
// new. The gate arithmetic is one fused operation.
ggml_tensor* gru_step(ggml_context* ctx, const Gru& g, ggml_tensor* x, ggml_tensor* h) {
  return vx_common::gru_cell(ctx, vx_common::linear(ctx, x, g.w_ih, nullptr), vx_common::linear(ctx, h, g.w_hh, nullptr),
                             h, g.b_ih, g.b_hh);
}

void build_graph(NkfNet& m) {
  ggml_init_params params{};
  params.mem_size = ggml_tensor_overhead() * 300 + ggml_graph_overhead_custom(512, false);
  params.no_alloc = true;
  m.graph_ctx = vx_common::new_context(params);
  if (!m.graph_ctx) fail_load("failed to create graph context");
  ggml_context* ctx = m.graph_ctx;
  const auto input = [&](const char* name, int width) {
    ggml_tensor* t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, m.F, width);
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
  };
  m.x_re = input("x_re", m.input_dim);
  m.x_im = input("x_im", m.input_dim);
  static const char* const kOut[4] = {"h_rr_out", "h_ir_out", "h_ri_out", "h_ii_out"};

  ggml_tensor* a_re = vx_common::linear_prelu(ctx, m.x_re, m.fc_in_re.w, m.fc_in_re.b, m.fc_in_slope);
  ggml_tensor* a_im = vx_common::linear_prelu(ctx, m.x_im, m.fc_in_im.w, m.fc_in_im.b, m.fc_in_slope);
  m.h_out[0] = gru_step(ctx, m.gru_r, a_re, m.h_in[0]);  // F_rr
  m.h_out[1] = gru_step(ctx, m.gru_r, a_im, m.h_in[1]);  // F_ir
  m.h_out[2] = gru_step(ctx, m.gru_i, a_re, m.h_in[2]);  // F_ri
  m.h_out[3] = gru_step(ctx, m.gru_i, a_im, m.h_in[3]);  // F_ii
  ggml_tensor* g_re = ggml_sub(ctx, m.h_out[0], m.h_out[3]);
  ggml_tensor* g_im = ggml_add(ctx, m.h_out[2], m.h_out[1]);
  ggml_tensor* b_re = vx_common::linear_prelu(ctx, g_re, m.fc_out0_re.w, m.fc_out0_re.b, m.fc_out_slope);
  ggml_tensor* b_im = vx_common::linear_prelu(ctx, g_im, m.fc_out0_im.w, m.fc_out0_im.b, m.fc_out_slope);
  m.kg_real = dense(ctx, m.fc_out2_re, b_re);
  m.kg_imag = dense(ctx, m.fc_out2_im, b_im);
  ggml_set_name(m.kg_real, "kg_real");
  ggml_set_name(m.kg_imag, "kg_imag");
  ggml_set_output(m.kg_real);
  ggml_set_output(m.kg_imag);
  for (int k = 0; k < 4; ++k) {
    ggml_set_name(m.h_out[k], kOut[k]);
    ggml_set_output(m.h_out[k]);
  }
  m.graph = ggml_new_graph_custom(ctx, 512, false);
  ggml_build_forward_expand(m.graph, m.kg_real);
  ggml_build_forward_expand(m.graph, m.kg_imag);
  for (int k = 0; k < 4; ++k) ggml_build_forward_expand(m.graph, m.h_out[k]);
}

void load_from_image(NkfNet& m, const void* data, size_t size) {
  vx_common::GgufImage img;
  vx_common::open_gguf_image(img, data, size, "failed to parse GGUF: ", fail_load);
  const vx_common::U32Param keys[] = {
      {"kgnet.L", &m.L}, {"kgnet.fc_dim", &m.fc_dim}, {"kgnet.rnn_dim", &m.rnn_dim}, {"kgnet.F", &m.F}};
  vx_common::read_u32_params(img, keys, 1, 1u << 16, vx_common::kGgufKeyTexts, [](const std::string& err) {
    logger()->error("hparam error: {}", err);
    throw LoadError{err};
  });
  m.input_dim = 2 * m.L + 1;
  logger()->info("hparams: F={} L={} fc_dim={} rnn_dim={} input_dim={}", m.F, m.L, m.fc_dim, m.rnn_dim, m.input_dim);

  if (!m.cpu.init(1)) fail_load("failed to init CPU backend");
  m.backend = m.cpu.get();

  ggml_init_params params{};
  params.mem_size = ggml_tensor_overhead() * 26;
  params.no_alloc = true;
  m.weights_ctx = vx_common::new_context(params);
  if (!m.weights_ctx) fail_load("failed to alloc weight buffer");
  ggml_context* w = m.weights_ctx;
  const auto mat = [&](int ne0, int ne1) { return ggml_new_tensor_2d(w, GGML_TYPE_F32, ne0, ne1); };
  const int D = m.input_dim, FC = m.fc_dim, H = m.rnn_dim, L = m.L;
  // Weights as stored, [in, out]; biases [out].
  const auto vec = [&](int ne0) { return ggml_new_tensor_1d(w, GGML_TYPE_F32, ne0); };
  m.fc_in_re = {mat(D, FC), vec(FC)};
  m.fc_in_im = {mat(D, FC), vec(FC)};
  m.gru_r = {mat(FC, 3 * H), vec(3 * H), mat(H, 3 * H), vec(3 * H)};
  m.gru_i = {mat(FC, 3 * H), vec(3 * H), mat(H, 3 * H), vec(3 * H)};
  m.fc_out0_re = {mat(H, FC), vec(FC)};
  m.fc_out0_im = {mat(H, FC), vec(FC)};
  m.fc_out2_re = {mat(FC, L), vec(L)};
  m.fc_out2_im = {mat(FC, L), vec(L)};
  static const char* const kState[4] = {"h_rr", "h_ir", "h_ri", "h_ii"};
  for (int k = 0; k < 4; ++k) {
    m.h_in[k] = mat(m.F, H);
    ggml_set_name(m.h_in[k], kState[k]);
  }
  m.weights_buf = ggml_backend_alloc_ctx_tensors_from_buft(w, ggml_backend_get_default_buffer_type(m.backend));
  if (!m.weights_buf) fail_load("failed to alloc weight buffer");

  // In file order.
  load_tensor(img, "fc_in.real.w", m.fc_in_re.w);
  load_tensor(img, "fc_in.real.b", m.fc_in_re.b);
  load_tensor(img, "fc_in.imag.w", m.fc_in_im.w);
  load_tensor(img, "fc_in.imag.b", m.fc_in_im.b);
  load_slope(img, "fc_in.prelu", &m.fc_in_slope);
  const std::pair<Gru*, std::string> grus[] = {{&m.gru_r, "gru_r"}, {&m.gru_i, "gru_i"}};
  for (const auto& [g, p] : grus) {
    load_tensor(img, (p + ".w_ih").c_str(), g->w_ih);
    load_tensor(img, (p + ".b_ih").c_str(), g->b_ih);
    load_tensor(img, (p + ".w_hh").c_str(), g->w_hh);
    load_tensor(img, (p + ".b_hh").c_str(), g->b_hh);
  }
  load_tensor(img, "fc_out0.real.w", m.fc_out0_re.w);
  load_tensor(img, "fc_out0.real.b", m.fc_out0_re.b);
  load_tensor(img, "fc_out0.imag.w", m.fc_out0_im.w);
  load_tensor(img, "fc_out0.imag.b", m.fc_out0_im.b);
  load_slope(img, "fc_out.prelu", &m.fc_out_slope);
  load_tensor(img, "fc_out2.real.w", m.fc_out2_re.w);
  load_tensor(img, "fc_out2.real.b", m.fc_out2_re.b);
  load_tensor(img, "fc_out2.imag.w", m.fc_out2_im.w);
  load_tensor(img, "fc_out2.imag.b", m.fc_out2_im.b);
  img.release_metadata();
  for (ggml_tensor* h : m.h_in) ggml_backend_tensor_memset(h, 0, 0, ggml_nbytes(h));

  build_graph(m);
  m.galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(m.backend));
  if (!m.galloc || !ggml_gallocr_reserve(m.galloc, m.graph) || !ggml_gallocr_alloc_graph(m.galloc, m.graph))
    fail_load("failed to allocate graph");
  m.plan = ggml_backend_graph_plan_create(m.backend, m.graph);
  if (!m.plan) fail_load("failed to plan graph");
  logger()->info("model loaded (single graph), backend: {}", m.backend ? ggml_backend_name(m.backend) : "NULL");
}

constexpr const char* kUnknownError = "unknown nkf_net error";

// src holds `rows` rows of `cols` floats; dst receives the transpose.
void transpose(const float* src, size_t rows, size_t cols, float* dst) {
  for (size_t r = 0; r < rows; ++r)
    for (size_t c = 0; c < cols; ++c) dst[c * rows + r] = src[r * cols + c];
}

// One frame from inputs in the graph's layout; the state moves on only when
// the computation succeeds.
int forward_planes(NkfNet* net, const float* x_re, const float* x_im, float* kg_re, float* kg_im) {
  vx_log::InferenceScope scope("nkf", "forward");
  const size_t F = static_cast<size_t>(net->F);
  const size_t n_in = F * static_cast<size_t>(net->input_dim);
  ggml_backend_tensor_set(net->x_re, x_re, 0, n_in * sizeof(float));
  ggml_backend_tensor_set(net->x_im, x_im, 0, n_in * sizeof(float));
  if (!vx_common::compute_plan(net->backend, net->plan)) {
    set_error("graph computation failed");
    return -1;
  }
  const size_t L = static_cast<size_t>(net->L);
  ggml_backend_tensor_get(net->kg_real, net->kg_re_t.data(), 0, net->kg_re_t.size() * sizeof(float));
  ggml_backend_tensor_get(net->kg_imag, net->kg_im_t.data(), 0, net->kg_im_t.size() * sizeof(float));
  transpose(net->kg_re_t.data(), L, F, kg_re);
  transpose(net->kg_im_t.data(), L, F, kg_im);
  for (int k = 0; k < 4; ++k) ggml_backend_tensor_copy(net->h_out[k], net->h_in[k]);
  return 0;
}

}  // namespace

extern "C" {

NkfNet* nkf_net_init_from_buffer(const void* data, size_t size) {
  return vx_common::guard_c_call<NkfNet*>(nullptr, [&]() -> NkfNet* {
    if (data == nullptr || size == 0) {
      set_error("data is null or empty");
      return nullptr;
    }
    logger()->info("loading model from buffer ({} bytes)", size);
    NkfNet* m = vx_common::make_loaded<NkfNet>([&](NkfNet& net) { load_from_image(net, data, size); }, set_error,
                                               "failed to load nkf_net model from buffer");
    if (!m) return nullptr;
    m->x_re_t.assign(static_cast<size_t>(m->F) * m->input_dim, 0.0f);
    m->x_im_t.assign(m->x_re_t.size(), 0.0f);
    m->kg_re_t.assign(static_cast<size_t>(m->F) * m->L, 0.0f);
    m->kg_im_t.assign(m->kg_re_t.size(), 0.0f);
    return m;
  }, set_error, kUnknownError);
}

int nkf_net_forward(NkfNet* net, const float* x_re, const float* x_im, float* kg_re, float* kg_im) {
  return vx_common::guard_c_call<int>(-1, [&]() -> int {
    if (!net || !x_re || !x_im || !kg_re || !kg_im) {
      set_error("null argument");
      return -1;
    }
    const size_t F = static_cast<size_t>(net->F);
    const size_t D = static_cast<size_t>(net->input_dim);
    transpose(x_re, F, D, net->x_re_t.data());
    transpose(x_im, F, D, net->x_im_t.data());
    return forward_planes(net, net->x_re_t.data(), net->x_im_t.data(), kg_re, kg_im);
  }, set_error, kUnknownError);
}

int nkf_net_forward_planes(NkfNet* net, const float* x_re, const float* x_im, float* kg_re, float* kg_im) {
  return vx_common::guard_c_call<int>(-1, [&]() -> int {
    if (!net || !x_re || !x_im || !kg_re || !kg_im) {
      set_error("null argument");
      return -1;
    }
    return forward_planes(net, x_re, x_im, kg_re, kg_im);
  }, set_error, kUnknownError);
}

void nkf_net_reset(NkfNet* net) {
  if (!net) return;
  for (ggml_tensor* h : net->h_in) ggml_backend_tensor_memset(h, 0, 0, ggml_nbytes(h));
}

void nkf_net_free(NkfNet* net) { delete net; }

int nkf_net_num_bins(const NkfNet* net) { return net ? net->F : 0; }
int nkf_net_num_taps(const NkfNet* net) { return net ? net->L : 0; }
int nkf_net_hparam3(const NkfNet* net) { return net ? net->input_dim : 0; }

const char* nkf_net_last_error(void) { return t_last_error.c_str(); }

}  // extern "C"

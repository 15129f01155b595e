// The batched encoder graph: B utterances of the same T frames in one
// computation. Same weights and network as the single-sequence graph; the
// conformer blocks run on [d, T', B] and the relative shift uses an explicit
// zero column.
#include <cmath>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "encoder.h"

namespace parakeet {

namespace {

// The zero tensors of one build, named "pkt_pad_0", "pkt_pad_1", ... The
// count belongs to the build, so contexts building graphs at the same time
// never share it.
struct PadMaker {
  ggml_context* ctx;
  int count = 0;
  ggml_tensor* operator()(int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
    ggml_tensor* t = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, ne0, ne1, ne2, ne3);
    ggml_format_name(t, "pkt_pad_%d", count++);
    return t;
  }
};

ggml_tensor* attention_batch(ggml_context* ctx, PadMaker& new_pad, const EncoderModel& m, const EncoderLayer& L,
                             ggml_tensor* x, ggml_tensor* p) {
  const int64_t d = m.hp.d_model, H = m.hp.n_heads, s = d / H;
  const int64_t t = x->ne[1], b = x->ne[2];
  ggml_tensor* y = build_layer_norm(ctx, x, L.norm_att_w, L.norm_att_b);
  ggml_tensor* qkv = ggml_mul_mat(ctx, L.qkv, y);  // [3d, T', B]
  auto heads = [&](int64_t offset) {
    ggml_tensor* v = ggml_view_4d(ctx, qkv, s, H, t, b, s * sizeof(float), qkv->nb[1], qkv->nb[2],
                                  offset * sizeof(float));
    return ggml_cont(ctx, ggml_permute(ctx, v, 0, 2, 1, 3));  // [s, T', H, B]
  };
  ggml_tensor* q = heads(0);
  ggml_tensor* k = heads(d);
  ggml_tensor* v = heads(2 * d);
  ggml_tensor* u_bias = ggml_reshape_3d(ctx, L.pos_bias_u, s, 1, H);
  ggml_tensor* v_bias = ggml_reshape_3d(ctx, L.pos_bias_v, s, 1, H);

  ggml_tensor* ac = ggml_mul_mat(ctx, k, ggml_add(ctx, q, u_bias));  // [T', T', H, B]
  ggml_tensor* bd = ggml_mul_mat(ctx, p, ggml_add(ctx, q, v_bias));  // [2T'-1, T', H, B]

  // Relative shift with a leading zero column: [2T', T', H, B] read as
  // [T', 2T', H, B] without its first row, then as [2T'-1, T', H, B].
  bd = ggml_concat(ctx, new_pad(1, t, H, b), bd, 0);
  bd = ggml_cont(ctx, bd);
  bd = ggml_reshape_4d(ctx, bd, t, 2 * t, H, b);
  bd = ggml_view_4d(ctx, bd, t, 2 * t - 1, H, b, bd->nb[1], bd->nb[2], bd->nb[3], t * sizeof(float));
  bd = ggml_cont(ctx, bd);
  bd = ggml_reshape_4d(ctx, bd, 2 * t - 1, t, H, b);
  if (t > 1) {
    bd = ggml_view_4d(ctx, bd, t, t, H, b, bd->nb[1], bd->nb[2], bd->nb[3], 0);
    bd = ggml_cont(ctx, bd);
  }

  ggml_tensor* scores = ggml_scale(ctx, ggml_add(ctx, ac, bd), 1.0f / std::sqrt(static_cast<float>(s)));
  scores = ggml_soft_max(ctx, scores);
  ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // [T', s, H, B]
  ggml_tensor* out = ggml_mul_mat(ctx, vt, scores);                     // [s, T', H, B]
  out = ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));             // [s, H, T', B]
  out = ggml_reshape_3d(ctx, out, d, t, b);
  return ggml_add(ctx, x, ggml_mul_mat(ctx, L.linear_out, out));
}

void build_batch_graph(BatchGraphCache& c, const EncoderModel& m, int32_t n_mels, int32_t n_frames,
                       int32_t batch, ggml_backend_t backend) {
  c.batch = 0;  // until this build succeeds
  ggml_tensor* window = begin_encoder_graph(c, m, n_frames, "batched encoder graph");
  ggml_context* ctx = c.ctx;
  const int64_t d = m.hp.d_model, H = m.hp.n_heads, s = d / H;

  ggml_tensor* mel = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, n_mels, n_frames, batch);
  ggml_set_name(mel, "mel_input");
  ggml_set_input(mel);
  PadMaker new_pad{ctx};

  ggml_tensor* x = nullptr;
  for (int32_t i = 0; i < batch; ++i) {
    ggml_tensor* slice = ggml_view_2d(ctx, mel, n_mels, n_frames, mel->nb[1], i * mel->nb[2]);
    ggml_tensor* u = build_subsampling(ctx, m, ggml_reshape_3d(ctx, slice, n_mels, n_frames, 1));  // [d, T']
    u = ggml_reshape_3d(ctx, u, u->ne[0], u->ne[1], 1);
    x = x ? ggml_concat(ctx, x, u, 2) : u;
  }
  const int64_t t = x->ne[1];
  // The positional projection does not depend on the utterance: computed once per layer.

  for (const EncoderLayer& L : m.layers) {
    ggml_tensor* pp = ggml_mul_mat(ctx, L.linear_pos, window);  // [d, 2T'-1]
    pp = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, pp, s, H, 2 * t - 1), 0, 2, 1, 3));
    x = build_feed_forward(ctx, x, L.norm_ff1_w, L.norm_ff1_b, L.ff1_linear1, L.ff1_linear2);
    x = attention_batch(ctx, new_pad, m, L, x, pp);
    x = build_conv_module(ctx, m, L, x);
    x = build_feed_forward(ctx, x, L.norm_ff2_w, L.norm_ff2_b, L.ff2_linear1, L.ff2_linear2);
    x = build_layer_norm(ctx, x, L.norm_out_w, L.norm_out_b);
  }
  finish_encoder_graph(c, m, x, window, n_frames, backend, "batched encoder graph");
  zero_pad_tensors(c.graph);
  c.batch = batch;
}

}  // namespace

void BatchGraphCache::free() {
  EncoderGraphCache::free();
  batch = 0;
}

void zero_pad_tensors(ggml_cgraph* graph) {
  const int n = ggml_graph_n_nodes(graph);
  for (int i = 0; i < n; ++i) {
    ggml_tensor* node = ggml_graph_node(graph, i);
    for (int j = 0; j < GGML_MAX_SRC; ++j) {
      ggml_tensor* src = node->src[j];
      if (src && src->data && std::strncmp(ggml_get_name(src), "pkt_pad_", 8) == 0)
        ggml_backend_tensor_memset(src, 0, 0, ggml_nbytes(src));
    }
  }
}

std::vector<float> run_encoder_batch_graph(BatchGraphCache& c, const EncoderModel& m,
                                           const float* const* features, int32_t n_mels, int32_t n_frames,
                                           int32_t batch, ggml_backend_t backend, int32_t& out_frames,
                                           int32_t& out_dim) {
  if (n_frames < 1 || batch < 1) throw std::invalid_argument("batched encoder input is empty");
  check_encoder_input(m, n_mels, n_frames);
  if (!c.graph || c.n_frames != n_frames || c.batch != batch)
    build_batch_graph(c, m, n_mels, n_frames, batch, backend);

  zero_pad_tensors(c.graph);
  ggml_tensor* mel = ggml_graph_get_tensor(c.graph, "mel_input");
  const size_t slice = static_cast<size_t>(n_mels) * n_frames;
  for (int32_t i = 0; i < batch; ++i)
    ggml_backend_tensor_set(mel, features[i], i * slice * sizeof(float), slice * sizeof(float));
  if (ggml_backend_graph_compute(backend, c.graph) != GGML_STATUS_SUCCESS)
    throw std::runtime_error("batched encoder graph computation failed");
  ggml_backend_synchronize(backend);

  ggml_tensor* out = ggml_graph_get_tensor(c.graph, "encoder_out");
  out_frames = static_cast<int32_t>(out->ne[1]);
  out_dim = static_cast<int32_t>(out->ne[0]);
  const size_t per = static_cast<size_t>(out->ne[0] * out->ne[1]);
  std::vector<float> result(per * static_cast<size_t>(batch));
  for (int32_t i = 0; i < batch; ++i)
    ggml_backend_tensor_get(out, result.data() + i * per, i * out->nb[2], per * sizeof(float));
  return result;
}

}  // namespace parakeet

// The classifier's ggml graphs: Whisper-style encoder, pooling and head, for
// one input or a batch. Each is built once per shape and kept.
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "wc_model.hpp"
#include "vx_common/context.hpp"
#include "vx_common/compute.hpp"

namespace whisper_classifier {
namespace {

using std::runtime_error;

std::string shape_of(const ggml_tensor* t) {
  return fmt::format("{}x{}x{}x{}", t->ne[0], t->ne[1], t->ne[2], t->ne[3]);
}

// Adds the model's operations to `ctx` without computing anything; each method returns the tensor
// that will hold its result. Shapes in the comments are in ggml order, fastest-varying dimension
// first. The same code serves both graphs, and `batched` matters only where the single graph can
// do with fewer dimensions.
struct Builder {
  const Model& m;
  ggml_context* ctx;
  int64_t B;      // inputs (1 for the single graph)
  bool batched;   // the batch graph's convolution and shapes

  ggml_tensor* linear(const char* name, ggml_tensor* w, ggml_tensor* x) const {
    // ggml_mul_mat asserts on a transposed left side, which would abort the process. Testing the
    // strides first turns that into an exception carrying the weight's name.
    if (w->nb[1] < w->nb[0]) throw runtime_error(std::string("mul_mat received transposed lhs: ") + name);
    return ggml_mul_mat(ctx, w, x);
  }

  // Repeats a bias, scale or shift to the exact shape of `target`.
  ggml_tensor* broadcast_to(ggml_tensor* b, ggml_tensor* target) const {
    // A tensor with more than one dimension is tried as stored and then transposed, so a position
    // table kept as [P, d] still fits a [d, P] target. ggml_cont is needed to give the transposed
    // view contiguous data.
    if (b->ne[1] > 1 || b->ne[2] > 1 || b->ne[3] > 1) {
      ggml_tensor* src = b;
      if (!ggml_can_repeat(src, target)) {
        src = ggml_cont(ctx, ggml_transpose(ctx, b));
        if (!ggml_can_repeat(src, target))
          throw runtime_error("cannot repeat tensor " + shape_of(b) + " to target " + shape_of(target));
      }
      return ggml_repeat(ctx, src, target);
    }
    const int64_t n = b->ne[0];
    // A 1-D tensor is matched by length, dimension 0 first. A layer-norm scale of 384 on [384,
    // 1500] becomes [384, 1]; a convolution bias of 384 on [3000, 384] fails the first test and
    // becomes [1, 384], one value per channel.
    if (target->ne[0] == n) return ggml_repeat(ctx, ggml_reshape_2d(ctx, b, n, 1), target);
    if (target->ne[1] == n) return ggml_repeat(ctx, ggml_reshape_2d(ctx, b, 1, n), target);
    throw runtime_error("cannot align 1d tensor " + shape_of(b) + " to target " + shape_of(target));
  }

  ggml_tensor* add_bias(ggml_tensor* x, ggml_tensor* b) const { return ggml_add(ctx, x, broadcast_to(b, x)); }

  // ggml_norm normalises along dimension 0, so the feature dimension has to come first in x; the
  // learned scale and shift are applied afterwards.
  ggml_tensor* layer_norm(ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) const {
    ggml_tensor* n = ggml_norm(ctx, x, m.hp.layer_norm_eps);
    return ggml_add(ctx, ggml_mul(ctx, n, broadcast_to(w, n)), broadcast_to(b, n));
  }

  // Convolution of x [T, C_in] (or [T, C_in, B]) with kernel w [K, C_in, C_out].
  ggml_tensor* conv1d(ggml_tensor* w, ggml_tensor* x, int stride) const {
    // Padding and dilation are both 1 here; the batched path below passes the same values to
    // ggml_im2col, so both graphs compute the same convolution.
    if (!batched) return ggml_conv_1d(ctx, w, x, stride, 1, 1);
    const ggml_type col = w->type == GGML_TYPE_BF16 ? GGML_TYPE_F32 : GGML_TYPE_F16;
    ggml_tensor* im = ggml_im2col(ctx, w, x, stride, 0, 1, 0, 1, 0, false, col);  // [K*C_in, T', B]
    const int64_t t_out = im->ne[1];
    // The positions of all inputs are joined into one dimension, so a single matrix product covers
    // the batch. For T' = 1500 and B = 2, im becomes [K*C_in, 3000].
    ggml_tensor* r = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, im, im->ne[0], im->ne[1] * im->ne[2]),
                                  ggml_reshape_2d(ctx, w, w->ne[0] * w->ne[1], w->ne[2]));  // [T'*B, C_out]
    // In the product each output channel holds the T' values of input 0, then those of input 1,
    // and so on. B therefore has to be the middle dimension here; reshaping straight to [T',
    // C_out, B] would mix channels with inputs. The permute then puts the batch last.
    r = ggml_reshape_3d(ctx, r, t_out, B, w->ne[2]);                                      // [T', B, C_out]
    return ggml_cont(ctx, ggml_permute(ctx, r, 0, 2, 1, 3));                               // [T', C_out, B]
  }

  ggml_tensor* encoder(ggml_tensor* input) const {
    // h comes from an integer division, and the reshapes below need h * H to equal d, as with d =
    // 384, H = 6 and h = 64.
    const int64_t d = m.hp.d_model, P = m.hp.max_source_positions, H = m.hp.n_heads, h = d / H;
    ggml_tensor* x = ggml_gelu(ctx, add_bias(conv1d(m.conv1_w, input, 1), m.conv1_b));
    x = ggml_gelu(ctx, add_bias(conv1d(m.conv2_w, x, 2), m.conv2_b));
    // The position table covers exactly P positions, so a mismatch is reported before it is added.
    // With a kernel of 3, 3000 frames stay 3000 after the first convolution, and stride 2 gives
    // (3000 + 2 - 3) / 2 + 1 = 1500.
    if (x->ne[0] != P)
      throw runtime_error(fmt::format("invalid model: the second convolution yields {} positions, expected {}",
                                      x->ne[0], P));
    // The convolutions work with time first, while the layers need the features first for the
    // matrix products and the norm.
    x = ggml_cont(ctx, ggml_transpose(ctx, x));  // [d, P(, B)]
    x = ggml_add(ctx, x, broadcast_to(m.positions, x));

    // The usual attention scaling by the head width, not the model width: h = 64 gives 1/8.
    const float scale = 1.0f / std::sqrt(static_cast<float>(h));
    for (const LayerTensors& l : m.layers) {
      ggml_tensor* a = layer_norm(x, l.attn_ln_w, l.attn_ln_b);
      ggml_tensor *q, *k, *v;
      // Models come with either one combined query-key-value weight or three separate ones; a null
      // qkv_w selects the separate ones, where the key projection has no bias.
      if (l.qkv_w != nullptr) {
        ggml_tensor* y = add_bias(linear("qkv", l.qkv_w, a), l.qkv_b);  // [3d, P, B]
        const size_t es = ggml_element_size(y);
        // Each row of y holds q, k and v side by side, d values each, so the three are views into
        // the same data at offsets 0, d and 2d. The stride between positions stays y->nb[1], the
        // full 3d row; using d would run into the neighbouring part.
        q = ggml_view_4d(ctx, y, h, H, P, B, h * es, y->nb[1], y->nb[2], 0);
        k = ggml_view_4d(ctx, y, h, H, P, B, h * es, y->nb[1], y->nb[2], d * es);
        v = ggml_view_4d(ctx, y, h, H, P, B, h * es, y->nb[1], y->nb[2], 2 * d * es);
      } else {
        q = ggml_reshape_4d(ctx, add_bias(linear("q_proj", l.q_w, a), l.q_b), h, H, P, B);
        k = ggml_reshape_4d(ctx, linear("k_proj", l.k_w, a), h, H, P, B);
        v = ggml_reshape_4d(ctx, add_bias(linear("v_proj", l.v_w, a), l.v_b), h, H, P, B);
      }
      // The permutes bring q, k and v to [h, P, H, B], the order ggml_flash_attn_ext expects. Its
      // result comes back as [h, H, P, B], so the heads of a position are adjacent and the reshape
      // below joins them without another permute. No mask is passed: every position attends to all
      // P, including those from a zero-extended end.
      ggml_tensor* o = ggml_flash_attn_ext(ctx, ggml_permute(ctx, q, 0, 2, 1, 3), ggml_permute(ctx, k, 0, 2, 1, 3),
                                           ggml_permute(ctx, v, 0, 2, 1, 3), nullptr, scale, 0.0f, 0.0f);
      o = ggml_reshape_3d(ctx, o, d, P, B);
      x = ggml_add(ctx, add_bias(linear("out_proj", l.out_w, o), l.out_b), x);

      ggml_tensor* f = layer_norm(x, l.ffn_ln_w, l.ffn_ln_b);
      f = ggml_gelu(ctx, add_bias(linear("fc1", l.fc1_w, f), l.fc1_b));
      x = ggml_add(ctx, add_bias(linear("fc2", l.fc2_w, f), l.fc2_b), x);
    }
    return layer_norm(x, m.enc_ln_w, m.enc_ln_b);
  }

  // Reduces the P positions of each input to one vector and maps it to the logits, by a plain mean
  // or by learned weights, depending on m.attention_pooling.
  ggml_tensor* head(ggml_tensor* x) const {
    const int64_t d = m.hp.d_model, P = m.hp.max_source_positions;
    if (!m.attention_pooling) {
      ggml_tensor* p = add_bias(linear("projector", m.projector_w, x), m.projector_b);  // [p, P, B]
      const int64_t ps = p->ne[0];
      // ggml_mean averages along dimension 0, so the positions are moved there first; without the
      // transpose it would average over features.
      ggml_tensor* mean = ggml_mean(ctx, ggml_cont(ctx, ggml_transpose(ctx, p)));      // [1, p, B]
      ggml_tensor* pooled = ggml_reshape_2d(ctx, ggml_cont(ctx, mean), ps, B);
      return add_bias(linear("classifier", m.classifier_w, pooled), m.classifier_b);  // [L, B]
    }
    ggml_tensor* s = ggml_tanh(ctx, add_bias(linear("pool_attn1", m.pool0_w, x), m.pool0_b));
    ggml_tensor* e = add_bias(linear("pool_attn2", m.pool2_w, s), m.pool2_b);  // [1, P, B]
    ggml_tensor* pooled;
    if (!batched) {
      // The softmax also runs along dimension 0, so the scores are turned to have the P positions
      // there and the weights of one input sum to 1. The product with the transposed x is then the
      // weighted sum over positions, one value per feature.
      ggml_tensor* w = ggml_soft_max_ext(ctx, ggml_cont(ctx, ggml_transpose(ctx, e)), nullptr, 1.0f, 0.0f);  // [P, 1]
      pooled = ggml_mul_mat(ctx, ggml_cont(ctx, ggml_transpose(ctx, x)), w);                             // [d, 1]
    } else {
      // Each row of P scores belongs to one input, so the softmax normalises every input
      // separately. The batch then becomes dimension 2, over which ggml_mul_mat pairs each input's
      // states with its own weights.
      ggml_tensor* w = ggml_soft_max_ext(ctx, ggml_reshape_2d(ctx, ggml_cont(ctx, e), P, B), nullptr, 1.0f, 0.0f);
      ggml_tensor* w3 = ggml_reshape_3d(ctx, w, 1, P, B);
      ggml_tensor* wt = ggml_cont(ctx, ggml_transpose(ctx, w3));                                           // [P, 1, B]
      pooled = ggml_mul_mat(ctx, ggml_cont(ctx, ggml_transpose(ctx, x)), wt);                              // [d, 1, B]
      pooled = ggml_reshape_2d(ctx, ggml_cont(ctx, pooled), d, B);
    }
    ggml_tensor* c = add_bias(linear("cls_fc0", m.cls0_w, pooled), m.cls0_b);
    c = ggml_gelu(ctx, layer_norm(c, m.cls1_w, m.cls1_b));
    c = ggml_gelu(ctx, add_bias(linear("cls_fc1", m.cls4_w, c), m.cls4_b));
    return add_bias(linear("cls_fc2", m.cls6_w, c), m.cls6_b);
  }
};

// Describes the whole computation, then lets the allocator place its tensors on the model's
// backend. Any failing step throws, so a returned cache has its graph, input and output set.
GraphCache build_graph(const Model& m, int32_t B, bool batched) {
  const std::string sfx = batched ? " for batch" : "";
  // G bounds both the tensors in the context and the nodes of the graph, so a change that adds
  // many operations per layer must raise it. 4 layers give 1792 + 256 = 2048; from 19 layers on
  // the first term wins, as with 24 layers: 2304 + 256 = 2560.
  const size_t G = static_cast<size_t>(std::max<int64_t>(96 * int64_t(m.hp.n_layers), 1792) + 256);
  GraphCache g;
  // The last field is no_alloc: the context holds only tensor descriptions, and the data is placed
  // later by the graph allocator.
  ggml_init_params p{ggml_tensor_overhead() * G + ggml_graph_overhead_custom(G, false), nullptr, true};
  g.ctx = vx_common::new_context(p);
  if (g.ctx == nullptr) throw runtime_error("failed to allocate ggml compute context" + sfx);
  g.batch = B;

  const int64_t T = m.hp.expected_frames, M = m.hp.n_mels;
  ggml_tensor* input = batched ? ggml_new_tensor_3d(g.ctx, GGML_TYPE_F32, T, M, B)
                               : ggml_new_tensor_2d(g.ctx, GGML_TYPE_F32, T, M);
  ggml_set_name(input, "mel_input");
  ggml_set_input(input);

  Builder b{m, g.ctx, B, batched};
  ggml_tensor* logits = b.head(b.encoder(input));
  if (batched) logits = ggml_reshape_2d(g.ctx, logits, m.hp.num_labels, B);
  ggml_set_name(logits, "logits_output");
  // Marking the tensor as an output keeps the allocator from reusing its memory, so the logits can
  // still be read after the run.
  ggml_set_output(logits);
  g.graph = ggml_new_graph_custom(g.ctx, G, false);
  ggml_build_forward_expand(g.graph, logits);

  g.alloc = ggml_gallocr_new(ggml_backend_dev_buffer_type(ggml_backend_get_device(m.backend)));
  if (g.alloc == nullptr) throw runtime_error("failed to create graph allocator" + sfx);
  if (!ggml_gallocr_alloc_graph(g.alloc, g.graph)) throw runtime_error("failed to allocate backend graph tensors" + sfx);
  g.input = ggml_graph_get_tensor(g.graph, "mel_input");
  g.output = ggml_graph_get_tensor(g.graph, "logits_output");
  if (g.input == nullptr || g.output == nullptr) throw runtime_error("failed to allocate backend graph tensors" + sfx);
  return g;
}

}  // namespace

// No resampling takes place: a rate other than the model's is an error. The length of the result
// is checked later, by run_single or run_batch.
std::vector<float> compute_features(const Model& model, const float* pcm, size_t n_samples, int32_t sample_rate) {
  if (pcm == nullptr && n_samples > 0) throw runtime_error("pcm buffer is null");
  if (sample_rate != model.hp.sample_rate) throw runtime_error("pcm sample rate mismatch");
  if (!model.mel) throw runtime_error("mel processor is not initialized");
  return model.mel->compute(pcm, n_samples, 0.0f);
}

std::vector<float> run_single(Model& m, const std::vector<float>& features) {
  const size_t per_input = static_cast<size_t>(m.hp.n_mels) * static_cast<size_t>(m.hp.expected_frames);
  if (features.size() != per_input) throw runtime_error("unexpected mel feature size");
  // The shape depends only on the model's hyperparameters, so the first call builds the graph and
  // later ones reuse it. This changes m, which is one reason a context must not be used by two
  // threads at once.
  if (!m.single.built()) m.single = build_graph(m, 1, false);
  ggml_backend_tensor_set(m.single.input, features.data(), 0, features.size() * sizeof(float));
  if (!vx_common::compute_graph(m.backend, m.single.graph))
    throw runtime_error("ggml graph execution failed");
  std::vector<float> logits(static_cast<size_t>(m.hp.num_labels));
  ggml_backend_tensor_get(m.single.output, logits.data(), 0, logits.size() * sizeof(float));
  return logits;
}

std::vector<float> run_batch(Model& m, const std::vector<std::vector<float>>& features) {
  if (features.empty()) throw runtime_error("batch must contain at least one sample");
  const size_t per_input = static_cast<size_t>(m.hp.n_mels) * static_cast<size_t>(m.hp.expected_frames);
  for (size_t i = 0; i < features.size(); ++i)
    if (features[i].size() != per_input) throw runtime_error("unexpected mel feature size for sample " + std::to_string(i));
  const int32_t B = static_cast<int32_t>(features.size());
  // Only the latest batch size is kept. Repeating a size reuses the graph, while alternating
  // between 4 and 8 rebuilds it on every call.
  if (!m.batch.built() || m.batch.batch != B) {
    // The old graph is replaced only once the new one is complete.
    GraphCache fresh = build_graph(m, B, true);
    // If build_graph throws, this line is not reached and the previous batch graph remains usable.
    // Until it runs, both graphs exist at the same time.
    m.batch = std::move(fresh);
  }
  std::vector<float> packed(per_input * features.size());
  // The batch is the last dimension of the input tensor, so whole inputs lie one after another.
  // With 80 mels and 3000 frames, per_input is 240000 and input 2 starts at element 480000.
  for (size_t i = 0; i < features.size(); ++i) std::copy(features[i].begin(), features[i].end(), packed.begin() + i * per_input);
  ggml_backend_tensor_set(m.batch.input, packed.data(), 0, packed.size() * sizeof(float));
  if (!vx_common::compute_graph(m.backend, m.batch.graph))
    throw runtime_error("ggml batch graph execution failed");
  // The output is [num_labels, B], so the logits of input i start at i * num_labels, the order the
  // C interface promises its callers.
  std::vector<float> logits(static_cast<size_t>(m.hp.num_labels) * features.size());
  ggml_backend_tensor_get(m.batch.output, logits.data(), 0, logits.size() * sizeof(float));
  return logits;
}

}  // namespace whisper_classifier

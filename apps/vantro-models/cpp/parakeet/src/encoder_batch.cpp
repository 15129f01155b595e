// The batched encoder graph: B utterances of the same T frames in one
// computation. Same weights and network as the single-sequence graph; the
// conformer blocks run on [d, T', B].
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "encoder.h"
#include "vx_common/compute.hpp"

namespace parakeet {

namespace {

void build_batch_graph(BatchGraphCache& c, const EncoderModel& m, int32_t n_mels, int32_t n_frames,
                       int32_t batch, ggml_backend_t backend) {
  const AttentionInputs in = begin_encoder_graph(c, m, n_frames, "batched encoder graph");
  // Read only after begin_encoder_graph, which replaces the cache's context.
  ggml_context* ctx = c.ctx;

  ggml_tensor* mel = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, n_mels, n_frames, batch);
  ggml_set_name(mel, "mel_input");
  ggml_set_input(mel);

  ggml_tensor* x = nullptr;
  // build_subsampling takes one sequence, so each utterance is viewed at its own offset in mel,
  // subsampled alone and stacked along dimension 2; from there the conformer blocks handle all B
  // at once.
  for (int32_t i = 0; i < batch; ++i) {
    ggml_tensor* slice = ggml_view_2d(ctx, mel, n_mels, n_frames, mel->nb[1], i * mel->nb[2]);
    ggml_tensor* u = build_subsampling(ctx, m, ggml_reshape_3d(ctx, slice, n_mels, n_frames, 1));  // [d, T']
    u = ggml_reshape_3d(ctx, u, u->ne[0], u->ne[1], 1);
    x = x ? ggml_concat(ctx, x, u, 2) : u;
  }
  for (const EncoderLayer& L : m.layers) {
    x = build_feed_forward(ctx, m, x, L.norm_ff1_w, L.norm_ff1_b, L.ff1_linear1, L.ff1_linear2);
    x = build_attention(ctx, m, L, x, in);
    x = build_conv_module(ctx, m, L, x);
    x = build_feed_forward(ctx, m, x, L.norm_ff2_w, L.norm_ff2_b, L.ff2_linear1, L.ff2_linear2);
    x = build_layer_norm(ctx, m, x, L.norm_out_w, L.norm_out_b);
  }
  finish_encoder_graph(c, m, x, in, n_frames, backend, "batched encoder graph");
  // finish_encoder_graph is given only n_frames, so the batch half of the cache key is set here;
  // run_encoder_batch_graph compares both before reusing a graph.
  c.batch = batch;
}

}  // namespace

void BatchGraphCache::free() {
  EncoderGraphCache::free();
  batch = 0;
}

std::vector<float> run_encoder_batch_graph(BatchGraphCache& c, const EncoderModel& m,
                                           const float* const* features, int32_t n_mels, int32_t n_frames,
                                           int32_t batch, ggml_backend_t backend, int32_t& out_frames,
                                           int32_t& out_dim) {
  if (n_frames < 1 || batch < 1) throw std::invalid_argument("batched encoder input is empty");
  check_encoder_input(m, n_mels, n_frames);
  // The order matters: use_kept changes which graph is current, so it is tried only when the
  // current one does not fit, and a build happens only when no kept graph matches either.
  if ((!c.graph || c.n_frames != n_frames || c.batch != batch) && !c.use_kept(n_frames, batch))
    build_batch_graph(c, m, n_mels, n_frames, batch, backend);
  // Graphs of different sizes share one buffer, so a switch or another graph's run can leave this
  // graph's window and mask overwritten.
  if (!c.inputs_uploaded) upload_encoder_inputs(c, m);

  ggml_tensor* mel = ggml_graph_get_tensor(c.graph, "mel_input");
  const size_t slice = static_cast<size_t>(n_mels) * n_frames;
  // Each features[i] must hold n_mels * n_frames floats. With 128 mels and 800 frames a slice is
  // 102400 floats, so utterance 2 starts at byte 819200.
  for (int32_t i = 0; i < batch; ++i)
    ggml_backend_tensor_set(mel, features[i], i * slice * sizeof(float), slice * sizeof(float));
  if (!vx_common::compute_graph(backend, c.graph))
    throw std::runtime_error("batched encoder graph computation failed");
  // The backend may still be working when the compute call returns; the output is read only after
  // this wait.
  ggml_backend_synchronize(backend);

  ggml_tensor* out = ggml_graph_get_tensor(c.graph, "encoder_out");
  out_frames = static_cast<int32_t>(out->ne[1]);
  out_dim = static_cast<int32_t>(out->ne[0]);
  // Floats per utterance: 800 feature frames shrink to 400, 200, then 100 encoder frames, which at
  // d = 1024 gives 102400.
  const size_t per = static_cast<size_t>(out->ne[0] * out->ne[1]);
  std::vector<float> result(per * static_cast<size_t>(batch));
  for (int32_t i = 0; i < batch; ++i)
    ggml_backend_tensor_get(out, result.data() + i * per, i * out->nb[2], per * sizeof(float));
  return result;
}

}  // namespace parakeet

// The FastConformer encoder: weights on the encoder backend, the
// single-sequence graph and the batched graph, each cached per input size.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml.h>

namespace parakeet {

class GGUFLoader;

// Sizes of the encoder. The shipped model is fixed at these values; tests
// replace them through set_encoder_hparams_override to run small models.
struct EncoderHparams {
  int32_t d_model = 1024;
  int32_t n_layers = 24;
  int32_t n_heads = 8;
  int32_t head_dim = 128;  // d_model / n_heads
  int32_t ff_dim = 4096;   // taken from the weight shapes at load
  int32_t conv_kernel = 9; // taken from the weight shapes at load
  int32_t sub_channels = 256;
  int32_t n_mels = 128;
  int32_t subsampling = 8;  // not read: three stride-2 convolutions
};

// Test hook: the sizes pkt_init gives new contexts (nullptr restores the
// fixed ones). Process-wide; defined only in test builds (KAVLO_TEST_HOOKS).
void set_encoder_hparams_override(const EncoderHparams* hp);
// The sizes pkt_init gives new contexts.
EncoderHparams encoder_hparams_for_init();

// Rows of the relative positional table, and the most encoder frames it can
// serve (the window starts at row kPosCenter - T').
constexpr int32_t kPosRows = 9999;
constexpr int32_t kPosCenter = kPosRows / 2;  // 4999
constexpr int32_t kMaxEncoderFrames = kPosCenter;

// Length after one stride-2, kernel-3, padding-1 convolution.
inline int64_t stride2(int64_t n) { return (n - 1) / 2 + 1; }
// Encoder frames for T feature frames.
inline int64_t encoder_frames(int64_t t) { return stride2(stride2(stride2(t))); }
// Throws when T feature frames would need more of the positional table than it has.
void check_encoder_length(int64_t n_frames);

struct EncoderLayer {
  ggml_tensor* norm_ff1_w = nullptr;
  ggml_tensor* norm_ff1_b = nullptr;
  ggml_tensor* ff1_linear1 = nullptr;
  ggml_tensor* ff1_linear2 = nullptr;
  ggml_tensor* norm_att_w = nullptr;
  ggml_tensor* norm_att_b = nullptr;
  ggml_tensor* linear_q = nullptr;
  ggml_tensor* linear_k = nullptr;
  ggml_tensor* linear_v = nullptr;
  ggml_tensor* linear_out = nullptr;
  ggml_tensor* linear_pos = nullptr;
  ggml_tensor* pos_bias_u = nullptr;
  ggml_tensor* pos_bias_v = nullptr;
  ggml_tensor* qkv = nullptr;  // derived: q, k, v rows one after the other, F32 [d, 3d]
  ggml_tensor* norm_conv_w = nullptr;
  ggml_tensor* norm_conv_b = nullptr;
  ggml_tensor* pointwise_conv1 = nullptr;
  ggml_tensor* depthwise_conv = nullptr;
  ggml_tensor* bn_w = nullptr;
  ggml_tensor* bn_b = nullptr;
  ggml_tensor* bn_mean = nullptr;
  ggml_tensor* bn_var = nullptr;
  ggml_tensor* bn_scale = nullptr;  // derived: weight / sqrt(var + 1e-5)
  ggml_tensor* bn_shift = nullptr;  // derived: bias - scale * mean
  ggml_tensor* dw_kernel = nullptr;  // derived: the depthwise kernel as F32 [d, K], channels contiguous
  ggml_tensor* pointwise_conv2 = nullptr;
  ggml_tensor* norm_ff2_w = nullptr;
  ggml_tensor* norm_ff2_b = nullptr;
  ggml_tensor* ff2_linear1 = nullptr;
  ggml_tensor* ff2_linear2 = nullptr;
  ggml_tensor* norm_out_w = nullptr;
  ggml_tensor* norm_out_b = nullptr;
};

struct EncoderModel {
  EncoderHparams hp;
  ggml_tensor* conv0_w = nullptr;
  ggml_tensor* conv0_b = nullptr;
  ggml_tensor* conv2_w = nullptr;
  ggml_tensor* conv2_b = nullptr;
  ggml_tensor* conv3_w = nullptr;
  ggml_tensor* conv3_b = nullptr;
  ggml_tensor* conv5_w = nullptr;
  ggml_tensor* conv5_b = nullptr;
  ggml_tensor* conv6_w = nullptr;
  ggml_tensor* conv6_b = nullptr;
  ggml_tensor* out_w = nullptr;
  ggml_tensor* out_b = nullptr;
  // derived: the first subsampling kernel as F32 [16, C], its 9 taps then zeros
  ggml_tensor* conv0_k16 = nullptr;
  // derived: the depthwise subsampling kernels as F32 [C, 9], channels contiguous
  ggml_tensor* conv2_dw = nullptr;
  ggml_tensor* conv5_dw = nullptr;
  std::vector<EncoderLayer> layers;
  // Whether the graphs may use the CPU operations of encoder_ops.cpp (the
  // weights are on the CPU backend); elsewhere they use ggml's own.
  bool cpu_ops = false;

  ggml_context* weight_ctx = nullptr;
  ggml_backend_buffer_t weight_buf = nullptr;
  ggml_context* derived_ctx = nullptr;
  ggml_backend_buffer_t derived_buf = nullptr;

  EncoderModel() = default;
  EncoderModel(const EncoderModel&) = delete;
  EncoderModel& operator=(const EncoderModel&) = delete;
  ~EncoderModel() { free(); }
  void free();
};

// Loads every encoder tensor onto `backend` and derives the fused
// query-key-value matrices and the folded batch norms. Throws on failure.
bool parakeet_encoder_load(GGUFLoader& loader, EncoderModel& model, ggml_backend_t backend);

// Counters of the graph caches (what a repeated size must not redo).
struct GraphCacheStats {
  uint64_t builds = 0;
  uint64_t pos_table_computes = 0;
};

// The attention's inputs of one build. Its products run on frames padded
// to a multiple of kKeyAlign (ggml's fast matrix kernels need rows and
// reductions in multiples of 4 and 8): the padded keys are masked out.
constexpr int64_t kKeyAlign = 16;
struct AttentionInputs {
  int64_t frames = 0;  // T'
  int64_t keys = 0;    // T' padded: the keys (and queries) of the products
  // [d, rows] "pos_enc": rows kPosCenter - T' onwards of the positional
  // table (2T' - 1 of them), then zeros; rows >= T' + keys - 1, a multiple
  // of kKeyAlign.
  ggml_tensor* window = nullptr;
  // [keys, T'] "attn_mask": 0 for the frames, -inf for the padded keys;
  // null when there are none.
  ggml_tensor* mask = nullptr;
};

// A graph a cache keeps besides its current one.
struct KeptGraph {
  ggml_context* ctx = nullptr;
  ggml_cgraph* graph = nullptr;
  std::unique_ptr<uint8_t[]> arena;  // the context's memory
  AttentionInputs in;
  int32_t n_frames = 0;
  int32_t batch = 0;
};
// Graphs a cache keeps besides its current one (dictation alternates a few
// short lengths with the odd long one).
constexpr size_t kKeptGraphs = 7;

struct EncoderGraphCache {
  // The graph of the last build or run: its context (in arena), sizes and
  // attention inputs.
  ggml_context* ctx = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t n_frames = 0;  // T the graph was built for (0 = none)
  int32_t batch = 0;     // B of a batched graph (0 for the single-sequence one)
  AttentionInputs in;
  std::unique_ptr<uint8_t[]> arena;
  // Whether the allocator's buffer holds the current graph's window and
  // mask (another graph's run overwrites them).
  bool inputs_uploaded = false;
  // Graphs of other sizes built before, the most recently used first. All
  // graphs live in the allocator's one buffer; a build that grows it drops
  // the kept ones.
  std::vector<KeptGraph> kept;
  // The memory of a freed graph's context, for the next build (its pages
  // already mapped).
  std::unique_ptr<uint8_t[]> spare_arena;
  ggml_gallocr_t alloc = nullptr;
  // The widest window of the positional table built so far (pos_frames
  // T', d pos_dim): rows kPosCenter - T' onwards, 2T' - 1 of them.
  std::vector<float> pos_table;
  int32_t pos_frames = 0;
  int32_t pos_dim = 0;
  GraphCacheStats stats;

  EncoderGraphCache() = default;
  EncoderGraphCache(const EncoderGraphCache&) = delete;
  EncoderGraphCache& operator=(const EncoderGraphCache&) = delete;
  ~EncoderGraphCache() { free(); }
  void free();
  // Frees every graph and its context, keeping the allocator and its buffer.
  void drop_graph();
  // Makes the kept graph of T feature frames and batch B the current one;
  // false when none is kept.
  bool use_kept(int32_t n_frames, int32_t batch);
  // Moves the current graph to the kept ones (or frees it, unfinished).
  void keep_current();
  // Frees a graph's context, keeping its memory as the spare.
  void release(ggml_context* graph_ctx, std::unique_ptr<uint8_t[]>& graph_arena);
};

// The batched graph's cache: the same, for B sequences of T frames.
struct BatchGraphCache : EncoderGraphCache {
  void free();
};

// What every encoder graph build shares. begin_encoder_graph frees the
// cache's graph, makes a fresh context and the attention's inputs for T
// feature frames; finish_encoder_graph allocates the graph ending in `out`
// (reusing the cache's allocator), uploads the window's rows (computed when
// wider than any window before) and the mask, and records the build for
// `n_frames`. Both throw, naming `what` ("encoder graph", "batched encoder
// graph").
AttentionInputs begin_encoder_graph(EncoderGraphCache& cache, const EncoderModel& model, int32_t n_frames,
                                    const char* what);
void finish_encoder_graph(EncoderGraphCache& cache, const EncoderModel& model, ggml_tensor* out,
                          const AttentionInputs& in, int32_t n_frames, ggml_backend_t backend, const char* what);
// Uploads the current graph's window and mask.
void upload_encoder_inputs(EncoderGraphCache& cache, const EncoderModel& model);
// The mel band count and the length check of an encoder input (throws).
void check_encoder_input(const EncoderModel& model, int32_t n_mels, int32_t n_frames);

// The relative positional table, d x 9999 floats: row r stands for relative
// position 4999 - r; elements 2i and 2i + 1 are sin and cos of p * div_i.
void compute_pos_table(std::vector<float>& table, int32_t d);
// Rows first_row .. first_row + n_rows - 1 of that table into out (n_rows x d).
void compute_pos_rows(float* out, int32_t d, int32_t first_row, int32_t n_rows);

// T' x d floats (frame after frame) for T frames of n_mels features.
std::vector<float> run_encoder_graph(EncoderGraphCache& cache, const EncoderModel& model,
                                     const float* features, int32_t n_mels, int32_t n_frames,
                                     ggml_backend_t backend, int32_t& out_frames, int32_t& out_dim);

// B x T' x d floats (utterance after utterance) for B feature matrices of the
// same T frames.
std::vector<float> run_encoder_batch_graph(BatchGraphCache& cache, const EncoderModel& model,
                                           const float* const* features, int32_t n_mels,
                                           int32_t n_frames, int32_t batch, ggml_backend_t backend,
                                           int32_t& out_frames, int32_t& out_dim);

// Graph pieces both encoder graphs share. LN = ggml norm (eps 1e-5) * w + b.
// With pad_to above T', the frames after the last are zeros up to pad_to.
constexpr float kLayerNormEps = 1e-5f;
ggml_tensor* build_layer_norm(ggml_context* ctx, const EncoderModel& m, ggml_tensor* x, ggml_tensor* w,
                              ggml_tensor* b, int64_t pad_to = 0);
// [n_mels, T, 1] -> [d, T']. The subsampling runs with the channels
// contiguous ([C, bands, frames] in memory): its 1 x 1 convolutions are plain
// products and its depthwise ones vectorise over the channels.
ggml_tensor* build_subsampling(ggml_context* ctx, const EncoderModel& m, ggml_tensor* x);
// The convolution module on x [d, T'] or [d, T', B]: pointwise products,
// gated linear unit, direct depthwise convolution, folded batch norm, SiLU.
ggml_tensor* build_conv_module(ggml_context* ctx, const EncoderModel& m, const EncoderLayer& L, ggml_tensor* x);
// The self-attention block with relative positions on x [d, T'] or [d, T', B]:
// x + linear_out(attention).
ggml_tensor* build_attention(ggml_context* ctx, const EncoderModel& m, const EncoderLayer& L, ggml_tensor* x,
                             const AttentionInputs& in);
// x + 0.5 * l2 * SiLU(l1 * LN(x)).
ggml_tensor* build_feed_forward(ggml_context* ctx, const EncoderModel& m, ggml_tensor* x, ggml_tensor* nw,
                                ggml_tensor* nb, ggml_tensor* l1, ggml_tensor* l2);
constexpr size_t kGraphNodes = 32768;

// Element-wise steps, split over the threads on the CPU backend (ggml's
// operations elsewhere; the same values either way).
// y [2d, T', B] -> y[:d] * sigmoid(y[d:]) [d, T', B].
ggml_tensor* build_glu(ggml_context* ctx, const EncoderModel& m, ggml_tensor* y);
// ReLU(x + b) of x [C, n], b [C] added to each row.
ggml_tensor* build_bias_relu(ggml_context* ctx, const EncoderModel& m, ggml_tensor* x, ggml_tensor* b);
// x * a + b of x [n, ...], a and b [n] applied to each row.
ggml_tensor* build_scale_shift(ggml_context* ctx, const EncoderModel& m, ggml_tensor* x, ggml_tensor* a,
                               ggml_tensor* b);
// x + 0.5 * h.
ggml_tensor* build_add_half(ggml_context* ctx, const EncoderModel& m, ggml_tensor* x, ggml_tensor* h);

// Host copy of a backend tensor as F32 (F32, F16, BF16 or quantised).
std::vector<float> tensor_to_f32(const ggml_tensor* t);

// Round-to-nearest-even F32 -> F16; NaN becomes the quiet NaN 0x7E00 with the sign kept.
uint16_t f32_to_f16(float f);

}  // namespace parakeet

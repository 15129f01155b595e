// Internals of the Sortformer library, shared by its sources, tests and
// benchmark: the model record, graph caches, streaming state.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml.h>
#include <spdlog/spdlog.h>

#include "mel/mel_frontend.hpp"
#include "sortformer.h"
#include "vx_common/thread_pool.hpp"
#include "vx_log.h"

namespace sortformer {

inline spdlog::logger* logger() {
  static spdlog::logger* const log = vx_log::get_logger("sortformer");
  return log;
}

// Seconds per output frame (hop 160 x subsampling 8 / 16 kHz), fixed.
constexpr float kFrameSeconds = 0.08f;
// Channels of the subsampling front end.
constexpr int kPreChannels = 256;
// Index of an empty slot in the compressed speaker cache.
constexpr int kEmptySlot = 99999;

// Test hook: the front end's channel count for models loaded from now on
// (0 restores 256). Process-wide; defined only in test builds (KAVLO_TEST_HOOKS).
void set_pre_channels_for_testing(int channels);
int pre_channels();

struct Hparams {
  int32_t sample_rate = 16000;
  int32_t n_mels = 128;
  int32_t n_fft = 512;
  int32_t window_samples = 400;
  int32_t hop_samples = 160;
  int32_t enc_d_model = 512;
  int32_t enc_n_layers = 17;
  int32_t enc_n_heads = 8;
  int32_t enc_conv_kernel = 9;
  int32_t enc_subsampling = 8;
  int32_t enc_ff_expansion = 4;
  int32_t tf_d_model = 192;
  int32_t tf_n_layers = 18;
  int32_t tf_n_heads = 8;
  int32_t tf_inner_size = 768;
  int32_t n_speakers = 4;
  float dither = 1e-5f;
};

struct ConformerLayer {
  ggml_tensor *norm_ff1_w, *norm_ff1_b, *ff1_l1_w, *ff1_l1_b, *ff1_l2_w, *ff1_l2_b;
  ggml_tensor *norm_sa_w, *norm_sa_b, *sa_q_w, *sa_q_b, *sa_k_w, *sa_k_b, *sa_v_w, *sa_v_b;
  ggml_tensor *sa_out_w, *sa_out_b, *sa_pos_w, *sa_pos_bias_u, *sa_pos_bias_v;
  ggml_tensor *norm_c_w, *norm_c_b, *pw1_w, *pw1_b, *dw_w, *dw_b, *bn_w, *bn_b, *bn_mean, *bn_var, *pw2_w, *pw2_b;
  ggml_tensor *norm_ff2_w, *norm_ff2_b, *ff2_l1_w, *ff2_l1_b, *ff2_l2_w, *ff2_l2_b;
  ggml_tensor *norm_out_w, *norm_out_b;
  // Derived at load time: the depthwise taps with the batch normalisation's
  // scale folded in and the shift that follows them (bias and normalisation);
  // the query/key projection and the value matrix (F32) with the attention's
  // layer norm folded in, and the output bias that carries the value bias
  // (each query's weights sum to 1, so W_o (A (V + b)) = W_o A V + W_o b).
  ggml_tensor *dw_taps, *conv_shift, *qk_w, *qk_b, *v_w, *attn_out_b;
  // Factor of the feed-forward outputs still to apply (1 when it is folded
  // into their second matrix and bias).
  float ff_out_scale = 0.5f;
};

struct TransformerLayer {
  ggml_tensor *ln1_w, *ln1_b, *q_w, *q_b, *k_w, *k_b, *v_w, *v_b, *out_w, *out_b;
  ggml_tensor *ln2_w, *ln2_b, *fc_in_w, *fc_in_b, *fc_out_w, *fc_out_b;
  ggml_tensor *qkv_w, *qkv_b;  // derived
};

}  // namespace sortformer

struct SortformerModel {
  sortformer::Hparams hp;
  int pre_channels = sortformer::kPreChannels;
  ggml_tensor *pre0_w, *pre0_b, *pre2_w, *pre2_b, *pre3_w, *pre3_b, *pre5_w, *pre5_b, *pre6_w, *pre6_b;
  ggml_tensor *pre_out_w, *pre_out_b;
  // Derived at load time: the 3 x 3 taps of the front end's first and
  // depthwise convolutions channel by channel ([C, 9], for the CPU
  // operations).
  ggml_tensor *pre0_taps = nullptr, *pre2_taps = nullptr, *pre5_taps = nullptr;
  // The pointwise convolutions' matrices in half precision [C, C] (as
  // ggml's convolutions round their inputs, at twice the speed of F32).
  ggml_tensor *pre3_half = nullptr, *pre6_half = nullptr;
  std::vector<sortformer::ConformerLayer> enc;
  ggml_tensor *proj_w, *proj_b;
  std::vector<sortformer::TransformerLayer> tf;
  ggml_tensor *head1_w, *head1_b, *head2_w, *head2_b;

  // Small models on a CPU that runs the half-precision product operation
  // (sortformer::half_product): every F16 matrix transposed ([out, in]),
  // by the matrix it was made from.
  std::unordered_map<const ggml_tensor*, ggml_tensor*> transposed;
  ggml_context* transposed_ctx = nullptr;
  ggml_backend_buffer_t transposed_buf = nullptr;

  ggml_context* meta_ctx = nullptr;
  ggml_context* derived_ctx = nullptr;
  ggml_backend_buffer_t weights_buf = nullptr;
  ggml_backend_buffer_t derived_buf = nullptr;
  vx_common::ThreadPool pool;  // of the backend; freed after it
  ggml_backend_t backend = nullptr;
  // CPU threads of the model's backend and of the backends its batches
  // start; 0: ggml's default.
  int32_t cpu_threads = 0;

  ~SortformerModel();
};

struct SortformerResult {
  std::vector<SortformerSegment> segments;
  std::vector<float> probs;
  int32_t n_frames = 0;
  int32_t n_speakers = 0;
};

namespace sortformer {

bool sortformer_load(const std::string& path, SortformerModel& model);

// First GPU, else integrated GPU, else CPU backend; nullptr when none starts.
ggml_backend_t start_backend();

// Sets the model's CPU thread count (its own backend now, its batches' when
// they start: they attach their pools with it).
void set_cpu_threads(SortformerModel& m, int n_threads);

// Segment rule over a probability matrix (moved in); nullptr on allocation failure.
SortformerResult* build_diar_result(std::vector<float>&& probs, int32_t n_frames, int32_t n_speakers,
                                    float threshold, float offset);

std::unique_ptr<mel::MelProcessor> make_mel_processor(const SortformerModel& model, ggml_backend_t backend);

// Output frames of a window of w mel frames (three stride-2 stages).
inline int32_t subsampled(int32_t w) {
  for (int i = 0; i < 3; ++i) w = (w + 1) / 2;
  return w;
}

// The conformer's attention on the CPU, one operation: the softmax over
// keys j of the score of query i and key j of head h over the square root
// of the head's size hd, plus mask[i, j] (ggml_soft_max_ext's arithmetic),
// where the score is the sum over the head's channels c of
// (q + u)[c] k[c, j] + (q + v)[c] p[c, p_base - i + j]; then, for each
// query, the sum over keys of its weight times the key's values. Each block
// of queries' weights is used while it is in cache and never stored.
// q [hd, H, T, B] (each head's channels contiguous, any strides beyond), k
// the keys time-major [T B, hd H] (row h hd + c holds channel c of head h),
// vals [hd H, T B] a row of values per key (sequence b's key j at row
// b T + j, any row stride), p [rows, hd, H] the positional rows time-major,
// u and v [hd, H], mask [T, T] in F32 (the same for every head and
// sequence). With bq [hd H], q is a product's output whose bias bq the
// operation adds first. Returns the heads' outputs [hd H, T, B].
ggml_tensor* rel_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* vals, ggml_tensor* p,
                           ggml_tensor* u, ggml_tensor* v, int64_t p_base, ggml_tensor* mask, ggml_tensor* bq);
// The same for plain scores: sum over c of q[c, i] k[c, j], the same
// layouts.
ggml_tensor* dot_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* vals, ggml_tensor* mask,
                           ggml_tensor* bq);
// Whether the main graph on a CPU backend takes its attention scores from
// those operations: when the CPU runs their vector forms, else (and on
// other backends) they come from ggml's own operations.
bool score_ops_on_cpu();
// Whether a test asked for ggml's own operations on the CPU too.
bool ggml_ops_forced();
// Test hook: ggml's own operations on the CPU too, for the attention and
// the front end's convolutions (for graphs built from now on).
// Process-wide; defined only in test builds (KAVLO_TEST_HOOKS).
void set_ggml_ops_for_testing(bool on);

// y = W x (+ b) for a half-precision W given transposed, wt [out, in] (a
// view of a transposed matrix, any row stride), x [in, ...] F32 contiguous,
// b [out] or none: y [out, ...]. x is rounded to half precision as ggml's
// product of an F16 matrix rounds it, so each product is the same as
// there; the sums run in another order. A CPU operation (AVX-512F, or AVX2
// with FMA and F16C).
ggml_tensor* half_product(ggml_context* ctx, ggml_tensor* x, ggml_tensor* wt, ggml_tensor* b);
// The same product time-major, without a bias: y [rows of x, out], the
// outputs of each row one column apart (what ggml's product followed by a
// transposing copy gives).
ggml_tensor* half_product_time_major(ggml_context* ctx, ggml_tensor* x, ggml_tensor* wt);
// Whether half_product takes these operands (F32 contiguous rows and an F16
// matrix, both widths multiples of 16).
bool half_product_fits(const ggml_tensor* x, const ggml_tensor* wt);
// Whether this CPU runs it and no test asked for ggml's own operations.
bool half_products_on_cpu();
// Models of at most this conformer width get the transposed matrices: their
// rows are short enough for ggml's products to spend as much on each
// block's setting up and horizontal sums as on the multiply-adds, and the
// copies cost a few MB (the full-size model's would take as much again as
// its matrices).
constexpr int32_t kTransposedMaxWidth = 256;
// The transposed form of matrix w (the matrix itself or a view of whole
// rows of it), a view [outputs, in]; nullptr when the model has none.
ggml_tensor* transposed_of(ggml_context* ctx, const SortformerModel& m, const ggml_tensor* w);
// Makes the model's transposed matrices when it qualifies (see above); false
// when allocating them failed.
bool make_transposed(SortformerModel& m);

// Positional table for length t: 2t - 1 rows of d floats.
std::vector<float> positional_table(int32_t t, int32_t d);

struct GraphCache {
  ggml_context* ctx = nullptr;
  ggml_cgraph* graph = nullptr;
  ggml_gallocr_t alloc = nullptr;
  int32_t t = 0;    // padded length the graph is built for
  int32_t b = 0;
  int32_t len = 0;  // sequence length the masks are set for
  ggml_tensor* input = nullptr;
  ggml_tensor* mask = nullptr;
  ggml_tensor* mask16 = nullptr;  // the key mask in half precision (ggml's attention)
  ggml_tensor* row_mask = nullptr;
  ggml_tensor* preds = nullptr;
  bool cpu_ops = false;  // attention scores from the CPU operations
  bool on_cpu = false;   // element-wise steps from the conformers' CPU operations
  std::vector<float> mask_values, row_values, zeros;
  std::vector<ggml_fp16_t> mask16_values;
  // The depthwise convolution's input rows [T + K - 1, d, B], their margins
  // zero; of the graph.
  ggml_context* conv_ctx = nullptr;
  ggml_backend_buffer_t conv_buf = nullptr;
  ggml_tensor* conv_rows = nullptr;
  // The positional rows as every conformer layer projects them, for lengths
  // up to pos_t (time-major, [2 pos_t, d / H, H] per layer, for the CPU
  // operations; else [d / H, 2 pos_t, H]): input-independent, so made once
  // and kept across runs and graphs.
  ggml_context* pos_ctx = nullptr;
  ggml_backend_buffer_t pos_buf = nullptr;
  std::vector<ggml_tensor*> pos_proj;
  int32_t pos_t = 0;
  bool pos_time_major = false;
  // Everything, the allocator and its buffer and the projected rows too.
  void reset();
  // The graph of one length, keeping the allocator for the next.
  void release_graph();
  ~GraphCache() { reset(); }
};

// The pre-encoder's graph for b windows of w mel frames, kept between the
// steps of a stream (their windows have the same length once it runs).
struct PreEncoderCache {
  ggml_context* ctx = nullptr;
  ggml_cgraph* graph = nullptr;
  ggml_gallocr_t alloc = nullptr;
  ggml_tensor* input = nullptr;  // [n_mels, w, b], frequency fastest
  ggml_tensor* output = nullptr;  // [d, u b]
  int32_t w = 0, b = 0;
  bool cpu_ops = false;
  // ggml's own operations even on the CPU (the benchmark's baseline).
  bool ggml_ops = false;
  std::vector<float> frame_major;
  void reset();
  ~PreEncoderCache() { reset(); }
};

// u x d embeddings of a band-major mel window (n_mels x w); empty on failure.
std::vector<float> run_pre_encoder(const SortformerModel& model, const float* mel, int32_t n_mels, int32_t w,
                                   ggml_backend_t backend);
// The same for b windows of w frames in one graph, kept in `cache`: b x u x
// d embeddings, window after window; empty on failure.
std::vector<float> run_pre_encoder_batch(PreEncoderCache& cache, const SortformerModel& model,
                                         const float* const* mels, int32_t n_mels, int32_t w, int32_t b,
                                         ggml_backend_t backend);
// T x n_spk probabilities of t input rows; empty on failure.
std::vector<float> run_main_graph(GraphCache& cache, const SortformerModel& model, const float* input, int32_t t,
                                  ggml_backend_t backend);
// B x T x n_spk probabilities of b sequences of t rows each; empty on failure.
std::vector<float> run_batch_graph(GraphCache& cache, const SortformerModel& model, const float* const* inputs,
                                   int32_t t, int32_t b, ggml_backend_t backend);
std::vector<float> run_offline_forward(const SortformerModel& model, const float* mel, int32_t n_mels, int32_t w);

// --- Streaming -------------------------------------------------------------

struct CompressionConstants {
  int silence_slots = 3;
  float silence_threshold = 0.2f;
  float score_floor = 0.25f;
  float newest_bonus = 0.05f;
  float first_boost_rate = 0.75f;
  float second_boost_rate = 1.5f;
  float positive_quota_rate = 0.5f;
};

// Refuses configurations with non-positive sizes, negative contexts or cache
// indices that could reach the empty-slot sentinel.
bool config_valid(const SortformerStreamConfig& cfg, int32_t n_spk);

struct StreamingState {
  const SortformerModel* model = nullptr;
  SortformerStreamConfig cfg{};
  CompressionConstants k;
  vx_common::ThreadPool own_pool;  // of an owned backend; freed after it
  ggml_backend_t backend = nullptr;
  bool owns_backend = false;
  int32_t emb_dim = 0;
  int32_t n_spk = 0;
  std::vector<float> cache_emb, cache_probs;
  int32_t spkcache_n = 0;
  bool cache_probs_valid = false;
  std::vector<float> fifo_emb, fifo_probs;
  int32_t fifo_n = 0;
  std::vector<float> silence_emb;
  int32_t n_silence = 0;
  std::vector<float> assembly;
  GraphCache graph;
  PreEncoderCache pre;
  ~StreamingState();
};

bool init_streaming_state(StreamingState& st, const SortformerModel* model, const SortformerStreamConfig& cfg,
                          ggml_backend_t backend);
// Fills the assembly buffer with cache, FIFO and window rows; returns T.
int32_t assemble_input(StreamingState& st, const float* window, int32_t u);
std::vector<float> forward_with_cache(StreamingState& st, const float* window, int32_t u, int32_t lc, int32_t rc,
                                      bool* ok);
std::vector<float> update_speaker_cache(StreamingState& st, const float* probs, const float* window, int32_t u,
                                        int32_t lc, int32_t rc);
// Compresses the cache to spkcache_len rows; returns the sorted kept indices.
std::vector<int32_t> compress_speaker_cache(StreamingState& st);

}  // namespace sortformer

namespace sortformer {
// Test hook: the samples and mel frames a stream holds right now. Defined
// only in test builds (KAVLO_TEST_HOOKS).
void stream_buffered(const SortformerStream* s, int32_t* pcm_samples, int32_t* mel_frames);
// Steps of a batch that skipped the network over quiet audio; only in test
// builds (KAVLO_TEST_HOOKS).
int64_t batch_quiet_steps(const SortformerStreamBatch* b);
}  // namespace sortformer

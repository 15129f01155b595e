// Internals of the DEIM detector, shared by its sources, tests and
// benchmark: the model record, weight lookup with shape checks, the cached
// encoder graph and the host decoder.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <ggml-alloc.h>
#include <ggml-backend.h>

#include "vx_common/thread_pool.hpp"
#include <ggml.h>
#include <spdlog/spdlog.h>

#include "deim.h"
#include "vx_common/gguf_image.hpp"
#include "vx_log.h"

namespace deim {

inline spdlog::logger* logger() {
  static spdlog::logger* const log = vx_log::get_logger("deim");
  return log;
}

struct Hparams {
  int32_t embed_dim = 192;
  int32_t backbone_heads = 3;
  int32_t backbone_layers = 12;
  int32_t patch_size = 16;
  int32_t hidden_dim = 192;
  int32_t encoder_heads = 8;
  int32_t ffn_dim = 512;
  int32_t decoder_layers = 4;
  int32_t decoder_heads = 8;
  int32_t num_queries = 300;
  int32_t reg_max = 32;
  int32_t num_classes = 6;
  int32_t image_size = 640;
};

// Sampling layout of the decoder's cross-attention: points per level.
constexpr int kLevels = 3;
constexpr int kPointsPerLevel[kLevels] = {3, 6, 3};
constexpr int kPoints = 12;
constexpr float kOffsetScale = 0.5f;
// The per-query weight buffer of the sampling kernel bounds the heads.
constexpr int kMaxDecoderHeads = 8;

// The backbone blocks whose outputs feed the stride-8, -16 and -32 levels.
std::array<int, 3> tap_blocks();
// Test hook: other tap blocks for models loaded from now on (nullptr
// restores 3, 7, 11), so that a test model needs only a few blocks.
// Process-wide; defined only in test builds (KAVLO_TEST_HOOKS).
void set_tap_blocks_for_testing(const std::array<int, 3>* blocks);

// Thread count of a detection: n, or the hardware concurrency (4 when it is
// unknown) for n < 1; at most 16.
int resolve_threads(int n);

// The network input: three planes of S x S normalised values.
struct DeimInput {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<float> pixels;
};

// Bilinear resize (top-left aligned, aspect not kept) and normalisation of
// packed RGB into 3 planes of s x s floats at out.
void preprocess(const uint8_t* rgb, int32_t width, int32_t height, int32_t s, float* out);

// The three encoder maps read back to the host: level l holds C channels of
// h[l] x w[l] values, channel-major.
struct EncoderOutputs {
  std::array<std::vector<float>, 3> level;
  std::array<int64_t, 3> w{}, h{};
  double compute_ms = 0;
};

// Looks up weights by exact name and checks each against the shape the
// hyperparameters give it (ggml order; kAnyDim for a width taken from the
// weight). Every failure logs one error line ("weight '{}' not found" for a
// missing one) and clears ok().
class Weights {
 public:
  explicit Weights(const DeimModel& model) : model_(model) {}
  // Weights multiplied or convolved inside the encoder graph: F32 or F16.
  ggml_tensor* matrix(const std::string& name, const std::vector<int64_t>& shape);
  // Everything else: F32. Optional tensors that are absent give nullptr
  // without a message.
  ggml_tensor* dense(const std::string& name, const std::vector<int64_t>& shape, bool optional = false);
  // An F32 or F16 weight of n values in any layout.
  ggml_tensor* flat(const std::string& name, int64_t n);
  // The data of a dense weight read in place by the host decoder.
  const float* data(const std::string& name, const std::vector<int64_t>& shape, bool optional = false);
  bool has(const std::string& name) const;
  bool ok() const { return ok_; }

 private:
  ggml_tensor* find(const std::string& name, const vx_common::TypeSet& types, const std::vector<int64_t>& shape,
                    bool optional, vx_common::ShapeMatch match = vx_common::ShapeMatch::Exact);
  const DeimModel& model_;
  bool ok_ = true;
};

// Loads hyperparameters and weights; false after an error line.
bool load(DeimModel& model, const char* path);

// The backbone and hybrid encoder: builds and caches the graph on the first
// call, then uploads, computes and reads back. False when the graph cannot
// be built or allocated (the cache is left empty) or the computation fails.
bool run_encoder(DeimModel& model, const DeimInput& input, int n_threads, EncoderOutputs* out);

// The whole detection pass (encoder, decoder, scores); empty on any failure.
std::vector<DeimDetection> deim_predict(DeimModel& model, const DeimInput& input, int32_t n_threads,
                                        float threshold);

// Sides and first tokens of the three levels in the decoder memory.
struct LevelTable {
  int32_t h[kLevels], w[kLevels], start[kLevels];
};

// Multi-scale deformable sampling: for each of K queries, per head, the
// softmax-weighted bilinear samples of the memory (T x C) at 12 points
// around its reference box (cx, cy, w, h), moved by off (K x Hd x 12 x 2,
// scaled by pts_scale and half the box) over the levels in the layout
// {3, 6, 3}; neighbours outside a level count as zero. out is K x C.
void deformable_attention_cpu(const float* value, const float* ref, const float* off, const float* aw,
                              const float* pts_scale, const LevelTable& lv, int64_t C, int64_t K, int64_t Hd,
                              float* out);

// The decoder over the encoder outputs; false (after an error line) when a
// weight is missing or malformed, or a product fails.
bool run_decoder(DeimModel& model, const EncoderOutputs& enc, const DeimInput& input, int n_threads,
                 float threshold, std::vector<DeimDetection>* out);

}  // namespace deim

struct DeimModel {
  deim::Hparams hp;
  std::array<int, 3> taps{3, 7, 11};

  // Weights: the checked GGUF image (its metadata context describes every
  // tensor) and the CPU buffer that holds their data.
  vx_common::GgufImage image;
  vx_common::ThreadPool pool;  // of the backend; freed after it
  ggml_backend_t backend = nullptr;
  ggml_backend_buffer_t weights_buffer = nullptr;

  // Graph cache, built by the first detection.
  ggml_context* compute_ctx = nullptr;
  ggml_cgraph* graph = nullptr;
  ggml_gallocr_t allocator = nullptr;
  std::vector<float> rope_sin, rope_cos, enc_pos;

  int32_t n_threads = 0;

  void reset_graph();
  ~DeimModel();
};

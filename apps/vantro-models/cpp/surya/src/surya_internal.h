// Internals of the Surya OCR library, shared by its sources, tests and
// benchmark: the hyper-parameters, the model record, and the stages of a run
// (image encoder, decoder passes over the KV cache, greedy decoding).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml.h>
#include <spdlog/spdlog.h>

#include "surya.h"
#include "vx_common/cpu_backend.hpp"
#include "vx_common/gguf_image.hpp"
#include "vx_common/gguf_weights.hpp"
#include "vx_log.h"

namespace surya {

inline spdlog::logger* logger() {
  static spdlog::logger* const log = vx_log::get_logger("surya");
  return log;
}

constexpr int kMaxLayers = 24;
constexpr int kMaxCtx = 2048;  // KV cache positions
constexpr int kMaxRegisterTokens = 4;

// The file's hyper-parameters; the values are those of the shipped model,
// kept for every key a file leaves out.
struct SuryaHParams {
  int32_t enc_depth = 12;
  int32_t enc_hidden_size = 1280;
  int32_t enc_num_heads = 16;
  int32_t enc_intermediate_size = 3420;
  int32_t enc_patch_size = 14;
  int32_t enc_spatial_merge_size = 2;
  int32_t enc_out_hidden_size = 1280;
  int32_t dec_num_layers = 12;
  int32_t dec_hidden_size = 1280;
  int32_t dec_num_heads = 16;
  int32_t dec_num_kv_heads = 4;
  int32_t dec_intermediate_size = 6400;
  float dec_rope_theta = 1000000.0f;
  float dec_rms_norm_eps = 1e-6f;
  int32_t dec_multi_output_distance = 4;
  int32_t vocab_size = 67577;
  int32_t hidden_size = 1280;
  int32_t bbox_embed_size = 1024;
  int32_t bbox_size = 1024;
  int32_t image_embed_encoding_size = 1024;
  int32_t image_embed_encoding_multiplier = 256;
  int32_t num_register_tokens = 4;
  int32_t sliding_window = 256;
  int32_t merge_size = 2;
  int32_t patch_size = 14;
  int32_t token_bos_ocr_wb = 66559;
  int32_t token_bos_ocr_wob = 66558;
  int32_t token_eos = 66553;
  int32_t token_pad = 66556;
  int32_t token_image = 66555;
  int32_t token_eoi = 66554;
  int32_t token_nomath = 66568;
  int32_t token_reg[kMaxRegisterTokens] = {66563, 66564, 66565, 66566};

  int32_t dec_head_dim() const { return hidden_size / dec_num_heads; }
  int32_t kv_dim() const { return dec_head_dim() * dec_num_kv_heads; }
  int32_t enc_head_dim() const { return enc_hidden_size / enc_num_heads; }
  int32_t align() const { return patch_size * merge_size; }
};

struct EncoderLayer {
  ggml_tensor *ln1_w = nullptr, *ln2_w = nullptr;
  ggml_tensor *attn_qkv_w = nullptr, *attn_qkv_b = nullptr, *attn_o_w = nullptr, *attn_o_b = nullptr;
  ggml_tensor *mlp_gate_w = nullptr, *mlp_gate_b = nullptr, *mlp_up_w = nullptr, *mlp_up_b = nullptr;
  ggml_tensor *mlp_down_w = nullptr, *mlp_down_b = nullptr;
};

struct DecoderLayer {
  ggml_tensor *ln1_w = nullptr, *ln2_w = nullptr;
  ggml_tensor *attn_q_w = nullptr, *attn_q_b = nullptr, *attn_k_w = nullptr, *attn_k_b = nullptr;
  ggml_tensor *attn_v_w = nullptr, *attn_v_b = nullptr, *attn_o_w = nullptr;
  ggml_tensor *mlp_gate_w = nullptr, *mlp_up_w = nullptr, *mlp_down_w = nullptr;
};

// A norm weight or bias as float32 (cast when stored otherwise).
inline ggml_tensor* as_f32(ggml_context* ctx, ggml_tensor* t) {
  return t->type == GGML_TYPE_F32 ? t : ggml_cast(ctx, t, GGML_TYPE_F32);
}
// w x + b (b may be null).
inline ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
  ggml_tensor* y = ggml_mul_mat(ctx, w, x);
  return b ? ggml_add(ctx, y, as_f32(ctx, b)) : y;
}

// Reads the file into the record (hyper-parameters already at their
// defaults). False after a logged error, with the compute resources released.
bool surya_model_load(SuryaModel& m, const std::string& path, bool use_gpu, int n_threads);
// Frees every compute resource of the record (host tables stay).
void surya_model_release(SuryaModel& m);
// The record's allocator for the encoder and prefill graphs, made on first
// use; null when it cannot be made.
ggml_gallocr_t work_allocator(SuryaModel& m);

// ---- image encoder -----------------------------------------------------------

// The patch vectors of a planar C x H x W image, merge blocks in raster
// order and the m x m patches of a block consecutive.
std::vector<float> patchify(const float* pixels, int C, int H, int W, int p, int m);
// Row (or column) index into an image position table for merged row i of n.
int position_index(int i, int n, int multiplier, int table_rows);
// Encodes the image: n_merged rows of hidden_size floats with the position
// embedding added. False after a logged error.
bool encode_image(SuryaModel& m, const float* pixels, int C, int H, int W, std::vector<float>* features);

// ---- text decoder ------------------------------------------------------------

void build_static_decode_graph(SuryaModel& m);
// Logits (vocab_size) for the last of n_tokens embeddings placed at
// positions n_past.. ; fills those cache positions, leaves m.n_past as it
// is. On failure: an error line, vocab_size zeros and *ok false.
std::vector<float> run_prefill(SuryaModel& m, const float* embeddings, int n_tokens, int n_past, bool* ok = nullptr);
// Logits for one embedding placed at position m.n_past (the caller then
// adds 1 to n_past). Failure as for run_prefill.
std::vector<float> run_decode_step(SuryaModel& m, const float* embedding, bool* ok = nullptr);

// ---- the OCR run ---------------------------------------------------------------

// UTF-8 of one token: ids up to 0xFFFF are UTF-16 code units (a high
// surrogate waits in *pending for its low half), larger ids are special
// tokens without text.
std::string token_to_utf8(int32_t id, int32_t* pending);
// How many tokens may be generated after a prompt of prompt_len; 0 or less
// when the prompt leaves no room in the cache.
int token_budget(int prompt_len, int max_tokens, int max_ctx);
// The text of a normalised planar image whose sides are multiples of
// patch_size * merge_size; empty on every failure. A failed decoder pass
// ends the run with the text decoded so far.
std::string surya_ocr(SuryaModel& m, const float* pixels, int C, int H, int W, int max_tokens);

// The image size surya_ocr_rgb hands to the model for a width x height
// input: the area brought into [28224, 524288] pixels, then both sides
// rounded up to multiples of `align`.
void target_size(int width, int height, int align, int* out_w, int* out_h);

// Test hook: the `step`-th decode step from now (counting from 1) on this
// thread fails as a failed computation would; 0 turns it off.
// Defined only in test builds (KAVLO_TEST_HOOKS).
void fail_decode_step_for_testing(int step);

}  // namespace surya

struct SuryaModel {
  surya::SuryaHParams hparams;

  ggml_tensor* enc_patch_embed = nullptr;
  surya::EncoderLayer enc[surya::kMaxLayers];
  ggml_tensor *merger_ln_w = nullptr, *merger_mlp0_w = nullptr, *merger_mlp0_b = nullptr;
  ggml_tensor *merger_mlp2_w = nullptr, *merger_mlp2_b = nullptr;
  surya::DecoderLayer dec[surya::kMaxLayers];
  ggml_tensor *dec_ln_f = nullptr, *tok_embed = nullptr, *lm_head_b = nullptr;
  ggml_tensor *img_h_embed = nullptr, *img_w_embed = nullptr;
  // The box head is held only: nothing here runs it.
  ggml_tensor* bbox_embed[6] = {};
  ggml_tensor* bbox_head_w[6] = {};
  ggml_tensor* bbox_head_b[6] = {};
  ggml_tensor *bbox_head_out_w = nullptr, *bbox_head_out_b = nullptr;

  vx_common::CpuBackend cpu;  // owns the CPU back end and its thread pool
  ggml_backend_t backend = nullptr;
  int n_threads = 0;
  // The checked file; its metadata context holds every tensor of the file.
  vx_common::GgufImage image;
  vx_common::GgufWeights weights;  // the tensor data, bound for the back end

  ggml_context* kv_ctx = nullptr;
  ggml_backend_buffer_t kv_buf = nullptr;
  ggml_tensor *cache_k = nullptr, *cache_v = nullptr;
  int32_t max_ctx = 0;
  int32_t n_past = 0;

  ggml_context* dec_ctx = nullptr;
  ggml_cgraph* dec_graph = nullptr;
  ggml_gallocr_t dec_galloc = nullptr;
  // The encoder's and the prefill's graphs: one compute buffer kept across
  // calls, grown when a larger image needs more.
  ggml_gallocr_t work_galloc = nullptr;
  ggml_tensor *dec_inp = nullptr, *dec_pos = nullptr, *dec_mask = nullptr, *dec_slot = nullptr, *logits = nullptr;

  std::vector<float> tok_embed_f32;  // vocab_size rows of hidden_size
  std::vector<float> img_h_embed_f32, img_w_embed_f32;  // image_embed_encoding_size rows each
};

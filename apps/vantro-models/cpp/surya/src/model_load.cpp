// Loading a Surya GGUF file: hyper-parameters and special tokens, every
// tensor checked for type and shape when it is looked up, all weights in one
// back-end buffer, the float16 KV cache, the host copies of the embedding
// tables and the static one-token decode graph.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <ggml-cpu.h>

#include "surya_internal.h"
#include "vx_common/context.hpp"

namespace surya {

namespace {

// How a tensor is used, which fixes the types it may be stored in.
const vx_common::TypeSet& kMatrixTypes = vx_common::kWeightMatrixTypes;
// Norm weights and biases: cast to float32 inside the graphs.
const vx_common::TypeSet kVectorTypes{GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_BF16};

// Looks tensors up in the file and checks each one's type and shape there.
struct Lookup {
  // Borrowed, not owned: the image must outlive the Lookup.
  const vx_common::GgufImage& image;
  // Turns false at the first failed get() and stays false, so one pass can report each bad tensor
  // before the load is refused.
  bool ok = true;

  // The shape is in ggml order, row length first, so {E, V} means V rows of E values. A failure is
  // logged and recorded in ok rather than returned, so a caller that reads the result's dimensions
  // has to test for null itself.
  ggml_tensor* get(const std::string& name, const std::vector<int64_t>& shape, const vx_common::TypeSet& types) {
    const auto c = image.expect_tensor(name.c_str(), types, shape, vx_common::ShapeMatch::Exact);
    if (!c.ok()) {
      if (c.missing())
        logger()->error("tensor '{}' not found", name);
      else
        logger()->error("{}", c.error);
      ok = false;
    }
    return c.tensor;
  }
  // A tensor nothing here reads: warned about when absent, never checked.
  ggml_tensor* held(const std::string& name) {
    // Leaves ok alone, so a file without this tensor still loads and the pointer stays null.
    ggml_tensor* t = image.meta() ? ggml_get_tensor(image.meta(), name.c_str()) : nullptr;
    if (!t) logger()->warn("tensor '{}' not found", name);
    return t;
  }
};

// Ties a file key to the record field it fills. dst points into the caller's SuryaHParams, so an
// entry is valid only as long as that record.
struct IntKey {
  const char* key;
  int32_t* dst;
};

// Every key present must have the GGUF type of its field; an absent key
// keeps the value already in the record.
bool read_keys(const vx_common::GgufImage& g, SuryaHParams& hp) {
  const IntKey ints[] = {
      {"surya.enc.depth", &hp.enc_depth},
      {"surya.enc.hidden_size", &hp.enc_hidden_size},
      {"surya.enc.num_heads", &hp.enc_num_heads},
      {"surya.enc.intermediate_size", &hp.enc_intermediate_size},
      {"surya.enc.patch_size", &hp.enc_patch_size},
      {"surya.enc.spatial_merge_size", &hp.enc_spatial_merge_size},
      {"surya.enc.out_hidden_size", &hp.enc_out_hidden_size},
      {"surya.dec.num_layers", &hp.dec_num_layers},
      {"surya.dec.hidden_size", &hp.dec_hidden_size},
      {"surya.dec.num_heads", &hp.dec_num_heads},
      {"surya.dec.num_kv_heads", &hp.dec_num_kv_heads},
      {"surya.dec.intermediate_size", &hp.dec_intermediate_size},
      {"surya.dec.multi_output_distance", &hp.dec_multi_output_distance},
      {"surya.vocab_size", &hp.vocab_size},
      {"surya.hidden_size", &hp.hidden_size},
      {"surya.bbox_embed_size", &hp.bbox_embed_size},
      {"surya.bbox_size", &hp.bbox_size},
      {"surya.image_embed_encoding_size", &hp.image_embed_encoding_size},
      {"surya.image_embed_encoding_multiplier", &hp.image_embed_encoding_multiplier},
      {"surya.num_register_tokens", &hp.num_register_tokens},
      {"surya.sliding_window", &hp.sliding_window},
      {"surya.merge_size", &hp.merge_size},
      {"surya.patch_size", &hp.patch_size},
      {"surya.token.bos_ocr_wb", &hp.token_bos_ocr_wb},
      {"surya.token.bos_ocr_wob", &hp.token_bos_ocr_wob},
      {"surya.token.eos", &hp.token_eos},
      {"surya.token.pad", &hp.token_pad},
      {"surya.token.image", &hp.token_image},
      {"surya.token.eoi", &hp.token_eoi},
      {"surya.token.nomath", &hp.token_nomath},
  };
  bool ok = true;
  // Three outcomes: a good value is stored, a missing key changes nothing, and any other status is
  // logged and fails the whole read. The loop carries on after a failure so that later bad keys
  // are logged too.
  auto read_int = [&](const char* key, int32_t* dst) {
    uint32_t v = 0;
    // Every size and id fits in 31 bits; the shipped values are far below.
    const auto s = g.get_u32(key, 0, 0x7FFFFFFF, &v);
    // The upper limit given to get_u32 is the largest int32_t, so this cast cannot turn a size or
    // id negative.
    if (s == vx_common::KeyStatus::Ok) *dst = static_cast<int32_t>(v);
    else if (s != vx_common::KeyStatus::Missing) {
      logger()->error("{}", vx_common::key_error(s, key));
      ok = false;
    }
  };
  for (const auto& k : ints) read_int(k.key, k.dst);
  // Reads each slot the record has, whatever num_register_tokens says; check_relations later looks
  // only at the slots in use.
  for (int i = 0; i < kMaxRegisterTokens; ++i) {
    const std::string key = "surya.token.reg" + std::to_string(i);
    read_int(key.c_str(), &hp.token_reg[i]);
  }
  auto read_real = [&](const char* key, float* dst) {
    float v = 0;
    // The limits lie just inside the float range, which keeps infinities out. Tighter limits for
    // the two values are set in check_relations.
    const auto s = g.get_f32(key, -3.0e38f, 3.0e38f, &v);
    if (s == vx_common::KeyStatus::Ok) *dst = v;
    else if (s != vx_common::KeyStatus::Missing) {
      logger()->error("{}", vx_common::key_error(s, key));
      ok = false;
    }
  };
  read_real("surya.dec.rope_theta", &hp.dec_rope_theta);
  read_real("surya.dec.rms_norm_eps", &hp.dec_rms_norm_eps);
  return ok;
}

// The size relations the graphs rely on; "" when they hold.
std::string check_relations(const SuryaHParams& hp) {
  // bind_tensors uses the single width E for encoder, merger output and decoder alike, so the four
  // sizes have to agree.
  if (hp.hidden_size < 1 || hp.enc_hidden_size != hp.hidden_size || hp.enc_out_hidden_size != hp.hidden_size ||
      hp.dec_hidden_size != hp.hidden_size)
    return "encoder, output and decoder widths differ";
  // The count is tested before the modulo, so a zero never becomes a divisor. Width 1280 with 16
  // heads divides evenly; with 12 heads it leaves 8 and is refused.
  if (hp.enc_num_heads < 1 || hp.hidden_size % hp.enc_num_heads != 0 || hp.enc_head_dim() % 4 != 0)
    return "encoder heads do not divide the width into rotary heads";
  // Each key/value head serves a whole number of query heads: 8 heads with 2 key/value heads gives
  // groups of 4, while 8 with 3 is refused. Rotary embedding works on pairs of values, hence the
  // even head size.
  if (hp.dec_num_heads < 1 || hp.dec_num_kv_heads < 1 || hp.hidden_size % hp.dec_num_heads != 0 ||
      hp.dec_num_heads % hp.dec_num_kv_heads != 0 || hp.dec_head_dim() % 2 != 0)
    return "decoder heads do not divide the width";
  if (hp.dec_num_layers < 1) return "the decoder has no layer";
  // Written as negated comparisons so that NaN is refused as well: any comparison with NaN is
  // false, and the negation makes it true.
  if (!(hp.dec_rope_theta > 0.0f) || !(hp.dec_rms_norm_eps >= 0.0f)) return "rotary base or norm epsilon out of range";
  if (hp.patch_size < 1 || hp.merge_size < 1 || hp.enc_patch_size != hp.patch_size ||
      hp.enc_spatial_merge_size != hp.merge_size || hp.align() > 4096)
    return "patch and merge sizes differ between encoder and image side";
  // This bound also keeps the token_reg loop further down inside its array.
  if (hp.num_register_tokens < 0 || hp.num_register_tokens > kMaxRegisterTokens) return "more than 4 register tokens";
  if (hp.image_embed_encoding_size < 1) return "empty image position tables";
  if (hp.vocab_size < 1) return "empty vocabulary";
  // The ids a run depends on: surya_ocr uses the start and end-of-image ids as row numbers in the
  // embedding table, and compares the chosen token with the end-of-sequence id. The other special
  // ids are read but not checked here.
  const int32_t ids[] = {hp.token_bos_ocr_wb, hp.token_eos, hp.token_eoi};
  for (int32_t id : ids)
    if (id >= hp.vocab_size) return "a special token lies outside the vocabulary";
  // Register ids are row numbers in the embedding table too. Slots past num_register_tokens are
  // not used in the prompt, so their values do not matter.
  for (int i = 0; i < hp.num_register_tokens; ++i)
    if (hp.token_reg[i] >= hp.vocab_size) return "a register token lies outside the vocabulary";
  return "";
}

// Looks up every tensor, checking the shapes against the hyper-parameters.
// The MLP widths are taken from the gate matrices and checked on the rest.
bool bind_tensors(SuryaModel& m) {
  const SuryaHParams& hp = m.hparams;
  Lookup L{m.image};
  // s2 is the number of patches merged into one output row: a merge size of 2 gives 4, so the
  // merger's input is 4 * E wide. The 64-bit type carries over into the shape products below.
  const int64_t E = hp.hidden_size, p = hp.patch_size, s2 = int64_t(hp.merge_size) * hp.merge_size;
  const int64_t kv = hp.kv_dim(), V = hp.vocab_size;
  m.enc_patch_embed = L.get("enc.patch_embed.w", {p * p * 3, E}, kMatrixTypes);
  // surya_model_load has already refused depths above kMaxLayers, which bounds the index into
  // m.enc.
  for (int l = 0; l < hp.enc_depth; ++l) {
    EncoderLayer& e = m.enc[l];
    const std::string b = "enc.blk." + std::to_string(l) + ".";
    e.ln1_w = L.get(b + "ln1.w", {E}, kVectorTypes);
    e.ln2_w = L.get(b + "ln2.w", {E}, kVectorTypes);
    // Query, key and value share one matrix here, hence 3 * E outputs; the decoder below keeps
    // them apart.
    e.attn_qkv_w = L.get(b + "attn_qkv.w", {E, 3 * E}, kMatrixTypes);
    e.attn_qkv_b = L.get(b + "attn_qkv.b", {3 * E}, kVectorTypes);
    e.attn_o_w = L.get(b + "attn_o.w", {E, E}, kMatrixTypes);
    e.attn_o_b = L.get(b + "attn_o.b", {E}, kVectorTypes);
    e.mlp_gate_w = L.get(b + "mlp_gate.w", {E, vx_common::kAnyDim}, kMatrixTypes);
    // With no gate matrix the width falls back to 1 merely to let the lookups go on. They may then
    // log further mismatches, but L.ok is already false and the load fails regardless.
    const int64_t I = e.mlp_gate_w ? e.mlp_gate_w->ne[1] : 1;
    e.mlp_gate_b = L.get(b + "mlp_gate.b", {I}, kVectorTypes);
    e.mlp_up_w = L.get(b + "mlp_up.w", {E, I}, kMatrixTypes);
    e.mlp_up_b = L.get(b + "mlp_up.b", {I}, kVectorTypes);
    e.mlp_down_w = L.get(b + "mlp_down.w", {I, E}, kMatrixTypes);
    e.mlp_down_b = L.get(b + "mlp_down.b", {E}, kVectorTypes);
  }
  m.merger_ln_w = L.get("enc.merger.ln.w", {E}, kVectorTypes);
  m.merger_mlp0_w = L.get("enc.merger.mlp0.w", {s2 * E, vx_common::kAnyDim}, kMatrixTypes);
  // Same scheme as the MLP width above: the first matrix sets M and the three tensors after it
  // must match.
  const int64_t M = m.merger_mlp0_w ? m.merger_mlp0_w->ne[1] : 1;
  m.merger_mlp0_b = L.get("enc.merger.mlp0.b", {M}, kVectorTypes);
  m.merger_mlp2_w = L.get("enc.merger.mlp2.w", {M, E}, kMatrixTypes);
  m.merger_mlp2_b = L.get("enc.merger.mlp2.b", {E}, kVectorTypes);
  for (int l = 0; l < hp.dec_num_layers; ++l) {
    DecoderLayer& d = m.dec[l];
    const std::string b = "dec.blk." + std::to_string(l) + ".";
    d.ln1_w = L.get(b + "ln1.w", {E}, kVectorTypes);
    d.ln2_w = L.get(b + "ln2.w", {E}, kVectorTypes);
    d.attn_q_w = L.get(b + "attn_q.w", {E, E}, kMatrixTypes);
    d.attn_q_b = L.get(b + "attn_q.b", {E}, kVectorTypes);
    // Keys and values are kv wide, not E, which is also the width of one position in the KV cache.
    // Where there are fewer key/value heads than query heads, kv is smaller than E.
    d.attn_k_w = L.get(b + "attn_k.w", {E, kv}, kMatrixTypes);
    d.attn_k_b = L.get(b + "attn_k.b", {kv}, kVectorTypes);
    d.attn_v_w = L.get(b + "attn_v.w", {E, kv}, kMatrixTypes);
    d.attn_v_b = L.get(b + "attn_v.b", {kv}, kVectorTypes);
    d.attn_o_w = L.get(b + "attn_o.w", {E, E}, kMatrixTypes);
    d.mlp_gate_w = L.get(b + "mlp_gate.w", {E, vx_common::kAnyDim}, kMatrixTypes);
    const int64_t F = d.mlp_gate_w ? d.mlp_gate_w->ne[1] : 1;
    d.mlp_up_w = L.get(b + "mlp_up.w", {E, F}, kMatrixTypes);
    d.mlp_down_w = L.get(b + "mlp_down.w", {F, E}, kMatrixTypes);
  }
  m.dec_ln_f = L.get("dec.ln_f.w", {E}, kVectorTypes);
  // V rows, one per token id. This is what makes the id checks in check_relations enough for row
  // lookups in the float32 copy.
  m.tok_embed = L.get("tok_embed.w", {E, V}, kMatrixTypes);
  m.lm_head_b = L.get("lm_head.b", {V}, kVectorTypes);
  m.img_h_embed = L.get("img_h_embed.w", {E, hp.image_embed_encoding_size}, kMatrixTypes);
  m.img_w_embed = L.get("img_w_embed.w", {E, hp.image_embed_encoding_size}, kMatrixTypes);
  // These pointers may be null in a model that loaded successfully, so code that starts to use
  // them must test them or switch to get().
  for (int i = 0; i < 6; ++i) {
    const std::string n = std::to_string(i);
    m.bbox_embed[i] = L.held("bbox_embed." + n + ".w");
    m.bbox_head_w[i] = L.held("bbox_head." + n + ".w");
    m.bbox_head_b[i] = L.held("bbox_head." + n + ".b");
  }
  m.bbox_head_out_w = L.held("bbox_head.out.w");
  m.bbox_head_out_b = L.held("bbox_head.out.b");
  return L.ok;
}

// The platform's GPU back end. This build has none, so a model that asks
// for the GPU runs on the CPU.
ggml_backend_t create_gpu_backend() { return nullptr; }

// Usable at any stage of loading, since the release copes with members not yet set. Returning
// false lets each error path be a single return statement.
bool fail_load(SuryaModel& m) {
  surya_model_release(m);
  return false;
}

}  // namespace

// Created on first use and then kept, so later graphs can reuse its memory. Needs m.backend to be
// set; the model owns the result, and callers must not free it.
ggml_gallocr_t work_allocator(SuryaModel& m) {
  if (!m.work_galloc) m.work_galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(m.backend));
  return m.work_galloc;
}

// Works on a partly loaded model and may be called twice: handles are tested before they are freed
// and nulled afterwards. surya_init relies on this when it releases again after fail_load. Buffers
// and allocators go first because they were made from the back end, which is freed last.
void surya_model_release(SuryaModel& m) {
  if (m.work_galloc) ggml_gallocr_free(m.work_galloc);
  m.work_galloc = nullptr;
  if (m.dec_galloc) ggml_gallocr_free(m.dec_galloc);
  if (m.dec_ctx) vx_common::free_context(m.dec_ctx);
  if (m.kv_buf) ggml_backend_buffer_free(m.kv_buf);
  if (m.kv_ctx) vx_common::free_context(m.kv_ctx);
  m.weights.release();
  m.image.release_metadata();
  m.dec_galloc = nullptr;
  m.dec_ctx = nullptr;
  m.dec_graph = nullptr;
  m.dec_inp = m.dec_pos = m.dec_mask = m.dec_slot = m.logits = nullptr;
  m.kv_buf = nullptr;
  m.kv_ctx = nullptr;
  // Both tensors lived in kv_ctx, freed above, so only the dangling pointers need clearing.
  m.cache_k = m.cache_v = nullptr;
  // On the CPU path m.backend is just an alias of the one m.cpu owns, and freeing it here would
  // free it twice. The comparison needs m.cpu still intact, so it comes before the reset.
  if (m.backend && m.backend != m.cpu.get()) ggml_backend_free(m.backend);
  m.cpu.reset();
  m.backend = nullptr;
}

// Cheap checks come first: keys, size relations and tensor shapes are settled before the weights
// or the KV cache take any memory. Each failure leaves through fail_load, so a false result means
// the model's resources are already released.
bool surya_model_load(SuryaModel& m, const std::string& path, bool use_gpu, int n_threads) {
  logger()->info("loading '{}'", path);
  if (!m.image.open_file(path)) {
    logger()->error("can't open '{}' for reading", path);
    logger()->error("failed to load model");
    return fail_load(m);
  }
  if (!m.image.parse()) {
    logger()->error("'{}': {}", path, m.image.error());
    logger()->error("failed to load model");
    return fail_load(m);
  }
  SuryaHParams& hp = m.hparams;
  if (!read_keys(m.image, hp)) {
    logger()->error("failed to load model");
    return fail_load(m);
  }
  logger()->info("enc={} layers, dec={} layers, vocab={}", hp.enc_depth, hp.dec_num_layers, hp.vocab_size);
  // Must come before bind_tensors, which indexes the per-layer records by these counts.
  if (hp.enc_depth > kMaxLayers || hp.dec_num_layers > kMaxLayers) {
    logger()->error("too many layers (enc={} max={}, dec={} max={})", hp.enc_depth, kMaxLayers, hp.dec_num_layers,
                    kMaxLayers);
    return fail_load(m);
  }
  // Also needed before bind_tensors, which computes its expected shapes from these sizes.
  if (const std::string why = check_relations(hp); !why.empty()) {
    logger()->error("unsupported hyperparameters: {}", why);
    return fail_load(m);
  }
  if (!bind_tensors(m)) {
    logger()->error("failed to load model");
    return fail_load(m);
  }

  // A null back end is not an error: the block below then sets up the CPU.
  if (use_gpu) {
    m.backend = create_gpu_backend();
    if (m.backend) logger()->info("using Metal backend");
  }
  if (!m.backend) {
    // hardware_concurrency may return 0 when the count is unknown; that is taken as one thread.
    const int hw = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    // A request is capped at the hardware count, and anything below 1 means up to 8. On 12
    // hardware threads, 4 gives 4, 32 gives 12 and 0 gives 8.
    m.n_threads = n_threads >= 1 ? std::min(hw, n_threads) : std::min(hw, 8);
    if (!m.cpu.init(m.n_threads)) {
      logger()->error("failed to create the CPU backend");
      return fail_load(m);
    }
    m.backend = m.cpu.get();
    logger()->info("using CPU backend ({} threads)", m.n_threads);
  }
  ggml_backend_buffer_type_t buft = ggml_backend_get_default_buffer_type(m.backend);

  // Weights: one buffer, filled tensor by tensor from the checked file (a
  // copy, not a mapping: a model file rewritten in place cannot fault the
  // process).
  if (std::string tensor; m.weights.load(m.image, path, m.backend, false, &tensor) != vx_common::WeightsStatus::Ok) {
    // Declared in the if condition, tensor is still in scope here and names the culprit when the
    // loader supplied one.
    logger()->error("failed to load the weights of '{}'{}{}", path, tensor.empty() ? "" : ": tensor ", tensor);
    return fail_load(m);
  }

  // KV cache: float16, layer-major, kv_dim values per position.
  const int64_t kv_dim = hp.kv_dim();
  // Counts values, not bytes, for keys and values separately. The first factor is widened so the
  // product is computed in 64 bits.
  const int64_t n_cache = int64_t(hp.dec_num_layers) * kMaxCtx * kv_dim;
  // Room for two tensor headers only. The final true is no_alloc: the data itself goes into kv_buf
  // below.
  ggml_init_params kp{2 * ggml_tensor_overhead() + 64, nullptr, true};
  m.kv_ctx = vx_common::new_context(kp);
  if (!m.kv_ctx) {
    logger()->error("failed to create the KV cache context");
    return fail_load(m);
  }
  m.cache_k = ggml_new_tensor_1d(m.kv_ctx, GGML_TYPE_F16, n_cache);
  m.cache_v = ggml_new_tensor_1d(m.kv_ctx, GGML_TYPE_F16, n_cache);
  ggml_set_name(m.cache_k, "cache_k");
  ggml_set_name(m.cache_v, "cache_v");
  m.kv_buf = ggml_backend_alloc_ctx_tensors_from_buft(m.kv_ctx, buft);
  if (!m.kv_buf) {
    logger()->error("failed to allocate the KV cache");
    return fail_load(m);
  }
  // Gives the cache a defined content from the start; surya_ocr clears it again before each
  // prefill.
  ggml_backend_buffer_clear(m.kv_buf, 0);
  m.max_ctx = kMaxCtx;
  m.n_past = 0;
  // The factor 4 is 2 bytes per float16 value times the two tensors, so 1048576 values each make
  // 4.0 MB.
  logger()->info("kv cache: {} layers x {} ctx x {} dim F16 = {:.1f} MB", hp.dec_num_layers, kMaxCtx, kv_dim,
                 4.0 * static_cast<double>(n_cache) / 1048576.0);

  const auto t0 = std::chrono::steady_clock::now();
  // Has to follow the weight load, as it reads the tensors' data. surya_ocr builds prompt rows and
  // decode inputs directly from the float32 token table, whatever type the file stores.
  m.tok_embed_f32 = vx_common::tensor_values_f32(m.tok_embed);
  m.img_h_embed_f32 = vx_common::tensor_values_f32(m.img_h_embed);
  m.img_w_embed_f32 = vx_common::tensor_values_f32(m.img_w_embed);
  logger()->info("embedding tables cached ({:.0f} ms)",
                 std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());

  // Reports failure only by leaving dec_graph null, hence the test on the next line.
  build_static_decode_graph(m);
  if (!m.dec_graph) return fail_load(m);
  size_t weight_bytes = 0;
  for (ggml_tensor* t = ggml_get_first_tensor(m.image.meta()); t; t = ggml_get_next_tensor(m.image.meta(), t))
    weight_bytes += ggml_nbytes(t);
  logger()->info("loaded ({} MB weights + KV cache)", weight_bytes >> 20);
  return true;
}

}  // namespace surya

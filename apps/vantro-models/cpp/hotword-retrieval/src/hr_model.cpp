// Loading the retrieval model and the flat C interface over it.
#include <cfloat>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <new>
#include <thread>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <ggml-cpu.h>

#include "hr_internal.h"
#include "vx_common/c_boundary.hpp"
#include "vx_common/context.hpp"
#include "vx_common/scheduler.hpp"
#include "vx_common/linear.hpp"
#include "vx_common/compute.hpp"

namespace hr {

namespace {

// Reads a GGUF file into bound tensors for an audio and a text encoder, then turns samples or
// strings into embedding rows and ranks rows by dot product. Loading starts the backends, binds
// and checks each tensor group, uploads the converted weights and only then builds the scheduler
// and the contexts for graphs. Each encode call resets those contexts and the scheduler, builds a
// fresh graph and runs it through one shared helper. Since that state lives in the model, two
// encodes on one model must not overlap. Ranking reads only the projection width. The C functions
// check pointers and turn exceptions into status codes.
AudioDims g_test_dims;
bool g_test_dims_set = false;
bool g_force_copy = false;

const vx_common::TypeSet kMatrix{GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q8_0, GGML_TYPE_Q4_0,
                                 GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q4_K, GGML_TYPE_Q5_K,
                                 GGML_TYPE_Q6_K, GGML_TYPE_Q8_K};
// Biases and the weights bound through this set must be F32 in the file; another type is reported
// by the lookup as a bad tensor.
const vx_common::TypeSet kDense{GGML_TYPE_F32};
const vx_common::TypeSet kKernel{GGML_TYPE_F32, GGML_TYPE_F16};
// Used for the text encoder's norm weights. It lets quantised and integer types through the lookup
// on purpose of the flow here: norm_weight rejects them afterwards with a message that names the
// type.
const vx_common::TypeSet kAny{GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_BF16, GGML_TYPE_Q8_0, GGML_TYPE_Q4_0,
                              GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q4_K, GGML_TYPE_Q5_K,
                              GGML_TYPE_Q6_K, GGML_TYPE_Q8_K, GGML_TYPE_I32,  GGML_TYPE_I8,   GGML_TYPE_I16};

// Looks up the tensors of one group (a block, a head, a layer) completely
// before reporting: the last missing tensor, else the first bad one.
struct Group {
  const vx_common::GgufImage& image;
  std::string missing, bad;

  // Records a failure instead of returning it, so a caller can request a whole group in a row and
  // must call done before it reads through any of the returned pointers. Shapes are in ggml order,
  // with the input width of a matrix first.
  ggml_tensor* get(const std::string& name, const std::vector<int64_t>& shape, const vx_common::TypeSet& types) {
    const auto c = image.expect_tensor(name.c_str(), types, shape);
    if (c.missing())
      missing = name;
    else if (!c.ok() && bad.empty())
      bad = c.error;
    return c.tensor;
  }
  // Writes *error only on failure and clears both records either way, so one Group can serve block
  // after block without carrying an old failure along.
  bool done(std::string* error) {
    if (!missing.empty()) *error = "missing tensor: " + missing;
    else if (!bad.empty()) *error = bad;
    const bool ok = missing.empty() && bad.empty();
    missing.clear();
    bad.clear();
    return ok;
  }
};

// Weights made at load time, uploaded together once everything is bound.
struct Derived {
  ggml_context* ctx;
  std::vector<std::pair<ggml_tensor*, std::vector<uint8_t>>> pending;

  // Creates the tensor in a context without data storage, so the bytes are copied into pending
  // until load has allocated a buffer. The copy also lets callers pass local vectors that end with
  // their function. Returns null when the context has no room for another tensor.
  ggml_tensor* add(ggml_type type, int64_t n0, int64_t n1, int64_t n2, const char* name, const void* data,
                   size_t bytes) {
    ggml_tensor* t = ggml_new_tensor_3d(ctx, type, n0, n1, n2);
    if (t == nullptr) return nullptr;
    ggml_set_name(t, name);
    const auto* p = static_cast<const uint8_t*>(data);
    pending.emplace_back(t, std::vector<uint8_t>(p, p + bytes));
    return t;
  }
};

// Prints to stderr only for a verbose model. It returns void, which lets load write "return
// vlog(...), CODE" and pair a message with its status in one statement.
void vlog(const HrModel* m, const char* fmt, ...) {
  if (!m->verbose) return;
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
}

// Any status but Ok yields the default, so an absent key and one that can't be read as this type
// are treated alike. The float and string versions below follow the same rule.
uint32_t key_u32(const vx_common::GgufImage& g, const char* key, uint32_t def) {
  uint32_t v = 0;
  return g.get_u32(key, &v) == vx_common::KeyStatus::Ok ? v : def;
}
float key_f32(const vx_common::GgufImage& g, const char* key, float def) {
  float v = 0;
  // The range given covers every finite float, so the lookup itself sets no tighter limit; a
  // caller that needs one has to check the value.
  return g.get_f32(key, -FLT_MAX, FLT_MAX, &v) == vx_common::KeyStatus::Ok ? v : def;
}
std::string key_str(const vx_common::GgufImage& g, const char* key, const std::string& def) {
  std::string v;
  return g.get_str(key, &v) == vx_common::KeyStatus::Ok ? v : def;
}

// ---- GgufModel::load ------------------------------------------------------------

bool load_weights(HrModel& m, const std::string& path, ggml_backend_t backend, std::string* error) {
  if (backend == nullptr) {
    *error = "GgufModel::load: backend is null";
    return false;
  }
  if (!m.image.open_file(path) || !m.image.parse()) {
    *error = "gguf_init_from_file failed";
    if (!m.image.error().empty()) *error += ": " + m.image.error();
    return false;
  }
  // Checked apart from the read below, because key_str would turn an absent key into an empty
  // string and the error would then look like an unexpected architecture.
  if (!m.image.has_key("general.architecture")) {
    *error = "missing general.architecture";
    return false;
  }
  m.arch = key_str(m.image, "general.architecture", "");
  std::string tensor;
  // The fourth argument is true unless the test hook forces the copy path. The tensor name is
  // filled in for use by the messages about placing, seeking and reading.
  switch (m.weights.load(m.image, path, backend, !force_copy_load(), &tensor)) {
    case vx_common::WeightsStatus::Ok: return true;
    case vx_common::WeightsStatus::NoTensors: *error = "model file holds no tensors"; break;
    case vx_common::WeightsStatus::Open: *error = "open() failed: " + path; break;
    case vx_common::WeightsStatus::Stat: *error = "fstat() failed: " + path; break;
    case vx_common::WeightsStatus::Changed: *error = "model file changed while loading: " + path; break;
    case vx_common::WeightsStatus::Map: *error = "mmap() failed"; break;
    case vx_common::WeightsStatus::HostBuffer: *error = "buffer_from_host_ptr failed on UMA-capable device"; break;
    case vx_common::WeightsStatus::Place: *error = "failed to place tensor: " + tensor; break;
    case vx_common::WeightsStatus::Alloc: *error = "ggml_backend_alloc_ctx_tensors_from_buft failed"; break;
    case vx_common::WeightsStatus::Seek:
    case vx_common::WeightsStatus::Read: *error = "failed reading tensor: " + tensor; break;
  }
  return false;
}

// ---- binding ------------------------------------------------------------------

bool bind_block(HrModel& m, Derived& dv, Group& grp, const std::string& p, int in, SanmBlock& b, std::string* err) {
  const AudioDims& a = m.audio.dims;
  const int64_t d = a.d;
  b.in = in;
  b.qkv_w = grp.get(p + ".self_attn.linear_q_k_v.weight", {in, 3 * d}, kMatrix);
  b.qkv_b = grp.get(p + ".self_attn.linear_q_k_v.bias", {3 * d}, kDense);
  b.out_w = grp.get(p + ".self_attn.linear_out.weight", {d, d}, kMatrix);
  b.out_b = grp.get(p + ".self_attn.linear_out.bias", {d}, kDense);
  b.fsmn = grp.get(p + ".self_attn.fsmn_block.weight", {a.taps, 1, d}, kKernel);
  b.w1 = grp.get(p + ".feed_forward.w_1.weight", {d, a.ffn}, kMatrix);
  b.b1 = grp.get(p + ".feed_forward.w_1.bias", {a.ffn}, kDense);
  b.w2 = grp.get(p + ".feed_forward.w_2.weight", {a.ffn, d}, kMatrix);
  b.b2 = grp.get(p + ".feed_forward.w_2.bias", {d}, kDense);
  b.n1_w = grp.get(p + ".norm1.weight", {in}, kDense);
  b.n1_b = grp.get(p + ".norm1.bias", {in}, kDense);
  b.n2_w = grp.get(p + ".norm2.weight", {d}, kDense);
  b.n2_b = grp.get(p + ".norm2.bias", {d}, kDense);
  // This has to come before the kernel's type is read below, since a tensor that was not found
  // can't be looked into.
  if (!grp.done(err)) return false;
  // An F32 kernel is converted to F16 and replaced by a derived tensor of the same name, so after
  // binding fsmn is F16 whichever of the two types the file holds. An F16 kernel keeps pointing at
  // the file's own weights.
  if (b.fsmn->type == GGML_TYPE_F32) {
    const auto v = vx_common::tensor_values_f32(b.fsmn);
    std::vector<ggml_fp16_t> h(v.size());
    ggml_fp32_to_fp16_row(v.data(), h.data(), static_cast<int64_t>(v.size()));
    const std::string name = p + ".self_attn.fsmn_block.weight";
    b.fsmn = dv.add(GGML_TYPE_F16, a.taps, 1, d, name.c_str(), h.data(), h.size() * sizeof(ggml_fp16_t));
    if (b.fsmn == nullptr) {
      *err = "out of derived tensor space";
      return false;
    }
  }
  return true;
}

// Takes the head's widths from its two weight matrices instead of from settings, then requires the
// biases and the norm to agree with them. The widths are stored in the head so that load can
// compare them with the encoders and the projection width.
bool bind_head(HrModel& m, const char* prefix, ProjHead& h, std::string* err) {
  Group grp{m.image};
  const std::string p = prefix;
  ggml_tensor* w0 = ggml_get_tensor(m.image.meta(), (p + ".net.0.weight").c_str());
  ggml_tensor* w3 = ggml_get_tensor(m.image.meta(), (p + ".net.3.weight").c_str());
  // The 1s only stand in until done reports the absent matrix by name; they keep the shape
  // requests below well formed without reading through a null pointer.
  const int64_t in = w0 ? w0->ne[0] : 1, hidden = w0 ? w0->ne[1] : 1, out = w3 ? w3->ne[1] : 1;
  h.w0 = grp.get(p + ".net.0.weight", {in, hidden}, kMatrix);
  h.b0 = grp.get(p + ".net.0.bias", {hidden}, kDense);
  h.w3 = grp.get(p + ".net.3.weight", {hidden, out}, kMatrix);
  h.b3 = grp.get(p + ".net.3.bias", {out}, kDense);
  // Looked up with a free dimension so that a wrong length gets past the group and is reported
  // below with both numbers, for example out=768 vs ln=512.
  h.ln_w = grp.get(p + ".out_norm.weight", {vx_common::kAnyDim}, kDense);
  h.ln_b = grp.get(p + ".out_norm.bias", {out}, kDense);
  if (!grp.done(err)) return false;
  if (h.ln_w->ne[0] != out || ggml_n_dims(h.ln_w) != 1) {
    *err = "ProjHead dim mismatch: fc2 out=" + std::to_string(out) + " vs ln=" + std::to_string(h.ln_w->ne[0]);
    return false;
  }
  h.in = static_cast<int>(in);
  h.hidden = static_cast<int>(hidden);
  h.out = static_cast<int>(out);
  return true;
}

// An RMSNorm weight as F32, plus one for Gemma's (1 + w) convention.
ggml_tensor* norm_weight(Derived& dv, ggml_tensor* src, const std::string& derived_name, bool plus_one,
                         std::string* err) {
  if (src->type != GGML_TYPE_F32 && src->type != GGML_TYPE_F16 && src->type != GGML_TYPE_BF16) {
    *err = std::string("unsupported RMSNorm weight dtype ") + ggml_type_name(src->type) + " for '" + derived_name +
           "' (want F32/F16/BF16)";
    return nullptr;
  }
  auto v = vx_common::tensor_values_f32(src);
  if (plus_one)
    for (float& x : v) x += 1.0f;
  ggml_tensor* t = dv.add(GGML_TYPE_F32, static_cast<int64_t>(v.size()), 1, 1, derived_name.c_str(), v.data(),
                          v.size() * sizeof(float));
  if (t == nullptr) *err = "out of derived tensor space";
  return t;
}

// Reads the text encoder's settings, checks them against each other, then binds the embedding, the
// final norm and the layers. The two architectures share this path and differ in defaults, name
// prefix, norm convention and the tensors that only Gemma has. Returns false with *err set at the
// first group that fails.
bool bind_text(HrModel& m, Derived& dv, std::string* err) {
  TextEncoder& e = m.text;
  const std::string arch = key_str(m.image, "hr.text_arch", "gemma3_embed");
  if (arch != "gemma3_embed" && arch != "jina_eurobert") {
    *err = "unsupported hr.text_arch '" + arch + "' (this build supports gemma3_embed and jina_eurobert)";
    return false;
  }
  const bool gemma = arch == "gemma3_embed";
  e.arch = gemma ? TextArch::Gemma3Embed : TextArch::JinaEurobert;
  // Takes the Gemma default g or the Jina default j when the key can't be read. The cap of 1 << 20
  // keeps the value within int, and a product of two such values, at most 2^40, fits the int64_t
  // arithmetic used below.
  auto u = [&](const char* k, uint32_t g, uint32_t j) {
    return static_cast<int>(std::min<uint32_t>(key_u32(m.image, k, gemma ? g : j), 1u << 20));
  };
  e.n_layers = u("hr.text.n_layers", 24, 12);
  e.d_model = u("hr.text.d_model", 768, 768);
  e.n_q_heads = u("hr.text.n_q_heads", 3, 12);
  e.n_kv_heads = u("hr.text.n_kv_heads", 1, 12);
  e.head_dim = u("hr.text.head_dim", 256, 64);
  e.d_ff = u("hr.text.d_ff", 1152, 3072);
  e.dense_mid = u("hr.text.dense_mid", 3072, 3072);
  e.rope_theta_full = key_f32(m.image, "hr.text.rope_theta_full", 1000000.0f);
  e.rope_theta_local = key_f32(m.image, "hr.text.rope_theta_local", 10000.0f);
  e.rms_eps = key_f32(m.image, "hr.text.rms_eps", gemma ? 1e-6f : 1e-5f);
  // The defaults pass as 3 x 256 = 768 for Gemma and 12 x 64 = 768 for Jina. The head width must
  // be even because rotary positions work on pairs of values. Query heads must divide evenly among
  // the key/value heads, which matters for Gemma alone. The limit of 512 layers also bounds the
  // number of derived tensors.
  if (e.n_layers < 1 || e.d_model < 1 || e.n_q_heads < 1 || e.head_dim < 2 || e.head_dim % 2 != 0 ||
      (gemma && (e.n_kv_heads < 1 || e.n_q_heads % e.n_kv_heads != 0)) ||
      static_cast<int64_t>(e.n_q_heads) * e.head_dim != e.d_model || e.n_layers > 512) {
    *err = "inconsistent text encoder settings (heads x head_dim must equal d_model)";
    return false;
  }
  // For a width of 768 Gemma's embeddings are scaled by about 27.7, and Jina's stay as they are.
  // The attention scale is 1/16 for heads of 256 and 1/8 for heads of 64.
  e.embed_scale = gemma ? std::sqrt(static_cast<float>(e.d_model)) : 1.0f;
  e.attn_scale = 1.0f / std::sqrt(static_cast<float>(e.head_dim));
  const int64_t d = e.d_model, qd = static_cast<int64_t>(e.n_q_heads) * e.head_dim;
  // Gemma may share key/value heads: one head of 256 gives projections 256 wide against 768 for
  // the queries. For Jina the key/value head setting has no part in the shape, and keys and values
  // are as wide as the queries.
  const int64_t kvd = gemma ? static_cast<int64_t>(e.n_kv_heads) * e.head_dim : qd;
  Group grp{m.image};
  const std::string root = gemma ? "text.model." : "text.";
  e.embed = grp.get(root + "embed_tokens.weight", {d, vx_common::kAnyDim}, kMatrix);
  ggml_tensor* fnorm = grp.get(root + "norm.weight", {d}, kAny);
  if (gemma) {
    ggml_tensor* d0 = ggml_get_tensor(m.image.meta(), "text.dense_layers.0.weight");
    // The inner width comes from the first dense matrix, and the second must take exactly that
    // width and lead back to d. An absent first matrix gives 1 here and is then reported by name.
    const int64_t mid = d0 ? d0->ne[1] : 1;
    e.dense0 = grp.get("text.dense_layers.0.weight", {d, mid}, kMatrix);
    e.dense1 = grp.get("text.dense_layers.1.weight", {mid, d}, kMatrix);
  }
  if (!grp.done(err)) return false;
  // The number of embedding rows bounds the token ids: load compares it with the tokenizer's size,
  // and encode_text checks each id against it.
  e.vocab = e.embed->ne[1];
  e.final_norm = norm_weight(dv, fnorm, gemma ? "final_norm" : "ln_final_f32", gemma, err);
  if (!e.final_norm) return false;
  e.layers.assign(static_cast<size_t>(e.n_layers), TextLayer{});
  for (int i = 0; i < e.n_layers; ++i) {
    TextLayer& l = e.layers[static_cast<size_t>(i)];
    const std::string p = (gemma ? "text.model.layers." : "text.layers.") + std::to_string(i) + ".";
    ggml_tensor* ffw = ggml_get_tensor(m.image.meta(), (p + "mlp.gate_proj.weight").c_str());
    // The feed-forward width is read from each layer's gate matrix, and the up and down matrices
    // of that layer must match it.
    const int64_t ff = ffw ? ffw->ne[1] : 1;
    ggml_tensor* ln_in = grp.get(p + "input_layernorm.weight", {d}, kAny);
    ggml_tensor* ln_pa = grp.get(p + "post_attention_layernorm.weight", {d}, kAny);
    ggml_tensor *ln_prf = nullptr, *ln_pof = nullptr, *qn = nullptr, *kn = nullptr;
    if (gemma) {
      ln_prf = grp.get(p + "pre_feedforward_layernorm.weight", {d}, kAny);
      ln_pof = grp.get(p + "post_feedforward_layernorm.weight", {d}, kAny);
    }
    l.q = grp.get(p + "self_attn.q_proj.weight", {d, qd}, kMatrix);
    l.k = grp.get(p + "self_attn.k_proj.weight", {d, kvd}, kMatrix);
    l.v = grp.get(p + "self_attn.v_proj.weight", {d, kvd}, kMatrix);
    l.o = grp.get(p + "self_attn.o_proj.weight", {qd, d}, kMatrix);
    if (gemma) {
      qn = grp.get(p + "self_attn.q_norm.weight", {e.head_dim}, kAny);
      kn = grp.get(p + "self_attn.k_norm.weight", {e.head_dim}, kAny);
    }
    l.gate = grp.get(p + "mlp.gate_proj.weight", {d, ff}, kMatrix);
    l.up = grp.get(p + "mlp.up_proj.weight", {d, ff}, kMatrix);
    l.down = grp.get(p + "mlp.down_proj.weight", {ff, d}, kMatrix);
    // Finishing the group once per layer names a tensor of the first incomplete layer and makes
    // sure the norm pointers are valid before norm_weight reads their types.
    if (!grp.done(err)) return false;
    // Every sixth layer is not local: of 24 layers these are 5, 11, 17 and 23, counted from 0. The
    // flag is set for both architectures.
    l.local = (i + 1) % 6 != 0;
    if (gemma) {
      // Six derived tensors per Gemma layer, two per Jina layer. The derived names repeat from
      // layer to layer, so these tensors are reached through the pointers in the layer and not by
      // name.
      if (!(l.ln_in = norm_weight(dv, ln_in, "ln_in", true, err)) ||
          !(l.ln_pa = norm_weight(dv, ln_pa, "ln_pa", true, err)) ||
          !(l.ln_prf = norm_weight(dv, ln_prf, "ln_prf", true, err)) ||
          !(l.ln_pof = norm_weight(dv, ln_pof, "ln_pof", true, err)) ||
          !(l.q_norm = norm_weight(dv, qn, "q_norm", true, err)) ||
          !(l.k_norm = norm_weight(dv, kn, "k_norm", true, err)))
        return false;
    } else {
      if (!(l.ln_in = norm_weight(dv, ln_in, "ln_in_f32", false, err)) ||
          !(l.ln_pa = norm_weight(dv, ln_pa, "ln_pa_f32", false, err)))
        return false;
    }
  }
  return true;
}

// A positive option wins. Otherwise the hardware count is used, and 4 where the standard library
// returns 0 because it can't tell.
int n_threads_of(const HrOptions* o) {
  if (o && o->n_threads > 0) return o->n_threads;
  const unsigned hc = std::thread::hardware_concurrency();
  return hc == 0 ? 4 : static_cast<int>(hc);
}

// Starts the first device of the given type, or returns null if there is none or it fails to
// start; load decides whether that is an error or a reason to try another type.
ggml_backend_t start_device(enum ggml_backend_dev_type type) {
  ggml_backend_dev_t dev = ggml_backend_dev_by_type(type);
  return dev ? ggml_backend_dev_init(dev, nullptr) : nullptr;
}

// Frees a model in any state of loading, since each handle is null until it is made. The order
// matters: the scheduler refers to the backends and goes before them, and the CPU backend goes
// before the thread pool, which is a member and lives until the delete.
void destroy(HrModel* m) {
  if (m == nullptr) return;
  for (ggml_context** c : {&m->audio_in_ctx, &m->audio_graph_ctx, &m->text_in_ctx, &m->text_graph_ctx})
    if (*c) vx_common::free_context(*c), *c = nullptr;
  if (m->sched) ggml_backend_sched_free(m->sched);
  if (m->derived_buf) ggml_backend_buffer_free(m->derived_buf);
  if (m->derived_ctx) vx_common::free_context(m->derived_ctx);
  // On a CPU-only model both pointers name the same backend, which must be freed once.
  if (m->fallback && m->fallback != m->primary) ggml_backend_free(m->fallback);
  if (m->primary) ggml_backend_free(m->primary);
  m->weights.release();
  m->image.release_metadata();
  delete m;
}

// Builds the model step by step and hands it over only at the very end. Until then the unique_ptr
// owns it, so each early return and each exception frees what was made so far through destroy.
int load(const char* gguf_path, const HrOptions* options, HrModel** out) {
  std::unique_ptr<HrModel, void (*)(HrModel*)> m(new HrModel(), destroy);
  m->verbose = options && options->verbose != 0;
  m->n_threads = n_threads_of(options);
  // Backend 1 demands a GPU and 0 demands the CPU. Any other value, including the 2 used without
  // options, tries the GPU first and settles for the CPU.
  const int be = options ? options->backend : 2;
  HrModel* mp = m.get();
  if (be == 1) {
    m->primary = start_device(GGML_BACKEND_DEVICE_TYPE_GPU);
    if (!m->primary) return vlog(mp, "hr_load_model: %s\n", "ggml_backend_init_by_type(GPU) failed"), HR_ERR_BACKEND;
  } else if (be == 0) {
    m->primary = start_device(GGML_BACKEND_DEVICE_TYPE_CPU);
    if (!m->primary) return vlog(mp, "hr_load_model: %s\n", "ggml_backend_init_by_type(CPU) failed"), HR_ERR_BACKEND;
  } else {
    m->primary = start_device(GGML_BACKEND_DEVICE_TYPE_GPU);
    if (!m->primary) m->primary = start_device(GGML_BACKEND_DEVICE_TYPE_CPU);
    if (!m->primary)
      return vlog(mp, "hr_load_model: %s\n", "ggml_backend_init_by_type(CPU) failed (no GPU either)"), HR_ERR_BACKEND;
  }
  // Graphs need a CPU backend besides a GPU one, for operations the GPU doesn't support. If the
  // primary is the CPU already, it serves as both and the scheduler later gets a single backend.
  if (ggml_backend_dev_type(ggml_backend_get_device(m->primary)) == GGML_BACKEND_DEVICE_TYPE_CPU) {
    m->fallback = m->primary;
  } else {
    m->fallback = start_device(GGML_BACKEND_DEVICE_TYPE_CPU);
    if (!m->fallback)
      return vlog(mp, "hr_load_model: %s\n", "ggml_backend_init_by_type(CPU) failed (needed as sched fallback)"),
             HR_ERR_BACKEND;
  }
  m->cpu_pool.attach(m->fallback, m->n_threads, vx_common::PoolWait::Sleep);
  vlog(mp, "hr_load_model: primary backend = %s\n", ggml_backend_name(m->primary));

  std::string err;
  if (!load_weights(*m, gguf_path, m->primary, &err)) return vlog(mp, "hr_load_model: %s\n", err.c_str()), HR_ERR_IO;
  if (m->arch != "sensevoice_clap")
    return vlog(mp, "hr_load_model: unexpected arch '%s'\n", m->arch.c_str()), HR_ERR_UNSUPPORTED_ARCH;

  m->audio.dims = audio_dims();
  const AudioDims& a = m->audio.dims;
  // Room for one kernel per audio block plus 8192 more tensors. The text encoder needs at most 6 x
  // 512 + 1 = 3073 of them, given its limit of 512 layers.
  const size_t n_derived = static_cast<size_t>(a.n_blocks + a.n_tp_blocks + 1) + 8 * 1024;
  // The last field turns off data allocation, so the context holds tensor descriptions only and
  // its size is a count times the overhead of one.
  ggml_init_params dp{n_derived * ggml_tensor_overhead(), nullptr, true};
  m->derived_ctx = vx_common::new_context(dp);
  if (!m->derived_ctx) return HR_ERR_OUT_OF_MEMORY;
  Derived dv{m->derived_ctx, {}};

  // Audio encoder.
  {
    Group grp{m->image};
    m->audio.after_w = grp.get("audio.encoder.after_norm.weight", {a.d}, kDense);
    m->audio.after_b = grp.get("audio.encoder.after_norm.bias", {a.d}, kDense);
    m->audio.tp_w = grp.get("audio.encoder.tp_norm.weight", {a.d}, kDense);
    m->audio.tp_b = grp.get("audio.encoder.tp_norm.bias", {a.d}, kDense);
    // The && and the ok tests in the loops stop at the first failure, so err keeps the message of
    // the group that failed first.
    bool ok = grp.done(&err) && bind_block(*m, dv, grp, "audio.encoder.encoders0.0", kInputWidth, m->audio.first, &err);
    m->audio.blocks.assign(static_cast<size_t>(a.n_blocks), SanmBlock{});
    m->audio.tp_blocks.assign(static_cast<size_t>(a.n_tp_blocks), SanmBlock{});
    for (int i = 0; ok && i < a.n_blocks; ++i)
      ok = bind_block(*m, dv, grp, "audio.encoder.encoders." + std::to_string(i), a.d, m->audio.blocks[i], &err);
    for (int i = 0; ok && i < a.n_tp_blocks; ++i)
      ok = bind_block(*m, dv, grp, "audio.encoder.tp_encoders." + std::to_string(i), a.d, m->audio.tp_blocks[i], &err);
    if (!ok) return vlog(mp, "audio_enc: %s\n", err.c_str()), HR_ERR_GGUF_FORMAT;
  }
  if (!bind_head(*m, "audio_proj", m->audio_proj, &err)) return vlog(mp, "audio_proj: %s\n", err.c_str()), HR_ERR_GGUF_FORMAT;
  if (!bind_text(*m, dv, &err)) return vlog(mp, "text_enc: %s\n", err.c_str()), HR_ERR_GGUF_FORMAT;
  if (!bind_head(*m, "text_proj", m->text_proj, &err)) return vlog(mp, "text_proj: %s\n", err.c_str()), HR_ERR_GGUF_FORMAT;

  const std::string tok_model = key_str(m->image, "tokenizer.ggml.model", "sentencepiece");
  if (tok_model == "llama3_bpe" || tok_model == "bpe") {
    m->use_bpe = true;
    if (!m->bpe.load(m->image, &err))
      return vlog(mp, "tokenizer (%s): %s\n", tok_model.c_str(), err.c_str()), HR_ERR_GGUF_FORMAT;
  } else if (tok_model == "sentencepiece") {
    if (!m->spm.load(m->image, &err))
      return vlog(mp, "tokenizer (%s): %s\n", tok_model.c_str(), err.c_str()), HR_ERR_GGUF_FORMAT;
  } else {
    return vlog(mp, "tokenizer: unsupported tokenizer.ggml.model '%s' (this build supports sentencepiece and llama3_bpe)\n",
                tok_model.c_str()),
           HR_ERR_UNSUPPORTED_ARCH;
  }
  const bool jina = m->text.arch == TextArch::JinaEurobert;
  // Each architecture goes with one kind of tokenizer: BPE with Jina, SentencePiece with Gemma. A
  // mixed file would load but feed the encoder ids from a different vocabulary, so it is refused.
  if (m->use_bpe != jina)
    return vlog(mp, "tokenizer: '%s' does not match hr.text_arch (%s)\n", tok_model.c_str(),
                jina ? "jina_eurobert" : "gemma3_embed"),
           HR_ERR_GGUF_FORMAT;

  m->proj_dim = static_cast<int>(std::min<uint32_t>(key_u32(m->image, "hr.proj_dim", 768), 1u << 20));
  // Widths the graphs rely on, checked here rather than by ggml's
  // assertions at the first encode call.
  const size_t vocab = m->use_bpe ? m->bpe.size() : m->spm.size();
  // The embedding table may have more rows than the tokenizer has tokens, but not fewer. Both
  // heads must end at the same width, since audio and text rows are compared with each other by
  // dot product.
  if (m->audio_proj.in != a.d || m->text_proj.in != m->text.d_model || m->audio_proj.out != m->proj_dim ||
      m->text_proj.out != m->proj_dim || static_cast<size_t>(m->text.vocab) < vocab) {
    return vlog(mp, "hr_load_model: %s\n", "projection widths do not match hr.proj_dim or the encoders"),
           HR_ERR_GGUF_FORMAT;
  }

  // Done after all binding, because one buffer is sized for every tensor in the context. It is in
  // the CPU backend's default memory, even when the primary is a GPU. The pending copies are
  // dropped when load returns.
  if (!dv.pending.empty()) {
    m->derived_buf = ggml_backend_alloc_ctx_tensors_from_buft(m->derived_ctx,
                                                              ggml_backend_get_default_buffer_type(m->fallback));
    if (!m->derived_buf) return HR_ERR_OUT_OF_MEMORY;
    for (auto& [t, bytes] : dv.pending) ggml_backend_tensor_set(t, bytes.data(), 0, bytes.size());
  }

  ggml_backend_t backends[2] = {m->primary, m->fallback};
  // The CPU backend stands last in the list, as ggml's scheduler requires; with one backend it is
  // the only entry.
  m->sched = vx_common::new_scheduler(backends, nullptr, m->fallback == m->primary ? 1 : 2, 65536, false, true);
  if (!m->sched) return vlog(mp, "ggml_backend_sched_new failed\n"), HR_ERR_OUT_OF_MEMORY;
  const size_t mib = 1024 * 1024;
  // These contexts hold descriptions of inputs and graphs, without data, and are reset and reused
  // by each encode call. Tensor data is placed by the scheduler.
  m->audio_in_ctx = vx_common::new_context({4 * mib, nullptr, true});
  m->audio_graph_ctx = vx_common::new_context({8 * mib, nullptr, true});
  m->text_in_ctx = vx_common::new_context({4 * mib, nullptr, true});
  m->text_graph_ctx = vx_common::new_context({4 * mib, nullptr, true});
  if (!m->audio_in_ctx || !m->audio_graph_ctx || !m->text_in_ctx || !m->text_graph_ctx)
    return vlog(mp, "persistent ggml_init failed\n"), HR_ERR_OUT_OF_MEMORY;

  ggml_tensor* shift = ggml_get_tensor(m->image.meta(), "cmvn.shift");
  ggml_tensor* scale = ggml_get_tensor(m->image.meta(), "cmvn.scale");
  if (!shift || !scale || shift->type != GGML_TYPE_F32 || scale->type != GGML_TYPE_F32)
    return vlog(mp, "cmvn tensors missing\n"), HR_ERR_GGUF_FORMAT;
  const auto vs = vx_common::tensor_values_f32(shift), vc = vx_common::tensor_values_f32(scale);
  // The two vectors are passed on with a single length, so they must agree here; whether that
  // length fits the features is checked when the front end is made.
  if (vs.size() != vc.size()) return vlog(mp, "hr_load_model: %s\n", "cmvn dim mismatch"), HR_ERR_GGUF_FORMAT;
  m->front_end = HrFrontEnd::create(FrontEndConfig{}, vs.data(), vc.data(), vs.size(), &err);
  if (!m->front_end) return vlog(mp, "hr_load_model: %s\n", err.c_str()), HR_ERR_GGUF_FORMAT;

  // The time step of one output row: 10 ms x 6 = 60 ms by default. Each factor is capped at 2^15,
  // so the product is at most 2^30 and fits an int.
  m->hop_ms = static_cast<int>(std::min<uint32_t>(key_u32(m->image, "hr.fbank.frame_shift_ms", 10), 1u << 15) *
                               std::min<uint32_t>(key_u32(m->image, "hr.fbank.lfr_n", 6), 1u << 15));
  m->max_tokens = static_cast<int>(std::min<uint32_t>(key_u32(m->image, "hr.text.max_tokens", 64), 1u << 20));
  vlog(mp,
       "hr_load_model: ready  proj_dim=%d  hop=%d ms  threads=%d\n  audio:  1+%zu+%zu SANM blocks, d=%d\n"
       "  text:   %d-layer %s (heads %d × %d), vocab=%d, tokenizer=%s\n",
       m->proj_dim, m->hop_ms, m->n_threads, m->audio.blocks.size(), m->audio.tp_blocks.size(), a.d,
       m->text.n_layers, jina ? "Jina v5" : "Gemma3 EmbeddingGemma", m->text.n_q_heads, m->text.head_dim,
       static_cast<int>(vocab), m->use_bpe ? "Llama-3 BPE" : "SentencePiece");
  *out = m.release();
  return HR_OK;
}

// ---- encoding -------------------------------------------------------------------

// Allocates, uploads with `upload`, computes, and copies `result` out.
int run_graph(HrModel& m, ggml_cgraph* gf, ggml_tensor* result, const std::function<void()>& upload, float* out) {
  if (!ggml_backend_sched_alloc_graph(m.sched, gf)) return HR_ERR_OUT_OF_MEMORY;
  upload();
  if (!vx_common::compute_sched(m.sched, gf)) return HR_ERR_INTERNAL;
  // Waits for the backends to finish before the result is read back.
  ggml_backend_sched_synchronize(m.sched);
  ggml_backend_tensor_get(result, out, 0, ggml_nbytes(result));
  return HR_OK;
}

// Writes T rows of proj_dim floats to out and sets *out_frames only on success. Input and
// positions are both 560 x T; the encoder narrows them to d and the head brings them to the
// projection width.
int encode_audio(HrModel& m, const float* pcm, size_t n, float* out, size_t max_frames, size_t* out_frames) {
  // T follows from the sample count alone; checked before any work.
  const size_t L = n >= 400 ? 1 + (n - 400) / 160 : 1;
  // Rounds up to whole groups of 6 frames. One second at 16 kHz gives L = 1 + 15600 / 160 = 98 and
  // T = 103 / 6 = 17. Fewer than 400 samples still give one frame and one row.
  const size_t T = (L + 5) / 6;
  if (T > max_frames) {
    vlog(&m, "hr_encode_audio: T_lfr=%d > max_frames=%zu\n", static_cast<int>(T), max_frames);
    return HR_ERR_INVALID_ARGUMENT;
  }
  std::vector<float> feats;
  const int t = m.front_end->compute(pcm, n, feats);
  // The limit was checked against T, so a front end that yields another number of rows must not go
  // on: the result could be larger than the room in out.
  if (t <= 0 || static_cast<size_t>(t) != T) return HR_ERR_INTERNAL;
  const auto pos = position_encoding(t, kInputWidth);
  ggml_reset(m.audio_in_ctx);
  ggml_reset(m.audio_graph_ctx);
  // The scheduler keeps its assignments by tensor address, and the reset contexts hand out the
  // same addresses again, so the old graph's entries have to go before a new graph is built.
  ggml_backend_sched_reset(m.sched);
  ggml_tensor* x = ggml_new_tensor_2d(m.audio_in_ctx, GGML_TYPE_F32, kInputWidth, t);
  ggml_tensor* p = ggml_new_tensor_2d(m.audio_in_ctx, GGML_TYPE_F32, kInputWidth, t);
  if (!x || !p) return HR_ERR_OUT_OF_MEMORY;
  ggml_set_name(x, "x_in");
  ggml_set_name(p, "pos_enc");
  ggml_cgraph* gf = ggml_new_graph_custom(m.audio_graph_ctx, 32768, false);
  ggml_tensor* enc = sanm_graph(m.audio_graph_ctx, gf, m.audio, x, p);
  ggml_tensor* y = proj_head_graph(m.audio_graph_ctx, m.audio_proj, enc);
  ggml_set_output(y);
  ggml_build_forward_expand(gf, y);
  const int st = run_graph(m, gf, y,
                           [&] {
                             ggml_backend_tensor_set(x, feats.data(), 0, feats.size() * sizeof(float));
                             ggml_backend_tensor_set(p, pos.data(), 0, pos.size() * sizeof(float));
                           },
                           out);
  if (st == HR_OK) *out_frames = T;
  return st;
}

// One pack of texts [first, first + count) into out rows.
int encode_pack(HrModel& m, const std::vector<std::vector<int32_t>>& ids, size_t first, size_t count, float* out) {
  size_t f = 0;
  for (size_t i = 0; i < count; ++i) f += ids[first + i].size();
  ggml_reset(m.text_in_ctx);
  ggml_reset(m.text_graph_ctx);
  ggml_backend_sched_reset(m.sched);
  std::vector<int32_t> tok(f), pos(f);
  size_t at = 0;
  for (size_t i = 0; i < count; ++i) {
    const auto& v = ids[first + i];
    for (size_t j = 0; j < v.size(); ++j, ++at) {
      tok[at] = v[j];
      // Positions start again at 0 for each text, as if it were alone: lengths 3 and 2 give 0, 1,
      // 2, 0, 1.
      pos[at] = static_cast<int32_t>(j);
    }
  }
  const int64_t F = static_cast<int64_t>(f), C = static_cast<int64_t>(count);
  ggml_tensor* t_tok = ggml_new_tensor_1d(m.text_in_ctx, GGML_TYPE_I32, F);
  ggml_tensor* t_pos = ggml_new_tensor_1d(m.text_in_ctx, GGML_TYPE_I32, F);
  ggml_set_name(t_pos, "pos_ids");
  ggml_set_input(t_tok);
  ggml_set_input(t_pos);
  ggml_tensor *t_mask = nullptr, *t_idx = nullptr, *t_w = nullptr;
  std::vector<float> mask, pw;
  std::vector<int32_t> pidx;
  const bool gemma = m.text.arch == TextArch::Gemma3Embed;
  // A single text needs neither mask nor pooling inputs, and the graph gets null for all three.
  // This also spares a text longer than the pack budget the f x f mask.
  if (count > 1) {
    t_mask = ggml_new_tensor_2d(m.text_in_ctx, GGML_TYPE_F32, F, F);
    ggml_set_name(t_mask, "attn_mask");
    ggml_set_input(t_mask);
    // Starts with everything blocked and then opens one square per text on the diagonal. With
    // lengths 3 and 2, row 3 is blocked at columns 0 to 2 and open at 3 and 4, so no token attends
    // to another text.
    mask.assign(f * f, -INFINITY);
    size_t s = 0;
    for (size_t i = 0; i < count; ++i) {
      const size_t len = ids[first + i].size();
      for (size_t q = s; q < s + len; ++q)
        for (size_t k = s; k < s + len; ++k) mask[q * f + k] = 0.0f;
      if (gemma) {
        // The first pass sizes and zeroes the whole matrix; later passes find that size already
        // and keep the rows written so far.
        pw.resize(f * count, 0.0f);
        // Row i averages the tokens of text i: with lengths 3 and 2, row 0 has 1/3 at columns 0 to
        // 2 and row 1 has 1/2 at columns 3 and 4.
        for (size_t q = s; q < s + len; ++q) pw[i * f + q] = 1.0f / static_cast<float>(len);
      } else {
        // Jina takes the state of each text's last token: lengths 3 and 2 give indices 2 and 4.
        pidx.push_back(static_cast<int32_t>(s + len - 1));
      }
      s += len;
    }
    if (gemma) {
      t_w = ggml_new_tensor_2d(m.text_in_ctx, GGML_TYPE_F32, F, C);
      ggml_set_name(t_w, "pool_w");
      ggml_set_input(t_w);
    } else {
      t_idx = ggml_new_tensor_1d(m.text_in_ctx, GGML_TYPE_I32, C);
      ggml_set_name(t_idx, "pool_idx");
      ggml_set_input(t_idx);
    }
  }
  ggml_cgraph* gf = ggml_new_graph_custom(m.text_graph_ctx, 32768, false);
  ggml_tensor* enc = text_encoder_graph(m.text_graph_ctx, gf, m.text, t_tok, t_pos, t_mask, t_idx, t_w);
  ggml_tensor* y = proj_head_graph(m.text_graph_ctx, m.text_proj, enc);
  ggml_set_output(y);
  ggml_build_forward_expand(gf, y);
  // The callback captures the local vectors by reference, which holds because run_graph calls it
  // before returning. Packs are contiguous and in input order, so the row of the pack's first text
  // is also its offset in out.
  return run_graph(m, gf, y,
                   [&] {
                     ggml_backend_tensor_set(t_tok, tok.data(), 0, tok.size() * sizeof(int32_t));
                     ggml_backend_tensor_set(t_pos, pos.data(), 0, pos.size() * sizeof(int32_t));
                     if (t_mask) ggml_backend_tensor_set(t_mask, mask.data(), 0, mask.size() * sizeof(float));
                     if (t_w) ggml_backend_tensor_set(t_w, pw.data(), 0, pw.size() * sizeof(float));
                     if (t_idx) ggml_backend_tensor_set(t_idx, pidx.data(), 0, pidx.size() * sizeof(int32_t));
                   },
                   out + first * static_cast<size_t>(m.proj_dim));
}

// With the default limit of 64 tokens a text, at least 32 texts fit in one pack. The mask grows
// with the square of this number: 2048 x 2048 floats take 16 MiB.
constexpr size_t kPackTokens = 2048;

// Checks and tokenizes every text before the first graph runs, so a null pointer or a bad id
// leaves out untouched. If a later pack fails in computing, the rows of the earlier packs have
// already been written.
int encode_text(HrModel& m, const char* const* texts, size_t n, int mode, float* out) {
  std::vector<std::vector<int32_t>> ids(n);
  for (size_t i = 0; i < n; ++i)
    if (texts[i] == nullptr) return HR_ERR_INVALID_ARGUMENT;
  for (size_t i = 0; i < n; ++i) {
    ids[i] = m.tokenize(format_retrieval_prompt(m.use_bpe, texts[i], mode));
    if (ids[i].empty()) return HR_ERR_INTERNAL;
    // Ids outside the embedding table would be read past its end.
    for (int32_t id : ids[i])
      if (id < 0 || id >= m.text.vocab) return HR_ERR_INTERNAL;
  }
  std::vector<size_t> lengths(n);
  for (size_t i = 0; i < n; ++i) lengths[i] = ids[i].size();
  for (const auto& [first, count] : plan_text_packs(lengths, kPackTokens)) {
    const int st = encode_pack(m, ids, first, count, out);
    if (st != HR_OK) return st;
  }
  return HR_OK;
}

// Runs f; what it throws becomes a status: out of memory, or internal.
template <typename F>
int guarded(F&& f) noexcept {
  bool out_of_memory = false;
  const int status = vx_common::guard_c_call(HR_ERR_INTERNAL, std::forward<F>(f),
                                             [&](const vx_common::CallFailure& e) { out_of_memory = e.out_of_memory; });
  return out_of_memory ? HR_ERR_OUT_OF_MEMORY : status;
}

}  // namespace

// load copies the result into the model, so a later change by the test hook has no effect on
// models already loaded.
AudioDims audio_dims() { return g_test_dims_set ? g_test_dims : AudioDims{}; }
bool force_copy_load() { return g_force_copy; }

#ifdef KAVLO_TEST_HOOKS
void set_audio_dims_for_testing(const AudioDims* dims) {
  g_test_dims_set = dims != nullptr;
  if (dims) g_test_dims = *dims;
}
void set_force_copy_load_for_testing(bool on) { g_force_copy = on; }
#endif

// Greedy, with no reordering. Lengths 1000, 900 and 300 with a budget of 2048 give (0, 2) and (2,
// 1), since 1900 + 300 exceeds it. A single length of 3000 gets a pack of its own, which also
// guarantees that the loop advances.
std::vector<std::pair<size_t, size_t>> plan_text_packs(const std::vector<size_t>& lengths, size_t budget) {
  std::vector<std::pair<size_t, size_t>> packs;
  const size_t n = lengths.size();
  for (size_t first = 0; first < n;) {
    size_t count = 1, total = lengths[first];
    while (first + count < n && total + lengths[first + count] <= budget) total += lengths[first + count++];
    packs.emplace_back(first, count);
    first += count;
  }
  return packs;
}

namespace {

// best[p] = max over the queries, in order, of the dot product of query q and
// pool entry p (minus infinity with no queries).
void max_scores_plain(const float* queries, size_t n_queries, const float* pool, size_t n_pool, size_t dim,
                      float* best) {
  for (size_t p = 0; p < n_pool; ++p) {
    float b = -INFINITY;
    const float* pv = pool + p * dim;
    for (size_t q = 0; q < n_queries; ++q) {
      const float* qv = queries + q * dim;
      float s = 0.0f;
      for (size_t d = 0; d < dim; ++d) s += qv[d] * pv[d];
      // The order of the arguments matters: std::max returns its first one when the comparison is
      // false, so a NaN score is passed over and b never becomes NaN.
      b = std::max(b, s);
    }
    best[p] = b;
  }
}

#if defined(__x86_64__)
// Folds the eight lanes in half three times: 8 to 4 by adding the upper half, 4 to 2, then 2 to 1.
// The target attribute allows these instructions in a build for plain x86-64, so callers must
// first know that the CPU has them.
__attribute__((target("avx2,fma"))) inline float hsum8(__m256 v) {
  __m128 x = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  x = _mm_add_ps(x, _mm_movehl_ps(x, x));
  x = _mm_add_ss(x, _mm_movehdup_ps(x));
  return _mm_cvtss_f32(x);
}

// NQ queries by NP pool entries: s[j * NP + i] = dot(q[j], p[i]), the
// accumulators held in registers over the 8-wide part, the rest added last.
template <int NQ, int NP>
__attribute__((target("avx2,fma"))) inline void dots(const float* const* q, const float* const* p, size_t dim,
                                                     float* s) {
  // The part covered by whole vectors: a dim of 770 gives 768 here, and the last two products are
  // added one by one. Loads are unaligned, so the rows need no special alignment.
  const size_t d8 = dim / 8 * 8;
  // The largest case, 2 x 4, uses 8 accumulators, 4 pool vectors and 1 query vector, which is 13
  // of the 16 vector registers.
  __m256 acc[NQ * NP];
  // Unrolled, so that the accumulators live in registers at any optimisation level.
#pragma GCC unroll 8
  for (int i = 0; i < NQ * NP; ++i) acc[i] = _mm256_setzero_ps();
  for (size_t d = 0; d < d8; d += 8) {
    __m256 pv[NP];
#pragma GCC unroll 4
    for (int i = 0; i < NP; ++i) pv[i] = _mm256_loadu_ps(p[i] + d);
#pragma GCC unroll 2
    for (int j = 0; j < NQ; ++j) {
      const __m256 qv = _mm256_loadu_ps(q[j] + d);
#pragma GCC unroll 4
      for (int i = 0; i < NP; ++i) acc[j * NP + i] = _mm256_fmadd_ps(qv, pv[i], acc[j * NP + i]);
    }
  }
  for (int j = 0; j < NQ; ++j)
    for (int i = 0; i < NP; ++i) {
      float v = hsum8(acc[j * NP + i]);
      for (size_t d = d8; d < dim; ++d) v += q[j][d] * p[i][d];
      s[j * NP + i] = v;
    }
}

template <int NP>
__attribute__((target("avx2,fma"))) inline void max_over_queries(const float* queries, size_t q0, size_t q1,
                                                                 const float* const* p, size_t dim, float* best) {
  float s[2 * NP];
  size_t q = q0;
  for (; q + 2 <= q1; q += 2) {
    const float* qs[2] = {queries + q * dim, queries + (q + 1) * dim};
    dots<2, NP>(qs, p, dim, s);
    // The first NP scores belong to the first query of the pair and the next NP to the second. As
    // in the plain version, best stands first so that a NaN score is passed over.
    for (int i = 0; i < NP; ++i) best[i] = std::max(std::max(best[i], s[i]), s[NP + i]);
  }
  if (q < q1) {
    const float* qs[1] = {queries + q * dim};
    dots<1, NP>(qs, p, dim, s);
    for (int i = 0; i < NP; ++i) best[i] = std::max(best[i], s[i]);
  }
}

// The same as max_scores_plain, blocked: a block of queries that stays in
// the cache meets every pool entry, four entries at a time.
__attribute__((target("avx2,fma"))) void max_scores_avx2(const float* queries, size_t n_queries, const float* pool,
                                                         size_t n_pool, size_t dim, float* best) {
  // At a width of 768, 64 queries take 64 x 768 x 4 bytes = 192 KiB.
  constexpr size_t kQueryBlock = 64;
  // Set once before all blocks, because the maximum builds up from block to block. With no queries
  // this is also the final value.
  for (size_t p = 0; p < n_pool; ++p) best[p] = -INFINITY;
  for (size_t q0 = 0; q0 < n_queries; q0 += kQueryBlock) {
    const size_t q1 = std::min(n_queries, q0 + kQueryBlock);
    size_t p = 0;
    // Ten pool entries are handled as 4 + 4 and then two single ones.
    for (; p + 4 <= n_pool; p += 4) {
      const float* ps[4] = {pool + p * dim, pool + (p + 1) * dim, pool + (p + 2) * dim, pool + (p + 3) * dim};
      max_over_queries<4>(queries, q0, q1, ps, dim, best + p);
    }
    for (; p < n_pool; ++p) {
      const float* ps[1] = {pool + p * dim};
      max_over_queries<1>(queries, q0, q1, ps, dim, best + p);
    }
  }
}

#endif

}  // namespace

// Scores each pool entry by its best match among the queries and writes the top min(k, n_pool) in
// descending order. If k is larger than the pool, the rest of the output arrays is not written.
// With no queries every score is minus infinity.
void top_k_scores(const float* queries, size_t n_queries, const float* pool, size_t n_pool, size_t dim, size_t k,
                  int32_t* out_indices, float* out_scores) {
  const size_t m = std::min(k, n_pool);
  if (m == 0) return;
  std::vector<float> best(n_pool);
#if defined(__x86_64__)
  // Chosen at run time, so one binary serves CPUs with and without AVX2. The vector path adds in a
  // different order and rounds once per multiply-add, so the last bits of a score can differ
  // between the two.
  if (vx_common::cpu_has_avx2_fma())
    max_scores_avx2(queries, n_queries, pool, n_pool, dim, best.data());
  else
#endif
    max_scores_plain(queries, n_queries, pool, n_pool, dim, best.data());
  std::vector<std::pair<float, int32_t>> pairs(n_pool);
  for (size_t p = 0; p < n_pool; ++p) pairs[p] = {best[p], static_cast<int32_t>(p)};
  // Min-heap of the best m; a later entry replaces the top only when
  // strictly better, so the earlier of two equal scores stays.
  auto greater = [](const std::pair<float, int32_t>& a, const std::pair<float, int32_t>& b) { return a.first > b.first; };
  // For scores 0.2, 0.9, 0.5, 0.7 and m = 2 the heap starts as {0.2, 0.9}. 0.5 replaces 0.2, then
  // 0.7 replaces 0.5, and the output is index 1 with 0.9, then index 3 with 0.7.
  std::vector<std::pair<float, int32_t>> heap(pairs.begin(), pairs.begin() + static_cast<std::ptrdiff_t>(m));
  std::make_heap(heap.begin(), heap.end(), greater);
  for (size_t p = m; p < n_pool; ++p) {
    if (pairs[p].first > heap.front().first) {
      // pop_heap moves the lowest score to the back, where it is overwritten, and push_heap puts
      // the new entry in its place. The heap keeps m entries throughout.
      std::pop_heap(heap.begin(), heap.end(), greater);
      heap.back() = pairs[p];
      std::push_heap(heap.begin(), heap.end(), greater);
    }
  }
  std::sort_heap(heap.begin(), heap.end(), greater);  // descending scores
  for (size_t i = 0; i < m; ++i) {
    out_indices[i] = heap[i].second;
    out_scores[i] = heap[i].first;
  }
}

}  // namespace hr

// Encodes with special tokens and cuts the result to max_tokens. The cut keeps the end token: with
// a limit of 64, 80 ids become the first 63 plus the end token. A limit of 0 or 1 turns the cut
// off.
std::vector<int32_t> HrModel::tokenize(const std::string& prompted) const {
  std::vector<int32_t> ids = use_bpe ? bpe.encode(prompted, true) : spm.encode(prompted, true);
  if (max_tokens > 1 && ids.size() > static_cast<size_t>(max_tokens)) {
    ids.resize(static_cast<size_t>(max_tokens) - 1);
    ids.push_back(use_bpe ? bpe.eos() : spm.eos());
  }
  return ids;
}

extern "C" {

// *out is cleared before any work, so after a failed load it is null and not a stale pointer.
// options may be null; the defaults then apply. A loaded model belongs to the caller, who frees it
// with hr_free_model.
int hr_load_model(const char* gguf_path, const HrOptions* options, HrModel** out) {
  if (gguf_path == nullptr || out == nullptr) return HR_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  return hr::guarded([&] { return hr::load(gguf_path, options, out); });
}

int hr_proj_dim(const HrModel* model) { return model ? model->proj_dim : 0; }
int hr_frame_hop_ms(const HrModel* model) { return model ? model->hop_ms : 0; }

// out must hold n rows of hr_proj_dim floats, in the order of the texts. The pointers are checked
// even when n is 0, which otherwise succeeds without writing anything.
int hr_encode_text(HrModel* model, const char* const* texts, size_t n, int mode, float* out) {
  if (model == nullptr || texts == nullptr || out == nullptr) return HR_ERR_INVALID_ARGUMENT;
  if (n == 0) return HR_OK;
  return hr::guarded([&] { return hr::encode_text(*model, texts, n, mode, out); });
}

// Unlike an empty list of texts, zero samples is an invalid argument. max_frames counts rows of
// hr_proj_dim floats, not single floats, and a clip that needs more rows is refused rather than
// cut.
int hr_encode_audio(HrModel* model, const float* pcm, size_t n_samples, float* out, size_t max_frames,
                    size_t* out_frames) {
  if (model == nullptr || pcm == nullptr || out == nullptr || out_frames == nullptr || n_samples == 0)
    return HR_ERR_INVALID_ARGUMENT;
  return hr::guarded([&] { return hr::encode_audio(*model, pcm, n_samples, out, max_frames, out_frames); });
}

// Both arrays are rows of hr_proj_dim floats. The model only supplies that width, so this touches
// none of the state the encode calls share. Zero queries or an empty pool are accepted, but the
// pointers must still not be null.
int hr_top_k(const HrModel* model, const float* queries, size_t n_queries, const float* pool, size_t n_pool, size_t k,
             int32_t* out_indices, float* out_scores) {
  if (model == nullptr || queries == nullptr || pool == nullptr || out_indices == nullptr || out_scores == nullptr)
    return HR_ERR_INVALID_ARGUMENT;
  return hr::guarded([&] {
    hr::top_k_scores(queries, n_queries, pool, n_pool, static_cast<size_t>(model->proj_dim), k, out_indices,
                     out_scores);
    return HR_OK;
  });
}

// Returns string literals, so the caller must not free them; a code not listed gives "unknown"
// rather than null.
const char* hr_status_string(int status) {
  switch (status) {
    case HR_OK: return "OK";
    case HR_ERR_INVALID_ARGUMENT: return "invalid argument";
    case HR_ERR_IO: return "I/O error";
    case HR_ERR_OUT_OF_MEMORY: return "out of memory";
    case HR_ERR_GGUF_FORMAT: return "GGUF format error";
    case HR_ERR_UNSUPPORTED_ARCH: return "unsupported model arch";
    case HR_ERR_BACKEND: return "backend error";
    case HR_ERR_INTERNAL: return "internal error";
    default: return "unknown";
  }
}

// Accepts null. It returns null in every case, so a caller can write "model =
// hr_free_model(model)" and keep no dangling pointer.
HrModel* hr_free_model(HrModel* model) {
  hr::destroy(model);
  return nullptr;
}

}  // extern "C"

// The model file: hyper-parameters and tokenizer data from the key/value
// section, and the weights, used in place from a read-only mapping of the
// file where the device can wrap host memory, else copied into the
// backend's buffer (vx_common::GgufWeights).
#include <spdlog/spdlog.h>

#include "gliner_internal.h"
#include "vx_log.h"

namespace gliner {

namespace {
// load() passes the negation of this flag to weights_.load as leave to use the file mapping in
// place. It is a plain variable shared by all loaders, so set it before load() runs; weights
// already loaded are not affected.
bool g_force_copy = false;

// Largest settings any GLiNER file comes near; beyond them a file is refused
// before it can make a graph or a table unreasonably large.
constexpr uint32_t kMaxLayers = 1024;
// build_relative_buckets makes a T x T table, so a length of 8192 already means 67,108,864
// entries.
constexpr uint32_t kMaxPositions = 8192;
// Every word gets this many candidate spans. At 1024, a span-head call reaches kMaxSpansPerCall
// (16384) with 16 padded words.
constexpr uint32_t kMaxWidth = 1024;
}  // namespace

#ifdef KAVLO_TEST_HOOKS
void set_force_copy_load_for_testing(bool on) { g_force_copy = on; }
#endif

// The weights go first, while the tensor descriptors in the image's metadata still exist. Pointers
// handed out by tensor() end here, so whatever uses them must be gone before the loader.
GgufLoader::~GgufLoader() {
  weights_.release();
  image_.release_metadata();
}

// The map is filled only at the end of a successful load(), so before that every name gives
// nullptr. The tensors belong to the image's metadata context and callers must not free them.
ggml_tensor* GgufLoader::tensor(const std::string& name) const {
  auto it = tensors_.find(name);
  return it == tensors_.end() ? nullptr : it->second;
}

std::string GgufLoader::check(const std::string& name, const vx_common::TypeSet& types,
                              const std::vector<int64_t>& shape) const {
  const vx_common::TensorCheck c = image_.expect_tensor(name.c_str(), types, shape);
  return c.ok() ? std::string() : c.error;
}

// The lambdas below share ok: the first failure writes *error and turns the later reads into
// no-ops, so the message names the first bad key. Values are judged only after all keys have been
// read.
bool GgufLoader::read_keys(std::string* error) {
  bool ok = true;
  auto u32 = [&](const char* key, uint32_t* out) {
    if (!ok) return;
    switch (image_.get_u32(key, out)) {
      case vx_common::KeyStatus::Ok: return;
      case vx_common::KeyStatus::Missing: *error = std::string("missing GGUF key: ") + key; break;
      default: *error = std::string("GGUF key has wrong type (expected UINT32): ") + key; break;
    }
    ok = false;
  };
  auto id = [&](const char* key, int32_t* out) {
    uint32_t v = 0;
    u32(key, &v);
    // Ids are stored unsigned but used as int32_t, and 2147483648 would turn negative in the cast
    // below. Testing ok first keeps an earlier error from being overwritten.
    if (ok && v > static_cast<uint32_t>(INT32_MAX)) {
      *error = std::string("GGUF key out of range: ") + key;
      ok = false;
    }
    *out = static_cast<int32_t>(v);
  };
  auto bytes = [&](const char* key, std::vector<uint8_t>* out) {
    if (!ok) return;
    gguf_context* g = image_.gguf();
    const int64_t k = gguf_find_key(g, key);
    if (k < 0) *error = std::string("missing GGUF key: ") + key;
    else if (gguf_get_kv_type(g, k) != GGUF_TYPE_ARRAY) *error = std::string("GGUF key is not an array: ") + key;
    else if (gguf_get_arr_type(g, k) != GGUF_TYPE_UINT8)
      *error = std::string("GGUF key has wrong array element type (expected UINT8): ") + key;
    else {
      // Type and element type are checked above because this pointer is untyped. With UINT8
      // elements the element count is also the byte count, and the copy no longer depends on the
      // image's metadata.
      const auto* p = static_cast<const uint8_t*>(gguf_get_arr_data(g, k));
      out->assign(p, p + gguf_get_arr_n(g, k));
      return;
    }
    ok = false;
  };
  u32("gliner.encoder.layer_count", &hp_.n_layers);
  u32("gliner.encoder.embedding_length", &hp_.d_model);
  u32("gliner.encoder.feed_forward_length", &hp_.d_ff);
  u32("gliner.encoder.attention.head_count", &hp_.n_heads);
  u32("gliner.encoder.position_buckets", &hp_.pos_buckets);
  u32("gliner.encoder.max_relative_positions", &hp_.max_rel_pos);
  u32("gliner.encoder.max_position_embeddings", &hp_.max_pos);
  if (ok) {
    switch (image_.get_f32("gliner.encoder.layer_norm_eps", 0.0f, 1.0f, &hp_.ln_eps)) {
      case vx_common::KeyStatus::Ok: break;
      case vx_common::KeyStatus::Missing: *error = "missing GGUF key: gliner.encoder.layer_norm_eps"; ok = false; break;
      case vx_common::KeyStatus::WrongType:
        *error = "GGUF key has wrong type (expected FLOAT32): gliner.encoder.layer_norm_eps";
        ok = false;
        break;
      default: *error = "GGUF key out of range: gliner.encoder.layer_norm_eps"; ok = false; break;
    }
  }
  u32("gliner.proj.embedding_length", &hp_.d_proj);
  u32("gliner.lstm.hidden_size", &hp_.lstm_hidden);
  u32("gliner.span.max_width", &hp_.max_width);
  u32("gliner.span.mlp_inner", &hp_.span_mlp_inner);
  u32("gliner.prompt.mlp_inner", &hp_.prompt_mlp_inner);
  u32("gliner.max_len", &hp_.max_len);
  u32("gliner.vocab_size", &hp_.vocab_size);
  id("gliner.ent_token_id", &hp_.ent_token);
  id("gliner.sep_token_id", &hp_.sep_token);
  id("gliner.cls_token_id", &hp_.cls_token);
  id("gliner.text_sep_token_id", &hp_.text_sep_token);
  id("gliner.pad_token_id", &hp_.pad_token);
  id("gliner.unk_token_id", &hp_.unk_token);
  bytes("tokenizer.gliner.spm_model", &spm_);
  bytes("tokenizer.gliner.word_bmp", &word_bmp_);
  bytes("tokenizer.gliner.ws_bmp", &ws_bmp_);
  if (!ok) return false;
  // The comma operator sets *error and then yields false; the checks below use the same form.
  if (spm_.empty()) return *error = "tokenizer.gliner.spm_model is empty", false;
  // 65536 code points at one bit each take 8192 bytes. The exact size is required so that each
  // code point up to U+FFFF has its bit.
  if (word_bmp_.size() != kBitmapBytes)
    return *error = "tokenizer.gliner.word_bmp expected 8192 bytes, got " + std::to_string(word_bmp_.size()), false;
  if (ws_bmp_.size() != kBitmapBytes)
    return *error = "tokenizer.gliner.ws_bmp expected 8192 bytes, got " + std::to_string(ws_bmp_.size()), false;

  // Settings the graphs and tables rely on: heads divide the width, and the
  // bucket indices (up to 2P - 1) stay inside the relative-position table.
  const Hparams& h = hp_;
  if (h.n_layers < 1 || h.n_layers > kMaxLayers) return *error = "gliner.encoder.layer_count out of range", false;
  // The zero test on n_heads must come before the remainder, which would otherwise divide by zero.
  // A width of 768 with 12 heads passes, 770 does not.
  if (h.d_model < 1 || h.n_heads < 1 || h.d_model % h.n_heads != 0)
    return *error = "gliner.encoder.embedding_length must be a positive multiple of the head count", false;
  // Halving max_rel_pos instead of doubling pos_buckets avoids unsigned overflow. With 256 buckets
  // the highest index is 511, so 512 rows pass, while 511 rows give 511 / 2 = 255 and are refused.
  if (h.pos_buckets < 2 || h.pos_buckets > h.max_rel_pos / 2)
    return *error = "gliner.encoder.position_buckets must be at least 2 and at most half of "
                    "gliner.encoder.max_relative_positions",
           false;
  if (h.max_pos < 1 || h.max_pos > kMaxPositions)
    return *error = "gliner.encoder.max_position_embeddings out of range", false;
  if (h.d_proj < 1 || h.lstm_hidden < 1) return *error = "gliner.proj.embedding_length out of range", false;
  if (h.max_width < 1 || h.max_width > kMaxWidth) return *error = "gliner.span.max_width out of range", false;
  return true;
}

bool GgufLoader::load(const std::string& path, ggml_backend_t backend, std::string* error) {
  if (backend == nullptr) return *error = "GgufLoader::load called with null backend", false;
  // An instance loads one file in its life. loaded_ is set last, so the other two tests also catch
  // an instance that holds weights or metadata without having finished.
  if (loaded_ || weights_.loaded() || image_.gguf())
    return *error = "GgufLoader::load called on an already-loaded instance", false;
  // The header and directory are checked against the file's size before
  // ggml parses them (GgufImage).
  if (!image_.open_file(path) || !image_.parse()) {
    // The detailed reason goes only to the log; the caller gets a fixed message with the path.
    vx_log::get_logger("gliner")->warn("refused model file {}: {}", path,
                                       image_.error().empty() ? "cannot be opened" : image_.error());
    return *error = "gguf_init_from_file failed: " + path, false;
  }
  // Settings are checked before the weights are touched, so a file with bad values is refused
  // without mapping or copying its tensors.
  bool ok = read_keys(error);
  if (ok) {
    std::string tensor;
    using vx_common::WeightsStatus;
    // On failure, tensor carries the name used in the place, seek and read messages. The cases
    // only choose the text; weights_.loaded() below decides success.
    switch (weights_.load(image_, path, backend, !g_force_copy, &tensor)) {
      case WeightsStatus::Ok: break;
      case WeightsStatus::NoTensors: *error = "model file holds no tensors"; break;
      case WeightsStatus::Open: *error = "open() failed for " + path; break;
      case WeightsStatus::Stat: *error = "fstat() failed for " + path; break;
      case WeightsStatus::Changed: *error = "model file changed while loading: " + path; break;
      case WeightsStatus::Map: *error = "mmap() failed for " + path; break;
      case WeightsStatus::HostBuffer:
        *error = "ggml_backend_dev_buffer_from_host_ptr returned null on a device that advertised UMA support "
                 "(file: " + path + ")";
        break;
      case WeightsStatus::Place: *error = "failed to place tensor: " + tensor; break;
      case WeightsStatus::Alloc: *error = "ggml_backend_alloc_ctx_tensors_from_buft failed"; break;
      case WeightsStatus::Seek: *error = "fseek failed for tensor: " + tensor; break;
      case WeightsStatus::Read: *error = "fread failed for tensor: " + tensor; break;
    }
    ok = weights_.loaded();
  }
  if (!ok) {
    // tensors_ is still empty here, so no entry is left pointing into the released metadata.
    image_.release_metadata();
    return false;
  }
  ggml_context* meta = image_.meta();
  tensors_.reserve(static_cast<size_t>(gguf_get_n_tensors(image_.gguf())));
  // Unnamed tensors are skipped since lookup is by name, and emplace keeps the first tensor if a
  // name occurs twice.
  for (ggml_tensor* t = ggml_get_first_tensor(meta); t != nullptr; t = ggml_get_next_tensor(meta, t))
    if (t->name[0] != '\0') tensors_.emplace(t->name, t);
  loaded_ = true;
  return true;
}

}  // namespace gliner

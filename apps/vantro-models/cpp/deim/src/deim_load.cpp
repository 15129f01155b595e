// Loading a DEIM GGUF file: the hyperparameters with their consistency
// checks, the weights into one CPU buffer, and the checked weight lookup.
#include <algorithm>
#include <new>
#include <thread>

#include <ggml-cpu.h>

#include "deim_internal.h"
#include "vx_common/c_boundary.hpp"
#include "vx_common/context.hpp"

namespace deim {

namespace {

// load() copies this into the model, so a change here reaches only models loaded afterwards.
std::array<int, 3> g_taps{3, 7, 11};

const vx_common::TypeSet kMatrixTypes{GGML_TYPE_F32, GGML_TYPE_F16};
// data() hands the tensor's bytes out as floats, so half precision must be refused on this path.
const vx_common::TypeSet kDenseTypes{GGML_TYPE_F32};

// The shapes the rest of the detector assumes; the reason when one fails.
std::string check_hparams(const Hparams& hp, const std::array<int, 3>& taps) {
  // With the defaults, 192 / 3 gives heads of 64, a multiple of 4. The lower bounds in load() keep
  // every divisor here above zero.
  if (hp.embed_dim % hp.backbone_heads != 0 || (hp.embed_dim / hp.backbone_heads) % 4 != 0)
    return "backbone width must split into heads of a multiple of 4";
  // Taps are block indexes counted from 0: a highest tap of 11 needs at least 12 blocks.
  if (hp.backbone_layers <= std::max({taps[0], taps[1], taps[2]}))
    return "backbone has too few blocks for its three taps";
  // The adapter reaches stride 32 in five halvings, beside a patch grid of
  // stride 16: the maps line up only for a patch of 16 and a side that 32
  // divides.
  if (hp.patch_size != 16 || hp.image_size % 32 != 0) return "image size must be a multiple of 32 with patch 16";
  if (hp.hidden_dim % hp.encoder_heads != 0) return "encoder width must split into its heads";
  if (hp.hidden_dim % hp.decoder_heads != 0 || hp.decoder_heads > kMaxDecoderHeads)
    return "decoder width must split into at most 8 heads";
  if (hp.reg_max < 4 || hp.reg_max % 2 != 0) return "reg_max must be even and at least 4";
  // Side 640 gives f = 80 and 6400 + 1600 + 400 = 8400 tokens; side 64 gives 64 + 16 + 4 = 84, so
  // 85 queries are refused. The halvings are exact because the side is already known to be a
  // multiple of 32.
  const int64_t f = hp.image_size / 8;
  const int64_t tokens = f * f + (f / 2) * (f / 2) + (f / 4) * (f / 4);
  if (hp.num_queries > tokens) return "more queries than encoder tokens";
  return "";
}

}  // namespace

std::array<int, 3> tap_blocks() { return g_taps; }

int resolve_threads(int n) {
  if (n < 1) {
    // The standard lets this return 0 when the count cannot be determined.
    n = static_cast<int>(std::thread::hardware_concurrency());
    if (n < 1) n = 4;
  }
  // The cap also holds for an explicit request: 32 becomes 16.
  return std::min(n, 16);
}

// A pure query: an absent name is neither logged nor counted against ok().
bool Weights::has(const std::string& name) const {
  return model_.image.meta() && ggml_get_tensor(model_.image.meta(), name.c_str());
}

// All typed lookups end here. ok_ is only ever cleared, so a caller can fetch a whole group of
// weights and test ok() once at the end.
ggml_tensor* Weights::find(const std::string& name, const vx_common::TypeSet& types, const std::vector<int64_t>& shape,
                           bool optional, vx_common::ShapeMatch match) {
  const vx_common::TensorCheck c = model_.image.expect_tensor(name.c_str(), types, shape, match);
  if (c.missing()) {
    // Optional excuses absence alone; a tensor that is present with a wrong type or shape still
    // fails below.
    if (!optional) {
      logger()->error("weight '{}' not found", name);
      ok_ = false;
    }
    return nullptr;
  }
  if (!c.ok()) {
    logger()->error("weight '{}' unusable: {}", name, c.error);
    ok_ = false;
  }
  return c.tensor;
}

ggml_tensor* Weights::matrix(const std::string& name, const std::vector<int64_t>& shape) {
  return find(name, kMatrixTypes, shape, false);
}

ggml_tensor* Weights::flat(const std::string& name, int64_t n) {
  return find(name, kMatrixTypes, {n}, false, vx_common::ShapeMatch::Flat);
}

ggml_tensor* Weights::dense(const std::string& name, const std::vector<int64_t>& shape, bool optional) {
  return find(name, kDenseTypes, shape, optional);
}

const float* Weights::data(const std::string& name, const std::vector<int64_t>& shape, bool optional) {
  ggml_tensor* t = dense(name, shape, optional);
  // The host can read this pointer directly because load() puts the weights in the CPU backend's
  // buffer. It stays valid only as long as the model.
  return t ? static_cast<const float*>(t->data) : nullptr;
}

// On failure the model may be left partly filled; deim_init deletes it, and the destructor copes
// with whatever was reached.
bool load(DeimModel& m, const char* path) {
  logger()->info("loading model from '{}'", path);
  if (!m.image.open_file(path) || !m.image.parse()) {
    if (!m.image.error().empty()) logger()->error("{}", m.image.error());
    logger()->error("failed to load '{}'", path);
    return false;
  }
  Hparams& hp = m.hp;
  struct Key {
    const char* name;
    int32_t* dst;
    // Smallest accepted value. Head counts need at least 1 because check_hparams divides by them,
    // and the image size needs 32 because 0 would pass its remainder test.
    uint32_t lo;
  };
  const Key keys[] = {
      {"deim.backbone.embed_dim", &hp.embed_dim, 4},     {"deim.backbone.num_heads", &hp.backbone_heads, 1},
      {"deim.backbone.num_layers", &hp.backbone_layers, 1}, {"deim.backbone.patch_size", &hp.patch_size, 1},
      {"deim.encoder.hidden_dim", &hp.hidden_dim, 1},    {"deim.encoder.num_heads", &hp.encoder_heads, 1},
      {"deim.encoder.ffn_dim", &hp.ffn_dim, 0},          {"deim.decoder.num_layers", &hp.decoder_layers, 1},
      {"deim.decoder.num_heads", &hp.decoder_heads, 1},  {"deim.decoder.num_queries", &hp.num_queries, 1},
      {"deim.decoder.reg_max", &hp.reg_max, 1},          {"deim.num_classes", &hp.num_classes, 1},
      {"deim.image_size", &hp.image_size, 32},
  };
  for (const Key& k : keys) {
    // An absent key keeps the default from Hparams.
    if (!m.image.has_key(k.name)) continue;
    uint32_t v = 0;
    // The shared upper limit of 16384 keeps the cast to int32_t below lossless.
    const vx_common::KeyStatus st = m.image.get_u32(k.name, k.lo, 1u << 14, &v);
    if (st != vx_common::KeyStatus::Ok) {
      logger()->error("{}", vx_common::key_error(st, k.name));
      logger()->error("failed to load '{}'", path);
      return false;
    }
    *k.dst = static_cast<int32_t>(v);
  }
  m.taps = tap_blocks();
  // Runs after all keys are read, since a file that sets only some of them is judged together with
  // the remaining defaults.
  if (const std::string why = check_hparams(hp, m.taps); !why.empty()) {
    logger()->error("unsupported hyperparameters: {}", why);
    logger()->error("failed to load '{}'", path);
    return false;
  }

  m.backend = ggml_backend_cpu_init();
  if (!m.backend) {
    logger()->error("failed to start the CPU backend");
    return false;
  }
  logger()->info("  using CPU backend");
  gguf_context* g = m.image.gguf();
  const int64_t n_tensors = gguf_get_n_tensors(g);
  // A file without tensors is valid, but the allocator returns null when it has nothing to place,
  // which would look like a failure.
  if (n_tensors > 0) {
    m.weights_buffer =
        ggml_backend_alloc_ctx_tensors_from_buft(m.image.meta(), ggml_backend_get_default_buffer_type(m.backend));
    if (!m.weights_buffer) {
      logger()->error("failed to allocate backend buffer");
      return false;
    }
  }
  logger()->info("  {} tensors, buffer {:.1f} MB", n_tensors,
                 m.weights_buffer ? ggml_backend_buffer_get_size(m.weights_buffer) / 1024.0 / 1024.0 : 0.0);
  // The header check has placed every tensor's bytes inside the file, so a
  // cut file never gets this far; a read that still comes up short refuses
  // the model.
  const size_t data_offset = gguf_get_data_offset(g);
  // Reused for all tensors and grown to the largest one seen.
  std::vector<uint8_t> staging;
  for (int64_t i = 0; i < n_tensors; ++i) {
    const char* name = gguf_get_tensor_name(g, i);
    ggml_tensor* t = ggml_get_tensor(m.image.meta(), name);
    if (!t) continue;
    vx_common::TensorInfo info;
    info.nbytes = ggml_nbytes(t);
    // GGUF stores tensor offsets relative to the data section: a section at 4096 and a tensor at
    // 256 give file position 4352.
    info.offset = data_offset + gguf_get_tensor_offset(g, i);
    if (staging.size() < info.nbytes) staging.resize(info.nbytes);
    if (m.image.read_data(info, staging.data(), info.nbytes) != vx_common::TensorStatus::Ok) {
      logger()->error("short read for tensor '{}'", name);
      logger()->error("failed to load '{}'", path);
      return false;
    }
    ggml_backend_tensor_set(t, staging.data(), 0, info.nbytes);
  }
  logger()->info("  backbone: dim={} heads={} layers={} patch={}", hp.embed_dim, hp.backbone_heads,
                 hp.backbone_layers, hp.patch_size);
  logger()->info("  decoder:  layers={} heads={} queries={} classes={}", hp.decoder_layers, hp.decoder_heads,
                 hp.num_queries, hp.num_classes);
  return true;
}

}  // namespace deim

// Drops only what the first detection built; weights and backend stay, so the graph can be built
// again. Nulling the pointers makes a repeated call harmless. The graph lives in the context's
// memory and has no release of its own.
void DeimModel::reset_graph() {
  if (allocator) ggml_gallocr_free(allocator);
  if (compute_ctx) vx_common::free_context(compute_ctx);
  allocator = nullptr;
  compute_ctx = nullptr;
  graph = nullptr;
  rope_sin.clear();
  rope_cos.clear();
  enc_pos.clear();
}

// Order matters: the graph cache and the weights go before the backend, and the thread pool, being
// a member, is destroyed only after this body and so outlives the backend that uses it.
DeimModel::~DeimModel() {
  reset_graph();
  if (weights_buffer) ggml_backend_buffer_free(weights_buffer);
  if (backend) ggml_backend_free(backend);
  // The GGUF image (reader context and tensor metadata) goes with the member.
}

extern "C" {

DeimModel* deim_init(const char* gguf_path, int32_t n_threads) {
  if (!gguf_path) return nullptr;
  DeimModel* m = new (std::nothrow) DeimModel();
  if (!m) return nullptr;
  // Exceptions from loading, such as a failed vector allocation, become a logged false here
  // instead of crossing the C interface.
  const bool loaded = vx_common::guard_c_call(
      false, [&] { return deim::load(*m, gguf_path); },
      [](const char* what) { deim::logger()->error("loading failed: {}", what); });
  if (!loaded) {
    delete m;
    return nullptr;
  }
  // Kept as given, including zero or negative values that ask for an automatic count.
  m->n_threads = n_threads;
  return m;
}

void deim_free(DeimModel* model) { delete model; }

}  // extern "C"

#ifdef KAVLO_TEST_HOOKS
void deim::set_tap_blocks_for_testing(const std::array<int, 3>* blocks) {
  g_taps = blocks ? *blocks : std::array<int, 3>{3, 7, 11};
}
#endif

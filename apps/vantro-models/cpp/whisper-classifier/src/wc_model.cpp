#include "wc_model.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace whisper_classifier {
namespace {

using std::runtime_error;

std::string lower_ascii(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A backend on device 0 of a registry, when the registry exists and has a device.
ggml_backend_t init_on_registry(const char* name) {
  ggml_backend_reg_t reg = ggml_backend_reg_by_name(name);
  if (reg == nullptr || ggml_backend_reg_dev_count(reg) == 0) return nullptr;
  return ggml_backend_dev_init(ggml_backend_reg_dev_get(reg, 0), nullptr);
}

ggml_backend_t init_metal() {
  if (ggml_backend_t b = init_on_registry("MTL")) return b;
  return init_on_registry("Metal");
}

#ifdef KAVLO_TEST_HOOKS
testing::BufferAllocator& fused_allocator() {
  static testing::BufferAllocator a;
  return a;
}
#endif

ggml_backend_buffer_t alloc_fused_buffer(ggml_context* ctx, ggml_backend_buffer_type_t buft) {
#ifdef KAVLO_TEST_HOOKS
  if (fused_allocator()) return fused_allocator()(ctx, buft);
#endif
  return ggml_backend_alloc_ctx_tensors_from_buft(ctx, buft);
}

// --- metadata ---------------------------------------------------------------

int64_t require_key(const gguf_context* g, const std::string& key) {
  const int64_t id = gguf_find_key(g, key.c_str());
  if (id < 0) throw runtime_error("missing metadata key: " + key);
  return id;
}

void expect_type(const gguf_context* g, int64_t id, const std::string& key, gguf_type want) {
  const gguf_type t = gguf_get_kv_type(g, id);
  if (t != want)
    throw runtime_error(fmt::format("metadata key {} has type {}, expected {}", key, gguf_type_name(t),
                                    gguf_type_name(want)));
}

int32_t read_u32(const gguf_context* g, const std::string& key) {
  const int64_t id = require_key(g, key);
  expect_type(g, id, key, GGUF_TYPE_UINT32);
  const uint32_t v = gguf_get_val_u32(g, id);
  if (v > static_cast<uint32_t>(INT32_MAX)) throw runtime_error(fmt::format("metadata key {} is too large: {}", key, v));
  return static_cast<int32_t>(v);
}

float read_f32(const gguf_context* g, const std::string& key) {
  const int64_t id = require_key(g, key);
  expect_type(g, id, key, GGUF_TYPE_FLOAT32);
  return gguf_get_val_f32(g, id);
}

// --- tensors -----------------------------------------------------------------

ggml_tensor* require_tensor(ggml_context* ctx, const std::string& name) {
  ggml_tensor* t = ggml_get_tensor(ctx, name.c_str());
  if (t == nullptr) throw runtime_error("missing tensor: " + name);
  return t;
}

std::string shape_of(const ggml_tensor* t) {
  return fmt::format("{}x{}x{}x{}", t->ne[0], t->ne[1], t->ne[2], t->ne[3]);
}

void expect_shape(const ggml_tensor* t, std::initializer_list<int64_t> ne) {
  int i = 0;
  bool ok = true;
  for (int64_t n : ne) ok = ok && t->ne[i++] == n;
  for (; i < GGML_MAX_DIMS; ++i) ok = ok && t->ne[i] == 1;
  if (!ok) {
    std::string want;
    for (int64_t n : ne) want += (want.empty() ? "" : "x") + std::to_string(n);
    throw runtime_error(fmt::format("invalid model: tensor {} has shape {}, expected {}", ggml_get_name(t),
                                    shape_of(t), want));
  }
}

void expect_elements(const ggml_tensor* t, int64_t n) {
  if (ggml_nelements(t) != n)
    throw runtime_error(fmt::format("invalid model: tensor {} has {} elements, expected {}", ggml_get_name(t),
                                    ggml_nelements(t), n));
}

void invalid(const std::string& what) { throw runtime_error("invalid model: " + what); }

// Checks the shapes the graph relies on, so a file that breaks them is
// refused here instead of being computed with mismatched shapes.
void validate(const Model& m) {
  const Hparams& hp = m.hp;
  const int64_t d = hp.d_model, P = hp.max_source_positions, L = hp.num_labels;
  if (hp.sample_rate <= 0 || hp.n_fft <= 0 || hp.hop_length <= 0 || hp.n_mels <= 0 || d <= 0 || hp.n_heads <= 0 ||
      hp.n_layers <= 0 || hp.expected_frames <= 0 || hp.max_input_samples <= 0 || P <= 0)
    invalid("hyper-parameters must be positive");
  if (d % hp.n_heads != 0) invalid(fmt::format("d_model {} is not a multiple of n_heads {}", d, hp.n_heads));
  if ((hp.expected_frames - 1) / 2 + 1 != P)
    invalid(fmt::format("{} mel frames give {} positions after the second convolution, not {}", hp.expected_frames,
                        (hp.expected_frames - 1) / 2 + 1, P));
  // The front end must be able to return expected_frames frames of the window.
  const int64_t padded = int64_t(hp.max_input_samples) + 2 * (hp.n_fft / 2);
  if (padded < hp.n_fft || (padded - hp.n_fft) / hp.hop_length + 1 < hp.expected_frames)
    invalid(fmt::format("{} input samples give fewer than {} mel frames", hp.max_input_samples, hp.expected_frames));
  if (L < 1) invalid("num_labels must be positive");
  if (static_cast<size_t>(L) != m.labels.size())
    invalid(fmt::format("num_labels is {} but the file has {} labels", L, m.labels.size()));

  expect_shape(m.conv1_w, {3, hp.n_mels, d});
  expect_elements(m.conv1_b, d);
  expect_shape(m.conv2_w, {3, d, d});
  expect_elements(m.conv2_b, d);
  expect_shape(m.positions, {d, P});
  expect_elements(m.enc_ln_w, d);
  expect_elements(m.enc_ln_b, d);
  for (const LayerTensors& l : m.layers) {
    for (ggml_tensor* t : {l.attn_ln_w, l.attn_ln_b, l.q_b, l.v_b, l.out_b, l.ffn_ln_w, l.ffn_ln_b, l.fc2_b})
      expect_elements(t, d);
    for (ggml_tensor* t : {l.q_w, l.k_w, l.v_w, l.out_w}) expect_shape(t, {d, d});
    if (l.k_w->type != l.q_w->type || l.v_w->type != l.q_w->type)
      invalid(fmt::format("query, key and value weights of {} differ in type", ggml_get_name(l.q_w)));
    expect_shape(l.fc1_w, {d, l.fc1_w->ne[1]});
    expect_elements(l.fc1_b, l.fc1_w->ne[1]);
    expect_shape(l.fc2_w, {l.fc1_w->ne[1], d});
  }
  if (m.attention_pooling) {
    const int64_t A = m.pool0_w->ne[1], H1 = m.cls0_w->ne[1], H2 = m.cls4_w->ne[1];
    expect_shape(m.pool0_w, {d, A});
    expect_elements(m.pool0_b, A);
    expect_shape(m.pool2_w, {A, 1});
    expect_elements(m.pool2_b, 1);
    expect_shape(m.cls0_w, {d, H1});
    expect_elements(m.cls0_b, H1);
    expect_elements(m.cls1_w, H1);
    expect_elements(m.cls1_b, H1);
    expect_shape(m.cls4_w, {H1, H2});
    expect_elements(m.cls4_b, H2);
    expect_shape(m.cls6_w, {H2, L});
    expect_elements(m.cls6_b, L);
  } else {
    const int64_t p = m.projector_w->ne[1];
    expect_shape(m.projector_w, {d, p});
    expect_elements(m.projector_b, p);
    expect_shape(m.classifier_w, {p, L});
    expect_elements(m.classifier_b, L);
  }
}

void lookup_tensors(Model& m) {
  ggml_context* c = m.weight_ctx;
  m.conv1_w = require_tensor(c, "encoder.conv1.weight");
  m.conv1_b = require_tensor(c, "encoder.conv1.bias");
  m.conv2_w = require_tensor(c, "encoder.conv2.weight");
  m.conv2_b = require_tensor(c, "encoder.conv2.bias");
  m.positions = require_tensor(c, "encoder.embed_positions.weight");
  m.enc_ln_w = require_tensor(c, "encoder.layer_norm.weight");
  m.enc_ln_b = require_tensor(c, "encoder.layer_norm.bias");
  if (m.attention_pooling) {
    m.pool0_w = require_tensor(c, "pool_attention.0.weight");
    m.pool0_b = require_tensor(c, "pool_attention.0.bias");
    m.pool2_w = require_tensor(c, "pool_attention.2.weight");
    m.pool2_b = require_tensor(c, "pool_attention.2.bias");
    m.cls0_w = require_tensor(c, "classifier.0.weight");
    m.cls0_b = require_tensor(c, "classifier.0.bias");
    m.cls1_w = require_tensor(c, "classifier.1.weight");
    m.cls1_b = require_tensor(c, "classifier.1.bias");
    m.cls4_w = require_tensor(c, "classifier.4.weight");
    m.cls4_b = require_tensor(c, "classifier.4.bias");
    m.cls6_w = require_tensor(c, "classifier.6.weight");
    m.cls6_b = require_tensor(c, "classifier.6.bias");
  } else {
    m.projector_w = require_tensor(c, "projector.weight");
    m.projector_b = require_tensor(c, "projector.bias");
    m.classifier_w = require_tensor(c, "classifier.weight");
    m.classifier_b = require_tensor(c, "classifier.bias");
  }
  m.layers.resize(static_cast<size_t>(m.hp.n_layers));
  for (int32_t i = 0; i < m.hp.n_layers; ++i) {
    const std::string p = "encoder.layers." + std::to_string(i) + ".";
    LayerTensors& l = m.layers[static_cast<size_t>(i)];
    l.attn_ln_w = require_tensor(c, p + "self_attn_layer_norm.weight");
    l.attn_ln_b = require_tensor(c, p + "self_attn_layer_norm.bias");
    l.q_w = require_tensor(c, p + "self_attn.q_proj.weight");
    l.q_b = require_tensor(c, p + "self_attn.q_proj.bias");
    l.k_w = require_tensor(c, p + "self_attn.k_proj.weight");
    l.v_w = require_tensor(c, p + "self_attn.v_proj.weight");
    l.v_b = require_tensor(c, p + "self_attn.v_proj.bias");
    l.out_w = require_tensor(c, p + "self_attn.out_proj.weight");
    l.out_b = require_tensor(c, p + "self_attn.out_proj.bias");
    l.ffn_ln_w = require_tensor(c, p + "final_layer_norm.weight");
    l.ffn_ln_b = require_tensor(c, p + "final_layer_norm.bias");
    l.fc1_w = require_tensor(c, p + "fc1.weight");
    l.fc1_b = require_tensor(c, p + "fc1.bias");
    l.fc2_w = require_tensor(c, p + "fc2.weight");
    l.fc2_b = require_tensor(c, p + "fc2.bias");
  }
}

// One [d, 3d] matrix and one [3d] bias per layer, so each layer runs a single
// projection product. If the buffer for them cannot be allocated the load
// fails: unfilled fused tensors must never reach a graph.
void fuse_projections(Model& m) {
  const int64_t d = m.hp.d_model;
  ggml_init_params p{ggml_tensor_overhead() * 2 * m.layers.size() + 1024, nullptr, true};
  m.fused_ctx = ggml_init(p);
  if (m.fused_ctx == nullptr) return;  // the graph then uses the separate projections
  for (size_t i = 0; i < m.layers.size(); ++i) {
    LayerTensors& l = m.layers[i];
    l.qkv_w = ggml_new_tensor_2d(m.fused_ctx, m.layers[0].q_w->type, d, 3 * d);
    l.qkv_b = ggml_new_tensor_1d(m.fused_ctx, GGML_TYPE_F32, 3 * d);
    ggml_set_name(l.qkv_w, fmt::format("encoder.layers.{}.self_attn.qkv.weight", i).c_str());
    ggml_set_name(l.qkv_b, fmt::format("encoder.layers.{}.self_attn.qkv.bias", i).c_str());
  }
  ggml_backend_buffer_type_t buft = ggml_backend_dev_buffer_type(ggml_backend_get_device(m.backend));
  m.fused_buffer = alloc_fused_buffer(m.fused_ctx, buft);
  if (m.fused_buffer == nullptr) {
    for (LayerTensors& l : m.layers) l.qkv_w = l.qkv_b = nullptr;
    throw runtime_error("failed to allocate backend buffer for fused attention projections");
  }
  std::vector<uint8_t> bytes;
  std::vector<float> bias(static_cast<size_t>(3 * d));
  for (LayerTensors& l : m.layers) {
    const size_t S = ggml_nbytes(l.q_w);
    bytes.resize(S);
    ggml_tensor* parts[3] = {l.q_w, l.k_w, l.v_w};
    for (size_t k = 0; k < 3; ++k) {
      ggml_backend_tensor_get(parts[k], bytes.data(), 0, S);
      ggml_backend_tensor_set(l.qkv_w, bytes.data(), k * S, S);
    }
    std::fill(bias.begin(), bias.end(), 0.0f);
    if (l.q_b->type != GGML_TYPE_F32 || l.v_b->type != GGML_TYPE_F32)
      invalid("attention biases must be F32");
    ggml_backend_tensor_get(l.q_b, bias.data(), 0, static_cast<size_t>(d) * sizeof(float));
    ggml_backend_tensor_get(l.v_b, bias.data() + 2 * d, 0, static_cast<size_t>(d) * sizeof(float));
    ggml_backend_tensor_set(l.qkv_b, bias.data(), 0, bias.size() * sizeof(float));
  }
}

std::unique_ptr<Model> build_model(gguf_context* gguf, ggml_context* host_ctx, const Options& options) {
  auto m = std::make_unique<Model>();
  // Ownership first, so every failure below releases everything.
  m->gguf = gguf;
  m->host_ctx = host_ctx;
  m->options = options;
  if (m->options.backend.empty()) m->options.backend = "auto";
  if (m->options.n_threads < 1) m->options.n_threads = hardware_threads();
  m->backend = init_backend(m->options, m->options.n_threads);

  const std::string k = "whisper_classifier.";
  Hparams& hp = m->hp;
  hp.sample_rate = read_u32(gguf, k + "sample_rate");
  hp.n_fft = read_u32(gguf, k + "n_fft");
  hp.hop_length = read_u32(gguf, k + "hop_length");
  hp.n_mels = read_u32(gguf, k + "n_mels");
  hp.max_source_positions = read_u32(gguf, k + "max_source_positions");
  hp.expected_frames = read_u32(gguf, k + "expected_frames");
  hp.max_input_samples = read_u32(gguf, k + "max_input_samples");
  hp.d_model = read_u32(gguf, k + "d_model");
  hp.n_heads = read_u32(gguf, k + "n_heads");
  hp.n_layers = read_u32(gguf, k + "n_layers");
  hp.ffn_dim = read_u32(gguf, k + "ffn_dim");
  hp.classifier_proj_size = read_u32(gguf, k + "classifier_proj_size");
  hp.num_labels = read_u32(gguf, k + "num_labels");
  hp.layer_norm_eps = read_f32(gguf, k + "layer_norm_eps");
  const int64_t pooling = gguf_find_key(gguf, (k + "pooling_type").c_str());
  if (pooling >= 0) {
    expect_type(gguf, pooling, k + "pooling_type", GGUF_TYPE_STRING);
    m->attention_pooling = std::strcmp(gguf_get_val_str(gguf, pooling), "attention") == 0;
  }

  const int64_t labels = require_key(gguf, k + "labels");
  if (gguf_get_kv_type(gguf, labels) != GGUF_TYPE_ARRAY || gguf_get_arr_type(gguf, labels) != GGUF_TYPE_STRING)
    throw runtime_error("metadata key " + k + "labels is not an array of strings");
  for (size_t i = 0; i < gguf_get_arr_n(gguf, labels); ++i) m->labels.emplace_back(gguf_get_arr_str(gguf, labels, i));

  // Mel front end from the file's filter bank.
  ggml_tensor* filters = ggml_get_tensor(host_ctx, "mel_filters");
  if (filters == nullptr) throw runtime_error("missing tensor: mel_filters");
  if (filters->type != GGML_TYPE_F32) throw runtime_error("invalid model: mel_filters must be F32");
  if (hp.n_fft <= 0 || hp.n_mels <= 0 || hp.hop_length <= 0 || hp.expected_frames <= 0 || hp.max_input_samples <= 0)
    invalid("front-end hyper-parameters must be positive");
  const uint32_t n_freqs = static_cast<uint32_t>(hp.n_fft / 2 + 1);
  mel::MelFilterBank bank = mel::mel_filters_from_tensor(static_cast<const float*>(filters->data), filters->ne[0],
                                                         filters->ne[1], static_cast<uint32_t>(hp.n_mels), n_freqs);
  mel::MelConfig mc;
  mc.sample_rate = static_cast<uint32_t>(hp.sample_rate);
  mc.n_fft = static_cast<uint32_t>(hp.n_fft);
  mc.win_length = 0;
  mc.hop_length = static_cast<uint32_t>(hp.hop_length);
  mc.n_mels = static_cast<uint32_t>(hp.n_mels);
  mc.fixed_samples = static_cast<uint32_t>(hp.max_input_samples);
  mc.fixed_frames = static_cast<uint32_t>(hp.expected_frames);
  mc.preemphasis = 0.0f;
  mc.log_offset = 0.0f;
  mc.log_floor = 1e-10f;
  mc.norm_eps = 1e-5f;
  mc.dynamic_range = 8.0f;
  mc.norm_offset = 4.0f;
  mc.norm_scale = 4.0f;
  mc.drop_last_frame = false;
  mc.spectrum = 0;
  mc.log_kind = 0;
  mc.normalization = 1;
  mc.layout = 0;
  mc.symmetric_window = 0;
  mc.zero_pad = 0;
  mc.centered_frame_count = 0;
  m->mel = mel::MelProcessor::create(mc, std::move(bank), m->backend);

  // Weights: a twin of every file tensor in one backend buffer.
  const int64_t n_tensors = gguf_get_n_tensors(gguf);
  ggml_init_params wp{ggml_tensor_overhead() * static_cast<size_t>(std::max<int64_t>(n_tensors, 1)), nullptr, true};
  m->weight_ctx = ggml_init(wp);
  if (m->weight_ctx == nullptr) throw runtime_error("failed to allocate backend weight context");
  for (int64_t i = 0; i < n_tensors; ++i) {
    const char* name = gguf_get_tensor_name(gguf, i);
    ggml_tensor* src = ggml_get_tensor(host_ctx, name);
    if (src == nullptr) throw runtime_error(std::string("missing tensor: ") + name);
    ggml_tensor* dst = ggml_dup_tensor(m->weight_ctx, src);
    ggml_set_name(dst, name);
  }
  m->weight_buffer = ggml_backend_alloc_ctx_tensors_from_buft(
      m->weight_ctx, ggml_backend_dev_buffer_type(ggml_backend_get_device(m->backend)));
  if (m->weight_buffer == nullptr) throw runtime_error("failed to allocate backend weight buffer");
  for (ggml_tensor* t = ggml_get_first_tensor(m->weight_ctx); t; t = ggml_get_next_tensor(m->weight_ctx, t)) {
    const ggml_tensor* src = ggml_get_tensor(host_ctx, ggml_get_name(t));
    ggml_backend_tensor_set(t, src->data, 0, ggml_nbytes(src));
  }

  lookup_tensors(*m);
  validate(*m);
  fuse_projections(*m);
  return m;
}

std::once_flag g_backends_loaded;

}  // namespace

int32_t hardware_threads() {
  const unsigned n = std::thread::hardware_concurrency();
  return n < 1 ? 1 : static_cast<int32_t>(n);
}

GraphCache& GraphCache::operator=(GraphCache&& o) noexcept {
  if (this != &o) {
    reset();
    ctx = std::exchange(o.ctx, nullptr);
    alloc = std::exchange(o.alloc, nullptr);
    graph = std::exchange(o.graph, nullptr);
    input = std::exchange(o.input, nullptr);
    output = std::exchange(o.output, nullptr);
    batch = std::exchange(o.batch, 0);
  }
  return *this;
}

void GraphCache::reset() {
  if (alloc) ggml_gallocr_free(alloc);
  if (ctx) ggml_free(ctx);
  alloc = nullptr;
  ctx = nullptr;
  graph = nullptr;
  input = output = nullptr;
  batch = 0;
}

Model::~Model() {
  batch.reset();
  single.reset();
  if (fused_buffer) ggml_backend_buffer_free(fused_buffer);
  if (fused_ctx) ggml_free(fused_ctx);
  layers.clear();
  mel.reset();
  labels.clear();
  if (weight_buffer) ggml_backend_buffer_free(weight_buffer);
  if (backend) ggml_backend_free(backend);
  if (weight_ctx) ggml_free(weight_ctx);
  if (host_ctx) ggml_free(host_ctx);
  if (gguf) gguf_free(gguf);
}

ggml_backend_t init_backend(const Options& options, int32_t n_threads) {
  std::call_once(g_backends_loaded, [] { ggml_backend_load_all(); });
  const std::string key = lower_ascii(options.backend);
  ggml_backend_t backend = nullptr;
  if (key == "cpu") {
    backend = init_on_registry("CPU");
  } else if (key == "metal" || key == "mtl") {
    backend = init_metal();
  } else if (key == "cuda") {
    backend = init_on_registry("CUDA");
  } else if (key == "auto") {
    backend = init_on_registry("CUDA");
    if (backend == nullptr) backend = init_metal();
    if (backend == nullptr) backend = init_on_registry("CPU");
  } else if (ggml_backend_dev_t dev = ggml_backend_dev_by_name(options.backend.c_str())) {
    backend = ggml_backend_dev_init(dev, nullptr);
  }
  if (backend == nullptr) {
    std::string msg = "failed to initialize backend '" + options.backend + "'";
    const size_t n = ggml_backend_dev_count();
    if (n > 0) {
      msg += "\navailable devices:";
      for (size_t i = 0; i < n; ++i) {
        ggml_backend_dev_t dev = ggml_backend_dev_get(i);
        msg += fmt::format("\n  {} [{}] {}", ggml_backend_dev_name(dev),
                           ggml_backend_reg_name(ggml_backend_dev_backend_reg(dev)), ggml_backend_dev_description(dev));
      }
    }
    throw runtime_error(msg);
  }
  ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(ggml_backend_get_device(backend));
  if (reg != nullptr) {
    auto set_threads =
        reinterpret_cast<ggml_backend_set_n_threads_t>(ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads"));
    if (set_threads) set_threads(backend, n_threads);
  }
  return backend;
}

std::unique_ptr<Model> load_model_file(const std::string& path, const Options& options) {
  ggml_context* host = nullptr;
  gguf_init_params params{false, &host};
  gguf_context* g = gguf_init_from_file(path.c_str(), params);
  if (g == nullptr) throw runtime_error("failed to load GGUF model: " + path);
  return build_model(g, host, options);
}

std::unique_ptr<Model> load_model_buffer(const void* data, size_t size, const Options& options) {
  std::FILE* f = ::fmemopen(const_cast<void*>(data), size, "rb");
  if (f == nullptr) throw runtime_error("fmemopen failed for GGUF buffer");
  ggml_context* host = nullptr;
  gguf_init_params params{false, &host};
  gguf_context* g = gguf_init_from_file_ptr(f, params);
  std::fclose(f);
  if (g == nullptr) throw runtime_error("failed to load GGUF model from buffer");
  return build_model(g, host, options);
}

#ifdef KAVLO_TEST_HOOKS
namespace testing {
void set_fused_buffer_allocator(BufferAllocator allocator) { fused_allocator() = std::move(allocator); }
}  // namespace testing
#endif

}  // namespace whisper_classifier

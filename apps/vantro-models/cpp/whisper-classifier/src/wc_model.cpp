/*
 * Turns a GGUF image, from a path or a memory buffer, into a Model whose weights sit in a ggml
 * backend buffer. Both entry points parse the image and hand it to build_model, which reads and
 * bounds the metadata, cross-checks the sizes, opens a backend, creates the mel front end, loads
 * the weights and finally fuses the attention projections. The order matters: the backend must
 * exist before buffers are allocated, and the separate projections must be uploaded before they
 * are copied into fused ones. Failures are thrown, and the partly filled Model then releases what
 * it already holds through its destructor.
 */
#include "wc_model.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "vx_common/gguf_image.hpp"
#include "vx_common/context.hpp"

namespace whisper_classifier {
namespace {

using std::runtime_error;

std::string lower_ascii(std::string s) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF, which a signed char holding a non-ASCII byte would give.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A backend on device 0 of a registry, when the registry exists and has a device.
ggml_backend_t init_on_registry(const char* name) {
  ggml_backend_reg_t reg = ggml_backend_reg_by_name(name);
  // A registry can be present without a device, so the count is checked before index 0 is used. A
  // null result lets callers try another registry.
  if (reg == nullptr || ggml_backend_reg_dev_count(reg) == 0) return nullptr;
  return ggml_backend_dev_init(ggml_backend_reg_dev_get(reg, 0), nullptr);
}

// Tries two registry names in turn; the second is consulted only when the first yields no backend.
// The result is null when neither does.
ggml_backend_t init_metal() {
  if (ggml_backend_t b = init_on_registry("MTL")) return b;
  return init_on_registry("Metal");
}

#ifdef KAVLO_TEST_HOOKS
// Returns a reference to one function-local static, so what the test setter assigns is what
// alloc_fused_buffer later calls.
testing::BufferAllocator& fused_allocator() {
  static testing::BufferAllocator a;
  return a;
}
#endif

ggml_backend_buffer_t alloc_fused_buffer(ggml_context* ctx, ggml_backend_buffer_type_t buft) {
#ifdef KAVLO_TEST_HOOKS
  // An empty std::function converts to false, which is how clearing the hook brings back the
  // normal allocation.
  if (fused_allocator()) return fused_allocator()(ctx, buft);
#endif
  return ggml_backend_alloc_ctx_tensors_from_buft(ctx, buft);
}

// --- metadata ---------------------------------------------------------------

const char* stored_type(const vx_common::GgufImage& img, const std::string& key) {
  // The key must exist: gguf_find_key gives a negative index for a missing one, which is not valid
  // for the type lookup. key_failure therefore calls this only for WrongType.
  return gguf_type_name(gguf_get_kv_type(img.gguf(), gguf_find_key(img.gguf(), key.c_str())));
}

// Turns a failed lookup into an exception. Missing is handled first because the type branch needs
// a stored key to describe; a status that is neither falls through to the range message.
[[noreturn]] void key_failure(const vx_common::GgufImage& img, vx_common::KeyStatus st, const std::string& key,
                              const char* want, const std::string& range) {
  if (st == vx_common::KeyStatus::Missing) throw runtime_error("missing metadata key: " + key);
  if (st == vx_common::KeyStatus::WrongType)
    throw runtime_error(fmt::format("metadata key {} has type {}, expected {}", key, stored_type(img, key), want));
  throw runtime_error(fmt::format("metadata key {} is out of range ({})", key, range));
}

// Reads a bounded unsigned value and returns it signed. The cast keeps the value as long as hi
// fits in int32_t; the largest bound passed in this file is 1 << 24, so a new caller must stay
// below 2^31.
int32_t read_u32(const vx_common::GgufImage& img, const std::string& key, uint32_t lo, uint32_t hi) {
  uint32_t v = 0;
  const auto st = img.get_u32(key.c_str(), lo, hi, &v);
  if (st != vx_common::KeyStatus::Ok) key_failure(img, st, key, "u32", fmt::format("{} to {}", lo, hi));
  return static_cast<int32_t>(v);
}

void invalid(const std::string& what) { throw runtime_error("invalid model: " + what); }

// Checks the sizes the graph and the front end rely on, so a file that breaks
// them is refused here instead of being computed with mismatched shapes.
void validate(const Model& m) {
  const Hparams& hp = m.hp;
  // 64-bit copies, so the comparisons and messages below are not tied to the 32-bit fields.
  const int64_t d = hp.d_model, P = hp.max_source_positions, L = hp.num_labels;
  // The width has to split evenly over the heads: 384 with 6 heads gives 64 per head, while 384
  // with 5 is refused.
  if (d % hp.n_heads != 0) invalid(fmt::format("d_model {} is not a multiple of n_heads {}", d, hp.n_heads));
  // The formula halves the frame count, rounding up: 3000 frames give 2999 / 2 + 1 = 1500
  // positions, and 3001 give 1501. The result must equal the length of the position table, which
  // load_weights requires as [d, P].
  if ((hp.expected_frames - 1) / 2 + 1 != P)
    invalid(fmt::format("{} mel frames give {} positions after the second convolution, not {}", hp.expected_frames,
                        (hp.expected_frames - 1) / 2 + 1, P));
  // The front end must be able to return expected_frames frames of the window.
  const int64_t padded = int64_t(hp.max_input_samples) + 2 * (hp.n_fft / 2);
  // Counts the frames of a window padded by half an FFT on both sides. With 480000 samples, n_fft
  // 400 and hop 160, padded is 480400 and the count is 480000 / 160 + 1 = 3001, enough for 3000
  // expected frames. The first test keeps the subtraction from going negative.
  if (padded < hp.n_fft || (padded - hp.n_fft) / hp.hop_length + 1 < hp.expected_frames)
    invalid(fmt::format("{} input samples give fewer than {} mel frames", hp.max_input_samples, hp.expected_frames));
  // The label list and num_labels are separate metadata entries, so they can disagree; num_labels
  // also fixes the output width of the last classifier weight.
  if (static_cast<size_t>(L) != m.labels.size())
    invalid(fmt::format("num_labels is {} but the file has {} labels", L, m.labels.size()));
}

// --- tensors -----------------------------------------------------------------

// Types each kind of tensor may be stored in: the ones the graph computes
// with (matrix products take F16 or F32 weights; additions, norms and the
// fused attention bias need F32).
const vx_common::TypeSet kMatrix{GGML_TYPE_F32, GGML_TYPE_F16};
const vx_common::TypeSet kVector{GGML_TYPE_F32};

// Every weight is checked against the directory first, then created with
// its expected shape (vectors one-dimensional, however the file stores them)
// and read from the file once the backend buffer exists.
class WeightLoader {
 public:
  // Keeps a reference to the image and a borrowed context, so both must outlive the loader. It
  // frees neither.
  WeightLoader(const vx_common::GgufImage& img, ggml_context* ctx) : img_(img), ctx_(ctx) {}

  // A matrix or kernel of `shape`; kAnyDim entries are taken from the file.
  ggml_tensor* matrix(const std::string& name, std::vector<int64_t> shape, vx_common::TypeSet types = kMatrix) {
    const vx_common::TensorCheck c = img_.expect_tensor(name.c_str(), types, shape);
    if (!c.ok()) fail(name, c);
    // Replaces kAnyDim entries with the sizes found in the file, so add creates a tensor with
    // concrete dimensions and callers can read the width back from ne[1].
    for (size_t i = 0; i < shape.size(); ++i) shape[i] = c.info.ne[i];
    return add(name, c.info, shape);
  }
  // n floats, stored as [n] or with unit dimensions around it.
  ggml_tensor* vector(const std::string& name, int64_t n) {
    // Squeezed matching accepts unit dimensions, so a bias stored as [1, n] passes, yet the tensor
    // created below is plain [n].
    const vx_common::TensorCheck c = img_.expect_tensor(name.c_str(), kVector, {n}, vx_common::ShapeMatch::Squeezed);
    if (!c.ok()) fail(name, c);
    return add(name, c.info, {n});
  }

  // Reads every weight into the backend buffer.
  void upload() {
    // One host-side staging buffer is reused for all weights and resized to fit the current one.
    std::vector<uint8_t> bytes;
    for (const Pending& p : pending_) {
      bytes.resize(p.info.nbytes);
      if (img_.read_data(p.info, bytes.data(), bytes.size()) != vx_common::TensorStatus::Ok)
        throw runtime_error("failed to read tensor data: " + std::string(ggml_get_name(p.tensor)));
      // Writes into backend memory, so upload may run only after the buffer for the context has
      // been allocated.
      ggml_backend_tensor_set(p.tensor, bytes.data(), 0, bytes.size());
    }
  }

 private:
  // Pairs a created tensor with its directory entry, because the data is read later, when the
  // tensor has memory.
  struct Pending {
    ggml_tensor* tensor;
    vx_common::TensorInfo info;
  };

  [[noreturn]] static void fail(const std::string& name, const vx_common::TensorCheck& c) {
    if (c.status == vx_common::TensorStatus::NotFound) throw runtime_error("missing tensor: " + name);
    throw runtime_error("invalid model: " + c.error);
  }

  // Creates the tensor and queues it for upload. Comparing byte sizes here guarantees that upload,
  // which copies info.nbytes, fills the tensor exactly. The name is set for later error messages.
  ggml_tensor* add(const std::string& name, const vx_common::TensorInfo& info, const std::vector<int64_t>& shape) {
    ggml_tensor* t = ggml_new_tensor(ctx_, info.type, static_cast<int>(shape.size()), shape.data());
    if (t == nullptr || ggml_nbytes(t) != info.nbytes) throw runtime_error("invalid model: tensor " + name + " size");
    ggml_set_name(t, name.c_str());
    pending_.push_back({t, info});
    return t;
  }

  const vx_common::GgufImage& img_;
  ggml_context* ctx_;
  std::vector<Pending> pending_;
};

void load_weights(Model& m, const vx_common::GgufImage& img) {
  const Hparams& hp = m.hp;
  const int64_t d = hp.d_model, P = hp.max_source_positions, L = hp.num_labels, any = vx_common::kAnyDim;
  // Upper bound on the tensors created below: 7 for the encoder, 15 per layer and 12 for the
  // attention-pooling head, the larger of the two heads (the other has 4). Four layers give 7 + 60
  // + 12 = 79. Adding a weight means raising this count, or the context runs out of room.
  const size_t n_weights = 7 + 15 * static_cast<size_t>(hp.n_layers) + 12;
  // The last field is no_alloc: the context holds only tensor descriptions, and the data goes into
  // the backend buffer allocated at the end.
  ggml_init_params wp{ggml_tensor_overhead() * n_weights, nullptr, true};
  m.weight_ctx = vx_common::new_context(wp);
  if (m.weight_ctx == nullptr) throw runtime_error("failed to allocate backend weight context");
  WeightLoader w(img, m.weight_ctx);

  m.conv1_w = w.matrix("encoder.conv1.weight", {3, hp.n_mels, d});
  m.conv1_b = w.vector("encoder.conv1.bias", d);
  m.conv2_w = w.matrix("encoder.conv2.weight", {3, d, d});
  m.conv2_b = w.vector("encoder.conv2.bias", d);
  // Passing kVector restricts the stored type to F32, while the shape is still checked as a
  // two-dimensional matrix.
  m.positions = w.matrix("encoder.embed_positions.weight", {d, P}, kVector);
  m.enc_ln_w = w.vector("encoder.layer_norm.weight", d);
  m.enc_ln_b = w.vector("encoder.layer_norm.bias", d);
  m.layers.resize(static_cast<size_t>(hp.n_layers));
  for (int32_t i = 0; i < hp.n_layers; ++i) {
    const std::string p = "encoder.layers." + std::to_string(i) + ".";
    LayerTensors& l = m.layers[static_cast<size_t>(i)];
    l.attn_ln_w = w.vector(p + "self_attn_layer_norm.weight", d);
    l.attn_ln_b = w.vector(p + "self_attn_layer_norm.bias", d);
    l.q_w = w.matrix(p + "self_attn.q_proj.weight", {d, d});
    l.q_b = w.vector(p + "self_attn.q_proj.bias", d);
    // The key projection has a weight but no bias; fuse_projections fills its part of the fused
    // bias with zeros.
    l.k_w = w.matrix(p + "self_attn.k_proj.weight", {d, d});
    l.v_w = w.matrix(p + "self_attn.v_proj.weight", {d, d});
    l.v_b = w.vector(p + "self_attn.v_proj.bias", d);
    l.out_w = w.matrix(p + "self_attn.out_proj.weight", {d, d});
    l.out_b = w.vector(p + "self_attn.out_proj.bias", d);
    l.ffn_ln_w = w.vector(p + "final_layer_norm.weight", d);
    l.ffn_ln_b = w.vector(p + "final_layer_norm.bias", d);
    // The feed-forward width is taken from this weight rather than from hp.ffn_dim, and the fc1
    // bias and fc2 weight must then agree with it.
    l.fc1_w = w.matrix(p + "fc1.weight", {d, any});
    l.fc1_b = w.vector(p + "fc1.bias", l.fc1_w->ne[1]);
    l.fc2_w = w.matrix(p + "fc2.weight", {l.fc1_w->ne[1], d});
    l.fc2_b = w.vector(p + "fc2.bias", d);
    // The fused projection concatenates the three as bytes.
    if (l.k_w->type != l.q_w->type || l.v_w->type != l.q_w->type || l.q_w->type != m.layers[0].q_w->type)
      invalid(fmt::format("query, key and value weights of {} differ in type", ggml_get_name(l.q_w)));
  }
  // Only the tensors of the selected head are looked up. Those of the other head keep their null
  // pointers.
  if (m.attention_pooling) {
    m.pool0_w = w.matrix("pool_attention.0.weight", {d, any});
    const int64_t A = m.pool0_w->ne[1];
    m.pool0_b = w.vector("pool_attention.0.bias", A);
    m.pool2_w = w.matrix("pool_attention.2.weight", {A, 1});
    m.pool2_b = w.vector("pool_attention.2.bias", 1);
    // Widths chain through the head: H1 comes from this weight and H2 from classifier.4, and the
    // last weight must map H2 to the number of labels.
    m.cls0_w = w.matrix("classifier.0.weight", {d, any});
    const int64_t H1 = m.cls0_w->ne[1];
    m.cls0_b = w.vector("classifier.0.bias", H1);
    m.cls1_w = w.vector("classifier.1.weight", H1);
    m.cls1_b = w.vector("classifier.1.bias", H1);
    m.cls4_w = w.matrix("classifier.4.weight", {H1, any});
    const int64_t H2 = m.cls4_w->ne[1];
    m.cls4_b = w.vector("classifier.4.bias", H2);
    m.cls6_w = w.matrix("classifier.6.weight", {H2, L});
    m.cls6_b = w.vector("classifier.6.bias", L);
  } else {
    // The projector's output width p is read from the file, not from hp.classifier_proj_size, and
    // the classifier weight has to accept it.
    m.projector_w = w.matrix("projector.weight", {d, any});
    const int64_t p = m.projector_w->ne[1];
    m.projector_b = w.vector("projector.bias", p);
    m.classifier_w = w.matrix("classifier.weight", {p, L});
    m.classifier_b = w.vector("classifier.bias", L);
  }
  // Allocates memory for the tensors present in the context at this moment, so new weights must be
  // created above this call. Only then can upload write data.
  m.weight_buffer = ggml_backend_alloc_ctx_tensors_from_buft(
      m.weight_ctx, ggml_backend_dev_buffer_type(ggml_backend_get_device(m.backend)));
  if (m.weight_buffer == nullptr) throw runtime_error("failed to allocate backend weight buffer");
  w.upload();
}

// The front end's filter bank, stored [n_freqs, n_mels] or [n_mels, n_freqs].
mel::MelFilterBank read_filters(const vx_common::GgufImage& img, uint32_t n_mels, uint32_t n_freqs) {
  // Tries one orientation first and the transposed one only after a shape mismatch. When n_mels
  // equals n_freqs the two shapes are the same, so the first is taken.
  vx_common::TensorCheck c = img.expect_tensor("mel_filters", {GGML_TYPE_F32}, {n_freqs, n_mels});
  if (c.status == vx_common::TensorStatus::WrongShape)
    c = img.expect_tensor("mel_filters", {GGML_TYPE_F32}, {n_mels, n_freqs});
  if (c.status == vx_common::TensorStatus::NotFound) throw runtime_error("missing tensor: mel_filters");
  if (!c.ok()) invalid(c.error);
  // Both orientations hold the same number of values; 80 bands and 201 frequencies make 16080
  // floats.
  std::vector<float> v(static_cast<size_t>(n_mels) * n_freqs);
  if (img.read_data(c.info, v.data(), v.size() * sizeof(float)) != vx_common::TensorStatus::Ok)
    throw runtime_error("failed to read tensor data: mel_filters");
  // The stored dimensions go along with the wanted ones, since the data is still in whichever
  // orientation the file used.
  return mel::mel_filters_from_tensor(v.data(), c.info.ne[0], c.info.ne[1], n_mels, n_freqs);
}

// One [d, 3d] matrix and one [3d] bias per layer, so each layer runs a single
// projection product. If the buffer for them cannot be allocated the load
// fails: unfilled fused tensors must never reach a graph.
void fuse_projections(Model& m) {
  const int64_t d = m.hp.d_model;
  // Room for two tensor descriptions per layer plus some slack; again no tensor data lives in the
  // context.
  ggml_init_params p{ggml_tensor_overhead() * 2 * m.layers.size() + 1024, nullptr, true};
  m.fused_ctx = vx_common::new_context(p);
  if (m.fused_ctx == nullptr) return;  // the graph then uses the separate projections
  for (size_t i = 0; i < m.layers.size(); ++i) {
    LayerTensors& l = m.layers[i];
    // One type can serve all layers because load_weights has refused a file whose query, key and
    // value weights differ in type, within a layer or from layer 0.
    l.qkv_w = ggml_new_tensor_2d(m.fused_ctx, m.layers[0].q_w->type, d, 3 * d);
    l.qkv_b = ggml_new_tensor_1d(m.fused_ctx, GGML_TYPE_F32, 3 * d);
    ggml_set_name(l.qkv_w, fmt::format("encoder.layers.{}.self_attn.qkv.weight", i).c_str());
    ggml_set_name(l.qkv_b, fmt::format("encoder.layers.{}.self_attn.qkv.bias", i).c_str());
  }
  ggml_backend_buffer_type_t buft = ggml_backend_dev_buffer_type(ggml_backend_get_device(m.backend));
  m.fused_buffer = alloc_fused_buffer(m.fused_ctx, buft);
  if (m.fused_buffer == nullptr) {
    // Clears the pointers before throwing, so no layer is left referring to a fused tensor without
    // memory.
    for (LayerTensors& l : m.layers) l.qkv_w = l.qkv_b = nullptr;
    throw runtime_error("failed to allocate backend buffer for fused attention projections");
  }
  std::vector<uint8_t> bytes;
  std::vector<float> bias(static_cast<size_t>(3 * d));
  for (LayerTensors& l : m.layers) {
    // Query, key and value weights are all [d, d] of one type, so this size holds for the three of
    // them.
    const size_t S = ggml_nbytes(l.q_w);
    bytes.resize(S);
    ggml_tensor* parts[3] = {l.q_w, l.k_w, l.v_w};
    for (size_t k = 0; k < 3; ++k) {
      ggml_backend_tensor_get(parts[k], bytes.data(), 0, S);
      // Dimension 0 is contiguous in ggml, so stacking along dimension 1 is plain byte
      // concatenation: query at offset 0, key at S, value at 2S. The copy passes through host
      // memory, and the separate weights stay allocated.
      ggml_backend_tensor_set(l.qkv_w, bytes.data(), k * S, S);
    }
    std::fill(bias.begin(), bias.end(), 0.0f);
    ggml_backend_tensor_get(l.q_b, bias.data(), 0, static_cast<size_t>(d) * sizeof(float));
    // The value bias starts at float 2d. With d = 384, floats 0 to 383 hold the query bias, 384 to
    // 767 stay zero for the key, and 768 to 1151 hold the value bias.
    ggml_backend_tensor_get(l.v_b, bias.data() + 2 * d, 0, static_cast<size_t>(d) * sizeof(float));
    ggml_backend_tensor_set(l.qkv_b, bias.data(), 0, bias.size() * sizeof(float));
  }
}

// Does the work shared by both loaders. Metadata is read and validated before a backend is opened,
// so a file with bad sizes fails without touching a device.
std::unique_ptr<Model> build_model(const vx_common::GgufImage& img, const Options& options) {
  auto m = std::make_unique<Model>();
  m->options = options;
  if (m->options.backend.empty()) m->options.backend = "auto";
  // Settled before the backend and the thread pool are set up, so both get the same positive
  // count; 0 and negative values mean the hardware count.
  if (m->options.n_threads < 1) m->options.n_threads = hardware_threads();

  // Sizes, each bounded well beyond any real model so that a corrupt value
  // cannot ask for gigabytes before the tensors are checked against it.
  const std::string k = "whisper_classifier.";
  Hparams& hp = m->hp;
  hp.sample_rate = read_u32(img, k + "sample_rate", 1000, 192000);
  hp.n_fft = read_u32(img, k + "n_fft", 2, 8192);
  hp.hop_length = read_u32(img, k + "hop_length", 1, 8192);
  hp.n_mels = read_u32(img, k + "n_mels", 1, 1024);
  hp.max_source_positions = read_u32(img, k + "max_source_positions", 1, 1u << 14);
  // This bound matches the one on max_source_positions: 32768 frames give 32767 / 2 + 1 = 16384
  // positions, exactly 1 << 14.
  hp.expected_frames = read_u32(img, k + "expected_frames", 1, 1u << 15);
  hp.max_input_samples = read_u32(img, k + "max_input_samples", 1, 1u << 24);
  hp.d_model = read_u32(img, k + "d_model", 1, 1u << 14);
  hp.n_heads = read_u32(img, k + "n_heads", 1, 1024);
  hp.n_layers = read_u32(img, k + "n_layers", 1, 1024);
  hp.ffn_dim = read_u32(img, k + "ffn_dim", 1, 1u << 17);
  hp.classifier_proj_size = read_u32(img, k + "classifier_proj_size", 1, 1u << 17);
  hp.num_labels = read_u32(img, k + "num_labels", 1, 1u << 16);
  {
    const std::string key = k + "layer_norm_eps";
    const auto st = img.get_f32(key.c_str(), 0.0f, std::numeric_limits<float>::max(), &hp.layer_norm_eps);
    if (st != vx_common::KeyStatus::Ok) key_failure(img, st, key, "f32", "finite and >= 0");
  }
  {
    const std::string key = k + "pooling_type";
    std::string pooling;
    const auto st = img.get_str(key.c_str(), &pooling);
    if (st == vx_common::KeyStatus::WrongType) key_failure(img, st, key, "str", "");
    // Attention pooling needs the exact string "attention". A missing key or a different string
    // selects the mean-pooling head, and only a wrong type is an error.
    m->attention_pooling = st == vx_common::KeyStatus::Ok && pooling == "attention";
  }
  {
    const std::string key = k + "labels";
    const auto st = img.get_str_array(key.c_str(), 1u << 16, &m->labels);
    // Handled apart from key_failure, whose message would name only the outer stored type, and
    // that does not tell an array of strings from an array of numbers.
    if (st == vx_common::KeyStatus::WrongType) throw runtime_error("metadata key " + key + " is not an array of strings");
    if (st != vx_common::KeyStatus::Ok) key_failure(img, st, key, "array of str", "at most 65536 labels");
  }
  validate(*m);

  // Stored in the model at once, so the destructor frees the backend if a later step throws.
  m->backend = init_backend(m->options, m->options.n_threads);
  m->pool.attach(m->backend, m->options.n_threads, vx_common::PoolWait::Sleep);

  // Mel front end from the file's filter bank.
  const uint32_t n_freqs = static_cast<uint32_t>(hp.n_fft / 2 + 1);
  mel::MelFilterBank bank = read_filters(img, static_cast<uint32_t>(hp.n_mels), n_freqs);
  mel::MelConfig mc;
  mc.sample_rate = static_cast<uint32_t>(hp.sample_rate);
  mc.n_fft = static_cast<uint32_t>(hp.n_fft);
  mc.win_length = 0;
  mc.hop_length = static_cast<uint32_t>(hp.hop_length);
  mc.n_mels = static_cast<uint32_t>(hp.n_mels);
  // The fixed window and frame count are the pair validate has compared, so the window is long
  // enough for the frames asked for. The settings from preemphasis on are constants here and do
  // not come from the file.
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
  // The filter bank is moved in and must not be used afterwards. The processor is created on the
  // model's backend, which is why the destructor drops it before freeing that backend.
  m->mel = mel::MelProcessor::create(mc, std::move(bank), m->backend);

  load_weights(*m, img);
  // Must follow load_weights, since it reads the uploaded projections back from the backend.
  fuse_projections(*m);
  return m;
}

std::once_flag g_backends_loaded;

}  // namespace

int32_t hardware_threads() {
  const unsigned n = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when the count is unknown; one thread is used then.
  return n < 1 ? 1 : static_cast<int32_t>(n);
}

GraphCache& GraphCache::operator=(GraphCache&& o) noexcept {
  if (this != &o) {
    // Releases what this cache holds before taking over the other's handles, which would otherwise
    // leak. The self-check above keeps a self-move from destroying the graph.
    reset();
    // Exchanging with null leaves the source empty, so its destructor frees nothing and built()
    // returns false there.
    ctx = std::exchange(o.ctx, nullptr);
    alloc = std::exchange(o.alloc, nullptr);
    graph = std::exchange(o.graph, nullptr);
    input = std::exchange(o.input, nullptr);
    output = std::exchange(o.output, nullptr);
    batch = std::exchange(o.batch, 0);
  }
  return *this;
}

// Frees the allocator and the context and returns to the unbuilt state. Nulling the handles makes
// a second call harmless; graph, input and output are only cleared, not freed separately.
void GraphCache::reset() {
  if (alloc) ggml_gallocr_free(alloc);
  if (ctx) vx_common::free_context(ctx);
  alloc = nullptr;
  ctx = nullptr;
  graph = nullptr;
  input = output = nullptr;
  batch = 0;
}

// Buffers and cached graphs go before the backend they were allocated on, and each buffer goes
// before the context describing its tensors. The null checks let this run on a model whose loading
// stopped halfway. The pool member is destroyed after this body, hence after the backend.
Model::~Model() {
  batch.reset();
  single.reset();
  if (fused_buffer) ggml_backend_buffer_free(fused_buffer);
  if (fused_ctx) vx_common::free_context(fused_ctx);
  layers.clear();
  mel.reset();
  labels.clear();
  if (weight_buffer) ggml_backend_buffer_free(weight_buffer);
  if (backend) ggml_backend_free(backend);
  if (weight_ctx) vx_common::free_context(weight_ctx);
}

ggml_backend_t init_backend(const Options& options, int32_t n_threads) {
  // Loads the backend libraries once per process, however many models are opened; registry lookups
  // below depend on it.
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
    // Automatic choice falls back from CUDA to Metal to CPU. An explicitly named backend has no
    // fallback and ends in the exception below.
    backend = init_on_registry("CUDA");
    if (backend == nullptr) backend = init_metal();
    if (backend == nullptr) backend = init_on_registry("CPU");
  } else if (ggml_backend_dev_t dev = ggml_backend_dev_by_name(options.backend.c_str())) {
    // A name outside the fixed keywords is looked up as a single device, using the spelling given
    // rather than the lowercased key.
    backend = ggml_backend_dev_init(dev, nullptr);
  }
  if (backend == nullptr) {
    // Lists the devices ggml knows, with their registry names, so the caller can see which names
    // are available.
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
    // The thread setter is an optional function looked up by name. Backends that do not export it
    // return null and keep their own threading.
    auto set_threads =
        reinterpret_cast<ggml_backend_set_n_threads_t>(ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads"));
    if (set_threads) set_threads(backend, n_threads);
  }
  return backend;
}

std::unique_ptr<Model> load_model_file(const std::string& path, const Options& options) {
  // The image is local to this call. build_model uploads the weights and copies the labels before
  // it returns, and the loader referring to the image ends there too.
  vx_common::GgufImage img;
  if (!img.open_file(path)) throw runtime_error("failed to load GGUF model: " + path);
  if (!img.parse()) throw runtime_error("failed to load GGUF model: " + path + ": " + img.error());
  return build_model(img, options);
}

std::unique_ptr<Model> load_model_buffer(const void* data, size_t size, const Options& options) {
  vx_common::GgufImage img;
  if (!img.open(data, size)) throw runtime_error("fmemopen failed for GGUF buffer");
  // Parsing needs an opened image; its error text is included because it tells what in the buffer
  // was refused.
  if (!img.parse()) throw runtime_error("failed to load GGUF model from buffer: " + img.error());
  return build_model(img, options);
}

#ifdef KAVLO_TEST_HOOKS
namespace testing {
// Affects models loaded after the call, since the allocator is consulted only while projections
// are being fused.
void set_fused_buffer_allocator(BufferAllocator allocator) { fused_allocator() = std::move(allocator); }
}  // namespace testing
#endif

}  // namespace whisper_classifier

// Loading a Sortformer GGUF file: hyper-parameters, weights with their
// shapes and types checked, and the weights derived at load time (folded
// batch normalisation, fused query/key/value projections).
#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string>
#include <vector>

#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <gguf.h>

#include "sortformer_internal.h"
#include "vx_common/conv_front.hpp"
#include "vx_common/gguf_image.hpp"
#include "vx_common/gguf_weights.hpp"
#include "vx_common/context.hpp"

namespace sortformer {

namespace {

// Zero or less means no override: pre_channels() then falls back to kPreChannels.
int g_pre_channels_override = 0;

// How a tensor is used, which fixes the types it may be stored in.
enum class Kind {
  Matrix,  // multiplied by ggml_mul_mat: any type ggml converts to float
  Dense,   // used element-wise (norms, biases, convolution taps): F32
};

// Builds the set of types a Kind::Matrix tensor may have: the three float types plus whatever ggml
// counts as quantized. Integer types and F64 stay out, so expect() rejects them.
vx_common::TypeSet matrix_types() {
  vx_common::TypeSet t{GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_BF16};
  for (int i = 0; i < GGML_TYPE_COUNT; ++i)
    if (ggml_is_quantized(static_cast<ggml_type>(i))) t.add(static_cast<ggml_type>(i));
  return t;
}

// Carries the open file and the running verdict through the many expect() calls of one load. A
// failed check clears ok and the load goes on, so a single run logs each bad tensor instead of
// stopping at the first.
struct Loader {
  vx_common::GgufImage img;
  vx_common::TypeSet matrix = matrix_types();
  // Starts true and is only ever cleared. sortformer_load reads it once, after the last expect().
  bool ok = true;

  // The one place where a tensor is checked: present (or optional), stored
  // in a usable type, and of the expected shape once unit dimensions are
  // dropped on both sides.
  ggml_tensor* expect(const std::string& name, std::initializer_list<int64_t> ne, Kind kind, bool optional = false) {
    const vx_common::TypeSet types = kind == Kind::Dense ? vx_common::TypeSet{GGML_TYPE_F32} : matrix;
    const vx_common::TensorCheck c =
        img.expect_tensor(name.c_str(), types, std::vector<int64_t>(ne), vx_common::ShapeMatch::Squeezed);
    // Only absence is forgiven for an optional tensor. One that is present with a wrong type or
    // shape still fails the load below, so a null from an optional call with ok still true means
    // the file has no such tensor.
    if (optional && c.missing()) return nullptr;
    if (!c.ok()) {
      const int64_t* n = c.info.ne;
      if (c.status == vx_common::TensorStatus::NotFound)
        logger()->error("tensor '{}' not found in GGUF", name);
      else if (c.status == vx_common::TensorStatus::WrongType)
        logger()->error("tensor '{}' has unusable type {}", name, ggml_type_name(c.info.type));
      else if (c.status == vx_common::TensorStatus::WrongShape)
        logger()->error("tensor '{}' has shape [{}, {}, {}, {}], expected another", name, n[0], n[1], n[2], n[3]);
      else
        logger()->error("{}", c.error);
      ok = false;
      return nullptr;
    }
    return c.tensor;
  }
};

// The types scale_exactly can write back. Quantized tensors are excluded because scaling them
// would mean quantizing again.
bool float_type(const ggml_tensor* t) {
  return t->type == GGML_TYPE_F32 || t->type == GGML_TYPE_F16 || t->type == GGML_TYPE_BF16;
}

// Multiplies the values of a tensor of a float type by s (a power of two:
// exact) in place.
void scale_exactly(ggml_tensor* t, float s) {
  // Works on a float copy of the values and writes them back in the tensor's own type. The caller
  // must have tested float_type() first, since whatever is neither F32 nor F16 is written as BF16
  // here.
  auto v = vx_common::tensor_values_f32(t);
  for (float& x : v) x *= s;
  if (t->type == GGML_TYPE_F32) {
    ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
    return;
  }
  // F16 and BF16 are both two bytes wide, so one buffer of uint16_t serves either and only the
  // conversion differs.
  std::vector<uint16_t> half(v.size());
  if (t->type == GGML_TYPE_F16)
    ggml_fp32_to_fp16_row(v.data(), reinterpret_cast<ggml_fp16_t*>(half.data()), static_cast<int64_t>(v.size()));
  else
    ggml_fp32_to_bf16_row(v.data(), reinterpret_cast<ggml_bf16_t*>(half.data()), static_cast<int64_t>(v.size()));
  ggml_backend_tensor_set(t, half.data(), 0, half.size() * sizeof(uint16_t));
}

// Reads a required UINT32 key as an int32_t. On failure it logs, returns false and leaves *out as
// it was.
bool get_u32(const vx_common::GgufImage& img, const char* key, int32_t* out) {
  uint32_t v = 0;
  const vx_common::KeyStatus st = img.get_u32(key, &v);
  if (st == vx_common::KeyStatus::Missing) {
    logger()->error("key '{}' not found", key);
    return false;
  }
  if (st != vx_common::KeyStatus::Ok) {
    logger()->error("key '{}' is not UINT32", key);
    return false;
  }
  // The limit is 2^20 = 1048576, itself accepted. It keeps the cast to int32_t positive and lets a
  // product of two such values, at most 2^40, fit the int64_t dimensions computed in
  // sortformer_load.
  if (v > 1u << 20) {
    logger()->error("key '{}' out of range: {}", key, v);
    return false;
  }
  *out = static_cast<int32_t>(v);
  return true;
}

}  // namespace

// The channel count of the convolutional front end, which fixes the shapes expected of the
// enc.pre.conv tensors. sortformer_load copies it into m.pre_channels, so a later override does
// not alter that stored value.
int pre_channels() { return g_pre_channels_override > 0 ? g_pre_channels_override : kPreChannels; }

// Tries a discrete GPU, then an integrated one, then the CPU. A device that is found but fails to
// initialise is passed over for the next kind, so null comes back only when none of the three
// could be started. The caller owns the backend.
ggml_backend_t start_backend() {
  for (auto type : {GGML_BACKEND_DEVICE_TYPE_GPU, GGML_BACKEND_DEVICE_TYPE_IGPU, GGML_BACKEND_DEVICE_TYPE_CPU}) {
    if (ggml_backend_dev_t dev = ggml_backend_dev_by_type(type)) {
      if (ggml_backend_t b = ggml_backend_dev_init(dev, nullptr)) return b;
    }
  }
  return nullptr;
}

// Negative counts are stored as 0, and the model and its pool are given the same number.
void set_cpu_threads(SortformerModel& m, int n_threads) {
  m.cpu_threads = std::max(0, n_threads);
  m.pool.set_n_threads(m.cpu_threads);
}

// Fills m in a fixed order: hyper-parameters, tensor checks, backend and weight buffer, tensor
// data, then the derived weights computed from that data. A false return may come after m has
// already received its context, backend or buffers; they stay in m and are not released here.
bool sortformer_load(const std::string& path, SortformerModel& m) {
  logger()->info("loading model from '{}'", path);
  Loader L;
  if (!L.img.open_file(path)) {
    logger()->error("failed to open '{}'", path);
    return false;
  }
  // The header check also keeps every tensor's bytes inside the file.
  if (!L.img.parse()) {
    logger()->error("malformed GGUF file '{}': {}", path, L.img.error());
    return false;
  }

  Hparams& hp = m.hp;
  // Ties a key to the field it fills. The pointers go straight into m.hp, so values that were read
  // remain there even if the load fails later.
  struct KeyRef {
    const char* key;
    int32_t* dst;
  };
  const KeyRef keys[] = {
      {"sortformer.sample_rate", &hp.sample_rate},
      {"sortformer.n_mels", &hp.n_mels},
      {"sortformer.n_fft", &hp.n_fft},
      {"sortformer.window_samples", &hp.window_samples},
      {"sortformer.hop_samples", &hp.hop_samples},
      {"sortformer.encoder.d_model", &hp.enc_d_model},
      {"sortformer.encoder.n_layers", &hp.enc_n_layers},
      {"sortformer.encoder.n_heads", &hp.enc_n_heads},
      {"sortformer.encoder.conv_kernel", &hp.enc_conv_kernel},
      {"sortformer.encoder.subsampling_factor", &hp.enc_subsampling},
      {"sortformer.encoder.ff_expansion", &hp.enc_ff_expansion},
      {"sortformer.transformer.d_model", &hp.tf_d_model},
      {"sortformer.transformer.n_layers", &hp.tf_n_layers},
      {"sortformer.transformer.n_heads", &hp.tf_n_heads},
      {"sortformer.transformer.inner_size", &hp.tf_inner_size},
      {"sortformer.n_speakers", &hp.n_speakers},
  };
  bool keys_ok = true;
  // get_u32 stands on the left of && so that it runs for each key even after a failure, and all
  // bad keys are logged in one go.
  for (const auto& k : keys) keys_ok = get_u32(L.img, k.key, k.dst) && keys_ok;
  // Absent, of another type or not finite: no dither.
  hp.dither = 0.0f;
  L.img.get_f32("sortformer.dither", -FLT_MAX, FLT_MAX, &hp.dither);
  if (!keys_ok) return false;
  logger()->info("enc_d_model={} enc_layers={} tf_d_model={} tf_layers={} n_spk={}", hp.enc_d_model, hp.enc_n_layers,
                 hp.tf_d_model, hp.tf_n_layers, hp.n_speakers);
  // Every width divides something later, and the front end has exactly
  // three stride-2 stages.
  for (const auto& k : keys) {
    // The two layer counts are told apart by address and may be 0, which gives an empty stack. The
    // rest must be non-zero before the next check, which takes remainders by the head counts.
    if (*k.dst == 0 && k.dst != &hp.enc_n_layers && k.dst != &hp.tf_n_layers) {
      logger()->error("key '{}' is 0", k.key);
      return false;
    }
  }
  // Each width must split evenly among its heads: 512 over 8 gives 64 channels a head, while 500
  // over 8 leaves 4 and is refused. The convolution kernel must be odd, so that it has a centre
  // tap, and the window must fit in the FFT.
  if (hp.enc_subsampling != 8 || hp.enc_d_model % hp.enc_n_heads != 0 || hp.tf_d_model % hp.tf_n_heads != 0 ||
      hp.enc_conv_kernel % 2 == 0 || hp.window_samples > hp.n_fft) {
    logger()->error("unsupported hyper-parameters in '{}'", path);
    return false;
  }

  // Held as int64_t so that products such as C * F and ffd are formed in 64 bits.
  const int64_t d = hp.enc_d_model, h = hp.tf_d_model, C = pre_channels(), K = hp.enc_conv_kernel;
  // F is what subsampled() leaves of the mel axis. The front end's output is flattened over
  // channels and F, which is why enc.pre.out takes C * F inputs.
  const int64_t F = subsampled(hp.n_mels), ffd = hp.enc_ff_expansion * d, H = hp.enc_n_heads;
  m.pre_channels = static_cast<int>(C);
  const auto M = Kind::Matrix, D = Kind::Dense;
  // Shapes are in ggml's order, fastest dimension first. {3, 3, 1, C} is a depthwise 3x3 kernel,
  // nine taps for each of C channels, and {1, 1, C, C} is a pointwise convolution, in effect a C
  // by C matrix.
  m.pre0_w = L.expect("enc.pre.conv.0.weight", {3, 3, 1, C}, D);
  m.pre0_b = L.expect("enc.pre.conv.0.bias", {C}, D);
  m.pre2_w = L.expect("enc.pre.conv.2.weight", {3, 3, 1, C}, D);
  m.pre2_b = L.expect("enc.pre.conv.2.bias", {C}, D);
  m.pre3_w = L.expect("enc.pre.conv.3.weight", {1, 1, C, C}, D);
  m.pre3_b = L.expect("enc.pre.conv.3.bias", {C}, D);
  m.pre5_w = L.expect("enc.pre.conv.5.weight", {3, 3, 1, C}, D);
  m.pre5_b = L.expect("enc.pre.conv.5.bias", {C}, D);
  m.pre6_w = L.expect("enc.pre.conv.6.weight", {1, 1, C, C}, D);
  m.pre6_b = L.expect("enc.pre.conv.6.bias", {C}, D);
  m.pre_out_w = L.expect("enc.pre.out.weight", {C * F, d}, M);
  m.pre_out_b = L.expect("enc.pre.out.bias", {d}, D);
  // The vector gets its full size before any layer is filled, with default-constructed layers
  // whose tensors are then looked up by index.
  m.enc.assign(static_cast<size_t>(hp.enc_n_layers), ConformerLayer{});
  for (int32_t i = 0; i < hp.enc_n_layers; ++i) {
    ConformerLayer& l = m.enc[static_cast<size_t>(i)];
    const std::string p = "enc.l." + std::to_string(i);
    l.norm_ff1_w = L.expect(p + ".norm_ff1.weight", {d}, D);
    l.norm_ff1_b = L.expect(p + ".norm_ff1.bias", {d}, D);
    l.ff1_l1_w = L.expect(p + ".ff1.l1.weight", {d, ffd}, M);
    // The trailing true marks a bias that the file may omit; its pointer is then null and later
    // code has to test it.
    l.ff1_l1_b = L.expect(p + ".ff1.l1.bias", {ffd}, D, true);
    l.ff1_l2_w = L.expect(p + ".ff1.l2.weight", {ffd, d}, M);
    l.ff1_l2_b = L.expect(p + ".ff1.l2.bias", {d}, D, true);
    l.norm_sa_w = L.expect(p + ".norm_sa.weight", {d}, D);
    l.norm_sa_b = L.expect(p + ".norm_sa.bias", {d}, D);
    l.sa_q_w = L.expect(p + ".sa.q.weight", {d, d}, M);
    // The query, key and value biases are required, because the folding below reads them without a
    // null test.
    l.sa_q_b = L.expect(p + ".sa.q.bias", {d}, D);
    l.sa_k_w = L.expect(p + ".sa.k.weight", {d, d}, M);
    l.sa_k_b = L.expect(p + ".sa.k.bias", {d}, D);
    l.sa_v_w = L.expect(p + ".sa.v.weight", {d, d}, M);
    l.sa_v_b = L.expect(p + ".sa.v.bias", {d}, D);
    l.sa_out_w = L.expect(p + ".sa.out.weight", {d, d}, M);
    l.sa_out_b = L.expect(p + ".sa.out.bias", {d}, D, true);
    l.sa_pos_w = L.expect(p + ".sa.pos_w.weight", {d, d}, M);
    // One row of d / H values per head: with d = 512 and H = 8 this is 64 by 8.
    l.sa_pos_bias_u = L.expect(p + ".sa.pos_bias_u", {d / H, H}, D);
    l.sa_pos_bias_v = L.expect(p + ".sa.pos_bias_v", {d / H, H}, D);
    l.norm_c_w = L.expect(p + ".norm_c.weight", {d}, D);
    l.norm_c_b = L.expect(p + ".norm_c.bias", {d}, D);
    l.pw1_w = L.expect(p + ".conv.pw1.weight", {d, 2 * d}, M);
    l.pw1_b = L.expect(p + ".conv.pw1.bias", {2 * d}, D, true);
    // Channel c's K taps lie together, at c * K, which the batch normalisation folding relies on.
    l.dw_w = L.expect(p + ".conv.dw.weight", {K, d}, D);
    l.dw_b = L.expect(p + ".conv.dw.bias", {d}, D);
    l.bn_w = L.expect(p + ".conv.bn.weight", {d}, D);
    l.bn_b = L.expect(p + ".conv.bn.bias", {d}, D);
    l.bn_mean = L.expect(p + ".conv.bn.mean", {d}, D);
    l.bn_var = L.expect(p + ".conv.bn.var", {d}, D);
    l.pw2_w = L.expect(p + ".conv.pw2.weight", {d, d}, M);
    l.pw2_b = L.expect(p + ".conv.pw2.bias", {d}, D, true);
    l.norm_ff2_w = L.expect(p + ".norm_ff2.weight", {d}, D);
    l.norm_ff2_b = L.expect(p + ".norm_ff2.bias", {d}, D);
    l.ff2_l1_w = L.expect(p + ".ff2.l1.weight", {d, ffd}, M);
    l.ff2_l1_b = L.expect(p + ".ff2.l1.bias", {ffd}, D, true);
    l.ff2_l2_w = L.expect(p + ".ff2.l2.weight", {ffd, d}, M);
    l.ff2_l2_b = L.expect(p + ".ff2.l2.bias", {d}, D, true);
    l.norm_out_w = L.expect(p + ".norm_out.weight", {d}, D);
    l.norm_out_b = L.expect(p + ".norm_out.bias", {d}, D);
  }
  m.proj_w = L.expect("sf_mod.enc_proj.weight", {d, h}, M);
  m.proj_b = L.expect("sf_mod.enc_proj.bias", {h}, D, true);
  const int64_t inner = hp.tf_inner_size;
  m.tf.assign(static_cast<size_t>(hp.tf_n_layers), TransformerLayer{});
  for (int32_t i = 0; i < hp.tf_n_layers; ++i) {
    TransformerLayer& l = m.tf[static_cast<size_t>(i)];
    const std::string p = "tf_enc.layers." + std::to_string(i);
    l.ln1_w = L.expect(p + ".ln1.weight", {h}, D);
    l.ln1_b = L.expect(p + ".ln1.bias", {h}, D);
    l.q_w = L.expect(p + ".attn.q.weight", {h, h}, M);
    l.q_b = L.expect(p + ".attn.q.bias", {h}, D);
    l.k_w = L.expect(p + ".attn.k.weight", {h, h}, M);
    l.k_b = L.expect(p + ".attn.k.bias", {h}, D);
    l.v_w = L.expect(p + ".attn.v.weight", {h, h}, M);
    l.v_b = L.expect(p + ".attn.v.bias", {h}, D);
    l.out_w = L.expect(p + ".attn.out_proj.weight", {h, h}, M);
    l.out_b = L.expect(p + ".attn.out_proj.bias", {h}, D, true);
    l.ln2_w = L.expect(p + ".ln2.weight", {h}, D);
    l.ln2_b = L.expect(p + ".ln2.bias", {h}, D);
    l.fc_in_w = L.expect(p + ".ffn.fc_in.weight", {h, inner}, M);
    l.fc_in_b = L.expect(p + ".ffn.fc_in.bias", {inner}, D, true);
    l.fc_out_w = L.expect(p + ".ffn.fc_out.weight", {inner, h}, M);
    l.fc_out_b = L.expect(p + ".ffn.fc_out.bias", {h}, D, true);
  }
  m.head1_w = L.expect("sf_mod.head_fc1.weight", {h, h}, M);
  m.head1_b = L.expect("sf_mod.head_fc1.bias", {h}, D, true);
  m.head2_w = L.expect("sf_mod.head_fc2.weight", {h, hp.n_speakers}, M);
  m.head2_b = L.expect("sf_mod.head_fc2.bias", {hp.n_speakers}, D, true);
  // Up to here required pointers may be null. Past this line each one is set, and only the
  // optional biases still need a test.
  if (!L.ok) return false;

  // Borrowed from L.img and valid until release_metadata() below, so names and offsets must be
  // read before that call.
  const gguf_context* gguf = L.img.gguf();
  const size_t data_off = gguf_get_data_offset(gguf);
  const int64_t n_tensors = gguf_get_n_tensors(gguf);
  // The model takes over the context that holds the tensor headers. The pointers stored in m point
  // into it, so it has to outlive them.
  m.meta_ctx = L.img.take_meta();

  m.backend = start_backend();
  if (!m.backend) {
    logger()->error("no ggml device available");
    return false;
  }
  // Long graphs, and the streams of a meeting take turns on this backend.
  m.pool.attach(m.backend, 0, vx_common::PoolWait::Sleep);
  ggml_backend_buffer_type_t buft = ggml_backend_get_default_buffer_type(m.backend);
  // Makes one buffer for all tensors of the context and gives each its place in it. The contents
  // are undefined until the read loop below has run.
  m.weights_buf = ggml_backend_alloc_ctx_tensors_from_buft(m.meta_ctx, buft);
  if (!m.weights_buf) {
    logger()->error("failed to allocate the weight buffer");
    return false;
  }
  logger()->info("weights on {} ({:.1f} MB)", ggml_backend_name(m.backend),
                 ggml_backend_buffer_get_size(m.weights_buf) / 1024.0 / 1024.0);

  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    logger()->error("failed to re-open '{}' for tensor data", path);
    return false;
  }
  // One buffer reused for all tensors, grown to the largest seen, so host memory follows the
  // biggest tensor and not the whole file.
  std::vector<uint8_t> staging;
  for (int64_t i = 0; i < n_tensors; ++i) {
    ggml_tensor* t = ggml_get_tensor(m.meta_ctx, gguf_get_tensor_name(gguf, i));
    if (!t) continue;
    const size_t n = ggml_nbytes(t);
    if (staging.size() < n) staging.resize(n);
    const long off = static_cast<long>(data_off + gguf_get_tensor_offset(gguf, i));
    if (std::fseek(f, off, SEEK_SET) != 0 || std::fread(staging.data(), 1, n, f) != n) {
      logger()->error("short read of tensor '{}' in '{}'", ggml_get_name(t), path);
      std::fclose(f);
      return false;
    }
    // The bytes are copied before this returns, so the next tensor can overwrite the staging
    // buffer.
    ggml_backend_tensor_set(t, staging.data(), 0, n);
  }
  std::fclose(f);
  L.img.release_metadata();

  // Six tensors per conformer layer, two per transformer layer, and five for the front end with
  // room for one more. With 2 and 3 layers that is 12 + 6 + 6 = 24 headers. A tensor added below
  // must be counted here, or the context runs out of space.
  const size_t n_derived = 6 * m.enc.size() + 2 * m.tf.size() + 6;
  // The last field is no_alloc: the context holds headers only, and the data goes into derived_buf
  // on the backend.
  ggml_init_params dp{n_derived * ggml_tensor_overhead(), nullptr, true};
  m.derived_ctx = vx_common::new_context(dp);
  if (!m.derived_ctx) return false;
  m.pre0_taps = ggml_new_tensor_2d(m.derived_ctx, GGML_TYPE_F32, C, 9);
  m.pre2_taps = ggml_new_tensor_2d(m.derived_ctx, GGML_TYPE_F32, C, 9);
  m.pre5_taps = ggml_new_tensor_2d(m.derived_ctx, GGML_TYPE_F32, C, 9);
  m.pre3_half = ggml_new_tensor_2d(m.derived_ctx, GGML_TYPE_F16, C, C);
  m.pre6_half = ggml_new_tensor_2d(m.derived_ctx, GGML_TYPE_F16, C, C);
  // The fused projections stay F32 where the file's matrices are F32, and
  // are half precision otherwise: products of F16 matrices run at twice the
  // speed, and the folded values round once more to their file's precision.
  auto fused_type = [](const ggml_tensor* w) { return w->type == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16; };
  for (auto& l : m.enc) {
    l.dw_taps = ggml_new_tensor_2d(m.derived_ctx, GGML_TYPE_F32, K, d);
    l.conv_shift = ggml_new_tensor_1d(m.derived_ctx, GGML_TYPE_F32, d);
    // The query matrix alone decides the type of the fused pair; the keys are converted to it
    // whatever their own type.
    l.qk_w = ggml_new_tensor_2d(m.derived_ctx, fused_type(l.sa_q_w), d, 2 * d);
    l.qk_b = ggml_new_tensor_1d(m.derived_ctx, GGML_TYPE_F32, 2 * d);
    l.v_w = ggml_new_tensor_2d(m.derived_ctx, fused_type(l.sa_v_w), d, d);
    // There is no tensor for the values' bias: it is carried through the output projection into
    // this one.
    l.attn_out_b = ggml_new_tensor_1d(m.derived_ctx, GGML_TYPE_F32, d);
  }
  for (auto& l : m.tf) {
    l.qkv_w = ggml_new_tensor_2d(m.derived_ctx, fused_type(l.q_w), h, 3 * h);
    l.qkv_b = ggml_new_tensor_1d(m.derived_ctx, GGML_TYPE_F32, 3 * h);
  }
  m.derived_buf = ggml_backend_alloc_ctx_tensors_from_buft(m.derived_ctx, buft);
  if (!m.derived_buf) {
    logger()->error("failed to allocate the derived weight buffer");
    return false;
  }
  // Needs both buffers in place and the file's weights already uploaded, since the values are read
  // back from the backend.
  for (auto [from, to] : {std::pair{m.pre0_w, m.pre0_taps}, {m.pre2_w, m.pre2_taps}, {m.pre5_w, m.pre5_taps}}) {
    // The file keeps the nine taps of a channel together, while the derived tensor keeps the C
    // channels of a tap together. With C = 4, tap 5 of channel 2 moves from element 2 * 9 + 5 = 23
    // to element 5 * 4 + 2 = 22.
    const auto taps = vx_common::transpose_taps(vx_common::tensor_values_f32(from), C);
    ggml_backend_tensor_set(to, taps.data(), 0, taps.size() * sizeof(float));
  }
  for (auto [from, to] : {std::pair{m.pre3_w, m.pre3_half}, {m.pre6_w, m.pre6_half}}) {
    const auto v = vx_common::tensor_values_f32(from);
    std::vector<ggml_fp16_t> half(v.size());
    ggml_fp32_to_fp16_row(v.data(), half.data(), static_cast<int64_t>(v.size()));
    ggml_backend_tensor_set(to, half.data(), 0, half.size() * sizeof(ggml_fp16_t));
  }
  // Writes n floats from `from` on into dst at element `at`, in dst's type.
  auto set_values = [](ggml_tensor* dst, const float* from, size_t n, size_t at) {
    if (dst->type == GGML_TYPE_F32) {
      ggml_backend_tensor_set(dst, from, at * sizeof(float), n * sizeof(float));
      return;
    }
    std::vector<ggml_fp16_t> half(n);
    ggml_fp32_to_fp16_row(from, half.data(), static_cast<int64_t>(n));
    ggml_backend_tensor_set(dst, half.data(), at * sizeof(ggml_fp16_t), n * sizeof(ggml_fp16_t));
  };
  // Stacks the parts one after another. A matrix stores its rows of inputs contiguously, so
  // appending whole matrices adds output rows: three of h by h become one of h by 3h, with the
  // outputs in the order of the list.
  auto fuse = [&](ggml_tensor* dst, std::initializer_list<const ggml_tensor*> parts) {
    std::vector<float> all;
    for (const ggml_tensor* p : parts) {
      auto v = vx_common::tensor_values_f32(p);
      all.insert(all.end(), v.begin(), v.end());
    }
    set_values(dst, all.data(), all.size(), 0);
  };
  for (auto& l : m.enc) {
    // Batch normalisation after the depthwise convolution and its bias:
    // s (conv(y) + b) + (beta - s mu), so the taps of channel c scaled by
    // s_c and one shift b s + beta - s mu.
    const auto w = vx_common::tensor_values_f32(l.bn_w), b = vx_common::tensor_values_f32(l.bn_b),
               mu = vx_common::tensor_values_f32(l.bn_mean), var = vx_common::tensor_values_f32(l.bn_var),
               dw_b = vx_common::tensor_values_f32(l.dw_b);
    // A host copy: the scaled taps go to dw_taps, and dw_w keeps the file's values.
    auto taps = vx_common::tensor_values_f32(l.dw_w);
    std::vector<float> shift(static_cast<size_t>(d));
    for (size_t c = 0; c < shift.size(); ++c) {
      // The small constant keeps the root above zero for a channel whose variance is 0. It is part
      // of the normalisation, so changing it would change the results.
      const float scale = w[c] / std::sqrt(var[c] + 1e-5f);
      // With scale 1, a convolution bias of 0.5, beta 0.1 and mean 0.25, the shift is 0.5 + (0.1 -
      // 0.25) = 0.35.
      shift[c] = scale * dw_b[c] + (b[c] - scale * mu[c]);
      for (size_t k = 0; k < static_cast<size_t>(K); ++k) taps[c * K + k] *= scale;
    }
    ggml_backend_tensor_set(l.dw_taps, taps.data(), 0, taps.size() * sizeof(float));
    ggml_backend_tensor_set(l.conv_shift, shift.data(), 0, shift.size() * sizeof(float));
    // The attention's layer norm, g * n + beta, folded into the projection
    // after it: W (g * n + beta) + c = (W diag g) n + (W beta + c).
    std::vector<float> qkv_w, qkv_b;
    // The order query, key, value matters: the first two thirds become qk_w and qk_b, the last
    // third v_w and the value bias. The loop over biases must use the same order.
    for (const ggml_tensor* p : {l.sa_q_w, l.sa_k_w, l.sa_v_w}) {
      const auto v = vx_common::tensor_values_f32(p);
      qkv_w.insert(qkv_w.end(), v.begin(), v.end());
    }
    for (const ggml_tensor* p : {l.sa_q_b, l.sa_k_b, l.sa_v_b}) {
      const auto v = vx_common::tensor_values_f32(p);
      qkv_b.insert(qkv_b.end(), v.begin(), v.end());
    }
    const auto g = vx_common::tensor_values_f32(l.norm_sa_w), beta = vx_common::tensor_values_f32(l.norm_sa_b);
    for (size_t o = 0; o < qkv_b.size(); ++o) {
      // The sum over d products runs in double, to limit rounding before the result is stored as
      // float.
      double acc = qkv_b[o];
      for (size_t i = 0; i < static_cast<size_t>(d); ++i) {
        float& x = qkv_w[o * d + i];
        // The bias takes the weight as it was before the gain, so this must come before the
        // multiplication below. For one channel with W = 2, g = 3, beta = 0.5 and c = 1, the bias
        // becomes 2 and the weight 6; n = 4 then gives 26 either way.
        acc += static_cast<double>(x) * beta[i];
        x *= g[i];
      }
      qkv_b[o] = static_cast<float>(acc);
    }
    const size_t dd = static_cast<size_t>(d) * d;
    set_values(l.qk_w, qkv_w.data(), 2 * dd, 0);
    ggml_backend_tensor_set(l.qk_b, qkv_b.data(), 0, 2 * static_cast<size_t>(d) * sizeof(float));
    set_values(l.v_w, qkv_w.data() + 2 * dd, dd, 0);
    const auto wo = vx_common::tensor_values_f32(l.sa_out_w);
    std::vector<float> out_b(static_cast<size_t>(d), 0.0f);
    // A missing output bias counts as zeros, so attn_out_b exists for each layer whether or not
    // the file has one.
    if (l.sa_out_b) out_b = vx_common::tensor_values_f32(l.sa_out_b);
    // The last d entries, the values' bias with the layer norm's shift already in it. Softmax
    // weights sum to 1 over the keys, so a constant added to each value comes out of the attention
    // unchanged. It can therefore be added after the weighted sum, and so passes through the
    // output projection as a constant.
    const float* vb = qkv_b.data() + 2 * d;
    for (size_t o = 0; o < out_b.size(); ++o) {
      double acc = out_b[o];
      // Computes W_out * vb + bias. With one channel, W_out = 3, vb = 2 and a bias of 1 give 7.
      for (size_t i = 0; i < static_cast<size_t>(d); ++i) acc += static_cast<double>(wo[o * d + i]) * vb[i];
      out_b[o] = static_cast<float>(acc);
    }
    ggml_backend_tensor_set(l.attn_out_b, out_b.data(), 0, out_b.size() * sizeof(float));
    // The feed-forward modules' half step, exact in the float types.
    if (float_type(l.ff1_l2_w) && float_type(l.ff2_l2_w)) {
      // 0.5 * (W x + b) equals (0.5 W) x + 0.5 b, so weight and bias must be halved together. Both
      // modules share ff_out_scale, so they are folded together or not at all; if either matrix is
      // quantized, the field keeps its value and the weights stay as loaded.
      for (ggml_tensor* t : {l.ff1_l2_w, l.ff1_l2_b, l.ff2_l2_w, l.ff2_l2_b})
        if (t) scale_exactly(t, 0.5f);
      l.ff_out_scale = 1.0f;
    }
  }
  // Here the three projections are only stacked. The gain and shift of ln1 are not folded in, and
  // the values' bias remains in the last third of qkv_b.
  for (auto& l : m.tf) {
    fuse(l.qkv_w, {l.q_w, l.k_w, l.v_w});
    fuse(l.qkv_b, {l.q_b, l.k_b, l.v_b});
  }
  // Comes last, when the weights hold their final values, the halved feed-forward matrices
  // included.
  if (!make_transposed(m)) {
    logger()->error("failed to allocate the transposed matrices");
    return false;
  }
  logger()->info("model loaded successfully");
  return true;
}

}  // namespace sortformer

#ifdef KAVLO_TEST_HOOKS
// Has to be called before sortformer_load to affect the shapes it expects. Passing 0 restores the
// built-in count.
void sortformer::set_pre_channels_for_testing(int channels) { g_pre_channels_override = channels; }
#endif

/*
 * Loads the weights of a conformer speech encoder from a GGUF file into backend buffers, builds
 * ggml graphs over them and runs one mel sequence at a time. Loading goes from metadata to
 * allocation to data, then derives tensors (repacked kernels, fused attention matrices, folded
 * batch norms) that the graph builders use beside the stored ones. A graph is fixed to one input
 * length, so EncoderGraphCache holds the current graph and some earlier ones, which share one
 * allocator and hence the same memory. Inputs that outlive a run must therefore be uploaded again
 * whenever a kept graph returns to use.
 */
#include "encoder.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <ggml-cpu.h>

#include "gguf_loader.h"
#include "logging.h"
#include "vx_common/context.hpp"
#include "vx_common/compute.hpp"

namespace parakeet {

namespace {

#ifdef KAVLO_TEST_HOOKS
// Guards g_hparams_override, which both the setter and encoder_hparams_for_init take under this
// lock.
std::mutex g_hparams_mu;
std::optional<EncoderHparams> g_hparams_override;
#endif

// Added to the running variance before the square root, so a channel whose variance is 0 gets the
// finite scale w / sqrt(1e-5), about 316 w, instead of a division by zero.
constexpr float kBatchNormEps = 1e-5f;

// Types a tensor may be stored in, by what the graphs do with it: the
// subsampling kernels are made F16 and the vectors F32 at load; matrix
// products take F32, F16 (made F32) or Q8_0 weights; the conformer
// convolutions run on F32 or F16 kernels.
const vx_common::TypeSet kKernelTypes{GGML_TYPE_F32, GGML_TYPE_F16};
const vx_common::TypeSet kVectorTypes{GGML_TYPE_F32, GGML_TYPE_F16};
const vx_common::TypeSet kLinearTypes{GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q8_0};
const vx_common::TypeSet kConvTypes{GGML_TYPE_F32, GGML_TYPE_F16};

// One file tensor of the encoder: its name, where the model keeps it, its
// shape and the types it may be stored in.
struct TensorSlot {
  std::string name;
  // Address of the pointer inside the model that loading fills in. For layer tensors it points
  // into an element of m.layers, so that vector must not be resized while slots are in use.
  ggml_tensor** slot;
  std::vector<int64_t> expected;  // ggml order; -1 = any size (taken from the file)
  vx_common::TypeSet types = kVectorTypes;
};

std::vector<TensorSlot> file_tensors(EncoderModel& m) {
  const auto& hp = m.hp;
  const int64_t d = hp.d_model, c = hp.sub_channels;
  // Input width of the output projection: the bands left after three stride-2 convolutions, times
  // the channels. It has to equal w * c at the end of build_subsampling; 80 bands shrink to 40, 20
  // and 10 there, so 256 channels would give 2560.
  const int64_t flat = stride2(stride2(stride2(hp.n_mels))) * c;
  const int64_t s = hp.d_model / hp.n_heads;
  std::vector<TensorSlot> v;
  const std::string pre = "encoder.pre_encode.";
  v.push_back({pre + "conv.0.weight", &m.conv0_w, {3, 3, 1, c}, kKernelTypes});
  v.push_back({pre + "conv.0.bias", &m.conv0_b, {c}});
  v.push_back({pre + "conv.2.weight", &m.conv2_w, {3, 3, 1, c}, kKernelTypes});
  v.push_back({pre + "conv.2.bias", &m.conv2_b, {c}});
  v.push_back({pre + "conv.3.weight", &m.conv3_w, {1, 1, c, c}, kKernelTypes});
  v.push_back({pre + "conv.3.bias", &m.conv3_b, {c}});
  v.push_back({pre + "conv.5.weight", &m.conv5_w, {3, 3, 1, c}, kKernelTypes});
  v.push_back({pre + "conv.5.bias", &m.conv5_b, {c}});
  v.push_back({pre + "conv.6.weight", &m.conv6_w, {1, 1, c, c}, kKernelTypes});
  v.push_back({pre + "conv.6.bias", &m.conv6_b, {c}});
  v.push_back({pre + "out.weight", &m.out_w, {flat, d}, kLinearTypes});
  v.push_back({pre + "out.bias", &m.out_b, {d}});
  for (int32_t i = 0; i < hp.n_layers; ++i) {
    // Needs m.layers to hold n_layers elements already, since the slots below take addresses
    // inside this one.
    EncoderLayer& L = m.layers[static_cast<size_t>(i)];
    const std::string p = fmt::format("encoder.layers.{}.", i);
    v.push_back({p + "norm_feed_forward1.weight", &L.norm_ff1_w, {d}});
    v.push_back({p + "norm_feed_forward1.bias", &L.norm_ff1_b, {d}});
    // The inner width is left open here and in linear2, so a mismatch between the two passes the
    // shape check; parakeet_encoder_load compares them once all the shapes are known.
    v.push_back({p + "feed_forward1.linear1.weight", &L.ff1_linear1, {d, -1}, kLinearTypes});
    v.push_back({p + "feed_forward1.linear2.weight", &L.ff1_linear2, {-1, d}, kLinearTypes});
    v.push_back({p + "norm_self_att.weight", &L.norm_att_w, {d}});
    v.push_back({p + "norm_self_att.bias", &L.norm_att_b, {d}});
    v.push_back({p + "self_attn.linear_q.weight", &L.linear_q, {d, d}, kLinearTypes});
    v.push_back({p + "self_attn.linear_k.weight", &L.linear_k, {d, d}, kLinearTypes});
    v.push_back({p + "self_attn.linear_v.weight", &L.linear_v, {d, d}, kLinearTypes});
    v.push_back({p + "self_attn.linear_out.weight", &L.linear_out, {d, d}, kLinearTypes});
    v.push_back({p + "self_attn.linear_pos.weight", &L.linear_pos, {d, d}, kLinearTypes});
    v.push_back({p + "self_attn.pos_bias_u", &L.pos_bias_u, {s, hp.n_heads}});
    v.push_back({p + "self_attn.pos_bias_v", &L.pos_bias_v, {s, hp.n_heads}});
    v.push_back({p + "norm_conv.weight", &L.norm_conv_w, {d}});
    v.push_back({p + "norm_conv.bias", &L.norm_conv_b, {d}});
    v.push_back({p + "conv.pointwise_conv1.weight", &L.pointwise_conv1, {1, d, 2 * d}, kConvTypes});
    v.push_back({p + "conv.depthwise_conv.weight", &L.depthwise_conv, {-1, 1, d}, kConvTypes});
    v.push_back({p + "conv.batch_norm.weight", &L.bn_w, {d}});
    v.push_back({p + "conv.batch_norm.bias", &L.bn_b, {d}});
    v.push_back({p + "conv.batch_norm.running_mean", &L.bn_mean, {d}});
    v.push_back({p + "conv.batch_norm.running_var", &L.bn_var, {d}});
    v.push_back({p + "conv.pointwise_conv2.weight", &L.pointwise_conv2, {1, d, d}, kConvTypes});
    v.push_back({p + "norm_feed_forward2.weight", &L.norm_ff2_w, {d}});
    v.push_back({p + "norm_feed_forward2.bias", &L.norm_ff2_b, {d}});
    v.push_back({p + "feed_forward2.linear1.weight", &L.ff2_linear1, {d, -1}, kLinearTypes});
    v.push_back({p + "feed_forward2.linear2.weight", &L.ff2_linear2, {-1, d}, kLinearTypes});
    v.push_back({p + "norm_out.weight", &L.norm_out_w, {d}});
    v.push_back({p + "norm_out.bias", &L.norm_out_b, {d}});
  }
  return v;
}

// Picks the type a tensor gets in memory. Four-dimensional weights become F16 even when stored as
// F32, and F16 vectors and matrices are widened to F32. The three-dimensional conformer kernels
// and Q8_0 matrices keep their stored type: an F16 [K, 1, d] kernel stays F16, while an F16 [d, d]
// matrix becomes F32.
ggml_type created_type(const std::string& name, size_t n_dims, ggml_type stored) {
  if (n_dims == 4 && name.find(".weight") != std::string::npos) return GGML_TYPE_F16;
  if ((n_dims == 1 || n_dims == 2) && stored == GGML_TYPE_F16) return GGML_TYPE_F32;
  return stored;
}

// Fills an allocated tensor from the file, either byte for byte or element by element between F32
// and F16. The pairs created_type can produce are exactly these, so a new rule there needs a
// matching branch here.
void upload_converted(GGUFLoader& loader, const std::string& name, const vx_common::TensorInfo& info, ggml_tensor* t) {
  const int64_t n = ggml_nelements(t);
  const ggml_type stored = info.type;
  const size_t stored_bytes = info.nbytes;
  if (stored != t->type &&
      !(stored == GGML_TYPE_F32 && t->type == GGML_TYPE_F16) &&
      !(stored == GGML_TYPE_F16 && t->type == GGML_TYPE_F32)) {
    // Loading such a tensor would leave its contents unset; refuse the model.
    throw std::runtime_error(fmt::format("unsupported type conversion for '{}': {} -> {}", name,
                                         ggml_type_name(stored), ggml_type_name(t->type)));
  }
  const uint8_t* src = loader.read(name, info);
  if (stored == t->type) {
    ggml_backend_tensor_set(t, src, 0, stored_bytes);
  } else if (stored == GGML_TYPE_F32) {
    std::vector<uint16_t> half(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
      float f;
      // memcpy reads the element without assuming that the byte pointer is aligned for a float.
      std::memcpy(&f, src + i * 4, 4);
      half[static_cast<size_t>(i)] = f32_to_f16(f);
    }
    ggml_backend_tensor_set(t, half.data(), 0, half.size() * 2);
  } else {
    std::vector<float> full(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
      ggml_fp16_t h;
      std::memcpy(&h, src + i * 2, 2);
      full[static_cast<size_t>(i)] = ggml_fp16_to_fp32(h);
    }
    ggml_backend_tensor_set(t, full.data(), 0, full.size() * 4);
  }
}

}  // namespace

#ifdef KAVLO_TEST_HOOKS
// Stores a copy, so the caller's struct need not outlive the call. A null pointer removes the
// override and brings the defaults back.
void set_encoder_hparams_override(const EncoderHparams* hp) {
  std::lock_guard<std::mutex> lock(g_hparams_mu);
  if (hp)
    g_hparams_override = *hp;
  else
    g_hparams_override.reset();
}
#endif

EncoderHparams encoder_hparams_for_init() {
#ifdef KAVLO_TEST_HOOKS
  // The returned copy is made before the lock is released, so a concurrent setter cannot change it
  // halfway.
  std::lock_guard<std::mutex> lock(g_hparams_mu);
  return g_hparams_override.value_or(EncoderHparams{});
#else
  return EncoderHparams{};
#endif
}

// Compares the length after subsampling, not the number of mel frames. A length of exactly
// kMaxEncoderFrames is accepted.
void check_encoder_length(int64_t n_frames) {
  const int64_t t = encoder_frames(n_frames);
  if (t > kMaxEncoderFrames)
    throw std::runtime_error(fmt::format(
        "input too long: {} encoder frames exceed the positional table (at most {}, about 400 s of audio)",
        t, kMaxEncoderFrames));
}

uint16_t f32_to_f16(float f) {
  // Exponent-bias trick: scaling by powers of two makes the FPU round the
  // mantissa to 10 bits (to nearest, ties to even), including subnormals.
  const uint32_t w = std::bit_cast<uint32_t>(f);
  // Worked through for 1.0: base becomes 4, the bias term is 2^15, and their sum 32772 has the
  // bits 0x47000400. The exponent part gives 0x3800 and the low bits 0x400, which add up to
  // 0x3C00, the half-precision 1.0.
  const uint32_t sign = w & 0x80000000u;
  const uint32_t shl1_w = w + w;
  // Doubling the word drops the sign, so one unsigned comparison finds NaNs of both signs. The
  // sign is kept and the payload is replaced by a single quiet NaN pattern.
  if (shl1_w > 0xFF000000u) return static_cast<uint16_t>((sign >> 16) | 0x7E00u);  // NaN
  // The first factor sends magnitudes of 65536 and more to infinity, which the second leaves
  // alone, so they end as half-precision infinity. The net effect on other values is a
  // multiplication by 4. The two products must not be merged into one, or this overflow is lost.
  float base = (std::fabs(f) * 0x1.0p+112f) * 0x1.0p-110f;
  uint32_t bias = shl1_w & 0xFF000000u;
  // The floor is the exponent of 2^-14, the smallest normal half. Below it the rounding step stays
  // at 2^-24, which yields subnormals: 2^-24 itself turns into 2 + 2^-22 in base and comes out as
  // 0x0001.
  if (bias < 0x71000000u) bias = 0x71000000u;
  base = std::bit_cast<float>((bias >> 1) + 0x07800000u) + base;
  const uint32_t bits = std::bit_cast<uint32_t>(base);
  const uint32_t exp_bits = (bits >> 13) & 0x00007C00u;
  // The mask keeps 12 bits, not 10, because the leading one and a rounding carry sit above the
  // mantissa. They have to be added to the exponent, not combined by OR: 65535 gives 0x7400 +
  // 0x800 = 0x7C00, infinity.
  const uint32_t mantissa_bits = bits & 0x00000FFFu;
  return static_cast<uint16_t>((sign >> 16) | (exp_bits + mantissa_bits));
}

// Copies a tensor out of its backend buffer as floats. F32 is read directly; other types go
// through ggml's own row conversion, which also dequantizes Q8_0. The tensor must already hold its
// data, so the load calls this only after the upload step.
std::vector<float> tensor_to_f32(const ggml_tensor* t) {
  const int64_t n = ggml_nelements(t);
  std::vector<float> out(static_cast<size_t>(n));
  if (t->type == GGML_TYPE_F32) {
    ggml_backend_tensor_get(t, out.data(), 0, out.size() * 4);
    return out;
  }
  std::vector<uint8_t> raw(ggml_nbytes(t));
  ggml_backend_tensor_get(t, raw.data(), 0, raw.size());
  const auto* traits = ggml_get_type_traits(t->type);
  if (!traits || !traits->to_float)
    throw std::runtime_error(fmt::format("cannot read {} as F32 ({})", ggml_get_name(t), ggml_type_name(t->type)));
  traits->to_float(raw.data(), out.data(), n);
  return out;
}

// Can be called on a partly loaded model and more than once, because null handles are skipped and
// the freed ones are cleared. The tensor pointers in the model and its layers keep their old
// values and must not be used afterwards.
void EncoderModel::free() {
  if (weight_buf) ggml_backend_buffer_free(weight_buf);
  if (derived_buf) ggml_backend_buffer_free(derived_buf);
  if (weight_ctx) vx_common::free_context(weight_ctx);
  if (derived_ctx) vx_common::free_context(derived_ctx);
  weight_buf = derived_buf = nullptr;
  weight_ctx = derived_ctx = nullptr;
}

// Reports failure by throwing; the only value it returns is true. Contexts and buffers created
// before an exception stay in m, where EncoderModel::free releases them.
bool parakeet_encoder_load(GGUFLoader& loader, EncoderModel& m, ggml_backend_t backend) {
  auto* log = logger();
  const auto& hp = m.hp;
  // Each head takes d_model / n_heads values, so the division must be exact, and the positional
  // rows store sine and cosine in pairs, so d_model must be even.
  if (hp.n_heads < 1 || hp.d_model % hp.n_heads != 0 || hp.d_model % 2 != 0)
    throw std::runtime_error("invalid encoder sizes");
  // Must come before file_tensors, which records addresses inside these elements.
  m.layers.assign(static_cast<size_t>(hp.n_layers), EncoderLayer{});
  m.cpu_ops = ggml_backend_is_cpu(backend);
  std::vector<TensorSlot> slots = file_tensors(m);

  // 1. Tensor metadata, with the created types.
  {
    // The last argument makes this a metadata-only context: tensors get shapes and types here, and
    // their memory comes from the backend buffer allocated in step 2.
    ggml_init_params p{ggml_tensor_overhead() * (slots.size() + 16), nullptr, true};
    m.weight_ctx = vx_common::new_context(p);
    if (!m.weight_ctx) throw std::runtime_error("ggml_init failed for encoder weights");
  }
  std::vector<vx_common::TensorInfo> stored;
  stored.reserve(slots.size());
  for (auto& s : slots) {
    // The sizes come back from the file, which resolves the -1 entries. The infos are pushed in
    // slot order because step 3 pairs stored[i] with slots[i].
    const vx_common::TensorInfo info = loader.expect(s.name, s.types, s.expected);
    const std::vector<int64_t> shape(info.ne, info.ne + info.n_dims);
    const ggml_type type = created_type(s.name, shape.size(), info.type);
    ggml_tensor* t = ggml_new_tensor(m.weight_ctx, type, static_cast<int>(shape.size()), shape.data());
    // Only the label is cut to ggml's limit; the data is looked up later by the full name in the
    // slot.
    ggml_set_name(t, s.name.substr(0, GGML_MAX_NAME - 1).c_str());
    *s.slot = t;
    stored.push_back(info);
  }
  // Feed-forward width and kernel length come from the shapes.
  if (!m.layers.empty()) {
    // Taken from layer 0 alone. The loop below checks that each layer agrees with itself, not with
    // layer 0, and the convolution module reads the kernel length from its own layer.
    m.hp.ff_dim = static_cast<int32_t>(m.layers[0].ff1_linear1->ne[1]);
    m.hp.conv_kernel = static_cast<int32_t>(m.layers[0].depthwise_conv->ne[0]);
  }
  for (const auto& L : m.layers) {
    if (L.ff1_linear1->ne[1] != L.ff1_linear2->ne[0] || L.ff2_linear1->ne[1] != L.ff2_linear2->ne[0])
      throw std::runtime_error("feed-forward shape mismatch");
    // Padding of K / 2 on both sides keeps the frame count only for odd K. With K = 9 the padding
    // is 4 and T' + 8 - 9 + 1 = T'; with K = 8 the result would be T' + 1 and could not be added
    // to the residual.
    if (L.depthwise_conv->ne[0] % 2 == 0)
      throw std::runtime_error(fmt::format("depthwise kernel length must be odd, got {}", L.depthwise_conv->ne[0]));
  }

  // 2. One backend buffer for every file tensor.
  m.weight_buf = ggml_backend_alloc_ctx_tensors(m.weight_ctx, backend);
  if (!m.weight_buf) throw std::runtime_error("failed to allocate encoder weight buffer");
  log->info("weights on {} ({:.1f} MB)", ggml_backend_name(backend),
            ggml_backend_buffer_get_size(m.weight_buf) / (1024.0 * 1024.0));

  // 3. Tensor data, converted where the created type differs.
  for (size_t i = 0; i < slots.size(); ++i) upload_converted(loader, slots[i].name, stored[i], *slots[i].slot);

  // 4. Derived tensors.
  const int64_t d = hp.d_model;
  {
    // Room for four derived tensors per layer and the three subsampling kernels, with some to
    // spare.
    ggml_init_params p{ggml_tensor_overhead() * (4 * m.layers.size() + 8), nullptr, true};
    m.derived_ctx = vx_common::new_context(p);
    if (!m.derived_ctx) throw std::runtime_error("ggml_init failed for derived encoder tensors");
  }
  const int64_t c = hp.sub_channels;
  m.conv0_k16 = ggml_new_tensor_2d(m.derived_ctx, GGML_TYPE_F32, 16, c);
  ggml_set_name(m.conv0_k16, "pre_encode.conv0_k16");
  m.conv2_dw = ggml_new_tensor_2d(m.derived_ctx, GGML_TYPE_F32, c, 9);
  m.conv5_dw = ggml_new_tensor_2d(m.derived_ctx, GGML_TYPE_F32, c, 9);
  ggml_set_name(m.conv2_dw, "pre_encode.conv2_dw");
  ggml_set_name(m.conv5_dw, "pre_encode.conv5_dw");
  for (size_t i = 0; i < m.layers.size(); ++i) {
    EncoderLayer& L = m.layers[i];
    L.qkv = ggml_new_tensor_2d(m.derived_ctx, GGML_TYPE_F32, d, 3 * d);
    L.bn_scale = ggml_new_tensor_1d(m.derived_ctx, GGML_TYPE_F32, d);
    L.bn_shift = ggml_new_tensor_1d(m.derived_ctx, GGML_TYPE_F32, d);
    L.dw_kernel = ggml_new_tensor_2d(m.derived_ctx, GGML_TYPE_F32, d, L.depthwise_conv->ne[0]);
    ggml_format_name(L.dw_kernel, "layer_%zu.dw_kernel", i);
    ggml_format_name(L.qkv, "layer_%zu.qkv", i);
    ggml_format_name(L.bn_scale, "layer_%zu.bn_scale", i);
    ggml_format_name(L.bn_shift, "layer_%zu.bn_shift", i);
  }
  m.derived_buf = ggml_backend_alloc_ctx_tensors(m.derived_ctx, backend);
  if (!m.derived_buf) throw std::runtime_error("failed to allocate derived encoder buffer");
  // Stored [3, 3, 1, C] (the taps of a channel together). The first kernel
  // is padded to 16 taps; the direct convolution on channel-contiguous input
  // reads the channels of a tap together.
  {
    // These taps are read back from the created tensor, not the file, so they carry its F16
    // rounding. Positions 9 to 15 of each kernel row stay zero and meet the zeros that
    // build_subsampling pads onto the patches.
    const std::vector<float> taps = tensor_to_f32(m.conv0_w);
    std::vector<float> kernel(static_cast<size_t>(16 * c), 0.0f);
    for (int64_t ch = 0; ch < c; ++ch)
      std::copy_n(taps.begin() + ch * 9, 9, kernel.begin() + ch * 16);
    ggml_backend_tensor_set(m.conv0_k16, kernel.data(), 0, kernel.size() * 4);
  }
  for (auto [from, to] : {std::pair{m.conv2_w, m.conv2_dw}, std::pair{m.conv5_w, m.conv5_dw}}) {
    const std::vector<float> taps = tensor_to_f32(from);
    // Transposes channel-by-tap into tap-by-channel. With 256 channels, tap 1 of channel 2 moves
    // from index 2 * 9 + 1 = 19 to 1 * 256 + 2 = 258.
    std::vector<float> kernel(taps.size());
    for (int64_t ch = 0; ch < c; ++ch)
      for (int64_t j = 0; j < 9; ++j) kernel[static_cast<size_t>(j * c + ch)] = taps[static_cast<size_t>(ch * 9 + j)];
    ggml_backend_tensor_set(to, kernel.data(), 0, kernel.size() * 4);
  }

  // 5. Fused query-key-value matrices and folded batch norms.
  for (EncoderLayer& L : m.layers) {
    // Rows of d floats lie one after another, so appending the matrices stacks their outputs: one
    // product yields queries at 0, keys at d and values at 2d. The offsets in build_attention
    // depend on this order. The result is F32 even for Q8_0 sources; d = 1024 takes 12 MiB per
    // layer.
    std::vector<float> fused;
    fused.reserve(static_cast<size_t>(3 * d * d));
    for (ggml_tensor* w : {L.linear_q, L.linear_k, L.linear_v}) {
      const std::vector<float> f = tensor_to_f32(w);
      fused.insert(fused.end(), f.begin(), f.end());
    }
    ggml_backend_tensor_set(L.qkv, fused.data(), 0, fused.size() * 4);

    const std::vector<float> w = tensor_to_f32(L.bn_w), b = tensor_to_f32(L.bn_b);
    const std::vector<float> mean = tensor_to_f32(L.bn_mean), var = tensor_to_f32(L.bn_var);
    std::vector<float> scale(static_cast<size_t>(d)), shift(static_cast<size_t>(d));
    for (size_t c = 0; c < scale.size(); ++c) {
      // Folds (x - mean) / sqrt(var + eps) * w + b into x * scale + shift. Ignoring eps, w = 2, b
      // = 1, mean = 3 and var = 4 give scale 1 and shift -2; x = 5 then yields 3, as the full
      // formula does.
      scale[c] = w[c] / std::sqrt(var[c] + kBatchNormEps);
      shift[c] = b[c] - scale[c] * mean[c];
    }
    ggml_backend_tensor_set(L.bn_scale, scale.data(), 0, scale.size() * 4);
    ggml_backend_tensor_set(L.bn_shift, shift.data(), 0, shift.size() * 4);

    // Stored [K, 1, d] (taps of a channel together); the direct convolution
    // reads the channels of a tap together.
    const int64_t k = L.depthwise_conv->ne[0];
    // The stored kernel is not replaced by this copy: build_conv_module still needs it for
    // one-frame inputs.
    const std::vector<float> taps = tensor_to_f32(L.depthwise_conv);
    std::vector<float> kernel(taps.size());
    for (int64_t c = 0; c < d; ++c)
      for (int64_t j = 0; j < k; ++j) kernel[static_cast<size_t>(j * d + c)] = taps[static_cast<size_t>(c * k + j)];
    ggml_backend_tensor_set(L.dw_kernel, kernel.data(), 0, kernel.size() * 4);
  }

  log->info("encoder loaded ({} layers)", hp.n_layers);
  return true;
}

// Writes n_rows sinusoidal rows of d floats to out, which the caller must have sized. The position
// falls by one from each row to the next. Column pairs share a frequency: for d = 4 the factors
// are 1 and 0.01.
void compute_pos_rows(float* out, int32_t d, int32_t first_row, int32_t n_rows) {
  const double k = -std::log(10000.0) / d;
  std::vector<double> div(static_cast<size_t>(d / 2));
  for (int32_t i = 0; i < d / 2; ++i) div[static_cast<size_t>(i)] = std::exp(2.0 * i * k);
  for (int32_t r = 0; r < n_rows; ++r) {
    // Angles are computed in double and narrowed only after sin and cos, so large positions do not
    // lose precision in the phase.
    const double p = static_cast<double>(kPosCenter - (first_row + r));
    float* row = out + static_cast<size_t>(r) * d;
    for (int32_t i = 0; i < d / 2; ++i) {
      row[2 * i] = static_cast<float>(std::sin(p * div[static_cast<size_t>(i)]));
      row[2 * i + 1] = static_cast<float>(std::cos(p * div[static_cast<size_t>(i)]));
    }
  }
}

// Fills the complete table through the same row function that upload_encoder_inputs uses for its
// window, so the same row has the same values in both.
void compute_pos_table(std::vector<float>& table, int32_t d) {
  table.assign(static_cast<size_t>(d) * kPosRows, 0.0f);
  compute_pos_rows(table.data(), d, 0, kPosRows);
}

// ---------------------------------------------------------------------------
// Shared pieces of both graphs.

ggml_tensor* build_subsampling(ggml_context* ctx, const EncoderModel& m, ggml_tensor* x) {
  // Turns mel input [bands, frames] into [d, T']. Between the steps the data stays as [C, w * h],
  // with w counting bands and h frames, which lets the 1 x 1 convolutions run as plain matrix
  // products.
  const int64_t c = m.hp.sub_channels;
  const size_t fs = sizeof(float);
  // A 3 x 3, stride-2 depthwise convolution of y ([C, w * h] in memory).
  auto depthwise = [&](ggml_tensor* y, int64_t w, int64_t h, ggml_tensor* kernel, ggml_tensor* bias, int64_t& ow,
                       int64_t& oh) {
    // Presents [C, w * h] memory as a [w, h, C, 1] image without copying. ggml recognises
    // channel-contiguous data by nb[2] < nb[0] < nb[1]; with w = 1 the ordinary c * fs would equal
    // nb[1], hence the value between them below.
    ggml_tensor* in = ggml_view_4d(ctx, y, w, h, c, 1, w * c * fs, fs, y->nb[1] * w * h, 0);
    // Strides of unit dimensions are never stepped; they only have to order
    // the view as channel-contiguous.
    in->nb[0] = w > 1 ? c * fs : fs + 1;
    ggml_tensor* k = ggml_view_4d(ctx, kernel, 3, 3, 1, c, 3 * c * fs, fs, fs, 0);
    k->nb[0] = c * fs;
    ggml_tensor* out = ggml_conv_2d_dw_direct(ctx, k, in, 2, 2, 1, 1, 1, 1);  // its memory is [C, ow, oh]
    ow = out->ne[0];
    oh = out->ne[1];
    return ggml_add(ctx, ggml_view_2d(ctx, out, c, ow * oh, c * fs, 0), bias);
  };
  // The first convolution (one input channel) as a product with its 3 x 3
  // patches (rounded to F16, as ggml's F16 convolutions round their input),
  // padded to 16 taps: ggml's fast kernels take reductions in multiples of 8.
  ggml_tensor* cols = ggml_im2col(ctx, m.conv0_w, ggml_reshape_4d(ctx, x, x->ne[0], x->ne[1], 1, 1), 2, 2, 1, 1, 1,
                                  1, true, GGML_TYPE_F16);  // [9, w1, h1, 1]
  // The kernel passed to im2col supplies only its shape. An 80 x 1000 input gives w = 40 and h =
  // 500, that is 20000 patches of 9 values.
  int64_t w = cols->ne[1], h = cols->ne[2];
  // The seven appended zeros line up with the zero taps of conv0_k16, so the padding does not
  // change the products.
  cols = ggml_pad(ctx, ggml_cast(ctx, cols, GGML_TYPE_F32), 7, 0, 0, 0);
  cols = ggml_reshape_2d(ctx, cols, 16, w * h);
  ggml_tensor* y = ggml_mul_mat(ctx, m.conv0_k16, cols);
  y = build_bias_relu(ctx, m, y, m.conv0_b);  // [C, w1 * h1]
  // The lambda takes w and h by value and writes the new sizes through its last two references, so
  // passing the same variables for both is well defined.
  y = depthwise(y, w, h, m.conv2_dw, m.conv2_b, w, h);
  y = build_bias_relu(ctx, m, ggml_mul_mat(ctx, ggml_reshape_2d(ctx, m.conv3_w, c, c), y), m.conv3_b);
  y = depthwise(y, w, h, m.conv5_dw, m.conv5_b, w, h);
  y = build_bias_relu(ctx, m, ggml_mul_mat(ctx, ggml_reshape_2d(ctx, m.conv6_w, c, c), y), m.conv6_b);
  // Per frame: channel-major, the band positions of channel 0 first.
  y = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, y, c, w, h), 1, 0, 2, 3));  // [F', C, T']
  // One frame becomes a vector indexed by band + w * channel: with w = 10, band 3 of channel 2
  // lands at 23. The weights of out_w expect this order. The copy above is needed because a
  // permuted tensor is not contiguous and cannot be reshaped.
  y = ggml_reshape_2d(ctx, y, w * c, h);
  return ggml_add(ctx, ggml_mul_mat(ctx, m.out_w, y), m.out_b);  // [d, T']
}

ggml_tensor* build_feed_forward(ggml_context* ctx, const EncoderModel& m, ggml_tensor* x, ggml_tensor* nw,
                                ggml_tensor* nb, ggml_tensor* l1, ggml_tensor* l2) {
  // The norm applies to the branch only; the untouched x goes into the final sum. The output width
  // of l1 must equal the input width of l2, which loading has checked.
  ggml_tensor* h = build_layer_norm(ctx, m, x, nw, nb);
  h = ggml_silu(ctx, ggml_mul_mat(ctx, l1, h));
  return build_add_half(ctx, m, x, ggml_mul_mat(ctx, l2, h));
}

ggml_tensor* build_conv_module(ggml_context* ctx, const EncoderModel& m, const EncoderLayer& L, ggml_tensor* x) {
  const int64_t d = m.hp.d_model;
  const int64_t t = x->ne[1], b = x->ne[2];
  ggml_tensor* y = build_layer_norm(ctx, m, x, L.norm_conv_w, L.norm_conv_b);
  // A kernel of length 1 over time is a matrix product per frame, so [1, d, 2d] is reshaped to [d,
  // 2d]. The doubled width is what build_glu reduces to d again.
  y = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, L.pointwise_conv1, d, 2 * d), y);  // [2d, T', B]
  y = build_glu(ctx, m, y);  // [d, T', B]

  // The depthwise convolution along time as ggml's direct 2-D depthwise
  // convolution of a 1 x T' image per channel, channels contiguous (frames
  // split over the threads, channels vectorised): input and kernel are
  // views with the channel stride smallest. Strides of unit dimensions are
  // never stepped; they only have to order the view as channel-contiguous.
  const int64_t kernel = L.depthwise_conv->ne[0];
  const size_t fs = sizeof(float);
  ggml_tensor* in = ggml_view_4d(ctx, y, 1, t, d, b, d * fs, fs, t * d * fs, 0);
  // Lies between the channel stride fs and the frame stride d * fs, as ggml's channel-contiguous
  // test requires.
  in->nb[0] = fs + 1;
  ggml_tensor* k;
  if (ggml_is_contiguous(in)) {
    // One frame: the view counts as channel-major, and ggml takes the
    // kernel of each channel as stored.
    k = ggml_reshape_4d(ctx, L.depthwise_conv, 1, kernel, 1, d);
  } else {
    k = ggml_view_4d(ctx, L.dw_kernel, 1, kernel, 1, d, d * fs, d * fs, fs, 0);
    k->nb[0] = d * fs;
  }
  // No padding across the unit width and K / 2 on each side along time, so every output frame is
  // centred on its input frame and T' is unchanged.
  ggml_tensor* conv = ggml_conv_2d_dw_direct(ctx, k, in, 1, 1, 0, static_cast<int>(kernel / 2), 1, 1);
  // Holds for both kernel layouts: with a single frame, the channel-major result [1, 1, d, B] has
  // the same bytes as [d, 1, B].
  y = ggml_view_3d(ctx, conv, d, t, b, d * fs, t * d * fs, 0);  // its memory is [d, T', B]

  y = build_scale_shift(ctx, m, y, L.bn_scale, L.bn_shift);
  y = ggml_silu(ctx, y);
  y = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, L.pointwise_conv2, d, d), y);  // [d, T', B]
  return ggml_add(ctx, x, y);
}

// ---------------------------------------------------------------------------
// Single-sequence graph.

void EncoderGraphCache::release(ggml_context* graph_ctx, std::unique_ptr<uint8_t[]>& graph_arena) {
  // The context lives inside the arena, so it must be freed before the arena is reused or deleted.
  // One arena at most is kept as a spare; it fits any later graph because begin_encoder_graph
  // derives the size from constants alone.
  if (graph_ctx) vx_common::free_context(graph_ctx);
  if (!spare_arena) spare_arena = std::move(graph_arena);
  graph_arena.reset();
}

void EncoderGraphCache::keep_current() {
  // graph is set only at the end of finish_encoder_graph. A context without it comes from a build
  // that threw, and is released instead of kept.
  if (graph) {
    kept.insert(kept.begin(), KeptGraph{ctx, graph, std::move(arena), in, n_frames, batch});
    // New entries go to the front, so the one dropped here is the graph set aside the longest ago.
    if (kept.size() > kKeptGraphs) {
      release(kept.back().ctx, kept.back().arena);
      kept.pop_back();
    }
  } else {
    release(ctx, arena);
  }
  ctx = nullptr;
  graph = nullptr;
  arena.reset();
  in = AttentionInputs{};
  n_frames = 0;
  batch = 0;
  inputs_uploaded = false;
}

bool EncoderGraphCache::use_kept(int32_t frames, int32_t b) {
  auto it = std::find_if(kept.begin(), kept.end(),
                         [&](const KeptGraph& k) { return k.n_frames == frames && k.batch == b; });
  if (it == kept.end()) return false;
  // Taken out of the list before keep_current runs, since that inserts into the same vector and
  // may evict from it, which would invalidate the iterator or release this very graph.
  KeptGraph found = std::move(*it);
  kept.erase(it);
  keep_current();
  ctx = found.ctx;
  graph = found.graph;
  arena = std::move(found.arena);
  in = found.in;
  n_frames = found.n_frames;
  batch = found.batch;
  // Other graphs may have computed in the shared buffer since this one was last current, so its
  // window and mask can no longer be relied on.
  inputs_uploaded = false;
  return true;
}

// Releases every graph but keeps the allocator, the positional rows and one spare arena for the
// next build.
void EncoderGraphCache::drop_graph() {
  for (KeptGraph& k : kept) release(k.ctx, k.arena);
  kept.clear();
  release(ctx, arena);
  ctx = nullptr;
  graph = nullptr;
  in = AttentionInputs{};
  n_frames = 0;
  batch = 0;
  inputs_uploaded = false;
}

void EncoderGraphCache::free() {
  // The graphs go first because their tensors point into the allocator's buffer, and the spare
  // arena is reset afterwards because releasing them may have filled it.
  drop_graph();
  spare_arena.reset();
  if (alloc) ggml_gallocr_free(alloc);
  alloc = nullptr;
  // Assigning an empty vector gives the memory back, which clear() would not. The zeroed sizes
  // force a recompute on the next upload.
  pos_table = std::vector<float>();
  pos_frames = 0;
  pos_dim = 0;
}

AttentionInputs begin_encoder_graph(EncoderGraphCache& c, const EncoderModel& m, int32_t n_frames,
                                    const char* what) {
  // The allocator stays: its buffer serves the new graph when big enough.
  c.keep_current();
  const size_t size = ggml_tensor_overhead() * kGraphNodes + ggml_graph_overhead_custom(kGraphNodes, false);
  // The allocation does not throw by itself, so running out of memory is reported with the name of
  // the graph. If this or a later step throws, graph is still null and the next keep_current
  // cleans up.
  c.arena = c.spare_arena ? std::move(c.spare_arena) : std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[size]);
  if (!c.arena) throw std::runtime_error(fmt::format("no memory for the {}", what));
  c.ctx = vx_common::new_context(ggml_init_params{size, c.arena.get(), true});
  if (!c.ctx) throw std::runtime_error(fmt::format("ggml_init failed for the {}", what));
  auto round_up = [](int64_t n) { return (n + kKeyAlign - 1) / kKeyAlign * kKeyAlign; };
  AttentionInputs in;
  in.frames = encoder_frames(n_frames);
  // Keys are padded up to a multiple of kKeyAlign; with a multiple of 16, 50 frames would get 64
  // keys. The highest column the relative shift reads is T' - 1 + keys - 1, so the window below
  // needs at least T' + keys - 1 rows.
  in.keys = round_up(in.frames);
  // Both are uploaded once per build and when the graph becomes current
  // again, not per run: keep the allocator from handing their memory to
  // later nodes.
  in.window = ggml_new_tensor_2d(c.ctx, GGML_TYPE_F32, m.hp.d_model, round_up(in.frames + in.keys - 1));
  ggml_set_name(in.window, "pos_enc");
  ggml_set_input(in.window);
  ggml_set_output(in.window);
  // When the frame count is already a multiple, no key is padding and the mask stays null, which
  // the softmax accepts.
  if (in.keys > in.frames) {
    in.mask = ggml_new_tensor_2d(c.ctx, GGML_TYPE_F32, in.keys, in.frames);
    ggml_set_name(in.mask, "attn_mask");
    ggml_set_input(in.mask);
    ggml_set_output(in.mask);
  }
  return in;
}

void upload_encoder_inputs(EncoderGraphCache& c, const EncoderModel& m) {
  // Reads the tensors of the current graph from c.in, so that must be set and its memory allocated
  // before the call.
  const AttentionInputs& in = c.in;
  // The rows of the table the window covers: kPosCenter - T' onwards. The
  // widest window computed so far is kept: a narrower one is its middle rows.
  const int32_t d = m.hp.d_model, t = static_cast<int32_t>(in.frames), rows = 2 * t - 1;
  if (c.pos_frames < t || c.pos_dim != d) {
    c.pos_table.resize(static_cast<size_t>(d) * static_cast<size_t>(rows));
    compute_pos_rows(c.pos_table.data(), d, kPosCenter - t, rows);
    c.pos_frames = t;
    c.pos_dim = d;
    ++c.stats.pos_table_computes;
  }
  // Skips to the middle part of a wider table: with 100 frames cached and T' = 60, the window
  // starts 40 rows in.
  const size_t first = static_cast<size_t>(c.pos_frames - t) * static_cast<size_t>(d);
  const size_t used = static_cast<size_t>(rows) * static_cast<size_t>(d) * sizeof(float);
  ggml_backend_tensor_set(in.window, c.pos_table.data() + first, 0, used);
  // Rows past 2T' - 1 are reached only by masked keys, but they still need finite contents: a
  // leftover NaN plus minus infinity stays NaN and would spoil the whole softmax row.
  ggml_backend_tensor_memset(in.window, 0, used, ggml_nbytes(in.window) - used);
  if (in.mask) {
    std::vector<float> row(static_cast<size_t>(in.keys), 0.0f);
    // Padded keys have zero values, yet without the mask they would still take a share of the
    // softmax and shrink the weights of the real frames.
    std::fill(row.begin() + t, row.end(), -INFINITY);
    for (int64_t i = 0; i < in.frames; ++i)
      ggml_backend_tensor_set(in.mask, row.data(), static_cast<size_t>(i) * in.mask->nb[1], row.size() * sizeof(float));
  }
  c.inputs_uploaded = true;
}

void finish_encoder_graph(EncoderGraphCache& c, const EncoderModel& m, ggml_tensor* out, const AttentionInputs& in,
                          int32_t n_frames, ggml_backend_t backend, const char* what) {
  // run_encoder_graph finds the result by this name, and the output flag keeps the allocator from
  // reusing its memory.
  ggml_set_name(out, "encoder_out");
  ggml_set_output(out);
  ggml_cgraph* graph = ggml_new_graph_custom(c.ctx, kGraphNodes, false);
  ggml_build_forward_expand(graph, out);
  if (!c.alloc) c.alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend));
  const size_t before = c.alloc ? ggml_gallocr_get_buffer_size(c.alloc, 0) : 0;
  if (!c.alloc || !ggml_gallocr_alloc_graph(c.alloc, graph)) {
    // Empties the whole cache, kept graphs included, so the next run builds from a clean state.
    // The context that holds out is gone after this call.
    c.free();
    throw std::runtime_error(fmt::format("failed to allocate the {}", what));
  }
  // The allocator replaces its buffer only to make it larger, so an equal size means the kept
  // graphs still point at live memory.
  if (ggml_gallocr_get_buffer_size(c.alloc, 0) != before) {
    // A new buffer: the kept graphs' tensors pointed into the old one.
    for (KeptGraph& k : c.kept) c.release(k.ctx, k.arena);
    c.kept.clear();
  }
  c.graph = graph;
  c.in = in;
  c.n_frames = n_frames;
  // Must follow the allocation and the assignment of c.in, as it writes through those tensors.
  upload_encoder_inputs(c, m);
  ++c.stats.builds;
}

ggml_tensor* build_attention(ggml_context* ctx, const EncoderModel& m, const EncoderLayer& L, ggml_tensor* x,
                             const AttentionInputs& in) {
  // Self-attention with relative positions: content scores and position scores are summed per
  // head, normalised over the keys and applied to the values. Only the T' real frames leave as
  // queries; the padding serves the key dimension.
  const int64_t d = m.hp.d_model, H = m.hp.n_heads, s = d / H;
  const int64_t t = x->ne[1], b = x->ne[2], tk = in.keys, rows = in.window->ne[1];
  const size_t fs = sizeof(float);
  // The frames padded with zeros to tk: their queries, keys and values are zeros.
  ggml_tensor* y = build_layer_norm(ctx, m, x, L.norm_att_w, L.norm_att_b, tk);
  ggml_tensor* qkv = ggml_mul_mat(ctx, L.qkv, y);  // [3d, tk, B]
  // Heads as strided views [s, tk, H, B]: rows of s stay contiguous.
  auto heads = [&](int64_t offset) {
    // With d = 8 and two heads, s = 4 and a row of qkv holds queries in 0-7, keys in 8-15 and
    // values in 16-23, so the keys of head 1 start at float 12.
    return ggml_view_4d(ctx, qkv, s, tk, H, b, qkv->nb[1], s * fs, qkv->nb[2], offset * fs);
  };
  ggml_tensor* q = heads(0);
  ggml_tensor* k = heads(d);
  // The values with the frames contiguous, as the context product reads them.
  ggml_tensor* v = ggml_view_4d(ctx, qkv, s, H, tk, b, s * fs, qkv->nb[1], qkv->nb[2], 2 * d * fs);
  ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 2, 0, 3));  // [tk, s, H, B]
  ggml_tensor* p = ggml_mul_mat(ctx, L.linear_pos, in.window);         // [d, rows]
  p = ggml_view_3d(ctx, p, s, rows, H, p->nb[1], s * fs, 0);           // [s, rows, H]
  // The unit dimension lets the per-head bias broadcast over all frames and sequences.
  ggml_tensor* u_bias = ggml_reshape_3d(ctx, L.pos_bias_u, s, 1, H);
  ggml_tensor* v_bias = ggml_reshape_3d(ctx, L.pos_bias_v, s, 1, H);

  ggml_tensor* ac = ggml_mul_mat(ctx, k, ggml_add(ctx, q, u_bias));  // [tk, tk, H, B]
  ggml_tensor* bd = ggml_mul_mat(ctx, p, ggml_add(ctx, q, v_bias));  // [rows, tk, H, B]
  // The T' real queries. Relative shift: query i, key j reads column
  // T'-1-i+j of its row, so row i of the shifted scores starts
  // (T'-1) + i (rows-1) floats into the head.
  ac = ggml_view_4d(ctx, ac, tk, t, H, b, ac->nb[1], ac->nb[2], ac->nb[3], 0);
  // A row stride one float shorter than the real one moves each query's start back by one column.
  // With T' = 3, rows = 16, i = 1 and j = 2 the offset is 2 + 15 + 2 = 19, which is row 1, column
  // 3 = T' - 1 - i + j.
  bd = ggml_view_4d(ctx, bd, tk, t, H, b, (rows - 1) * fs, bd->nb[2], bd->nb[3], (t - 1) * fs);
  ggml_tensor* scores =
      ggml_soft_max_ext(ctx, ggml_add(ctx, ac, bd), in.mask, 1.0f / std::sqrt(static_cast<float>(s)), 0.0f);
  ggml_tensor* out = ggml_mul_mat(ctx, vt, scores);          // [s, T', H, B]
  // Brings the heads of one frame next to each other and makes them contiguous, so the reshape can
  // join H pieces of s into d.
  out = ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));  // [s, H, T', B]
  out = ggml_reshape_3d(ctx, out, d, t, b);
  return ggml_add(ctx, x, ggml_mul_mat(ctx, L.linear_out, out));
}

// A wrong band count throws invalid_argument, while an excessive length throws runtime_error from
// check_encoder_length.
void check_encoder_input(const EncoderModel& m, int32_t n_mels, int32_t n_frames) {
  if (n_mels != m.hp.n_mels)
    throw std::invalid_argument(fmt::format("encoder expects {} mel bands, got {}", m.hp.n_mels, n_mels));
  check_encoder_length(n_frames);
}

namespace {

void build_single_graph(EncoderGraphCache& c, const EncoderModel& m, int32_t n_mels, int32_t n_frames,
                        ggml_backend_t backend) {
  // This also resets c.batch to 0, the value run_encoder_graph passes to use_kept to find
  // single-sequence graphs.
  const AttentionInputs in = begin_encoder_graph(c, m, n_frames, "encoder graph");
  ggml_context* ctx = c.ctx;

  ggml_tensor* mel = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_mels, n_frames);
  ggml_set_name(mel, "mel_input");
  // Marked as input but not as output, so later nodes may overwrite its memory; the features have
  // to be uploaded for every run.
  ggml_set_input(mel);

  ggml_tensor* x = build_subsampling(ctx, m, ggml_reshape_3d(ctx, mel, n_mels, n_frames, 1));
  ggml_set_name(x, "pre_encode_out");

  for (size_t i = 0; i < m.layers.size(); ++i) {
    const EncoderLayer& L = m.layers[i];
    x = build_feed_forward(ctx, m, x, L.norm_ff1_w, L.norm_ff1_b, L.ff1_linear1, L.ff1_linear2);
    x = build_attention(ctx, m, L, x, in);
    x = build_conv_module(ctx, m, L, x);
    x = build_feed_forward(ctx, m, x, L.norm_ff2_w, L.norm_ff2_b, L.ff2_linear1, L.ff2_linear2);
    x = build_layer_norm(ctx, m, x, L.norm_out_w, L.norm_out_b);
    // The name of the last layer does not last: finish_encoder_graph renames that tensor to
    // encoder_out.
    ggml_format_name(x, "layer_%02zu", i);
  }
  finish_encoder_graph(c, m, x, in, n_frames, backend, "encoder graph");
}

}  // namespace

// Features are read frame by frame, n_mels floats each, and the result has the same order: frame t
// starts at t * out_dim. The call changes the cache and its shared buffer, so runs on one cache
// must not overlap.
std::vector<float> run_encoder_graph(EncoderGraphCache& c, const EncoderModel& m, const float* features,
                                     int32_t n_mels, int32_t n_frames, ggml_backend_t backend,
                                     int32_t& out_frames, int32_t& out_dim) {
  if (n_frames < 1) throw std::invalid_argument("encoder input has no frames");
  check_encoder_input(m, n_mels, n_frames);
  // Tries the current graph, then the kept ones, and builds only when both fail.
  if ((!c.graph || c.n_frames != n_frames) && !c.use_kept(n_frames, 0))
    build_single_graph(c, m, n_mels, n_frames, backend);
  // A fresh build has uploaded its window and mask already; this catches a graph that use_kept has
  // just brought back.
  if (!c.inputs_uploaded) upload_encoder_inputs(c, m);

  ggml_tensor* mel = ggml_graph_get_tensor(c.graph, "mel_input");
  ggml_backend_tensor_set(mel, features, 0, static_cast<size_t>(n_frames) * n_mels * sizeof(float));
  if (!vx_common::compute_graph(backend, c.graph))
    throw std::runtime_error("encoder graph computation failed");
  // A backend may compute asynchronously, so the output is read only after this wait.
  ggml_backend_synchronize(backend);
  ggml_tensor* out = ggml_graph_get_tensor(c.graph, "encoder_out");
  out_frames = static_cast<int32_t>(out->ne[1]);
  out_dim = static_cast<int32_t>(out->ne[0]);
  std::vector<float> result(static_cast<size_t>(out->ne[0] * out->ne[1]));
  ggml_backend_tensor_get(out, result.data(), 0, result.size() * sizeof(float));
  return result;
}

}  // namespace parakeet

// The encoder's weight loader: hyperparameters and tensors of the audio
// encoder from the recogniser's GGUF file, read into one backend buffer.
#include <cstdio>
#include <cstring>

#include <fmt/format.h>
#include <ggml-alloc.h>
#include <gguf.h>

#include "audio_encoder/audio_encoder.hpp"
#include "logging.hpp"
#include "vx_common/context.hpp"

namespace qwen3_asr {
namespace {

// One row of the per-layer table: the tensor name after the layer number, the EncoderLayer member
// that receives it, and the shape and type expected. Shapes are in ggml order, so a weight taking
// d inputs to f outputs is [d, f].
struct Slot {
  const char* suffix;
  ggml_tensor* EncoderLayer::*field;
  int rows;  // 0: [d], 1: [d, d], 2: [d, f], 3: [f], 4: [f, d]
  TypeRule rule;
};

// qkv_w and qkv_b have no row because load builds them from the separate projections. A suffix not
// listed is skipped, so a new layer tensor needs both a member and a row here.
const Slot kLayerSlots[] = {
    {"attn_q.weight", &EncoderLayer::attn_q_w, 1, TypeRule::Matrix},
    {"attn_q.bias", &EncoderLayer::attn_q_b, 0, TypeRule::F32},
    {"attn_k.weight", &EncoderLayer::attn_k_w, 1, TypeRule::Matrix},
    {"attn_k.bias", &EncoderLayer::attn_k_b, 0, TypeRule::F32},
    {"attn_v.weight", &EncoderLayer::attn_v_w, 1, TypeRule::Matrix},
    {"attn_v.bias", &EncoderLayer::attn_v_b, 0, TypeRule::F32},
    {"attn_out.weight", &EncoderLayer::attn_out_w, 1, TypeRule::Matrix},
    {"attn_out.bias", &EncoderLayer::attn_out_b, 0, TypeRule::F32},
    {"attn_norm.weight", &EncoderLayer::attn_norm_w, 0, TypeRule::F32},
    {"attn_norm.bias", &EncoderLayer::attn_norm_b, 0, TypeRule::F32},
    {"ffn_up.weight", &EncoderLayer::ffn_up_w, 2, TypeRule::Matrix},
    {"ffn_up.bias", &EncoderLayer::ffn_up_b, 3, TypeRule::F32},
    {"ffn_down.weight", &EncoderLayer::ffn_down_w, 4, TypeRule::Matrix},
    {"ffn_down.bias", &EncoderLayer::ffn_down_b, 0, TypeRule::F32},
    {"ffn_norm.weight", &EncoderLayer::ffn_norm_w, 0, TypeRule::F32},
    {"ffn_norm.bias", &EncoderLayer::ffn_norm_b, 0, TypeRule::F32},
};

// Output length of a three-tap convolution with stride 2 and padding 1; it must agree with the
// sizes in conv_by_rows. It rounds up: 128 gives 64, 25 gives 13.
int64_t stride2(int64_t n) { return (n - 1) / 2 + 1; }

// The counterpart of Slot for tensors outside the layers. It has no shape code, as global_shape
// finds the shape by name.
struct GlobalSlot {
  const char* name;
  ggml_tensor* AudioEncoder::*field;
  TypeRule rule;
};

// These names are searched for within the file's tensor name, so a prefix before them is accepted.
const GlobalSlot kGlobalSlots[] = {
    {"encoder.conv1.weight", &AudioEncoder::conv1_w, TypeRule::Conv},
    {"encoder.conv2.weight", &AudioEncoder::conv2_w, TypeRule::Conv},
    {"encoder.conv3.weight", &AudioEncoder::conv3_w, TypeRule::Conv},
    {"encoder.conv1.bias", &AudioEncoder::conv1_b, TypeRule::F32},
    {"encoder.conv2.bias", &AudioEncoder::conv2_b, TypeRule::F32},
    {"encoder.conv3.bias", &AudioEncoder::conv3_b, TypeRule::F32},
    {"encoder.conv_out.weight", &AudioEncoder::conv_out_w, TypeRule::Matrix},
    {"encoder.ln_post.weight", &AudioEncoder::ln_post_w, TypeRule::F32},
    {"encoder.ln_post.bias", &AudioEncoder::ln_post_b, TypeRule::F32},
    {"encoder.proj1.weight", &AudioEncoder::proj1_w, TypeRule::Matrix},
    {"encoder.proj1.bias", &AudioEncoder::proj1_b, TypeRule::F32},
    {"encoder.proj2.weight", &AudioEncoder::proj2_w, TypeRule::Matrix},
    {"encoder.proj2.bias", &AudioEncoder::proj2_b, TypeRule::F32},
};

// Expects a name from kGlobalSlots and hyperparameters already set in e. A name that matches no
// test falls through to [d], so a new slot of another shape needs its own test.
std::vector<int64_t> global_shape(const AudioEncoder& e, const char* name) {
  const int64_t C = e.conv_channels, d = e.d_model, o = e.out_dim;
  // Mel bins left after the three convolutions: 128 to 64 to 32 to 16.
  const int64_t fr = stride2(stride2(stride2(e.n_mels)));
  if (!std::strcmp(name, "encoder.conv1.weight")) return {3, 3, 1, C};
  if (!std::strcmp(name, "encoder.conv2.weight") || !std::strcmp(name, "encoder.conv3.weight")) return {3, 3, C, C};
  if (std::strstr(name, ".bias") && std::strstr(name, "encoder.conv")) return {C};
  if (!std::strcmp(name, "encoder.conv_out.weight")) return {C * fr, d};
  if (!std::strcmp(name, "encoder.proj1.weight")) return {d, d};
  if (!std::strcmp(name, "encoder.proj2.weight")) return {d, o};
  if (!std::strcmp(name, "encoder.proj2.bias")) return {o};
  return {d};  // ln_post weight and bias, proj1 bias
}

// Creates the description of a tensor in a no_alloc context; its memory is assigned later.
ggml_tensor* new_tensor(ggml_context* ctx, ggml_type type, const std::vector<int64_t>& ne, const char* name) {
  ggml_tensor* t = ggml_new_tensor(ctx, type, static_cast<int>(ne.size()), ne.data());
  if (t) ggml_set_name(t, name);
  return t;
}

}  // namespace

namespace gguf_loader {

// Clears the pointers along with the weights, since the tensors they name belong to those weights.
// Hyperparameters stay as they are.
void unload_weights(AudioEncoder& e) {
  e.weights.release();
  e.layers.clear();
  e.conv1_w = e.conv1_b = e.conv2_w = e.conv2_b = e.conv3_w = e.conv3_b = nullptr;
  e.conv_out_w = e.ln_post_w = e.ln_post_b = e.proj1_w = e.proj1_b = e.proj2_w = e.proj2_b = nullptr;
}

// Goes from descriptions to memory to data: tensors are created and checked, required ones
// confirmed, q, k and v fused where possible, the rest allocated, and the file's data read last.
// Failing to open the file or read the hyperparameters returns before the encoder is touched.
bool load(std::string& error, const std::string& path, AudioEncoder& e, ggml_backend_t gpu) {
  logger()->info("opening {}", path);
  vx_common::GgufImage img;
  if (!open_model_file(img, path, error)) return false;
  const gguf_context* gguf = img.gguf();

  Hparams hp;
  if (!read_hparams(img, hp, error)) return false;
  e.n_layer = hp.enc_n_layer;
  e.d_model = hp.enc_d_model;
  e.n_head = hp.enc_n_head;
  e.n_ff = hp.enc_n_ff;
  e.conv_channels = hp.conv_channels;
  e.conv_out_dim = hp.enc_d_model;
  e.n_mels = hp.n_mels;
  e.n_window_infer = hp.n_window_infer;
  e.eps = hp.enc_eps;
  e.out_dim = hp.n_embd;

  unload_weights(e);
  const int64_t n_tensors = gguf_get_n_tensors(gguf);
  ggml_init_params cp{};
  // Sized for every tensor of the file, though only the encoder's are created.
  cp.mem_size = ggml_tensor_overhead() * static_cast<size_t>(n_tensors + 1);
  cp.no_alloc = true;
  e.weights.ctx = vx_common::new_context(cp);
  if (!e.weights.ctx) {
    error = "Failed to create GGML context";
    return false;
  }
  e.layers.assign(static_cast<size_t>(e.n_layer), EncoderLayer{});
  const int64_t d = e.d_model, f = e.n_ff;
  const std::string blk = "audio.encoder.blk.";

  for (int64_t i = 0; i < n_tensors; ++i) {
    const char* name = gguf_get_tensor_name(gguf, i);
    const ggml_type type = gguf_get_tensor_type(gguf, i);
    const std::string s = name;
    ggml_tensor** dst = nullptr;
    std::vector<int64_t> ne;
    TypeRule rule = TypeRule::F32;
    const size_t at = s.find(blk);
    // For audio.encoder.blk.12.attn_q.weight the scan gives index 12 and used 3, leaving the
    // suffix attn_q.weight. used stays 0 if the dot after the number is missing, and such a name
    // is skipped.
    if (at != std::string::npos) {
      int index = -1, used = 0;
      if (std::sscanf(s.c_str() + at + blk.size(), "%d.%n", &index, &used) != 1 || used == 0) continue;
      if (index < 0 || index >= e.n_layer) continue;
      const std::string suffix = s.substr(at + blk.size() + static_cast<size_t>(used));
      for (const Slot& slot : kLayerSlots) {
        // The whole suffix must match, unlike the global names below.
        if (suffix != slot.suffix) continue;
        dst = &(e.layers[static_cast<size_t>(index)].*slot.field);
        rule = slot.rule;
        switch (slot.rows) {
          case 0: ne = {d}; break;
          case 1: ne = {d, d}; break;
          case 2: ne = {d, f}; break;
          case 3: ne = {f}; break;
          default: ne = {f, d}; break;
        }
        break;
      }
    } else {
      for (const GlobalSlot& slot : kGlobalSlots) {
        if (s.find(slot.name) == std::string::npos) continue;
        dst = &(e.*slot.field);
        rule = slot.rule;
        ne = global_shape(e, slot.name);
        break;
      }
    }
    // The file also holds tensors that are not the encoder's; they are passed over without an
    // error.
    if (!dst) continue;
    // A known name that fails the check ends the load instead of being skipped.
    if (!check_tensor(img, name, ne, rule, error)) return false;
    ggml_tensor* t = new_tensor(e.weights.ctx, type, ne, name);
    if (!t) {
      error = std::string("Failed to create tensor: ") + name;
      return false;
    }
    e.weights.by_name[name] = t;
    *dst = t;
  }

  // What the graphs cannot run without.
  for (const auto& [name, t] : {std::pair{"encoder.conv1.weight", e.conv1_w}, std::pair{"encoder.conv2.weight", e.conv2_w},
                                std::pair{"encoder.conv3.weight", e.conv3_w}}) {
    if (!t) {
      error = std::string("Missing tensor: ") + name;
      return false;
    }
  }
  // Only the projection matrices are required. Biases and norm weights may be null, as the graph
  // code leaves those steps out.
  for (int l = 0; l < e.n_layer; ++l) {
    const EncoderLayer& L = e.layers[static_cast<size_t>(l)];
    if (!L.attn_q_w || !L.attn_k_w || !L.attn_v_w || !L.attn_out_w || !L.ffn_up_w || !L.ffn_down_w) {
      error = fmt::format("Missing tensor(s) in audio encoder layer {}", l);
      return false;
    }
  }
  // Without conv_out the flattened features enter the transformer directly, so their count must be
  // d_model. The defaults give 480 * 16 = 7680 against 896 and so need the matrix.
  const int64_t flat = static_cast<int64_t>(e.conv_channels) * stride2(stride2(stride2(e.n_mels)));
  if (!e.conv_out_w && flat != d) {
    error = "Missing tensor: encoder.conv_out.weight";
    return false;
  }
  // Without proj2 the encoder's output is d_model wide, and encode_batch cuts its results by
  // out_dim.
  if (!e.proj2_w && e.out_dim != e.d_model) {
    error = "Missing tensor: encoder.proj2.weight";
    return false;
  }

  // Fused q, k, v: allocated first, the parts placed inside.
  ggml_backend_dev_t dev = gpu ? ggml_backend_get_device(gpu) : ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
  // Weights live on the GPU when one is given, otherwise on the CPU.
  ggml_backend_buffer_type_t buft = ggml_backend_dev_buffer_type(dev);
  // Returns an empty text on success, also when no layer can be fused. Any other text is only a
  // warning to the caller, since the separate projections still work.
  auto fuse = [&]() -> std::string {
    ggml_init_params fp{};
    // At most two fused tensors per layer, a weight and a bias.
    fp.mem_size = 2 * ggml_tensor_overhead() * static_cast<size_t>(e.n_layer);
    fp.no_alloc = true;
    e.weights.fused_ctx = vx_common::new_context(fp);
    if (!e.weights.fused_ctx) return "Failed to create fused encoder weight context";
    const ggml_type qtype = e.layers[0].attn_q_w->type;
    std::vector<std::pair<ggml_tensor*, ggml_tensor*>> fused(e.layers.size(), {nullptr, nullptr});
    bool any = false;
    for (size_t l = 0; l < e.layers.size(); ++l) {
      EncoderLayer& L = e.layers[l];
      // A layer whose parts do not fit keeps its separate projections, so fused and unfused layers
      // can occur in one model.
      if (!parts_fit(qtype, d, 3 * d, {L.attn_q_w, L.attn_k_w, L.attn_v_w})) continue;
      any = true;
      fused[l].first = ggml_new_tensor_2d(e.weights.fused_ctx, qtype, d, 3 * d);
      ggml_format_name(fused[l].first, "audio.encoder.blk.%zu.attn_qkv.weight", l);
      if (L.attn_q_b && L.attn_k_b && L.attn_v_b) {
        fused[l].second = ggml_new_tensor_1d(e.weights.fused_ctx, GGML_TYPE_F32, 3 * d);
        ggml_format_name(fused[l].second, "audio.encoder.blk.%zu.attn_qkv.bias", l);
      }
    }
    if (!any) return "";
    e.weights.fused_buf = ggml_backend_alloc_ctx_tensors_from_buft(e.weights.fused_ctx, buft);
    if (!e.weights.fused_buf) return "Failed to allocate fused encoder weight buffer";
    for (size_t l = 0; l < e.layers.size(); ++l) {
      EncoderLayer& L = e.layers[l];
      if (!fused[l].first) continue;
      // The separate tensors become windows into the fused one, so reading their data fills it
      // too. The order q, k, v must match the view offsets in build_encoder_graph.
      if (!place_parts(e.weights.fused_buf, fused[l].first, {L.attn_q_w, L.attn_k_w, L.attn_v_w}))
        return "Failed to place fused encoder weights";
      L.qkv_w = fused[l].first;
      if (fused[l].second &&
          place_parts(e.weights.fused_buf, fused[l].second, {L.attn_q_b, L.attn_k_b, L.attn_v_b}))
        L.qkv_b = fused[l].second;
    }
    return "";
  };
  const std::string fuse_error = fuse();
  if (!fuse_error.empty()) {
    // The layers run with their separate projections.
    logger()->warn("encoder fused weights failed: {}", fuse_error);
    // A null qkv_w makes build_encoder_graph take the branch with three products. All layers are
    // cleared because the failure may have come after some were set.
    for (EncoderLayer& L : e.layers) L.qkv_w = L.qkv_b = nullptr;
  }

  // Must follow the fusing: ggml allocates only tensors that have no memory yet, so the parts
  // placed above are left where they are.
  e.weights.buf = ggml_backend_alloc_ctx_tensors_from_buft(e.weights.ctx, buft);
  if (!e.weights.buf) {
    error = "Failed to allocate tensor buffer on backend";
    unload_weights(e);
    return false;
  }
  // Both buffers count, as the placed parts are not in the main one.
  const size_t bytes = ggml_backend_buffer_get_size(e.weights.buf) +
                       (e.weights.fused_buf ? ggml_backend_buffer_get_size(e.weights.fused_buf) : 0);
  logger()->info("weights on {} ({:.1f} MB)", ggml_backend_dev_name(dev), static_cast<double>(bytes) / 1024.0 / 1024.0);
  // Comes last because the tensors need their memory before data can be written to them.
  if (!read_tensor_data(path, gguf, e.weights, "Failed to open file for reading: ", error)) {
    unload_weights(e);
    return false;
  }
  return true;
}

}  // namespace gguf_loader
}  // namespace qwen3_asr

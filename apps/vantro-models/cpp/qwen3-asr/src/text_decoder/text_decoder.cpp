// Loading of the text decoder (weights, fused projections, vocabulary,
// backends and scheduler) and the detokenizer.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <ggml-alloc.h>
#include <ggml-cpu.h>
#include <gguf.h>

#include "logging.hpp"
#include "text_decoder/text_decoder.hpp"
#include "vx_common/context.hpp"

namespace qwen3_asr {
namespace {

// Builds the decoder's state from a GGUF file and turns token ids back into text. load_model
// clears what an earlier load left, reads the hyperparameters, creates a tensor for each name
// kRules accepts, gives the tensors memory on the GPU or else the CPU backend, fills them, then
// reads the vocabulary and creates the scheduler. The inference methods rely on what it leaves
// behind, such as layers, sched_ and meta_pool_. Teardown runs in dependency order: graphs,
// scheduler, weights, backends. Detokenizing needs only vocab.
constexpr int kGraphNodes = 8192;

// Where a tensor of the file goes: the first rule whose text the name
// contains decides.
enum class Role { Skip, TokenEmbd, OutputNorm, LayerSlot };
// slot is a pointer to member, so one table row serves that weight in whichever layer the blk
// number of the name selects; it is null for roles that fill no layer field. load_model expands
// the shape code once the hyperparameters are known.
struct Rule {
  const char* contains;
  Role role;
  ggml_tensor* DecoderLayer::*slot;
  int shape;  // 0 [E], 1 [E, H*h], 2 [E, K*h], 3 [H*h, E], 4 [h], 5 [E, F], 6 [F, E], 7 [E, V]
  TypeRule rule;
};

// Order matters because the match is a substring test. audio.encoder comes first so that encoder
// tensors are skipped even when their names contain a later text. attn_output.weight must precede
// output.weight, which it contains; swapped, the attention outputs would be skipped and the load
// would end with missing tensors.
const Rule kRules[] = {
    {"audio.encoder", Role::Skip, nullptr, 0, TypeRule::F32},
    {"token_embd.weight", Role::TokenEmbd, nullptr, 7, TypeRule::Matrix},
    {"output_norm.weight", Role::OutputNorm, nullptr, 0, TypeRule::F32},
    {"attn_output.weight", Role::LayerSlot, &DecoderLayer::attn_output, 3, TypeRule::Matrix},
    {"output.weight", Role::Skip, nullptr, 0, TypeRule::F32},
    {"attn_norm.weight", Role::LayerSlot, &DecoderLayer::attn_norm, 0, TypeRule::F32},
    {"attn_q_norm.weight", Role::LayerSlot, &DecoderLayer::attn_q_norm, 4, TypeRule::F32},
    {"attn_k_norm.weight", Role::LayerSlot, &DecoderLayer::attn_k_norm, 4, TypeRule::F32},
    {"attn_q.weight", Role::LayerSlot, &DecoderLayer::attn_q, 1, TypeRule::Matrix},
    {"attn_k.weight", Role::LayerSlot, &DecoderLayer::attn_k, 2, TypeRule::Matrix},
    {"attn_v.weight", Role::LayerSlot, &DecoderLayer::attn_v, 2, TypeRule::Matrix},
    {"ffn_norm.weight", Role::LayerSlot, &DecoderLayer::ffn_norm, 0, TypeRule::F32},
    {"ffn_gate.weight", Role::LayerSlot, &DecoderLayer::ffn_gate, 5, TypeRule::Matrix},
    {"ffn_up.weight", Role::LayerSlot, &DecoderLayer::ffn_up, 5, TypeRule::Matrix},
    {"ffn_down.weight", Role::LayerSlot, &DecoderLayer::ffn_down, 6, TypeRule::Matrix},
};

// Byte-level BPE alphabet: code point (0 .. 511) -> byte, or -1.
const int* byte_table() {
  // Printable bytes keep their own value as code point; the other 68 get 256, 257 and so on in
  // byte order. Newline (10) therefore has code point 266 and space (32) has 288. Entries left at
  // -1 are outside the alphabet.
  static int table[512];
  static std::once_flag once;
  std::call_once(once, [] {
    for (int& v : table) v = -1;
    int next = 256;
    for (int b = 0; b < 256; ++b) {
      const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
      table[printable ? b : next++] = b;
    }
  });
  return table;
}

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

// drop_step_graph comes first because it still resets the scheduler. The scheduler goes before the
// backends it was created with, and the cache and weight buffers are freed while their backend
// still exists.
TextDecoder::~TextDecoder() {
  drop_step_graph();
  release_batch_kv_cache();
  kv_.release();
  if (sched_) ggml_backend_sched_free(sched_);
  sched_ = nullptr;
  release_weights();
  release_backends();
}

// The tensors in k and v live in ctx, so the lists are emptied along with it. alloc_cache appends
// to them, and stale entries would shift the layer index.
void TextDecoder::Cache::release() {
  if (buf) ggml_backend_buffer_free(buf);
  if (ctx) vx_common::free_context(ctx);
  buf = nullptr;
  ctx = nullptr;
  k.clear();
  v.clear();
}

// The layers and the three named pointers refer to tensors owned by weights_, so they are cleared
// together with it.
void TextDecoder::release_weights() {
  weights_.release();
  layers.clear();
  token_embd = output_norm = output = nullptr;
}

// The pool is attached to the CPU backend, so it is reset only after that backend is freed.
void TextDecoder::release_backends() {
  if (gpu_backend_) ggml_backend_free(gpu_backend_);
  if (cpu_backend_) ggml_backend_free(cpu_backend_);
  gpu_backend_ = cpu_backend_ = nullptr;
  cpu_pool_.reset();
}

void TextDecoder::set_n_threads(int n) {
  cpu_pool_.set_n_threads(n);
}

// Reaches only an existing CPU backend and is not remembered here. A call before load_model has no
// effect, and because load_model creates a new backend, the callback has to be set again after a
// load.
void TextDecoder::set_abort_callback(ggml_abort_callback callback, void* data) {
  if (cpu_backend_) ggml_backend_cpu_set_abort_callback(cpu_backend_, callback, data);
}

// Returns false with error_ set on failure. loaded_ turns true only at the very end, and the
// forward calls test it, so they refuse to run after a load that stopped halfway.
bool TextDecoder::load_model(const std::string& path) {
  // A handle is loaded once; a second load starts from nothing.
  loaded_ = false;
  drop_step_graph();
  release_batch_kv_cache();
  kv_.release();
  kv_capacity_ = n_past_ = 0;
  if (sched_) ggml_backend_sched_free(sched_);
  sched_ = nullptr;
  release_weights();
  release_backends();
  vocab.clear();
  zero_mask_.clear();
  reserved_step_pos_ = -1;
  error_.clear();

  vx_common::GgufImage img;
  if (!open_model_file(img, path, error_)) return false;
  const gguf_context* gguf = img.gguf();

  Hparams hp;
  if (!read_hparams(img, hp, error_)) return false;
  n_vocab = hp.n_vocab;
  n_embd = hp.n_embd;
  n_layer = hp.n_layer;
  n_head = hp.n_head;
  n_head_kv = hp.n_head_kv;
  n_ff = hp.n_ff;
  head_dim = hp.head_dim;
  rms_eps = hp.rms_eps;
  rope_theta = hp.rope_theta;
  audio_start_id = hp.audio_start_id;
  audio_end_id = hp.audio_end_id;
  audio_pad_id = hp.audio_pad_id;
  special = special_tokens();
  stop_eot = special.end_of_text;
  stop_eos = special.im_end;

  const int64_t n_tensors = gguf_get_n_tensors(gguf);
  ggml_init_params cp{};
  // Room for one tensor header per entry of the file plus a spare; with no_alloc the context holds
  // no tensor data.
  cp.mem_size = ggml_tensor_overhead() * static_cast<size_t>(n_tensors + 1);
  cp.no_alloc = true;
  weights_.ctx = vx_common::new_context(cp);
  if (!weights_.ctx) {
    error_ = "Failed to create GGML context";
    return false;
  }
  layers.assign(static_cast<size_t>(n_layer), DecoderLayer{});
  // With the default sizes qw is 16 * 128 = 2048 and kw is 8 * 128 = 1024.
  const int64_t E = n_embd, V = n_vocab, qw = int64_t{n_head} * head_dim, kw = int64_t{n_head_kv} * head_dim;
  const int64_t F = n_ff, h = head_dim;

  for (int64_t i = 0; i < n_tensors; ++i) {
    const char* name = gguf_get_tensor_name(gguf, i);
    const Rule* rule = nullptr;
    for (const Rule& r : kRules)
      if (std::strstr(name, r.contains)) {
        rule = &r;
        break;
      }
    // A name that matches no rule is passed over as well, so extra tensors in a file do not stop
    // the load.
    if (!rule || rule->role == Role::Skip) continue;
    std::vector<int64_t> ne;
    switch (rule->shape) {
      case 0: ne = {E}; break;
      case 1: ne = {E, qw}; break;
      case 2: ne = {E, kw}; break;
      case 3: ne = {qw, E}; break;
      case 4: ne = {h}; break;
      case 5: ne = {E, F}; break;
      case 6: ne = {F, E}; break;
      default: ne = {E, V}; break;
    }
    if (!check_tensor(img, name, ne, rule->rule, error_)) return false;
    ggml_tensor* t = ggml_new_tensor(weights_.ctx, gguf_get_tensor_type(gguf, i), static_cast<int>(ne.size()), ne.data());
    if (!t) {
      error_ = std::string("Failed to create tensor: ") + name;
      return false;
    }
    ggml_set_name(t, name);
    weights_.by_name[name] = t;
    if (rule->role == Role::TokenEmbd) {
      token_embd = t;
    } else if (rule->role == Role::OutputNorm) {
      output_norm = t;
    } else if (const char* b = std::strstr(name, "blk.")) {
      // For example, blk.12.attn_q.weight gives index 12 and fills layers[12].attn_q. An index
      // outside 0 .. n_layer - 1 fills no slot.
      int index = -1;
      if (std::sscanf(b, "blk.%d.", &index) == 1 && index >= 0 && index < n_layer)
        layers[static_cast<size_t>(index)].*(rule->slot) = t;
    }
  }
  // A separate output.weight in the file is skipped by kRules; the embedding matrix also produces
  // the logits.
  output = token_embd;
  if (!token_embd) {
    error_ = "Missing tensor: token_embd.weight";
    return false;
  }
  if (!output_norm) {
    error_ = "Missing tensor: output_norm.weight";
    return false;
  }
  // attn_q_norm and attn_k_norm are not required, since layer() applies them only when they are
  // present.
  for (int l = 0; l < n_layer; ++l) {
    const DecoderLayer& L = layers[static_cast<size_t>(l)];
    if (!L.attn_norm || !L.attn_q || !L.attn_k || !L.attn_v || !L.attn_output || !L.ffn_norm || !L.ffn_gate ||
        !L.ffn_up || !L.ffn_down) {
      error_ = "Missing tensor(s) in layer " + std::to_string(l);
      return false;
    }
  }

  ggml_backend_dev_t cpu_dev = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
  cpu_backend_ = cpu_dev ? ggml_backend_dev_init(cpu_dev, nullptr) : nullptr;
  if (!cpu_backend_) {
    error_ = "Failed to initialize CPU backend";
    return false;
  }
  // Token-by-token decoding: the next step's graph follows at once.
  cpu_pool_.attach(cpu_backend_, 0, vx_common::PoolWait::Poll);
  ggml_backend_dev_t gpu_dev = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_GPU);
  if (gpu_dev) gpu_backend_ = ggml_backend_dev_init(gpu_dev, nullptr);
  ggml_backend_t primary = gpu_backend_ ? gpu_backend_ : cpu_backend_;
  ggml_backend_buffer_type_t buft = ggml_backend_dev_buffer_type(ggml_backend_get_device(primary));

  // Fused projections, allocated first with their parts placed inside.
  auto fuse = [&]() -> std::string {
    ggml_init_params fp{};
    fp.mem_size = 2 * ggml_tensor_overhead() * static_cast<size_t>(n_layer);
    fp.no_alloc = true;
    weights_.fused_ctx = vx_common::new_context(fp);
    if (!weights_.fused_ctx) return "Failed to create fused weight context";
    // The query type of layer 0 is the type tried for every layer. Parts that do not fit stay
    // separate, so fused and unfused layers can coexist. With the default sizes the fused
    // attention matrix has 2048 + 2 * 1024 = 4096 rows and the feed-forward one 2 * 3072 = 6144.
    const ggml_type type = layers[0].attn_q->type;
    std::vector<std::pair<ggml_tensor*, ggml_tensor*>> fused(layers.size(), {nullptr, nullptr});
    bool any = false;
    for (size_t l = 0; l < layers.size(); ++l) {
      const DecoderLayer& L = layers[l];
      if (parts_fit(type, E, qw + 2 * kw, {L.attn_q, L.attn_k, L.attn_v})) {
        fused[l].first = ggml_new_tensor_2d(weights_.fused_ctx, type, E, qw + 2 * kw);
        ggml_format_name(fused[l].first, "blk.%zu.attn_qkv", l);
        any = true;
      }
      if (parts_fit(type, E, 2 * F, {L.ffn_gate, L.ffn_up})) {
        fused[l].second = ggml_new_tensor_2d(weights_.fused_ctx, type, E, 2 * F);
        ggml_format_name(fused[l].second, "blk.%zu.ffn_gate_up", l);
        any = true;
      }
    }
    if (!any) return "";
    weights_.fused_buf = ggml_backend_alloc_ctx_tensors_from_buft(weights_.fused_ctx, buft);
    if (!weights_.fused_buf) return "Failed to allocate fused weight buffer";
    for (size_t l = 0; l < layers.size(); ++l) {
      DecoderLayer& L = layers[l];
      if (fused[l].first) {
        if (!place_parts(weights_.fused_buf, fused[l].first, {L.attn_q, L.attn_k, L.attn_v}))
          return "Failed to place fused weights";
        // Set only once the parts are in place, because layer() takes the fused path as soon as
        // this pointer is non-null. The part order q, k, v fixes the offsets at which layer() cuts
        // the product apart.
        L.attn_qkv = fused[l].first;
      }
      if (fused[l].second) {
        if (!place_parts(weights_.fused_buf, fused[l].second, {L.ffn_gate, L.ffn_up}))
          return "Failed to place fused weights";
        L.ffn_gate_up = fused[l].second;
      }
    }
    return "";
  };
  const std::string fuse_error = fuse();
  // Not fatal: with the fused pointers null, layer() multiplies by the separate projections
  // instead.
  if (!fuse_error.empty()) {
    logger()->warn("fused weight creation failed: {}", fuse_error);
    for (DecoderLayer& L : layers) L.attn_qkv = L.ffn_gate_up = nullptr;
  }

  // ggml gives memory only to tensors that have none yet, so parts already placed in the fused
  // buffer stay there. Run before fuse(), this would give them memory elsewhere.
  weights_.buf = ggml_backend_alloc_ctx_tensors_from_buft(weights_.ctx, buft);
  if (!weights_.buf) {
    error_ = "Failed to allocate tensor buffer on backend";
    release_weights();
    release_backends();
    return false;
  }
  advise_huge_pages(weights_.fused_buf);
  advise_huge_pages(weights_.buf);
  const size_t bytes = ggml_backend_buffer_get_size(weights_.buf) +
                       (weights_.fused_buf ? ggml_backend_buffer_get_size(weights_.fused_buf) : 0);
  logger()->info("decoder weights on {} ({:.1f} MB)", ggml_backend_name(primary),
                 static_cast<double>(bytes) / 1024.0 / 1024.0);
  if (!read_tensor_data(path, gguf, weights_, "Failed to open file for reading: ", error_)) {
    release_weights();
    release_backends();
    return false;
  }

  // (The header check bounds the array's length.)
  const vx_common::KeyStatus vst = img.get_str_array("tokenizer.ggml.tokens", SIZE_MAX, &vocab);
  if (vst == vx_common::KeyStatus::Missing) {
    error_ = "Vocabulary not found in GGUF file";
  } else if (vst != vx_common::KeyStatus::Ok) {
    error_ = "Vocabulary in GGUF file is not a list of strings";
  } else if (vocab.empty()) {
    error_ = "Empty vocabulary in GGUF file";
  }
  // error_ doubles as the failure flag of the three vocabulary cases above.
  if (!error_.empty()) {
    vocab.clear();
    release_weights();
    release_backends();
    return false;
  }

  sched_ = new_scheduler(gpu_backend_, cpu_backend_, kGraphNodes);
  if (!sched_) {
    error_ = "Failed to create backend scheduler";
    return false;
  }
  // Room for kGraphNodes tensor headers plus the graph itself. new_graph hands out this same
  // memory each time, so only one graph can exist at once.
  meta_pool_.assign(ggml_tensor_overhead() * kGraphNodes + ggml_graph_overhead_custom(kGraphNodes, false), 0);
  error_.clear();
  loaded_ = true;
  return true;
}

std::string TextDecoder::token_to_text(int id) const {
  if (id < 0 || static_cast<size_t>(id) >= vocab.size()) return {};
  const std::string& s = vocab[static_cast<size_t>(id)];
  // Entries of the form <|...|>, and below them those starting with [PAD, yield no text, so
  // control tokens can stay in the list given to tokens_to_text.
  if (s.size() >= 3 && s.compare(0, 2, "<|") == 0 && s.compare(s.size() - 2, 2, "|>") == 0) return {};
  if (s.size() >= 5 && s.compare(0, 4, "[PAD") == 0) return {};
  const int* table = byte_table();
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    int len = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      len = 1;
      cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // A sequence cut off by the end of the string is copied as it stands, which keeps the loop
    // below from reading past the end.
    if (i + static_cast<size_t>(len) > s.size()) {
      out.append(s, i, std::string::npos);
      break;
    }
    // Bytes C4 A0 give cp = 4, then (4 << 6) | 0x20 = 288, which the table turns into byte 32, a
    // space. Code points outside the alphabet are written back as UTF-8.
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += static_cast<size_t>(len);
    if (cp < 512 && table[cp] >= 0)
      out += static_cast<char>(table[cp]);
    else
      append_utf8(out, cp);
  }
  return out;
}

// Pieces are joined as bytes. A character can be spread over several tokens, so one token_to_text
// result may be an incomplete UTF-8 sequence that becomes whole only here.
std::string TextDecoder::tokens_to_text(const std::vector<int>& ids) const {
  std::string out;
  for (int id : ids) out += token_to_text(id);
  return out;
}

}  // namespace qwen3_asr

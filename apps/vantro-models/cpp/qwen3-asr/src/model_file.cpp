/*
 * Turns a GGUF file into checked settings for the model loaders. Control runs in a fixed order:
 * the image is opened and parsed, two key tables are walked to fill an Hparams, and each tensor is
 * then compared with the shape and types the model computes for it. The three checking functions
 * return false and put one readable reason in the caller's error string. The only state kept here
 * is an atomic pointer to replacement token ids, which read_hparams consults, so an override has
 * to be installed before the keys are read.
 */
#include "model_file.hpp"

#include <atomic>
#include <cfloat>
#include <cmath>

#include <fmt/format.h>
#include <gguf.h>

namespace qwen3_asr {
namespace {

// Borrowed, not owned: null means the built-in ids. special_tokens() copies through this pointer,
// so the object behind it must live until the override is replaced.
std::atomic<const SpecialTokens*> g_tokens_override{nullptr};

// One integer key, the Hparams member it fills and its inclusive range. Adding a row to the table
// is enough to have a key read and range-checked.
struct U32Key {
  const char* name;
  int32_t Hparams::*field;
  int64_t min, max;
};
struct F32Key {
  const char* name;
  float Hparams::*field;
};

constexpr int64_t kMaxWidth = 1 << 20;
// 2147483647, the largest int32_t. No row's max exceeds it, so the cast from uint32_t in
// read_hparams cannot turn negative.
constexpr int64_t kMaxId = (int64_t{1} << 31) - 1;

// The minimum of 1 on the head counts also protects read_hparams, which uses two of them as
// divisors in its remainder tests.
const U32Key kU32Keys[] = {
    {"qwen3-asr.audio.encoder.layer_count", &Hparams::enc_n_layer, 1, 1024},
    {"qwen3-asr.audio.encoder.embedding_length", &Hparams::enc_d_model, 4, kMaxWidth},
    {"qwen3-asr.audio.encoder.attention.head_count", &Hparams::enc_n_head, 1, 4096},
    {"qwen3-asr.audio.encoder.feed_forward_length", &Hparams::enc_n_ff, 1, kMaxWidth},
    {"qwen3-asr.audio.conv_channels", &Hparams::conv_channels, 1, kMaxWidth},
    {"qwen3-asr.audio.num_mel_bins", &Hparams::n_mels, 1, 4096},
    {"qwen3-asr.audio.n_window_infer", &Hparams::n_window_infer, 1, kMaxWidth},
    {"qwen3-asr.embedding_length", &Hparams::n_embd, 1, kMaxWidth},
    {"qwen3-asr.block_count", &Hparams::n_layer, 1, 1024},
    {"qwen3-asr.attention.head_count", &Hparams::n_head, 1, 4096},
    {"qwen3-asr.attention.head_count_kv", &Hparams::n_head_kv, 1, 4096},
    {"qwen3-asr.feed_forward_length", &Hparams::n_ff, 1, kMaxWidth},
    {"qwen3-asr.vocab_size", &Hparams::n_vocab, 1, 1 << 24},
    {"qwen3-asr.attention.key_length", &Hparams::head_dim, 2, 4096},
    {"qwen3-asr.audio.start_token_id", &Hparams::audio_start_id, 0, kMaxId},
    {"qwen3-asr.audio.end_token_id", &Hparams::audio_end_id, 0, kMaxId},
    {"qwen3-asr.audio.pad_token_id", &Hparams::audio_pad_id, 0, kMaxId},
};
const F32Key kF32Keys[] = {
    {"qwen3-asr.audio.layer_norm_eps", &Hparams::enc_eps},
    {"qwen3-asr.attention.layer_norm_rms_epsilon", &Hparams::rms_eps},
    {"qwen3-asr.rope.freq_base", &Hparams::rope_theta},
};

vx_common::TypeSet types_of(TypeRule rule) {
  switch (rule) {
    case TypeRule::F32: return {GGML_TYPE_F32};
    case TypeRule::Conv: return {GGML_TYPE_F32, GGML_TYPE_F16};
    case TypeRule::Matrix: break;
  }
  // Matrix leaves the switch by break and lands here, so the function returns on every path.
  return {GGML_TYPE_F32, GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0, GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1,
          GGML_TYPE_Q8_0, GGML_TYPE_Q2_K, GGML_TYPE_Q3_K, GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};
}

// For the texts: what a key of the wrong type or range holds.
int64_t key_id(const vx_common::GgufImage& img, const char* key) { return gguf_find_key(img.gguf(), key); }
// Call this only for a key known to be present, as after WrongType: an absent key has the id -1,
// which has no type to look up.
const char* stored_type(const vx_common::GgufImage& img, const char* key) {
  return gguf_type_name(gguf_get_kv_type(img.gguf(), key_id(img, key)));
}

// Reads exactly four entries, so ne must point to a full GGML_MAX_DIMS array and not to the data
// of a shorter vector.
std::string shape_text(const int64_t* ne) {
  return fmt::format("[{}, {}, {}, {}]", ne[0], ne[1], ne[2], ne[3]);
}

}  // namespace

const SpecialTokens* set_special_tokens_override(const SpecialTokens* tokens) {
  return g_tokens_override.exchange(tokens);
}

// Returns a copy, so a later change of the override does not alter ids that a caller already
// holds.
SpecialTokens special_tokens() {
  const SpecialTokens* t = g_tokens_override.load();
  return t ? *t : SpecialTokens{};
}

bool open_model_file(vx_common::GgufImage& img, const std::string& path, std::string& error) {
  if (!img.open_file(path)) {
    error = "Failed to open GGUF file: " + path;
    return false;
  }
  // Opening and parsing are reported apart: only a parse failure has a reason from the image to
  // add in brackets.
  if (!img.parse()) {
    error = fmt::format("Failed to open GGUF file: {} ({})", path, img.error());
    return false;
  }
  return true;
}

// On failure hp may already hold the keys read before the bad one, so the caller must discard it.
// The error string has to come in empty, because the size checks below use it as their failure
// flag.
bool read_hparams(const vx_common::GgufImage& img, Hparams& hp, std::string& error) {
  using vx_common::KeyStatus;
  for (const U32Key& k : kU32Keys) {
    uint32_t v = 0;
    const KeyStatus st = img.get_u32(k.name, uint32_t(k.min), uint32_t(k.max), &v);
    // An absent key leaves the member as the caller passed it, which is the default for a fresh
    // Hparams.
    if (st == KeyStatus::Missing) continue;
    if (st == KeyStatus::WrongType) {
      error = fmt::format("GGUF key {} has type {}, expected u32", k.name, stored_type(img, k.name));
      return false;
    }
    if (st != KeyStatus::Ok) {
      // Reading the value as u32 is valid only because WrongType has already returned; gguf
      // asserts on a type mismatch.
      error = fmt::format("GGUF key {} out of range: {}", k.name, gguf_get_val_u32(img.gguf(), key_id(img, k.name)));
      return false;
    }
    hp.*k.field = static_cast<int32_t>(v);
  }
  for (const F32Key& k : kF32Keys) {
    float v = 0.0f;
    // Zero passes this range, which is why rope_theta gets a stricter test of its own further
    // down.
    const KeyStatus st = img.get_f32(k.name, 0.0f, FLT_MAX, &v);
    if (st == KeyStatus::Missing) continue;
    if (st == KeyStatus::WrongType) {
      error = fmt::format("GGUF key {} has type {}, expected f32", k.name, stored_type(img, k.name));
      return false;
    }
    if (st != KeyStatus::Ok) {
      error = fmt::format("GGUF key {} out of range: {}", k.name, gguf_get_val_f32(img.gguf(), key_id(img, k.name)));
      return false;
    }
    hp.*k.field = v;
  }
  // Sizes the graphs need to be well formed.
  if (hp.enc_d_model % 2 != 0 || hp.enc_d_model % hp.enc_n_head != 0) {
    // The defaults fit: 896 is even and 896 / 14 gives 64 per head. With 12 heads the remainder
    // would be 8 and the file is refused.
    error = "audio encoder embedding_length must be even and a multiple of its head_count";
  } else if (hp.n_head % hp.n_head_kv != 0) {
    error = "attention.head_count must be a multiple of attention.head_count_kv";
  } else if (hp.head_dim % 2 != 0) {
    error = "attention.key_length must be even";
  } else if (!(hp.rope_theta > 0.0f)) {
    // The negated comparison in the condition also catches NaN, which a plain test for <= 0 would
    // let through.
    error = "rope.freq_base must be positive";
  }
  if (!error.empty()) return false;
  // Every id the prompt uses must be a row of the embedding table.
  const SpecialTokens st = special_tokens();
  // Example: a file with vocab_size 1000, no audio token keys and no override fails at the first
  // id, 151669.
  for (int32_t id : {hp.audio_start_id, hp.audio_end_id, hp.audio_pad_id, st.end_of_text, st.im_start, st.im_end,
                     st.system, st.user, st.assistant, st.newline}) {
    if (id < 0 || id >= hp.n_vocab) {
      error = fmt::format("token id {} is outside the vocabulary of {}", id, hp.n_vocab);
      return false;
    }
  }
  return true;
}

bool check_tensor(const vx_common::GgufImage& img, const char* name, const std::vector<int64_t>& ne, TypeRule rule,
                  std::string& error) {
  const vx_common::TensorCheck c = img.expect_tensor(name, types_of(rule), ne);
  if (c.ok()) return true;
  if (c.status == vx_common::TensorStatus::WrongType) {
    error = fmt::format("tensor {}: unsupported type {}", name, ggml_type_name(c.info.type));
  } else if (c.status == vx_common::TensorStatus::WrongShape) {
    // ggml gives unused trailing dimensions the size 1, so an expected {896, 128} is printed as
    // [896, 128, 1, 1] and lines up with the stored shape.
    int64_t want[GGML_MAX_DIMS] = {1, 1, 1, 1};
    for (size_t i = 0; i < ne.size() && i < GGML_MAX_DIMS; ++i) want[i] = ne[i];
    error = fmt::format("tensor {}: shape {} in the file, expected {}", name, shape_text(c.info.ne), shape_text(want));
  } else {
    error = fmt::format("tensor {}: {}", name, c.error);
  }
  return false;
}

}  // namespace qwen3_asr

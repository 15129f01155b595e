// Writes llama-architecture GGUF files that llama.cpp loads: a byte-level
// BPE vocabulary (all 256 bytes, a few merges, optional filler tokens and
// the control tokens "<s>", "<|im_start|>", "<|im_end|>"), a ChatML-style
// chat template and seeded weights. Small for tests, full-size for the
// benchmark.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <ggml.h>

namespace vantro::models::llm::test {

inline constexpr const char* kChatMlTemplate =
    "{{ bos_token }}{% for message in messages %}<|im_start|>{{ message['role'] }}\n"
    "{{ message['content'] | trim }}<|im_end|>\n{% endfor %}"
    "{% if add_generation_prompt %}<|im_start|>assistant\n{% endif %}";

struct TinyLlmSpec {
  uint32_t n_embd = 32;
  uint32_t n_layer = 2;
  uint32_t n_head = 4;
  uint32_t n_head_kv = 2;
  uint32_t n_ff = 64;
  uint32_t n_ctx_train = 8192;
  // Tokens "tok<i>" added after the byte tokens (a benchmark-sized vocabulary).
  uint32_t filler_tokens = 0;
  ggml_type type = GGML_TYPE_F32;
  std::optional<std::string> chat_template = std::string(kChatMlTemplate);
  bool add_bos = true;
  uint64_t seed = 1;
  float scale = 0.5f;
  // Scale of the output projection: large values make one token dominate
  // each step, so that sampling is in effect greedy.
  float output_scale = 0.5f;
  // Zero output rows for the control tokens, so they are never sampled.
  bool mute_control_tokens = true;
  // A model whose every step ends the generation: the first sampled token
  // is always the end token.
  bool always_eos = false;
  // Damaged files: tensors stored in another type (zero bytes), and keys
  // set to other values after the usual ones.
  std::map<std::string, ggml_type> type_of;
  std::map<std::string, uint32_t> u32_keys;
  std::map<std::string, float> f32_keys;
  std::map<std::string, std::string> str_keys;
};

// Byte-level BPE text of a byte string (GPT-2's byte-to-character map).
std::string byte_level(const std::string& bytes);

void write_tiny_llm(const std::filesystem::path& path, const TinyLlmSpec& spec = {});

}  // namespace vantro::models::llm::test

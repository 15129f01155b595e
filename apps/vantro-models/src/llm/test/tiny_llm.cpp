/*
 * Builds a small but complete llama model and writes it as one GGUF file: metadata, a byte-level
 * vocabulary, then weights drawn from a seed, so equal specs give equal weights. The vocabulary
 * and byte_level() share one byte-to-character map, which keeps converted text and token strings
 * in step. The rows of the output matrix decide which tokens can win a step, and that is how a
 * spec steers generation.
 */
#include "tiny_llm.hpp"

#include <algorithm>
#include <utility>

#include "kavlo/testing/gguf_writer.hpp"

namespace vantro::models::llm::test {

namespace {

// GPT-2's bytes_to_unicode: printable bytes stand for themselves, the others
// for code points from U+0100 on.
std::string byte_char(uint8_t b) {
  static const std::vector<uint32_t> map = [] {
    std::vector<uint32_t> m(256);
    uint32_t next = 256;
    for (uint32_t c = 0; c < 256; ++c) {
      // Left out are the control bytes, space, 127 to 160 and 173. Space is the 33rd of them, so
      // it gets 256 + 32 = U+0120, the "Ġ" of the merges below.
      const bool printable = (c >= 33 && c <= 126) || (c >= 161 && c <= 172) || (c >= 174 && c <= 255);
      m[c] = printable ? c : next++;
    }
    return m;
  }();
  const uint32_t cp = map[b];
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else {
    // Two UTF-8 bytes are enough, as the 68 remapped bytes end at U+0143. U+0120 becomes C4 A0.
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

}  // namespace

// Maps byte by byte without applying merges: " t" becomes "Ġt".
std::string byte_level(const std::string& bytes) {
  std::string out;
  for (char c : bytes) out += byte_char(static_cast<uint8_t>(c));
  return out;
}

void write_tiny_llm(const std::filesystem::path& path, const TinyLlmSpec& spec) {
  kavlo::testing::GgufWriter w;
  w.set_str("general.architecture", "llama");
  w.set_str("general.name", "tiny-llm");
  w.set_u32("llama.context_length", spec.n_ctx_train);
  w.set_u32("llama.embedding_length", spec.n_embd);
  w.set_u32("llama.block_count", spec.n_layer);
  w.set_u32("llama.feed_forward_length", spec.n_ff);
  w.set_u32("llama.attention.head_count", spec.n_head);
  w.set_u32("llama.attention.head_count_kv", spec.n_head_kv);
  // Rotary positions cover one head's width: 32 / 4 = 8 with the defaults.
  w.set_u32("llama.rope.dimension_count", spec.n_embd / spec.n_head);
  w.set_f32("llama.attention.layer_norm_rms_epsilon", 1e-5f);
  w.set_f32("llama.rope.freq_base", 10000.0f);

  // Vocabulary: control tokens, the 256 bytes, merged words, fillers.
  std::vector<std::string> tokens{"<s>", "<|im_start|>", "<|im_end|>"};
  // Type 3 marks control tokens and 1 normal ones. The list runs parallel to tokens, so the two
  // must grow together.
  std::vector<int32_t> types{3, 3, 3};
  for (int b = 0; b < 256; ++b) {
    // A token's id is its position, so byte b has id 3 + b; 'x' (120) is 123.
    tokens.push_back(byte_char(static_cast<uint8_t>(b)));
    types.push_back(1);
  }
  // Order is rank: earlier pairs merge first, and a pair's halves must already be tokens. "sy" and
  // "sys" therefore come before "syst".
  const std::vector<std::pair<std::string, std::string>> merges{
      {"Ġ", "t"}, {"h", "e"}, {"Ġt", "he"}, {"i", "n"}, {"Ġ", "a"}, {"s", "y"}, {"sy", "s"},
      {"sys", "t"}, {"e", "m"}, {"syst", "em"}, {"u", "s"}, {"us", "e"}, {"use", "r"}, {"Ġ", "w"}};
  std::vector<std::string> merge_lines;
  for (const auto& [a, b] : merges) {
    // The space can separate the halves because a real space is spelled "Ġ" inside them.
    merge_lines.push_back(a + " " + b);
    tokens.push_back(a + b);
    types.push_back(1);
  }
  for (uint32_t i = 0; i < spec.filler_tokens; ++i) {
    tokens.push_back("tok" + std::to_string(i));
    types.push_back(1);
  }
  const auto n_vocab = static_cast<int64_t>(tokens.size());
  w.set_str("tokenizer.ggml.model", "gpt2");
  w.set_str("tokenizer.ggml.pre", "default");
  w.set_arr_str("tokenizer.ggml.tokens", tokens);
  w.set_arr_i32("tokenizer.ggml.token_type", types);
  w.set_arr_str("tokenizer.ggml.merges", merge_lines);
  w.set_u32("tokenizer.ggml.bos_token_id", 0);
  // Id 2 is "<|im_end|>", so closing the assistant's message ends the generation.
  w.set_u32("tokenizer.ggml.eos_token_id", 2);
  w.set_u32("tokenizer.ggml.padding_token_id", 0);
  w.set_bool("tokenizer.ggml.add_bos_token", spec.add_bos);
  w.set_bool("tokenizer.ggml.add_eos_token", false);
  if (spec.chat_template) w.set_str("tokenizer.chat_template", *spec.chat_template);

  // These change metadata alone. Tensor shapes below follow the spec's own fields, so an
  // overridden size no longer matches the tensors.
  for (const auto& [key, v] : spec.u32_keys) w.set_u32(key, v);
  for (const auto& [key, v] : spec.f32_keys) w.set_f32(key, v);
  for (const auto& [key, v] : spec.str_keys) w.set_str(key, v);

  const int64_t e = spec.n_embd, ff = spec.n_ff;
  // Key and value heads are shared between query heads, which narrows their projections: 32 / 4 *
  // 2 = 16.
  const int64_t kv = spec.n_embd / spec.n_head * spec.n_head_kv;
  uint64_t seed = spec.seed;
  auto weight = [&](const std::string& name, std::vector<int64_t> ne) {
    // Norms stay F32, as converters write them.
    const ggml_type t = ne.size() == 1 ? GGML_TYPE_F32 : spec.type;
    if (auto it = spec.type_of.find(name); it != spec.type_of.end()) {
      // Advances the seed as a seeded matrix would, so storing one matrix in another type leaves
      // the values of the later ones unchanged.
      ++seed;
      const size_t rows = ne.size() == 1 ? 1 : static_cast<size_t>(ne[1]);
      w.add_tensor_raw(name, it->second, ne, std::vector<uint8_t>(ggml_row_size(it->second, ne[0]) * rows));
    } else if (ne.size() == 1) {
      std::vector<float> ones(static_cast<size_t>(ne[0]), 1.0f);
      w.add_tensor(name, t, ne, ones);
    } else if (spec.always_eos) {
      // No mixing: the residual stream stays the token's embedding.
      std::vector<float> v(static_cast<size_t>(ne[0] * ne[1]), name == "token_embd.weight" ? 1.0f : 0.0f);
      w.add_tensor(name, t, ne, v);
    } else {
      w.add_seeded(name, t, ne, seed++, spec.scale);
    }
  };
  // ggml puts the row length first: one row of e values per token. The calls from here on consume
  // seeds in order, so moving one changes the weights that follow.
  weight("token_embd.weight", {e, n_vocab});
  for (uint32_t l = 0; l < spec.n_layer; ++l) {
    const std::string p = "blk." + std::to_string(l) + ".";
    weight(p + "attn_norm.weight", {e});
    weight(p + "attn_q.weight", {e, e});
    weight(p + "attn_k.weight", {e, kv});
    weight(p + "attn_v.weight", {e, kv});
    weight(p + "attn_output.weight", {e, e});
    weight(p + "ffn_norm.weight", {e});
    weight(p + "ffn_gate.weight", {e, ff});
    weight(p + "ffn_down.weight", {ff, e});
    weight(p + "ffn_up.weight", {e, ff});
  }
  weight("output_norm.weight", {e});
  // Built outside weight() because it has its own scale and its rows are edited before writing;
  // type_of does not apply to it.
  std::vector<float> out = kavlo::testing::seeded_values(seed++, static_cast<size_t>(e * n_vocab), spec.output_scale);
  for (int64_t t = 0; t < 3; ++t)
    if (spec.mute_control_tokens || spec.always_eos)
      for (int64_t i = 0; i < e; ++i) out[static_cast<size_t>(t * e + i)] = 0.0f;
  if (spec.always_eos) {
    // Hidden states are the (constant, positive) embeddings: only the end
    // token's row lines up with them.
    std::fill(out.begin(), out.end(), 0.0f);
    // Row 2 starts at 2 * e, or 64 with the defaults. Its product with a positive hidden state is
    // positive while the other logits are 0, so the end token wins.
    for (int64_t i = 0; i < e; ++i) out[static_cast<size_t>(2 * e + i)] = 1.0f;
  }
  w.add_tensor("output.weight", spec.type, {e, n_vocab}, out);
  w.write(path);
}

}  // namespace vantro::models::llm::test

/*
 * Builds a complete retrieval GGUF file from a ModelSpec, so tests can load a model without real
 * weights. Metadata goes first, then the audio tower and the two projection heads, then the
 * vocabulary, and last the text tower. The vocabulary has to come before the text tower because
 * the embedding matrix takes its row count from the number of tokens. Tensors and the hr.* numbers
 * go through the seeded writer, which is given the skip set, while tokenizer arrays go straight to
 * the underlying GGUF writer.
 */
#include "test_model.h"

#include <cmath>
#include <map>

#include <kavlo/testing/gguf_writer.hpp>

namespace hr_test {

hr::AudioDims full_audio() { return hr::AudioDims{}; }

std::vector<std::string> byte_level_chars() {
  std::vector<std::string> out(256);
  int next = 256;
  for (int b = 0; b < 256; ++b) {
    // Printable Latin-1 bytes keep their own code point, and the rest take 256 upwards in byte
    // order. Space (32) comes after 32 other unprintable bytes, so it gets 256 + 32 = 288, U+0120.
    // There are 68 such bytes, so the highest code point is 323 and two UTF-8 bytes are enough for
    // all of them.
    const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
    const int c = printable ? b : next++;
    std::string s;
    if (c < 0x80) s.push_back(static_cast<char>(c));
    else {
      s.push_back(static_cast<char>(0xC0 | (c >> 6)));
      s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
    out[b] = s;
  }
  return out;
}

namespace {

// Splits UTF-8 into characters.
std::vector<std::string> chars(const std::string& s) {
  std::vector<std::string> out;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte alone gives the length, so the input must be well-formed UTF-8 that starts on
    // a character boundary; continuation bytes are not checked.
    const size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    out.push_back(s.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace

size_t write_model(const ModelSpec& s, const std::filesystem::path& path) {
  kavlo::testing::SeededModelWriter m(s.skip, /*seed=*/100, s.f16 ? GGML_TYPE_F16 : GGML_TYPE_F32);
  kavlo::testing::GgufWriter& w = m.gguf();
  using kavlo::testing::inv_sqrt;
  // This key bypasses m, so the skip set has to be consulted by hand. hr.text_arch has its own
  // switch, write_text_arch, instead.
  if (!s.skip.count("general.architecture")) w.set_str("general.architecture", "sensevoice_clap");
  m.key("hr.proj_dim", static_cast<uint32_t>(s.proj_dim));
  m.key("hr.fbank.frame_shift_ms", 10);
  m.key("hr.fbank.lfr_n", 6);
  m.key("hr.text.max_tokens", static_cast<uint32_t>(s.max_tokens));
  if (s.write_text_arch) w.set_str("hr.text_arch", s.jina ? "jina_eurobert" : "gemma3_embed");
  m.key("hr.text.n_layers", static_cast<uint32_t>(s.text_layers));
  m.key("hr.text.d_model", static_cast<uint32_t>(s.d_model));
  m.key("hr.text.n_q_heads", static_cast<uint32_t>(s.n_q_heads));
  m.key("hr.text.n_kv_heads", static_cast<uint32_t>(s.n_kv_heads));
  m.key("hr.text.head_dim", static_cast<uint32_t>(s.head_dim));
  m.key("hr.text.d_ff", static_cast<uint32_t>(s.d_ff));
  m.key("hr.text.dense_mid", static_cast<uint32_t>(s.dense_mid));

  // CMVN: a shift near minus the typical log energy and a scale near 1/4.
  m.around("cmvn.shift", hr::kInputWidth, -8.0f, 2.0f);
  m.around("cmvn.scale", hr::kInputWidth, 0.25f, 0.05f);
  const hr::AudioDims& a = s.audio;
  const int64_t d = a.d;
  m.around("audio.encoder.after_norm.weight", d, 1.0f, 0.2f);
  m.tensor("audio.encoder.after_norm.bias", {d}, false, 0.1f);
  m.around("audio.encoder.tp_norm.weight", d, 1.0f, 0.2f);
  m.tensor("audio.encoder.tp_norm.bias", {d}, false, 0.1f);
  // One encoder block. Only the first block of the tower has an input width other than d, so `in`
  // sizes just norm1 and the input side of the joint q/k/v matrix. That matrix yields 3 * d
  // values, one d each for query, key and value. Shapes list the input width first, as ggml does.
  auto block = [&](const std::string& p, int64_t in) {
    m.tensor(p + ".self_attn.linear_q_k_v.weight", {in, 3 * d}, true, inv_sqrt(in) * 1.5f);
    m.tensor(p + ".self_attn.linear_q_k_v.bias", {3 * d}, false, 0.1f);
    m.tensor(p + ".self_attn.linear_out.weight", {d, d}, true, inv_sqrt(d));
    m.tensor(p + ".self_attn.linear_out.bias", {d}, false, 0.1f);
    m.tensor(p + ".self_attn.fsmn_block.weight", {a.taps, 1, d}, false, 0.3f);
    m.tensor(p + ".feed_forward.w_1.weight", {d, a.ffn}, true, inv_sqrt(d));
    m.tensor(p + ".feed_forward.w_1.bias", {a.ffn}, false, 0.1f);
    m.tensor(p + ".feed_forward.w_2.weight", {a.ffn, d}, true, inv_sqrt(a.ffn));
    m.tensor(p + ".feed_forward.w_2.bias", {d}, false, 0.1f);
    m.around(p + ".norm1.weight", in, 1.0f, 0.2f);
    m.tensor(p + ".norm1.bias", {in}, false, 0.1f);
    m.around(p + ".norm2.weight", d, 1.0f, 0.2f);
    m.tensor(p + ".norm2.bias", {d}, false, 0.1f);
  };
  block("audio.encoder.encoders0.0", hr::kInputWidth);
  for (int i = 0; i < a.n_blocks; ++i) block("audio.encoder.encoders." + std::to_string(i), d);
  for (int i = 0; i < a.n_tp_blocks; ++i) block("audio.encoder.tp_encoders." + std::to_string(i), d);
  // Both heads end in proj_dim, whatever width they start from, so audio and text vectors land in
  // the same space and can be compared.
  auto head = [&](const std::string& p, int64_t in) {
    m.tensor(p + ".net.0.weight", {in, s.proj_hidden}, true, inv_sqrt(in) * 1.5f);
    m.tensor(p + ".net.0.bias", {s.proj_hidden}, false, 0.1f);
    m.tensor(p + ".net.3.weight", {s.proj_hidden, s.proj_dim}, true, inv_sqrt(s.proj_hidden) * 1.5f);
    m.tensor(p + ".net.3.bias", {s.proj_dim}, false, 0.1f);
    m.around(p + ".out_norm.weight", s.proj_dim, 1.0f, 0.2f);
    m.tensor(p + ".out_norm.bias", {s.proj_dim}, false, 0.1f);
  };
  head("audio_proj", d);
  head("text_proj", s.d_model);

  // Vocabulary.
  std::vector<std::string> tokens;
  // The tokenizer is chosen apart from the tower: a Gemma-style spec with tokenizer_model
  // "llama3_bpe" also gets the BPE vocabulary, and a jina spec gets it under any name.
  if (s.jina || s.tokenizer_model == "llama3_bpe") {
    const auto bc = byte_level_chars();
    tokens = bc;
    std::vector<std::string> merges;
    std::map<std::string, bool> have;
    for (const auto& tk : tokens) have[tk] = true;
    for (std::string word : s.words) {
      // A word has a different first piece at the start of a text than after a space, so both
      // forms get their own merges. Words must not be empty, since cs[0] is read below.
      for (const std::string& form : {word, std::string(" ") + word}) {
        std::string mapped;
        for (unsigned char c : form) mapped += bc[c];
        const auto cs = chars(mapped);
        std::string acc = cs[0];
        for (size_t i = 1; i < cs.size(); ++i) {
          const std::string next = acc + cs[i];
          // Words grow one character at a time, and a prefix already known is reused. "none" adds
          // "no", "non" and "none"; "notes" then adds only "not", "note" and "notes". Without the
          // check, tokens and merges would hold duplicates.
          if (!have[next]) {
            merges.push_back(acc + " " + cs[i]);
            tokens.push_back(next);
            have[next] = true;
          }
          acc = next;
        }
      }
    }
    // Must stay the last token: the added-token id and the eos id below are both taken as
    // tokens.size() - 1.
    tokens.push_back("<|eot|>");
    w.set_str("tokenizer.ggml.model", s.tokenizer_model.empty() ? "llama3_bpe" : s.tokenizer_model);
    w.set_arr_str("tokenizer.ggml.tokens", tokens);
    w.set_arr_str("tokenizer.ggml.merges", merges);
    w.set_arr_str("tokenizer.ggml.added_tokens", {"<|eot|>"});
    w.set_arr_i32("tokenizer.ggml.added_tokens_ids", {static_cast<int32_t>(tokens.size() - 1)});
    w.set_u32("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(tokens.size() - 1));
  } else {
    std::vector<float> scores;
    std::vector<int32_t> types;
    auto add = [&](const std::string& p, float sc, int32_t ty) {
      tokens.push_back(p);
      scores.push_back(sc);
      types.push_back(ty);
    };
    // The order fixes the ids: </s> is 1, <s> is 2, and byte b gets 4 + b. No bos or eos id is
    // written in this branch, so the SentencePiece loader falls back on its defaults, 2 and 1,
    // which match these positions. Types are 3 for control, 2 for unknown, 6 for byte and 1 for
    // normal.
    add("<pad>", 0, 3);
    add("</s>", 0, 3);
    add("<s>", 0, 3);
    add("<unk>", 0, 2);
    for (int b = 0; b < 256; ++b) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "<0x%02X>", b);
      add(buf, 0, 6);
    }
    std::map<std::string, bool> have;
    auto piece = [&](const std::string& p, float sc) {
      if (have[p]) return;
      have[p] = true;
      add(p, sc, 1);
    };
    // U+2581 is SentencePiece's mark for a space.
    piece("\xE2\x96\x81", -1.0f);
    for (int c = 33; c < 127; ++c) piece(std::string(1, static_cast<char>(c)), -2.0f);
    float sc = -3.0f;
    for (std::string word : s.words) {
      for (const std::string& form : {word, std::string("\xE2\x96\x81") + word}) {
        const auto cs = chars(form);
        std::string acc = cs[0];
        for (size_t i = 1; i < cs.size(); ++i) {
          acc += cs[i];
          piece(acc, sc);
          // Scores fall with each step, even when the piece was a duplicate, so a shorter prefix
          // ranks above the longer one built on it: "ti" gets -3.00, "tit" -3.01, "titl" -3.02.
          // Single characters at -2 stay above them all.
          sc -= 0.01f;
        }
      }
    }
    w.set_str("tokenizer.ggml.model", s.tokenizer_model.empty() ? "sentencepiece" : s.tokenizer_model);
    w.set_arr_str("tokenizer.ggml.tokens", tokens);
    w.set_arr_f32("tokenizer.ggml.scores", scores);
    w.set_arr_i32("tokenizer.ggml.token_type", types);
  }
  const int64_t V = static_cast<int64_t>(tokens.size()), D = s.d_model;
  const int64_t qd = static_cast<int64_t>(s.n_q_heads) * s.head_dim;
  // The jina tower ignores n_kv_heads and has as many key/value heads as query heads. With the
  // default spec qd is 2 * 16 = 32, and kvd is 32 for jina but 1 * 16 = 16 for Gemma.
  const int64_t kvd = s.jina ? qd : static_cast<int64_t>(s.n_kv_heads) * s.head_dim;
  const std::string root = s.jina ? "text." : "text.model.";
  m.tensor(root + "embed_tokens.weight", {D, V}, true, s.jina ? 1.0f : 0.2f);
  if (s.jina) m.around(root + "norm.weight", D, 1.0f, 0.2f);
  else m.tensor(root + "norm.weight", {D}, false, 0.2f);
  if (!s.jina) {
    // The dense pair widens to dense_mid and returns to D, so text_proj sees d_model inputs with
    // either tower.
    m.tensor("text.dense_layers.0.weight", {D, s.dense_mid}, true, inv_sqrt(D) * 1.5f);
    m.tensor("text.dense_layers.1.weight", {s.dense_mid, D}, true, inv_sqrt(s.dense_mid) * 1.5f);
  }
  for (int i = 0; i < s.text_layers; ++i) {
    const std::string p = root + "layers." + std::to_string(i) + ".";
    // Gemma stores norm weights as offsets from 1.
    auto nw = [&](const std::string& n, int64_t len) {
      if (s.jina) m.around(p + n, len, 1.0f, 0.2f);
      else m.tensor(p + n, {len}, false, 0.2f);
    };
    nw("input_layernorm.weight", D);
    nw("post_attention_layernorm.weight", D);
    if (!s.jina) {
      nw("pre_feedforward_layernorm.weight", D);
      nw("post_feedforward_layernorm.weight", D);
      // Query and key norms act on one head at a time, hence head_dim and not qd.
      nw("self_attn.q_norm.weight", s.head_dim);
      nw("self_attn.k_norm.weight", s.head_dim);
    }
    m.tensor(p + "self_attn.q_proj.weight", {D, qd}, true, inv_sqrt(D) * 1.5f);
    m.tensor(p + "self_attn.k_proj.weight", {D, kvd}, true, inv_sqrt(D) * 1.5f);
    m.tensor(p + "self_attn.v_proj.weight", {D, kvd}, true, inv_sqrt(D));
    m.tensor(p + "self_attn.o_proj.weight", {qd, D}, true, inv_sqrt(qd));
    m.tensor(p + "mlp.gate_proj.weight", {D, s.d_ff}, true, inv_sqrt(D));
    m.tensor(p + "mlp.up_proj.weight", {D, s.d_ff}, true, inv_sqrt(D));
    m.tensor(p + "mlp.down_proj.weight", {s.d_ff, D}, true, inv_sqrt(s.d_ff));
  }
  w.write(path);
  return tokens.size();
}

}  // namespace hr_test

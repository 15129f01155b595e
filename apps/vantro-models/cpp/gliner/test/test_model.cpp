/*
 * Builds the inputs for the GLiNER tests: a SentencePiece model trained on the spot, two character
 * bitmaps and a GGUF file holding hyperparameters, tokenizer data and seeded tensors. A caller
 * trains the model, counts its pieces, puts both into a ModelSpec and passes that to write_model.
 * The piece count fixes the marker ids and the token table's size, so it has to belong to the same
 * model bytes. The skip set and override maps let a test drop or distort single entries.
 */
#include "test_model.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <kavlo/testing/gguf_writer.hpp>

#include "kavlo/spm/processor.hpp"

namespace gliner_test {

// The markers take the two ids after the last piece: with 600 pieces, ent is 600 and sep is 601,
// which fills the table of pieces + 2 rows. The other ids keep their defaults, with pad and unk
// both 0.
SpecialIds special_ids(int32_t pieces) {
  SpecialIds s;
  s.ent = pieces;
  s.sep = pieces + 1;
  return s;
}

std::vector<uint8_t> train_spm(const std::filesystem::path& dir, int vocab_size) {
  const std::string corpus = (dir / "corpus.txt").string(), prefix = (dir / "m").string();
  {
    // The inner scope closes the stream, so the corpus is flushed to disk before spm_train reads
    // it.
    std::ofstream c(corpus);
    for (int i = 0; i < 30; ++i)
      c << "Maria Schmidt met the Kavlo team in Berlin on Monday " << i << " to plan the product launch\n"
        << "Apple Music and Spotify are apps; the song Yesterday and the movie Arrival were mentioned\n"
        << "state-of-the-art recognisers read e-mail, notes and the organization chart of Vantro GmbH\n"
        << "Oskar from Zürich ordered a café latte while reading The Hobbit, a book by Tolkien\n";
  }
  // With the hard limit off, vocab_size is only an upper target and training may end with fewer
  // pieces. Take the real number from spm_piece_count instead of assuming vocab_size.
  const std::string train = "spm_train --input=" + corpus + " --model_prefix=" + prefix +
                            " --vocab_size=" + std::to_string(vocab_size) +
                            " --model_type=bpe --character_coverage=1.0 --byte_fallback=true"
                            " --hard_vocab_limit=false --minloglevel=2 > /dev/null 2>&1";
  // Tool output is discarded, so a missing or failing spm_train shows up only as the empty vector.
  if (std::system(train.c_str()) != 0) return {};
  std::ifstream f(prefix + ".model", std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

int32_t spm_piece_count(const std::vector<uint8_t>& spm) {
  // The view borrows the vector's bytes without copying them. Bytes that fail to load give a count
  // of 0.
  auto sp = kavlo::spm::Processor::load(std::string_view(reinterpret_cast<const char*>(spm.data()), spm.size()));
  return sp ? sp->piece_size() : 0;
}

namespace {
// One bit per code point, lowest bit first: '_' is 95, so byte 11, bit 7. There is no bounds
// check; with 8192 bytes, c must stay below 65536.
void set_bit(std::vector<uint8_t>& b, uint32_t c) { b[c / 8] |= static_cast<uint8_t>(1u << (c % 8)); }
}  // namespace

std::vector<uint8_t> word_bitmap() {
  std::vector<uint8_t> b(8192, 0);
  for (uint32_t c = '0'; c <= '9'; ++c) set_bit(b, c);
  for (uint32_t c = 'A'; c <= 'Z'; ++c) set_bit(b, c);
  for (uint32_t c = 'a'; c <= 'z'; ++c) set_bit(b, c);
  set_bit(b, '_');
  // U+00D7 and U+00F7 are the multiplication and division signs, the two non-letters in this
  // range.
  for (uint32_t c = 0xC0; c <= 0xFF; ++c)
    if (c != 0xD7 && c != 0xF7) set_bit(b, c);
  for (uint32_t c = 0x4E00; c <= 0x9FFF; ++c) set_bit(b, c);
  return b;
}

std::vector<uint8_t> ws_bitmap() {
  std::vector<uint8_t> b(8192, 0);
  for (uint32_t c : {0x09u, 0x0Au, 0x0Bu, 0x0Cu, 0x0Du, 0x20u, 0xA0u, 0x3000u}) set_bit(b, c);
  return b;
}

void write_model(const ModelSpec& s, const std::filesystem::path& path) {
  kavlo::testing::SeededModelWriter m(s.skip, 1000, s.f16 ? GGML_TYPE_F16 : GGML_TYPE_F32);
  kavlo::testing::GgufWriter& w = m.gguf();
  const SpecialIds ids = special_ids(s.pieces);
  // Skip wins over an override, and a key named only in u32_override but not written below has no
  // effect.
  auto key = [&](const std::string& k, uint32_t v) {
    if (s.skip.count(k)) return;
    auto it = s.u32_override.find(k);
    w.set_u32(k, it != s.u32_override.end() ? it->second : v);
  };
  auto bytes = [&](const std::string& k, const std::vector<uint8_t>& v) {
    if (s.skip.count(k)) return;
    auto it = s.bytes_override.find(k);
    w.set_arr_u8(k, it != s.bytes_override.end() ? it->second : v);
  };
  key("gliner.encoder.layer_count", s.layers);
  key("gliner.encoder.embedding_length", s.d);
  key("gliner.encoder.feed_forward_length", s.ffn);
  key("gliner.encoder.attention.head_count", s.heads);
  key("gliner.encoder.position_buckets", s.buckets);
  key("gliner.encoder.max_relative_positions", s.max_rel);
  key("gliner.encoder.max_position_embeddings", s.max_pos);
  // A float, so it bypasses the key helper: it can be skipped but not overridden.
  if (!s.skip.count("gliner.encoder.layer_norm_eps")) w.set_f32("gliner.encoder.layer_norm_eps", s.eps);
  key("gliner.proj.embedding_length", s.d_proj);
  key("gliner.lstm.hidden_size", s.lstm_hidden);
  key("gliner.span.max_width", s.max_width);
  key("gliner.span.mlp_inner", s.span_inner);
  key("gliner.prompt.mlp_inner", s.prompt_inner);
  key("gliner.max_len", 384);
  key("gliner.vocab_size", static_cast<uint32_t>(s.pieces + 2));
  key("gliner.ent_token_id", static_cast<uint32_t>(ids.ent));
  key("gliner.sep_token_id", static_cast<uint32_t>(ids.sep));
  key("gliner.cls_token_id", static_cast<uint32_t>(ids.cls));
  key("gliner.text_sep_token_id", static_cast<uint32_t>(ids.text_sep));
  key("gliner.pad_token_id", static_cast<uint32_t>(ids.pad));
  key("gliner.unk_token_id", static_cast<uint32_t>(ids.unk));
  bytes("tokenizer.gliner.spm_model", s.spm);
  bytes("tokenizer.gliner.word_bmp", word_bitmap());
  bytes("tokenizer.gliner.ws_bmp", ws_bitmap());

  // A shape override replaces the whole dimension list, while the matrix flag and scale stay as
  // given here.
  auto t = [&](const std::string& name, std::vector<int64_t> ne, bool matrix, float scale) {
    if (auto it = s.shape_override.find(name); it != s.shape_override.end()) ne = it->second;
    m.tensor(name, std::move(ne), matrix, scale);
  };
  auto norm = [&](const std::string& p, int64_t n) {
    // The weight goes straight to the writer, so shape_override reaches only the bias of a norm.
    m.around(p + ".weight", n, 1.0f, 0.2f);
    t(p + ".bias", {n}, false, 0.1f);
  };
  // A sum of n independent terms grows with sqrt(n), so dividing by it keeps layer outputs at a
  // similar size for any width: n = 16 gives 0.425.
  auto inv = [](int64_t n) { return 1.7f / std::sqrt(static_cast<float>(n)); };
  const int64_t d = s.d, D = s.d_proj, Hh = s.lstm_hidden, V = s.pieces + 2;
  t("gliner.token_embd.weight", {d, V}, true, 1.0f);
  norm("gliner.embd_norm", d);
  t("gliner.rel_pos_embd.weight", {d, s.max_rel}, false, 1.0f);
  norm("gliner.encoder_out_norm", d);
  t("gliner.proj.weight", {d, D}, true, inv(d));
  t("gliner.proj.bias", {D}, false, 0.1f);
  for (uint32_t n = 0; n < s.layers; ++n) {
    const std::string p = "gliner.blk." + std::to_string(n) + ".";
    // This m hides the writer of the same name inside the loop; t captured the writer earlier and
    // still uses it.
    for (const char* m : {"attn_q", "attn_k", "attn_v", "attn_out"}) {
      t(p + m + ".weight", {d, d}, true, inv(d) * 1.5f);
      t(p + m + ".bias", {d}, false, 0.1f);
    }
    norm(p + "attn_norm", d);
    t(p + "ffn_up.weight", {d, s.ffn}, true, inv(d));
    t(p + "ffn_up.bias", {s.ffn}, false, 0.1f);
    t(p + "ffn_down.weight", {s.ffn, d}, true, inv(s.ffn));
    t(p + "ffn_down.bias", {d}, false, 0.1f);
    norm(p + "ffn_norm", d);
  }
  for (const char* dir : {"fwd", "bwd"}) {
    const std::string p = std::string("gliner.lstm.") + dir;
    // Four blocks of Hh values are stacked in one tensor, so the default hidden size of 8 gives 32
    // columns here and 32 biases.
    t(p + "_ih.weight", {D, 4 * Hh}, true, inv(D) * 1.5f);
    t(p + "_ih.bias", {4 * Hh}, false, 0.2f);
    t(p + "_hh.weight", {Hh, 4 * Hh}, false, inv(Hh) * 1.5f);
    t(p + "_hh.bias", {4 * Hh}, false, 0.2f);
  }
  auto mlp = [&](const std::string& p, int64_t in, int64_t inner, float out_scale) {
    t(p + ".fc1.weight", {in, inner}, true, inv(in) * 1.5f);
    t(p + ".fc1.bias", {inner}, false, 0.1f);
    t(p + ".fc2.weight", {inner, D}, true, inv(inner) * out_scale);
    t(p + ".fc2.bias", {D}, false, 0.1f);
  };
  mlp("gliner.prompt_mlp", D, s.prompt_inner, s.label_scale);
  mlp("gliner.span.start", D, s.span_inner, 1.5f);
  mlp("gliner.span.end", D, s.span_inner, 1.5f);
  // Takes two D-wide vectors joined together, hence an input of 32 where the start and end MLPs
  // take 16.
  mlp("gliner.span.out", 2 * D, s.span_inner, 1.5f);
  w.write(path);
}

}  // namespace gliner_test

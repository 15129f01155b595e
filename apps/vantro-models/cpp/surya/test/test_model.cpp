/*
 * Builds synthetic GGUF models for the tests: a spec sets the shapes, keys and number types, and
 * the tensor values are drawn from running seeds. Keys are written first, then tensors in a fixed
 * order, encoder before decoder. The shapes come from the spec's own fields while a key can be
 * overridden separately, so a file can be made to contradict itself for the loader's checks.
 */
#include "test_model.h"

#include <cmath>
#include <vector>

#include <kavlo/testing/gguf_writer.hpp>

namespace surya_test {

// Matches the defaults of SuryaHParams; fields not set here, such as eos_bias and skip, keep the
// spec's own defaults.
ModelSpec full_size() {
  ModelSpec s;
  s.enc_depth = 12;
  s.enc_heads = 16;
  s.enc_inter = 3420;
  s.dec_layers = 12;
  s.dec_heads = 16;
  s.dec_kv_heads = 4;
  s.dec_inter = 6400;
  s.hidden = 1280;
  s.patch = 14;
  s.merge = 2;
  s.vocab = 67577;
  s.embed_rows = 1024;
  s.embed_mult = 256;
  s.n_register = 4;
  s.bos = 66559;
  s.eoi = 66554;
  s.eos = 66553;
  s.reg0 = 66563;
  s.matrix_type = GGML_TYPE_F16;
  s.tok_embed_type = GGML_TYPE_F16;
  return s;
}

void write_model(const ModelSpec& s, const std::filesystem::path& path) {
  // Tensors of any type, each with the next seed: the local running seed.
  kavlo::testing::SeededModelWriter m(s.skip, 0);
  kavlo::testing::GgufWriter& w = m.gguf();
  uint64_t seed = 1000;
  auto t = [&](const std::string& name, std::vector<int64_t> ne, ggml_type type, float scale) {
    // The seed advances even for a name in s.skip, so leaving a tensor out does not change the
    // values of the others. Adding one midway does change every later tensor, and with it the
    // greedy tokens.
    m.seeded(name, type, std::move(ne), ++seed, scale);
  };
  // Dividing by sqrt(in) keeps products of similar size at any width: the scale is about 0.27 for
  // 32 inputs and 0.042 for 1280.
  auto mat = [&](const std::string& name, int64_t in, int64_t out) {
    t(name, {in, out}, s.matrix_type, 1.5f / std::sqrt(static_cast<float>(in)));
  };
  auto vec = [&](const std::string& name, int64_t n, float scale) { t(name, {n}, GGML_TYPE_F32, scale); };
  // Norm weights around 1.
  auto norm = [&](const std::string& name, int64_t n) { m.seeded(name, GGML_TYPE_F32, {n}, ++seed, 0.2f, 1.0f); };
  // An entry in s.u32 wins and is written even with write_keys off; it changes the key alone,
  // never a tensor's shape. Names not passed through here are ignored.
  auto key = [&](const std::string& k, uint32_t v) {
    auto it = s.u32.find(k);
    if (it != s.u32.end()) w.set_u32(k, it->second);
    else if (s.write_keys) w.set_u32(k, v);
  };
  w.set_str("general.architecture", "surya");
  // Width of the key and value projections: 1280 / 16 * 4 = 320 at full size. The division comes
  // first, so hidden must be a multiple of dec_heads.
  const int E = s.hidden, kv = E / s.dec_heads * s.dec_kv_heads, s2 = s.merge * s.merge;
  key("surya.enc.depth", s.enc_depth);
  key("surya.enc.hidden_size", E);
  key("surya.enc.num_heads", s.enc_heads);
  key("surya.enc.intermediate_size", s.enc_inter);
  key("surya.enc.patch_size", s.patch);
  key("surya.enc.spatial_merge_size", s.merge);
  key("surya.enc.out_hidden_size", E);
  key("surya.dec.num_layers", s.dec_layers);
  key("surya.dec.hidden_size", E);
  key("surya.dec.num_heads", s.dec_heads);
  key("surya.dec.num_kv_heads", s.dec_kv_heads);
  key("surya.dec.intermediate_size", s.dec_inter);
  // Both values differ from the SuryaHParams defaults, so a test can tell a key that was read from
  // one left out.
  if (s.write_keys) {
    w.set_f32("surya.dec.rope_theta", 10000.0f);
    w.set_f32("surya.dec.rms_norm_eps", 1e-5f);
  }
  key("surya.vocab_size", s.vocab);
  key("surya.hidden_size", E);
  key("surya.image_embed_encoding_size", s.embed_rows);
  key("surya.image_embed_encoding_multiplier", s.embed_mult);
  key("surya.num_register_tokens", s.n_register);
  key("surya.merge_size", s.merge);
  key("surya.patch_size", s.patch);
  key("surya.token.bos_ocr_wb", s.bos);
  key("surya.token.eos", s.eos);
  key("surya.token.eoi", s.eoi);
  // All four ids are written whatever n_register is.
  for (int i = 0; i < 4; ++i) key("surya.token.reg" + std::to_string(i), s.reg0 + i);

  mat("enc.patch_embed.w", s.patch * s.patch * 3, E);
  for (int l = 0; l < s.enc_depth; ++l) {
    const std::string b = "enc.blk." + std::to_string(l) + ".";
    norm(b + "ln1.w", E);
    norm(b + "ln2.w", E);
    // One matrix yields query, key and value together, hence 3 * E outputs.
    mat(b + "attn_qkv.w", E, 3 * E);
    vec(b + "attn_qkv.b", 3 * E, 0.1f);
    mat(b + "attn_o.w", E, E);
    vec(b + "attn_o.b", E, 0.1f);
    mat(b + "mlp_gate.w", E, s.enc_inter);
    vec(b + "mlp_gate.b", s.enc_inter, 0.1f);
    mat(b + "mlp_up.w", E, s.enc_inter);
    vec(b + "mlp_up.b", s.enc_inter, 0.1f);
    mat(b + "mlp_down.w", s.enc_inter, E);
    vec(b + "mlp_down.b", E, 0.1f);
  }
  norm("enc.merger.ln.w", E);
  mat("enc.merger.mlp0.w", s2 * E, s2 * E);
  vec("enc.merger.mlp0.b", s2 * E, 0.1f);
  mat("enc.merger.mlp2.w", s2 * E, E);
  vec("enc.merger.mlp2.b", E, 0.1f);
  for (int l = 0; l < s.dec_layers; ++l) {
    const std::string b = "dec.blk." + std::to_string(l) + ".";
    norm(b + "ln1.w", E);
    norm(b + "ln2.w", E);
    mat(b + "attn_q.w", E, E);
    vec(b + "attn_q.b", E, 0.1f);
    mat(b + "attn_k.w", E, kv);
    vec(b + "attn_k.b", kv, 0.1f);
    mat(b + "attn_v.w", E, kv);
    vec(b + "attn_v.b", kv, 0.1f);
    mat(b + "attn_o.w", E, E);
    mat(b + "mlp_gate.w", E, s.dec_inter);
    mat(b + "mlp_up.w", E, s.dec_inter);
    mat(b + "mlp_down.w", s.dec_inter, E);
  }
  norm("dec.ln_f.w", E);
  t("tok_embed.w", {E, s.vocab}, s.tok_embed_type, 1.0f);
  {
    // Built by hand because one entry is shifted: eos_bias moves the end token's logit, so -100
    // keeps a run going to its limit and 100 ends it at the first token.
    ++seed;
    auto b = kavlo::testing::seeded_values(seed, static_cast<size_t>(s.vocab), 0.5f);
    if (s.eos >= 0 && s.eos < s.vocab) b[static_cast<size_t>(s.eos)] += s.eos_bias;
    m.values("lm_head.b", GGML_TYPE_F32, {s.vocab}, b);
  }
  t("img_h_embed.w", {E, s.embed_rows}, GGML_TYPE_F32, 0.5f);
  t("img_w_embed.w", {E, s.embed_rows}, GGML_TYPE_F32, 0.5f);
  // The box head is loaded but not run, so 8 values per tensor are enough; these are 20 tensors
  // with the two below.
  for (int i = 0; i < 6; ++i) {
    const std::string n = std::to_string(i);
    vec("bbox_embed." + n + ".w", 8, 0.1f);
    vec("bbox_head." + n + ".w", 8, 0.1f);
    vec("bbox_head." + n + ".b", 8, 0.1f);
  }
  vec("bbox_head.out.w", 8, 0.1f);
  vec("bbox_head.out.b", 8, 0.1f);
  w.write(path);
}

}  // namespace surya_test

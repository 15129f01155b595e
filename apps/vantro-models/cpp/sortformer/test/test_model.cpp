#include "test_model.h"

#include <cmath>

#include <kavlo/testing/gguf_writer.hpp>

namespace sortformer_test {

ModelSpec full_size() {
  ModelSpec s;
  s.n_mels = 128;
  s.d = 512;
  s.enc_layers = 17;
  s.enc_heads = 8;
  s.conv_kernel = 9;
  s.ff_expansion = 4;
  s.h = 192;
  s.tf_layers = 18;
  s.tf_heads = 8;
  s.inner = 768;
  s.channels = 256;
  s.f16_matrices = true;
  return s;
}

void write_model(const ModelSpec& s, const std::filesystem::path& path) {
  kavlo::testing::GgufWriter w;
  uint64_t seed = 1;
  auto key = [&](const std::string& k, uint32_t v) {
    if (!s.skip.count(k)) w.set_u32(k, v);
  };
  w.set_str("general.architecture", "sortformer");
  key("sortformer.sample_rate", 16000);
  key("sortformer.n_mels", s.n_mels);
  key("sortformer.n_fft", 512);
  key("sortformer.window_samples", 400);
  key("sortformer.hop_samples", 160);
  key("sortformer.encoder.d_model", s.d);
  key("sortformer.encoder.n_layers", s.enc_layers);
  key("sortformer.encoder.n_heads", s.enc_heads);
  key("sortformer.encoder.conv_kernel", s.conv_kernel);
  key("sortformer.encoder.subsampling_factor", 8);
  key("sortformer.encoder.ff_expansion", s.ff_expansion);
  key("sortformer.transformer.d_model", s.h);
  key("sortformer.transformer.n_layers", s.tf_layers);
  key("sortformer.transformer.n_heads", s.tf_heads);
  key("sortformer.transformer.inner_size", s.inner);
  key("sortformer.n_speakers", s.n_spk);
  w.set_f32("sortformer.dither", 1e-5f);
  const ggml_type mt = s.f16_matrices ? GGML_TYPE_F16 : GGML_TYPE_F32;
  // Scale keeps activations in a useful range: ~1/sqrt(fan_in).
  auto t = [&](const std::string& name, std::vector<int64_t> ne, bool matrix, float scale) {
    ++seed;
    if (s.skip.count(name)) return;
    w.add_seeded(name, matrix ? mt : GGML_TYPE_F32, ne, seed, scale);
  };
  auto ones = [&](const std::string& name, int64_t n, float base, float spread) {
    ++seed;
    if (s.skip.count(name)) return;
    auto v = kavlo::testing::seeded_values(seed, static_cast<size_t>(n), spread);
    for (float& x : v) x += base;
    w.add_tensor(name, GGML_TYPE_F32, {n}, v);
  };
  auto inv = [](int64_t n) { return 1.0f / std::sqrt(static_cast<float>(n)); };
  const int64_t C = s.channels, d = s.d, h = s.h, K = s.conv_kernel, ffd = s.ff_expansion * s.d;
  int64_t F = s.n_mels;
  for (int i = 0; i < 3; ++i) F = (F + 1) / 2;
  t("enc.pre.conv.0.weight", {3, 3, 1, C}, false, 0.5f);
  t("enc.pre.conv.0.bias", {C}, false, 0.1f);
  t("enc.pre.conv.2.weight", {3, 3, 1, C}, false, 0.4f);
  t("enc.pre.conv.2.bias", {C}, false, 0.1f);
  t("enc.pre.conv.3.weight", {1, 1, C, C}, false, inv(C));
  t("enc.pre.conv.3.bias", {C}, false, 0.1f);
  t("enc.pre.conv.5.weight", {3, 3, 1, C}, false, 0.4f);
  t("enc.pre.conv.5.bias", {C}, false, 0.1f);
  t("enc.pre.conv.6.weight", {1, 1, C, C}, false, inv(C));
  t("enc.pre.conv.6.bias", {C}, false, 0.1f);
  t("enc.pre.out.weight", {C * F, d}, true, inv(C * F));
  t("enc.pre.out.bias", {d}, false, 0.1f);
  for (int i = 0; i < s.enc_layers; ++i) {
    const std::string p = "enc.l." + std::to_string(i);
    for (const char* n : {".norm_ff1", ".norm_sa", ".norm_c", ".norm_ff2", ".norm_out"}) {
      ones(p + n + ".weight", d, 1.0f, 0.2f);
      t(p + n + ".bias", {d}, false, 0.1f);
    }
    for (const char* n : {".ff1", ".ff2"}) {
      t(p + n + ".l1.weight", {d, ffd}, true, inv(d));
      t(p + n + ".l1.bias", {ffd}, false, 0.1f);
      t(p + n + ".l2.weight", {ffd, d}, true, inv(ffd));
      t(p + n + ".l2.bias", {d}, false, 0.1f);
    }
    for (const char* n : {".sa.q", ".sa.k", ".sa.v", ".sa.out"}) {
      t(p + n + ".weight", {d, d}, true, inv(d) * 1.5f);
      t(p + n + ".bias", {d}, false, 0.1f);
    }
    t(p + ".sa.pos_w.weight", {d, d}, true, inv(d));
    t(p + ".sa.pos_bias_u", {d / s.enc_heads, s.enc_heads}, false, 0.2f);
    t(p + ".sa.pos_bias_v", {d / s.enc_heads, s.enc_heads}, false, 0.2f);
    t(p + ".conv.pw1.weight", {1, d, 2 * d}, true, inv(d));
    t(p + ".conv.pw1.bias", {2 * d}, false, 0.1f);
    t(p + ".conv.dw.weight", {K, 1, d}, false, inv(K));
    t(p + ".conv.dw.bias", {d}, false, 0.1f);
    ones(p + ".conv.bn.weight", d, 1.0f, 0.2f);
    t(p + ".conv.bn.bias", {d}, false, 0.1f);
    t(p + ".conv.bn.mean", {d}, false, 0.1f);
    ones(p + ".conv.bn.var", d, 1.0f, 0.3f);
    t(p + ".conv.pw2.weight", {1, d, d}, true, inv(d));
    t(p + ".conv.pw2.bias", {d}, false, 0.1f);
  }
  t("sf_mod.enc_proj.weight", {d, h}, true, inv(d));
  t("sf_mod.enc_proj.bias", {h}, false, 0.1f);
  for (int i = 0; i < s.tf_layers; ++i) {
    const std::string p = "tf_enc.layers." + std::to_string(i);
    for (const char* n : {".ln1", ".ln2"}) {
      ones(p + n + ".weight", h, 1.0f, 0.2f);
      t(p + n + ".bias", {h}, false, 0.1f);
    }
    for (const char* n : {".attn.q", ".attn.k", ".attn.v", ".attn.out_proj"}) {
      t(p + n + ".weight", {h, h}, true, inv(h) * 1.5f);
      t(p + n + ".bias", {h}, false, 0.1f);
    }
    t(p + ".ffn.fc_in.weight", {h, s.inner}, true, inv(h));
    t(p + ".ffn.fc_in.bias", {s.inner}, false, 0.1f);
    t(p + ".ffn.fc_out.weight", {s.inner, h}, true, inv(s.inner));
    t(p + ".ffn.fc_out.bias", {h}, false, 0.1f);
  }
  t("sf_mod.head_fc1.weight", {h, h}, true, inv(h) * 2.0f);
  t("sf_mod.head_fc1.bias", {h}, false, 0.1f);
  t("sf_mod.head_fc2.weight", {h, s.n_spk}, true, inv(h) * 3.0f);
  t("sf_mod.head_fc2.bias", {s.n_spk}, false, 0.3f);
  w.write(path);
}

}  // namespace sortformer_test

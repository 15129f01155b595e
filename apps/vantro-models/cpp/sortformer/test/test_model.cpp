/*
 * Builds a GGUF model file whose weights are seeded pseudo-random numbers instead of trained ones,
 * with every width and layer count taken from a ModelSpec. The hyperparameter keys go in first,
 * then the tensors in the order audio features pass through the network: convolutional front end,
 * encoder layers, projection to the narrower transformer, its layers, and the speaker head. Keys
 * and tensor shapes come from the same spec fields, so a changed width must reach both. The file
 * is written out as the last step.
 */
#include "test_model.h"

#include <cmath>

#include <kavlo/testing/gguf_writer.hpp>

namespace sortformer_test {

// n_spk, q8_matrices and skip keep their defaults. A caller wanting Q8_0 at this size only has to
// set q8_matrices, because write_model tests it before f16_matrices.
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
  // The seed is fixed. With both type flags set Q8_0 wins, and with neither the matrices are F32.
  kavlo::testing::SeededModelWriter m(s.skip, /*seed=*/1, s.q8_matrices    ? GGML_TYPE_Q8_0
                                                             : s.f16_matrices ? GGML_TYPE_F16
                                                                              : GGML_TYPE_F32);
  kavlo::testing::GgufWriter& w = m.gguf();
  using kavlo::testing::inv_sqrt;
  w.set_str("general.architecture", "sortformer");
  m.key("sortformer.sample_rate", 16000);
  m.key("sortformer.n_mels", s.n_mels);
  m.key("sortformer.n_fft", 512);
  // At 16 kHz the window is 25 ms and the hop 10 ms, so the subsampling factor of 8 gives one
  // output frame per 80 ms.
  m.key("sortformer.window_samples", 400);
  m.key("sortformer.hop_samples", 160);
  m.key("sortformer.encoder.d_model", s.d);
  m.key("sortformer.encoder.n_layers", s.enc_layers);
  m.key("sortformer.encoder.n_heads", s.enc_heads);
  m.key("sortformer.encoder.conv_kernel", s.conv_kernel);
  m.key("sortformer.encoder.subsampling_factor", 8);
  m.key("sortformer.encoder.ff_expansion", s.ff_expansion);
  m.key("sortformer.transformer.d_model", s.h);
  m.key("sortformer.transformer.n_layers", s.tf_layers);
  m.key("sortformer.transformer.n_heads", s.tf_heads);
  m.key("sortformer.transformer.inner_size", s.inner);
  m.key("sortformer.n_speakers", s.n_spk);
  w.set_f32("sortformer.dither", 1e-5f);
  // Scale keeps activations in a useful range: ~1/sqrt(fan_in).
  const int64_t C = s.channels, d = s.d, h = s.h, K = s.conv_kernel, ffd = s.ff_expansion * s.d;
  int64_t F = s.n_mels;
  // Each of the three stride-2 steps rounds up: 128 bins become 64, 32, 16, and an odd 5 would
  // become 3.
  for (int i = 0; i < 3; ++i) F = (F + 1) / 2;
  // The layer numbers skip 1 and 4, which have no weights here.
  m.tensor("enc.pre.conv.0.weight", {3, 3, 1, C}, false, 0.5f);
  m.tensor("enc.pre.conv.0.bias", {C}, false, 0.1f);
  m.tensor("enc.pre.conv.2.weight", {3, 3, 1, C}, false, 0.4f);
  m.tensor("enc.pre.conv.2.bias", {C}, false, 0.1f);
  m.tensor("enc.pre.conv.3.weight", {1, 1, C, C}, false, inv_sqrt(C));
  m.tensor("enc.pre.conv.3.bias", {C}, false, 0.1f);
  m.tensor("enc.pre.conv.5.weight", {3, 3, 1, C}, false, 0.4f);
  m.tensor("enc.pre.conv.5.bias", {C}, false, 0.1f);
  m.tensor("enc.pre.conv.6.weight", {1, 1, C, C}, false, inv_sqrt(C));
  m.tensor("enc.pre.conv.6.bias", {C}, false, 0.1f);
  // Channels and remaining bins are flattened into one input row, 256 * 16 = 4096 values at full
  // size.
  m.tensor("enc.pre.out.weight", {C * F, d}, true, inv_sqrt(C * F));
  m.tensor("enc.pre.out.bias", {d}, false, 0.1f);
  for (int i = 0; i < s.enc_layers; ++i) {
    const std::string p = "enc.l." + std::to_string(i);
    for (const char* n : {".norm_ff1", ".norm_sa", ".norm_c", ".norm_ff2", ".norm_out"}) {
      m.around(p + n + ".weight", d, 1.0f, 0.2f);
      m.tensor(p + n + ".bias", {d}, false, 0.1f);
    }
    for (const char* n : {".ff1", ".ff2"}) {
      m.tensor(p + n + ".l1.weight", {d, ffd}, true, inv_sqrt(d));
      m.tensor(p + n + ".l1.bias", {ffd}, false, 0.1f);
      m.tensor(p + n + ".l2.weight", {ffd, d}, true, inv_sqrt(ffd));
      m.tensor(p + n + ".l2.bias", {d}, false, 0.1f);
    }
    for (const char* n : {".sa.q", ".sa.k", ".sa.v", ".sa.out"}) {
      m.tensor(p + n + ".weight", {d, d}, true, inv_sqrt(d) * 1.5f);
      m.tensor(p + n + ".bias", {d}, false, 0.1f);
    }
    m.tensor(p + ".sa.pos_w.weight", {d, d}, true, inv_sqrt(d));
    // One row per head, so d must divide evenly by enc_heads: 512 / 8 = 64.
    m.tensor(p + ".sa.pos_bias_u", {d / s.enc_heads, s.enc_heads}, false, 0.2f);
    m.tensor(p + ".sa.pos_bias_v", {d / s.enc_heads, s.enc_heads}, false, 0.2f);
    // Produces 2 * d channels although the depthwise kernel takes d: a gated linear unit between
    // them halves the count.
    m.tensor(p + ".conv.pw1.weight", {1, d, 2 * d}, true, inv_sqrt(d));
    m.tensor(p + ".conv.pw1.bias", {2 * d}, false, 0.1f);
    // Each channel sees only its own K taps, so the fan-in is K, not d.
    m.tensor(p + ".conv.dw.weight", {K, 1, d}, false, inv_sqrt(K));
    m.tensor(p + ".conv.dw.bias", {d}, false, 0.1f);
    m.around(p + ".conv.bn.weight", d, 1.0f, 0.2f);
    m.tensor(p + ".conv.bn.bias", {d}, false, 0.1f);
    m.tensor(p + ".conv.bn.mean", {d}, false, 0.1f);
    // Kept around 1 because batch normalisation divides by the root of the variance.
    m.around(p + ".conv.bn.var", d, 1.0f, 0.3f);
    m.tensor(p + ".conv.pw2.weight", {1, d, d}, true, inv_sqrt(d));
    m.tensor(p + ".conv.pw2.bias", {d}, false, 0.1f);
  }
  m.tensor("sf_mod.enc_proj.weight", {d, h}, true, inv_sqrt(d));
  m.tensor("sf_mod.enc_proj.bias", {h}, false, 0.1f);
  for (int i = 0; i < s.tf_layers; ++i) {
    const std::string p = "tf_enc.layers." + std::to_string(i);
    for (const char* n : {".ln1", ".ln2"}) {
      m.around(p + n + ".weight", h, 1.0f, 0.2f);
      m.tensor(p + n + ".bias", {h}, false, 0.1f);
    }
    for (const char* n : {".attn.q", ".attn.k", ".attn.v", ".attn.out_proj"}) {
      m.tensor(p + n + ".weight", {h, h}, true, inv_sqrt(h) * 1.5f);
      m.tensor(p + n + ".bias", {h}, false, 0.1f);
    }
    m.tensor(p + ".ffn.fc_in.weight", {h, s.inner}, true, inv_sqrt(h));
    m.tensor(p + ".ffn.fc_in.bias", {s.inner}, false, 0.1f);
    m.tensor(p + ".ffn.fc_out.weight", {s.inner, h}, true, inv_sqrt(s.inner));
    m.tensor(p + ".ffn.fc_out.bias", {h}, false, 0.1f);
  }
  m.tensor("sf_mod.head_fc1.weight", {h, h}, true, inv_sqrt(h) * 2.0f);
  m.tensor("sf_mod.head_fc1.bias", {h}, false, 0.1f);
  // Scaled three times wider than a plain matrix, about 0.22 instead of 0.07 for h = 192.
  m.tensor("sf_mod.head_fc2.weight", {h, s.n_spk}, true, inv_sqrt(h) * 3.0f);
  m.tensor("sf_mod.head_fc2.bias", {s.n_spk}, false, 0.3f);
  // w refers to the writer held by m, so this one call saves what was added through either.
  w.write(path);
}

}  // namespace sortformer_test

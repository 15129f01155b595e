/*
 * Builds a DEIM model file whose shapes come from a ModelSpec and whose weights come from seeds.
 * full_size supplies a spec with the large widths; write_model turns a spec into metadata keys and
 * then tensors, following the network from backbone through hybrid encoder to decoder. Its lambdas
 * form the names and shapes and share one seed counter, so a tensor's seed depends on its place in
 * the sequence: adding or moving one changes the values of those after it.
 */
#include "test_model.h"

#include <cmath>

#include <kavlo/testing/gguf_writer.hpp>

namespace deim_test {

// hp has to be reset to the defaults of Hparams itself, since a fresh ModelSpec starts with the
// tiny hyperparameters. up and reg_scale keep the header's values.
ModelSpec full_size() {
  ModelSpec s;
  s.hp = deim::Hparams{};
  s.mlp = 768;
  s.adapter = {32, 64, 128, 256};
  s.fusion = 192;
  s.csp = 96;
  s.decoder_ffn = 1024;
  s.lqe_hidden = 64;
  s.matrix_type = GGML_TYPE_F32;
  return s;
}

void write_model(const ModelSpec& s, const std::filesystem::path& path) {
  // Tensors of any type, each with the next seed: the local running seed.
  kavlo::testing::SeededModelWriter m(s.skip, 0);
  kavlo::testing::GgufWriter& w = m.gguf();
  const deim::Hparams& hp = s.hp;
  uint64_t seed = 1000;
  auto inv = [](int64_t n) { return 1.0f / std::sqrt(static_cast<float>(n)); };
  // The seed advances before the writer sees the name, so a tensor listed in skip still uses up
  // its number and the others keep their values. The first tensor gets 1001.
  auto put = [&](const std::string& name, ggml_type type, std::vector<int64_t> ne, float scale, float base = 0.0f) {
    m.seeded(name, type, std::move(ne), ++seed, scale, base);
  };
  // A linear layer of in -> out (ggml [in, out]) with its bias.
  auto linear = [&](const std::string& p, int64_t in, int64_t out, float gain = 1.0f, ggml_type type = GGML_TYPE_F32) {
    // Scaling by fan-in keeps sums over many inputs moderate: in = 16 with gain 1 gives 1.7 / 4 =
    // 0.425.
    put(p + ".weight", type, {in, out}, gain * inv(in) * 1.7f);
    put(p + ".bias", GGML_TYPE_F32, {out}, 0.1f);
  };
  auto conv = [&](const std::string& p, int64_t k, int64_t in, int64_t out) {
    put(p + ".weight", s.matrix_type, {k, k, in, out}, inv(k * k * in) * 1.7f);
    put(p + ".bias", GGML_TYPE_F32, {out}, 0.1f);
  };
  auto norm = [&](const std::string& p, int64_t n) {
    put(p + ".weight", GGML_TYPE_F32, {n}, 0.2f, 1.0f);
    put(p + ".bias", GGML_TYPE_F32, {n}, 0.1f);
  };
  {
    const std::pair<const char*, int32_t> keys[] = {
        {"deim.backbone.embed_dim", hp.embed_dim},     {"deim.backbone.num_heads", hp.backbone_heads},
        {"deim.backbone.num_layers", hp.backbone_layers}, {"deim.backbone.patch_size", hp.patch_size},
        {"deim.encoder.hidden_dim", hp.hidden_dim},    {"deim.encoder.num_heads", hp.encoder_heads},
        {"deim.encoder.ffn_dim", hp.ffn_dim},          {"deim.decoder.num_layers", hp.decoder_layers},
        {"deim.decoder.num_heads", hp.decoder_heads},  {"deim.decoder.num_queries", hp.num_queries},
        {"deim.decoder.reg_max", hp.reg_max},          {"deim.num_classes", hp.num_classes},
        {"deim.image_size", hp.image_size},
    };
    for (const auto& [k, v] : keys) w.set_u32(k, static_cast<uint32_t>(v));
    // Overrides change only the keys; the shapes below still follow hp, which is how a file comes
    // to contradict itself.
    for (const auto& [k, v] : s.key_overrides) w.set_u32(k, v);
  }
  const int64_t D = hp.embed_dim, P = hp.patch_size, C = hp.hidden_dim, hb = D / hp.backbone_heads;
  const ggml_type mt = s.matrix_type;

  // Backbone.
  put("backbone.patch_embed.weight", mt, {P, P, 3, D}, inv(P * P * 3) * 1.7f);
  put("backbone.patch_embed.bias", GGML_TYPE_F32, {D}, 0.1f);
  put("backbone.cls_token", GGML_TYPE_F32, {1, 1, D}, 0.5f);
  {
    // Rotary periods rising from about 1 to 100, as trained models have.
    ++seed;
    // One period per four head channels: D = 16 with 2 heads gives hb = 8 and two periods, 1.3 and
    // 13.
    std::vector<float> periods(static_cast<size_t>(hb / 4));
    for (size_t i = 0; i < periods.size(); ++i)
      periods[i] = std::pow(100.0f, static_cast<float>(i) / static_cast<float>(periods.size())) * 1.3f;
    m.values("backbone.rope_periods", GGML_TYPE_F32, {hb / 4}, periods);
  }
  for (int b = 0; b < hp.backbone_layers; ++b) {
    const std::string p = "backbone.blk." + std::to_string(b);
    norm(p + ".ln1", D);
    linear(p + ".attn.qkv", D, 3 * D, 1.5f, mt);
    linear(p + ".attn.proj", D, D, 0.7f, mt);
    norm(p + ".ln2", D);
    linear(p + ".mlp.fc1", D, s.mlp, 1.0f, mt);
    linear(p + ".mlp.fc2", s.mlp, D, 0.7f, mt);
  }
  const auto& a = s.adapter;
  conv("backbone.sta.stem", 3, 3, a[0]);
  conv("backbone.sta.conv2", 3, a[0], a[1]);
  conv("backbone.sta.conv3", 3, a[1], a[2]);
  conv("backbone.sta.conv4", 3, a[2], a[3]);
  // Input widths are sums because backbone features (D) are joined with one adapter level along
  // the channels: 16 + 6 = 22 in the tiny model.
  conv("backbone.proj.0", 1, D + a[1], C);
  conv("backbone.proj.1", 1, D + a[2], C);
  conv("backbone.proj.2", 1, D + a[3], C);

  // Hybrid encoder.
  linear("encoder.enc.sa_qkv", C, 3 * C, 1.5f, mt);
  linear("encoder.enc.sa_proj", C, C, 1.0f, mt);
  norm("encoder.enc.ln1", C);
  linear("encoder.enc.ffn1", C, hp.ffn_dim, 1.0f, mt);
  linear("encoder.enc.ffn2", hp.ffn_dim, C, 1.0f, mt);
  norm("encoder.enc.ln2", C);
  conv("enc.lateral_convs.0", 1, C, C);
  conv("enc.lateral_convs.1", 1, C, C);
  for (int i = 0; i < 2; ++i) {
    const std::string p = "enc.downsample_convs." + std::to_string(i) + ".0";
    conv(p + ".cv1", 1, C, C);
    // One input channel per filter makes this a depthwise convolution; it stays F32 whatever
    // matrix_type says.
    put(p + ".cv2.weight", GGML_TYPE_F32, {3, 3, 1, C}, 0.6f);
    put(p + ".cv2.bias", GGML_TYPE_F32, {C}, 0.1f);
  }
  const int64_t half = s.csp / 2;
  // conv1 yields csp channels, but the bottlenecks work on half of them, and that half is the
  // stage's output width. The caller needs the returned value to size the next layer.
  auto csp = [&](const std::string& q, int64_t in, bool conv3) {
    conv(q + ".conv1", 1, in, s.csp);
    for (int j = 0; j < 2; ++j) {
      conv(q + ".bottlenecks." + std::to_string(j) + ".conv1", 3, half, half);
      conv(q + ".bottlenecks." + std::to_string(j) + ".conv2", 1, half, half);
    }
    if (conv3) conv(q + ".conv3", 1, half, half);
    return half;
  };
  for (const char* blk : {"enc.fpn_blocks.0", "enc.fpn_blocks.1", "enc.pan_blocks.0", "enc.pan_blocks.1"}) {
    const std::string p = blk;
    conv(p + ".cv1", 1, C, s.fusion);
    // The first stage ends in its optional 1x1 convolution, the second
    // passes its sum through.
    const int64_t oa = csp(p + ".cv2.0", s.fusion / 2, true);
    const int64_t ob = csp(p + ".cv3.0", oa, false);
    // Takes the whole cv1 output plus both stage outputs: 8 + 4 + 4 = 16 channels in the tiny
    // model, 192 + 48 + 48 = 288 at full size.
    conv(p + ".cv4", 1, s.fusion + oa + ob, C);
  }

  // Decoder.
  const int64_t f = hp.image_size / 8;
  // Cells of three square grids with strides 8, 16 and 32. An image size of 64 gives 64 + 16 + 4 =
  // 84; mask and anchors must both have this length.
  const int64_t T = f * f + (f / 2) * (f / 2) + (f / 4) * (f / 4);
  {
    ++seed;
    std::vector<float> mask(static_cast<size_t>(T), 1.0f);
    for (size_t i = 0; i < mask.size(); i += 7) mask[i] = 0.0f;
    m.values("decoder.valid_mask", GGML_TYPE_F32, {T}, mask);
  }
  put("decoder.anchors", GGML_TYPE_F32, {4, T}, 1.5f, -0.5f);
  m.values("decoder.up", GGML_TYPE_F32, {1}, std::vector<float>{s.up});
  m.values("decoder.reg_scale", GGML_TYPE_F32, {1}, std::vector<float>{s.reg_scale});
  const int64_t N = hp.num_classes, Hd = hp.decoder_heads, R = hp.reg_max, F = s.decoder_ffn;
  // Decoder layers pass no type to linear, so they stay F32 even when matrix_type is F16.
  linear("decoder.enc_score", C, N, 1.5f);
  auto head = [&](const std::string& p, int64_t in, int64_t out) {
    linear(p + ".0", in, C);
    linear(p + ".1", C, C);
    linear(p + ".2", C, out);
  };
  head("decoder.enc_bbox", C, 4);
  head("decoder.query_pos", 4, C);
  head("decoder.pre_bbox", C, 4);
  for (int l = 0; l < hp.decoder_layers; ++l) {
    const std::string p = "decoder.layer." + std::to_string(l);
    linear(p + ".sa_qkv", C, 3 * C, 1.5f);
    linear(p + ".sa_proj", C, C);
    put(p + ".rms1.scale", GGML_TYPE_F32, {C}, 0.2f, 1.0f);
    linear(p + ".ca_offsets", C, Hd * 24, 2.0f);
    linear(p + ".ca_weights", C, Hd * 12, 2.0f);
    put(p + ".ca_pts_scale", GGML_TYPE_F32, {12}, 0.3f, 1.0f);
    linear(p + ".gate", 2 * C, 2 * C);
    put(p + ".gate_rms.scale", GGML_TYPE_F32, {C}, 0.2f, 1.0f);
    // The fused product holds two halves that are multiplied together, so ffn_w3 takes only F / 2
    // inputs and decoder_ffn must be even.
    linear(p + ".ffn_w12", C, F);
    linear(p + ".ffn_w3", F / 2, C);
    put(p + ".rms3.scale", GGML_TYPE_F32, {C}, 0.2f, 1.0f);
    // Each of the four box sides gets reg_max + 1 bins: reg_max = 8 gives 36 outputs.
    head("decoder.bbox." + std::to_string(l), C, 4 * (R + 1));
  }
  // Only the last decoder layer gets score and lqe tensors, while every layer has a bbox head.
  // With two layers the suffix is "1".
  const std::string lz = std::to_string(hp.decoder_layers - 1);
  linear("decoder.score." + lz, C, N, 2.0f);
  linear("decoder.lqe." + lz + ".0", 28, s.lqe_hidden, 2.0f);
  put("decoder.lqe." + lz + ".1.weight", GGML_TYPE_F32, {s.lqe_hidden}, 0.5f);
  put("decoder.lqe." + lz + ".1.bias", GGML_TYPE_F32, {1}, 0.1f);
  w.write(path);
}

}  // namespace deim_test

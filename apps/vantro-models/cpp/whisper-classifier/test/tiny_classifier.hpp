// A tiny whisper-style classifier written by tests, with hand-set seeded
// weights: the key table, tensor names and shape rules of the real models at
// a size a NumPy reference can follow.
#pragma once

#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "kavlo/testing/gguf_writer.hpp"

namespace wc_test {

// Builds a GGUF file holding a complete small classifier, so that a test can load it like any
// other model. A test fills a spec, the writer emits metadata, encoder tensors and one of two
// heads from it, then hands the open writer to the spec's callback before saving. Values come from
// a running seed, so equal specs give equal weights. Omitting an entry and adding it again in the
// callback replaces it, which is how broken files are made. A waveform generator supplies matching
// input at the same sample rate.
struct TinySpec {
  bool attention = false;            // attention pooling (one label), else mean pooling (three)
  // Applies to the convolution, projection and linear weights; biases, norms, positions and mel
  // filters stay F32 whatever is set here.
  ggml_type weight_type = GGML_TYPE_F32;
  uint32_t n_layers = 2;
  uint64_t seed = 1;
  // Names go in without the "whisper_classifier." prefix. The general.* keys and pooling_type are
  // written without consulting this set.
  std::set<std::string> omit_keys;     // keys left out
  std::set<std::string> omit_tensors;  // tensors left out
  // Takes precedence over the value implied by `attention`, but changes the key alone: the head
  // tensors still follow `attention`.
  std::string pooling_text;            // written as pooling_type when not empty
  uint32_t positions = 10;             // length of the position table (10 is consistent)
  // Last chance to add or change anything.
  std::function<void(kavlo::testing::GgufWriter&)> extra;
};

// The sizes depend on each other: 640 samples at hop 32 give 20 frames, the position table has
// half as many entries (10), and kD must divide evenly by kHeads (16 / 2 = 8 per head). Change
// them together.
constexpr uint32_t kSampleRate = 16000, kNfft = 64, kHop = 32, kMels = 8, kFrames = 20, kPositions = 10,
                   kSamples = 640, kD = 16, kHeads = 2, kFfn = 24, kProj = 6;

inline std::vector<std::string> tiny_labels(bool attention) {
  return attention ? std::vector<std::string>{"complete"} : std::vector<std::string>{"en", "de", "fr"};
}

inline void write_tiny_classifier(const std::string& path, const TinySpec& s) {
  kavlo::testing::GgufWriter w;
  const std::string k = "whisper_classifier.";
  auto u32 = [&](const std::string& key, uint32_t v) {
    if (!s.omit_keys.count(key)) w.set_u32(k + key, v);
  };
  const auto labels = tiny_labels(s.attention);
  w.set_str("general.architecture", "whisper-classifier");
  w.set_str("general.name", s.attention ? "smart-turn" : "whisper-classifier");
  u32("sample_rate", kSampleRate);
  u32("n_fft", kNfft);
  u32("hop_length", kHop);
  u32("n_mels", kMels);
  u32("max_source_positions", kPositions);
  u32("expected_frames", kFrames);
  u32("max_input_samples", kSamples);
  u32("d_model", kD);
  u32("n_heads", kHeads);
  u32("n_layers", s.n_layers);
  u32("ffn_dim", kFfn);
  u32("classifier_proj_size", kProj);
  u32("num_labels", static_cast<uint32_t>(labels.size()));
  if (!s.omit_keys.count("layer_norm_eps")) w.set_f32(k + "layer_norm_eps", 1e-5f);
  if (!s.pooling_text.empty())
    w.set_str(k + "pooling_type", s.pooling_text);
  else if (s.attention)
    w.set_str(k + "pooling_type", "attention");
  if (!s.omit_keys.count("labels")) w.set_arr_str(k + "labels", labels);

  // Each tensor written takes the next seed, so seed 1 starts at 1001 and seed 2 at 2001, and two
  // specs share no values. An omitted tensor returns before the increment, which shifts the values
  // of all seeded tensors after it.
  uint64_t seed = s.seed * 1000;
  // `ne` lists the fastest-varying dimension first, as ggml does, so a linear weight is {inputs,
  // outputs}. The offset of 1 used for norm weights keeps them scattered around 1 instead of 0.
  auto tensor = [&](const std::string& name, ggml_type type, std::vector<int64_t> ne, float scale, float offset = 0) {
    if (s.omit_tensors.count(name)) return;
    size_t n = 1;
    for (int64_t e : ne) n *= static_cast<size_t>(e);
    auto v = kavlo::testing::seeded_values(++seed, n, scale);
    for (float& x : v) x += offset;
    w.add_tensor(name, type, ne, v);
  };
  const ggml_type W = s.weight_type;
  // Positive, band-limited filters so every band sees energy.
  {
    std::vector<float> fb(static_cast<size_t>(kNfft / 2 + 1) * kMels, 0.0f);
    for (uint32_t m = 0; m < kMels; ++m)
      for (uint32_t f = 0; f < kNfft / 2 + 1; ++f) {
        // Triangles centred 3.5 bins apart and reaching 4 bins each way, so neighbours overlap.
        // Band 0 peaks at bin 2 with 4 * 0.05 = 0.2 and has 0.05 left at bin 5; band 7 is centred
        // on 26.5, inside the 33 bins.
        const float c = 2.0f + 3.5f * m, dist = std::fabs(static_cast<float>(f) - c);
        fb[m * (kNfft / 2 + 1) + f] = dist < 4.0f ? (4.0f - dist) * 0.05f : 0.0f;
      }
    if (!s.omit_tensors.count("mel_filters")) w.add_tensor("mel_filters", GGML_TYPE_F32, {kNfft / 2 + 1, kMels}, fb);
  }
  tensor("encoder.conv1.weight", W, {3, kMels, kD}, 0.4f);
  tensor("encoder.conv1.bias", GGML_TYPE_F32, {1, kD}, 0.1f);
  tensor("encoder.conv2.weight", W, {3, kD, kD}, 0.3f);
  tensor("encoder.conv2.bias", GGML_TYPE_F32, {1, kD}, 0.1f);
  tensor("encoder.embed_positions.weight", GGML_TYPE_F32, {kD, s.positions}, 0.2f);
  for (uint32_t i = 0; i < s.n_layers; ++i) {
    const std::string p = "encoder.layers." + std::to_string(i) + ".";
    tensor(p + "self_attn_layer_norm.weight", GGML_TYPE_F32, {kD}, 0.1f, 1.0f);
    tensor(p + "self_attn_layer_norm.bias", GGML_TYPE_F32, {kD}, 0.1f);
    tensor(p + "self_attn.q_proj.weight", W, {kD, kD}, 0.5f);
    tensor(p + "self_attn.q_proj.bias", GGML_TYPE_F32, {kD}, 0.1f);
    // The key projection has no bias tensor, unlike the query, value and output projections.
    tensor(p + "self_attn.k_proj.weight", W, {kD, kD}, 0.5f);
    tensor(p + "self_attn.v_proj.weight", W, {kD, kD}, 0.4f);
    tensor(p + "self_attn.v_proj.bias", GGML_TYPE_F32, {kD}, 0.1f);
    tensor(p + "self_attn.out_proj.weight", W, {kD, kD}, 0.3f);
    tensor(p + "self_attn.out_proj.bias", GGML_TYPE_F32, {kD}, 0.1f);
    tensor(p + "final_layer_norm.weight", GGML_TYPE_F32, {kD}, 0.1f, 1.0f);
    tensor(p + "final_layer_norm.bias", GGML_TYPE_F32, {kD}, 0.1f);
    tensor(p + "fc1.weight", W, {kD, kFfn}, 0.4f);
    tensor(p + "fc1.bias", GGML_TYPE_F32, {kFfn}, 0.1f);
    tensor(p + "fc2.weight", W, {kFfn, kD}, 0.3f);
    tensor(p + "fc2.bias", GGML_TYPE_F32, {kD}, 0.1f);
  }
  tensor("encoder.layer_norm.weight", GGML_TYPE_F32, {kD}, 0.1f, 1.0f);
  tensor("encoder.layer_norm.bias", GGML_TYPE_F32, {kD}, 0.1f);
  const int64_t L = static_cast<int64_t>(labels.size());
  // The two heads use different tensor names, and the last weight of either has one output per
  // label: 1 with attention pooling, 3 with mean pooling.
  if (s.attention) {
    tensor("pool_attention.0.weight", W, {kD, 8}, 0.5f);
    tensor("pool_attention.0.bias", GGML_TYPE_F32, {8}, 0.1f);
    tensor("pool_attention.2.weight", W, {8, 1}, 0.8f);
    tensor("pool_attention.2.bias", GGML_TYPE_F32, {1}, 0.1f);
    tensor("classifier.0.weight", W, {kD, 12}, 0.5f);
    tensor("classifier.0.bias", GGML_TYPE_F32, {12}, 0.1f);
    tensor("classifier.1.weight", GGML_TYPE_F32, {12}, 0.1f, 1.0f);
    tensor("classifier.1.bias", GGML_TYPE_F32, {12}, 0.1f);
    tensor("classifier.4.weight", W, {12, 5}, 0.5f);
    tensor("classifier.4.bias", GGML_TYPE_F32, {5}, 0.1f);
    tensor("classifier.6.weight", W, {5, L}, 0.8f);
    tensor("classifier.6.bias", GGML_TYPE_F32, {L}, 0.1f);
  } else {
    tensor("projector.weight", W, {kD, kProj}, 0.5f);
    tensor("projector.bias", GGML_TYPE_F32, {kProj}, 0.1f);
    tensor("classifier.weight", W, {kProj, L}, 0.8f);
    tensor("classifier.bias", GGML_TYPE_F32, {L}, 0.1f);
  }
  // Must stay after all other additions and before the write, so that the callback can supply its
  // own version of an omitted key or tensor.
  if (s.extra) s.extra(w);
  w.write(path);
}

// A deterministic test waveform: two tones and a little noise.
inline std::vector<float> test_wave(size_t n, uint64_t seed, float f1 = 440.0f, float f2 = 2100.0f) {
  // The seed picks the noise and also shifts the phase of the second tone, so waves with different
  // seeds differ in more than noise.
  auto noise = kavlo::testing::seeded_values(seed, n, 0.05f);
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) {
    const float t = static_cast<float>(i) / kSampleRate;
    x[i] = 0.5f * std::sin(2 * static_cast<float>(M_PI) * f1 * t) +
           0.2f * std::sin(2 * static_cast<float>(M_PI) * f2 * t + 0.3f * static_cast<float>(seed)) + noise[i];
  }
  return x;
}

}  // namespace wc_test

// Small Parakeet-TDT model files for the tests, and the bridge to the NumPy
// reference (parakeet_reference.py, run with /usr/bin/python3).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <ggml.h>

#include "encoder.h"
#include "kavlo/testing/gguf_writer.hpp"

namespace parakeet_test {

// d 32, 2 layers, 4 heads, feed-forward 64, kernel 5, 8 subsampling channels, 128 bands.
parakeet::EncoderHparams small_hparams();

struct ModelSpec {
  parakeet::EncoderHparams hp = small_hparams();
  int32_t vocab = 20;  // V (blank = V)
  int32_t emb = 16;
  int32_t hidden = 16;
  int32_t joint = 24;
  int32_t durations = 5;
  int32_t enc_dim = -1;  // D of joint.enc (-1: hp.d_model)
  ggml_type conv4d_type = GGML_TYPE_F16;  // subsampling kernels, as stored
  ggml_type linear_type = GGML_TYPE_F32;  // 2-D encoder weights, as stored
  ggml_type conv3d_type = GGML_TYPE_F32;  // conformer convolution weights
  uint64_t seed = 1;
  float blank_bias = 0.0f;  // added to the blank's output bias
  std::map<std::string, ggml_type> type_of;                // per-tensor type overrides
  std::map<std::string, std::vector<float>> values;       // per-tensor values (hand-set)
  std::map<std::string, std::vector<int64_t>> shape_of;   // per-tensor shape overrides
  std::set<std::string> omit;                              // tensors left out of the file
  std::function<void(kavlo::testing::GgufWriter&)> extra;  // more keys
};

void write_model(const ModelSpec& spec, const std::filesystem::path& path);

// Gives pkt_init the sizes of `hp` while alive.
class HparamsScope {
 public:
  explicit HparamsScope(const parakeet::EncoderHparams& hp) { parakeet::set_encoder_hparams_override(&hp); }
  ~HparamsScope() { parakeet::set_encoder_hparams_override(nullptr); }
  HparamsScope(const HparamsScope&) = delete;
  HparamsScope& operator=(const HparamsScope&) = delete;
};

void write_f32(const std::filesystem::path& path, const std::vector<float>& v);
std::vector<float> read_f32(const std::filesystem::path& path);

// Runs the reference with these arguments; throws when it fails.
void run_reference(const std::vector<std::string>& args);

// Encoder reference: B feature matrices of T frames -> B x T' x d.
std::vector<float> reference_encode(const std::filesystem::path& model, const std::vector<float>& feats,
                                    int32_t n_frames, int32_t batch, bool single_mode,
                                    const std::filesystem::path& dir);

struct RefBoost {
  float alpha, context, depth, unmatched;
  bool flat;
  std::vector<std::vector<int32_t>> lists;
};
// Decoder reference: (token, frame) pairs.
std::vector<std::pair<int32_t, int32_t>> reference_decode(const std::filesystem::path& model,
                                                          const std::vector<float>& frames, int32_t n_frames,
                                                          int32_t dim, const std::filesystem::path& dir,
                                                          const RefBoost* boost = nullptr);

double max_abs_diff(const std::vector<float>& a, const std::vector<float>& b);

}  // namespace parakeet_test

// Writes GGUF model files for tests and benchmarks, through ggml's own gguf
// writer, so loaders are exercised on files laid out exactly as real ones.
//
//   kavlo::testing::GgufWriter w;
//   w.set_str("general.architecture", "silero-vad");
//   w.set_u32("silero.sample_rate", 16000);
//   auto weights = w.add_seeded("conv1.w", GGML_TYPE_F32, {3, 129, 128}, /*seed=*/7);
//   w.write("/tmp/model.gguf");
//
// Shapes are given in ggml order (ne[0] is the fastest-varying dimension).
// Values are given or returned as float in that same flat order, before any
// conversion to the tensor's type, so a test can compute its reference from them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <ggml.h>

struct gguf_context;

namespace kavlo::testing {

// Deterministic pseudo-random floats uniform in [-scale, scale] (splitmix64).
std::vector<float> seeded_values(uint64_t seed, size_t n, float scale = 0.1f);

class GgufWriter {
 public:
  GgufWriter();
  ~GgufWriter();
  GgufWriter(const GgufWriter&) = delete;
  GgufWriter& operator=(const GgufWriter&) = delete;

  void set_u8(const std::string& key, uint8_t v);
  void set_i32(const std::string& key, int32_t v);
  void set_u32(const std::string& key, uint32_t v);
  void set_i64(const std::string& key, int64_t v);
  void set_u64(const std::string& key, uint64_t v);
  void set_f32(const std::string& key, float v);
  void set_bool(const std::string& key, bool v);
  void set_str(const std::string& key, const std::string& v);
  void set_arr_str(const std::string& key, const std::vector<std::string>& v);
  void set_arr_i32(const std::string& key, const std::vector<int32_t>& v);
  void set_arr_f32(const std::string& key, const std::vector<float>& v);
  // A raw byte array (GGUF type UINT8), e.g. an embedded tokenizer model.
  void set_arr_u8(const std::string& key, const std::vector<uint8_t>& v);

  // Adds a tensor of `type` holding `values` (converted: F16/BF16 rounding,
  // quantization for block types). values.size() must equal the element count.
  void add_tensor(const std::string& name, ggml_type type, std::vector<int64_t> ne,
                  std::span<const float> values);
  // Adds a tensor filled from seeded_values(seed, n, scale); returns the floats.
  std::vector<float> add_seeded(const std::string& name, ggml_type type, std::vector<int64_t> ne,
                                uint64_t seed, float scale = 0.1f);
  // Adds a tensor whose bytes are given as they are stored.
  void add_tensor_raw(const std::string& name, ggml_type type, std::vector<int64_t> ne,
                      std::span<const uint8_t> bytes);

  // Writes the file; throws std::runtime_error on failure (tests only).
  void write(const std::filesystem::path& path) const;
  // The whole file as bytes.
  std::vector<uint8_t> bytes() const;

  gguf_context* raw() { return gguf_; }

 private:
  gguf_context* gguf_;
  std::vector<ggml_context*> tensor_ctxs_;
};

// The set-up the writers of the test models share: names of keys and
// tensors to leave out, a running seed that every tensor advances (a left-out
// one too, so the others keep their values), and one type for matrices.
//
//   SeededModelWriter m(spec.skip, /*seed=*/1, GGML_TYPE_F16);
//   m.key("sortformer.n_mels", 80);
//   m.tensor("enc.pre.out.weight", {C * F, d}, /*matrix=*/true, inv_sqrt(C * F));
//   m.around("enc.l.0.norm_sa.weight", d, 1.0f, 0.2f);   // 1 +- 0.2
//   m.write(path);
class SeededModelWriter {
 public:
  SeededModelWriter(std::set<std::string> skip, uint64_t seed, ggml_type matrix_type = GGML_TYPE_F32);

  GgufWriter& gguf() { return w_; }
  bool skipped(const std::string& name) const { return skip_.count(name) != 0; }
  // A u32 key, unless left out.
  void key(const std::string& name, uint32_t v);
  // The next seed's values in [-scale, scale]: in the matrix type, or F32
  // (a quantised matrix type whose blocks do not divide the rows: F16).
  void tensor(const std::string& name, std::vector<int64_t> ne, bool matrix, float scale);
  // The next seed's F32 vector of n values in base +- spread.
  void around(const std::string& name, int64_t n, float base, float spread);
  // offset + seeded_values(seed, n, scale) in `type`, unless left out (the
  // running seed stays as it is).
  void seeded(const std::string& name, ggml_type type, std::vector<int64_t> ne, uint64_t seed, float scale,
              float offset = 0.0f);
  // Given values (as many as the shape holds, else std::runtime_error),
  // unless left out.
  void values(const std::string& name, ggml_type type, std::vector<int64_t> ne, std::span<const float> v);
  void write(const std::filesystem::path& path) const { w_.write(path); }

 private:
  GgufWriter w_;
  std::set<std::string> skip_;
  uint64_t seed_;
  ggml_type matrix_type_;
};

// The writer of a test model description that edits tensors by name: its
// `omit` set, the `type_of`, `shape_of` and `values` maps and its `seed`. Each
// tensor is seeded from the description's seed and its name, so that editing
// one leaves the others' values as they were.
template <typename Spec>
class EditedModelWriter : public SeededModelWriter {
 public:
  explicit EditedModelWriter(const Spec& spec) : SeededModelWriter(spec.omit, spec.seed), spec_(spec) {}
  // Values in offset +- scale unless the description says otherwise.
  void add(const std::string& name, ggml_type type, std::vector<int64_t> ne, float scale, float offset = 0.0f) {
    if (auto it = spec_.type_of.find(name); it != spec_.type_of.end()) type = it->second;
    if (auto it = spec_.shape_of.find(name); it != spec_.shape_of.end()) ne = it->second;
    if (auto it = spec_.values.find(name); it != spec_.values.end()) {
      values(name, type, std::move(ne), it->second);
      return;
    }
    seeded(name, type, std::move(ne), spec_.seed * 1000003ull + std::hash<std::string>{}(name), scale, offset);
  }

 private:
  const Spec& spec_;
};

// 1 / sqrt(n): a weight scale that keeps a layer's outputs in range.
float inv_sqrt(int64_t n);

// A copy of the GGUF image `image` in which the F32 tensor `name` holds
// `values` (as many as the tensor has) instead of its own; everything else is
// byte for byte the same. Throws std::runtime_error when the image cannot be
// read or the tensor is missing, not F32 or of another size (tests only).
std::vector<uint8_t> gguf_with_tensor_values(std::span<const uint8_t> image, const std::string& name,
                                             std::span<const float> values);

// A temporary directory removed (with its content) when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace kavlo::testing

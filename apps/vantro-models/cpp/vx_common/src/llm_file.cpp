/*
 * Checks a language model's GGUF file before llama.cpp loads it, so that values it would assert on
 * come back as a message instead. check_llm_file parses the file, takes the architecture name as
 * the key prefix, then checks the hyperparameters and after them the tensor types. Keys reads the
 * prefixed integer keys in one common form. The checks return an empty string when they find
 * nothing, and the first message found ends the run.
 */
#include "vx_common/llm_file.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include <ggml.h>
#include <gguf.h>

#include "vx_common/gguf_image.hpp"

namespace vx_common {

namespace {

// Limits of llama.cpp itself (LLAMA_MAX_LAYERS, LLAMA_MAX_EXPERTS): beyond
// them it asserts.
constexpr uint64_t kMaxLayers = 512;
constexpr uint64_t kMaxExperts = 1024;

// The rope scaling names llama.cpp knows; any other asserts.
constexpr std::string_view kRopeScalingTypes[] = {"none", "linear", "yarn", "longrope"};

// Large models hold more tensors and longer vocabularies than the model
// library's own files.
GgufLimits llm_limits() {
  // Limits not set here keep their defaults. The string limit is 16 MiB (16 << 20).
  GgufLimits l;
  l.max_tensors = 1u << 16;
  l.max_string = 16u << 20;
  return l;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// F64 is in the list too, so a tensor of doubles is refused along with the integers.
bool is_integer_type(ggml_type t) {
  return t == GGML_TYPE_I8 || t == GGML_TYPE_I16 || t == GGML_TYPE_I32 || t == GGML_TYPE_I64 || t == GGML_TYPE_F64;
}

// Looks up keys under one architecture prefix. It holds a plain pointer to the GGUF context, so
// the image that owns the context must outlive it.
class Keys {
 public:
  Keys(const gguf_context* g, std::string prefix) : g_(g), prefix_(std::move(prefix)) {}

  std::string name(const char* key) const { return prefix_ + key; }

  // The integer values of a scalar key, or of an array of 32-bit integers
  // (one per layer); empty when the key is absent or of a type llama.cpp
  // refuses itself.
  std::vector<int64_t> integers(const char* key) const {
    std::vector<int64_t> out;
    const int64_t k = gguf_find_key(g_, name(key).c_str());
    if (k < 0) return out;
    // The getter must match the stored type, as gguf asserts otherwise; hence one case per type.
    switch (gguf_get_kv_type(g_, k)) {
      case GGUF_TYPE_UINT8: out.push_back(gguf_get_val_u8(g_, k)); break;
      case GGUF_TYPE_INT8: out.push_back(gguf_get_val_i8(g_, k)); break;
      case GGUF_TYPE_UINT16: out.push_back(gguf_get_val_u16(g_, k)); break;
      case GGUF_TYPE_INT16: out.push_back(gguf_get_val_i16(g_, k)); break;
      case GGUF_TYPE_UINT32: out.push_back(gguf_get_val_u32(g_, k)); break;
      case GGUF_TYPE_INT32: out.push_back(gguf_get_val_i32(g_, k)); break;
      case GGUF_TYPE_UINT64: {
        const uint64_t v = gguf_get_val_u64(g_, k);
        // Clamped so that a huge value stays huge: a plain cast would turn 2^64 - 1 into -1, and
        // the range checks would see a negative number.
        out.push_back(v > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v));
        break;
      }
      case GGUF_TYPE_INT64: out.push_back(gguf_get_val_i64(g_, k)); break;
      case GGUF_TYPE_ARRAY: {
        const gguf_type et = gguf_get_arr_type(g_, k);
        // An array of another element type leaves the list empty, which callers treat like an
        // absent key.
        if (et != GGUF_TYPE_UINT32 && et != GGUF_TYPE_INT32) break;
        const size_t n = gguf_get_arr_n(g_, k);
        const void* data = gguf_get_arr_data(g_, k);
        for (size_t i = 0; i < n; ++i)
          out.push_back(et == GGUF_TYPE_UINT32 ? static_cast<const uint32_t*>(data)[i]
                                               : static_cast<const int32_t*>(data)[i]);
        break;
      }
      default: break;
    }
    return out;
  }

  // The smallest and largest value of integers(key); 0 and 0 when absent.
  std::pair<int64_t, int64_t> extent(const char* key) const {
    const std::vector<int64_t> v = integers(key);
    if (v.empty()) return {0, 0};
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    return {*lo, *hi};
  }

  const gguf_context* gguf() const { return g_; }
  const std::string& prefix() const { return prefix_; }

 private:
  const gguf_context* g_;
  std::string prefix_;
};

std::string out_of_range(const Keys& keys, const char* key, const std::string& what) {
  return "key " + keys.name(key) + " " + what;
}

// The hyperparameters that llama.cpp asserts on while loading, and the
// epsilons its norms assert on at the first inference.
std::string check_hyperparameters(const Keys& keys) {
  const gguf_context* g = keys.gguf();
  const std::vector<int64_t> layers = keys.integers("block_count");
  // An absent count is let through here and stands as 0 layers below; an array must have exactly
  // one entry.
  if (!layers.empty() && (layers.size() != 1 || layers[0] < 1 || static_cast<uint64_t>(layers[0]) > kMaxLayers))
    return out_of_range(keys, "block_count", "must be 1 to " + std::to_string(kMaxLayers));
  const int64_t n_layer = layers.empty() ? 0 : layers[0];
  const auto [nextn_min, nextn_max] = keys.extent("nextn_predict_layers");
  if (nextn_min < 0 || nextn_max > n_layer) return out_of_range(keys, "nextn_predict_layers", "exceeds the block count");

  const auto [experts_min, experts] = keys.extent("expert_count");
  const auto [used_min, used_max] = keys.extent("expert_used_count");
  const auto [groups_min, groups] = keys.extent("expert_group_count");
  const int64_t groups_used = keys.extent("expert_group_used_count").second;
  // The smallest value is tested against the lower bound and the largest against the upper, so
  // every entry of an array is covered.
  if (experts_min < 0 || experts > static_cast<int64_t>(kMaxExperts))
    return out_of_range(keys, "expert_count", "must be 0 to " + std::to_string(kMaxExperts));
  // Runs with or without experts: when the expert count is 0, a used count above 0 is refused
  // here.
  if (used_min < 0 || used_max > experts) return out_of_range(keys, "expert_used_count", "exceeds the expert count");
  if (experts > 0) {
    if (used_max < 1) return out_of_range(keys, "expert_used_count", "must be at least 1 with experts");
    if (groups_min < 0 || groups >= experts)
      return out_of_range(keys, "expert_group_count", "must be below the expert count");
    // Applies from two groups up. With 8 experts, 4 groups pass if 1 to 3 of them are used, while
    // 3 groups fail because 8 % 3 is 2.
    if (groups > 1 && (experts % groups != 0 || groups_used < 1 || groups_used >= groups))
      return out_of_range(keys, "expert_group_count", "does not divide the experts into used groups");
  } else if (groups != 0) {
    return out_of_range(keys, "expert_group_count", "must be 0 without experts");
  }

  // Grouped-query attention shares each key/value head among whole groups.
  const std::vector<int64_t> heads = keys.integers("attention.head_count");
  const std::vector<int64_t> kv_heads = keys.integers("attention.head_count_kv");
  for (int64_t h : heads)
    if (h < 0) return out_of_range(keys, "attention.head_count", "is negative");
  for (size_t i = 0; i < kv_heads.size(); ++i) {
    const int64_t kv = kv_heads[i];
    // A single head count holds for every layer. An array is read by layer, and its last entry is
    // repeated if it is the shorter one. Without any head count h is 0.
    const int64_t h = heads.empty() ? 0 : heads[heads.size() == 1 ? 0 : std::min(i, heads.size() - 1)];
    // A count of 0 key/value heads is allowed. With 32 heads, 8 pass (groups of 4) and 6 fail. The
    // test h < kv is needed for h = 0, since 0 % kv is 0 and would pass.
    if (kv < 0 || (kv > 0 && (h < kv || h % kv != 0)))
      return out_of_range(keys, "attention.head_count_kv", "does not divide the head count");
  }

  const int64_t scaling = gguf_find_key(g, keys.name("rope.scaling.type").c_str());
  // An absent key, or one that is not a string, is not judged here.
  if (scaling >= 0 && gguf_get_kv_type(g, scaling) == GGUF_TYPE_STRING) {
    const std::string_view v = gguf_get_val_str(g, scaling);
    bool known = false;
    for (std::string_view t : kRopeScalingTypes) known = known || v == t;
    if (!known) return out_of_range(keys, "rope.scaling.type", "names no known scaling");
  }

  // Every epsilon of the architecture (norms assert on a negative or NaN one).
  for (int64_t k = 0; k < gguf_get_n_kv(g); ++k) {
    const std::string_view key = gguf_get_key(g, k);
    // rfind from position 0 matches only at the start of the key, so this skips keys outside the
    // architecture's prefix.
    if (key.rfind(keys.prefix(), 0) != 0 || !ends_with(key, "epsilon")) continue;
    if (gguf_get_kv_type(g, k) != GGUF_TYPE_FLOAT32) continue;
    const float eps = gguf_get_val_f32(g, k);
    // A NaN is not below 0, so it takes the isfinite test to catch it. Zero is accepted.
    if (!std::isfinite(eps) || eps < 0.0f) return "key " + std::string(key) + " must be finite and not negative";
  }
  return "";
}

// Weights are floats or block quantisations; vectors (norms, biases, scales)
// and anything named a norm are F32, as converters and quantisers write them.
std::string check_tensor_types(const GgufImage& image) {
  const gguf_context* g = image.gguf();
  for (int64_t i = 0; i < gguf_get_n_tensors(g); ++i) {
    const char* name = gguf_get_tensor_name(g, i);
    const ggml_type type = gguf_get_tensor_type(g, i);
    const ggml_tensor* t = ggml_get_tensor(image.meta(), name);
    // A tensor missing from the meta context is held to the strict F32 rule. The null test must
    // come first, as ggml_n_dims reads the tensor. Trailing dimensions of 1 do not count, so a
    // [4096, 1] tensor is a vector.
    const bool vector = t == nullptr || ggml_n_dims(t) == 1;
    // The name test covers norms with more than one dimension, which the vector test would let
    // through.
    const bool norm = ends_with(name, "norm.weight") || ends_with(name, "norm.bias");
    // Comes before the F32 rule, so an I32 vector is reported as a type no weight may have.
    if (is_integer_type(type))
      return "tensor " + std::string(name) + " has type " + ggml_type_name(type) + ", which no weight may have";
    if ((vector || norm) && type != GGML_TYPE_F32)
      return "tensor " + std::string(name) + " has type " + ggml_type_name(type) + ", expected f32";
  }
  return "";
}

}  // namespace

// Returns an empty string if every check passes, otherwise the reason for the first failure.
std::string check_llm_file(const std::string& path) {
  GgufImage image;
  if (!image.open_file(path)) return "cannot open the model file " + path;
  if (!image.parse(llm_limits())) return "the model file is not sound GGUF: " + image.error();
  std::string arch;
  if (image.get_str("general.architecture", &arch) != KeyStatus::Ok)
    return "the model file names no architecture (general.architecture)";
  // The dot ends the prefix, so that "llama" does not also match keys that start with "llama4.".
  if (std::string e = check_hyperparameters(Keys(image.gguf(), arch + ".")); !e.empty()) return e;
  return check_tensor_types(image);
}

}  // namespace vx_common

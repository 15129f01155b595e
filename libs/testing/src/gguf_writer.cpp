/*
 * Builds GGUF model images from metadata keys and mostly pseudo-random tensors, so that model
 * loading can run without a real model. Keys go straight into one gguf context. Tensor values pass
 * from seeded_values through add_tensor, which converts them to the stored type, to
 * add_tensor_raw, which checks their size and registers them. Tensor memory stays in the contexts
 * listed in tensor_ctxs_ until the writer is destroyed, because write reads it only then.
 * SeededModelWriter adds a skip list and a running seed in front of a GgufWriter.
 */
#include "kavlo/testing/gguf_writer.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <gguf.h>

namespace kavlo::testing {

std::vector<float> seeded_values(uint64_t seed, size_t n, float scale) {
  std::vector<float> out(n);
  // Unsigned arithmetic wraps, so every seed is valid, and the added constant keeps seed 0 from
  // starting at zero.
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull;
  for (size_t i = 0; i < n; ++i) {
    x += 0x9E3779B97F4A7C15ull;
    uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // The shift keeps 53 bits, which a double holds exactly. For example 2^52 gives u = 0.5, which
    // the next line maps to 0.
    const double u = static_cast<double>(z >> 11) / static_cast<double>(1ull << 53);  // [0,1)
    // Rounding to float can turn the largest u into scale itself, so both ends of -scale..scale
    // can occur.
    out[i] = static_cast<float>((2.0 * u - 1.0) * scale);
  }
  return out;
}

GgufWriter::GgufWriter() : gguf_(gguf_init_empty()) {}

GgufWriter::~GgufWriter() {
  // gguf_free does not release tensor memory, so the contexts made by add_tensor_raw are freed
  // separately.
  gguf_free(gguf_);
  for (auto* c : tensor_ctxs_) ggml_free(c);
}

void GgufWriter::set_u8(const std::string& k, uint8_t v) { gguf_set_val_u8(gguf_, k.c_str(), v); }
void GgufWriter::set_i32(const std::string& k, int32_t v) { gguf_set_val_i32(gguf_, k.c_str(), v); }
void GgufWriter::set_u32(const std::string& k, uint32_t v) { gguf_set_val_u32(gguf_, k.c_str(), v); }
void GgufWriter::set_i64(const std::string& k, int64_t v) { gguf_set_val_i64(gguf_, k.c_str(), v); }
void GgufWriter::set_u64(const std::string& k, uint64_t v) { gguf_set_val_u64(gguf_, k.c_str(), v); }
void GgufWriter::set_f32(const std::string& k, float v) { gguf_set_val_f32(gguf_, k.c_str(), v); }
void GgufWriter::set_bool(const std::string& k, bool v) { gguf_set_val_bool(gguf_, k.c_str(), v); }
void GgufWriter::set_str(const std::string& k, const std::string& v) {
  gguf_set_val_str(gguf_, k.c_str(), v.c_str());
}
void GgufWriter::set_arr_str(const std::string& k, const std::vector<std::string>& v) {
  // The pointers borrow from v, which outlives the call, and the library copies the strings.
  std::vector<const char*> ptrs;
  ptrs.reserve(v.size());
  for (const auto& s : v) ptrs.push_back(s.c_str());
  gguf_set_arr_str(gguf_, k.c_str(), ptrs.data(), ptrs.size());
}
void GgufWriter::set_arr_i32(const std::string& k, const std::vector<int32_t>& v) {
  gguf_set_arr_data(gguf_, k.c_str(), GGUF_TYPE_INT32, v.data(), v.size());
}
void GgufWriter::set_arr_f32(const std::string& k, const std::vector<float>& v) {
  gguf_set_arr_data(gguf_, k.c_str(), GGUF_TYPE_FLOAT32, v.data(), v.size());
}
void GgufWriter::set_arr_u8(const std::string& k, const std::vector<uint8_t>& v) {
  gguf_set_arr_data(gguf_, k.c_str(), GGUF_TYPE_UINT8, v.data(), v.size());
}

namespace {
// An empty shape counts as 1 element and a zero dimension makes the count 0; {4, 3} gives 12.
int64_t element_count(const std::vector<int64_t>& ne) {
  int64_t n = 1;
  for (auto d : ne) n *= d;
  return n;
}
}  // namespace

void GgufWriter::add_tensor_raw(const std::string& name, ggml_type type, std::vector<int64_t> ne,
                                std::span<const uint8_t> bytes) {
  if (ne.empty() || ne.size() > 4) throw std::runtime_error("tensor rank must be 1..4");
  const size_t n = static_cast<size_t>(element_count(ne));
  ggml_init_params p{};
  // The context must hold the tensor's header as well as its data: for an F32 {4, 3} that is 48
  // bytes of values plus the overhead. The last 256 bytes are slack.
  p.mem_size = ggml_tensor_overhead() + ggml_row_size(type, n) + 256;
  p.mem_buffer = nullptr;
  // With no_alloc off, ggml_new_tensor also reserves the data, so t->data is valid for the memcpy
  // below.
  p.no_alloc = false;
  ggml_context* ctx = ggml_init(p);
  // Recorded before the size check, so that the destructor still frees the context when the check
  // throws.
  tensor_ctxs_.push_back(ctx);
  ggml_tensor* t = ggml_new_tensor(ctx, type, static_cast<int>(ne.size()), ne.data());
  // The bytes must already be in the stored type's layout: a Q8_0 {64, 2} needs 4 blocks of 34
  // bytes, 136 in all.
  if (bytes.size() != ggml_nbytes(t)) throw std::runtime_error("tensor " + name + ": byte size mismatch");
  // The name has to be set before gguf_add_tensor, which registers the tensor under it.
  ggml_set_name(t, name.c_str());
  std::memcpy(t->data, bytes.data(), bytes.size());
  // The gguf context takes over the data pointer, not the data, so ctx has to stay alive.
  gguf_add_tensor(gguf_, t);
}

void GgufWriter::add_tensor(const std::string& name, ggml_type type, std::vector<int64_t> ne,
                            std::span<const float> values) {
  const int64_t n = element_count(ne);
  // The conversions below read n values without further checks, so the count must match here.
  if (static_cast<int64_t>(values.size()) != n)
    throw std::runtime_error("tensor " + name + ": value count does not match its shape");
  // ne[0] is the row length and n / ne[0] the number of rows.
  std::vector<uint8_t> bytes(ggml_row_size(type, ne[0]) * (n / ne[0]));
  if (type == GGML_TYPE_F32) {
    std::memcpy(bytes.data(), values.data(), n * sizeof(float));
  } else if (type == GGML_TYPE_F16) {
    ggml_fp32_to_fp16_row(values.data(), reinterpret_cast<ggml_fp16_t*>(bytes.data()), n);
  } else if (type == GGML_TYPE_BF16) {
    ggml_fp32_to_bf16_row(values.data(), reinterpret_cast<ggml_bf16_t*>(bytes.data()), n);
  } else if (type == GGML_TYPE_I32) {
    auto* out = reinterpret_cast<int32_t*>(bytes.data());
    // The cast truncates toward zero, so values between -1 and 1 all become 0.
    for (int64_t i = 0; i < n; ++i) out[i] = static_cast<int32_t>(values[i]);
  } else {
    if (ne[0] % ggml_blck_size(type) != 0)
      throw std::runtime_error("tensor " + name + ": row length not a multiple of the block size");
    ggml_quantize_init(type);
    // Quantises all rows in one call, starting at value 0 and without an importance matrix.
    ggml_quantize_chunk(type, values.data(), bytes.data(), 0, n / ne[0], ne[0], nullptr);
  }
  add_tensor_raw(name, type, std::move(ne), bytes);
}

// Returns the floats from before the conversion, so only for F32 do they equal the stored values
// exactly.
std::vector<float> GgufWriter::add_seeded(const std::string& name, ggml_type type, std::vector<int64_t> ne,
                                          uint64_t seed, float scale) {
  auto v = seeded_values(seed, static_cast<size_t>(element_count(ne)), scale);
  add_tensor(name, type, std::move(ne), v);
  return v;
}

SeededModelWriter::SeededModelWriter(std::set<std::string> skip, uint64_t seed, ggml_type matrix_type)
    : skip_(std::move(skip)), seed_(seed), matrix_type_(matrix_type) {}

void SeededModelWriter::key(const std::string& name, uint32_t v) {
  if (!skipped(name)) w_.set_u32(name, v);
}

void SeededModelWriter::tensor(const std::string& name, std::vector<int64_t> ne, bool matrix, float scale) {
  // A quantised type whose blocks do not divide the rows leaves that matrix
  // in F16.
  ggml_type t = matrix ? matrix_type_ : GGML_TYPE_F32;
  // ne.empty() is tested first so that ne[0] is not read from an empty shape. With Q8_0, a row of
  // 80 falls back because 80 % 32 is 16.
  if (ggml_is_quantized(t) && (ne.empty() || ne[0] % ggml_blck_size(t) != 0)) t = GGML_TYPE_F16;
  // The seed advances even when seeded then skips the name, so leaving out one tensor does not
  // change the values of the others.
  seeded(name, t, std::move(ne), ++seed_, scale);
}

// Values lie within base ± spread, and the seed advances just as in tensor.
void SeededModelWriter::around(const std::string& name, int64_t n, float base, float spread) {
  seeded(name, GGML_TYPE_F32, {n}, ++seed_, spread, base);
}

void SeededModelWriter::seeded(const std::string& name, ggml_type type, std::vector<int64_t> ne, uint64_t seed,
                               float scale, float offset) {
  if (skipped(name)) return;
  auto v = seeded_values(seed, static_cast<size_t>(element_count(ne)), scale);
  if (offset != 0.0f)
    for (float& x : v) x += offset;
  w_.add_tensor(name, type, std::move(ne), v);
}

// Uses no seed, so the values of later seeded tensors stay the same. A skipped name returns before
// its value count is checked.
void SeededModelWriter::values(const std::string& name, ggml_type type, std::vector<int64_t> ne,
                               std::span<const float> v) {
  if (skipped(name)) return;
  if (static_cast<int64_t>(v.size()) != element_count(ne)) throw std::runtime_error("wrong value count for " + name);
  w_.add_tensor(name, type, std::move(ne), v);
}

// For example, 64 gives 0.125.
float inv_sqrt(int64_t n) { return 1.0f / std::sqrt(static_cast<float>(n)); }

void GgufWriter::write(const std::filesystem::path& path) const {
  if (!gguf_write_to_file(gguf_, path.c_str(), /*only_meta=*/false))
    throw std::runtime_error("writing " + path.string() + " failed");
}

std::vector<uint8_t> GgufWriter::bytes() const {
  // Declared first and so destroyed last: the directory goes after the stream has closed and the
  // result has been read.
  TempDir dir;
  auto p = dir / "model.gguf";
  write(p);
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Overwrites one F32 tensor in a copy of the image. Type and byte size must match exactly, so no
// offset or metadata changes.
std::vector<uint8_t> gguf_with_tensor_values(std::span<const uint8_t> image, const std::string& name,
                                             std::span<const float> values) {
  gguf_init_params params{};
  // Only the metadata is parsed; the tensor bytes are located by offset in the image instead.
  params.no_alloc = true;
  params.ctx = nullptr;
  gguf_context* ctx = gguf_init_from_buffer(image.data(), image.size(), params);
  if (!ctx) throw std::runtime_error("gguf_with_tensor_values: not a GGUF image");
  const int64_t id = gguf_find_tensor(ctx, name.c_str());
  // Failures are collected here rather than thrown at once, so that ctx is freed on every path.
  std::string problem;
  size_t at = 0;
  if (id < 0)
    problem = "no tensor " + name;
  else if (gguf_get_tensor_type(ctx, id) != GGML_TYPE_F32)
    problem = "tensor " + name + " is not F32";
  else if (gguf_get_tensor_size(ctx, id) != values.size_bytes())
    problem = "tensor " + name + " has another size";
  else
    at = gguf_get_data_offset(ctx) + gguf_get_tensor_offset(ctx, id);
  gguf_free(ctx);
  if (!problem.empty()) throw std::runtime_error("gguf_with_tensor_values: " + problem);
  // The metadata can parse although the data section is cut short, so the end of the write is
  // checked against the image.
  if (at + values.size_bytes() > image.size()) throw std::runtime_error("gguf_with_tensor_values: image is truncated");
  std::vector<uint8_t> out(image.begin(), image.end());
  std::memcpy(out.data() + at, values.data(), values.size_bytes());
  return out;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kavlo-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so path_ is taken from tmpl only afterwards.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload reports failures without throwing, as a destructor must not let one
  // escape.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace kavlo::testing

// Builds GGUF metadata byte by byte, for files that ggml's writer will not
// produce (old versions, unknown types, damaged lengths).
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace vantro::models::test_support {

struct GgufBytes {
  std::string b;
  GgufBytes& raw(const std::string& s) {
    b += s;
    return *this;
  }
  GgufBytes& u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
    return *this;
  }
  GgufBytes& u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
    return *this;
  }
  GgufBytes& str(const std::string& s) {
    u64(s.size());
    b += s;
    return *this;
  }
  // Magic, version, tensor count and key/value count.
  static GgufBytes header(uint32_t version, uint64_t n_kv) {
    GgufBytes g;
    g.raw("GGUF").u32(version).u64(0).u64(n_kv);
    return g;
  }
  void write(const std::filesystem::path& p) const { std::ofstream(p, std::ios::binary) << b; }
};

}  // namespace vantro::models::test_support

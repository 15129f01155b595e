// Reads the reference files the NumPy scripts beside the tests write: one
// array per line, "<name> <count> <values...>".
#pragma once

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace vx_test {

class ReferenceFile {
 public:
  explicit ReferenceFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot open reference file " + path);
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty()) continue;
      std::istringstream ls(line);
      std::string name;
      size_t n = 0;
      ls >> name >> n;
      std::vector<float> v(n);
      for (size_t i = 0; i < n; ++i) {
        std::string tok;
        ls >> tok;
        v[i] = std::strtof(tok.c_str(), nullptr);
      }
      if (!ls) throw std::runtime_error("short array " + name + " in " + path);
      arrays_[name] = std::move(v);
    }
  }

  const std::vector<float>& get(const std::string& name) const {
    auto it = arrays_.find(name);
    if (it == arrays_.end()) throw std::runtime_error("no reference array " + name);
    return it->second;
  }

 private:
  std::map<std::string, std::vector<float>> arrays_;
};

// Path of a file under the source tree (KAVLO_SOURCE_DIR, set by CTest).
inline std::string source_path(const std::string& relative) {
  const char* root = std::getenv("KAVLO_SOURCE_DIR");
  return std::string(root ? root : VX_TEST_SOURCE_DIR) + "/" + relative;
}

// Raw float32 arrays exchanged with the reference scripts.
inline void write_f32(const std::string& path, const std::vector<float>& v) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
}
inline std::vector<float> read_f32(const std::string& path) {
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  if (!f) return {};
  std::vector<float> v(static_cast<size_t>(f.tellg()) / sizeof(float));
  f.seekg(0);
  f.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
  return v;
}

// Largest absolute difference, or infinity when the sizes differ.
inline double max_abs_diff(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return INFINITY;
  double m = 0.0;
  for (size_t i = 0; i < a.size(); ++i) m = std::fmax(m, std::fabs(static_cast<double>(a[i]) - b[i]));
  return m;
}

}  // namespace vx_test

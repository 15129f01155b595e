#include "gguf_loader.h"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>
#include <gguf.h>
#include <spdlog/spdlog.h>

#include "logging.h"

namespace parakeet {

GGUFLoader::GGUFLoader(const std::string& path) {
  gguf_init_params params{};
  params.no_alloc = true;
  params.ctx = &meta_;
  gguf_ = gguf_init_from_file(path.c_str(), params);
  if (!gguf_) throw std::runtime_error("Failed to load GGML file: " + path);

  try {
    stream_.open(path, std::ios::binary);
    if (!stream_) throw std::runtime_error(fmt::format("failed to open {}", path));
    stream_.seekg(0, std::ios::end);
    if (!stream_) throw std::runtime_error("seek error");
    const std::streamoff end = stream_.tellg();
    if (end < 0) throw std::runtime_error("tellg error");
    file_size_ = static_cast<uint64_t>(end);
    stream_.seekg(0, std::ios::beg);
    if (!stream_) throw std::runtime_error("seek error");

    auto* log = logger();
    const int64_t n = gguf_get_n_tensors(gguf_);
    log->info("GGUF file size: {}", file_size_);
    log->info("GGUF has {} tensors", n);

    const uint64_t data_offset = gguf_get_data_offset(gguf_);
    std::vector<uint64_t> offsets;
    offsets.reserve(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
      const char* name = gguf_get_tensor_name(gguf_, i);
      ggml_tensor* t = meta_ ? ggml_get_tensor(meta_, name) : nullptr;
      if (!t) throw std::runtime_error(fmt::format("failed to get tensor metadata for {}", name));
      Entry e;
      e.type = static_cast<int32_t>(gguf_get_tensor_type(gguf_, i));
      e.offset = data_offset + gguf_get_tensor_offset(gguf_, i);
      e.size = gguf_get_tensor_size(gguf_, i);
      const int dims = ggml_n_dims(t);
      e.shape.assign(t->ne, t->ne + dims);
      offsets.push_back(e.offset);
      index_.emplace(name, std::move(e));
    }

    // The read buffer covers the largest distance between consecutive data
    // offsets (the last tensor measured to the end of the file), which holds
    // the largest tensor, rounded down to whole MiB plus one MiB.
    uint64_t m = 0;
    for (size_t i = 0; i < offsets.size(); ++i) {
      const uint64_t next = i + 1 < offsets.size() ? offsets[i + 1] : file_size_;
      if (next > offsets[i]) m = std::max(m, next - offsets[i]);
    }
    constexpr uint64_t kMiB = 1ull << 20;
    log->info("Max tensor size: {} MB", m / kMiB);
    buffer_.assign(static_cast<size_t>((m / kMiB) * kMiB + kMiB), 0);
  } catch (...) {
    if (meta_) ggml_free(meta_);
    gguf_free(gguf_);
    throw;
  }
}

GGUFLoader::~GGUFLoader() {
  if (meta_) ggml_free(meta_);
  if (gguf_) gguf_free(gguf_);
}

const GGUFLoader::Entry& GGUFLoader::entry(const std::string& name) const {
  auto it = index_.find(name);
  if (it == index_.end()) throw std::runtime_error("Tensor not found: " + name);
  return it->second;
}

bool GGUFLoader::has_tensor(const std::string& name) const { return index_.count(name) != 0; }

ggml_type GGUFLoader::tensor_type(const std::string& name) const {
  return static_cast<ggml_type>(entry(name).type);
}

size_t GGUFLoader::tensor_size(const std::string& name) const { return entry(name).size; }

std::vector<int64_t> GGUFLoader::tensor_shape(const std::string& name) const {
  return entry(name).shape;
}

const uint8_t* GGUFLoader::read_tensor(const std::string& name, size_t bytes) {
  const Entry& e = entry(name);
  if (bytes == 0) return buffer_.data();
  if (e.offset + bytes > file_size_ || e.offset + bytes < e.offset)
    throw std::runtime_error("Tensor data out of range: " + name);
  // A file whose offsets are not in order could name a tensor larger than
  // the distances the buffer was sized from; grow instead of overrunning.
  if (bytes > buffer_.size()) buffer_.resize(bytes);
  stream_.clear();
  stream_.seekg(static_cast<std::streamoff>(e.offset), std::ios::beg);
  if (!stream_) throw std::runtime_error("seek error");
  stream_.read(reinterpret_cast<char*>(buffer_.data()), static_cast<std::streamsize>(bytes));
  if (stream_.gcount() != static_cast<std::streamsize>(bytes))
    throw std::runtime_error("unexpectedly reached end of file");
  return buffer_.data();
}

}  // namespace parakeet

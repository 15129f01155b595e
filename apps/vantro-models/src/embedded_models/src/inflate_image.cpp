#include <sys/mman.h>

#include <cstring>
#include <string>

#include <zlib.h>

#include "kavlo/base/log.hpp"
#include "vantro/models/embedded_models/embedded_models.hpp"

namespace vantro::models::detail {

namespace {
constexpr const char* kTarget = "vantro_models::embedded_models";
}

ModelImage inflate_image(const char* name, const uint8_t* compressed, uint64_t compressed_size, uint64_t size) {
  if (size == 0 || compressed_size == 0) return {};
  // Pages of our own, made read-only once filled: the image is shared by
  // every model built from it and nothing may write into it.
  void* mem = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) {
    KLOG_ERROR(kTarget, "cannot map memory for an embedded model image", {{"image", name}, {"bytes", size}});
    return {};
  }
  z_stream zs;
  std::memset(&zs, 0, sizeof(zs));
  int rc = inflateInit2(&zs, -15);  // raw DEFLATE, no zlib or gzip header
  if (rc == Z_OK) {
    zs.next_in = const_cast<Bytef*>(compressed);
    zs.avail_in = static_cast<uInt>(compressed_size);
    zs.next_out = static_cast<Bytef*>(mem);
    zs.avail_out = static_cast<uInt>(size);
    rc = inflate(&zs, Z_FINISH);
    inflateEnd(&zs);
  }
  if (rc != Z_STREAM_END || zs.total_out != size) {
    KLOG_ERROR(kTarget, "embedded model image does not inflate", {{"image", name}, {"zlib_status", rc}});
    munmap(mem, size);
    return {};
  }
  mprotect(mem, size, PROT_READ);
  return ModelImage(static_cast<const uint8_t*>(mem), size);
}

}  // namespace vantro::models::detail

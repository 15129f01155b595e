// A small tmpfs of its own for full-disk tests: mounted on a fresh folder
// under the temp directory, unmounted and removed again when it goes. Only
// root may mount; tests skip when `mount` gives nothing.
//
//   auto disk = kavlo::testing::SmallDisk::mount(64 * 1024);
//   if (!disk) GTEST_SKIP() << "cannot mount a tmpfs here";
//   write_until_full(disk->path() / "audio.flac");
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

namespace kavlo::testing {

class SmallDisk {
 public:
  // `bytes` is rounded up to whole pages by the kernel.
  static std::unique_ptr<SmallDisk> mount(std::size_t bytes);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  explicit SmallDisk(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

}  // namespace kavlo::testing

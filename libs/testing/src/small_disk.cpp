/*
 * Mounts a tmpfs of a given size on a fresh temporary directory, and returns null when either step
 * fails, as it does without the right to mount.
 */
#include "kavlo/testing/small_disk.hpp"

#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace kavlo::testing {

std::unique_ptr<SmallDisk> SmallDisk::mount(std::size_t bytes) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kavlo-disk-XXXXXX").string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) return nullptr;
  const std::string dir(buf.data());
  const std::string opts = "size=" + std::to_string(bytes) + ",mode=0700";
  if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) != 0) {
    ::rmdir(dir.c_str());
    return nullptr;
  }
  return std::unique_ptr<SmallDisk>(new SmallDisk(dir));
}

// The lazy unmount succeeds even while files are open, which lets rmdir remove the mount point.
SmallDisk::~SmallDisk() {
  ::umount2(path_.c_str(), MNT_DETACH);
  ::rmdir(path_.c_str());
}

}  // namespace kavlo::testing

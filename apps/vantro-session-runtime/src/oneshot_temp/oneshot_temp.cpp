#include "vantro/session_runtime/oneshot_temp/oneshot_temp.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "kavlo/base/log.hpp"

namespace vantro::session_runtime {

namespace {
namespace fs = std::filesystem;
constexpr const char* kTarget = "vantro_session_runtime::oneshot_temp";

bool safe_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

std::string new_uuid() {
  uuid_t u;
  uuid_generate_random(u);
  char text[37];
  uuid_unparse_lower(u, text);
  return text;
}

fs::path temp_directory() {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : dir;
}
}  // namespace

std::string sanitize_oneshot_name_part(std::string_view text) {
  std::string out;
  out.reserve(std::min(text.size(), kOneshotTempIdMaxBytes));
  for (char c : text) {
    if (out.size() == kOneshotTempIdMaxBytes) break;
    out += safe_char(c) ? c : '_';
  }
  if (out.empty() || out == "." || out == "..") out.assign(std::max<std::size_t>(out.size(), 1), '_');
  return out;
}

bool is_oneshot_temp_file_name(std::string_view name) {
  if (name.size() < kOneshotTempPrefix.size() + kOneshotTempSuffix.size() || !name.starts_with(kOneshotTempPrefix) ||
      !name.ends_with(kOneshotTempSuffix))
    return false;
  for (char c : name)
    if (!safe_char(c)) return false;
  return true;
}

fs::path oneshot_temp_flac_path(std::string_view kind, std::string_view session_id) {
  std::string name = fmt::format("{}{}-{}-{}{}", kOneshotTempPrefix, sanitize_oneshot_name_part(kind),
                                 sanitize_oneshot_name_part(session_id), new_uuid(), kOneshotTempSuffix);
  return temp_directory() / name;
}

kavlo::Result<OneshotTempFile> create_oneshot_temp_flac(std::string_view kind, std::string_view session_id) {
  OneshotTempFile out{oneshot_temp_flac_path(kind, session_id), -1};
  out.fd = ::open(out.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out.fd < 0) {
    int err = errno;
    return kavlo::failf("Failed to create oneshot temp file {}: {} (os error {})", out.path.string(),
                        std::strerror(err), err);
  }
  return out;
}

std::size_t remove_stale_oneshot_temp_files_in(const fs::path& dir, fs::file_time_type now) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;
  std::size_t removed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    if (!is_oneshot_temp_file_name(p.filename().native())) continue;
    // The entry itself, not what a symbolic link points to.
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    auto mtime = fs::file_time_type::clock::from_sys(std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec) +
                                                     std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                                         std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (now <= mtime) continue;  // a modification time in the future is kept
    if (now - mtime <= kOneshotTempMaxAge) continue;
    // unlink removes a symbolic link itself, never its target.
    if (::unlink(p.c_str()) == 0) ++removed;
  }
  return removed;
}

void remove_stale_oneshot_temp_files() {
  std::size_t count = remove_stale_oneshot_temp_files_in(temp_directory(), fs::file_time_type::clock::now());
  if (count > 0) KLOG_INFO(kTarget, "Removed stale oneshot temp FLAC files on startup", {{"count", count}});
}

namespace {
// A regular file of this user, opened without following a link; -1 else.
int open_own_file(const fs::path& p, struct stat& st) {
  int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return -1;
  }
  return fd;
}
}  // namespace

std::vector<fs::path> earlier_oneshot_temp_files(std::string_view kind, std::string_view session_id,
                                                 const fs::path& except) {
  const std::string prefix = fmt::format("{}{}-{}-", kOneshotTempPrefix, sanitize_oneshot_name_part(kind),
                                         sanitize_oneshot_name_part(session_id));
  constexpr std::size_t kUuidChars = 36;
  std::vector<std::pair<fs::file_time_type, fs::path>> found;
  std::error_code ec;
  fs::directory_iterator it(temp_directory(), ec);
  if (ec) return {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    const std::string name = p.filename().string();
    // The session id is followed by the UUID alone: "a" does not take "a-b"'s files.
    if (!is_oneshot_temp_file_name(name) || !name.starts_with(prefix) ||
        name.size() != prefix.size() + kUuidChars + kOneshotTempSuffix.size() || p == except)
      continue;
    struct stat st {};
    int fd = open_own_file(p, st);
    if (fd < 0) continue;
    ::close(fd);
    auto mtime = fs::file_time_type::clock::from_sys(std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec) +
                                                     std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                                         std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    found.emplace_back(mtime, p);
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<fs::path> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

bool same_leading_bytes(const fs::path& a, const fs::path& b, std::uint64_t n) {
  struct stat sa {}, sb {};
  int fa = open_own_file(a, sa);
  if (fa < 0) return false;
  int fb = open_own_file(b, sb);
  if (fb < 0) {
    ::close(fa);
    return false;
  }
  bool same = std::uint64_t(sa.st_size) >= n && std::uint64_t(sb.st_size) >= n;
  std::vector<char> x(65536), y(65536);
  for (std::uint64_t at = 0; same && at < n;) {
    const std::size_t want = std::size_t(std::min<std::uint64_t>(x.size(), n - at));
    const ssize_t ra = ::pread(fa, x.data(), want, off_t(at)), rb = ::pread(fb, y.data(), want, off_t(at));
    if (ra <= 0 || ra != rb || std::memcmp(x.data(), y.data(), std::size_t(ra)) != 0) same = false;
    else at += std::uint64_t(ra);
  }
  ::close(fa);
  ::close(fb);
  return same;
}

std::vector<int16_t> pcm_bytes_to_i16(const uint8_t* data, std::size_t size) {
  std::vector<int16_t> out(size / 2);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<int16_t>(static_cast<uint16_t>(data[2 * i]) | (static_cast<uint16_t>(data[2 * i + 1]) << 8));
  return out;
}

}  // namespace vantro::session_runtime

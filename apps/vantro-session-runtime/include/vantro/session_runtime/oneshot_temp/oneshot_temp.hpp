// Oneshot upload temp files: a dictation or meeting encoded as one FLAC file
// before it is uploaded, named
//
//   <temp dir>/vantro-oneshot-<kind>-<session id>-<uuid v4>.flac
//
// The session id comes from JS: it is reduced to [A-Za-z0-9._-] (anything
// else becomes '_') and cut to 100 bytes, so the name never leaves the temp
// directory. The temp directory is shared: files are created exclusively,
// never through a symbolic link, readable by the user only.
//
//   auto temp = create_oneshot_temp_flac("dictation", session_id);
//   if (!temp) ...;   // temp->path, temp->fd (the caller closes and deletes)
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>
#include <cstdint>

#include "kavlo/base/error.hpp"

namespace vantro::session_runtime {

inline constexpr std::string_view kOneshotTempPrefix = "vantro-oneshot-";
inline constexpr std::string_view kOneshotTempSuffix = ".flac";
inline constexpr std::chrono::seconds kOneshotTempMaxAge{3600};
inline constexpr std::size_t kOneshotTempIdMaxBytes = 100;

// `text` as it may appear inside a temp file name: only [A-Za-z0-9._-],
// at most 100 bytes, never empty, "." or "..".
std::string sanitize_oneshot_name_part(std::string_view text);

// The name pattern the clean-up recognises: the prefix, the suffix, and
// between them only characters a sanitised name part can hold.
bool is_oneshot_temp_file_name(std::string_view name);

// A fresh path (a new UUID each call); the file is not created.
std::filesystem::path oneshot_temp_flac_path(std::string_view kind, std::string_view session_id);

struct OneshotTempFile {
  std::filesystem::path path;
  int fd = -1;  // open for reading and writing; owned by the caller
};
// Makes a path and creates the file with O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600.
kavlo::Result<OneshotTempFile> create_oneshot_temp_flac(std::string_view kind, std::string_view session_id);

// The temp files that earlier uploads of the same kind and session left
// behind (a failed upload keeps its file, so that the next one can tell
// whether the service already holds the bytes it is about to send),
// newest first, `except` left out. Only regular files of this user count.
std::vector<std::filesystem::path> earlier_oneshot_temp_files(std::string_view kind, std::string_view session_id,
                                                             const std::filesystem::path& except);
// Whether both files are regular files of this user whose first `n` bytes
// are the same (false when either is shorter or cannot be read).
bool same_leading_bytes(const std::filesystem::path& a, const std::filesystem::path& b, std::uint64_t n);

// 16-bit little-endian samples of `size` bytes at `data` (an odd trailing
// byte is ignored).
std::vector<int16_t> pcm_bytes_to_i16(const uint8_t* data, std::size_t size);
inline std::vector<int16_t> pcm_bytes_to_i16(const std::vector<uint8_t>& bytes) {
  return pcm_bytes_to_i16(bytes.data(), bytes.size());
}
inline std::vector<int16_t> pcm_bytes_to_i16(std::string_view bytes) {
  return pcm_bytes_to_i16(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// The start-up clean-up: deletes the oneshot temp files of the temp directory
// modified more than an hour ago and logs how many. Never fails.
void remove_stale_oneshot_temp_files();
// The same over `dir` at `now`; returns the number deleted.
std::size_t remove_stale_oneshot_temp_files_in(const std::filesystem::path& dir,
                                               std::filesystem::file_time_type now);

}  // namespace vantro::session_runtime

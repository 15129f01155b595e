// Opening files the app reads back (checkpoints, intermediates, replays):
// only regular files. A FIFO, a device or a directory at such a path would
// block the reader or feed it endless input, so it is refused at once.
#pragma once

#include <cstdio>
#include <expected>
#include <filesystem>
#include <string>

namespace vantro::voice_engine::codec {

// The error value for a path that exists but is not a regular file.
inline constexpr int kNotRegularFile = -1;

// A descriptor open for reading (close-on-exec, blocking), or errno of the
// failed open, or kNotRegularFile. Links are followed; what they lead to
// must be a regular file. Opening never waits for a FIFO's writer.
std::expected<int, int> open_regular_input(const std::filesystem::path& path);
// The same as a buffered stdio stream ("rb").
std::expected<std::FILE*, int> open_regular_input_file(const std::filesystem::path& path);
// "not a regular file" for kNotRegularFile, else strerror(err).
std::string input_open_error_text(int err);

}  // namespace vantro::voice_engine::codec

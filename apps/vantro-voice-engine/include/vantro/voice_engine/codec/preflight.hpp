// The check of a finished temporary FLAC file before a oneshot upload: the
// size the uploader measured, a readable FLAC stream, and STREAMINFO with
// 16000 Hz, one channel, 16 bits and a known total sample count. Only the
// metadata is read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include <expected>

#include "kavlo/base/error.hpp"

namespace vantro::voice_engine::codec {

// Success, or the reason as an error text (the first failing check).
std::expected<void, std::string> preflight_encoded_flac(const std::filesystem::path& path, uint64_t expected_bytes);

}  // namespace vantro::voice_engine::codec

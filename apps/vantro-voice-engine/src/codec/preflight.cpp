/*
 * Checks an encoded FLAC file against its expected byte length and the one format accepted here:
 * mono, 16 kHz, 16 bits, with a known sample count. The checks run from cheap to costly and stop
 * at the first mismatch, which is returned as text. Beyond the size only the metadata is
 * requested, so a pass says nothing about the audio frames.
 */
#include "vantro/voice_engine/codec/preflight.hpp"

#include <fmt/format.h>

#include <system_error>

#include "vantro/voice_engine/codec/flac_reader.hpp"

namespace vantro::voice_engine::codec {

std::expected<void, std::string> preflight_encoded_flac(const std::filesystem::path& path, uint64_t expected_bytes) {
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  uint64_t size = 0;
  if (!ec) {
    // Anything but a regular file is given an error code, so it leaves through the same message as
    // a failed lookup.
    if (!std::filesystem::is_regular_file(status)) ec = std::make_error_code(std::errc::invalid_argument);
    else size = std::filesystem::file_size(path, ec);
  }
  if (ec) return std::unexpected(fmt::format("temp FLAC metadata failed during preflight: {}", ec.message()));
  // Compared exactly: a file that shrank and one that grew both fail, before any parsing.
  if (size != expected_bytes)
    return std::unexpected(
        fmt::format("Encoded FLAC byte length changed during preflight: metadata={}, expected={}", size, expected_bytes));

  FlacFileReader reader;  // closes the file on every path
  if (auto s = reader.open(path); !s)
    return std::unexpected(
        fmt::format("Failed to open temp FLAC for preflight {}: {}", path.string(), s.error().root_cause().message()));
  if (auto s = reader.read_metadata(); !s)
    return std::unexpected(fmt::format("Invalid encoded FLAC: {}", s.error().display()));
  if (reader.channels() != 1)
    return std::unexpected(fmt::format("Invalid encoded FLAC: expected mono, got {} channels", reader.channels()));
  if (reader.sample_rate() != 16000)
    return std::unexpected(fmt::format("Invalid encoded FLAC: expected 16000 Hz, got {} Hz", reader.sample_rate()));
  if (reader.bits_per_sample() != 16)
    return std::unexpected(
        fmt::format("Invalid encoded FLAC: expected 16-bit samples, got {}-bit", reader.bits_per_sample()));
  // In STREAMINFO a count of 0 means unknown, as in a stream whose encoder never went back to
  // complete the header.
  if (reader.total_samples() == 0) return std::unexpected(std::string("Invalid encoded FLAC: STREAMINFO missing total_samples"));
  return {};
}

}  // namespace vantro::voice_engine::codec

// The WAV reader of dictation input. Written here rather than taken from
// libsndfile because the session reports the reader's own failure texts
// (and refuses what libsndfile would convert silently, such as 24-bit).
#include <algorithm>
#include <cstring>
#include <optional>
#include <fstream>

#include <fmt/format.h>

#include "vantro/session_runtime/dictation_session/dictation_session.hpp"

namespace vantro::session_runtime {

namespace {
constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatFloat = 3;
constexpr uint16_t kFormatExtensible = 0xFFFE;
constexpr size_t kPieceBytes = 64 * 1024;

struct Reader {
  std::ifstream in;
  bool read(void* p, size_t n) { return static_cast<bool>(in.read(static_cast<char*>(p), static_cast<std::streamsize>(n))); }
  bool u16(uint16_t& v) {
    uint8_t b[2];
    if (!read(b, 2)) return false;
    v = static_cast<uint16_t>(b[0] | (b[1] << 8));
    return true;
  }
  bool u32(uint32_t& v) {
    uint8_t b[4];
    if (!read(b, 4)) return false;
    v = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
    return true;
  }
  // Bytes from the read position to the end of a regular file; none for
  // anything whose size is unknown.
  std::optional<uint64_t> bytes_left() {
    const auto here = in.tellg();
    if (here < 0) return std::nullopt;
    in.seekg(0, std::ios::end);
    const auto end = in.tellg();
    in.seekg(here);
    if (end < 0 || !in) {
      in.clear();
      in.seekg(here);
      return std::nullopt;
    }
    return static_cast<uint64_t>(end - here);
  }
  bool skip(uint64_t n) {
    in.seekg(static_cast<std::streamoff>(n), std::ios::cur);
    return static_cast<bool>(in);
  }
};

kavlo::Error short_read() { return kavlo::Error("Failed to read enough bytes."); }
}  // namespace

kavlo::Result<WavSamples> read_dictation_wav(const std::filesystem::path& path) {
  Reader r;
  std::vector<char> buffer(8192);
  r.in.rdbuf()->pubsetbuf(buffer.data(), static_cast<std::streamsize>(buffer.size()));
  r.in.open(path, std::ios::binary);
  if (!r.in) return kavlo::fail(fmt::format("{}: {}", path.string(), std::strerror(errno)));

  char tag[4];
  uint32_t riff_len = 0;
  if (!r.read(tag, 4)) return kavlo::fail(short_read());
  if (std::memcmp(tag, "RIFF", 4) != 0) return kavlo::fail("no RIFF tag found");
  if (!r.u32(riff_len) || !r.read(tag, 4)) return kavlo::fail(short_read());
  if (std::memcmp(tag, "WAVE", 4) != 0) return kavlo::fail("no WAVE tag found");

  bool have_fmt = false;
  uint16_t format = 0, channels = 0, bits = 0, block_align = 0, valid_bits = 0;
  uint32_t sample_rate = 0, byte_rate = 0;
  bool is_float = false;
  uint16_t container_bits = 0;
  for (;;) {
    uint32_t len = 0;
    if (!r.read(tag, 4) || !r.u32(len)) return kavlo::fail(have_fmt ? short_read() : kavlo::Error("missing fmt chunk"));
    if (std::memcmp(tag, "fmt ", 4) == 0) {
      if (len < 14) return kavlo::fail("invalid fmt chunk size");
      if (len != 14 && len != 16 && len != 18 && len != 40) return kavlo::fail("unexpected fmt chunk size");
      if (!r.u16(format) || !r.u16(channels) || !r.u32(sample_rate) || !r.u32(byte_rate) || !r.u16(block_align))
        return kavlo::fail(short_read());
      if (len >= 16 && !r.u16(bits)) return kavlo::fail(short_read());
      if (channels == 0) return kavlo::fail("file contains zero channels");
      uint16_t cb = 0;
      if (len >= 18 && !r.u16(cb)) return kavlo::fail(short_read());
      if (format == kFormatExtensible) {
        if (len != 40 || cb != 22) return kavlo::fail("unexpected WAVEFORMATEXTENSIBLE size");
        uint32_t mask = 0;
        uint8_t guid[16];
        if (!r.u16(valid_bits) || !r.u32(mask) || !r.read(guid, 16)) return kavlo::fail(short_read());
        uint16_t sub = static_cast<uint16_t>(guid[0] | (guid[1] << 8));
        if (sub == kFormatFloat) is_float = true;
        else if (sub != kFormatPcm) return kavlo::fail("unsupported wav format");
      } else {
        if (len == 18 && cb != 0) return kavlo::fail("unexpected WAVEFORMATEX size");
        if (len == 40) return kavlo::fail("unexpected WAVEFORMATEX size");
        if (format == kFormatFloat) is_float = true;
        else if (format != kFormatPcm) return kavlo::fail("unsupported wav format");
        valid_bits = bits;
      }
      if (bits == 0) return kavlo::fail("bits per sample is 0");
      if (bits % 8 != 0) return kavlo::fail("bits per sample is not a multiple of 8");
      if (is_float && bits != 32) return kavlo::fail("bits per sample is not 32");
      if (valid_bits > bits) return kavlo::fail("sample bits exceeds size of sample");
      if (static_cast<uint32_t>(block_align) != static_cast<uint32_t>(channels) * (bits / 8) ||
          byte_rate != sample_rate * block_align)
        return kavlo::fail("inconsistent fmt chunk");
      container_bits = bits;
      have_fmt = true;
      if (len % 2 == 1 && !r.skip(1)) return kavlo::fail(short_read());
    } else if (std::memcmp(tag, "data", 4) == 0) {
      if (!have_fmt) return kavlo::fail("missing fmt chunk");
      if (len == 0xFFFFFFFFu) return kavlo::fail("invalid data chunk length");
      if (len % block_align != 0) return kavlo::fail("data chunk length is not a multiple of sample size");
      if (channels == 0) return kavlo::fail("Invalid wav: channels == 0");
      // A header with no sample rate cannot be paced in real time.
      if (sample_rate == 0) return kavlo::fail("Invalid wav: sample rate is 0");
      if (!((!is_float && (container_bits == 16 || container_bits == 32)) || (is_float && container_bits == 32)))
        return kavlo::fail(fmt::format("Unsupported wav format: {} {} bits", is_float ? "Float" : "Int", container_bits));
      // The header's length is only a claim: a file that holds fewer bytes
      // fails before anything is allocated for it, and the data is read and
      // converted in pieces, so memory follows what the file really holds.
      if (auto left = r.bytes_left(); left && *left < len) return kavlo::fail(short_read());
      const size_t bytes = container_bits / 8;
      const size_t frame = bytes * channels;
      WavSamples out;
      out.sample_rate = sample_rate;
      const size_t piece_bytes = std::max<size_t>(1, kPieceBytes / frame) * frame;
      std::vector<uint8_t> piece;
      for (uint64_t remaining = len; remaining > 0;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(remaining, piece_bytes));
        piece.resize(n);
        if (!r.read(piece.data(), n)) return kavlo::fail(short_read());
        remaining -= n;
        for (size_t off = 0; off + bytes <= n; off += frame) {
          const uint8_t* p = piece.data() + off;
          float v;
          if (is_float) {
            std::memcpy(&v, p, 4);
          } else if (container_bits == 16) {
            int16_t s;
            std::memcpy(&s, p, 2);
            v = static_cast<float>(s / 32767.0);
          } else {
            int32_t s;
            std::memcpy(&s, p, 4);
            v = static_cast<float>(s * (1.0 / 2147483648.0));
          }
          out.samples.push_back(v);
        }
      }
      return out;
    } else {
      if (!r.skip(len + (len % 2))) return kavlo::fail(short_read());
    }
  }
}

}  // namespace vantro::session_runtime

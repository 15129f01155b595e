#include "kavlo/desktop/record/system/decode.hpp"

#include <fmt/format.h>

#include <bit>
#include <cstring>
#include <limits>

#include "kavlo/base/log.hpp"

namespace kavlo::desktop::record::system {

static_assert(std::endian::native == std::endian::little, "samples are read little-endian in place");

std::string BufferLayoutError::debug() const {
  switch (kind) {
    case Kind::MissingBuffers: return "MissingBuffers";
    case Kind::InvalidBuffer:
      return fmt::format("InvalidBuffer {{ index: {}, channels: {}, byte_len: {} }}", index, channels, byte_len);
    case Kind::FrameCountMismatch:
      return fmt::format("FrameCountMismatch {{ index: {}, expected: {}, actual: {} }}", index, expected, actual);
    case Kind::PayloadLengthMismatch: return "PayloadLengthMismatch";
  }
  return "?";
}

std::string BufferLayoutError::display() const { return "Invalid system audio buffer layout: " + debug(); }

std::string DecodeError::display() const {
  if (auto* l = layout()) return l->display();
  return kUnsupportedAudioFormat;
}

kavlo::Error DecodeError::to_error() const {
  return kavlo::Error(display(), layout() ? kBufferLayoutErrorCode : kUnsupportedAudioFormatCode);
}

namespace {

enum class Conversion { F32, F64, I16, I24, I32 };

size_t sample_size(Conversion c) {
  switch (c) {
    case Conversion::F32: return 4;
    case Conversion::F64: return 8;
    case Conversion::I16: return 2;
    case Conversion::I24: return 3;
    case Conversion::I32: return 4;
  }
  return 1;
}

// The float flag wins over the signed flag; big-endian and non-interleaved
// flags are not looked at.
bool pick_conversion(uint32_t flags, uint32_t bits, Conversion& out) {
  const bool is_float = flags & ca::kAudioFormatFlagIsFloat;
  const bool is_signed = flags & ca::kAudioFormatFlagIsSignedInteger;
  if (is_float) {
    if (bits == 32) return out = Conversion::F32, true;
    if (bits == 64) return out = Conversion::F64, true;
    return false;
  }
  if (is_signed) {
    if (bits == 16) return out = Conversion::I16, true;
    if (bits == 24) return out = Conversion::I24, true;
    if (bits == 32) return out = Conversion::I32, true;
  }
  return false;
}

void convert(Conversion c, const uint8_t* src, size_t count, float* dst) {
  switch (c) {
    case Conversion::F32:
      std::memcpy(dst, src, count * 4);
      break;
    case Conversion::F64:
      for (size_t i = 0; i < count; ++i) {
        double d;
        std::memcpy(&d, src + i * 8, 8);
        dst[i] = static_cast<float>(d);
      }
      break;
    case Conversion::I16:
      for (size_t i = 0; i < count; ++i) {
        int16_t v;
        std::memcpy(&v, src + i * 2, 2);
        dst[i] = static_cast<float>(v) * (1.0f / 32768.0f);
      }
      break;
    case Conversion::I24:
      for (size_t i = 0; i < count; ++i) {
        const uint8_t* p = src + i * 3;
        uint32_t raw = uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16);
        int32_t v = static_cast<int32_t>(raw << 8) >> 8;  // sign-extend the 24-bit value
        dst[i] = static_cast<float>(v) * (1.0f / 8388608.0f);
      }
      break;
    case Conversion::I32:
      for (size_t i = 0; i < count; ++i) {
        int32_t v;
        std::memcpy(&v, src + i * 4, 4);
        dst[i] = static_cast<float>(v) * (1.0f / 2147483648.0f);
      }
      break;
  }
}

}  // namespace

std::expected<std::vector<float>, DecodeError> decode_system_buffers(uint32_t format_flags, uint32_t bits_per_channel,
                                                                     const std::vector<uint8_t>& bytes,
                                                                     const std::vector<AudioBufferGeometry>& geometry) {
  using E = BufferLayoutError;
  auto layout_error = [](E e) { return std::unexpected(DecodeError{e}); };
  if (geometry.empty()) return layout_error(E::missing_buffers());

  Conversion conv;
  if (!pick_conversion(format_flags, bits_per_channel, conv)) {
    KLOG_ERROR(kDecodeTarget, kUnsupportedAudioFormat,
               {{"error_type", kUnsupportedAudioFormatCode},
                {"is_float", bool(format_flags & ca::kAudioFormatFlagIsFloat)},
                {"bits_per_channel", bits_per_channel},
                {"is_signed", bool(format_flags & ca::kAudioFormatFlagIsSignedInteger)}});
    return std::unexpected(DecodeError{UnsupportedAudioFormat{}});
  }
  const size_t ss = sample_size(conv);
  std::vector<float> flat(bytes.size() / ss);
  convert(conv, bytes.data(), flat.size(), flat.data());

  std::vector<float> mono;
  size_t offset = 0;
  uint64_t first_frames = 0;
  uint64_t channel_total = 0;
  for (size_t i = 0; i < geometry.size(); ++i) {
    const uint32_t c = geometry[i].channels;
    const uint32_t b = geometry[i].byte_len;
    if (c == 0 || b == 0 || b % (uint64_t(c) * ss) != 0) return layout_error(E::invalid_buffer(i, c, b));
    const size_t s = b / ss;
    size_t end;
    if (__builtin_add_overflow(offset, s, &end) || end > flat.size()) return layout_error(E::payload_length_mismatch());
    const size_t f = s / c;
    if (i == 0) {
      first_frames = f;
      mono.assign(f, 0.0f);
    } else if (f != first_frames) {
      return layout_error(E::frame_count_mismatch(i, first_frames, f));
    }
    const float* src = flat.data() + offset;
    if (c == 1) {
      for (size_t k = 0; k < f; ++k) mono[k] += src[k];
    } else {
      for (size_t k = 0; k < f; ++k) {
        float sum = 0;
        for (uint32_t ch = 0; ch < c; ++ch) sum += src[k * c + ch];
        mono[k] += sum;
      }
    }
    offset = end;
    channel_total += c;
  }
  if (offset * ss != bytes.size()) return layout_error(E::payload_length_mismatch());
  const float t = static_cast<float>(channel_total);
  for (float& v : mono) v /= t;
  return mono;
}

}  // namespace kavlo::desktop::record::system

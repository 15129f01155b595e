// The microphone's data callbacks, one per device sample format: convert to
// float, average to mono, stamp, and send on the recorder's chunk channel.
#include <cstring>

#include "kavlo/base/log.hpp"
#include "vantro/voice_engine/record/microphone.hpp"

namespace vantro::voice_engine::record {

namespace {

// Copying the bytes out works for a buffer of any alignment, where reading through a cast pointer
// would be undefined behaviour if misaligned.
template <typename T>
T load(const void* data, size_t i) {
  T v;
  std::memcpy(&v, static_cast<const uint8_t*>(data) + i * sizeof(T), sizeof(T));
  return v;
}

// Integer samples become the nearest float first, then are scaled by a power of two.
template <typename T, typename Fn>
void convert_each(const void* data, size_t n, std::vector<float>& out, Fn fn) {
  // Appends after whatever out already holds; nothing here clears it.
  out.reserve(out.size() + n);
  for (size_t i = 0; i < n; ++i) out.push_back(fn(load<T>(data, i)));
}

}  // namespace

// n counts single samples over all channels, not frames. Each format is brought to a range of
// about -1 to 1, except floats, which pass through unscaled and unclamped.
void convert_samples(ad::SampleFormat f, const void* data, size_t n, std::vector<float>& out) {
  using F = ad::SampleFormat;
  constexpr float k2_7 = 1.0f / 128.0f, k2_15 = 1.0f / 32768.0f, k2_23 = 1.0f / 8388608.0f;
  constexpr float k2_31 = 1.0f / 2147483648.0f, k2_63 = 1.0f / 9223372036854775808.0f;
  switch (f) {
    case F::I8: convert_each<int8_t>(data, n, out, [&](int8_t x) { return float(x) * k2_7; }); break;
    case F::I16: convert_each<int16_t>(data, n, out, [&](int16_t x) { return float(x) * k2_15; }); break;
    // 24-bit samples arrive in 32-bit containers and are scaled by their 24-bit range, so -8388608
    // becomes -1.0.
    case F::I24: convert_each<int32_t>(data, n, out, [&](int32_t x) { return float(x) * k2_23; }); break;
    case F::I32: convert_each<int32_t>(data, n, out, [&](int32_t x) { return float(x) * k2_31; }); break;
    case F::I64: convert_each<int64_t>(data, n, out, [&](int64_t x) { return float(x) * k2_63; }); break;
    // Unsigned formats are silent at mid-scale, so that offset is removed first: 128 becomes 0, 0
    // becomes -1.0 and 255 becomes 127/128.
    case F::U8: convert_each<uint8_t>(data, n, out, [&](uint8_t x) { return float(int(x) - 128) * k2_7; }); break;
    case F::U16:
      convert_each<uint16_t>(data, n, out, [&](uint16_t x) { return float(int32_t(x) - 32768) * k2_15; });
      break;
    case F::U24:
      convert_each<uint32_t>(data, n, out, [&](uint32_t x) { return float(int32_t(x) - 8388608) * k2_23; });
      break;
    case F::U32:
      // Flipping the top bit subtracts 2^31 without signed overflow: 0x80000000 becomes 0, and 0
      // becomes the lowest int32, which scales to -1.0.
      convert_each<uint32_t>(data, n, out, [&](uint32_t x) { return float(int32_t(x ^ 0x80000000u)) * k2_31; });
      break;
    case F::U64:
      convert_each<uint64_t>(data, n, out,
                             [&](uint64_t x) { return float(int64_t(x ^ 0x8000000000000000ull)) * k2_63; });
      break;
    case F::F32: convert_each<float>(data, n, out, [](float x) { return x; }); break;
    case F::F64: convert_each<double>(data, n, out, [](double x) { return float(x); }); break;
    // DSD is not PCM and adds no samples; make_microphone_input_callback refuses it beforehand.
    case F::DsdU8: case F::DsdU16: case F::DsdU32: break;
  }
}

// Averages each frame, so a stereo pair of 1.0 and 0.0 gives 0.5. Samples that do not fill a last
// frame are dropped by the integer division.
std::vector<float> downmix_to_mono(const std::vector<float>& in, uint16_t channels) {
  if (channels <= 1) return in;
  size_t frames = in.size() / channels;
  std::vector<float> out(frames);
  for (size_t f = 0; f < frames; ++f) {
    // Negative zero is the exact identity for float addition; starting from +0.0 would turn a
    // frame of negative zeros positive.
    float sum = -0.0f;
    for (uint16_t c = 0; c < channels; ++c) sum += in[f * channels + c];
    out[f] = sum / float(channels);
  }
  return out;
}

void microphone_input_callback(ad::SampleFormat f, MicrophoneCallbackState& st, const ad::InputBuffer& buf) {
  if (st.running->load(std::memory_order_relaxed)) {
    std::vector<float> converted;
    convert_samples(f, buf.data, buf.samples, converted);
    AudioChunk chunk;
    // One channel: the converted buffer already is the mono chunk.
    chunk.samples = st.channels <= 1 ? std::move(converted) : downmix_to_mono(converted, st.channels);
    // Advances before the send, so a chunk that cannot be sent leaves a gap in the indexes.
    chunk.index = st.next_index++;
    chunk.timestamp_ns = buf.capture_ns;
    chunk.sample_rate = st.sample_rate;
    // A failed send is logged and that chunk is lost, but the callback carries on with the next
    // buffer.
    if (auto r = st.tx.try_send(MicrophoneMessage(std::move(chunk))); !r) {
      KLOG_ERROR(kMicrophoneTarget, "Failed to send microphone audio chunk",
                 {{"error", kavlo::to_string(r.error())}, {"error_type", "microphone_chunk_send_failed"}});
    }
    return;
  }
  // The first buffer to arrive after running turns false sends the empty message that ends the
  // sequence; later ones do nothing.
  if (!st.end_marker_sent) {
    (void)st.tx.try_send(MicrophoneMessage(std::nullopt));
    st.end_marker_sent = true;
  }
}

ad::InputCallback make_microphone_input_callback(ad::SampleFormat f, MicrophoneCallbackState st) {
  // Callers have to check for this null callback before building a stream.
  if (ad::is_dsd(f)) return nullptr;
  // Held by shared_ptr so that copies of the lambda use one next_index and one end_marker_sent;
  // separate states would repeat indexes and end markers.
  auto state = std::make_shared<MicrophoneCallbackState>(std::move(st));
  return [f, state](const ad::InputBuffer& buf) { microphone_input_callback(f, *state, buf); };
}

void on_microphone_stream_error(const kavlo::Error& e) {
  KLOG_ERROR(kMicrophoneTarget, "An error occurred on microphone stream", {{"error", e.display()}});
}

}  // namespace vantro::voice_engine::record

/*
 * Writes 16-bit samples to an output file as WAV, AAC or FLAC, choosing the format from the end of
 * the path. open_audio_output_writer creates the file first and then gives it to one writer's
 * create, which for WAV puts down a header and for AAC sets up the encoder. Samples then go in
 * through write_samples, and finalize ends the file. The WAV and AAC writers refuse samples after
 * finalize and finish on their own when destroyed, but that path drops the error, so only an
 * explicit finalize tells the caller that the end was not written.
 */
#include "vantro/voice_engine/codec/audio_output.hpp"

#include <fdk-aac/aacenc_lib.h>

#include <algorithm>
#include <array>
#include <string>

#include "kavlo/base/log.hpp"
#include "vantro/voice_engine/codec/flac_writer.hpp"

namespace vantro::voice_engine::codec {

namespace {

// Shifting byte by byte gives little-endian output on any host: 16000 (0x3E80) becomes 80 3E 00
// 00.
void put_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void put_u16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}

// The length test comes first because s.size() - n would wrap around for a string shorter than the
// suffix. The comparison is case-sensitive, so "a.FLAC" does not match ".flac".
bool ends_with(const std::string& s, const char* suffix) {
  size_t n = std::char_traits<char>::length(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// The FLAC session output: finalize completes the stream and reports a failure.
class FlacOutputWriter final : public AudioOutputWriter {
 public:
  explicit FlacOutputWriter(std::unique_ptr<FlacChannelWriter> w) : w_(std::move(w)) {}
  kavlo::Status write_samples(const std::vector<int16_t>& samples) override { return w_->write_samples(samples); }
  kavlo::Status finalize() override { return w_->finalize(); }

 private:
  std::unique_ptr<FlacChannelWriter> w_;
};

}  // namespace

// ---- WAV ----

kavlo::Result<std::unique_ptr<WavWriter>> WavWriter::create(std::unique_ptr<OutputFile> out) {
  std::array<uint8_t, 44> h{};
  std::copy_n("RIFF", 4, h.begin());
  // This size and the one at offset 40 stay zero until finalize seeks back and fills them in,
  // since the length is not known yet.
  put_u32(&h[4], 0);
  std::copy_n("WAVE", 4, h.begin() + 8);
  std::copy_n("fmt ", 4, h.begin() + 12);
  put_u32(&h[16], 16);
  put_u16(&h[20], 1);
  put_u16(&h[22], 1);
  put_u32(&h[24], 16000);
  // Bytes per second: 16000 samples of 2 bytes on one channel. It has to change together with the
  // rate, the block size and the bit depth around it.
  put_u32(&h[28], 32000);
  put_u16(&h[32], 2);
  put_u16(&h[34], 16);
  std::copy_n("data", 4, h.begin() + 36);
  put_u32(&h[40], 0);
  if (auto s = out->write(h.data(), h.size()); !s) return kavlo::fail(std::move(s.error()));
  return std::unique_ptr<WavWriter>(new WavWriter(std::move(out)));
}

WavWriter::~WavWriter() {
  if (!finalized_) (void)finalize();
}

kavlo::Status WavWriter::write_samples(const std::vector<int16_t>& samples) {
  if (finalized_) return kavlo::fail("WavWriter used after finalize");
  std::vector<uint8_t> bytes(samples.size() * 2);
  // The cast keeps the two's complement bits, so -2 becomes 0xFFFE and is stored as FE FF.
  for (size_t i = 0; i < samples.size(); ++i) put_u16(&bytes[2 * i], uint16_t(samples[i]));
  if (auto s = out_->write(bytes.data(), bytes.size()); !s) return s;
  // Counted only after the write succeeded, so the sizes that finalize stores leave out a block
  // whose write reported failure.
  data_bytes_ += bytes.size();
  return {};
}

kavlo::Status WavWriter::finalize() {
  if (finalized_) return {};
  // Set before the header is patched, so a failed attempt is not repeated: a later finalize, or
  // the destructor, returns without touching the file.
  finalized_ = true;
  // Sizes saturate at the format's 32-bit limit.
  uint32_t data = uint32_t(std::min<uint64_t>(data_bytes_, 0xFFFFFFFFull - 36));
  uint8_t b[4];
  if (auto s = out_->seek(4); !s) return s;
  // The RIFF size leaves out the first 8 of the 44 header bytes, hence 36 plus the data. One
  // second of audio has 32000 data bytes and gives 32036. The cap on data keeps this sum from
  // overflowing 32 bits.
  put_u32(b, 36 + data);
  if (auto s = out_->write(b, 4); !s) return s;
  if (auto s = out_->seek(40); !s) return s;
  put_u32(b, data);
  if (auto s = out_->write(b, 4); !s) return s;
  // Returns to the end of the audio using the full 64-bit count, not the capped one, so the file
  // position is right even for oversized data.
  if (auto s = out_->seek(44 + data_bytes_); !s) return s;
  return out_->flush();
}

// ---- AAC ----

AacWriter::AacWriter(std::unique_ptr<OutputFile> out, HANDLE_AACENCODER h)
    : out_buffer_(kOutBufferBytes, 0), out_(std::move(out)), enc_(h) {}

kavlo::Result<std::unique_ptr<AacWriter>> AacWriter::create(std::unique_ptr<OutputFile> out) {
  HANDLE_AACENCODER h = nullptr;
  AACENC_ERROR err = aacEncOpen(&h, 0, 2);
  if (err == AACENC_OK) {
    const std::pair<AACENC_PARAM, UINT> params[] = {
        {AACENC_AOT, 5},        {AACENC_BITRATEMODE, 2}, {AACENC_SAMPLERATE, 16000},
        {AACENC_TRANSMUX, 2},   {AACENC_SBR_MODE, 0},    {AACENC_CHANNELMODE, 1},
    };
    for (const auto& [p, v] : params) {
      err = aacEncoder_SetParam(h, p, v);
      if (err != AACENC_OK) break;
    }
    // A call with no buffers encodes nothing; it makes the library initialise itself with the
    // parameters set above. A combination it cannot support therefore fails here and not on the
    // first frame.
    if (err == AACENC_OK) err = aacEncEncode(h, nullptr, nullptr, nullptr, nullptr);
    // No AacWriter owns the handle yet, so it must be closed here. After a successful create,
    // finish does that.
    if (err != AACENC_OK) aacEncClose(&h);
  }
  if (err != AACENC_OK) {
    KLOG_ERROR(kCodecTarget, "Failed to create AAC encoder",
               {{"error", int64_t(err)}, {"error_type", "aac_encoder_creation_failed"}});
    return kavlo::fail(kavlo::Error("Failed to create AAC encoder", "aac_encoder_creation_failed"));
  }
  return std::unique_ptr<AacWriter>(new AacWriter(std::move(out), h));
}

AacWriter::~AacWriter() {
  if (enc_) (void)finish();
}

// Feeds one frame to the encoder and writes whatever comes out. A count of -1 in num_in_samples
// asks the encoder to flush what it holds, and the samples are then ignored. A non-null eof marks
// a draining call.
kavlo::Status AacWriter::encode_frame(const int16_t* samples, int num_in_samples, bool* eof) {
  std::fill(out_buffer_.begin(), out_buffer_.end(), 0);
  void* in_ptr = const_cast<int16_t*>(samples);
  INT in_id = IN_AUDIO_DATA, in_size = INT(kFrameSamples * sizeof(int16_t)), in_el = INT(sizeof(int16_t));
  void* out_ptr = out_buffer_.data();
  INT out_id = OUT_BITSTREAM_DATA, out_size = INT(out_buffer_.size()), out_el = 1;
  AACENC_BufDesc in_desc{1, &in_ptr, &in_id, &in_size, &in_el};
  AACENC_BufDesc out_desc{1, &out_ptr, &out_id, &out_size, &out_el};
  AACENC_InArgs in_args{};
  in_args.numInSamples = num_in_samples;
  in_args.numAncBytes = 0;
  AACENC_OutArgs out_args{};
  AACENC_ERROR err = aacEncEncode(enc_, &in_desc, &out_desc, &in_args, &out_args);
  if (eof) *eof = err == AACENC_ENCODE_EOF;
  // End of stream is an expected answer only while draining. A caller that passes no eof gets it
  // as an error.
  if (err != AACENC_OK && !(eof && err == AACENC_ENCODE_EOF)) {
    KLOG_ERROR(kCodecTarget, "Failed to encode AAC frame",
               {{"error", int64_t(err)}, {"error_type", "aac_frame_encode_failed"}});
    return kavlo::fail(kavlo::Error("Failed to encode AAC frame", "aac_frame_encode_failed"));
  }
  // The encoder looks ahead, so it can accept a frame and return no bytes yet. That is success,
  // and frames_encoded_ counts only calls that produced output.
  if (out_args.numOutBytes > 0) {
    ++frames_encoded_;
    return out_->write(out_buffer_.data(), size_t(out_args.numOutBytes));
  }
  return {};
}

kavlo::Status AacWriter::encode_pending_frames() {
  size_t done = 0;
  kavlo::Status result;
  while (pending_.size() - done >= kFrameSamples) {
    std::array<int16_t, kFrameSamples> frame;
    std::copy_n(pending_.begin() + done, kFrameSamples, frame.begin());
    // Advanced before encoding, so a frame that fails is also removed from pending_ and is not
    // encoded again later.
    done += kFrameSamples;
    if (auto s = encode_frame(frame.data(), int(kFrameSamples), nullptr); !s) {
      result = std::move(s);
      break;
    }
  }
  // One erase after the loop avoids shifting the buffer for each frame. With two and a half frames
  // pending, two are encoded and the half stays for the next call.
  pending_.erase(pending_.begin(), pending_.begin() + done);
  return result;
}

kavlo::Status AacWriter::write_samples(const std::vector<int16_t>& samples) {
  if (!enc_) return kavlo::fail("AacWriter used after finalize");
  if (samples.empty()) return {};
  pending_.insert(pending_.end(), samples.begin(), samples.end());
  return encode_pending_frames();
}

kavlo::Status AacWriter::finish() {
  kavlo::Status result;
  if (!pending_.empty()) {
    // A successful write leaves less than one frame pending, so this pads the tail with zeros to
    // exactly one frame, which encode_pending_frames then takes.
    pending_.resize(kFrameSamples, 0);
    result = encode_pending_frames();
  }
  // The encoder holds back about 5000 samples (frame length plus SBR delay);
  // drain them so the end of the audio is not lost.
  std::array<int16_t, kFrameSamples> silence{};
  // Draining is skipped once an earlier step has failed. The bound of 64 rounds stops the loop if
  // the encoder does not report its end.
  for (int guard = 0; result && guard < 64; ++guard) {
    bool eof = false;
    auto s = encode_frame(silence.data(), -1, &eof);
    if (!s) result = std::move(s);
    if (eof) break;
  }
  // The flush is tried even after a failure, but the first error is the one returned.
  if (auto s = out_->flush(); !s && result) result = std::move(s);
  aacEncClose(&enc_);
  // A null handle is what marks the writer as finished: write_samples then refuses, while finalize
  // and the destructor do nothing.
  enc_ = nullptr;
  return result;
}

kavlo::Status AacWriter::finalize() {
  if (!enc_) return {};
  return finish();
}

// ---- selection ----

kavlo::Result<std::unique_ptr<AudioOutputWriter>> open_audio_output_writer(
    const std::optional<std::filesystem::path>& path) {
  auto out = create_output_file(path);
  if (!out) return kavlo::fail(std::move(out.error()));
  const std::string p = path ? path->string() : std::string();
  if (path && ends_with(p, ".flac")) {
    auto w = FlacChannelWriter::create(std::move(*out));
    if (!w) return kavlo::fail(std::move(w.error()));
    return std::unique_ptr<AudioOutputWriter>(new FlacOutputWriter(std::move(*w)));
  }
  if (path && (ends_with(p, ".aac") || ends_with(p, ".m4a"))) {
    auto w = AacWriter::create(std::move(*out));
    if (!w) return kavlo::fail(std::move(w.error()));
    return std::unique_ptr<AudioOutputWriter>(std::move(*w));
  }
  // WAV is the fallback, both for a missing path and for a suffix not matched above, so "take.ogg"
  // holds WAV data.
  auto w = WavWriter::create(std::move(*out));
  if (!w) return kavlo::fail(std::move(w.error()));
  return std::unique_ptr<AudioOutputWriter>(std::move(*w));
}

}  // namespace vantro::voice_engine::codec

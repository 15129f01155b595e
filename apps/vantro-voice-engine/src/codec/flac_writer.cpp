/*
 * Encodes 16-bit PCM to FLAC with libFLAC and streams the result into an OutputFile, as mono or as
 * two interleaved channels. Both public writers widen their samples to 32 bits and pass them to a
 * FlacEncoder, whose callbacks push the encoded bytes into the output it owns. The order is
 * create, then writes, then finalize, which drops the encoder: a later write fails and a second
 * finalize does nothing and succeeds. A writer destroyed while still open finalizes itself and can
 * only log a failure.
 */
#include "vantro/voice_engine/codec/flac_writer.hpp"

#include <FLAC/stream_encoder.h>

#include <algorithm>

#include "kavlo/base/log.hpp"

namespace vantro::voice_engine::codec {

// One libFLAC stream encoder over an OutputFile.
class FlacEncoder {
 public:
  // An early return destroys the half-built encoder together with the output it took over; open_
  // turns true only once libFLAC has accepted the stream.
  static kavlo::Result<std::unique_ptr<FlacEncoder>> create(std::unique_ptr<OutputFile> out, unsigned channels) {
    std::unique_ptr<FlacEncoder> e(new FlacEncoder(std::move(out), channels));
    e->enc_ = FLAC__stream_encoder_new();
    if (!e->enc_) return kavlo::fail("Failed to create FLAC encoder");
    bool ok = FLAC__stream_encoder_set_channels(e->enc_, channels) &&
              FLAC__stream_encoder_set_bits_per_sample(e->enc_, 16) &&
              FLAC__stream_encoder_set_sample_rate(e->enc_, kFlacSampleRate) &&
              FLAC__stream_encoder_set_blocksize(e->enc_, kFlacBlockSize);
    if (!ok) return kavlo::fail("Failed to configure FLAC encoder");
    // The raw pointer given as user data stays valid because the object lives on the heap and only
    // its unique_ptr moves. libFLAC already writes the stream header during this call, so out_
    // must be in place. With the seek and tell callbacks it can return to that header at the end
    // and fill in the totals.
    auto st = FLAC__stream_encoder_init_stream(e->enc_, write_cb, seek_cb, tell_cb, nullptr, e.get());
    if (st != FLAC__STREAM_ENCODER_INIT_STATUS_OK)
      return kavlo::failf("Failed to initialise FLAC encoder: {}", FLAC__StreamEncoderInitStatusString[st]);
    e->open_ = true;
    return e;
  }
  // This body runs before the members are destroyed, so out_ still exists if libFLAC calls back
  // during the delete. enc_ is null when its allocation failed.
  ~FlacEncoder() {
    if (enc_) FLAC__stream_encoder_delete(enc_);
  }

  bool open() const { return open_; }

  kavlo::Status process(const std::vector<int32_t>& interleaved) {
    if (interleaved.empty()) return {};
    // libFLAC counts samples per channel, so 4096 interleaved values in stereo are passed as 2048.
    // A block that is not yet full stays inside libFLAC until more samples or finish complete it.
    if (!FLAC__stream_encoder_process_interleaved(enc_, interleaved.data(), unsigned(interleaved.size() / channels_)))
      return kavlo::fail(error("FLAC encoding failed"));
    return {};
  }

  kavlo::Status finish() {
    open_ = false;
    // libFLAC's finish succeeds on an encoder that already failed; the file
    // is not complete then, and the finalize says so.
    if (FLAC__stream_encoder_get_state(enc_) != FLAC__STREAM_ENCODER_OK) {
      // The message is built before finish is called, because finish resets the encoder and the
      // state that explains the failure would be gone.
      auto e = error("FLAC finalize failed");
      (void)FLAC__stream_encoder_finish(enc_);
      return kavlo::fail(std::move(e));
    }
    // Encodes the last, possibly shorter block and rewrites the header through seek_cb and
    // write_cb, so I/O can still fail here.
    bool ok = FLAC__stream_encoder_finish(enc_);
    if (!ok) return kavlo::fail(error("FLAC finalize failed"));
    if (auto s = out_->flush(); !s) return s;
    return {};
  }

 private:
  FlacEncoder(std::unique_ptr<OutputFile> out, unsigned channels) : out_(std::move(out)), channels_(channels) {}

  kavlo::Error error(const char* what) {
    // A stored I/O error is preferred: libFLAC's own state tells only that a callback failed, not
    // why.
    if (io_error_) return kavlo::Error::msg(what).caused_by(*io_error_);
    return kavlo::Error::msg(what).caused_by(
        kavlo::Error(FLAC__StreamEncoderStateString[FLAC__stream_encoder_get_state(enc_)]));
  }

  // Every piece the encoder hands over (the header blocks, then one whole
  // frame at a time) reaches the file in one go, so a process killed at any
  // moment leaves whole frames behind. A piece that cannot be written in
  // full (a full disk) is cut off again: the file then ends at the last
  // whole frame and still decodes up to there.
  static FLAC__StreamEncoderWriteStatus write_cb(const FLAC__StreamEncoder*, const FLAC__byte buffer[], size_t bytes,
                                                 uint32_t, uint32_t, void* user) {
    auto* self = static_cast<FlacEncoder*>(user);
    // The start offset is taken before the write, since both the cut after a failure and the new
    // end_ are computed from it.
    auto at = self->out_->tell();
    if (!at) {
      self->io_error_ = at.error();
      return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
    }
    auto s = self->out_->write(buffer, bytes);
    // Flushing each piece makes a full disk show up here, while the offset to cut back to is still
    // known, and not in some later write.
    if (s) s = self->out_->flush();
    if (!s) {
      self->io_error_ = s.error();
      // Only an appended piece is cut; a header rewritten in place stays.
      if (*at == self->end_) (void)self->out_->truncate(*at);
      return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
    }
    // The maximum keeps a header rewrite from pulling the end back: with end_ at 50000, 34 bytes
    // rewritten at offset 8 give max(50000, 42), still 50000.
    self->end_ = std::max(self->end_, *at + bytes);
    return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
  }
  static FLAC__StreamEncoderSeekStatus seek_cb(const FLAC__StreamEncoder*, FLAC__uint64 offset, void* user) {
    auto* self = static_cast<FlacEncoder*>(user);
    if (auto s = self->out_->seek(offset); !s) {
      self->io_error_ = s.error();
      return FLAC__STREAM_ENCODER_SEEK_STATUS_ERROR;
    }
    return FLAC__STREAM_ENCODER_SEEK_STATUS_OK;
  }
  static FLAC__StreamEncoderTellStatus tell_cb(const FLAC__StreamEncoder*, FLAC__uint64* offset, void* user) {
    auto* self = static_cast<FlacEncoder*>(user);
    auto t = self->out_->tell();
    if (!t) return FLAC__STREAM_ENCODER_TELL_STATUS_ERROR;
    *offset = *t;
    return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
  }

  std::unique_ptr<OutputFile> out_;
  unsigned channels_;
  FLAC__StreamEncoder* enc_ = nullptr;
  bool open_ = false;
  uint64_t end_ = 0;  // end of what was written so far
  // Reason for the latest failed write or seek, kept because a callback can hand libFLAC only a
  // status code.
  std::optional<kavlo::Error> io_error_;
};

// ---- FlacChannelWriter ----

FlacChannelWriter::FlacChannelWriter(std::unique_ptr<FlacEncoder> enc) : enc_(std::move(enc)) {}

kavlo::Result<std::unique_ptr<FlacChannelWriter>> FlacChannelWriter::create(std::unique_ptr<OutputFile> out) {
  auto e = FlacEncoder::create(std::move(out), 1);
  if (!e) return kavlo::fail(std::move(e.error()));
  return std::unique_ptr<FlacChannelWriter>(new FlacChannelWriter(std::move(*e)));
}

// Without a path the output is a sink, so the encoding runs in full but leaves no file.
kavlo::Result<std::unique_ptr<FlacChannelWriter>> FlacChannelWriter::create(
    const std::optional<std::filesystem::path>& path) {
  auto out = create_output_file(path);
  if (!out) return kavlo::fail(std::move(out.error()));
  return create(std::move(*out));
}

FlacChannelWriter::~FlacChannelWriter() {
  if (enc_ && enc_->open())
    if (auto s = finalize(); !s)
      KLOG_ERROR(kCodecTarget, "FlacChannelWriter::finalize on drop failed", {{"error", s.error().display()}});
}

kavlo::Status FlacChannelWriter::write_samples(const std::vector<int16_t>& samples) {
  if (!enc_ || !enc_->open()) return kavlo::fail("FlacChannelWriter used after finalize");
  // libFLAC takes 32-bit integers whatever the sample depth; the values keep their 16-bit range,
  // as configured.
  std::vector<int32_t> wide(samples.begin(), samples.end());
  return enc_->process(wide);
}

kavlo::Status FlacChannelWriter::finalize() {
  if (!enc_ || !enc_->open()) return {};
  auto s = enc_->finish();
  // Destroying the encoder also destroys its output, which closes a real file. The status is saved
  // first, and the null enc_ marks the writer as finished.
  enc_.reset();
  return s;
}

// ---- FlacStereoWriter ----

FlacStereoWriter::FlacStereoWriter(std::unique_ptr<FlacEncoder> enc) : enc_(std::move(enc)) {}

kavlo::Result<std::unique_ptr<FlacStereoWriter>> FlacStereoWriter::create(std::unique_ptr<OutputFile> out) {
  auto e = FlacEncoder::create(std::move(out), 2);
  if (!e) return kavlo::fail(std::move(e.error()));
  return std::unique_ptr<FlacStereoWriter>(new FlacStereoWriter(std::move(*e)));
}

kavlo::Result<std::unique_ptr<FlacStereoWriter>> FlacStereoWriter::create(
    const std::optional<std::filesystem::path>& path) {
  auto out = create_output_file(path);
  if (!out) return kavlo::fail(std::move(out.error()));
  return create(std::move(*out));
}

FlacStereoWriter::~FlacStereoWriter() {
  if (enc_ && enc_->open())
    if (auto s = finalize(); !s)
      KLOG_ERROR(kCodecTarget, "FlacStereoWriter::finalize on drop failed", {{"error", s.error().display()}});
}

kavlo::Status FlacStereoWriter::write(const std::vector<int16_t>& mic, const std::vector<int16_t>& sys) {
  if (!enc_ || !enc_->open()) return kavlo::fail("FlacStereoWriter used after finalize");
  // The surplus of the longer track is dropped, not kept for the next call: 2048 mic and 2000 sys
  // samples give 2000 frames, and 48 mic samples are lost.
  size_t n = std::min(mic.size(), sys.size());
  std::vector<int32_t> inter(2 * n);
  for (size_t i = 0; i < n; ++i) {
    // The mic track goes to the left channel and the sys track to the right, an order that readers
    // of the file have to know.
    inter[2 * i] = mic[i];
    inter[2 * i + 1] = sys[i];
  }
  return enc_->process(inter);
}

kavlo::Status FlacStereoWriter::finalize() {
  if (!enc_ || !enc_->open()) return {};
  auto s = enc_->finish();
  enc_.reset();
  return s;
}

}  // namespace vantro::voice_engine::codec

/*
 * Decodes a FLAC file into interleaved 32-bit samples, pulled on demand through libFLAC's
 * callbacks. After open, read_metadata collects the stream's parameters, and read or read_into
 * then deliver samples. The library runs the callbacks inside its process calls: write_cb appends
 * to pending_, metadata_cb stores the stream info, and error_cb keeps an error text. The pulling
 * methods look at that shared state after each process call.
 */
#include "vantro/voice_engine/codec/flac_reader.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "vantro/voice_engine/codec/input_file.hpp"

namespace vantro::voice_engine::codec {

FlacFileReader::~FlacFileReader() {
  if (dec_) {
    FLAC__stream_decoder_finish(dec_);
    FLAC__stream_decoder_delete(dec_);
  }
  // Non-null only if open did not get as far as handing the file to the decoder. Otherwise the
  // decoder closes it, so it is closed once.
  if (file_) std::fclose(file_);
}

kavlo::Status FlacFileReader::open(const std::filesystem::path& path) {
  auto file = open_regular_input_file(path);
  if (!file)
    return kavlo::fail(kavlo::Error::fmt("Failed to open FLAC file {}", path.string())
                           .caused_by(kavlo::Error(input_open_error_text(file.error()), "io")));
  return open(*file);
}

kavlo::Status FlacFileReader::open(std::FILE* file) {
  // The reader owns the file from here on, even if a later step fails, and the caller must not
  // close it. setvbuf has to come before any read from the file.
  file_ = file;
  std::setvbuf(file_, nullptr, _IOFBF, kInputBufferBytes);
  dec_ = FLAC__stream_decoder_new();
  if (!dec_) return kavlo::fail("Failed to create FLAC decoder");
  FLAC__stream_decoder_set_md5_checking(dec_, false);
  // By default libFLAC reports only STREAMINFO. metadata_cb needs to see each block to tell
  // whether STREAMINFO came first.
  FLAC__stream_decoder_set_metadata_respond_all(dec_);
  auto st = FLAC__stream_decoder_init_FILE(dec_, file_, write_cb, metadata_cb, error_cb, this);
  if (st != FLAC__STREAM_DECODER_INIT_STATUS_OK)
    return kavlo::failf("Failed to initialise FLAC decoder: {}", FLAC__StreamDecoderInitStatusString[st]);
  file_ = nullptr;  // owned by the decoder now
  return {};
}

kavlo::Status FlacFileReader::read_metadata() {
  if (!dec_) return kavlo::fail("FLAC reader is not open");
  bool ok = FLAC__stream_decoder_process_until_end_of_metadata(dec_);
  // Checked before ok because the decoder can report an error through the callback, resynchronise
  // and still return true.
  if (error_) return kavlo::fail(*error_);
  if (!ok) return kavlo::fail(state_text());
  if (!have_info_) {
    // A stream that ends before any metadata block (or a non-FLAC file the
    // decoder skipped through) has no STREAMINFO.
    auto s = FLAC__stream_decoder_get_state(dec_);
    if (s == FLAC__STREAM_DECODER_END_OF_STREAM) return kavlo::fail("no FLAC stream found (missing STREAMINFO)");
    return kavlo::fail(state_text());
  }
  if (!streaminfo_first_) return kavlo::fail("STREAMINFO is not the first metadata block");
  return {};
}

// Here n counts single values across all channels, so 6 values of a stereo stream are 3 per
// channel. On success, fewer than n values means the stream has ended, and an empty result for a
// non-zero n means nothing was left.
kavlo::Status FlacFileReader::read_into(size_t n, std::vector<int32_t>& out) {
  out.clear();
  while (pending_.size() - pending_pos_ < n && !eof_) {
    // Drops what was already handed out before decoding more, so the buffer does not grow with the
    // file. With 4096 values buffered and n = 1000, four reads leave 96; the fifth erases 4000 and
    // then decodes.
    if (pending_pos_ > 0) {
      pending_.erase(pending_.begin(), pending_.begin() + ptrdiff_t(pending_pos_));
      pending_pos_ = 0;
    }
    // Handles one metadata block or one audio frame, so a pass may add no samples and the loop
    // goes round again.
    bool ok = FLAC__stream_decoder_process_single(dec_);
    if (error_) return kavlo::fail(*error_);
    if (!ok) return kavlo::fail(state_text());
    auto s = FLAC__stream_decoder_get_state(dec_);
    if (s == FLAC__STREAM_DECODER_END_OF_STREAM) eof_ = true;
    else if (s >= FLAC__STREAM_DECODER_OGG_ERROR) return kavlo::fail(state_text());
  }
  size_t take = std::min(n, pending_.size() - pending_pos_);
  out.assign(pending_.begin() + ptrdiff_t(pending_pos_), pending_.begin() + ptrdiff_t(pending_pos_ + take));
  pending_pos_ += take;
  return {};
}

kavlo::Result<std::vector<int32_t>> FlacFileReader::read(size_t n) {
  std::vector<int32_t> out;
  if (auto s = read_into(n, out); !s) return kavlo::fail(std::move(s.error()));
  return out;
}

std::string FlacFileReader::state_text() const {
  return FLAC__StreamDecoderStateString[FLAC__stream_decoder_get_state(dec_)];
}

FLAC__StreamDecoderWriteStatus FlacFileReader::write_cb(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                                        const FLAC__int32* const buffer[], void* user) {
  auto* self = static_cast<FlacFileReader*>(user);
  const unsigned ch = frame->header.channels;
  const unsigned n = frame->header.blocksize;
  // libFLAC passes one array per channel. They are woven together after what is already pending,
  // so stereo comes out as L0, R0, L1, R1.
  size_t base = self->pending_.size();
  self->pending_.resize(base + size_t(n) * ch);
  int32_t* out = self->pending_.data() + base;
  for (unsigned i = 0; i < n; ++i)
    for (unsigned c = 0; c < ch; ++c) *out++ = buffer[c][i];
  return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void FlacFileReader::metadata_cb(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* m, void* user) {
  auto* self = static_cast<FlacFileReader*>(user);
  if (m->type == FLAC__METADATA_TYPE_STREAMINFO) {
    // Read before first_block_ is cleared below, so it is true only when no other block came
    // earlier.
    self->streaminfo_first_ = self->first_block_;
    self->have_info_ = true;
    self->rate_ = m->data.stream_info.sample_rate;
    self->channels_ = m->data.stream_info.channels;
    self->bps_ = m->data.stream_info.bits_per_sample;
    self->total_samples_ = m->data.stream_info.total_samples;
  }
  self->first_block_ = false;
}

void FlacFileReader::error_cb(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus s, void* user) {
  auto* self = static_cast<FlacFileReader*>(user);
  // Keeps the first error, as later ones are often just its consequences. Nothing here clears it,
  // so each later decode step fails with the same text.
  if (!self->error_) self->error_ = FLAC__StreamDecoderErrorStatusString[s];
}

}  // namespace vantro::voice_engine::codec

// Paths, the folder, the kind, the intermediate audio path, and validation.
#include "vantro/session_runtime/checkpoint/checkpoint.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "json_text.hpp"
#include "kavlo/base/log.hpp"
#include "kavlo/base/utf8.hpp"
#include "vantro/voice_engine/codec/flac_reader.hpp"
#include "vantro/voice_engine/codec/flac_workers.hpp"
#include "vantro/voice_engine/codec/input_file.hpp"
#include "vantro/session_runtime/types/backend_errors.hpp"
#include "vantro/session_runtime/types/debug_text.hpp"

namespace vantro::session_runtime {

namespace {
namespace fs = std::filesystem;
namespace ve_codec = vantro::voice_engine::codec;
// The log target for the debug and warning lines of validate_checkpoint.
constexpr const char* kTarget = "vantro_session_runtime::checkpoint";

std::string quoted(const fs::path& p) { return debug_quote_echo(p.string()); }

bool path_exists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}
}  // namespace

// The values fill CheckpointPaths by position, so their order has to match the struct's fields.
// Nothing is looked up on disk; the paths may name files that do not exist yet.
CheckpointPaths checkpoint_file_paths(const fs::path& folder) {
  return {folder, folder / "metadata.json", folder / "audio.flac", folder / "meeting_analysis.json",
          folder / "grpc_people.json"};
}

// These words are stored in metadata.json and must stay the ones deserialize_checkpoint_kind
// accepts, or a written checkpoint no longer reads back.
std::string_view checkpoint_kind_text(CheckpointKind kind) {
  return kind == CheckpointKind::Dictation ? "dictation" : "meeting";
}

// The match is exact and case-sensitive: "Meeting" is an unknown variant, and the error shows the
// refused word.
kavlo::Result<CheckpointKind> deserialize_checkpoint_kind(std::string_view text) {
  if (text == "meeting") return CheckpointKind::Meeting;
  if (text == "dictation") return CheckpointKind::Dictation;
  const kavlo::Echo e = kavlo::echo_of(text);
  return kavlo::failf("unknown variant `{}`{}, expected `meeting` or `dictation`", e.shown, e.rest());
}

// Missing parents are created too, and a folder that already exists is a success, so the call can
// be repeated.
kavlo::Status create_checkpoint_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  // An absence of error from create_directories is not taken as proof of a folder; the second
  // check makes sure that the path really is one.
  if (!ec && fs::is_directory(folder, ec)) return {};
  // Reached without an error code when the path exists but is something other than a folder. A
  // code is set here so that the cause below has an OS text to show.
  if (!ec) ec = std::make_error_code(std::errc::file_exists);
  return kavlo::fail(kavlo::Error(fmt::format("Failed to create checkpoint folder: {}", quoted(folder)))
                         .caused_by(kavlo::Error(checkpoint_json::os_error_text(ec.value()))));
}

std::string intermediate_flac_path(std::string_view target) {
  // The FLAC workers own the naming rule; checkpoints use the same one.
  return vantro::voice_engine::codec::intermediate_flac_path(fs::path(target)).string();
}

// --- CheckpointError ------------------------------------------------------------

CheckpointError CheckpointError::folder_missing(fs::path folder) { return {Kind::FolderMissing, std::move(folder), {}}; }
// The three "missing" errors carry the checkpoint folder, not the path of the missing file;
// display() names the file in its fixed text.
CheckpointError CheckpointError::audio_missing(fs::path folder) { return {Kind::AudioMissing, std::move(folder), {}}; }
CheckpointError CheckpointError::metadata_missing(fs::path folder) {
  return {Kind::MetadataMissing, std::move(folder), {}};
}
CheckpointError CheckpointError::metadata_invalid(fs::path folder, std::string message) {
  return {Kind::MetadataInvalid, std::move(folder), std::move(message)};
}
// Unlike the other kinds, this one stores the path of the audio file itself, and debug() labels it
// `audio` instead of `folder`.
CheckpointError CheckpointError::audio_invalid(fs::path audio, std::string reason) {
  return {Kind::AudioInvalid, std::move(audio), std::move(reason)};
}

// The text for people. Only the two "invalid" kinds have a detail to show; for the "missing" kinds
// detail_ is empty and left out.
std::string CheckpointError::display() const {
  switch (kind_) {
    case Kind::FolderMissing: return fmt::format("Checkpoint folder does not exist: {}", quoted(path_));
    case Kind::AudioMissing: return fmt::format("audio.flac not found in checkpoint folder: {}", quoted(path_));
    case Kind::MetadataMissing: return fmt::format("metadata.json not found in checkpoint folder: {}", quoted(path_));
    case Kind::MetadataInvalid:
      return fmt::format("metadata.json is invalid in checkpoint folder: {} ({})", quoted(path_), detail_);
    case Kind::AudioInvalid: return fmt::format("Invalid checkpoint audio.flac ({}): {}", detail_, quoted(path_));
  }
  // Each kind returns inside the switch. Without a default case the compiler can warn when a new
  // kind is added but not handled here.
  return {};
}

// The structured form for logs and tests, such as FolderMissing { folder: "/x" }. The doubled
// braces are fmt's escape for a literal brace, and the detail is quoted as well as the path.
std::string CheckpointError::debug() const {
  switch (kind_) {
    case Kind::FolderMissing: return fmt::format("FolderMissing {{ folder: {} }}", quoted(path_));
    case Kind::AudioMissing: return fmt::format("AudioMissing {{ folder: {} }}", quoted(path_));
    case Kind::MetadataMissing: return fmt::format("MetadataMissing {{ folder: {} }}", quoted(path_));
    case Kind::MetadataInvalid:
      return fmt::format("MetadataInvalid {{ folder: {}, message: {} }}", quoted(path_), debug_quote(detail_));
    case Kind::AudioInvalid:
      return fmt::format("AudioInvalid {{ audio: {}, reason: {} }}", quoted(path_), debug_quote(detail_));
  }
  return {};
}

// Pairs the display text with a code for the kind, so that callers can tell the failures apart
// without reading the message. A new kind needs a case here too, or its error goes out with an
// empty code.
kavlo::Error CheckpointError::to_error() const {
  std::string_view code;
  switch (kind_) {
    case Kind::FolderMissing: code = error_kind::kCheckpointFolderMissing; break;
    case Kind::AudioMissing: code = error_kind::kCheckpointAudioMissing; break;
    case Kind::MetadataMissing: code = error_kind::kCheckpointMetadataMissing; break;
    case Kind::MetadataInvalid: code = error_kind::kCheckpointMetadataInvalid; break;
    case Kind::AudioInvalid: code = error_kind::kCheckpointAudioInvalid; break;
  }
  return kavlo::Error(display(), std::string(code));
}

// --- FLAC stream information ------------------------------------------------------

namespace {
// `file`: freshly opened, owned by the reader from here.
kavlo::Result<FlacStreamInfo> stream_info_from(FILE* file) {
  // Only the metadata at the head of the stream is read, no audio frame is decoded, so the cost
  // does not grow with the length of the recording.
  ve_codec::FlacFileReader reader;
  if (auto s = reader.open(file); !s) return kavlo::fail(std::move(s.error()));
  if (auto s = reader.read_metadata(); !s)
    return kavlo::failf("not a FLAC stream with stream information ({})", s.error().display());
  // FLAC allows at most 8 channels, so the narrowing to uint8_t loses nothing.
  return FlacStreamInfo{static_cast<uint8_t>(reader.channels()), reader.sample_rate(), reader.bits_per_sample(),
                        reader.total_samples()};
}
}  // namespace

namespace {
// The checkpoint's audio, only when it is a regular file; the error text
// of the OS or "not a regular file".
std::expected<FILE*, std::string> open_audio(const fs::path& path) {
  auto file = ve_codec::open_regular_input_file(path);
  if (file) return *file;
  return std::unexpected(checkpoint_json::open_error_text(file.error()));
}
}  // namespace

// Gives the stream's figures without judging them; the comparison with the expected channel count
// is left to validate_checkpoint.
kavlo::Result<FlacStreamInfo> read_flac_stream_info(const fs::path& path) {
  auto file = open_audio(path);
  if (!file) return kavlo::fail(file.error());
  return stream_info_from(*file);
}

// Returns nullopt for a usable checkpoint, otherwise the first problem found. The order of the
// checks decides which error is reported: a folder with no audio and broken metadata gives
// AudioMissing, not MetadataInvalid.
std::optional<CheckpointError> validate_checkpoint(const CheckpointPaths& paths, uint8_t expected_channels) {
  if (!path_exists(paths.folder)) return CheckpointError::folder_missing(paths.folder);
  if (!path_exists(paths.audio)) return CheckpointError::audio_missing(paths.folder);
  if (!path_exists(paths.metadata)) return CheckpointError::metadata_missing(paths.folder);
  // The metadata is parsed only to see that it can be; the values are dropped, and a caller that
  // needs them reads the file again.
  if (auto meta = read_checkpoint_metadata(paths); !meta)
    return CheckpointError::metadata_invalid(paths.folder, meta.error().display());

  KLOG_DEBUG(kTarget, fmt::format("Validating FLAC file: {}", paths.audio.string()));
  // The earlier existence check does not replace this one: the file can vanish in between, or be
  // something other than a regular file. Both end as AudioInvalid with the open error in the text.
  auto file = open_audio(paths.audio);
  if (!file) return CheckpointError::audio_invalid(paths.audio, fmt::format("failed to open file: {}", file.error()));
  auto info = stream_info_from(*file);
  if (!info)
    return CheckpointError::audio_invalid(paths.audio,
                                          fmt::format("invalid FLAC file format: {}", info.error().display()));
  // A wrong channel count is fatal, unlike the sample rate and bit depth below. A stereo file
  // checked with expected_channels 1 gives "expected 1 channels, found 2 channels".
  if (info->channels != expected_channels)
    return CheckpointError::audio_invalid(
        paths.audio, fmt::format("expected {} channels, found {} channels", expected_channels, info->channels));
  // Only a warning: a mono file at 44100 Hz still validates when one channel is expected.
  if (info->sample_rate != 16000)
    KLOG_WARN(kTarget,
              fmt::format("FLAC file has unexpected sample rate: {} Hz (expected 16000 Hz)", info->sample_rate));
  if (info->bits_per_sample != 16)
    KLOG_WARN(kTarget,
              fmt::format("FLAC file has unexpected bits per sample: {} (expected 16)", info->bits_per_sample));
  KLOG_DEBUG(kTarget, fmt::format("FLAC file validation passed: {} channels, {} Hz, {} bits/sample", info->channels,
                                  info->sample_rate, info->bits_per_sample));
  return std::nullopt;
}

}  // namespace vantro::session_runtime

// Checkpoint folders: one recorded session on disk, replayable into the
// dictation or meeting pipelines.
//
//   <folder>/metadata.json          CheckpointMetadata, pretty-printed
//   <folder>/audio.flac             16-bit FLAC (meetings: mic left, system right)
//   <folder>/meeting_analysis.json  JSON Lines of CheckpointMeetingAnalysis
//   <folder>/grpc_people.json       compact array of {name, uuid}
//   <audio up to its extension>.intermediate.flac   audio before loudness normalisation
//
//   auto paths = checkpoint_file_paths(folder);
//   if (auto st = create_checkpoint_folder(folder); !st) ...;
//   if (auto st = write_checkpoint_metadata(paths, meta); !st) ...;
//   ...
//   if (auto bad = validate_checkpoint(paths, 2)) return kavlo::fail(bad->to_error());
//
// Every text naming a file shows the path quoted and escaped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavlo/base/error.hpp"
#include "vantro/session_runtime/records/meeting.hpp"
#include "vantro/session_runtime/types/state.hpp"

namespace vantro::session_runtime {

struct CheckpointPaths {
  std::filesystem::path folder;
  std::filesystem::path metadata;
  std::filesystem::path audio;
  std::filesystem::path meeting_analysis;
  std::filesystem::path grpc_people;
  bool operator==(const CheckpointPaths&) const = default;
};

// The folder as given and the four fixed files inside it.
CheckpointPaths checkpoint_file_paths(const std::filesystem::path& folder);

enum class CheckpointKind : uint8_t { Meeting = 0, Dictation = 1 };

// "meeting" or "dictation"; anything else is an unknown-variant error.
kavlo::Result<CheckpointKind> deserialize_checkpoint_kind(std::string_view text);
std::string_view checkpoint_kind_text(CheckpointKind kind);

struct CheckpointMetadata {
  std::string session_id;
  uint64_t generation = 1;
  uint64_t start_timestamp = 0;  // host clock, nanoseconds
  uint64_t num_bands = 0;
  CheckpointKind kind = CheckpointKind::Meeting;
  bool operator==(const CheckpointMetadata&) const = default;
};

// Creates the folder and its missing parents (0777 before the umask); an
// existing folder is success.
kavlo::Status create_checkpoint_folder(const std::filesystem::path& folder);

// The exact text of metadata.json: one field per line, two-space indent,
// no newline after the closing brace.
std::string serialize_checkpoint_metadata(const CheckpointMetadata& metadata);
// Strict reading of metadata.json's text (object or array form, defaults
// for generation and kind, duplicate keys refused, nothing after the value).
kavlo::Result<CheckpointMetadata> parse_checkpoint_metadata(std::string_view text);

// Replaces metadata.json.
kavlo::Status write_checkpoint_metadata(const CheckpointPaths& paths, const CheckpointMetadata& metadata);
kavlo::Result<CheckpointMetadata> read_checkpoint_metadata(const CheckpointPaths& paths);

// What makes a checkpoint folder unusable for a replay.
class CheckpointError {
 public:
  enum class Kind : uint8_t { FolderMissing, AudioMissing, MetadataMissing, MetadataInvalid, AudioInvalid };

  static CheckpointError folder_missing(std::filesystem::path folder);
  static CheckpointError audio_missing(std::filesystem::path folder);
  static CheckpointError metadata_missing(std::filesystem::path folder);
  static CheckpointError metadata_invalid(std::filesystem::path folder, std::string message);
  static CheckpointError audio_invalid(std::filesystem::path audio, std::string reason);

  Kind kind() const { return kind_; }
  // The folder, or the audio file for AudioInvalid.
  const std::filesystem::path& path() const { return path_; }
  // The message of MetadataInvalid or the reason of AudioInvalid.
  const std::string& detail() const { return detail_; }

  // "Checkpoint folder does not exist: \"/x\"" and the like.
  std::string display() const;
  // "FolderMissing { folder: \"/x\" }" and the like.
  std::string debug() const;
  // As an error value whose code names the kind (error_kind::kCheckpoint*).
  kavlo::Error to_error() const;

 private:
  CheckpointError(Kind kind, std::filesystem::path path, std::string detail)
      : kind_(kind), path_(std::move(path)), detail_(std::move(detail)) {}
  Kind kind_;
  std::filesystem::path path_;
  std::string detail_;
};

// The pre-replay check, stopping at the first failure: the folder, audio.flac
// and metadata.json exist, the metadata reads, and audio.flac is FLAC with
// `expected_channels` channels (another sample rate or bit depth only warns).
std::optional<CheckpointError> validate_checkpoint(const CheckpointPaths& paths, uint8_t expected_channels);

struct FlacStreamInfo {
  uint8_t channels = 0;
  uint32_t sample_rate = 0;
  uint32_t bits_per_sample = 0;
  uint64_t total_samples = 0;  // per channel; 0 when unknown
};
// The STREAMINFO of the FLAC file at `path`.
kavlo::Result<FlacStreamInfo> read_flac_stream_info(const std::filesystem::path& path);

// The intermediate file of a final audio path: the file name's extension
// replaced by ".intermediate.flac" (appended when the name has none). Only
// the file name is looked at, never a folder's name.
std::string intermediate_flac_path(std::string_view target);

// One line of meeting_analysis.json (a record of the voice engine's, which
// the meeting engine reads).
using voice_engine::CheckpointMeetingAnalysis;

// The compact line (without newline); images are never stored.
std::string serialize_checkpoint_meeting_analysis(const CheckpointMeetingAnalysis& entry);
kavlo::Result<CheckpointMeetingAnalysis> parse_checkpoint_meeting_analysis(std::string_view line);

// One line read as the analysis alone: an object by key (`attendees`
// required, other keys such as `elapsed_nanos` skipped) or an array of
// exactly [title, id, attendees, image].
kavlo::Result<MeetingAnalysis> parse_meeting_analysis_line(std::string_view line);

// Appends one line to meeting_analysis.json (created when missing).
kavlo::Status append_checkpoint_meeting_analysis(const CheckpointPaths& paths, const CheckpointMeetingAnalysis& entry);
// The lines of meeting_analysis.json; a missing file has none.
kavlo::Result<std::vector<std::string>> read_checkpoint_meeting_analysis_lines(const CheckpointPaths& paths);

// The people list as a checkpoint stores it: sorted by uuid (stable), one
// entry per uuid (the first).
std::vector<PeopleCandidate> dedup_people_by_uuid(std::vector<PeopleCandidate> people);
// Rewrites grpc_people.json with `people` as given.
kavlo::Status write_checkpoint_people(const CheckpointPaths& paths, const std::vector<PeopleCandidate>& people);
// grpc_people.json; a missing file means no people. Each entry is an
// object {name, uuid} (other keys skipped) or an array [name, uuid].
kavlo::Result<std::vector<PeopleCandidate>> read_checkpoint_people(const CheckpointPaths& paths);

}  // namespace vantro::session_runtime

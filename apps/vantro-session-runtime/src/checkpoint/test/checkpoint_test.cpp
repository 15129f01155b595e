/*
 * Checks the checkpoint functions against real files in temporary folders, from the folder and
 * metadata through the analysis log and people list to full validation. Exact bytes and exact
 * error texts are compared in many places, so a change of wording or layout in the code shows up
 * here. Larger tests run tables of cases: each row holds an input and either the expected value or
 * the expected error, and {f}, {m} and {a} in the texts stand for paths known only at run time.
 * The helpers at the top write small FLAC files and raw text. A separate thread guards the tests
 * with FIFOs, where a wrong open would block for good.
 */
#include "vantro/session_runtime/checkpoint/checkpoint.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>
#include <iterator>

#include <FLAC/stream_encoder.h>
#include <gtest/gtest.h>

#include "kavlo/testing/gguf_writer.hpp"
#include "vantro/voice_engine/codec/flac_writer.hpp"
#include "vantro/session_runtime/test_support/log_capture.hpp"
#include "vantro/session_runtime/types/backend_errors.hpp"

using namespace vantro::session_runtime;
namespace fs = std::filesystem;

namespace {

// Binary mode and stream-buffer iterators keep every byte, white space included, so the result can
// be compared with the exact text written. A missing file gives an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces any earlier content. The temporary stream is destroyed at the end of the statement, so
// the text is on file before the next line runs.
void put(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

// A short FLAC file of silence.
void write_flac(const fs::path& p, unsigned channels, unsigned rate, unsigned bits) {
  // Channels, rate and depth must be set before the encoder is initialised. The ASSERT macros need
  // a void function and leave only this helper, not the test that called it.
  FLAC__StreamEncoder* enc = FLAC__stream_encoder_new();
  FLAC__stream_encoder_set_channels(enc, channels);
  FLAC__stream_encoder_set_sample_rate(enc, rate);
  FLAC__stream_encoder_set_bits_per_sample(enc, bits);
  ASSERT_EQ(FLAC__stream_encoder_init_file(enc, p.c_str(), nullptr, nullptr), FLAC__STREAM_ENCODER_INIT_STATUS_OK);
  // The buffer is interleaved, so it needs 1600 values per channel, 3200 for stereo, while the
  // encoder call below takes the count per channel. At 16000 Hz this is a tenth of a second.
  std::vector<FLAC__int32> samples(1600 * channels, 0);
  ASSERT_TRUE(FLAC__stream_encoder_process_interleaved(enc, samples.data(), 1600));
  // finish flushes the pending frames and closes the file; validation reads the file only after
  // this.
  ASSERT_TRUE(FLAC__stream_encoder_finish(enc));
  FLAC__stream_encoder_delete(enc);
}

// The quoted form expected in messages, for paths without characters that need escaping.
std::string q(const fs::path& p) { return "\"" + p.string() + "\""; }

}  // namespace

TEST(CheckpointPaths, FilesAreJoinedToTheFolderWithOrWithoutATrailingSeparator) {
  auto a = checkpoint_file_paths("/tmp/cp");
  auto b = checkpoint_file_paths("/tmp/cp/");
  EXPECT_EQ(a.folder, fs::path("/tmp/cp"));
  EXPECT_EQ(a.metadata, fs::path("/tmp/cp/metadata.json"));
  EXPECT_EQ(a.audio, fs::path("/tmp/cp/audio.flac"));
  EXPECT_EQ(a.meeting_analysis, fs::path("/tmp/cp/meeting_analysis.json"));
  EXPECT_EQ(a.grpc_people, fs::path("/tmp/cp/grpc_people.json"));
  // The folders themselves are not compared: fs::path treats "/tmp/cp" and "/tmp/cp/" as
  // different, though the files joined to them are equal.
  EXPECT_EQ(a.metadata, b.metadata);
  EXPECT_EQ(a.audio, b.audio);
  EXPECT_EQ(a.meeting_analysis, b.meeting_analysis);
  EXPECT_EQ(a.grpc_people, b.grpc_people);
}

TEST(CheckpointFolder, CreatesParentsAcceptsAnExistingFolderAndRefusesAFile) {
  kavlo::testing::TempDir dir;
  ASSERT_TRUE(create_checkpoint_folder(dir / "a/b/c"));
  EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));
  // The second call finds the folder in place and must still succeed.
  EXPECT_TRUE(create_checkpoint_folder(dir / "a/b/c"));
  put(dir / "file", "x");
  auto r = create_checkpoint_folder(dir / "file");
  ASSERT_FALSE(r);
  // Only the outer message is compared; the cause is an OS error text.
  EXPECT_EQ(r.error().message(), "Failed to create checkpoint folder: " + q(dir / "file"));
}

TEST(CheckpointMetadata, WritesTheExactPrettyTextAndReadsItBackIdentically) {
  kavlo::testing::TempDir dir;
  auto paths = checkpoint_file_paths(dir.path());
  // The id holds a quote, a newline and a two-byte UTF-8 letter, to cover both escaping and text
  // that stays as it is. Generation 7 and Dictation differ from the defaults, so a lost field
  // could not pass unnoticed.
  CheckpointMetadata m{"s-\"1\"\n\xc3\xa9", 7, 123456789012345ULL, 32, CheckpointKind::Dictation};
  ASSERT_TRUE(write_checkpoint_metadata(paths, m));
  const std::string expected =
      "{\n"
      "  \"session_id\": \"s-\\\"1\\\"\\n\xc3\xa9\",\n"
      "  \"generation\": 7,\n"
      "  \"start_timestamp\": 123456789012345,\n"
      "  \"num_bands\": 32,\n"
      "  \"kind\": \"dictation\"\n"
      "}";
  EXPECT_EQ(slurp(paths.metadata), expected);
  auto back = read_checkpoint_metadata(paths);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, m);
  // Rewriting what was read gives the same bytes.
  ASSERT_TRUE(write_checkpoint_metadata(paths, *back));
  // Comparing bytes and not only values catches a layout that changes from one write to the next.
  EXPECT_EQ(slurp(paths.metadata), expected);
}

TEST(CheckpointMetadata, TheStrictReaderTable) {
  // A row with a value must parse to exactly that value; a row with nullopt must fail with exactly
  // the error text.
  struct Case {
    const char* text;
    std::optional<CheckpointMetadata> value;
    const char* error;
  };
  // Generation 1 and Meeting are the values a reader must supply when the fields are absent, so
  // the first row, which has neither, expects `base` itself.
  const CheckpointMetadata base{"s", 1, 10, 32, CheckpointKind::Meeting};
  auto with = [&](uint64_t gen, CheckpointKind kind) {
    CheckpointMetadata m = base;
    m.generation = gen;
    m.kind = kind;
    return m;
  };
  // The accepted rows cover white space around the value, any key order, an ignored unknown key,
  // the tagged kind and both array lengths that leave no required field out. In the refused rows,
  // `x` shows that a repeated key is an error even when the field is unknown, and -1 and 1.5 get
  // different texts because one is a wrong value and the other a wrong type.
  const Case cases[] = {
      {R"(  {"session_id":"s","start_timestamp":10,"num_bands":32} )", base, nullptr},
      {R"({"num_bands":32,"x":[1,{"y":2}],"start_timestamp":10,"session_id":"s","generation":4,"kind":"dictation"})",
       with(4, CheckpointKind::Dictation), nullptr},
      {R"({"session_id":"s","start_timestamp":10,"num_bands":32,"kind":{"dictation":null}})",
       with(1, CheckpointKind::Dictation), nullptr},
      {R"(["s",2,10,32])", with(2, CheckpointKind::Meeting), nullptr},
      {R"(["s",2,10,32,"dictation"])", with(2, CheckpointKind::Dictation), nullptr},
      {R"([])", std::nullopt, "invalid length 0, expected struct CheckpointMetadata with 5 elements"},
      {R"(["s"])", std::nullopt, "invalid length 2, expected struct CheckpointMetadata with 5 elements"},
      {R"(["s",2,10])", std::nullopt, "invalid length 3, expected struct CheckpointMetadata with 5 elements"},
      {R"(["s",2,10,32,"meeting",1])", std::nullopt, "trailing characters"},
      {R"({"session_id":"s","start_timestamp":10})", std::nullopt, "missing field `num_bands`"},
      {R"({"start_timestamp":10,"num_bands":32})", std::nullopt, "missing field `session_id`"},
      {R"({"session_id":"s","session_id":"t","start_timestamp":10,"num_bands":32})", std::nullopt,
       "duplicate field `session_id`"},
      {R"({"session_id":"s","start_timestamp":10,"num_bands":32,"x":1,"x":2})", std::nullopt, "duplicate field `x`"},
      {R"({"session_id":"s","start_timestamp":10,"num_bands":32,"kind":"Meeting"})", std::nullopt,
       "unknown variant `Meeting`, expected `meeting` or `dictation`"},
      {R"({"session_id":"s","start_timestamp":10,"num_bands":32,"kind":7})", std::nullopt,
       "invalid type: integer `7`, expected enum CheckpointKind"},
      {R"({"session_id":"s","start_timestamp":-1,"num_bands":32})", std::nullopt,
       "invalid value: integer `-1`, expected u64"},
      {R"({"session_id":"s","start_timestamp":1.5,"num_bands":32})", std::nullopt,
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"session_id":5,"start_timestamp":1,"num_bands":32})", std::nullopt,
       "invalid type: integer `5`, expected a string"},
      {R"({"session_id":"s","generation":null,"start_timestamp":1,"num_bands":32})", std::nullopt,
       "invalid type: null, expected u64"},
      {R"({"session_id":"s","start_timestamp":10,"num_bands":32} x)", std::nullopt, "trailing characters"},
      {R"("s")", std::nullopt, "invalid type: string \"s\", expected struct CheckpointMetadata"},
  };
  for (const auto& c : cases) {
    auto r = parse_checkpoint_metadata(c.text);
    if (c.value) {
      // The text after << is built only when the check fails, so r.error() is not touched on a
      // good result.
      ASSERT_TRUE(r) << c.text << ": " << r.error().display();
      EXPECT_EQ(*r, *c.value) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().display(), c.error) << c.text;
    }
  }
  // For broken syntax the wording comes from the JSON library, so only the failure is checked.
  EXPECT_FALSE(parse_checkpoint_metadata("{"));
  EXPECT_FALSE(parse_checkpoint_metadata(""));
}

TEST(CheckpointMetadata, ReadErrorsNameTheFileAndCarryTheCause) {
  kavlo::testing::TempDir dir;
  auto paths = checkpoint_file_paths(dir.path());
  // No file has been written yet, so the open fails and the OS text becomes the cause.
  auto missing = read_checkpoint_metadata(paths);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Failed to read metadata file: " + q(paths.metadata));
  EXPECT_EQ(missing.error().cause()->message(), "No such file or directory (os error 2)");

  // The byte 0xFF never occurs in UTF-8, so the text is refused before the JSON parser sees it.
  put(paths.metadata, "{\"session_id\":\"\xff\"}");
  EXPECT_EQ(read_checkpoint_metadata(paths).error().cause()->message(), "stream did not contain valid UTF-8");

  // Valid JSON with no elements: the reading stage passes and the second stage fails, which
  // changes the outer message.
  put(paths.metadata, "[]");
  auto bad = read_checkpoint_metadata(paths);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(),
            "Failed to deserialize checkpoint metadata: invalid length 0, expected struct CheckpointMetadata with 5 "
            "elements");

  // Hostile files end in an error, not in exhausted memory or stack.
  put(paths.metadata, std::string(2 << 20, ' '));
  // 2 << 20 is 2097152 spaces, twice the limit of 1048576. Spaces are allowed JSON white space, so
  // the error can come only from the size check.
  EXPECT_EQ(read_checkpoint_metadata(paths).error().cause()->message(), "file is larger than 1048576 bytes");
  // About 400 KB, well under the size limit. The 200000 nested arrays sit in an unknown field, so
  // the file is accepted, provided that neither parsing nor freeing them recurses once per level.
  put(paths.metadata, R"({"session_id":"s","start_timestamp":1,"num_bands":2,"x":)" + std::string(200000, '[') +
                          std::string(200000, ']') + "}");
  EXPECT_TRUE(read_checkpoint_metadata(paths));
  // After the first brace a key must follow, so the second brace is already a syntax error.
  put(paths.metadata, std::string(200000, '{'));
  EXPECT_FALSE(read_checkpoint_metadata(paths));

  // The folder "none" was never created, and writing the metadata must not create it.
  auto unwritable = write_checkpoint_metadata(checkpoint_file_paths(dir / "none"), CheckpointMetadata{});
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error().message(), "Failed to write metadata file: " + q(dir / "none/metadata.json"));
}

TEST(CheckpointValidation, EachErrorAndItsText) {
  kavlo::testing::TempDir dir;
  // The table rows keep pointers into this string, so it has to outlive them.
  const std::string good_meta = R"({"session_id":"s","start_timestamp":1,"num_bands":2})";
  struct Case {
    const char* name;
    // Which parts exist on disk: the folder, audio.flac and metadata.json. With a part switched
    // off, the other values for it in the row are not used.
    bool folder, audio, meta;
    const char* meta_text;
    unsigned channels, rate, bits;  // 0: audio.flac is not FLAC
    uint8_t expected;
    // nullopt marks a checkpoint that must validate; the last two such rows also expect a warning
    // in the log.
    std::optional<CheckpointError::Kind> kind;
    std::string text;  // with {f} for the folder and {a} for the audio path
  };
  // The "stereo" row has a flawless file that fails only because one channel is expected.
  // "notflac" leaves its text empty, since the end of that message is the reader's own reason.
  const Case cases[] = {
      {"nofolder", false, false, false, "", 0, 0, 0, 2, CheckpointError::Kind::FolderMissing,
       "Checkpoint folder does not exist: {f}"},
      // No audio wins over broken metadata.
      {"noaudio", true, false, true, "{", 0, 0, 0, 2, CheckpointError::Kind::AudioMissing,
       "audio.flac not found in checkpoint folder: {f}"},
      {"nometa", true, true, false, "", 2, 16000, 16, 2, CheckpointError::Kind::MetadataMissing,
       "metadata.json not found in checkpoint folder: {f}"},
      {"badkind", true, true, true, R"({"session_id":"s","start_timestamp":1,"num_bands":2,"kind":"Meeting"})", 2,
       16000, 16, 2, CheckpointError::Kind::MetadataInvalid,
       "metadata.json is invalid in checkpoint folder: {f} (Failed to deserialize checkpoint metadata: unknown "
       "variant `Meeting`, expected `meeting` or `dictation`)"},
      {"notflac", true, true, true, good_meta.c_str(), 0, 0, 0, 2, CheckpointError::Kind::AudioInvalid, ""},
      {"stereo", true, true, true, good_meta.c_str(), 2, 16000, 16, 1, CheckpointError::Kind::AudioInvalid,
       "Invalid checkpoint audio.flac (expected 1 channels, found 2 channels): {a}"},
      {"ok", true, true, true, good_meta.c_str(), 2, 16000, 16, 2, std::nullopt, ""},
      {"rate", true, true, true, good_meta.c_str(), 1, 44100, 16, 1, std::nullopt, ""},
      {"bits", true, true, true, good_meta.c_str(), 1, 16000, 24, 1, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    // Each row gets a folder named after it, so that no file is left over from an earlier row.
    fs::path folder = dir / c.name;
    auto paths = checkpoint_file_paths(folder);
    if (c.folder) fs::create_directories(folder);
    if (c.meta) put(paths.metadata, c.meta_text);
    if (c.audio) {
      // Zero channels selects a file that is present but does not begin like a FLAC stream.
      if (c.channels) write_flac(paths.audio, c.channels, c.rate, c.bits);
      else put(paths.audio, "RIFF....WAVE");
    }
    // Created just before the call, so that the warnings of this validation can be looked up
    // below.
    vantro::session_runtime::test_support::LogCapture logs;
    auto err = validate_checkpoint(paths, c.expected);
    if (!c.kind) {
      EXPECT_FALSE(err) << c.name << ": " << err->display();
      // A wrong rate or depth must leave the result valid and yet be logged; checking only the
      // result would not notice a lost warning.
      if (c.rate != 16000) EXPECT_TRUE(logs.contains("FLAC file has unexpected sample rate: 44100 Hz (expected 16000 Hz)"));
      if (c.bits != 16) EXPECT_TRUE(logs.contains("FLAC file has unexpected bits per sample: 24 (expected 16)"));
      continue;
    }
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err->kind(), *c.kind) << c.name;
    if (c.text.empty()) {
      // rfind with position 0 tests whether the text starts with the prefix.
      EXPECT_EQ(err->display().rfind("Invalid checkpoint audio.flac (invalid FLAC file format: ", 0), 0u) << err->display();
      continue;
    }
    std::string text = c.text;
    // The markers are three characters long, hence the 3. The folder path and the audio path are
    // quoted in the messages, so q() supplies the quotes.
    if (auto at = text.find("{f}"); at != std::string::npos) text.replace(at, 3, q(folder));
    if (auto at = text.find("{a}"); at != std::string::npos) text.replace(at, 3, q(paths.audio));
    EXPECT_EQ(err->display(), text) << c.name;
  }
}

// Runs `f` on a thread of its own; when it has not returned after 10 s (it
// blocks on a FIFO), the FIFOs get a writer, which releases it, and the
// result says so.
template <typename F>
bool returns_without_blocking(F f, const std::vector<fs::path>& fifos) {
  // The promise cannot be copied, but a shared pointer to it can, and the thread keeps its own
  // copy for as long as it runs.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  std::thread t([f, done] {
    f();
    done->set_value();
  });
  // The answer is fixed here, before any FIFO is touched, so a call that had to be released still
  // counts as blocked.
  const bool in_time = finished.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // When the call came back in time, the first wait is ready at once and no FIFO is opened.
  // Otherwise the loop goes on, because after the first FIFO the call may block again.
  while (finished.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
    for (const auto& p : fifos) {
      // With O_NONBLOCK this open fails at once when the FIFO has no reader. When it succeeds, a
      // reader was waiting; the close that follows gives that reader an end of file.
      int fd = ::open(p.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
  // The thread must be over before returning, because `f` may refer to local variables of the
  // caller.
  t.join();
  return in_time;
}

// The special files pass the existence checks, so the refusal has to come from the opening step,
// without waiting for a writer on a FIFO.
TEST(CheckpointValidation, OnlyRegularFilesAreOpened) {
  kavlo::testing::TempDir dir;
  const std::string meta = R"({"session_id":"s","start_timestamp":1,"num_bands":2})";
  struct Case {
    const char* name;
    // At most one of the three is set in a row, so the kind of error points to the file that is
    // not regular.
    bool fifo_meta, fifo_audio, dir_audio;
    CheckpointError::Kind kind;
    std::string text;
  } cases[] = {
      {"fifo-meta", true, false, false, CheckpointError::Kind::MetadataInvalid,
       "metadata.json is invalid in checkpoint folder: {f} (Failed to read metadata file: {m}: not a regular file)"},
      {"fifo-audio", false, true, false, CheckpointError::Kind::AudioInvalid,
       "Invalid checkpoint audio.flac (failed to open file: not a regular file): {a}"},
      {"dir-audio", false, false, true, CheckpointError::Kind::AudioInvalid,
       "Invalid checkpoint audio.flac (failed to open file: not a regular file): {a}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto paths = checkpoint_file_paths(dir / c.name);
    fs::create_directories(paths.folder);
    std::vector<fs::path> fifos;
    // A FIFO that is made is also listed in `fifos`, so that a blocked call can be released and
    // the test ends with a failure instead of hanging.
    if (c.fifo_meta) {
      ASSERT_EQ(::mkfifo(paths.metadata.c_str(), 0600), 0);
      fifos.push_back(paths.metadata);
    } else {
      put(paths.metadata, meta);
    }
    if (c.fifo_audio) {
      ASSERT_EQ(::mkfifo(paths.audio.c_str(), 0600), 0);
      fifos.push_back(paths.audio);
    } else if (c.dir_audio) {
      fs::create_directories(paths.audio);
    } else {
      write_flac(paths.audio, 2, 16000, 16);
    }
    std::optional<CheckpointError> err;
    // Starts as an error with a text of its own; if read_flac_stream_info were not run, the
    // comparison at the end would fail on "not run".
    kavlo::Result<FlacStreamInfo> info = kavlo::fail("not run");
    ASSERT_TRUE(returns_without_blocking(
        [&] {
          err = validate_checkpoint(paths, 2);
          // In the "fifo-meta" row the audio is a good FLAC file, so reading it would succeed and
          // has nothing to show here.
          if (!c.fifo_meta) info = read_flac_stream_info(paths.audio);
        },
        fifos));
    ASSERT_TRUE(err);
    EXPECT_EQ(err->kind(), c.kind);
    std::string text = c.text;
    // Each marker is replaced only where the row's text has it; {m} occurs in the metadata row
    // alone.
    if (auto at = text.find("{f}"); at != std::string::npos) text.replace(at, 3, q(paths.folder));
    if (auto at = text.find("{m}"); at != std::string::npos) text.replace(at, 3, q(paths.metadata));
    if (auto at = text.find("{a}"); at != std::string::npos) text.replace(at, 3, q(paths.audio));
    EXPECT_EQ(err->display(), text);
    if (!c.fifo_meta) {
      ASSERT_FALSE(info);
      // Called directly, the reader gives the bare reason; the words "failed to open file" are
      // added by validate_checkpoint.
      EXPECT_EQ(info.error().display(), "not a regular file");
    }
  }
}

// Covers the three JSON files a checkpoint writes, each through its own function.
TEST(CheckpointFolder, FilesAreWrittenWithoutFollowingALink) {
  kavlo::testing::TempDir dir;
  auto paths = checkpoint_file_paths(dir / "ckpt");
  ASSERT_TRUE(create_checkpoint_folder(paths.folder));
  const fs::path victim = dir / "victim.txt";
  put(victim, "keep me");
  // The links point to an existing file that could be written, so a write that followed one would
  // succeed and change it.
  for (const auto& p : {paths.metadata, paths.grpc_people, paths.meeting_analysis}) fs::create_symlink(victim, p);
  EXPECT_FALSE(write_checkpoint_metadata(paths, CheckpointMetadata{"s", 1, 1, 2, CheckpointKind::Meeting}));
  EXPECT_FALSE(write_checkpoint_people(paths, {{"Ann", "a"}}));
  EXPECT_FALSE(append_checkpoint_meeting_analysis(paths, CheckpointMeetingAnalysis{}));
  // The errors alone would not be enough: a call could empty the target first and fail afterwards.
  EXPECT_EQ(slurp(victim), "keep me");
}

// The errors are built without any file on disk; the paths are plain values that are never opened.
TEST(CheckpointValidation, ErrorValuesCarryTheirKindAndDebugForm) {
  auto e = CheckpointError::audio_invalid("/x/audio.flac", "why");
  EXPECT_EQ(e.debug(), "AudioInvalid { audio: \"/x/audio.flac\", reason: \"why\" }");
  EXPECT_EQ(CheckpointError::folder_missing("/x").debug(), "FolderMissing { folder: \"/x\" }");
  auto err = e.to_error();
  // The code, not the text, tells callers which kind failed, so it is checked for two different
  // kinds.
  EXPECT_EQ(err.code(), error_kind::kCheckpointAudioInvalid);
  EXPECT_EQ(err.display(), "Invalid checkpoint audio.flac (why): \"/x/audio.flac\"");
  EXPECT_EQ(CheckpointError::metadata_missing("/x").to_error().code(), error_kind::kCheckpointMetadataMissing);
}

// Only the last extension of the last path component is replaced: "a.tar.gz" keeps "a.tar", and
// the dots in "/a.b/" or "com.x.app" belong to folders. A name without an extension gets the new
// ending added.
TEST(IntermediateFlacPath, ReplacesTheFileNamesExtensionOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"/rec/audio.flac", "/rec/audio.intermediate.flac"},
      {"/rec/out.m4a", "/rec/out.intermediate.flac"},
      {"/a.b/audio", "/a.b/audio.intermediate.flac"},
      {"/Users/x/Library/com.x.app/session", "/Users/x/Library/com.x.app/session.intermediate.flac"},
      {"audio", "audio.intermediate.flac"},
      {"a.tar.gz", "a.tar.intermediate.flac"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(intermediate_flac_path(in), out) << in;
}

TEST(CheckpointMeetingAnalysis, LinesAreAppendedCompactAndReadBack) {
  kavlo::testing::TempDir dir;
  auto paths = checkpoint_file_paths(dir.path());
  // A log that was never written reads as an empty list, not as an error.
  auto none = read_checkpoint_meeting_analysis_lines(paths);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  CheckpointMeetingAnalysis first;
  first.analysis.title = "Standup";
  first.analysis.image = "data:image/jpeg;base64,xx";  // never stored
  // The attendee's image is set here too, and the expected line below has null in both image
  // places.
  first.analysis.attendees = {{"Ann", true, std::string("img"), std::string("u1"), AttendeeMatchSource::User}};
  first.elapsed_nanos = 1500;
  // No title and one attendee without uuid or source, so the absent values must be written as
  // null, not left out.
  CheckpointMeetingAnalysis second;
  second.analysis.attendees = {{"Ann", false, std::nullopt, std::string("u1"), AttendeeMatchSource::User},
                               {"Bo", true, std::nullopt, std::nullopt, std::nullopt}};
  second.elapsed_nanos = 2500;
  ASSERT_TRUE(append_checkpoint_meeting_analysis(paths, first));
  ASSERT_TRUE(append_checkpoint_meeting_analysis(paths, second));

  // One compact object per line with a newline after each, also after the last, so the next append
  // starts on a fresh line.
  EXPECT_EQ(slurp(paths.meeting_analysis),
            R"({"title":"Standup","id":null,"attendees":[{"name":"Ann","is_speaking":true,"image":null,"uuid":"u1","match_source":"user"}],"image":null,"elapsed_nanos":1500})"
            "\n"
            R"({"title":null,"id":null,"attendees":[{"name":"Ann","is_speaking":false,"image":null,"uuid":"u1","match_source":"user"},{"name":"Bo","is_speaking":true,"image":null,"uuid":null,"match_source":null}],"image":null,"elapsed_nanos":2500})"
            "\n");
  auto lines = read_checkpoint_meeting_analysis_lines(paths);
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 2u);
  // The second entry is compared because it holds no images; the first could not come back equal,
  // since its images are dropped on writing.
  auto back = parse_checkpoint_meeting_analysis((*lines)[1]);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, second);
  // A line without elapsed_nanos is still accepted, and the field then stays empty instead of
  // becoming 0.
  auto legacy = parse_checkpoint_meeting_analysis(R"({"title":"t","id":"i","attendees":[],"image":null})");
  ASSERT_TRUE(legacy);
  EXPECT_FALSE(legacy->elapsed_nanos);
  // The attendee has no name, which is required.
  EXPECT_FALSE(parse_checkpoint_meeting_analysis(R"({"attendees":[{"is_speaking":true}]})"));

  auto unwritable = append_checkpoint_meeting_analysis(checkpoint_file_paths(dir / "none"), first);
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error().message(), "Failed to open meeting_analysis file: " + q(dir / "none/meeting_analysis.json"));
}

TEST(CheckpointMeetingAnalysis, StrictLineReading) {
  struct Case {
    const char* line;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {R"({"attendees":[]})", nullptr},
      {R"({"attendees":[],"app":"zoom"})", nullptr},
      {R"({"attendees":[{"name":"A","is_speaking":false,"match_source":null}]})", nullptr},
      {R"({"attendees":[{"name":"A","is_speaking":false}]})", nullptr},
      {R"({"attendees":[],"elapsed_nanos":18446744073709551615} )", nullptr},
      {R"({"title":"a","title":"b","attendees":[]})", "duplicate field `title`"},
      {R"({"attendees":[{"name":"A","name":"B","is_speaking":true}]})", "duplicate field `name`"},
      {R"({"title":"a"})", "missing field `attendees`"},
      {R"({"attendees":null})", "invalid type: null, expected a sequence"},
      {R"({"attendees":[{"name":"A"}]})", "missing field `is_speaking`"},
      {R"({"attendees":[{"name":"A","is_speaking":"true"}]})", "invalid type: string \"true\", expected a boolean"},
      {R"({"attendees":[7]})", "invalid type: integer `7`, expected struct MeetingAttendee"},
      // The array form: the five values in declaration order.
      {R"({"attendees":[["A",null,true,null,"user"]]})", nullptr},
      {R"({"attendees":[["A","u",false]]})", "invalid length 3, expected struct MeetingAttendee with 5 elements"},
      {R"({"attendees":[["A",null,true,null,null,1]]})", "invalid length 6, expected fewer elements in array"},
      {R"({"attendees":[["A",null,"yes",null,null]]})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"attendees":[["A",null,true,null,"bot"]]})", "unknown variant `bot`"},
      {R"({"attendees":[{"name":"A","is_speaking":true,"match_source":"bot"}]})",
       "unknown variant `bot`, expected one of `meeting`, `user`, `virtual`"},
      {R"({"attendees":[],"elapsed_nanos":-1})", "invalid type: integer `-1`, expected u64"},
      {R"({"attendees":[],"elapsed_nanos":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"attendees":[],"elapsed_nanos":18446744073709551616})", "expected u64"},
      {R"([])", "invalid type: sequence, expected struct CheckpointMeetingAnalysis"},
      {R"({"attendees":[]} {"attendees":[]})", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto r = parse_checkpoint_meeting_analysis(c.line);
    if (!c.error) {
      EXPECT_TRUE(r) << c.line << ": " << r.error().display();
      continue;
    }
    ASSERT_FALSE(r) << c.line;
    // Looks for the expected text anywhere in the message, because some rows give only a part of
    // it.
    EXPECT_NE(r.error().display().find(c.error), std::string::npos) << c.line << ": " << r.error().display();
  }
  auto bare = parse_checkpoint_meeting_analysis(R"({"attendees":[]})");
  // With an empty attendee list the result equals a default-constructed analysis, so absent fields
  // must not be filled with anything else.
  EXPECT_EQ(*bare, CheckpointMeetingAnalysis{});
  // The array form runs name, uuid, is_speaking, image, match_source, which differs from the key
  // order the writer uses. Distinct values in all five places make a swap visible.
  auto positional = parse_checkpoint_meeting_analysis(R"({"attendees":[["Ann","u1",true,"data:x","virtual"]]})");
  ASSERT_TRUE(positional);
  const MeetingAttendee& a = positional->analysis.attendees.at(0);
  EXPECT_EQ(a.name, "Ann");
  EXPECT_EQ(a.uuid, "u1");
  EXPECT_TRUE(a.is_speaking);
  EXPECT_EQ(a.image, "data:x");
  EXPECT_EQ(a.match_source, AttendeeMatchSource::Virtual);
}

TEST(CheckpointPeople, SortedDedupedWrittenCompactAndReadBack) {
  kavlo::testing::TempDir dir;
  auto paths = checkpoint_file_paths(dir.path());
  // As with the analysis log, a missing file means an empty list.
  auto none = read_checkpoint_people(paths);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // Two entries share the uuid "a": the first, "Ann", is kept and "Ann again" is dropped. The
  // input starts with "Cy", so the expected order shows that the list is sorted as well.
  auto people = dedup_people_by_uuid({{"Cy", "c"}, {"Ann", "a"}, {"Ann again", "a"}, {"Bo", "b"}});
  ASSERT_TRUE(write_checkpoint_people(paths, people));
  EXPECT_EQ(slurp(paths.grpc_people), R"([{"name":"Ann","uuid":"a"},{"name":"Bo","uuid":"b"},{"name":"Cy","uuid":"c"}])");
  auto back = read_checkpoint_people(paths);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, people);

  // The shorter list must replace the earlier one completely; leftover bytes after "[]" would
  // break the next read.
  ASSERT_TRUE(write_checkpoint_people(paths, {}));
  EXPECT_EQ(slurp(paths.grpc_people), "[]");

  // Each row fails at a different point: a wrong value type, a missing field, a repeated key, an
  // element that is not an object, and a top level that is not a list.
  const std::pair<const char*, const char*> bad_files[] = {
      {R"([{"name":1,"uuid":"a"}])", "invalid type: integer `1`, expected a string"},
      {R"([{"name":"A"}])", "missing field `uuid`"},
      {R"([{"name":"A","uuid":"a","uuid":"b"}])", "duplicate field `uuid`"},
      {R"(["A"])", "invalid type: string \"A\", expected struct PeopleCandidate"},
      {R"({})", "expected a sequence"},
  };
  for (const auto& [text, why] : bad_files) {
    put(paths.grpc_people, text);
    auto bad = read_checkpoint_people(paths);
    ASSERT_FALSE(bad) << text;
    // The outer message is the same for every row; the reason is in the cause, which display()
    // includes.
    EXPECT_EQ(bad.error().message(), "Failed to deserialize grpc_people");
    EXPECT_NE(bad.error().display().find(why), std::string::npos) << bad.error().display();
  }
}

// A checkpoint as a recording session writes it: the folder, the metadata,
// the stereo FLAC of the audio writers. It validates and reads back.
TEST(CheckpointFolder, AWrittenMeetingCheckpointValidatesAndReadsBack) {
  kavlo::testing::TempDir dir;
  // Neither "rec" nor "one" exists yet, so the folder call has to create both levels.
  auto paths = checkpoint_file_paths(dir / "rec" / "one");
  ASSERT_TRUE(create_checkpoint_folder(paths.folder));
  const CheckpointMetadata meta{"rec-1", 3, 99, 24, CheckpointKind::Meeting};
  ASSERT_TRUE(write_checkpoint_metadata(paths, meta));
  auto writer = vantro::voice_engine::codec::FlacStereoWriter::create(std::optional<fs::path>(paths.audio));
  ASSERT_TRUE(writer);
  // Each side gets 4000 samples with opposite signs.
  ASSERT_TRUE((*writer)->write(std::vector<int16_t>(4000, 100), std::vector<int16_t>(4000, -100)));
  // The writer has to be finalized before the file is checked, so that the stream information is
  // complete.
  ASSERT_TRUE((*writer)->finalize());

  // The result is an optional error, so false means that the checkpoint is valid.
  EXPECT_FALSE(validate_checkpoint(paths, 2));
  auto info = read_flac_stream_info(paths.audio);
  ASSERT_TRUE(info);
  // Samples are counted per channel: 4000 left and 4000 right give 4000, not 8000.
  EXPECT_EQ(info->total_samples, 4000u);
  EXPECT_EQ(read_checkpoint_metadata(paths), meta);
  // The same files fail when one channel is expected, and detail() holds the reason alone, without
  // the path that display() adds.
  auto as_dictation = validate_checkpoint(paths, 1);
  ASSERT_TRUE(as_dictation);
  EXPECT_EQ(as_dictation->detail(), "expected 1 channels, found 2 channels");
}

// Offline meeting processing of a sox-made stereo checkpoint file on
// scripted models: order, ids, speakers, time mapping, languages, cleanup
// in batches of 8, people, progress and cancellation.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include <kavlo/testing/gguf_writer.hpp>

#include "meeting_fakes.hpp"
#include "kavlo/testing/log_capture.hpp"
#include "vantro/voice_engine/meeting/offline.hpp"

namespace {

using namespace vantro::voice_engine::meeting;
using vantro::voice_engine::Transcript;
using vantro::voice_engine::TranscriptTrack;
using meeting_test::Fakes;
namespace ve = vantro::voice_engine;

using Ranges = std::vector<std::tuple<double, double, float>>;

// The sign flips with each sample, so the mean magnitude and the peak both equal the given level,
// and the fakes read exactly what the test wrote. Ranges are in seconds at 16 kHz; a range past
// the end is cut off, and a later one overwrites an earlier one.
std::vector<float> track(double seconds, const Ranges& speech) {
  std::vector<float> x(size_t(seconds * 16000), 0.0f);
  for (auto [a, b, level] : speech)
    for (size_t i = size_t(a * 16000); i < size_t(b * 16000) && i < x.size(); ++i) x[i] = (i % 2 ? level : -level);
  return x;
}

// Interleaved 16-bit samples through sox into a FLAC file.
std::filesystem::path write_flac(const kavlo::testing::TempDir& dir, const std::vector<float>& left,
                                 const std::vector<float>* right, const std::string& name = "audio.flac") {
  const auto raw = dir / (name + ".raw");
  {
    // The stream lives in its own block so that it is closed, and its data written out, before sox
    // opens the file.
    std::ofstream out(raw, std::ios::binary);
    for (size_t i = 0; i < left.size(); ++i) {
      for (int ch = 0; ch < (right ? 2 : 1); ++ch) {
        // The left channel sets the length: a shorter right one is filled up with silence, a
        // longer one is cut.
        const float v = ch == 0 ? left[i] : (i < right->size() ? (*right)[i] : 0.0f);
        // Clamping first keeps the product within the 16-bit range: 1.0 becomes 32767, and 1.2
        // does too instead of overflowing.
        const int16_t s = int16_t(std::lround(std::clamp(v, -1.0f, 1.0f) * 32767.0f));
        out.write(reinterpret_cast<const char*>(&s), 2);
      }
    }
  }
  const auto flac = dir / name;
  // Raw samples carry no header, so rate, encoding, width and channel count all have to be given
  // here and must agree with the loop above.
  const std::string cmd = "sox -t raw -r 16000 -e signed -b 16 -c " + std::to_string(right ? 2 : 1) + " '" +
                          raw.string() + "' '" + flac.string() + "' 2>/dev/null";
  // Needs sox on the path. A failure is reported here, but the test goes on with the path as it
  // is.
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::filesystem::remove(raw);
  return flac;
}

// Five mic turns of one voice; five system turns alternating two voices.
struct Meeting {
  // Kept as a member so that the directory lives as long as the path into it.
  kavlo::testing::TempDir dir;
  std::filesystem::path flac;
  Meeting() {
    // Turn k starts at 0.5 + 4.5k seconds on the microphone and at 2.75 + 4.5k on the system
    // track. The tracks therefore alternate with 1.25 s of silence between turns, and the expected
    // order is unambiguous.
    const auto mic = track(23, {{0.5, 1.5, 0.5f}, {5.0, 6.0, 0.5f}, {9.5, 10.5, 0.5f}, {14.0, 15.0, 0.5f}, {18.5, 19.5, 0.5f}});
    // 0.9 is above both the 0.8 limit for speaker 1 and the 0.7 peak for "de"; 0.4 gives speaker 0
    // and "en". Voice and language thus change together from turn to turn.
    const auto sys = track(23, {{2.75, 3.75, 0.9f}, {7.25, 8.25, 0.4f}, {11.75, 12.75, 0.9f}, {16.25, 17.25, 0.4f},
                                {20.75, 21.75, 0.9f}});
    flac = write_flac(dir, mic, &sys);
  }
};

struct Progress {
  std::vector<std::pair<OfflineStage, double>> reports;
  // The callback points to this object, which must outlive the run.
  OfflineProgress sink() {
    return [this](OfflineStage s, double f) { reports.emplace_back(s, f); };
  }
  // Fractions are compared exactly and order is not looked at; tests that care about order use
  // front() and back().
  bool has(OfflineStage s, double f) const {
    return std::find(reports.begin(), reports.end(), std::pair{s, f}) != reports.end();
  }
};

ve::CheckpointMeetingAnalysis snapshot(std::optional<uint64_t> elapsed_ns, std::vector<std::string> speaking) {
  ve::CheckpointMeetingAnalysis a;
  a.elapsed_nanos = elapsed_ns;
  for (auto& id : speaking) {
    ve::MeetingAttendee m;
    m.name = id;
    // The blanks around the id are deliberate: tests expect the bare id back, which holds only if
    // the mapping trims it.
    m.uuid = "  " + id + " ";
    m.is_speaking = true;
    a.analysis.attendees.push_back(m);
  }
  return a;
}

// The full path in one run. Because the turns alternate, even entries must be the microphone's and
// odd ones the system's, and i / 2 is the turn: entry 7 is system turn 3, starting at 16.25 s,
// with speaker 0, "p-zero" and "en".
TEST(OfflineMeeting, DiarizedStereoCheckpointGivesTheOrderedCleanedTranscript) {
  Meeting meeting;
  Fakes f;
  Progress progress;
  LocalMeetingStreamConfig config;
  config.user_people_id = "me";
  // The three timed snapshots fall inside the first three system turns: 3.2 s in 2.75 to 3.75, 7.7
  // s in 7.25 to 8.25 and 12.2 s in 11.75 to 12.75. "me" is also speaking in the first, but is the
  // user and must not be matched to a system voice. The last has no time and takes the legacy
  // path.
  config.analysis_snapshots = std::vector<ve::CheckpointMeetingAnalysis>{
      snapshot(3'200'000'000ull, {"p-one", "me"}), snapshot(7'700'000'000ull, {"p-zero"}),
      snapshot(12'200'000'000ull, {"p-one"}), snapshot(std::nullopt, {"p-zero"})};
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  // Created before the run so that the run's messages are captured.
  kavlo::testing::LogCapture logs;
  auto r = run_offline_meeting(meeting.flac, config, progress.sink(), cancel, f.parts());
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->transcripts.size(), 10u);
  const char* sys_speakers[] = {"sys_1", "sys_0", "sys_1", "sys_0", "sys_1"};
  for (size_t i = 0; i < 10; ++i) {
    const auto& t = r->transcripts[i];
    const size_t turn = i / 2;
    EXPECT_TRUE(t.is_final);
    EXPECT_TRUE(t.text.ends_with(" (clean)")) << t.text;
    if (i % 2 == 0) {
      EXPECT_EQ(t.track, TranscriptTrack::Microphone);
      EXPECT_EQ(t.uuid, fmt::format("local-offline-Microphone-{}", turn));
      EXPECT_EQ(t.speaker, "mic_1");
      EXPECT_EQ(t.people, "me");
      EXPECT_NEAR(t.start_time, 0.5 + 4.5 * double(turn), 0.1);
      EXPECT_NEAR(t.end_time, 1.5 + 4.5 * double(turn), 0.3);
      EXPECT_EQ(t.detected_language, "en");
    } else {
      EXPECT_EQ(t.track, TranscriptTrack::System);
      // Only the prefix is checked here, while microphone ids are checked with their number.
      EXPECT_TRUE(t.uuid.starts_with("local-offline-System-")) << t.uuid;
      EXPECT_EQ(t.speaker, sys_speakers[turn]);
      EXPECT_EQ(t.people, turn % 2 ? "p-zero" : "p-one");
      EXPECT_NEAR(t.start_time, 2.75 + 4.5 * double(turn), 0.1);
      EXPECT_EQ(t.detected_language, turn % 2 ? "en" : "de");
    }
  }
  // Five microphone turns and the two system turns at 0.4 are "en"; the three at 0.9 are "de".
  EXPECT_EQ(r->language, "en");  // 7 of 10
  EXPECT_EQ(r->duration_ns, 23'000'000'000ull);
  EXPECT_DOUBLE_EQ(r->duration_seconds, 23.0);
  EXPECT_EQ(r->unused, 0.0);
  // Cleanup in batches of 8 with the recent texts as context.
  EXPECT_EQ(f.batch_sizes, (std::vector<size_t>{8, 2}));
  ASSERT_EQ(f.batch_contexts.size(), 2u);
  EXPECT_TRUE(f.batch_contexts[0].empty());
  // The second batch gets the eight texts of the first as context; the first had none before it.
  EXPECT_EQ(f.batch_contexts[1].size(), 8u);
  // Progress: diarizing, running, polishing.
  ASSERT_FALSE(progress.reports.empty());
  EXPECT_EQ(progress.reports.front(), (std::pair{OfflineStage::Diarizing, 0.0}));
  EXPECT_TRUE(progress.has(OfflineStage::Diarizing, 0.5));
  EXPECT_TRUE(progress.has(OfflineStage::Diarizing, 1.0));
  EXPECT_TRUE(progress.has(OfflineStage::Transcribing, 0.0));
  EXPECT_TRUE(progress.has(OfflineStage::Transcribing, 1.0));
  EXPECT_TRUE(progress.has(OfflineStage::CleaningUp, 0.0));
  // 0.8 is the first batch done: 8 of 10 texts.
  EXPECT_TRUE(progress.has(OfflineStage::CleaningUp, 0.8));
  EXPECT_EQ(progress.reports.back(), (std::pair{OfflineStage::CleaningUp, 1.0}));
  auto legacy = logs.find("Legacy checkpoint without elapsed_nanos; interpolating timestamps from line index");
  ASSERT_TRUE(legacy);
  // One of the four snapshots lacks a time; captured fields are compared as text.
  EXPECT_EQ(kavlo::testing::LogCapture::field(*legacy, "missing_timestamps"), "1");
  EXPECT_GT(logs.count("offline meeting: sys speaker-to-people mapping"), 0u);
}

TEST(OfflineMeeting, FailedDiarizationFallsBackToSegmentsAndSkippedCleanupKeepsTexts) {
  Meeting meeting;
  Fakes f;
  // The model loads but its diarize call fails. That is survivable: speech segments take the place
  // of speaker spans. A factory that fails ends the run instead, as the last case of
  // ErrorsAndCancellation shows.
  f.offline = []() -> kavlo::Result<std::unique_ptr<OfflineDiarizer>> {
    auto d = std::make_unique<meeting_test::ScriptedOffline>();
    d->fail = true;
    return std::unique_ptr<OfflineDiarizer>(std::move(d));
  };
  LocalMeetingStreamConfig config;
  config.skip_llm_cleanup = true;
  config.stream_id = "s9";
  Progress progress;
  // A null flag is accepted and means the run cannot be cancelled.
  auto r = run_offline_meeting(meeting.flac, config, progress.sink(), nullptr, f.parts());
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->transcripts.size(), 10u);
  // The stream id takes the place of "offline" in the ids, and each track counts from 0, so the
  // last of ten entries is system number 4.
  EXPECT_EQ(r->transcripts[0].uuid, "local-s9-Microphone-0-fallback");
  EXPECT_EQ(r->transcripts[9].uuid, "local-s9-System-4-fallback");
  for (const auto& t : r->transcripts) {
    // Without diarization there is no speaker and hence nobody to match; the texts stay as
    // recognised because cleanup is skipped.
    EXPECT_FALSE(t.speaker);
    EXPECT_FALSE(t.text.ends_with("(clean)"));
    EXPECT_FALSE(t.people);
  }
  // No batch recorded shows that the cleanup callback was not called at all.
  EXPECT_TRUE(f.batch_sizes.empty());
  // (2, 1.0) repeats the fraction of (1, 1.0): one state update for both.
  EXPECT_EQ(progress.reports.back(), (std::pair{OfflineStage::Transcribing, 1.0}));
}

TEST(OfflineMeeting, ErrorsAndCancellation) {
  Meeting meeting;
  {
    // Not stereo.
    kavlo::testing::TempDir dir;
    const auto mono = write_flac(dir, track(1, {}), nullptr, "mono.flac");
    Fakes f;
    auto r = run_offline_meeting(mono, {}, {}, nullptr, f.parts());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "create replay recorders for offline meeting: Only stereo (2-channel) FLAC files are supported for replay");
  }
  {
    // Audio that does not decode to its end: refused, not transcribed as far as it goes.
    kavlo::testing::TempDir dir;
    // Works on a copy, since later cases still read meeting.flac.
    const auto damaged = dir / "damaged.flac";
    std::filesystem::copy_file(meeting.flac, damaged);
    std::fstream io(damaged, std::ios::in | std::ios::out | std::ios::binary);
    // Overwriting the middle leaves the header at the front intact, so the file still opens as
    // stereo and fails while its samples are decoded.
    io.seekp(std::streamoff(std::filesystem::file_size(damaged) / 2));
    io.write(std::string(64, '\x5a').data(), 64);
    // Closed before the run so that the changed bytes are in the file when it is read.
    io.close();
    Fakes f;
    auto r = run_offline_meeting(damaged, {}, {}, nullptr, f.parts());
    ASSERT_FALSE(r);
    // rfind with position 0 tests for a prefix; the decoder's own words after it are left open.
    EXPECT_EQ(r.error().display().rfind("create replay recorders for offline meeting: Failed to read FLAC samples: ", 0), 0u)
        << r.error().display();
    // The whole file is decoded before any recognition starts, so the good first half is not
    // transcribed either.
    EXPECT_EQ(f.asr->calls.load(), 0);
  }
  {
    // The run stops at the next check once the flag is set.
    Fakes f;
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    // The flag is set from inside the progress callback at the first transcribing report, after
    // diarization. Zero recogniser calls then shows that it is checked before the first batch.
    auto r = run_offline_meeting(
        meeting.flac, {}, [&](OfflineStage s, double) { if (s == OfflineStage::Transcribing) cancel->store(true); },
        cancel, f.parts());
    ASSERT_FALSE(r);
    EXPECT_TRUE(ve::is_offline_meeting_cancelled(r.error()));
    EXPECT_EQ(r.error().display(), "Offline meeting processing was cancelled");
    EXPECT_EQ(f.asr->calls.load(), 0);
  }
  {
    // A short ASR answer fails the run.
    Fakes f;
    // The batch returns one result fewer than it was given slices, which would leave a piece
    // without its text.
    f.asr->short_batch = true;
    auto r = run_offline_meeting(meeting.flac, {}, {}, nullptr, f.parts());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().display().find("results for"), std::string::npos) << r.error().display();
  }
  {
    // No model: the run fails with its error.
    Fakes f;
    // Here the factory itself fails, so there is no fallback to segments, and its message comes
    // back unchanged.
    f.offline = []() -> kavlo::Result<std::unique_ptr<OfflineDiarizer>> { return kavlo::fail("model is shutting down"); };
    auto r = run_offline_meeting(meeting.flac, {}, {}, nullptr, f.parts());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "model is shutting down");
  }
}

// With no speech there are no texts and so no language to choose, yet this is a success. The
// duration comes from the file's 3 s, not from the speech found in it.
TEST(OfflineMeeting, SilenceGivesNoTranscriptAndTheFileDuration) {
  kavlo::testing::TempDir dir;
  const auto silent = track(3, {});
  const auto flac = write_flac(dir, silent, &silent);
  Fakes f;
  auto r = run_offline_meeting(flac, {}, {}, nullptr, f.parts());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->transcripts.empty());
  EXPECT_FALSE(r->language);
  EXPECT_EQ(r->duration_ns, 3'000'000'000ull);
}

TEST(OfflineDiarization, SpanCleanupAndPositions) {
  // Same-speaker neighbours merge up to 48000 samples apart; overlaps are trimmed or absorbed.
  auto merged = resolve_overlapping_asr_spans({{0, 0, 1000}, {0, 49000, 60000}, {0, 108001, 120000}}, "microphone");
  EXPECT_EQ(merged, (std::vector<DiarSpan>{{0, 0, 60000}, {0, 108001, 120000}}));
  // Trimming the second span to start at 10000 leaves 3999 samples, too few to stand alone, so the
  // first speaker absorbs them. With 4000 left, in the next check, the span survives.
  EXPECT_EQ(resolve_overlapping_asr_spans({{0, 0, 10000}, {1, 5000, 13999}}, "system"),
            (std::vector<DiarSpan>{{0, 0, 13999}}));
  EXPECT_EQ(resolve_overlapping_asr_spans({{0, 0, 10000}, {1, 5000, 14000}}, "system"),
            (std::vector<DiarSpan>{{0, 0, 10000}, {1, 10000, 14000}}));

  ConcatenatedSpeech c;
  c.samples.assign(30000, 0.1f);
  // Each entry holds a start in the joined speech, the start on the track and a length. Joined
  // samples 0 to 10000 lie at 16000 on the track, and 10000 to 30000 at 100000.
  c.map = {{0, 16000, 10000}, {10000, 100000, 20000}};
  std::vector<DiarSpan> spans{{0, 0, 12000}};
  extend_last_span(c, spans);
  EXPECT_EQ(spans[0].end, 20000u);  // at most 8000 further
  // 28000 + 8000 would be 36000, past the end of the joined speech at 30000.
  spans = {{0, 0, 28000}};
  extend_last_span(c, spans);
  EXPECT_EQ(spans[0].end, 30000u);  // never beyond its segment
  // The span crosses the joint at 10000 and is split there: 5000 maps to 16000 + 5000, and the
  // rest runs from 100000 to 105000. Both parts keep the speaker.
  EXPECT_EQ(map_spans_to_track({{2, 5000, 15000}}, c),
            (std::vector<DiarSpan>{{2, 21000, 26000}, {2, 100000, 105000}}));
}

TEST(OfflineDiarization, LongRecordingsRunBothTracksThroughOneBatch) {
  // Reports one speaker talking in each whole frame on both tracks, whatever the samples are. Even
  // padding after a track's end counts as speech, which is what makes the clamping visible.
  struct Batch final : DiarizerBatch {
    size_t* pushes;
    std::array<SpeakerFrameProbs, 2> push(const float*, const float*, size_t n) override {
      ++*pushes;
      std::array<SpeakerFrameProbs, 2> out;
      for (auto& o : out) {
        o.n_frames = int64_t(n / 1280);
        o.n_speakers = 1;
        o.probs.assign(size_t(o.n_frames), 0.9f);
      }
      return out;
    }
    std::array<SpeakerFrameProbs, 2> flush() override { return {}; }
  };
  struct Model final : OfflineDiarizer {
    size_t pushes = 0;
    // Both single-track calls fail, so the test can succeed only through create_batch.
    kavlo::Result<SpeakerFrameProbs> diarize(std::span<const float>) override { return kavlo::fail("unused"); }
    kavlo::Result<SpeakerFrameProbs> diarize_streaming(std::span<const float>) override { return kavlo::fail("unused"); }
    kavlo::Result<std::unique_ptr<DiarizerBatch>> create_batch() override {
      auto b = std::make_unique<Batch>();
      // The counter lives in the model, so the model has to outlive its batches.
      b->pushes = &pushes;
      return std::unique_ptr<DiarizerBatch>(std::move(b));
    }
  };
  // The pointer returned by the factory takes ownership, so this factory serves a single call.
  auto* model = new Model;
  OfflineDiarizerFactory factory = [&]() -> kavlo::Result<std::unique_ptr<OfflineDiarizer>> {
    return std::unique_ptr<OfflineDiarizer>(model);
  };
  ConcatenatedSpeech mic, sys;
  // The microphone holds 90 s plus one sample, the system track only 10 s. Since a push has one
  // length for both, the shorter track has to be filled up to the longer one.
  mic.samples.assign(1'440'001, 0.3f);
  mic.map = {{0, 0, 1'440'001}};
  sys.samples.assign(160'000, 0.3f);
  sys.map = {{0, 0, 160'000}};
  Progress progress;
  ProgressThrottle throttle{progress.sink()};
  std::atomic<bool> cancel{false};
  auto r = diarize_offline_batched(mic, sys, throttle, cancel, factory);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first.kind, TrackDiarization::Kind::Spans);
  EXPECT_EQ(r->second.spans.back().end, 160'000u);  // clamped to its own speech
  EXPECT_TRUE(progress.has(OfflineStage::Diarizing, 1.0));
  // Progress must move in many steps during the batch, not just at start and end.
  EXPECT_GT(progress.reports.size(), 50u);
}

TEST(OfflineAssembly, SpeakerToPeopleMapping) {
  // At 16 kHz speaker 0 talks from 0 to 10 s and speaker 1 from 10 to 20 s. A snapshot at exactly
  // 10 s belongs to speaker 1, and the one at 40 s lies outside both, so "z" gets no vote.
  std::vector<DiarSpan> spans{{0, 0, 160000}, {1, 160000, 320000}};
  // Legacy lines at position i of n get duration * i / n: 0 s, 5 s, 10 s.
  std::vector<ve::CheckpointMeetingAnalysis> snaps{
      snapshot(std::nullopt, {"a"}), snapshot(std::nullopt, {"a"}), snapshot(std::nullopt, {"b"}),
      snapshot(15'000'000'000ull, {"b", "u"}), snapshot(16'000'000'000ull, {"a"}), snapshot(40'000'000'000ull, {"z"})};
  kavlo::testing::LogCapture logs;
  auto m = map_speakers_to_people(snaps, spans, std::string("u"), 30'000'000'000ull);
  // Speaker 0: a twice; speaker 1: b twice, a once (already taken); the user never votes.
  EXPECT_EQ(m, (std::map<uint64_t, std::string>{{0, "a"}, {1, "b"}}));
  auto legacy = logs.find("Legacy checkpoint without elapsed_nanos; interpolating timestamps from line index");
  ASSERT_TRUE(legacy);
  // The total counts all six snapshots, timed ones included, because the position among all of
  // them sets a legacy line's time.
  EXPECT_EQ(kavlo::testing::LogCapture::field(*legacy, "total_snapshots"), "6");
  EXPECT_TRUE(map_speakers_to_people({}, spans, std::nullopt, 1).empty());
}

}  // namespace

namespace {

// The engine holds the shared FakeAsr, not the temporary parts, so it stays usable after this
// returns.
MeetingAsrEngine fake_engine(Fakes& f) {
  AsrEngineConfig c;
  c.context_label = "meeting_offline";
  return create_asr_engine(c, f.parts().make_asr);
}

ConcatenatedSpeech speech_of(const std::vector<SpeechSegment>& segs) { return build_concatenated_speech(segs); }

// Positions are in samples on the track; the seconds are derived from them so that the two always
// agree.
SpeechSegment segment(uint64_t start, size_t n, float level) {
  SpeechSegment s;
  s.samples.assign(n, level);
  s.start = start, s.end = start + n;
  s.start_seconds = double(s.start) / 16000.0, s.end_seconds = double(s.end) / 16000.0;
  return s;
}

TEST(OfflineAssembly, LongPiecesSplitAtTheQuietestBlockAndGapsStartNewPieces) {
  Fakes f;
  const auto asr = fake_engine(f);
  std::atomic<bool> cancel{false};
  ProgressThrottle throttle;
  {
    // A 40 s turn: cut at the quiet block 300 (between blocks 234 and 467).
    std::vector<SpeechSegment> segs{segment(16000, 640000, 0.5f)};
    // Blocks are 1024 samples, so the allowed range of 234 to 467 is about 15 to 30 s into the
    // turn. Everything else is at 0.5, which makes block 300 the only quietest one.
    for (size_t i = 300 * 1024; i < 301 * 1024; ++i) segs[0].samples[i] = 0.0f;
    const auto c = speech_of(segs);
    // Spans are positions in the joined speech, so this one starts at 0 although the segment
    // starts at 16000 on the track.
    TrackDiarization d{TrackDiarization::Kind::Spans, {{2, 0, 640000}}};
    AssemblyProgress counter{0, 1};
    auto r = assemble_offline_transcript(asr, c, segs, d, "offline", TranscriptTrack::Microphone, "mic", counter,
                                         throttle, cancel);
    ASSERT_TRUE(r) << r.error().display();
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0].uuid, "local-offline-Microphone-0");
    EXPECT_EQ((*r)[0].speaker, "mic_2");
    EXPECT_DOUBLE_EQ((*r)[0].start_time, 1.0);
    // The cut falls at the front of the quiet block: 300 * 1024 / 16000 is 19.2 s, plus the 1 s
    // start gives 20.2 s. The second piece begins at the same point, so no audio is lost between
    // them.
    EXPECT_DOUBLE_EQ((*r)[0].end_time, 1.0 + 300.0 * 1024 / 16000);
    EXPECT_DOUBLE_EQ((*r)[1].start_time, 1.0 + 300.0 * 1024 / 16000);
    EXPECT_DOUBLE_EQ((*r)[1].end_time, 41.0);
    // The turn counts once, however many pieces it is cut into.
    EXPECT_EQ(counter.done, 1u);
  }
  // At 16 kHz the gaps bracket a 3 s limit: 46400 samples stay one piece, 49600 give two.
  for (auto [gap, pieces] : {std::pair{46400u, 1u}, std::pair{49600u, 2u}}) {
    // Two speech segments 2.9 s or 3.1 s apart on the track, one span over both.
    std::vector<SpeechSegment> segs{segment(0, 16000, 0.5f), segment(16000 + gap, 16000, 0.5f)};
    const auto c = speech_of(segs);
    // The joined speech leaves out the gap, so the span is 32000 long for either gap, and only the
    // map tells the two cases apart.
    TrackDiarization d{TrackDiarization::Kind::Spans, {{0, 0, 32000}}};
    AssemblyProgress counter{0, 1};
    auto r = assemble_offline_transcript(asr, c, segs, d, "offline", TranscriptTrack::System, "sys", counter, throttle,
                                         cancel);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), pieces) << gap;
    // End times are on the track, gap included: 4.9 s for the smaller gap and 5.1 s for the
    // larger.
    EXPECT_DOUBLE_EQ(r->back().end_time, double(32000 + gap) / 16000.0);
  }
}

TEST(AsrEngineConstruction, SortsHotWordsAndDefaultsTheBoosting) {
  Fakes f;
  AsrEngineConfig c;
  c.hot_words = std::vector<std::string>{"zeta", "Alpha", "beta"};
  c.context_label = "meeting_stream";
  const auto e = create_asr_engine(c, f.parts().make_asr);
  EXPECT_EQ(e.sorted_hot_words, (std::vector<std::string>{"Alpha", "beta", "zeta"}));
  // The given order is kept beside the sorted copy, so sorting must not be done in place.
  EXPECT_EQ(e.hot_words, (std::vector<std::string>{"zeta", "Alpha", "beta"}));
  // The config sets none of these three, so they are the defaults.
  EXPECT_EQ(e.boosting_alpha, 1.5f);
  EXPECT_EQ(e.context_score, 1.0f);
  EXPECT_EQ(e.depth_scaling, 2.0f);
  EXPECT_EQ(e.engine.inference_surface, "meeting_stream");
}

}  // namespace

/*
 * Feeds hand-made packets to the chunk timing validator and checks its verdicts, its log events
 * and what it remembers afterwards. A chunk is compared with the previous one; a pass makes it the
 * new reference, while a failure forgets the reference, so the chunk after a failure is accepted
 * without comparison. Many expected numbers rest on that rule, since a run of failing chunks
 * yields one comparison per two chunks. Burst folding and dilation statistics outlive such a
 * reset, and a manual clock sets the burst times.
 */
#include "kavlo/desktop/record/system/validation.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kavlo/testing/log_capture.hpp"
#include "scripted_hal.hpp"

namespace kavlo::desktop::record::system {
namespace {

using kavlo::testing::LogCapture;
using namespace std::chrono_literals;

// With this set the host times are not checked against the sample times, so rows that use it can
// leave both host times at 0.
constexpr uint32_t kSample = ca::kAudioTimeStampSampleTimeValid;
constexpr uint32_t kSampleHost = ca::kAudioTimeStampSampleTimeValid | ca::kAudioTimeStampHostTimeValid;
constexpr uint32_t kHostOnly = ca::kAudioTimeStampHostTimeValid;

IoProcPacket packet(uint64_t index, double sample_time, uint64_t host_ns, uint32_t flags = kSampleHost,
                    double rate_scalar = 1.0) {
  IoProcPacket p;
  p.index = index;
  p.input_sample_time = sample_time;
  p.host_time_ns = host_ns;
  // The rate scalar flag is added on top of the given flags whenever the scalar is positive. With
  // the default of 1.0, even a packet built with flags 0 carries that flag.
  p.input_flags = flags | (rate_scalar > 0 ? ca::kAudioTimeStampRateScalarValid : 0);
  p.input_rate_scalar = rate_scalar;
  return p;
}

// The frame count travels beside the packet because the validator takes it as a separate argument.
struct Chunk {
  IoProcPacket p;
  uint64_t frames;
};

// Keeps the order of logging, which the burst tests need to show that a summary comes before the
// next detail.
std::vector<std::string> messages(const LogCapture& logs) {
  std::vector<std::string> m;
  for (const auto& e : logs.events()) m.push_back(e.message);
  return m;
}

TEST(TimingValidationTest, PairsOfChunks) {
  // At 48 kHz, 10 ms hold 480 frames. 441 frames in that time give 44100 per second, about 8 %
  // low, and pass; 400 give 40000, about 17 % low, and fail. With a rate scalar of 0.85 the
  // nominal rate becomes 40800, and 40000 is then within 10 %.
  constexpr uint64_t ms10 = 10'000'000;
  struct Case {
    const char* name;
    Chunk prev, cur;
    const char* failure;  // nullptr: passes
  };
  // The advance in sample time may match the length of either chunk: from 0 to 512 is 32 off the
  // previous 480 but equals the current 512, so it passes. An advance of 530 misses 512 by 18 on
  // both sides and fails. The index rows have fitting sample times, which leaves the index as the
  // sole cause. Without sample times, host time takes over, even when the flags are 0: 400 frames
  // last about 8.3 ms, too far from the 10 ms that passed.
  const std::vector<Case> cases = {
      {"advance equals frames", {packet(0, 0, 0, kSample), 512}, {packet(1, 512, 0, kSample), 512}, nullptr},
      {"two frames off stays within the relative threshold", {packet(0, 0, 0, kSample), 512},
       {packet(1, 514, 0, kSample), 512}, nullptr},
      {"advance matches the current chunk's length", {packet(0, 0, 0, kSample), 480},
       {packet(1, 512, 0, kSample), 512}, nullptr},
      {"18 frames off", {packet(0, 0, 0, kSample), 512}, {packet(1, 530, 0, kSample), 512},
       "Audio chunk sample time inconsistency detected"},
      {"equal sample time", {packet(0, 100, 0, kSample), 512}, {packet(1, 100, 0, kSample), 512},
       "Audio chunk sample time went backwards"},
      {"sample time backwards", {packet(0, 1000, 0, kSample), 512}, {packet(1, 488, 0, kSample), 512},
       "Audio chunk sample time went backwards"},
      {"index gap", {packet(4, 0, 0), 512}, {packet(6, 512, ms10), 512}, "Audio chunk index out of order"},
      {"index repeat", {packet(4, 0, 0), 512}, {packet(4, 512, ms10), 512}, "Audio chunk index out of order"},
      {"host time backwards", {packet(0, 0, ms10), 480}, {packet(1, 480, ms10), 480},
       "Audio chunk host time went backwards"},
      {"480 frames in 10 ms at 48 kHz", {packet(0, 0, 0), 480}, {packet(1, 480, ms10), 480}, nullptr},
      {"441 frames in 10 ms stays within 10 %", {packet(0, 0, 0), 441}, {packet(1, 441, ms10), 441}, nullptr},
      {"400 frames in 10 ms", {packet(0, 0, 0), 400}, {packet(1, 400, ms10), 400},
       "Audio chunk host/sample time rate mismatch detected"},
      {"rate scalar explains a slow clock", {packet(0, 0, 0, kSampleHost, 0.85), 400},
       {packet(1, 400, ms10, kSampleHost, 0.85), 400}, nullptr},
      {"host flag missing skips the rate check", {packet(0, 0, 0, kSample), 400}, {packet(1, 400, ms10, kSample), 400},
       nullptr},
      {"no sample times, equal host times", {packet(0, 0, ms10, kHostOnly), 480}, {packet(1, 0, ms10, kHostOnly), 480},
       "Audio chunk host time went backwards"},
      {"no sample times, 480 frames per 10 ms", {packet(0, 0, 0, 0), 480}, {packet(1, 0, ms10, 0), 480}, nullptr},
      {"no sample times, 400 frames per 10 ms", {packet(0, 0, 0, 0), 400}, {packet(1, 0, ms10, 0), 400},
       "Audio chunk host time inconsistency detected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new clock and validator per row keep a remembered chunk or an open burst from reaching the
    // next row.
    kavlo::ManualClock clock;
    SystemTimingValidator v(clock);
    LogCapture logs;
    EXPECT_TRUE(validate_system_chunk_timing(v, c.prev.p, c.prev.frames, 48000, "System audio").has_value())
        << "the first chunk always passes";
    auto r = validate_system_chunk_timing(v, c.cur.p, c.cur.frames, 48000, "System audio");
    if (!c.failure) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
      EXPECT_TRUE(logs.events().empty());
      // A pass moves the reference forward to the chunk just checked.
      EXPECT_EQ(v.previous->index, c.cur.p.index);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.failure);
    // A single event means the validator reports one failure and does not go on to list others for
    // the same chunk.
    ASSERT_EQ(logs.events().size(), 1u);
    const auto e = logs.events()[0];
    EXPECT_EQ(e.message, c.failure);
    EXPECT_EQ(e.target, kValidationTarget);
    EXPECT_EQ(LogCapture::field(e, "source"), "System audio");
    EXPECT_FALSE(v.previous.has_value()) << "a failure forgets the previous chunk";
  }
}

TEST(TimingValidationTest, FailureFieldsAndRestartAfterFailure) {
  kavlo::ManualClock clock;
  SystemTimingValidator v(clock);
  LogCapture logs;
  ASSERT_TRUE(validate_system_chunk_timing(v, packet(7, 0, 0, kSample), 512, 48000, "System audio"));
  // After index 7 the validator expects 8; receiving 5 gives a difference of 5 - 8 = -3.
  ASSERT_FALSE(validate_system_chunk_timing(v, packet(5, 512, 0, kSample), 512, 48000, "System audio"));
  auto e = *logs.find("Audio chunk index out of order");
  EXPECT_EQ(LogCapture::field(e, "error_type"), "index_out_of_order");
  EXPECT_EQ(LogCapture::field(e, "expected_index"), "8");
  EXPECT_EQ(LogCapture::field(e, "index_difference"), "-3");
  EXPECT_EQ(e.level, kavlo::log::Level::Error);

  // The next chunk is only remembered, whatever it looks like.
  EXPECT_TRUE(validate_system_chunk_timing(v, packet(100, 1e9, 0, kSample), 512, 48000, "System audio"));
  // The advance is 530 for 512 frames, an error of 18. Both chunks have the same length, and on
  // that tie the log names the previous one as the match.
  ASSERT_FALSE(validate_system_chunk_timing(v, packet(101, 1e9 + 530, 0, kSample), 512, 48000, "System audio"));
  auto w = *logs.find("Audio chunk sample time inconsistency detected");
  EXPECT_EQ(w.level, kavlo::log::Level::Warn);
  EXPECT_EQ(LogCapture::field(w, "error_type"), "sample_time_inconsistency");
  EXPECT_EQ(LogCapture::field(w, "recovery_outcome"), "retained_continued");
  EXPECT_EQ(LogCapture::field(w, "matched_chunk"), "previous");
  EXPECT_EQ(LogCapture::field(w, "frame_abs_error"), "18");

  // The failure just before cleared the reference, so going back from index 101 to 0 is accepted
  // here.
  ASSERT_TRUE(validate_system_chunk_timing(v, packet(0, 0, 0), 400, 48000, "System audio"));
  ASSERT_FALSE(validate_system_chunk_timing(v, packet(1, 400, 10'000'000), 400, 48000, "System audio"));
  auto m = *logs.find("Audio chunk host/sample time rate mismatch detected");
  // 400 frames over 10,000,000 ns make 40000 frames per second.
  EXPECT_EQ(LogCapture::field(m, "observed_rate"), "40000");
  EXPECT_EQ(LogCapture::field(m, "expected_nominal_rate"), "48000");
  EXPECT_EQ(LogCapture::field(m, "delta_ns"), "10000000");
}

// One inconsistent comparison: a remembered chunk, then one 88 frames off.
void inconsistent_pair(SystemTimingValidator& v, uint64_t& index, double& sample_time) {
  // The first chunk passes either because nothing is remembered or because index and sample time
  // carry on from the last pair. Both are taken by reference so that pairs can be chained in one
  // test.
  ASSERT_TRUE(validate_system_chunk_timing(v, packet(index++, sample_time, 0, kSample), 512, 48000, "System audio"));
  sample_time += 600;
  ASSERT_FALSE(validate_system_chunk_timing(v, packet(index++, sample_time, 0, kSample), 512, 48000, "System audio"));
  // Steps past the failing chunk, so the next pair starts at a later sample time.
  sample_time += 512;
}

// Two chunks are needed because after a failure the first one is merely remembered; the second is
// the first comparison that truly passes.
void passing_pair(SystemTimingValidator& v, uint64_t& index, double& sample_time) {
  ASSERT_TRUE(validate_system_chunk_timing(v, packet(index++, sample_time, 0, kSample), 512, 48000, "System audio"));
  sample_time += 512;
  ASSERT_TRUE(validate_system_chunk_timing(v, packet(index++, sample_time, 0, kSample), 512, 48000, "System audio"));
  sample_time += 512;
}

TEST(TimingBurstTest, InconsistenciesWithinFiveSecondsFoldIntoOneSummary) {
  kavlo::ManualClock clock;
  SystemTimingValidator v(clock);
  LogCapture logs;
  uint64_t index = 0;
  double st = 0;
  // The failures fall at 0, 200, up to 1800 ms, all inside one window. The first is logged in full
  // and the other nine are counted, which gives suppressed_count 9 and last_ns 1800000000.
  for (int i = 0; i < 10; ++i) {
    inconsistent_pair(v, index, st);
    clock.advance(200ms);
  }
  EXPECT_EQ(logs.count("Audio chunk sample time inconsistency detected"), 1u);
  // The accepted first chunk of a pair does not end the burst, or summaries would already have
  // appeared between the pairs.
  EXPECT_EQ(logs.count("Audio timing diagnostic burst summary (recovered; suppressed duplicate detail)"), 0u);
  // A comparison that passes is what closes the burst and writes the summary.
  passing_pair(v, index, st);
  auto s = logs.find("Audio timing diagnostic burst summary (recovered; suppressed duplicate detail)");
  ASSERT_TRUE(s);
  EXPECT_EQ(LogCapture::field(*s, "suppressed_count"), "9");
  EXPECT_EQ(LogCapture::field(*s, "first_ns"), "0");
  EXPECT_EQ(LogCapture::field(*s, "last_ns"), "1800000000");
  EXPECT_EQ(LogCapture::field(*s, "error_type"), "sample_time_inconsistency");
  EXPECT_EQ(LogCapture::field(*s, "source"), "System audio");
  // The burst is closed by now, so further passes add nothing.
  passing_pair(v, index, st);
  EXPECT_EQ(logs.count("Audio timing diagnostic burst summary (recovered; suppressed duplicate detail)"), 1u);
}

TEST(TimingBurstTest, ANewWindowOrAnotherFailureClosesTheBurst) {
  kavlo::ManualClock clock;
  SystemTimingValidator v(clock);
  LogCapture logs;
  uint64_t index = 0;
  double st = 0;
  inconsistent_pair(v, index, st);
  clock.advance(1s);
  inconsistent_pair(v, index, st);  // folded
  clock.advance(4s);                // 5 s after the burst's first event
  // The window runs from the burst's first event, not its latest: the last folded event is just 4
  // s old, yet at exactly 5 s a new burst begins. The old one is summarised first, then the new
  // failure is logged in full.
  inconsistent_pair(v, index, st);
  EXPECT_THAT(messages(logs),
              ::testing::ElementsAre("Audio chunk sample time inconsistency detected",
                                     "Audio timing diagnostic burst summary (recovered; suppressed duplicate detail)",
                                     "Audio chunk sample time inconsistency detected"));
  EXPECT_EQ(LogCapture::field(logs.events()[1], "suppressed_count"), "1");
  EXPECT_EQ(LogCapture::field(logs.events()[1], "last_ns"), "1000000000");

  // A burst that folded nothing has no summary; one that did is summarised
  // before a failure of another kind.
  inconsistent_pair(v, index, st);  // folded into the burst opened at 5 s
  ASSERT_TRUE(validate_system_chunk_timing(v, packet(index++, st, 0, kSample), 512, 48000, "System audio"));
  // The sample time fits, so the index alone fails. As index already points to the next expected
  // value, adding 5 leaves a gap. The failure forgets the chunk, which lets the pairs below carry
  // on from the lower index.
  ASSERT_FALSE(validate_system_chunk_timing(v, packet(index + 5, st + 512, 0, kSample), 512, 48000, "System audio"));
  auto all = messages(logs);
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[3], "Audio timing diagnostic burst summary (recovered; suppressed duplicate detail)");
  EXPECT_EQ(all[4], "Audio chunk index out of order");

  // flush_timing_burst (as at the track's stop) logs an open burst that folded events.
  inconsistent_pair(v, index, st);
  // The pair before opened a burst and was logged in full; this one is folded, so the flush has a
  // count of 1 to report.
  inconsistent_pair(v, index, st);
  flush_timing_burst(v.burst, "System audio");
  EXPECT_EQ(logs.count("Audio timing diagnostic burst summary (recovered; suppressed duplicate detail)"), 3u);
  // The first flush emptied the burst, so repeating it logs nothing.
  flush_timing_burst(v.burst, "System audio");
  EXPECT_EQ(logs.count("Audio timing diagnostic burst summary (recovered; suppressed duplicate detail)"), 3u);
}

TEST(FrameRateDilationTest, ReportedOnceAtTheTwoHundredthComparison) {
  kavlo::ManualClock clock;
  SystemTimingValidator v(clock);
  LogCapture logs;
  const char* kDilation =
      "Delivered frame count does not match captured frames; this track's timeline is running at the wrong rate and "
      "its content will fall behind the other track without bound";
  // Every chunk decodes 1024 frames while its sample time advances 512.
  for (uint64_t i = 0; i < 1000; ++i) {
    (void)validate_system_chunk_timing(v, packet(i, double(i) * 512, 0, kSample), 1024, 48000, "System audio");
    // Since a failed comparison forgets the reference, even chunks are remembered and odd ones
    // compared. Comparison number n happens at i = 2n - 1, so the 200th falls at 399 and none has
    // been reported at 398.
    if (i == 398) EXPECT_EQ(logs.count(kDilation), 0u);
    if (i == 399) EXPECT_EQ(logs.count(kDilation), 1u);
  }
  // The report has been made already, so asking again must not add a second event.
  report_frame_rate_dilation(v.dilation, "System audio");
  ASSERT_EQ(logs.count(kDilation), 1u);
  auto e = *logs.find(kDilation);
  EXPECT_EQ(e.level, kavlo::log::Level::Error);
  EXPECT_EQ(LogCapture::field(e, "error_type"), "track_frame_rate_dilation");
  // The event keeps the counts from the moment it was logged, although the loop went on to 500
  // comparisons.
  EXPECT_EQ(LogCapture::field(e, "observed_chunks"), "200");
  EXPECT_EQ(LogCapture::field(e, "dilated_chunks"), "200");
  EXPECT_EQ(LogCapture::field(e, "max_ratio"), "2");
  EXPECT_EQ(LogCapture::field(e, "integer_ratio"), "2");
}

TEST(FrameRateDilationTest, ThresholdsAndIntegerRatio) {
  LogCapture logs;
  struct Case {
    FrameRateDilationStats stats;
    bool reported;
    std::string integer_ratio;
  };
  // Both limits are inclusive: 200 comparisons are enough where 199 are not, and 180 of 200 is
  // exactly 90 % and gets reported, while 179 is 89.5 % and does not. A ratio of 3.05 is close
  // enough to 3 to be named; when no whole number fits, the field stays empty but the event is
  // still logged.
  const std::vector<Case> cases = {
      {{199, 199, 2.0, false}, false, ""},
      {{200, 179, 2.0, false}, false, ""},  // under 90 %
      {{200, 180, 3.05, false}, true, "3"},
      {{200, 200, 1.5, false}, true, ""},   // rounds to 2 but is 0.5 away
      {{200, 200, 1.2, false}, true, ""},   // below 2
      {{200, 200, 2.0, true}, false, ""},   // already reported
  };
  // Taken by copy, because reporting sets the reported flag in the stats and the table is const.
  for (auto c : cases) {
    logs.clear();
    report_frame_rate_dilation(c.stats, "System audio");
    ASSERT_EQ(logs.events().size(), c.reported ? 1u : 0u);
    if (c.reported) {
      EXPECT_TRUE(c.stats.reported);
      EXPECT_EQ(LogCapture::field(logs.events()[0], "integer_ratio"), c.integer_ratio);
    }
  }
}

}  // namespace
}  // namespace kavlo::desktop::record::system

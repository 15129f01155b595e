// One meeting through the real voice-activity model and a small
// test-written Sortformer model, live and offline; recognition and cleanup
// are scripted. The speech is espeak-ng's.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <kavlo/testing/gguf_writer.hpp>

#include "meeting_fakes.hpp"
#include "sortformer_holder.hpp"
#include "vantro/voice_engine/meeting/offline.hpp"
#include "vantro/voice_engine/meeting/stream.hpp"

namespace {

using namespace vantro::voice_engine::meeting;
using vantro::voice_engine::Transcript;
using vantro::voice_engine::TranscriptTrack;
namespace vm = vantro::models;

// Speaks the text with espeak-ng, has sox turn the WAV into headerless mono 32-bit floats at 16
// kHz, and reads those back as samples. The text lands inside a single-quoted shell argument, so
// it must not contain an apostrophe. The checks are EXPECT because ASSERT cannot be used in a
// function that returns a value.
std::vector<float> say(const kavlo::testing::TempDir& dir, const std::string& name, const std::string& voice,
                       const std::string& text) {
  const auto wav = (dir / (name + ".wav")).string(), raw = (dir / (name + ".f32")).string();
  EXPECT_EQ(std::system(("espeak-ng -v " + voice + " -w '" + wav + "' '" + text + "' >/dev/null 2>&1").c_str()), 0);
  EXPECT_EQ(std::system(("sox '" + wav + "' -r 16000 -c 1 -e floating-point -b 32 -t raw '" + raw + "' >/dev/null 2>&1").c_str()), 0);
  std::ifstream in(raw, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  // Four bytes make one sample; a trailing partial sample would be dropped.
  std::vector<float> x(bytes.size() / 4);
  std::memcpy(x.data(), bytes.data(), x.size() * 4);
  return x;
}

class MeetingEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // Microphone: one voice from 0.5 s; system audio: another from 2.5 s.
    const auto a = say(dir_, "a", "en+m3", "We ship on Friday.");
    const auto b = say(dir_, "b", "en+f3", "The notes need a review.");
    const size_t n = 16000 * 5;
    mic_.assign(n, 0.0f);
    sys_.assign(n, 0.0f);
    // At 16 kHz, offset 8000 is 0.5 s and 40000 is 2.5 s. Speech running past the 80000-sample
    // track is cut, and the rest stays silent.
    for (size_t i = 0; i < a.size() && 8000 + i < n; ++i) mic_[8000 + i] = a[i];
    for (size_t i = 0; i < b.size() && 40000 + i < n; ++i) sys_[40000 + i] = b[i];
  }
  MeetingEngineParts parts() {
    auto p = fakes_.parts();
    auto real = default_meeting_engine_parts();
    p.voice_activity = real.voice_activity;
    p.end_of_turn = nullptr;
    p.live_diarizer = live_diarizer_on(*holder_);
    p.offline_diarizer = offline_diarizer_on(*holder_);
    return p;
  }

  // Declared before the holder, which is constructed from it and must be destroyed first.
  kavlo::testing::TempDir dir_;
  meeting_test::SortformerHolder holder_{dir_};
  meeting_test::Fakes fakes_;
  std::vector<float> mic_, sys_;
};

TEST_F(MeetingEndToEnd, LiveStreamTranscribesBothTracks) {
  // The sends finish before anything reads, so the capacity must hold all five blocks and the stop
  // message.
  auto [tx, rx] = kavlo::make_channel<LocalMeetingInput>(1000);
  for (size_t at = 0; at < mic_.size(); at += 16000)
    ASSERT_TRUE(tx.send(LocalMeetingAudio{std::vector<float>(mic_.begin() + std::ptrdiff_t(at), mic_.begin() + std::ptrdiff_t(at + 16000)),
                                          std::vector<float>(sys_.begin() + std::ptrdiff_t(at), sys_.begin() + std::ptrdiff_t(at + 16000))}));
  // The sender stays open during the call below, so this message is what ends the worker's loop
  // and brings on the final transcripts.
  ASSERT_TRUE(tx.send(RecorderStopped{}));
  std::vector<LocalMeetingStreamEvent> events;
  // Runs on the test's own thread, so the events need no lock. Most failures arrive as a
  // LocalMeetingFailed event with an ok status, hence the check of the last event's type as well.
  auto st = local_meeting_stream_thread({}, [&](LocalMeetingStreamEvent e) { events.push_back(std::move(e)); },
                                        std::move(rx), parts());
  ASSERT_TRUE(st) << st.error().display();
  ASSERT_FALSE(events.empty());
  auto* fin = std::get_if<LocalMeetingFinished>(&events.back());
  ASSERT_TRUE(fin);
  bool mic = false, sys = false;
  for (const auto& t : fin->transcripts) {
    EXPECT_TRUE(t.is_final);
    if (t.track == TranscriptTrack::Microphone) {
      mic = true;
      EXPECT_NEAR(t.start_time, 0.5, 0.3);
    } else if (t.track == TranscriptTrack::System) {
      sys = true;
      EXPECT_NEAR(t.start_time, 2.5, 0.3);
    }
  }
  // Without these flags an empty transcript list would pass the loop unnoticed.
  EXPECT_TRUE(mic && sys);
  EXPECT_EQ(holder_->active_refs(), 0u);
}

TEST_F(MeetingEndToEnd, OfflineProcessingOfTheStereoFile) {
  const auto raw = dir_ / "stereo.f32";
  {
    // The inner scope closes the file, so all samples are written before sox reads it. Microphone
    // and system samples alternate, making them channels one and two.
    std::ofstream out(raw, std::ios::binary);
    for (size_t i = 0; i < mic_.size(); ++i) {
      out.write(reinterpret_cast<const char*>(&mic_[i]), 4);
      out.write(reinterpret_cast<const char*>(&sys_[i]), 4);
    }
  }
  const auto flac = dir_ / "audio.flac";
  ASSERT_EQ(std::system(("sox -t raw -r 16000 -e floating-point -b 32 -c 2 '" + raw.string() + "' -b 16 '" +
                         flac.string() + "' 2>/dev/null").c_str()), 0);
  auto r = run_offline_meeting(flac, {}, {}, nullptr, parts());
  ASSERT_TRUE(r) << r.error().display();
  // Stops the test here if too few came back, since front() and back() below need a non-empty
  // list.
  ASSERT_GE(r->transcripts.size(), 2u);
  for (size_t i = 1; i < r->transcripts.size(); ++i)
    EXPECT_LE(r->transcripts[i - 1].start_time, r->transcripts[i].start_time);
  EXPECT_EQ(r->transcripts.front().track, TranscriptTrack::Microphone);
  EXPECT_EQ(r->transcripts.back().track, TranscriptTrack::System);
  EXPECT_NEAR(r->duration_seconds, 5.0, 0.01);
  EXPECT_EQ(holder_->active_refs(), 0u);
}

}  // namespace

/*
 * Cuts a stream of scored audio frames into speech segments. step() takes one frame at a time: a
 * long enough run at or above the threshold opens a segment, led by the pre-roll, and enough
 * silence or the caller's turn_end flag closes it. force_cut() and take() hand out audio from a
 * segment that is still open. The model turn detector is a separate adapter that step() never
 * calls.
 */
#include "vantro/voice_engine/asr/speech_segmenter.hpp"

#include <algorithm>
#include <utility>

#include "vantro/models/turn_detector/model.hpp"
#include "vantro/voice_engine/asr/asr_engine.hpp"

namespace vantro::voice_engine::asr {

namespace {
constexpr size_t kFrame = 1024;

class ModelTurnDetector final : public EndOfTurnDetector {
 public:
  explicit ModelTurnDetector(models::TurnDetector d) : d_(std::move(d)) {}
  void push_audio(std::span<const float> s) override { d_.push_audio(s.data(), s.size()); }
  kavlo::Result<float> predict() override { return d_.predict(); }

 private:
  models::TurnDetector d_;
};
}  // namespace

kavlo::Result<std::unique_ptr<EndOfTurnDetector>> make_model_turn_detector() {
  auto d = models::TurnDetector::create();
  if (!d) return kavlo::fail(std::move(d.error()));
  return std::unique_ptr<EndOfTurnDetector>(std::make_unique<ModelTurnDetector>(std::move(*d)));
}

// ---- segmenter ----

void SpeechSegmenter::reset() {
  // pre_roll_ and the segment buffers are left alone; the next onset replaces segment_samples_ and
  // segment_scores_ by assignment.
  in_speech_ = false;
  onset_samples_.clear();
  onset_scores_.clear();
  onset_ms_ = 0;
  silent_frames_ = 0;
  silence_ms_ = 0;
}

SegmenterEvent SpeechSegmenter::step(std::span<const float> frame, bool turn_end, float p) {
  if (frame.size() != kFrame) return {};
  if (!in_speech_) {
    if (p >= config_.threshold) {
      onset_samples_.insert(onset_samples_.end(), frame.begin(), frame.end());
      onset_scores_.push_back(p);
      onset_ms_ += 64;
      // With min_speech_ms at 200, three frames make 192 ms and are held back; the fourth reaches
      // 256 ms and opens the segment.
      if (onset_ms_ < config_.min_speech_ms) return {};
      in_speech_ = true;
      segment_samples_ = std::move(pre_roll_);
      pre_roll_.clear();
      segment_samples_.insert(segment_samples_.end(), onset_samples_.begin(), onset_samples_.end());
      segment_scores_ = std::move(onset_scores_);
      onset_samples_.clear();
      onset_scores_.clear();
      onset_ms_ = 0;
      return {SegmenterEvent::Kind::SpeechStarted, {}};
    }
    pre_roll_.insert(pre_roll_.end(), frame.begin(), frame.end());
    if (pre_roll_.size() > config_.pre_roll_samples)
      pre_roll_.erase(pre_roll_.begin(),
                      pre_roll_.begin() + static_cast<std::ptrdiff_t>(pre_roll_.size() - config_.pre_roll_samples));
    onset_samples_.clear();
    onset_scores_.clear();
    onset_ms_ = 0;
    return {};
  }
  segment_samples_.insert(segment_samples_.end(), frame.begin(), frame.end());
  segment_scores_.push_back(p);
  if (p >= config_.threshold) {
    silent_frames_ = 0;
    silence_ms_ = 0;
    return {};
  }
  // A score between the two thresholds pauses the silence count without resetting it, and turn_end
  // has no effect on such a frame.
  if (p >= config_.release_threshold) return {};
  if (std::isnan(p)) return {};  // a NaN score is neither speech nor silence
  silent_frames_ += 1;
  silence_ms_ += 64;
  if (!turn_end && silence_ms_ < config_.end_silence_ms) return {};
  // Part of the trailing silence stays. With pre_roll_samples 4096, speech_pad_ms 128 and 10
  // silent frames, keep is max(min(10, 4), 2) = 4, so 6 frames, or 6144 samples, are cut.
  const size_t keep = std::max<size_t>(std::min<size_t>(silent_frames_, config_.pre_roll_samples / kFrame),
                                       config_.speech_pad_ms / 64);
  const size_t cut = silent_frames_ > keep ? silent_frames_ - keep : 0;
  if (cut >= 1 && cut * kFrame <= segment_samples_.size()) {
    segment_samples_.resize(segment_samples_.size() - cut * kFrame);
    segment_scores_.resize(segment_scores_.size() >= cut ? segment_scores_.size() - cut : 0);
  }
  SpeechSegment seg{std::move(segment_samples_), std::move(segment_scores_)};
  segment_samples_.clear();
  segment_scores_.clear();
  reset();
  // The length is checked after trimming. A segment that is too short yields no event, although
  // SpeechStarted was already returned for it.
  if (seg.samples.size() < config_.min_segment_samples) return {};
  return {SegmenterEvent::Kind::SegmentEnded, std::move(seg)};
}

std::optional<SpeechSegment> SpeechSegmenter::force_cut(size_t limit) {
  if (!in_speech_ || segment_samples_.size() <= limit) return std::nullopt;
  auto [head, tail] = split_audio_for_asr(AsrSegment{std::move(segment_samples_), std::move(segment_scores_)}, limit);
  segment_samples_ = std::move(tail.samples);
  segment_scores_ = std::move(tail.scores);
  // Silent frames counted so far may have left with the head, so a later trim must not charge them
  // to the tail.
  silent_frames_ = 0;
  silence_ms_ = 0;
  return SpeechSegment{std::move(head.samples), std::move(head.scores)};
}

std::optional<SpeechSegment> SpeechSegmenter::take() {
  // An onset still short of min_speech_ms is not handed out; an open segment comes back untrimmed,
  // whatever its length.
  if (!in_speech_) return std::nullopt;
  SpeechSegment seg{std::move(segment_samples_), std::move(segment_scores_)};
  segment_samples_.clear();
  segment_scores_.clear();
  reset();
  return seg;
}

}  // namespace vantro::voice_engine::asr

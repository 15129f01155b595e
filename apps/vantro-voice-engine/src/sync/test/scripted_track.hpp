// A capture track that plays back a script of receive results: chunks, an
// end of stream, a consistency error or a plain error. After the script it
// reports the end of the stream.
#pragma once

#include <cmath>
#include <deque>
#include <vector>

#include "vantro/voice_engine/record/audio_track.hpp"

namespace sync_test {

using vantro::voice_engine::AudioChunk;
using vantro::voice_engine::RecvResult;

class ScriptedTrack final : public vantro::voice_engine::AudioTrack {
 public:
  void chunk(std::vector<float> samples, uint32_t rate, uint64_t timestamp_ns = 0) {
    script_.push_back(std::optional<AudioChunk>(AudioChunk{std::move(samples), index_++, timestamp_ns, rate}));
  }
  void end() { script_.push_back(std::optional<AudioChunk>()); }
  void fail(vantro::voice_engine::TrackError e) { script_.push_back(std::unexpected(std::move(e))); }

  RecvResult recv_first_chunk() override { return recv_chunk(); }
  RecvResult recv_chunk() override {
    if (script_.empty()) return std::optional<AudioChunk>();
    RecvResult r = std::move(script_.front());
    script_.pop_front();
    if (r && r->has_value()) delivered_ += (*r)->samples.size();
    return r;
  }
  void stop() override {}
  std::optional<vantro::voice_engine::AudioTrackBacklog> backlog() override { return std::nullopt; }
  // Samples handed out so far.
  size_t delivered() const { return delivered_; }

 private:
  std::deque<RecvResult> script_;
  uint64_t index_ = 0;
  size_t delivered_ = 0;
};

// Samples n0 .. n0 + n of a sine at `freq` Hz sampled at `rate`.
inline std::vector<float> sine(size_t n0, size_t n, double freq, uint32_t rate, double amp = 0.5) {
  std::vector<float> s(n);
  for (size_t i = 0; i < n; ++i) s[i] = float(amp * std::sin(2 * M_PI * freq * double(n0 + i) / double(rate)));
  return s;
}

// A track of `total` sine samples at `rate`, in chunks whose sizes cycle
// through `sizes`, each stamped with its capture time from `t0`.
inline void fill_sine(ScriptedTrack& t, size_t total, const std::vector<size_t>& sizes, double freq, uint32_t rate,
                      uint64_t t0 = 0) {
  size_t pos = 0, k = 0;
  while (pos < total) {
    size_t n = std::min(sizes[k++ % sizes.size()], total - pos);
    t.chunk(sine(pos, n, freq, rate), rate, t0 + uint64_t(double(pos) * 1e9 / rate));
    pos += n;
  }
}

}  // namespace sync_test

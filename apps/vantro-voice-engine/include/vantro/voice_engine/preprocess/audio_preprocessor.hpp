// The cleaning and metering of a recording's paired microphone and system
// audio, one 128 ms block pair (2048 + 2048 samples at 16 kHz) at a time:
//
//   padding of the channel the echo detector delays -> voice activity of
//   both channels in one batch -> echo detection -> the system chain on the
//   "audio-preprocess-sys" thread (SNR, gated noise suppression, spectrum)
//   while the caller runs the microphone chain (echo cancellation once a
//   loudspeaker echo was found, its voice activity, SNR, gated noise
//   suppression, spectrum) -> the processed block.
//
//   auto pre = AudioPreprocessor::create(num_bands, default_output_is_speaker);
//   Result<PreprocessedBlock> out = (*pre)->process(std::move(synced_block));
//
// The order of these stages is fixed. One caller thread; the worker never
// holds more than one block, because process() waits for its reply.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "kavlo/base/channel.hpp"
#include "kavlo/base/error.hpp"
#include "vantro/models/aec/nkf_echo_canceller.hpp"
#include "vantro/models/ns/gtcrn_noise_suppressor.hpp"
#include "vantro/models/snr/snr_estimator.hpp"
#include "vantro/models/vad/silero.hpp"
#include "vantro/voice_engine/spectrum/spectrum.hpp"
#include "vantro/voice_engine/sync/echo.hpp"
#include "vantro/voice_engine/sync/track_syncer.hpp"

namespace vantro::voice_engine::preprocess {

inline constexpr size_t kPreprocessBlockSamples = 2048;
inline constexpr size_t kChainHop = 256;

// Voice activity as the preprocessor asks for it (Silero in the product).
class VoiceActivityDetector {
 public:
  virtual ~VoiceActivityDetector() = default;
  // Mean speech probability of one stream (a multiple of 512 samples).
  virtual kavlo::Result<float> detect_voice(std::span<const float> pcm) = 0;
  // One mean probability per stream; the streams lie one after the other.
  virtual kavlo::Result<std::vector<float>> detect_voice_batch(std::span<const float> pcm) = 0;
};

class SileroVoiceActivity final : public VoiceActivityDetector {
 public:
  explicit SileroVoiceActivity(models::vad::SileroVad vad) : vad_(std::move(vad)) {}
  kavlo::Result<float> detect_voice(std::span<const float> pcm) override {
    return vad_.detect_voice(pcm.data(), pcm.size());
  }
  kavlo::Result<std::vector<float>> detect_voice_batch(std::span<const float> pcm) override {
    return vad_.detect_voice_batch(pcm.data(), pcm.size());
  }

 private:
  models::vad::SileroVad vad_;
};

// One 256-sample hop of echo cancellation (NKF in the product).
class EchoCanceller {
 public:
  virtual ~EchoCanceller() = default;
  virtual void process(std::span<const float> reference, std::span<const float> microphone,
                       std::span<float> output) = 0;
};

class NkfEchoCancellerHop final : public EchoCanceller {
 public:
  explicit NkfEchoCancellerHop(std::unique_ptr<models::aec::NkfEchoCanceller> c) : c_(std::move(c)) {}
  void process(std::span<const float> reference, std::span<const float> microphone,
               std::span<float> output) override {
    models::aec::nkf_echo_canceller_process(*c_, reference, microphone, output);
  }

 private:
  std::unique_ptr<models::aec::NkfEchoCanceller> c_;
};

// The networks of one preprocessor.
struct AudioPreprocessorModels {
  std::unique_ptr<EchoCanceller> echo_canceller;
  std::unique_ptr<VoiceActivityDetector> batch_vad;  // two streams: microphone, system
  std::unique_ptr<VoiceActivityDetector> aec_vad;    // one stream
  std::unique_ptr<models::ns::NoiseSuppressor> mic_suppressor;
  std::unique_ptr<models::ns::NoiseSuppressor> sys_suppressor;
};

// The embedded NKF, Silero (batch 2 and 1) and GTCRN networks, in that order;
// the first error is returned.
kavlo::Result<AudioPreprocessorModels> load_preprocessor_models();

struct PreprocessedBlock {
  std::vector<float> mic_samples;  // 2048, echo-cancelled and noise-suppressed
  std::vector<float> sys_samples;  // 2048, noise-suppressed
  std::vector<float> mic_spectrum;
  std::vector<float> sys_spectrum;
  uint64_t timestamp_ns = 0;
  float mic_amplitude_db = -100.0f;
  float sys_amplitude_db = -100.0f;
  float mic_vad = 0.0f;
  float sys_vad = 0.0f;
  uint32_t block_index = 0;
  // Captured samples at the front (fewer in the padded last block of a tail).
  size_t real_samples = kPreprocessBlockSamples;
  bool speaker_detected = false;
  bool mic_ns_active = false;
  bool sys_ns_active = false;
};

// The gated noise-suppression stage of both chains: updates `active` from
// the estimator (as updated with this block; see
// models::snr::next_noise_suppression_state), logs "{label} noise
// suppression enabled/disabled", resets the suppressor when it switches on,
// and when on replaces `samples` (a multiple of 256) hop by hop by the
// suppressed audio.
void apply_gated_noise_suppression(models::snr::SnrEstimator& estimator, models::ns::NoiseSuppressor& suppressor,
                                   bool& active, const char* label, std::span<float> samples);

inline constexpr const char* kSysChainGone = "audio sys-chain thread exited unexpectedly";

class AudioPreprocessor {
 public:
  // Builds the embedded networks and starts the system-chain thread.
  static kavlo::Result<std::unique_ptr<AudioPreprocessor>> create(uint64_t num_bands, bool speaker_detected);
  // The same over given networks.
  static kavlo::Result<std::unique_ptr<AudioPreprocessor>> create_with_models(AudioPreprocessorModels models,
                                                                              uint64_t num_bands,
                                                                              bool speaker_detected);
  // Releases the microphone chain, closes the job channel and joins the worker.
  ~AudioPreprocessor();
  AudioPreprocessor(const AudioPreprocessor&) = delete;
  AudioPreprocessor& operator=(const AudioPreprocessor&) = delete;

  // Every block holds at least 2048 samples per channel (the syncer's
  // always hold exactly 2048).
  kavlo::Result<PreprocessedBlock> process(sync::SyncedBlock block);

  bool speaker_detected() const { return alignment_.speaker_detected; }
  bool mic_ns_active() const { return mic_ns_active_; }
  const sync::ChannelAlignment& alignment() const { return alignment_; }
  const models::snr::SnrEstimator& mic_estimator() const { return *mic_snr_; }

  struct SysChainRequest {
    std::vector<float> samples;
    float voice_probability = 0.0f;
  };
  struct SysChainReply {
    std::vector<float> samples;
    spectrum::SpectrumResult spectrum;
    float last_snr_db = 0.0f;
    bool ns_active = false;
  };

 private:
  AudioPreprocessor() = default;

  std::unique_ptr<EchoCanceller> echo_canceller_;
  std::unique_ptr<VoiceActivityDetector> batch_vad_, aec_vad_;
  sync::EchoDetector echo_;
  sync::ChannelAlignment alignment_;
  std::deque<float> mic_queue_, sys_queue_;
  std::unique_ptr<models::snr::SnrEstimator> mic_snr_;
  std::unique_ptr<models::ns::NoiseSuppressor> mic_suppressor_;
  std::unique_ptr<spectrum::SpectrumAnalyzer> mic_analyzer_;
  bool mic_ns_active_ = false;
  kavlo::Sender<SysChainRequest> job_tx_;
  kavlo::Receiver<SysChainReply> reply_rx_;
  std::thread worker_;
};

// One replay step: the next block pair through the preprocessor, or nothing
// when the replay stream is to end (end of stream, an anomaly or a failure
// of a track, or a preprocessing error; each is logged).
std::optional<PreprocessedBlock> replay_pull_synced_block(sync::AudioTrackSyncer& syncer,
                                                          AudioPreprocessor& preprocessor);
// After replay_pull_synced_block ended at the end of the stream: the last
// block pairs the syncer still holds (AudioTrackSyncer::flush_tail) through
// the preprocessor; none after an anomaly or a failure. Errors are logged
// and end the tail.
std::vector<PreprocessedBlock> replay_flush_synced_tail(sync::AudioTrackSyncer& syncer,
                                                        AudioPreprocessor& preprocessor);

}  // namespace vantro::voice_engine::preprocess

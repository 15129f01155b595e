/*
 * Turns paired microphone and system-audio blocks into cleaned samples with voice probabilities,
 * amplitudes and spectra. process() runs voice detection, echo detection and the microphone chain
 * on the caller's thread, while a worker thread runs the system chain. Two channels join them:
 * each process() call that gets that far sends one job and waits for one reply, so replies pair
 * with blocks purely by order. Networks are loaded first and handed to create_with_models(), which
 * starts the worker. The replay functions at the end feed process() from a syncer and turn its
 * errors into log lines.
 */
#include "vantro/voice_engine/preprocess/audio_preprocessor.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "kavlo/base/log.hpp"
#include "kavlo/base/thread.hpp"
#include "kavlo/dsp/frames.hpp"

namespace vantro::voice_engine::preprocess {

namespace {

constexpr const char* kTarget = "vantro_voice_engine::preprocess";
constexpr size_t kUnbounded = std::numeric_limits<size_t>::max();
constexpr size_t kVadWindow = models::vad::kSileroChunkSamples;

spectrum::SpectrumConfig chain_spectrum_config(uint64_t num_bands) {
  // At 16 kHz, 0.256 s of history is 4096 samples. Both chains build their analyzer from this one
  // configuration, so their bands are comparable.
  return spectrum::SpectrumConfig{.fft_size = 2048, .num_bands = num_bands, .sample_rate = 16000, .history_seconds = 0.256f};
}

std::unique_ptr<models::snr::SnrEstimator> chain_estimator() {
  return std::make_unique<models::snr::SnrEstimator>(4096, kPreprocessBlockSamples);
}

std::vector<float> take_front(std::deque<float>& q, size_t n) {
  // The check must come first: with a shorter queue, begin() + n would pass the end, which is
  // undefined behaviour.
  if (q.size() < n) kavlo::dsp::assertion_failed("preprocessor queue holds fewer than 2048 samples");
  std::vector<float> out(q.begin(), q.begin() + ptrdiff_t(n));
  q.erase(q.begin(), q.begin() + ptrdiff_t(n));
  return out;
}

// Everything the worker touches lives here, so the caller's thread needs no lock. Destroying it
// drops both channel ends, which is how process() learns that the worker has stopped.
struct SysChainState {
  kavlo::Receiver<AudioPreprocessor::SysChainRequest> jobs;
  kavlo::Sender<AudioPreprocessor::SysChainReply> replies;
  std::unique_ptr<models::snr::SnrEstimator> snr;
  std::unique_ptr<models::ns::NoiseSuppressor> suppressor;
  std::unique_ptr<spectrum::SpectrumAnalyzer> analyzer;
  bool ns_active = false;
};

// Gives one reply per job, in arrival order, until the job channel closes or the reply receiver is
// gone. The SNR update precedes the gate because the gate reads the estimator.
void run_sys_chain(SysChainState& st) {
  for (;;) {
    auto job = st.jobs.recv();
    if (!job) return;  // the preprocessor is going away
    models::snr::estimate_snr_db(*st.snr, job->samples, job->voice_probability);
    apply_gated_noise_suppression(*st.snr, *st.suppressor, st.ns_active, "Sys", job->samples);
    AudioPreprocessor::SysChainReply reply;
    // Computed after suppression, so the spectrum describes the samples sent back, and before the
    // next line moves those samples away.
    reply.spectrum = spectrum::compute_spectrum(*st.analyzer, job->samples);
    reply.samples = std::move(job->samples);
    reply.last_snr_db = st.snr->last_snr_db();
    reply.ns_active = st.ns_active;
    if (!st.replies.send(std::move(reply))) return;
  }
}

}  // namespace

// Stops at the first network that fails to load and returns its error; those already created are
// released with the local struct.
kavlo::Result<AudioPreprocessorModels> load_preprocessor_models() {
  AudioPreprocessorModels m;
  auto nkf = models::aec::NkfEchoCanceller::create();
  if (!nkf) return kavlo::fail(std::move(nkf.error()));
  m.echo_canceller = std::make_unique<NkfEchoCancellerHop>(std::move(*nkf));
  // The batch detector is created for two channels because process() passes microphone and system
  // audio together. The detector for echo-cancelled audio below handles one.
  auto batch = models::vad::SileroVad::create(2);
  if (!batch) return kavlo::fail(std::move(batch.error()));
  m.batch_vad = std::make_unique<SileroVoiceActivity>(std::move(*batch));
  auto single = models::vad::SileroVad::create(1);
  if (!single) return kavlo::fail(std::move(single.error()));
  m.aec_vad = std::make_unique<SileroVoiceActivity>(std::move(*single));
  // Each chain needs its own suppressor, since the two run at the same time on different threads
  // and a suppressor is reset whenever its own chain's gate opens.
  for (auto* slot : {&m.mic_suppressor, &m.sys_suppressor}) {
    auto ns = models::ns::GtcrnNoiseSuppressor::create();
    if (!ns) return kavlo::fail(std::move(ns.error()));
    *slot = std::move(*ns);
  }
  return m;
}

// Updates the on/off state from the estimator, then filters the samples in place if the state is
// on. The caller owns the state and must pass the same estimator, suppressor and flag for a given
// chain every time.
void apply_gated_noise_suppression(models::snr::SnrEstimator& estimator, models::ns::NoiseSuppressor& suppressor,
                                   bool& active, const char* label, std::span<float> samples) {
  // Before warm-up the flag is left as it was, so a chain that starts with it off stays off.
  if (models::snr::noise_suppression_warmed_up(estimator)) {
    const bool next = models::snr::next_noise_suppression_state(estimator, active);
    if (active && !next) {
      KLOG_INFO(kTarget, fmt::format("{} noise suppression disabled", label));
    } else if (!active && next) {
      KLOG_INFO(kTarget, fmt::format("{} noise suppression enabled", label));
      // While off, the suppressor is fed nothing, so its state would date from before the gap; it
      // starts afresh instead.
      suppressor.reset();
    }
    active = next;
  }
  if (!active) return;
  if (samples.size() % kChainHop != 0) kavlo::dsp::assertion_failed("noise suppression needs whole 256-sample hops");
  // Input is copied because the output is written over the same samples. A block of 2048 goes
  // through as eight hops of 256, in time order.
  std::vector<float> input(samples.begin(), samples.end());
  for (size_t k = 0; k < samples.size(); k += kChainHop)
    suppressor.process(std::span<const float>(input).subspan(k, kChainHop), samples.subspan(k, kChainHop), 0.0f);
}

kavlo::Result<std::unique_ptr<AudioPreprocessor>> AudioPreprocessor::create(uint64_t num_bands, bool speaker_detected) {
  KLOG_INFO(kTarget, "Initializing AudioPreprocessor",
            {{"speaker_detected", speaker_detected}, {"num_bands", num_bands}});
  auto models = load_preprocessor_models();
  if (!models) return kavlo::fail(std::move(models.error()));
  return create_with_models(std::move(*models), num_bands, speaker_detected);
}

kavlo::Result<std::unique_ptr<AudioPreprocessor>> AudioPreprocessor::create_with_models(AudioPreprocessorModels models,
                                                                                         uint64_t num_bands,
                                                                                         bool speaker_detected) {
  // process() and the worker dereference the networks without checking, so a missing one is
  // refused here, before any thread starts.
  if (!models.echo_canceller || !models.batch_vad || !models.aec_vad || !models.mic_suppressor ||
      !models.sys_suppressor)
    return kavlo::fail("audio preprocessor is missing a network");
  std::unique_ptr<AudioPreprocessor> p(new AudioPreprocessor());
  p->echo_canceller_ = std::move(models.echo_canceller);
  p->batch_vad_ = std::move(models.batch_vad);
  p->aec_vad_ = std::move(models.aec_vad);
  p->mic_analyzer_ = std::make_unique<spectrum::SpectrumAnalyzer>(chain_spectrum_config(num_bands));
  p->mic_snr_ = chain_estimator();
  p->mic_suppressor_ = std::move(models.mic_suppressor);
  p->alignment_.speaker_detected = speaker_detected;

  auto [job_tx, job_rx] = kavlo::make_channel<SysChainRequest>(kUnbounded);
  auto [reply_tx, reply_rx] = kavlo::make_channel<SysChainReply>(kUnbounded);
  // The thread's closure shares this state. The local reference ends when this function returns,
  // so the closure's reset() then destroys the state and closes the channels.
  auto state = std::make_shared<SysChainState>();
  state->jobs = std::move(job_rx);
  state->replies = std::move(reply_tx);
  state->snr = chain_estimator();
  state->suppressor = std::move(models.sys_suppressor);
  state->analyzer = std::make_unique<spectrum::SpectrumAnalyzer>(chain_spectrum_config(num_bands));
  try {
    p->worker_ = kavlo::spawn_named("audio-preprocess-sys", [state]() mutable {
      try {
        run_sys_chain(*state);
      } catch (const std::exception& e) {
        // A failure in the worker is only logged here; the caller sees it as a closed channel at
        // its next send or receive.
        KLOG_ERROR(kTarget, "audio sys-chain thread failed",
                   {{"error", e.what()}, {"error_type", "sys_chain_thread_failed"}});
      }
      // Dropping the worker state closes the reply channel.
      state.reset();
    });
  } catch (const std::system_error& e) {
    return kavlo::fail(kavlo::Error::fmt("spawn audio sys-chain preprocessing thread: {}", e.what()));
  }
  p->job_tx_ = std::move(job_tx);
  p->reply_rx_ = std::move(reply_rx);
  return p;
}

AudioPreprocessor::~AudioPreprocessor() {
  echo_canceller_.reset();
  batch_vad_.reset();
  aec_vad_.reset();
  echo_.mic_history = {};
  echo_.sys_history = {};
  mic_snr_.reset();
  mic_suppressor_.reset();
  mic_analyzer_.reset();
  // Closing the job channel has to come before the join: the worker waits in recv() and would
  // otherwise never return. The reply receiver is kept until after the join, so it outlives the
  // worker's last send.
  job_tx_ = {};
  kavlo::join_quietly(worker_);
  reply_rx_ = {};
}

kavlo::Result<PreprocessedBlock> AudioPreprocessor::process(sync::SyncedBlock block) {
  // Runs before the new block is appended, so it sees the queues as the previous call left them.
  sync::apply_channel_padding(alignment_, mic_queue_, sys_queue_);
  mic_queue_.insert(mic_queue_.end(), block.mic_samples.begin(), block.mic_samples.end());
  sys_queue_.insert(sys_queue_.end(), block.sys_samples.begin(), block.sys_samples.end());
  // Exactly one block leaves each queue and any surplus waits. With 300 samples left over and 2048
  // arriving, 2048 are processed and 300 remain, so output audio can lag behind the block that
  // triggered it.
  std::vector<float> m = take_front(mic_queue_, kPreprocessBlockSamples);
  std::vector<float> s = take_front(sys_queue_, kPreprocessBlockSamples);

  // Voice activity of both channels in one batch.
  const size_t L = (m.size() + kVadWindow - 1) / kVadWindow * kVadWindow;
  // Each channel's row is rounded up to whole detector windows and zero-filled at the end. A
  // window of 768, for instance, would turn 2048 samples into 2304, with 256 zeros. The system row
  // starts at L, not at m.size().
  std::vector<float> batch(2 * L, 0.0f);
  std::copy(m.begin(), m.end(), batch.begin());
  std::copy(s.begin(), s.end(), batch.begin() + ptrdiff_t(L));
  auto probs = batch_vad_->detect_voice_batch(batch);
  if (!probs) return kavlo::fail(std::move(probs.error()));
  if (probs->size() < 2) kavlo::dsp::assertion_failed("batch voice activity gave fewer than two probabilities");
  float p_mic = (*probs)[0];
  const float p_sys = (*probs)[1];

  sync::echo_detector_process(echo_, alignment_, m, s);

  if (!job_tx_.valid()) kavlo::dsp::assertion_failed("audio sys-chain job sender is absent");
  // The samples are copied into the job because the echo canceller below still reads s as its
  // reference.
  if (!job_tx_.send(SysChainRequest{s, p_sys})) return kavlo::fail(kSysChainGone);

  // The microphone chain, while the worker runs the system chain.
  std::optional<kavlo::Error> mic_error;
  std::vector<float> work;
  spectrum::SpectrumResult mic_spec;
  if (alignment_.speaker_detected) {
    if (m.size() != s.size() || m.size() % kChainHop != 0)
      kavlo::dsp::assertion_failed("echo cancellation needs equal channels of whole 256-sample hops");
    work.assign(m.size(), 0.0f);
    for (size_t k = 0; k < m.size(); k += kChainHop)
      echo_canceller_->process(std::span<const float>(s).subspan(k, kChainHop),
                               std::span<const float>(m).subspan(k, kChainHop),
                               std::span<float>(work).subspan(k, kChainHop));
    // The batch probability was measured on audio that still contained the echo, so it is replaced
    // by one measured on the cancelled signal.
    auto p = aec_vad_->detect_voice(work);
    // The error is held back, not returned: the worker already has this block's job, and leaving
    // its reply unread would give the next block the wrong system audio.
    if (!p) mic_error = std::move(p.error());
    else p_mic = *p;
  } else {
    work = m;
  }
  if (!mic_error) {
    models::snr::estimate_snr_db(*mic_snr_, work, p_mic);
    apply_gated_noise_suppression(*mic_snr_, *mic_suppressor_, mic_ns_active_, "Mic", work);
    mic_spec = spectrum::compute_spectrum(*mic_analyzer_, work);
  }

  // Received even when the microphone chain failed, which keeps jobs and replies in step.
  auto reply = reply_rx_.recv();
  if (!reply) return kavlo::fail(kSysChainGone);
  if (mic_error) return kavlo::fail(std::move(*mic_error));

  // Blocks last 128 ms (2048 / 16000), so this logs about every 12.8 s. The system SNR comes from
  // the reply because that estimator belongs to the worker.
  if (block.block_index % 100 == 0)
    KLOG_DEBUG(kTarget, fmt::format("VAD: mic={:.2f}, sys={:.2f} SNR: mic={:.2f} db, sys={:.2f} db", p_mic, p_sys,
                                    mic_snr_->last_snr_db(), reply->last_snr_db));

  PreprocessedBlock out;
  out.mic_samples = std::move(work);
  out.sys_samples = std::move(reply->samples);
  out.mic_spectrum = std::move(mic_spec.bands);
  out.sys_spectrum = std::move(reply->spectrum.bands);
  out.timestamp_ns = block.timestamp_ns;
  out.mic_amplitude_db = mic_spec.amplitude_db;
  out.sys_amplitude_db = reply->spectrum.amplitude_db;
  out.mic_vad = p_mic;
  out.sys_vad = p_sys;
  out.block_index = block.block_index;
  // Caps the count at the block length: 3000 would become 2048, while 500 stays 500.
  out.real_samples = std::min(block.real_samples, out.mic_samples.size());
  out.speaker_detected = alignment_.speaker_detected;
  out.mic_ns_active = mic_ns_active_;
  out.sys_ns_active = reply->ns_active;
  return out;
}

// Pulls and processes at most one block. An empty result covers every other outcome, including
// errors, so the caller can tell them apart only from the log.
std::optional<PreprocessedBlock> replay_pull_synced_block(sync::AudioTrackSyncer& syncer,
                                                          AudioPreprocessor& preprocessor) {
  sync::SyncPullResult r = syncer.pull_resampled_block();
  if (auto* b = std::get_if<sync::SyncedBlock>(&r)) {
    auto out = preprocessor.process(std::move(*b));
    if (!out) {
      KLOG_ERROR(kTarget, "AudioPreprocessor failed", {{"error", out.error().display()}});
      return std::nullopt;
    }
    return std::move(*out);
  }
  if (auto* a = std::get_if<sync::SyncAnomaly>(&r)) {
    KLOG_WARN(kTarget, "Replay pull hit a recoverable anomaly; ending replay stream",
              {{"source", sync::track_side_name(a->side)}, {"error_type", chunk_consistency_code(a->kind)}});
  } else if (auto* f = std::get_if<sync::SyncFailure>(&r)) {
    KLOG_ERROR(kTarget, fmt::format("Error pulling raw chunk: {}", f->error.display()),
               {{"source", sync::track_side_name(f->side)}});
  }
  return std::nullopt;
}

// Blocks finished before a failure are still returned, but those after it are dropped. Call it
// once pulling is over, with the same preprocessor, so its queues and chain state carry on into
// the tail.
std::vector<PreprocessedBlock> replay_flush_synced_tail(sync::AudioTrackSyncer& syncer,
                                                        AudioPreprocessor& preprocessor) {
  std::vector<PreprocessedBlock> out;
  auto blocks = syncer.flush_tail();
  if (!blocks) {
    KLOG_ERROR(kTarget, fmt::format("Error flushing the replay tail: {}", blocks.error().display()));
    return out;
  }
  for (auto& b : *blocks) {
    auto p = preprocessor.process(std::move(b));
    if (!p) {
      KLOG_ERROR(kTarget, "AudioPreprocessor failed", {{"error", p.error().display()}});
      break;
    }
    out.push_back(std::move(*p));
  }
  return out;
}

}  // namespace vantro::voice_engine::preprocess

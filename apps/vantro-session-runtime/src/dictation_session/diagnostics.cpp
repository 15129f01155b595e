/*
 * Gathers capture statistics for a dictation session and turns them into log output, and holds a
 * few helpers for the recorder and the settings. The raw input, the processed blocks and the
 * recorder restarts each feed counters in the same diagnostics object; the timeline log later
 * reads that object and derives rates, ratios and ages without changing it. No lock is taken here,
 * so calls that update or read one object must not overlap. The helpers open the microphone with
 * retries, take audio from a stopped recorder and merge prompt updates into the current settings.
 */
#include <cmath>

#include <fmt/format.h>

#include "kavlo/base/log.hpp"
#include "vantro/session_runtime/dictation_session/dictation_session.hpp"
#include "vantro/session_runtime/types/debug_text.hpp"
#include "vantro/voice_engine/record/audio_track.hpp"

namespace vantro::session_runtime {

// Takes the sample count, sequence number, timestamp in nanoseconds and sample rate of one input
// chunk. Gaps and drops are measured against the previous chunk, so chunks must be passed in the
// order they arrive. The first chunk only sets the starting points, and the observed rate is that
// of the latest chunk.
void DictationCaptureDiagnostics::on_chunk(uint64_t n, uint64_t q, uint64_t t, uint32_t r) {
  callback_count += 1;
  input_sample_count += n;
  observed_input_sample_rate = r;
  if (last_timestamp_ns) {
    // The timestamps are unsigned, so a clock that steps back would wrap to a huge gap. It is
    // counted as 0 instead and falls into the lowest bucket.
    uint64_t gap = t > *last_timestamp_ns ? t - *last_timestamp_ns : 0;
    max_gap_ns = std::max(max_gap_ns, gap);
    // Each limit lies 1 ms above its label: a gap of 10.9 ms still counts as 10 ms, while 11.0 ms
    // goes to the 20 ms bucket. The chain puts a gap into exactly one bucket, so the buckets add
    // up to the number of gaps.
    if (gap < 11'000'000) ++gap_le_10ms;
    else if (gap < 21'000'000) ++gap_le_20ms;
    else if (gap < 51'000'000) ++gap_le_50ms;
    else if (gap < 101'000'000) ++gap_le_100ms;
    else if (gap < 201'000'000) ++gap_le_200ms;
    else if (gap < 501'000'000) ++gap_le_500ms;
    else if (gap < 1'001'000'000) ++gap_le_1000ms;
    else ++gap_gt_1000ms;
  } else {
    first_timestamp_ns = t;
  }
  last_timestamp_ns = t;
  if (last_sequence) {
    // Going from 5 to 8 means that 6 and 7 are missing: 8 - 5 - 1 = 2. Going from 5 to 6 adds 0. A
    // repeated or lower number counts as out of order, and the branch also keeps the unsigned
    // subtraction from wrapping.
    if (q > *last_sequence) dropped_chunk_count += q - *last_sequence - 1;
    else out_of_order_count += 1;
  }
  last_sequence = q;
}

// Levels come from the float samples, while bytes and clipping come from the 16-bit ones. The two
// vectors may differ in length, so each keeps its own sample count, and the ratios in the timeline
// must divide by the matching one.
void DictationCaptureDiagnostics::on_block(const std::vector<float>& f, const std::vector<int16_t>& pcm, float snr) {
  written_byte_count += 2 * pcm.size();
  processed_chunk_count += 1;
  for (float s : f) {
    // Summed as double, since a long recording adds up a great many tiny squares that a float
    // total would lose.
    sum_of_squares += static_cast<double>(s) * s;
    peak = std::max(peak, std::fabs(s));
    if (std::fabs(s) < 0.0001f) ++near_zero_count;
  }
  level_sample_count += f.size();
  for (int16_t s : pcm)
    if (s == 32767 || s == -32768) ++clipped_count;
  pcm16_sample_count += pcm.size();
  // One infinite or NaN value would spoil the sum for the rest of the session, so such blocks are
  // left out of the count, sum, minimum and maximum together.
  if (std::isfinite(snr)) {
    ++snr_frame_count;
    snr_sum_db += snr;
    snr_min_db = std::min(snr_min_db, snr);
    snr_max_db = std::max(snr_max_db, snr);
  }
}

void DictationCaptureDiagnostics::on_recreate(RecreateReason reason) {
  switch (reason) {
    case RecreateReason::RecorderInitFailed: ++recreate_init_failed_count; break;
    case RecreateReason::StreamEof: ++recreate_stream_eof_count; break;
    case RecreateReason::RecvError: ++recreate_recv_error_count; break;
  }
  last_recreate_reason = reason;
  // A new recorder may number its chunks afresh. If the last number were 500 and the next 0, the
  // restart would be taken for an out-of-order chunk. The last timestamp is kept, so the pause
  // caused by the restart does show up among the gaps.
  last_sequence.reset();
}

namespace {
// Gives an empty value as "unknown", which keeps "not measured" apart from a real zero in the log.
// Floating-point values get four decimals, so 0.5 reads "0.5000".
template <typename T>
std::string opt(const std::optional<T>& v) {
  if (!v) return "unknown";
  if constexpr (std::is_same_v<T, bool>) return *v ? "true" : "false";
  else if constexpr (std::is_floating_point_v<T>) return fmt::format("{:.4f}", *v);
  else return fmt::format("{}", *v);
}

const char* lifecycle_name(CheckpointLifecycle l) {
  switch (l) {
    case CheckpointLifecycle::Unknown: return "unknown";
    case CheckpointLifecycle::NotConfigured: return "not_configured";
    case CheckpointLifecycle::FolderCreated: return "folder_created";
    case CheckpointLifecycle::WritersFinalized: return "writers_finalized";
    case CheckpointLifecycle::WritersFailed: return "writers_failed";
  }
  // Reached only by a value outside the named ones; the switch has no default, so compilers can
  // warn when a new enumerator is not handled.
  return "unknown";
}

const char* reason_name(const std::optional<RecreateReason>& r) {
  if (!r) return "unknown";
  switch (*r) {
    case RecreateReason::RecorderInitFailed: return "recorder_init_failed";
    case RecreateReason::StreamEof: return "stream_eof";
    case RecreateReason::RecvError: return "recv_error";
  }
  return "unknown";
}

const char* backend_name(InferenceBackend b) { return b == InferenceBackend::Local ? "Local" : "Server"; }
}  // namespace

void log_capture_diagnostics_timeline(const DictationCaptureDiagnostics& d, const DictationTimelineContext& c,
                                      std::string_view stage) {
  std::string mode = optional_dictation_mode_text(c.dictation_mode);
  std::optional<double> effective;
  // A rate needs a span above zero, so it stays unknown until two chunks with rising timestamps
  // have arrived. For example, 48000 samples over 1'000'000'000 ns give 48000 per second.
  // Comparing it with the expected rate shows lost or late input.
  if (d.first_timestamp_ns && d.last_timestamp_ns && *d.last_timestamp_ns > *d.first_timestamp_ns &&
      d.input_sample_count > 0)
    effective = static_cast<double>(d.input_sample_count) * 1e9 /
                static_cast<double>(*d.last_timestamp_ns - *d.first_timestamp_ns);
  // With no samples the level ratios are logged as 0.0 and not divided by zero. Otherwise four
  // samples of 0.5 sum to 1.0 in squares, and sqrt(1.0 / 4) gives an RMS of 0.5.
  const double levels = static_cast<double>(d.level_sample_count);
  std::optional<double> snr_mean, snr_min, snr_max;
  // Minimum and maximum are taken over only when a finite value was seen, so their starting values
  // never reach the log.
  if (d.snr_frame_count > 0) {
    snr_mean = d.snr_sum_db / static_cast<double>(d.snr_frame_count);
    snr_min = d.snr_min_db;
    snr_max = d.snr_max_db;
  }
  std::optional<uint64_t> age;
  // Time since the last chunk, held at 0 if the chunk's stamp is later than now_ns, because the
  // unsigned difference would wrap. Both must come from the same clock to mean anything.
  if (d.last_timestamp_ns) age = c.now_ns > *d.last_timestamp_ns ? c.now_ns - *d.last_timestamp_ns : 0;
  KLOG_INFO(kDictationTarget, "Dictation capture diagnostics timeline",
            {{"message", "Dictation capture diagnostics timeline"},
             {"event", "dictation_capture_timeline"},
             {"stage", stage},
             {"session_id", c.session_id},
             {"session_mode", c.session_mode == SessionMode::Replay ? "Replay" : "Live"},
             {"dictation_mode", mode},
             {"inference_backend", backend_name(c.inference_backend)},
             {"clock_source", d.replay_clock ? "replay_file_timestamp" : "platform_monotonic_nanos"},
             {"callback_count", d.callback_count},
             {"input_sample_count", d.input_sample_count},
             {"written_byte_count", d.written_byte_count},
             {"processed_chunk_count", d.processed_chunk_count},
             {"first_timestamp_ns", opt(d.first_timestamp_ns)},
             {"last_timestamp_ns", opt(d.last_timestamp_ns)},
             {"max_gap_ns", d.max_gap_ns},
             {"gap_le_10ms", d.gap_le_10ms},
             {"gap_le_20ms", d.gap_le_20ms},
             {"gap_le_50ms", d.gap_le_50ms},
             {"gap_le_100ms", d.gap_le_100ms},
             {"gap_le_200ms", d.gap_le_200ms},
             {"gap_le_500ms", d.gap_le_500ms},
             {"gap_le_1000ms", d.gap_le_1000ms},
             {"gap_gt_1000ms", d.gap_gt_1000ms},
             {"dropped_chunk_count", d.dropped_chunk_count},
             {"out_of_order_count", d.out_of_order_count},
             {"expected_input_sample_rate", d.expected_input_sample_rate},
             {"observed_input_sample_rate", opt(d.observed_input_sample_rate)},
             {"effective_input_sample_rate", opt(effective)},
             {"recreate_attempt_count",
              d.recreate_init_failed_count + d.recreate_stream_eof_count + d.recreate_recv_error_count},
             {"recreate_init_failed_count", d.recreate_init_failed_count},
             {"recreate_stream_eof_count", d.recreate_stream_eof_count},
             {"recreate_recv_error_count", d.recreate_recv_error_count},
             {"last_recreate_reason", reason_name(d.last_recreate_reason)},
             {"rms_proxy", levels > 0 ? std::sqrt(d.sum_of_squares / levels) : 0.0},
             {"peak_proxy", d.peak},
             {"near_zero_ratio_proxy", levels > 0 ? static_cast<double>(d.near_zero_count) / levels : 0.0},
             {"clipping_ratio_proxy",
              d.pcm16_sample_count > 0 ? static_cast<double>(d.clipped_count) / static_cast<double>(d.pcm16_sample_count)
                                       : 0.0},
             {"snr_proxy_frame_count", d.snr_frame_count},
             {"snr_mean_db_proxy", opt(snr_mean)},
             {"snr_min_db_proxy", opt(snr_min)},
             {"snr_max_db_proxy", opt(snr_max)},
             {"checkpoint_lifecycle", lifecycle_name(d.checkpoint_lifecycle)},
             {"upload_attempted", opt(d.upload_attempted)},
             {"upload_bytes", opt(d.upload_bytes)},
             {"server_acked_byte_offset", opt(d.server_acked_byte_offset)},
             {"server_upload_complete", opt(d.server_upload_complete)},
             {"server_uploaded_seconds", opt(d.server_uploaded_seconds)},
             {"server_acked_sequence", opt(d.server_acked_sequence)},
             {"terminal_event_ns", opt(d.terminal_event_ns)},
             {"persisted_ns", opt(d.persisted_ns)},
             {"snapshot_age_ns", opt(age)},
             {"active_recorder_owner", c.session_id},
             {"active_recorder_surface", "dictation"},
             {"active_recorder_concurrency", c.active_recorder_concurrency}});
}

// Builds the one-line summary from running sums. The averages are the sums divided by the
// processed chunks; with no chunks at all, the ratio, averages and maxima read "n/a", while the
// counts still print as 0.
std::string dictation_audio_diagnostics_line(const std::string& session_id, std::string_view stage,
                                             InferenceBackend backend, const DictationAudioDiagnostics& d,
                                             bool noise_suppression) {
  std::string first, last;
  append_debug(first, d.first_voiced_sequence_id);
  append_debug(last, d.last_voiced_sequence_id);
  const bool none = d.processed_chunks == 0;
  const double n = static_cast<double>(d.processed_chunks);
  // The arguments are divided by n before this is called, so for zero chunks it receives the
  // outcome of a floating-point division by zero. It ignores that value and passes on an empty
  // one.
  auto two = [&](double v) { return format_optional_number(none ? std::nullopt : std::optional(v)); };
  return fmt::format(
      "Dictation audio diagnostics: session_id={} stage={} inference_backend={} processed_chunks={} voiced_chunks={} "
      "voiced_ratio={} avg_vad={} max_vad={} avg_amplitude_db={} max_amplitude_db={} avg_snr_db={} max_snr_db={} "
      "first_voiced_sequence_id={} last_voiced_sequence_id={} noise_suppression={}",
      session_id, stage, backend_name(backend), d.processed_chunks, d.voiced_chunks,
      none ? std::string("n/a") : fmt::format("{:.3f}", static_cast<double>(d.voiced_chunks) / n),
      two(d.vad_sum / n), two(d.vad_max), two(d.amplitude_db_sum / n), two(d.amplitude_db_max), two(d.snr_db_sum / n),
      two(d.snr_db_max), first, last, noise_suppression);
}

// The log reader sees a missing mode as "None"; a mode other than QuickEdit is shown as Dictation,
// so a new mode needs its own branch.
std::string optional_dictation_mode_text(const std::optional<DictationMode>& mode) {
  if (!mode) return "None";
  return *mode == DictationMode::QuickEdit ? "Some(QuickEdit)" : "Some(Dictation)";
}

// ---- microphone recorder ------------------------------------------------------

kavlo::Result<std::shared_ptr<voice_engine::AudioTrack>> create_mic_recorder(MicrophoneHook& factory,
                                                                             const std::optional<std::string>& device) {
  std::string shown;
  append_debug(shown, device);
  KLOG_INFO(kDictationTarget, fmt::format("Creating microphone recorder with device: {}", shown));
  // This and the next function capture local variables by reference, which holds only because the
  // retries finish before this function returns.
  std::function<kavlo::Result<AudioTrackPtr>()> attempt = [&] { return factory.microphone_recorder_new(device); };
  bool non_retryable = false;
  std::function<bool(const kavlo::Error&)> retryable = [&](const kavlo::Error& e) {
    // Retrying cannot help while no device exists, so this error stops the attempts at once. It is
    // recognised by its exact message: if that wording changes where the error is made, it will be
    // retried like the others. The flag is kept for choosing the log entry below.
    non_retryable = e.message() == "No input device available";
    return !non_retryable;
  };
  std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
  };
  auto r = retry_with_backoff<AudioTrackPtr>(3, attempt, retryable, sleep);
  if (r) {
    KLOG_INFO(kDictationTarget, "Successfully initialized MicrophoneRecorder", {{"device_type", "microphone"}});
    return r;
  }
  if (non_retryable)
    KLOG_ERROR(kDictationTarget, "MicrophoneRecorder initialization failed with a non-retryable error",
               {{"error_type", "initialization_failed"}, {"error", r.error().display()}});
  else
    KLOG_ERROR(kDictationTarget, "Failed to initialize MicrophoneRecorder after all retry attempts",
               {{"max_retries", 3}, {"error_type", "initialization_failed"}, {"error", r.error().display()}});
  return r;
}

// Makes one read per call from a recorder that has been stopped. An error is logged as a warning
// and turned into nullopt, so the caller sees the end of the audio and not a failure.
std::optional<voice_engine::AudioChunk> drain_stopped_recorder(voice_engine::AudioTrack& track,
                                                               const std::string& session_id) {
  auto r = track.recv_chunk();
  if (!r) {
    KLOG_WARN(kDictationTarget, "Stopped dictation recorder drain ended with an error",
              {{"session_id", session_id}, {"error", r.error().display()}});
    return std::nullopt;
  }
  return std::move(*r);
}

// ---- replies and configuration updates ------------------------------------------

void reply_session_ok(ReplySender reply, const std::string& session_id, uint64_t generation) {
  (void)reply.try_send(SessionCallResult{session_id, generation});
}

void apply_dictation_config_update(DictationPostProcessingSettings& s, DictationConfigUpdate u) {
  // A new system prompt replaces the whole set. The user prompt and revision are overwritten even
  // when the update lacks them, so a prompt written for the old system prompt does not linger: an
  // update with only a system prompt clears the other two.
  if (u.llm_system_prompt) {
    s.system_prompt = std::move(u.llm_system_prompt);
    s.user_prompt = std::move(u.llm_user_prompt);
    s.prompt_revision = std::move(u.llm_prompt_revision);
  } else {
    // Without a system prompt, only the fields that are present change, and the rest keep their
    // values.
    if (u.llm_user_prompt) s.user_prompt = std::move(u.llm_user_prompt);
    if (u.llm_prompt_revision) s.prompt_revision = std::move(u.llm_prompt_revision);
  }
  // A missing mode leaves the current one in place, so an update can switch the mode but not clear
  // it.
  if (u.llm_mode) s.llm_mode = u.llm_mode;
}

std::string format_optional_number(std::optional<double> v) { return v ? fmt::format("{:.2f}", *v) : "n/a"; }

}  // namespace vantro::session_runtime

#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "kavlo/base/log.hpp"
#include "kavlo/base/thread.hpp"
#include "vantro/session_runtime/checkpoint/checkpoint.hpp"
#include "vantro/session_runtime/dictation_session/dictation_session.hpp"
#include "vantro/session_runtime/types/debug_text.hpp"
#include "vantro/session_runtime/types/session_error.hpp"
#include "vantro/voice_engine/codec/audio_output.hpp"
#include "vantro/voice_engine/codec/flac_writer.hpp"
#include "vantro/voice_engine/codec/loudness.hpp"
#include "vantro/voice_engine/codec/output_file.hpp"

namespace vantro::session_runtime {

namespace codec = voice_engine::codec;

namespace {
constexpr const char* kLoudnessTarget = "vantro_session_runtime::dictation_session::loudness";
std::string mode_text(const DictationSessionInfo& info) { return optional_dictation_mode_text(info.dictation_mode); }

const char* session_mode_name(SessionMode m) { return m == SessionMode::Replay ? "Replay" : "Live"; }

struct Teardown {
  bool failed = false;
  bool discarded = false;
  std::optional<kavlo::Error> error;
};

Teardown finalize_dictation_flac_writer(std::unique_ptr<codec::FlacChannelWriter>& writer, uint64_t samples,
                                        const char* role, const DictationSessionInfo& info) {
  Teardown t;
  if (samples > 0) {
    if (auto st = writer->finalize(); !st) {
      KLOG_ERROR(kDictationTarget, "Dictation FLAC writer finalize failed",
                 {{"session_id", info.session_id}, {"session_mode", session_mode_name(info.session_mode)},
                  {"dictation_mode", mode_text(info)}, {"writer_role", role}, {"sample_count", samples},
                  {"teardown_kind", "finalize_failed"}, {"error_type", "dictation_flac_finalize_failed"},
                  {"error", st.error().display()}});
      t.failed = true;
      t.error = st.error();
    }
    writer.reset();
    return t;
  }
  // Nothing was written: the encoder is dropped without an explicit
  // finalize (its destructor completes the empty stream and logs a failure).
  writer.reset();
  KLOG_INFO(kDictationTarget, "Dictation zero-sample writer teardown: discarded empty FLAC encoder without finalize",
            {{"session_id", info.session_id}, {"session_mode", session_mode_name(info.session_mode)},
             {"dictation_mode", mode_text(info)}, {"writer_role", role}, {"sample_count", samples},
             {"teardown_kind", "discarded_empty"}});
  t.discarded = true;
  return t;
}

kavlo::Result<std::unique_ptr<codec::FlacChannelWriter>> open_flac(const std::string& path) {
  auto out = codec::create_output_file(std::filesystem::path(path));
  if (!out) return kavlo::fail(std::move(out.error()));
  return codec::FlacChannelWriter::create(std::move(*out));
}

uint64_t file_size_or_zero(const std::string& p) {
  std::error_code ec;
  auto n = std::filesystem::file_size(p, ec);
  return ec ? 0 : n;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

void remove_intermediate(const std::string& intermediate) {
  std::error_code ec;
  if (!std::filesystem::remove(intermediate, ec) || ec)
    KLOG_WARN(kLoudnessTarget, "Failed to remove intermediate file", {{"err", ec ? ec.message() : std::string("not found")}});
}

kavlo::Status rename_file(const std::string& from, const std::string& to) {
  std::error_code ec;
  std::filesystem::rename(from, to, ec);
  if (ec) return kavlo::fail(fmt::format("rename {} to {}: {}", from, to, ec.message()));
  return {};
}
}  // namespace

kavlo::Result<DictationOutputWriterResult> run_dictation_audio_output_writer(kavlo::Receiver<DictationWriterFrame> rx,
                                                                              const std::string& target,
                                                                              const DictationSessionInfo& info) {
  std::string intermediate = intermediate_flac_path(target);
  auto writer = open_flac(intermediate);
  if (!writer) return kavlo::fail(std::move(writer.error()));
  auto meter = codec::LoudnessMeter::create();
  if (!meter) return kavlo::fail(fmt::format("failed to create EbuR128: {}", meter.error().display()));
  uint64_t samples = 0;
  while (auto frame = rx.recv()) {
    if (auto st = (*meter)->add_chunk(frame->samples, frame->vad); !st)
      return kavlo::fail(fmt::format("ebur128 add_frames failed: {}", st.error().display()));
    if (auto st = (*writer)->write_samples(frame->samples); !st) return kavlo::fail(std::move(st.error()));
    samples += frame->samples.size();
  }
  auto t = finalize_dictation_flac_writer(*writer, samples, "intermediate", info);
  if (t.failed) return kavlo::fail(std::move(*t.error));
  if (!t.discarded)
    KLOG_INFO(kDictationTarget, "Dictation intermediate FLAC ready for loudness post-process",
              {{"session_id", info.session_id}, {"intermediate_path", intermediate}});
  return DictationOutputWriterResult{(*meter)->finalize(), intermediate, target};
}

kavlo::Status run_dictation_checkpoint_writer(kavlo::Receiver<DictationWriterFrame> rx, const std::string& target,
                                              const DictationSessionInfo& info) {
  auto writer = open_flac(target);
  if (!writer) return kavlo::fail(std::move(writer.error()));
  uint64_t samples = 0;
  while (auto frame = rx.recv()) {
    if (auto st = (*writer)->write_samples(frame->samples); !st) return st;
    samples += frame->samples.size();
  }
  auto t = finalize_dictation_flac_writer(*writer, samples, "checkpoint", info);
  if (t.failed) return kavlo::fail(std::move(*t.error));
  KLOG_INFO(kDictationTarget, "Dictation checkpoint writer closed successfully", {{"session_id", info.session_id}});
  return {};
}

void start_dictation_writers(const DictationSessionInfo& info, const std::optional<std::string>& audio_output,
                             const std::optional<std::string>& checkpoint_audio, DictationWriterSenders& senders,
                             DictationWriterThreads& threads) {
  if (audio_output) {
    auto [tx, rx] = kavlo::make_channel<DictationWriterFrame>(std::numeric_limits<size_t>::max());
    senders.audio_output = std::move(tx);
    auto result = std::make_shared<kavlo::Result<DictationOutputWriterResult>>(kavlo::fail("not run"));
    threads.audio_output_result = result;
    threads.audio_output = std::thread([rx = std::move(rx), target = *audio_output, info, result]() mutable {
      *result = run_dictation_audio_output_writer(std::move(rx), target, info);
    });
  }
  if (checkpoint_audio) {
    auto [tx, rx] = kavlo::make_channel<DictationWriterFrame>(std::numeric_limits<size_t>::max());
    senders.checkpoint = std::move(tx);
    auto result = std::make_shared<kavlo::Status>(kavlo::fail("not run"));
    threads.checkpoint_result = result;
    threads.checkpoint = std::thread([rx = std::move(rx), target = *checkpoint_audio, info, result]() mutable {
      *result = run_dictation_checkpoint_writer(std::move(rx), target, info);
    });
  }
}

JoinedWriters join_audio_output_writer(const std::string& session_id, uint64_t generation,
                                       DictationWriterSenders& senders, DictationWriterThreads& threads,
                                       std::optional<ReplySender> pending) {
  senders.audio_output.reset();
  senders.checkpoint.reset();
  JoinedWriters out;
  if (threads.audio_output) {
    if (threads.audio_output->joinable()) threads.audio_output->join();
    threads.audio_output.reset();
    if (*threads.audio_output_result) out.result = std::move(**threads.audio_output_result);
    else out.error = threads.audio_output_result->error();
  }
  if (threads.checkpoint) {
    if (threads.checkpoint->joinable()) threads.checkpoint->join();
    threads.checkpoint.reset();
    if (!*threads.checkpoint_result && !out.error) out.error = threads.checkpoint_result->error();
  }
  if (pending) {
    if (out.error)
      (void)pending->try_send(std::unexpected(session_error_new(
          session_id, SessionErrorCode::Internal,
          fmt::format("Dictation audio finalization failed: {}", out.error->display()))));
    else
      reply_session_ok(std::move(*pending), session_id, generation);
  }
  return out;
}

std::optional<std::string> finalize_dictation_audio(const std::string& session_id,
                                                    const std::optional<DictationOutputWriterResult>& result) {
  if (!result || !result->target_path) return std::nullopt;
  const std::string& target = *result->target_path;
  if (!result->intermediate_path) return target;
  const std::string& intermediate = *result->intermediate_path;

  if (result->measurement) {
    const auto& m = *result->measurement;
    KLOG_INFO(kLoudnessTarget, "Normalizing dictation audio",
              {{"lufs", m.integrated_lufs}, {"gain", m.linear_gain}, {"gain_db", codec::kTargetLufs - m.integrated_lufs},
               {"intermediate_size_bytes", file_size_or_zero(intermediate)}, {"intermediate_path", intermediate},
               {"output_path", target}});
    auto started = std::chrono::steady_clock::now();
    if (auto st = codec::normalize_audio_file(intermediate, target, m.linear_gain, 0.0); st) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      KLOG_INFO(kLoudnessTarget, "Dictation audio normalization complete",
                {{"elapsed_ms", static_cast<uint64_t>(ms.count())}, {"output_size_bytes", file_size_or_zero(target)}});
      remove_intermediate(intermediate);
      return target;
    } else {
      KLOG_WARN(kLoudnessTarget, "Dictation normalization failed, falling back to rename", {{"err", st.error().display()}});
    }
  } else {
    KLOG_INFO(kLoudnessTarget, "Dictation audio silent/too short, skipping normalization (rename only)",
              {{"intermediate_path", intermediate}, {"output_path", target}});
  }
  // Only a FLAC target may take the intermediate's bytes as they are; any
  // other format is re-encoded unscaled so its name matches its content.
  // The intermediate goes only once the target holds every one of its
  // samples: a damaged one is kept beside whatever could be re-encoded.
  kavlo::Status st;
  if (ends_with(target, ".flac")) {
    st = rename_file(intermediate, target);
  } else {
    st = codec::normalize_audio_file(intermediate, target, 1.0, 0.0);
    if (st) remove_intermediate(intermediate);
    else st = kavlo::fail(std::move(st.error()).context(fmt::format("intermediate kept at {}", intermediate)));
  }
  if (!st) {
    KLOG_WARN(kLoudnessTarget, "Dictation loudness post-process failed; audio.flac may be missing or stale",
              {{"session_id", session_id}, {"error", st.error().display()}});
    return std::nullopt;
  }
  return target;
}

}  // namespace vantro::session_runtime

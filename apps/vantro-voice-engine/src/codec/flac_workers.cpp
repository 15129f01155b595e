/*
 * Runs two background threads that each turn a channel of microphone and system audio blocks into
 * a FLAC file. One writes a checkpoint; the other writes an intermediate file and measures the
 * loudness of both sources along the way. spawn_flac_workers builds the channels and threads and
 * returns the senders with the worker handles. Dropping a sender is what ends its worker, which
 * first drains the queued blocks and then passes its result through a future. A worker that fails
 * lets go of its receiver before it logs and returns the error.
 */
#include "vantro/voice_engine/codec/flac_workers.hpp"

#include <chrono>
#include <limits>
#include <memory>
#include <system_error>

#include "kavlo/base/log.hpp"
#include "kavlo/base/thread.hpp"
#include "vantro/voice_engine/codec/flac_writer.hpp"

namespace vantro::voice_engine::codec {

namespace {

// Both channels use this capacity, so there is in effect no limit: blocks pile up in memory while
// a worker is slower than its sender.
constexpr size_t kUnbounded = std::numeric_limits<size_t>::max();

// The next message, waking once a second to wait again; none once the
// channel is closed and drained.
template <typename T>
std::optional<T> next_block(kavlo::Receiver<T>& rx) {
  for (;;) {
    auto r = rx.recv_timeout(std::chrono::seconds(1));
    if (r) return std::move(*r);
    if (r.error() == kavlo::RecvError::Disconnected) return std::nullopt;
  }
}

// Runs body on a named thread and delivers its return value through the future. T must be
// constructible from kavlo::fail, because that is how an exception in the body is reported.
template <typename T, typename Body>
kavlo::Result<WorkerThread<T>> spawn_worker(std::string name, Body body) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  try {
    std::thread t = kavlo::spawn_named(std::move(name), [promise, body = std::move(body)]() mutable {
      try {
        promise->set_value(body());
      } catch (const std::exception& e) {
        // An exception that left the thread function would terminate the process, so it is turned
        // into a failed result for whoever joins.
        promise->set_value(kavlo::fail(kavlo::Error::fmt("worker thread failed: {}", e.what())));
      }
    });
    return WorkerThread<T>(std::move(t), std::move(future));
  } catch (const std::system_error& e) {
    // std::thread signals that no thread could be started by throwing, which becomes an ordinary
    // error here.
    return kavlo::fail(kavlo::Error::fmt("failed to start thread: {}", e.what()));
  }
}

}  // namespace

std::filesystem::path intermediate_flac_path(const std::filesystem::path& output_path) {
  std::filesystem::path p = output_path;
  // Only the last extension goes, and += adds text without a path separator: "out/talk.v2.wav"
  // becomes "out/talk.v2.intermediate.flac".
  p.replace_extension();
  p += ".intermediate.flac";
  return p;
}

kavlo::Status run_checkpoint_flac_worker(kavlo::Receiver<CheckpointAudioBlock> rx,
                                         const std::optional<std::filesystem::path>& checkpoint_path) {
  kavlo::Status result;
  {
    std::unique_ptr<FlacStereoWriter> writer;
    if (auto w = FlacStereoWriter::create(checkpoint_path); !w) result = kavlo::fail(std::move(w.error()));
    else writer = std::move(*w);
    // If the writer could not be created, result already holds the error and the loop is skipped,
    // so the null writer is not used.
    while (result) {
      auto block = next_block(rx);
      if (!block) break;
      if (auto s = writer->write(block->microphone, block->system); !s) result = s;
    }
    if (result) KLOG_INFO(kCodecTarget, "Checkpoint FLAC worker finalized");
    // The writer finalizes as it goes out of scope, and the receiver with it.
    rx = {};
  }
  if (!result)
    KLOG_ERROR(kCodecTarget, "Checkpoint FLAC worker failed, exiting...",
               {{"error", result.error().display()}, {"error_type", "checkpoint_flac_worker_failed"}});
  return result;
}

kavlo::Result<IntermediateFlacResult> run_intermediate_flac_worker(
    kavlo::Receiver<IntermediateAudioBlock> rx, const std::optional<std::filesystem::path>& output_path) {
  std::optional<std::filesystem::path> intermediate;
  if (output_path) intermediate = intermediate_flac_path(*output_path);

  // Common exit for failures. The receiver is released first, so blocks stop queueing for a worker
  // that will not read them.
  auto failed = [&](kavlo::Error e) -> kavlo::Result<IntermediateFlacResult> {
    rx = {};
    KLOG_ERROR(kCodecTarget, "Intermediate FLAC worker failed, exiting...",
               {{"error", e.display()}, {"error_type", "intermediate_flac_worker_failed"}});
    return kavlo::fail(std::move(e));
  };

  std::optional<kavlo::Error> error;
  std::unique_ptr<LoudnessMeter> mic_meter, sys_meter;
  {
    auto writer = FlacStereoWriter::create(intermediate);
    if (!writer) return failed(std::move(writer.error()));
    // Each source gets its own meter, so microphone and system loudness are measured apart
    // although they share one file.
    for (auto* meter : {&mic_meter, &sys_meter}) {
      auto m = LoudnessMeter::create();
      if (!m) return failed(kavlo::Error::fmt("failed to create EbuR128: {}", m.error().display()));
      *meter = std::move(*m);
    }
    while (!error) {
      auto block = next_block(rx);
      if (!block) break;
      if (auto s = (*writer)->write(block->microphone, block->system); !s) {
        error = std::move(s.error());
        break;
      }
      // The block is already in the file at this point. If the microphone meter fails, the system
      // meter is not fed, and the error ends the loop.
      if (auto s = mic_meter->add_chunk(block->microphone, block->microphone_vad); !s)
        error = kavlo::Error::fmt("ebur128 add_frames failed: {}", s.error().display());
      else if (auto s2 = sys_meter->add_chunk(block->system, block->system_vad); !s2)
        error = kavlo::Error::fmt("ebur128 add_frames failed: {}", s2.error().display());
    }
    if (error) {
      mic_meter.reset();
      sys_meter.reset();
    }
    // The writer finalizes here.
  }
  if (error) return failed(std::move(*error));
  // Reached only after the channel was closed and drained. The writer has already left its scope,
  // so the intermediate file is finalized before the loudness results are computed.
  rx = {};
  KLOG_INFO(kCodecTarget, "Intermediate FLAC worker finalized; ready for loudness post-process");
  IntermediateFlacResult out;
  KLOG_INFO(kCodecTarget, "Finalizing mic meter:");
  out.microphone_loudness = mic_meter->finalize();
  KLOG_INFO(kCodecTarget, "Finalizing sys meter:");
  out.system_loudness = sys_meter->finalize();
  // Stays empty when no output path was given, since no intermediate path was derived then.
  out.intermediate_path = std::move(intermediate);
  out.output_path = output_path;
  return out;
}

kavlo::Result<FlacWorkers> spawn_flac_workers(const std::optional<std::filesystem::path>& output_path,
                                              const std::optional<std::filesystem::path>& checkpoint_path) {
  FlacWorkers w;
  auto [ctx, crx] = kavlo::make_channel<CheckpointAudioBlock>(kUnbounded);
  auto [itx, irx] = kavlo::make_channel<IntermediateAudioBlock>(kUnbounded);
  // The receiver moves into the thread's closure, leaving the worker as its only holder. The path
  // is copied because the thread can outlive the reference passed in; the worker function then
  // refers to the closure's copy.
  auto c = spawn_worker<kavlo::Status>("checkpoint-flac", [rx = std::move(crx), checkpoint_path]() mutable {
    return run_checkpoint_flac_worker(std::move(rx), checkpoint_path);
  });
  if (!c) return kavlo::fail(std::move(c.error()));
  auto i = spawn_worker<kavlo::Result<IntermediateFlacResult>>(
      "intermediate-flac",
      [rx = std::move(irx), output_path]() mutable { return run_intermediate_flac_worker(std::move(rx), output_path); });
  if (!i) {
    ctx = {};  // lets the checkpoint worker end before it is joined
    (void)c->join();
    return kavlo::fail(std::move(i.error()));
  }
  // The caller now holds the senders and must drop each one before joining its worker, as the
  // worker otherwise keeps waiting for blocks.
  w.checkpoint_tx = std::move(ctx);
  w.checkpoint = std::move(*c);
  w.intermediate_tx = std::move(itx);
  w.intermediate = std::move(*i);
  return w;
}

}  // namespace vantro::voice_engine::codec

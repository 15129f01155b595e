// The two FLAC writer threads of a recording or replay: the checkpoint
// worker stores the raw synchronised blocks as the stereo "audio.flac" of
// the checkpoint folder; the intermediate worker stores the processed
// blocks next to the session audio output and measures each track's
// loudness for the normalisation that follows.
//
//   auto w = spawn_flac_workers(output_path, checkpoint_audio_path);
//   w->checkpoint_tx.send({mic16, sys16});
//   w->intermediate_tx.send({mic16, sys16, mic_vad, sys_vad});
//   ...
//   w->checkpoint_tx = {}; w->intermediate_tx = {};      // closes both channels
//   kavlo::Status c = w->checkpoint.join();
//   kavlo::Result<IntermediateFlacResult> r = w->intermediate.join();
//
// The channels are unbounded: a slow disk never blocks the pipeline.
#pragma once

#include <cstdint>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "kavlo/base/channel.hpp"
#include "kavlo/base/error.hpp"
#include "vantro/voice_engine/codec/loudness.hpp"

namespace vantro::voice_engine::codec {

struct CheckpointAudioBlock {
  std::vector<int16_t> microphone;
  std::vector<int16_t> system;
};

struct IntermediateAudioBlock {
  std::vector<int16_t> microphone;
  std::vector<int16_t> system;
  float microphone_vad = 0.0f;
  float system_vad = 0.0f;
};

struct IntermediateFlacResult {
  std::optional<LoudnessMeasurement> microphone_loudness;
  std::optional<LoudnessMeasurement> system_loudness;
  std::optional<std::filesystem::path> intermediate_path;
  std::optional<std::filesystem::path> output_path;
};

// "{stem}.intermediate.flac" next to the session audio output: the output
// path without its file name's extension (a dot in a folder name is not an
// extension), then ".intermediate.flac".
std::filesystem::path intermediate_flac_path(const std::filesystem::path& output_path);

// A thread whose body returns a value, read by join().
template <typename T>
class WorkerThread {
 public:
  WorkerThread() = default;
  WorkerThread(std::thread t, std::future<T> f) : thread_(std::move(t)), result_(std::move(f)) {}
  WorkerThread(WorkerThread&&) noexcept = default;
  WorkerThread& operator=(WorkerThread&&) noexcept = default;
  ~WorkerThread() {
    if (thread_.joinable()) thread_.join();
  }
  bool joinable() const { return thread_.joinable(); }
  // Waits for the body and returns its value (once).
  T join() {
    if (thread_.joinable()) thread_.join();
    return result_.get();
  }

 private:
  std::thread thread_;
  std::future<T> result_;
};

// The senders are declared last so that they go first: dropping the whole
// record closes both channels before it waits for the threads.
struct FlacWorkers {
  WorkerThread<kavlo::Status> checkpoint;
  WorkerThread<kavlo::Result<IntermediateFlacResult>> intermediate;
  kavlo::Sender<CheckpointAudioBlock> checkpoint_tx;
  kavlo::Sender<IntermediateAudioBlock> intermediate_tx;
};

// Starts the checkpoint worker (on checkpoint_path, a sink when absent),
// then the intermediate worker (for output_path). Fails only when a thread
// cannot be started.
kavlo::Result<FlacWorkers> spawn_flac_workers(const std::optional<std::filesystem::path>& output_path,
                                              const std::optional<std::filesystem::path>& checkpoint_path);

// The bodies of the two threads: run until the channel is closed and
// drained, or until the first error.
kavlo::Status run_checkpoint_flac_worker(kavlo::Receiver<CheckpointAudioBlock> rx,
                                         const std::optional<std::filesystem::path>& checkpoint_path);
kavlo::Result<IntermediateFlacResult> run_intermediate_flac_worker(
    kavlo::Receiver<IntermediateAudioBlock> rx, const std::optional<std::filesystem::path>& output_path);

}  // namespace vantro::voice_engine::codec

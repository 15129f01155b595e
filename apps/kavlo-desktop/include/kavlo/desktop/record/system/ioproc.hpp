// System audio from the aggregate device's real-time IOProc to the reader.
//
// The IOProc copies each delivery of the tap into a self-contained
// IoProcPacket (bytes, buffer geometry, time stamps) and queues it on the
// chunk channel without waiting; the system audio track decodes it later on
// its own thread. Property listeners put the end-of-stream marker on the same
// channel.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "kavlo/base/channel.hpp"
#include "kavlo/platform/coreaudio.hpp"

namespace kavlo::desktop::record::system {

namespace ca = kavlo::platform::coreaudio;

// One buffer of a delivery as it was copied.
struct AudioBufferGeometry {
  uint32_t channels = 0;  // mNumberChannels
  uint32_t byte_len = 0;  // mDataByteSize
  bool operator==(const AudioBufferGeometry&) const = default;
  // "AudioBufferGeometry { channels: 2, byte_len: 4096 }"
  std::string debug() const;
};

// One delivery of the tap. A missing time stamp gives zeros.
struct IoProcPacket {
  std::vector<uint8_t> bytes;                 // every non-empty buffer, in order
  std::vector<AudioBufferGeometry> geometry;  // one entry per buffer copied
  uint64_t buffer_count = 0;                  // mNumberBuffers, empty buffers included
  uint64_t index = 0;
  uint64_t host_time_ns = 0;  // input mHostTime in nanoseconds (0 without input time stamp)
  uint64_t input_host_time = 0;
  double input_sample_time = 0;
  double input_rate_scalar = 0;
  uint64_t now_host_time = 0;
  double now_sample_time = 0;
  double now_rate_scalar = 0;
  uint64_t output_host_time = 0;
  double output_sample_time = 0;
  double output_rate_scalar = 0;
  uint32_t input_flags = 0;
  uint32_t now_flags = 0;
  uint32_t output_flags = 0;
};

struct EndOfStream {};
using IoProcMessage = std::variant<IoProcPacket, EndOfStream>;

// The chunk channel is unbounded: the IOProc never waits for room.
inline constexpr size_t kChunkChannelUnbounded = static_cast<size_t>(-1);

// State shared by the track, its tap session, the IOProc and the property
// listeners; every CoreAudio callback holds a strong reference of its own.
struct IoProcShared {
  IoProcShared(kavlo::Sender<IoProcMessage> tx, uint32_t numer, uint32_t denom)
      : sender(std::move(tx)), timebase_numer(numer ? numer : 1), timebase_denom(denom ? denom : 1) {}

  kavlo::Sender<IoProcMessage> sender;
  std::atomic<uint64_t> next_index{0};
  const uint32_t timebase_numer;
  const uint32_t timebase_denom;
  std::atomic<bool> stopped{false};
  std::atomic<bool> end_of_stream_sent{false};
};

// Keeps a client reference that CoreAudio may still use (its listener or
// IOProc could not be removed) for the life of the process, in a registry
// that is never freed.
void keep_for_process_lifetime(std::unique_ptr<std::shared_ptr<IoProcShared>> client);

// host ticks x numer / denom; a product that overflows becomes the largest
// value before the division.
uint64_t host_time_to_nanos(uint64_t host_time, uint32_t numer, uint32_t denom);

// The aggregate device's IOProc. `client_data` is a std::shared_ptr<IoProcShared>*.
// Always returns 0.
ca::OSStatus system_audio_ioproc(ca::AudioObjectID device, const ca::AudioTimeStamp* now,
                                 const ca::AudioBufferList* input_data, const ca::AudioTimeStamp* input_time,
                                 ca::AudioBufferList* output_data, const ca::AudioTimeStamp* output_time,
                                 void* client_data);

}  // namespace kavlo::desktop::record::system

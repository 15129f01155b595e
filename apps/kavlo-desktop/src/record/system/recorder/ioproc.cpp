#include "kavlo/desktop/record/system/ioproc.hpp"

#include <fmt/format.h>

#include <limits>
#include <memory>
#include <mutex>

namespace kavlo::desktop::record::system {

std::string AudioBufferGeometry::debug() const {
  return fmt::format("AudioBufferGeometry {{ channels: {}, byte_len: {} }}", channels, byte_len);
}

void keep_for_process_lifetime(std::unique_ptr<std::shared_ptr<IoProcShared>> client) {
  static auto* mu = new std::mutex;
  static auto* kept = new std::vector<std::unique_ptr<std::shared_ptr<IoProcShared>>>;
  std::lock_guard lk(*mu);
  kept->push_back(std::move(client));
}

uint64_t host_time_to_nanos(uint64_t host_time, uint32_t numer, uint32_t denom) {
  if (denom == 0) denom = 1;
  uint64_t product;
  if (__builtin_mul_overflow(host_time, uint64_t(numer), &product)) product = std::numeric_limits<uint64_t>::max();
  return product / denom;
}

ca::OSStatus system_audio_ioproc(ca::AudioObjectID, const ca::AudioTimeStamp* now,
                                 const ca::AudioBufferList* input_data, const ca::AudioTimeStamp* input_time,
                                 ca::AudioBufferList*, const ca::AudioTimeStamp* output_time, void* client_data) {
  if (!input_data || !client_data) return 0;
  const auto& shared = *static_cast<const std::shared_ptr<IoProcShared>*>(client_data);
  if (!shared || shared->stopped.load(std::memory_order_acquire)) return 0;

  const uint32_t n = input_data->mNumberBuffers;
  if (n == 0 || !input_data->mBuffers) return 0;

  size_t total = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const auto& b = input_data->mBuffers[i];
    if (!b.mData) continue;
    if (__builtin_add_overflow(total, size_t(b.mDataByteSize), &total)) total = std::numeric_limits<size_t>::max();
  }

  IoProcPacket p;
  p.bytes.reserve(total);
  p.geometry.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    const auto& b = input_data->mBuffers[i];
    if (!b.mData || b.mDataByteSize == 0) continue;
    const auto* src = static_cast<const uint8_t*>(b.mData);
    p.bytes.insert(p.bytes.end(), src, src + b.mDataByteSize);
    p.geometry.push_back({b.mNumberChannels, b.mDataByteSize});
  }
  if (p.geometry.empty()) return 0;

  p.buffer_count = n;
  if (input_time) {
    p.input_host_time = input_time->mHostTime;
    p.input_sample_time = input_time->mSampleTime;
    p.input_rate_scalar = input_time->mRateScalar;
    p.input_flags = input_time->mFlags;
  }
  if (now) {
    p.now_host_time = now->mHostTime;
    p.now_sample_time = now->mSampleTime;
    p.now_rate_scalar = now->mRateScalar;
    p.now_flags = now->mFlags;
  }
  if (output_time) {
    p.output_host_time = output_time->mHostTime;
    p.output_sample_time = output_time->mSampleTime;
    p.output_rate_scalar = output_time->mRateScalar;
    p.output_flags = output_time->mFlags;
  }
  p.index = shared->next_index.fetch_add(1, std::memory_order_relaxed);
  p.host_time_ns = host_time_to_nanos(p.input_host_time, shared->timebase_numer, shared->timebase_denom);

  // Unbounded: never waits; a gone receiver drops the packet.
  (void)shared->sender.try_send(IoProcMessage(std::move(p)));
  return 0;
}

}  // namespace kavlo::desktop::record::system

// A scripted HAL with a default system output device, installed as the
// process-wide HAL for one test.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "kavlo/platform/coreaudio.hpp"

namespace kavlo::desktop::record::system::testing {

namespace ca = kavlo::platform::coreaudio;

// Lies below the ids that the HAL hands out from 83 on, so it cannot collide with a created
// object.
inline constexpr ca::AudioObjectID kOutputDevice = 50;
inline constexpr const char* kOutputUid = "BuiltInSpeakerDevice";

class ScriptedHalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hal = std::make_shared<ca::InMemoryHal>();
    // The first object created gets id 83. That is the tap, which prepare makes first, so tests
    // can address the tap by this number.
    hal->set_next_object_id(83);
    // The default output is scripted under two selectors. TapSession::prepare asks for the system
    // output, while the change listener watches the other one, and both lead to the same device.
    hal->set_property_u32(ca::kAudioObjectSystemObject, ca::kAudioHardwarePropertyDefaultSystemOutputDevice,
                          kOutputDevice);
    hal->set_property_u32(ca::kAudioObjectSystemObject, ca::kAudioHardwarePropertyDefaultOutputDevice, kOutputDevice);
    hal->set_property_string(kOutputDevice, ca::kAudioDevicePropertyDeviceUID, kOutputUid);
    ca::set_hal(hal);
  }
  // The HAL is process-wide, so leaving it installed would hand this test's script to the next
  // one.
  void TearDown() override { ca::set_hal(nullptr); }

  std::shared_ptr<ca::InMemoryHal> hal;
};

// Copies the values as they lie in memory, so the byte order is the host's. T must be trivially
// copyable. An empty vector may have a null data pointer, hence the check before memcpy.
template <typename T>
std::vector<uint8_t> raw_bytes(const std::vector<T>& v) {
  std::vector<uint8_t> b(v.size() * sizeof(T));
  if (!b.empty()) std::memcpy(b.data(), v.data(), b.size());
  return b;
}

// Interleaved PCM has one frame per packet, so both byte sizes are 4 * channels, 8 for stereo.
inline ca::AudioStreamBasicDescription float_format(double rate, uint32_t channels = 2) {
  ca::AudioStreamBasicDescription f;
  f.mSampleRate = rate;
  f.mFormatID = ca::kAudioFormatLinearPCM;
  f.mFormatFlags = ca::kAudioFormatFlagIsFloat | ca::kAudioFormatFlagIsPacked;
  f.mFramesPerPacket = 1;
  f.mChannelsPerFrame = channels;
  f.mBitsPerChannel = 32;
  f.mBytesPerFrame = 4 * channels;
  f.mBytesPerPacket = 4 * channels;
  return f;
}

inline constexpr uint32_t kAllTimesValid =
    ca::kAudioTimeStampSampleTimeValid | ca::kAudioTimeStampHostTimeValid | ca::kAudioTimeStampRateScalarValid;

// One interleaved 32-bit float buffer of `frames` frames, every sample `value`.
inline ca::InMemoryHal::ScriptedDelivery float_delivery(uint32_t frames, uint32_t channels, double sample_time,
                                                        uint64_t host_time, float value = 0.25f,
                                                        uint32_t flags = kAllTimesValid) {
  ca::InMemoryHal::ScriptedDelivery d;
  // Widening frames first keeps the product from wrapping in 32 bits.
  d.buffers.push_back({channels, raw_bytes(std::vector<float>(size_t(frames) * channels, value))});
  ca::AudioTimeStamp ts;
  ts.mSampleTime = sample_time;
  ts.mHostTime = host_time;
  ts.mRateScalar = 1.0;
  ts.mFlags = flags;
  d.input = ts;
  return d;
}

}  // namespace kavlo::desktop::record::system::testing
